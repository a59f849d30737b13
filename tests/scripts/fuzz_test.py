#!/usr/bin/env python3
"""The fuzz targets' list and oracles against faults planted in copies of the tree: the copy as
it is configures, a target the list leaves out (or made beside it, or without seeds) stops the
configuration, and each planted fault of a reader is found by scripts/fuzz from the target's
seeds within its time. The unchanged targets' own run is the entry qv_fuzz.
   fuzz_test.py ROOT"""
import os
import shutil
import subprocess
import sys
import tempfile

root = os.path.abspath(sys.argv[1])
SECONDS = "60"  # the most a planted fault may take to be found; each is found in seconds

# name, [(file, old, new)], what the configuration's failure must say
LIST_CASES = [
    ("the MongoDB reply target unlisted",
     [("fuzz/targets", "\nmongo_reply ", "\n# mongo_reply ")],
     "fuzz/mongo_reply_fuzz.cpp is named by no line of fuzz/targets"),
    ("an executable made beside the list",
     [("fuzz/CMakeLists.txt", "\nqv_fuzz_library(qv_fuzz_sql",
       "\nadd_executable(fuzz_extra url_fuzz.cpp)\nqv_fuzz_library(qv_fuzz_sql")],
     "the executable fuzz_extra is not a line of fuzz/targets"),
    ("a target without seeds", [], "mongo_reply: no seed in fuzz/corpus/mongo_reply"),
]

# name, [(file, old, new: every occurrence)], target, what its log must say
PLANTS = [
    ("the RESP reader refuses an empty string",
     [("src/connectors/redis/redis_link.cpp", "if (n > kMaxBulk) return",
       "if (n > kMaxBulk || n == 0) return")],
     "resp", "property broken: a reply hiredis reads is refused"),
    ("a Float64 cell narrowed to float",
     [("src/connectors/clickhouse/ch_values.cpp", "void floating(double v) { rows.floating(v); }",
       "void floating(double v) { rows.floating(static_cast<float>(v)); }")],
     "clickhouse_answer", "property broken: a cell other than its value"),
    ("the reply guard lets a cursor's namespace through",
     [("src/connectors/mongodb/reply_guard.cpp",
       'return std::string("a cursor whose namespace names no collection");',
       "return std::nullopt;")],
     "mongo_reply", "libFuzzer: deadly signal"),
    ("the ClickHouse answer reader refuses the escape \\/",
     [("src/connectors/clickhouse/response.cpp", "      case '\\\\':\n      case '/':\n",
       "      case '\\\\':\n")],
     "clickhouse_answer", "property broken: a JSONCompact answer nlohmann reads is refused"),
]
# Plants of one target go to separate copies, so that each is found on its own.
COPIES = [[0, 1, 2], [3]]


def copy_tree(to):
    for d in ("src", "fuzz"):
        shutil.copytree(os.path.join(root, d), os.path.join(to, d))
    os.makedirs(os.path.join(to, "scripts"))
    shutil.copy(os.path.join(root, "scripts", "fuzz"), os.path.join(to, "scripts"))


def edit(tree, edits, failures, name):
    for rel, old, new in edits:
        path = os.path.join(tree, rel)
        with open(path) as f:
            text = f.read()
        if old not in text:
            failures.append(f"{name}: {rel} no longer holds the text the fault is planted in")
            return False
        with open(path, "w") as f:
            f.write(text.replace(old, new))
    return True


def configure(tree):
    r = subprocess.run(["cmake", "-S", os.path.join(tree, "fuzz"), "-B", os.path.join(tree, "b"),
                        "-G", "Ninja", "-DCMAKE_CXX_COMPILER=clang++-19"],
                       capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


failures = []
with tempfile.TemporaryDirectory() as tmp:
    # The readers' plants build while the list's cases configure.
    runs = []
    for n, plants in enumerate(COPIES):
        tree = os.path.join(tmp, f"planted{n}")
        copy_tree(tree)
        if not all([edit(tree, PLANTS[i][1], failures, PLANTS[i][0]) for i in plants]):
            continue
        targets = ",".join(sorted({PLANTS[i][2] for i in plants}))
        build = os.path.join(tree, "build")
        proc = subprocess.Popen(["bash", os.path.join(tree, "scripts", "fuzz"), "--seconds",
                                 SECONDS, "--only", targets, build],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        runs.append((plants, build, proc))

    clean = os.path.join(tmp, "clean")
    copy_tree(clean)
    code, out = configure(clean)
    if code != 0:
        failures.append(f"the unchanged copy does not configure:\n{out}")
    for name, edits, expected in LIST_CASES:
        tree = os.path.join(tmp, name.replace(" ", "_"))
        copy_tree(tree)
        if name == "a target without seeds":
            corpus = os.path.join(tree, "fuzz", "corpus", "mongo_reply")
            shutil.rmtree(corpus)
            os.makedirs(corpus)
        if not edit(tree, edits, failures, name):
            continue
        code, out = configure(tree)
        if code == 0 or expected not in out:
            failures.append(f"{name}: not refused with \"{expected}\":\n{out[-2000:]}")

    for plants, build, proc in runs:
        out, _ = proc.communicate()
        for i in plants:
            name, _, target, expected = PLANTS[i]
            log_path = os.path.join(build, f"{target}.log")
            log = open(log_path, errors="replace").read() if os.path.exists(log_path) else ""
            if proc.returncode == 0 or expected not in log:
                failures.append(f"{name}: fuzz_{target} did not find it (\"{expected}\"):\n"
                                f"{out[-1500:]}\n{log[-1500:]}")
            else:
                print(f"found: {name} ({target})")

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
