#!/usr/bin/env python3
"""scripts/check-layers against edges planted in a copy of the tree: the copy as it is passes,
and each planted include or link is refused with the file and line that make it. One copy and
one tree of the check serve every case: each is planted, checked and taken out again, so only
the translation units it touches are preprocessed anew. With --objects, the symbols of that
built tree pass, and a function of another folder declared by hand in a library's object is
refused.
   check_layers_test.py ROOT [--objects BUILD_DIR] [--sqlite-cache DIR]"""
import argparse
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

parser = argparse.ArgumentParser()
parser.add_argument("root")
parser.add_argument("--objects")
parser.add_argument("--sqlite-cache")
a = parser.parse_args()
root = os.path.realpath(a.root)
objects_dir = os.path.realpath(a.objects) if a.objects else None
check = os.path.join(root, "scripts", "check-layers")

CONTEXT = '"commands/context.h"'
# name, [(file to append to, text)], [(file, old, new)], what the report must name: each
# expected text is formatted with the line of each append's last line, in order.
CASES = [
    ("an upward include", [("src/text/ascii.cpp", f"#include {CONTEXT}\n")], [],
     ["src/text/ascii.cpp:{0}: text includes commands/context.h from commands"]),
    ("an include in angle brackets", [("src/text/ascii.cpp", "#include <commands/context.h>\n")],
     [], ["src/text/ascii.cpp:{0}: includes <commands/context.h>"]),
    ("angle brackets and a relative path",
     [("src/text/ascii.cpp", "#include <../src/commands/context.h>\n")], [],
     ["src/text/ascii.cpp:{0}: includes <../src/commands/context.h>"]),
    ("a relative include", [("src/text/ascii.cpp", '#include "../commands/context.h"\n')], [],
     ["src/text/ascii.cpp:{0}: includes ../commands/context.h by a relative path"]),
    ("an include from beside the file", [("src/commands/query.cpp", '#include "context.h"\n')],
     [], ["src/commands/query.cpp:{0}: includes context.h from beside the file"]),
    ("a computed include",
     [("src/text/ascii.cpp", f"#define QV_H {CONTEXT}\n#include QV_H\n")], [],
     ["src/text/ascii.cpp:{0}: a computed #include",
      "src/text/ascii.cpp:{0}: text includes commands/context.h from commands"]),
    ("#import", [("src/text/ascii.cpp", f"#import {CONTEXT}\n")], [],
     ["src/text/ascii.cpp:{0}: #import of commands/context.h"]),
    ("a digraph directive", [("src/text/ascii.cpp", f"%:include {CONTEXT}\n")], [],
     ["src/text/ascii.cpp:{0}: text includes commands/context.h from commands, which is listed "
      "after it", "src/text/ascii.cpp:{0}: writes the directive as `%:include"]),
    ("a comment inside the directive", [("src/text/ascii.cpp", f"#/**/include {CONTEXT}\n")], [],
     ["src/text/ascii.cpp:{0}: text includes commands/context.h from commands, which is listed "
      "after it"]),
    ("an include inside a fragment",
     [("src/text/planted.inc", f"#include {CONTEXT}\n"),
      ("src/text/ascii.cpp", '#include "text/planted.inc"\n')], [],
     ["src/text/planted.inc:{0}: text includes commands/context.h from commands, which is "
      "listed after it"]),
    ("an include folder added to a library",
     [("src/text/CMakeLists.txt",
       "target_include_directories(qv_text PRIVATE ${PROJECT_SOURCE_DIR}/src/commands)\n"),
      ("src/text/ascii.cpp", '#include "context.h"\n')], [],
     ["src/text/ascii.cpp:{1}: text includes commands/context.h from commands, which is listed "
      "after it", "src/text/CMakeLists.txt:{0}: qv_text adds the include folder src/commands",
      "src/text/ascii.cpp:{1}: includes context.h through an include folder other than src/"]),
    ("one engine includes another",
     [("src/connectors/clickhouse/response.cpp",
       '#include "connectors/sqlite/sqlite_values.h"\n')], [],
     ["src/connectors/clickhouse/response.cpp:{0}: connectors/clickhouse includes "
      "connectors/sqlite/sqlite_values.h from connectors/sqlite, which shares its rank"]),
    ("one engine includes and links another",
     [("src/connectors/clickhouse/response.cpp",
       '#include "connectors/sqlite/sqlite_values.h"\n')],
     [("src/connectors/clickhouse/CMakeLists.txt", "DEPS ", "DEPS qv_sqlite ")],
     ["src/connectors/clickhouse/CMakeLists.txt:2: qv_clickhouse links qv_sqlite of "
      "connectors/sqlite, which is not listed before it"]),
    ("a later engine includes an earlier one by a relative path",
     [("src/connectors/clickhouse/response.cpp", '#include "../sqlite/sqlite_values.h"\n')], [],
     ["src/connectors/clickhouse/response.cpp:{0}: includes ../sqlite/sqlite_values.h by a "
      "relative path"]),
    ("a link to a later folder", [],
     [("src/net/CMakeLists.txt", "DEPS ", "DEPS qv_sql ")],
     ["src/net/CMakeLists.txt:4: qv_net links qv_sql of sql, which is not listed before it"]),
    ("a link written after the library",
     [("src/net/CMakeLists.txt", "target_link_libraries(qv_net PUBLIC qv_sql)\n")], [],
     ["src/net/CMakeLists.txt:{0}: qv_net links qv_sql of sql, which is not listed before it"]),
    ("a library declared with a blank before its parenthesis", [],
     [("src/net/CMakeLists.txt", "qv_library(qv_net", "qv_library (qv_net"),
      ("src/net/CMakeLists.txt", "DEPS ", "DEPS qv_sql ")],
     ["src/net/CMakeLists.txt:4: qv_net links qv_sql of sql, which is not listed before it"]),
    ("an include whose library is not linked",
     [("src/ssh/known_hosts.cpp", '#include "safety/risk.h"\n')], [],
     ["qv_ssh includes safety but its DEPS lack qv_safety"]),
    ("a link to a folder never included", [],
     [("src/net/CMakeLists.txt", "DEPS ", "DEPS qv_json ")],
     ["src/net/CMakeLists.txt:4: qv_net links qv_json but includes nothing of json"]),
    ("a folder that is not listed", [("src/extra/x.cpp", "int x;\n")], [],
     ["src/extra/x.cpp: its folder is not listed in QV_SOURCE_DIRS"]),
]

