#!/usr/bin/env bash
# Screenshot of the real window under Xvfb with a data tab of a small SQLite database, the
# bottom panel on History and the AI panel open with a mock answer that suggests SQL.
#   panels_window_shot.sh QUORVANE_EXECUTABLE SCREENSHOT.png
# QV_TEST_HOST names the test host (default: beside quorvane); it seeds the profile.
set -uo pipefail
app=${1:?usage: panels_window_shot.sh QUORVANE SCREENSHOT}
shot=${2:?usage: panels_window_shot.sh QUORVANE SCREENSHOT}
test_host=${QV_TEST_HOST:-$(dirname "$app")/quorvane-test-host}
for tool in xvfb-run import curl xdotool sqlite3; do
  command -v $tool >/dev/null || { echo "panels_window_shot: $tool is needed (scripts/install-deps)" >&2; exit 77; }
done

work=$(mktemp -d)
host_pid=
trap '[ -n "$host_pid" ] && kill $host_pid 2>/dev/null; rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data
export QUORVANE_LOG=platform=debug
# A screenshot after each step goes to QV_SHOT_STEPS (default: the temporary folder). The
# screen is larger than the window: on a screen of exactly its size it was captured all black.
export QV_APP=$app QV_SHOT=$shot QV_LOG=$work/app.log QV_SHOT_STEPS=${QV_SHOT_STEPS:-$work}
app_dir=$XDG_DATA_HOME/dev.quorvane.app
mkdir -p "$app_dir" && chmod 700 "$app_dir"

sqlite3 "$work/shop.db" "
  CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT);
  CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id), total REAL, note BLOB);
  CREATE VIEW big_orders AS SELECT * FROM orders WHERE total > 100;
  INSERT INTO customers (name, email) VALUES ('Ada', 'ada@example.test'), ('Grace', NULL), ('Edsger', 'ew@example.test');
  INSERT INTO orders (customer_id, total, note) VALUES (1, 120.5, x'00ff10'), (2, 8, NULL), (3, 42.25, x'01');"

coproc HOST { exec "$test_host" --data-dir "$app_dir"; }
host_pid=$HOST_PID
read -r -t 30 url <&"${HOST[0]}" || { echo "panels_window_shot: the test host did not start" >&2; exit 1; }
origin=${url%%/\?*}
token=${url##*token=}
curl -sf -X POST "$origin/ipc/save_connection" -H "Content-Type: application/json" -H "X-Quorvane-Token: $token" \
  -d "{\"profile\":{\"id\":\"7f1c2a3e-0000-4000-8000-000000000003\",\"name\":\"shop\",\"environment\":\"local\",\"color\":\"#3b82f6\",\"readOnly\":false,\"aiEnabled\":true,\"target\":{\"engine\":\"sqlite\",\"path\":\"$work/shop.db\"},\"sshTunnel\":null,\"createdAt\":\"2026-01-02T10:00:00Z\",\"updatedAt\":\"2026-01-02T10:00:00Z\"},\"secret\":null}" \
  | grep -q '"ok":true' || { echo "panels_window_shot: could not seed the profile" >&2; exit 1; }
kill $host_pid; wait $host_pid 2>/dev/null; host_pid=

xvfb-run -a -s "-screen 0 1400x900x24" bash -c '
  "$QV_APP" >"$QV_LOG" 2>&1 &
  pid=$!
  for _ in $(seq 1 240); do
    grep -q "page loaded: app://localhost/" "$QV_LOG" && grep -q "answered a command call" "$QV_LOG" && break
    kill -0 $pid 2>/dev/null || exit 1
    sleep 0.25
  done
  sleep 4
  key() { xdotool key --clearmodifiers "$@"; sleep 0.4; }
  # The sidebar row connects; the explorer lists big_orders, customers, orders.
  xdotool mousemove 120 98 click 1; sleep 2
  import -window root "$QV_SHOT_STEPS/0-connected.png"
  # customers: its menu from the keyboard, first item Open Data.
  xdotool mousemove 100 204 click 3; sleep 0.8
  key Down; key Return; sleep 2
  import -window root "$QV_SHOT_STEPS/1-data.png"
  # The bottom panel'"'"'s History tab, then the AI toggle at the end of the tab row.
  xdotool mousemove 443 596 click 1; sleep 1.5
  xdotool mousemove 1340 17 click 1; sleep 2
  import -window root "$QV_SHOT_STEPS/2-panel.png"
  # The prompt, then Tab to Ask.
  xdotool mousemove 1180 458 click 1; sleep 0.3
  xdotool type --delay 30 "customers"; sleep 0.3
  key Tab; key Return; sleep 2.5
  import -window root "$QV_SHOT"; ok=$?
  kill $pid 2>/dev/null; wait $pid 2>/dev/null
  exit $ok
'
status=$?
if [ $status -ne 0 ]; then cat "$QV_LOG"; echo "panels_window_shot: no screenshot" >&2; exit 1; fi
if grep -E "CONSOLE .*(ERROR|error)" "$QV_LOG"; then echo "panels_window_shot: the page reported console errors" >&2; exit 1; fi
echo "panels_window_shot: screenshot in $shot"
