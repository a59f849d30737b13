#!/usr/bin/env python3
"""scripts/check-tidy (clang-tidy in Debug and with NDEBUG, scripts/check-escapes and
scripts/check-locking) against faults planted in a copy of the tree: the copy as it is passes,
and each planted fault is refused with its file and line. Only the planted source is checked.
   check_tidy_test.py ROOT [--sqlite-cache DIR]"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

parser = argparse.ArgumentParser()
parser.add_argument("root")
parser.add_argument("--sqlite-cache")
a = parser.parse_args()
root = os.path.realpath(a.root)

ASCII, CLOCK = "src/text/ascii.cpp", "src/runtime/clock.cpp"
STATE_END = "  bool stopping QV_GUARDED_BY(mutex) = false;\n"
# name, source, (old, new) or text to append, what the report must name: {0} is the line of
# the appended text's last line.
CASES = [
    ("a bare NOLINT", ASCII, "int qv_planted_a = 0;  // NOLINT\n",
     ["src/text/ascii.cpp:{0}: NOLINT silences every check"]),
    ("a NOLINT without a reason", ASCII, "int qv_planted_b = 0;  // NOLINT(bugprone-branch-clone)\n",
     ["src/text/ascii.cpp:{0}: NOLINT(bugprone-branch-clone) without a reason"]),
    ("a NOLINTBEGIN region without a reason", ASCII,
     "// NOLINTBEGIN(bugprone-integer-division)\n"
     "double qv_planted_third(int a) { return a / 3; }\n"
     "// NOLINTEND(bugprone-integer-division)\n",
     ["src/text/ascii.cpp:{0}: NOLINTBEGIN(bugprone-integer-division) without a reason"]),
    ("a finding under NDEBUG", ASCII,
     "#ifdef NDEBUG\ndouble qv_planted_half(int a) { return a / 2; }\n#endif\n",
     ["src/text/ascii.cpp:{0}:", "[bugprone-integer-division"]),
    ("a dereference of an optional that may be empty", ASCII,
     "#include <optional>\nint qv_planted_first(std::optional<int> o) { return *o; }\n",
     ["src/text/ascii.cpp:{0}:", "[bugprone-unchecked-optional-access"]),
    ("a guarded member read without its lock", CLOCK,
     (STATE_END, STATE_END + "  bool planted_read() { return stopping; }\n"),
     ["src/runtime/clock.cpp:{0}:", "requires holding mutex 'mutex'"]),
    ("a pointer taken under the lock and read after it", CLOCK,
     (STATE_END, STATE_END + "  bool planted_after() {\n    const bool* p;\n    {\n"
                 "      core::MutexLock lock(mutex);\n      p = &stopping;\n    }\n"
                 "    return *p;\n  }\n"),
     ["src/runtime/clock.cpp:{0}: a pointer to a guarded member is kept beyond the expression"]),
    ("a lock analysis switched off without a reason", CLOCK,
     (STATE_END, STATE_END + "  bool planted_bare() QV_NO_THREAD_SAFETY_ANALYSIS { return false; }\n"),
     ["src/runtime/clock.cpp:{0}: QV_NO_THREAD_SAFETY_ANALYSIS without a reason"]),
    ("a lock analysis switched off on a function whose lock was removed", CLOCK,
     (STATE_END, STATE_END + "  bool planted_off() QV_NO_THREAD_SAFETY_ANALYSIS(\"read for a log "
                 "line\") { return false; }\n"),
     ["src/runtime/clock.cpp:{0}: QV_NO_THREAD_SAFETY_ANALYSIS on a function that touches no "
      "guarded member and no lock"]),
    ("a new member beside a mutex", CLOCK, (STATE_END, STATE_END + "  int planted_count = 0;\n"),
     ["src/runtime/clock.cpp:{0}: a member beside a core::Mutex that is neither QV_GUARDED_BY"]),
]


def run(tree, build, source):
    r = subprocess.run(["bash", os.path.join(tree, "scripts", "check-tidy"), build, "4",
                        os.path.join(tree, source)], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


failures = []
with tempfile.TemporaryDirectory() as tmp:
    tree, build = os.path.join(tmp, "tree"), os.path.join(tmp, "build")
    for part in ("src", "cmake", "third_party", "icons"):
        shutil.copytree(os.path.join(root, part), os.path.join(tree, part))
    for part in ("CMakeLists.txt", ".clang-tidy"):
        shutil.copy(os.path.join(root, part), tree)
    os.makedirs(os.path.join(tree, "scripts"))
    for part in ("fetch-sqlite", "check-tidy", "check-escapes", "check-locking"):
        shutil.copy(os.path.join(root, "scripts", part), os.path.join(tree, "scripts"))
    # The tree as check-tidy configures it, with the SQLite already fetched.
    cache = [f"-DQV_SQLITE_CACHE_DIR={a.sqlite_cache}"] if a.sqlite_cache else []
    subprocess.run(["cmake", "-S", tree, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
                    "-DQV_UNITY=OFF", "-DQV_PCH=OFF", "-DQV_WITH_WINDOW=ON",
                    "-DQV_WITH_TESTS=OFF"] + cache, check=True, capture_output=True,
                   env=dict(os.environ, CC="clang-19", CXX="clang++-19"))
    for source in (ASCII, CLOCK):
        code, out = run(tree, build, source)
        if code != 0:
            failures.append(f"the unchanged {source} is refused:\n{out}")
    for name, source, change, wanted in CASES:
        path = os.path.join(tree, source)
        original = open(path, encoding="utf-8").read()
        if isinstance(change, tuple):
            if change[0] not in original:
                failures.append(f"{name}: {source} has no {change[0]!r} to plant into")
                continue
            planted = original.replace(change[0], change[1], 1)
            start = original.count("\n", 0, original.index(change[0])) + 1
            added = change[1][len(change[0]):]
        else:
            planted, start, added = original + change, original.count("\n"), change
        # The report names the line that reads `*p`, takes the address or opens the region.
        marks = [i for i, text in enumerate(added.splitlines(), 1)
                 if "&stopping" in text or "NOLINTBEGIN" in text or " / 2" in text]
        line = start + (marks[0] if marks else added.rstrip("\n").count("\n") + 1)
        with open(path, "w", encoding="utf-8") as f:
            f.write(planted)
        code, out = run(tree, build, source)
        with open(path, "w", encoding="utf-8") as f:
            f.write(original)
        missing = [w.format(line) for w in wanted if w.format(line) not in out]
        if code == 0 or missing:
            failures.append(f"{name}: exit {code}, expected {missing!r} in:\n{out}")

for f in failures:
    print(f)
print(f"check_tidy_test: {len(CASES)} of {len(CASES)} planted faults refused"
      if not failures else f"check_tidy_test: {len(failures)} failure(s)")
sys.exit(1 if failures else 0)