# Functions of other folders declared by hand: the library, its source, what is appended, and
# what the report must name (formatted with the line of the call).
DECLARED = [
    ("qv_text", "src/text/ascii.cpp",
     "#include <string>\n#include <string_view>\n"
     "namespace quorvane::commands {\nstd::string unknown_command_text(std::string_view name);\n}\n"
     "std::string qv_planted_call() { return quorvane::commands::unknown_command_text(\"x\"); }\n",
     "src/text/ascii.cpp:{0}: text uses quorvane::commands::unknown_command_text",
     "of commands (qv_commands), which is listed after it"),
    ("qv_net", "src/net/transfer.cpp",
     "namespace quorvane::json {\nbool values_hidden();\n}\n"
     "bool qv_planted_call() { return quorvane::json::values_hidden(); }\n",
     "src/net/transfer.cpp:{0}: net uses quorvane::json::values_hidden()",
     "of json (qv_json), but qv_net does not link qv_json"),
]


def run(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def plant(tree, appends, edits):
    """Plants the case; returns the lines of the appends and what to put back."""
    saved, lines = {}, []
    for rel, text in appends + [(e[0], None) for e in edits]:
        path = os.path.join(tree, rel)
        if path not in saved:
            saved[path] = open(path, encoding="utf-8").read() if os.path.exists(path) else None
    for rel, text in appends:
        path = os.path.join(tree, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        old = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
        if old and not old.endswith("\n"):
            old += "\n"
        lines.append(old.count("\n") + text.rstrip("\n").count("\n") + 1)
        with open(path, "w", encoding="utf-8") as f:
            f.write(old + text)
    problems = []
    for rel, old_text, new_text in edits:
        path = os.path.join(tree, rel)
        text = open(path, encoding="utf-8").read()
        if old_text not in text:
            problems.append(f"{rel} has no {old_text!r} to plant into")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace(old_text, new_text, 1))
    return lines, saved, problems


def restore(tree, saved):
    for path, text in saved.items():
        if text is None:
            os.remove(path)
            d = os.path.dirname(path)
            while d != tree and not os.listdir(d):
                os.rmdir(d)
                d = os.path.dirname(d)
        else:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)


