#!/usr/bin/env python3
"""scripts/check-layers against edges planted in a copy of the tree: the copy as it is passes,
and each planted include or link is refused with the file and line that make it.
   check_layers_test.py ROOT"""
import os
import shutil
import subprocess
import sys
import tempfile

root = os.path.abspath(sys.argv[1])
check = os.path.join(root, "scripts", "check-layers")

# name, [(file to append to, text)], [(file, old, new)], what the report must name
CASES = [
    ("an upward include", [("src/text/ascii.cpp", '#include "commands/context.h"\n')], [],
     "src/text/ascii.cpp:{line}: text includes commands/context.h from commands"),
    ("an include in angle brackets", [("src/text/ascii.cpp", "#include <commands/context.h>\n")],
     [], "src/text/ascii.cpp:{line}: includes <commands/context.h>"),
    ("angle brackets and a relative path",
     [("src/text/ascii.cpp", "#include <../src/commands/context.h>\n")], [],
     "src/text/ascii.cpp:{line}: includes <../src/commands/context.h>"),
    ("a relative include", [("src/text/ascii.cpp", '#include "../commands/context.h"\n')], [],
     "src/text/ascii.cpp:{line}: includes ../commands/context.h by a relative path"),
    ("an include from beside the file", [("src/commands/query.cpp", '#include "context.h"\n')],
     [], "src/commands/query.cpp:{line}: includes context.h from beside the file"),
    ("a computed include",
     [("src/text/ascii.cpp", '#define QV_H "commands/context.h"\n#include QV_H\n')], [],
     "src/text/ascii.cpp:{line}: a computed #include"),
    ("#import", [("src/text/ascii.cpp", '#import "commands/context.h"\n')], [],
     "src/text/ascii.cpp:{line}: #import of commands/context.h"),
    ("one engine includes another",
     [("src/connectors/clickhouse/response.cpp",
       '#include "connectors/sqlite/sqlite_values.h"\n')], [],
     "src/connectors/clickhouse/response.cpp:{line}: connectors/clickhouse includes "
     "connectors/sqlite/sqlite_values.h from connectors/sqlite, which shares its rank"),
    ("one engine includes and links another",
     [("src/connectors/clickhouse/response.cpp",
       '#include "connectors/sqlite/sqlite_values.h"\n')],
     [("src/connectors/clickhouse/CMakeLists.txt", "DEPS ", "DEPS qv_sqlite ")],
     "links qv_sqlite of connectors/sqlite, which is not listed before it"),
    ("a later engine includes an earlier one by a relative path",
     [("src/connectors/clickhouse/response.cpp", '#include "../sqlite/sqlite_values.h"\n')], [],
     "src/connectors/clickhouse/response.cpp:{line}: includes ../sqlite/sqlite_values.h by a "
     "relative path"),
    ("a link to a later folder", [],
     [("src/sql/CMakeLists.txt", "DEPS ", "DEPS qv_commands ")],
     "qv_sql links qv_commands of commands, which is not listed before it"),
    ("an include whose library is not linked",
     [("src/ssh/known_hosts.cpp", '#include "safety/risk.h"\n')], [],
     "qv_ssh includes safety but its DEPS lack qv_safety"),
    ("a link to a folder never included", [],
     [("src/net/CMakeLists.txt", "DEPS ", "DEPS qv_json ")],
     "qv_net links qv_json but includes nothing of json"),
    ("a folder that is not listed", [("src/extra/x.cpp", "int x;\n")], [],
     "src/extra/x.cpp: its folder is not listed in QV_SOURCE_DIRS"),
]


def copy_tree(to):
    shutil.copytree(os.path.join(root, "src"), os.path.join(to, "src"))
    shutil.copy(os.path.join(root, "CMakeLists.txt"), to)


def run(tree):
    r = subprocess.run([sys.executable, check, tree], capture_output=True, text=True)
    return r.returncode, r.stdout


failures = []
with tempfile.TemporaryDirectory() as tmp:
    clean = os.path.join(tmp, "clean")
    copy_tree(clean)
    code, out = run(clean)
    if code != 0:
        failures.append(f"the unchanged copy is refused:\n{out}")
    for name, appends, edits, expected in CASES:
        tree = os.path.join(tmp, name.replace(" ", "_"))
        copy_tree(tree)
        line = 0
        for rel, text in appends:
            path = os.path.join(tree, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            old = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
            if old and not old.endswith("\n"):
                old += "\n"
            # The report names the line of the (last) directive planted.
            line = old.count("\n") + text.rstrip("\n").count("\n") + 1
            with open(path, "w", encoding="utf-8") as f:
                f.write(old + text)
        for rel, old_text, new_text in edits:
            path = os.path.join(tree, rel)
            text = open(path, encoding="utf-8").read()
            if old_text not in text:
                failures.append(f"{name}: {rel} has no {old_text!r} to plant into")
                continue
            with open(path, "w", encoding="utf-8") as f:
                f.write(text.replace(old_text, new_text, 1))
        code, out = run(tree)
        want = expected.format(line=line)
        if code == 0 or want not in out:
            failures.append(f"{name}: exit {code}, expected a line with {want!r} in:\n{out}")
        shutil.rmtree(tree)

for f in failures:
    print(f)
print(f"check_layers_test: {len(CASES) - len(failures)} of {len(CASES)} planted edges refused"
      if not failures else f"check_layers_test: {len(failures)} failure(s)")
sys.exit(1 if failures else 0)
