"""Shared by bench/postgres/compare and bench/mysql/compare: runs one engine's Google Benchmark binary
with interleaved repetitions and prints each pair of measures (ours against the engine's own
client) as medians, min-max and the ratio of each pair, with its goal. Prints; asserts nothing.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def load_env(path):
    env = {}
    for line in open(path):
        line = line.strip()
        if line.startswith("export "):
            key, value = line[len("export "):].split("=", 1)
            env[key] = value.strip("'\"")
    return env


def servers(service, port_var):
    """The test servers' variables: the caller's, else a server root of our own (started here).
    `service` names one server or several, separated by blanks."""
    if port_var is None or port_var in os.environ:
        return dict(os.environ), None
    root = os.environ.get("QV_SRV_ROOT", f"/tmp/quorvane-{service.replace(' ', '-')}-bench")
    env = dict(os.environ, QV_SRV_ROOT=root)
    subprocess.run([os.path.join(ROOT, "scripts", "test-services"), "start", *service.split()],
                   env=env, check=True, stdout=subprocess.DEVNULL)
    return dict(env, **load_env(os.path.join(root, "env.sh"))), env


def spread(values):
    return statistics.median(values), min(values), max(values)


def main(service, binary_name, port_var, client, pairs):
    p = argparse.ArgumentParser()
    p.add_argument("build_dir", nargs="?", default=os.path.join(ROOT, "build", "bench"))
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("--min-time", default="0.5")
    a = p.parse_args()
    engine = binary_name.split("_")[1]
    binary = os.path.join(a.build_dir, "bench", engine, binary_name)
    if not os.access(binary, os.X_OK):
        print(f"{binary} is missing: build it in a Release tree configured with "
              "-DQV_WITH_BENCH=ON (make bench)", file=sys.stderr)
        return 1
    env, started = servers(service, port_var)
    try:
        names = sorted({n for _, ours, theirs, _ in pairs for n in (ours, theirs)})
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "bench.json")
            subprocess.run([binary, "--benchmark_filter=^(" + "|".join(names) + ")$",
                            f"--benchmark_repetitions={a.reps}",
                            "--benchmark_enable_random_interleaving=true",
                            f"--benchmark_min_time={a.min_time}",
                            f"--benchmark_out={out}", "--benchmark_out_format=json"],
                           check=True, stdout=subprocess.DEVNULL, env=env)
            runs = {}
            for b in json.load(open(out))["benchmarks"]:
                if b.get("run_type") != "iteration" or b.get("error_occurred"):
                    continue
                runs.setdefault(b["run_name"], []).append(b)
    finally:
        if started:
            subprocess.run([os.path.join(ROOT, "scripts", "test-services"), "stop",
                            *service.split()],
                           env=started, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    print(f"{service}: ours against {client} (wall ms and process CPU ms: median [min-max]; "
          f"ratio of the pairs in run order; {a.reps} interleaved repetitions)")
    print(f"{'measure':34} {'ours wall':>22} {'client wall':>22} {'ratio':>20} {'goal':>6}"
          f" {'ours cpu':>9} {'client cpu':>10} {'ours peak MB':>12}")
    status = 0
    for label, ours, theirs, goal in pairs:
        o, t = runs.get(ours, []), runs.get(theirs, [])
        if not o or not t:
            print(f"{label:34} (no measurement: {ours if not o else theirs} failed)")
            status = 1
            continue
        ow = [r["real_time"] for r in o]
        tw = [r["real_time"] for r in t]
        ratios = [x / y for x, y in zip(ow, tw)]

        def fmt(values, digits=1):
            m, lo, hi = spread(values)
            return f"{m:.{digits}f} [{lo:.{digits}f}-{hi:.{digits}f}]"

        ocpu = statistics.median(r.get("cpu_ms", 0) for r in o)
        tcpu = statistics.median(r.get("cpu_ms", 0) for r in t)
        peak = max(r.get("peak_rss_mb", 0) for r in o)
        goal_text = "-" if goal is None else "<=" + str(goal)
        print(f"{label:34} {fmt(ow):>22} {fmt(tw):>22} {fmt(ratios, 2):>20} {goal_text:>6}"
              f" {ocpu:9.1f} {tcpu:10.1f} {peak:12.1f}")
    return status