def expect(name, code, out, wanted, failures):
    missing = [w for w in wanted if w not in out]
    if code == 0 or missing:
        failures.append(f"{name}: exit {code}, expected lines with {missing!r} in:\n{out}")


def check_objects(tree, build, tmp, failures):
    """The symbols of the built tree pass; each hand-made declaration planted into a copy of a
    library of it is refused."""
    code, out = run([sys.executable, check, "--objects", a.objects, tree])
    if code != 0:
        failures.append(f"the symbols of {a.objects} are refused:\n{out}")
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        commands = {os.path.realpath(e["file"]): e for e in json.load(f)}
    model = os.path.join(objects_dir, "layers-model.tsv")
    for target, source, text, where, what in DECLARED:
        objects = os.path.join(tmp, "objects")
        shutil.rmtree(objects, ignore_errors=True)
        os.makedirs(objects)
        shutil.copy(model, objects)
        archive = None
        for line in open(model, encoding="utf-8"):
            folder, name, kind = line.split("\t")[:3]
            lib = os.path.join(objects_dir, folder, f"lib{name}.a")
            if kind == "STATIC_LIBRARY" and os.path.isfile(lib):
                os.makedirs(os.path.join(objects, folder), exist_ok=True)
                mine = os.path.join(objects, folder, f"lib{name}.a")
                if name == target:
                    shutil.copy(lib, mine)
                    archive = mine
                else:
                    os.symlink(lib, mine)
        lines, saved, problems = plant(tree, [(source, text)], [])
        path = os.path.realpath(os.path.join(tree, source))
        entry = commands[path]
        args = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
        keep = [x for i, x in enumerate(args) if x not in ("-c", path)
                and x != "-o" and (i == 0 or args[i - 1] != "-o")]
        obj = os.path.join(tmp, "planted.o")
        code, out = run(keep + ["-g", "-c", path, "-o", obj])
        restore(tree, saved)
        if code != 0 or archive is None:
            failures.append(f"{target}: the planted declaration did not compile:\n{out}")
            continue
        subprocess.run(["ar", "q", archive, obj], check=True)
        code, out = run([sys.executable, check, "--objects", objects, tree])
        expect(f"a declaration in {source}", code, out, [where.format(*lines), what] + problems,
               failures)


failures = []
with tempfile.TemporaryDirectory() as tmp:
    tree, build = os.path.join(tmp, "tree"), os.path.join(tmp, "build")
    for part in ("src", "cmake", "third_party", "icons"):
        shutil.copytree(os.path.join(root, part), os.path.join(tree, part))
    shutil.copy(os.path.join(root, "CMakeLists.txt"), tree)
    os.makedirs(os.path.join(tree, "scripts"))
    shutil.copy(os.path.join(root, "scripts", "fetch-sqlite"), os.path.join(tree, "scripts"))
    layers = [sys.executable, check, "--build", build, "--jobs", "4"]
    if a.sqlite_cache:
        layers.append(f"--cmake-arg=-DQV_SQLITE_CACHE_DIR={a.sqlite_cache}")
    code, out = run(layers + [tree])
    if code != 0:
        failures.append(f"the unchanged copy is refused:\n{out}")
    for name, appends, edits, wanted in CASES:
        lines, saved, problems = plant(tree, appends, edits)
        code, out = run(layers + [tree])
        restore(tree, saved)
        expect(name, code, out, [w.format(*lines) for w in wanted] + problems, failures)
    count = len(CASES)
    if a.objects:
        check_objects(tree, build, tmp, failures)
        count += len(DECLARED)

for f in failures:
    print(f)
print(f"check_layers_test: {count} of {count} planted edges refused"
      if not failures else f"check_layers_test: {len(failures)} failure(s)")
sys.exit(1 if failures else 0)
