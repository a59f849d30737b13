#!/usr/bin/env bash
# Screenshot of the real window under Xvfb over a small SQLite database with one saved profile:
# the window starts, the steps of a scene drive it with xdotool, and the last screen is kept.
#   window_shot.sh SCENE.steps QUORVANE_EXECUTABLE SCREENSHOT.png
# A scene file is sourced in the X session, with `key` (press, then settle) defined; it names
# its own intermediate shots under $QV_SHOT_STEPS.
# QV_TEST_HOST names the test host (default: beside quorvane); it seeds the profile.
set -uo pipefail
steps=${1:?usage: window_shot.sh SCENE.steps QUORVANE SCREENSHOT}
app=${2:?usage: window_shot.sh SCENE.steps QUORVANE SCREENSHOT}
shot=${3:?usage: window_shot.sh SCENE.steps QUORVANE SCREENSHOT}
name=$(basename "$steps" .steps)_window_shot
test_host=${QV_TEST_HOST:-$(dirname "$app")/quorvane-test-host}
for tool in xvfb-run import curl xdotool sqlite3; do
  command -v $tool >/dev/null || { echo "$name: $tool is needed (scripts/install-deps)" >&2; exit 77; }
done

work=$(mktemp -d)
host_pid=
trap '[ -n "$host_pid" ] && kill $host_pid 2>/dev/null; rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data
export QUORVANE_LOG=platform=debug
# A screenshot after each step goes to QV_SHOT_STEPS (default: the temporary folder). The
# screen is larger than the window: on a screen of exactly its size it was captured all black.
export QV_STEPS=$(realpath "$steps") QV_APP=$app QV_SHOT=$shot QV_LOG=$work/app.log QV_SHOT_STEPS=${QV_SHOT_STEPS:-$work}
app_dir=$XDG_DATA_HOME/dev.quorvane.app
mkdir -p "$app_dir" && chmod 700 "$app_dir"

sqlite3 "$work/shop.db" "
  CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT);
  CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id), total REAL, note BLOB);
  CREATE VIEW big_orders AS SELECT * FROM orders WHERE total > 100;
  INSERT INTO customers (name, email) VALUES ('Ada', 'ada@example.test'), ('Grace', NULL), ('Edsger', 'ew@example.test');
  INSERT INTO orders (customer_id, total, note) VALUES (1, 120.5, x'00ff10'), (2, 8, NULL), (3, 42.25, x'01');"

source "$(dirname "$0")/seed_profiles.sh"
seed_profiles "$name" "$test_host" "$app_dir" /dev/stderr TERM \
  7f1c2a3e-0000-4000-8000-000000000003 shop "#3b82f6" 2026-01-02T10:00:00Z "$work/shop.db" || exit 1

xvfb-run -a -s "-screen 0 1400x900x24" bash -c '
  "$QV_APP" >"$QV_LOG" 2>&1 &
  pid=$!
  for _ in $(seq 1 240); do
    grep -q "page loaded: app://localhost/" "$QV_LOG" && grep -q "answered a command call" "$QV_LOG" && break
    kill -0 $pid 2>/dev/null || exit 1
    sleep 0.25
  done
  sleep 4
  import -window root "$QV_SHOT_STEPS/loaded.png"
  key() { xdotool key --clearmodifiers "$@"; sleep 0.4; }
  source "$QV_STEPS"
  import -window root "$QV_SHOT"; ok=$?
  kill $pid 2>/dev/null; wait $pid 2>/dev/null
  exit $ok
'
status=$?
if [ $status -ne 0 ]; then cat "$QV_LOG"; echo "$name: no screenshot" >&2; exit 1; fi
if grep -E "CONSOLE .*(ERROR|error)" "$QV_LOG"; then echo "$name: the page reported console errors" >&2; exit 1; fi
echo "$name: screenshot in $shot"
