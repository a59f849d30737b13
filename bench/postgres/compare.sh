#!/usr/bin/env bash
# Builds the PostgreSQL benchmark in Release, runs it once against the test server and prints
# execute()'s time as a ratio of psql's and of the bare libpq loop's.
#   bench/postgres/compare.sh [BUILD_DIR]   (default build/bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
env_file=${QV_ENV_FILE:-/tmp/quorvane-test-services/env.sh}
"$root/scripts/test-services" start >/dev/null
# shellcheck disable=SC1090
source "$env_file"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_WITH_BENCH=ON \
  -DQV_WITH_TESTS=OFF -DQV_WITH_WINDOW=OFF >/dev/null
ninja -C "$build" -j4 qv_postgres_bench >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/postgres/qv_postgres_bench" --benchmark_format=json >"$out"
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
e, p, f = runs["BM_Execute"], runs["BM_PsqlCsv"], runs["BM_BareLibpq"]
print(f"execute (with JSON): {e:8.1f} ms")
print(f"psql --csv:          {p:8.1f} ms")
print(f"bare libpq loop:     {f:8.1f} ms")
print(f"execute / psql:      {e / p:8.2f}")
print(f"execute / libpq:     {e / f:8.2f}")
PY
