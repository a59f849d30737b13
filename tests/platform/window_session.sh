#!/usr/bin/env bash
# A working session in the real window under Xvfb: the cycle of session_steps.sh (a new query
# tab, a 200,000-row SELECT exported to JSON through the save dialog, a GROUP BY, Open Data and
# its next page, every tab closed) again and again for MINUTES (3 by default) on a SQLite table
# of ROWS rows (200,000 by default). Fails when the page's web process ends, a cycle does not
# get through, or the web process holds more than half the mappings the system allows a process
# (vm.max_map_count): at the limit its next thread or buffer cannot be made and it ends; on a
# machine without a DRM render node (software GL) also when the page is drawn with hardware
# acceleration. Prints "session_cycle N SECONDS WEB_PROCESS_RSS WEB_PROCESS_MAPPINGS" after each
# cycle.
#   window_session.sh QUORVANE_EXECUTABLE [MINUTES] [ROWS] [OUT_DIR]
# OUT_DIR keeps the window's log, a screenshot of the first cycle's data view and of the end, and
# the core of a web process that crashed (the window runs there, without a limit on core files).
set -uo pipefail
app=$(realpath "${1:?usage: window_session.sh QUORVANE [MINUTES] [ROWS] [OUT_DIR]}")
minutes=${2:-3}
rows=${3:-200000}
test_host=${QV_TEST_HOST:-$(dirname "$app")/quorvane-test-host}
for tool in xvfb-run import curl xdotool sqlite3; do
  command -v $tool >/dev/null || { echo "window_session: $tool is needed (scripts/install-deps)" >&2; exit 77; }
done

work=$(mktemp -d)
host_pid=
trap '[ -n "$host_pid" ] && kill $host_pid 2>/dev/null; rm -rf "$work"' EXIT
out=$work
if [ -n "${4:-}" ]; then mkdir -p "$4" && out=$(realpath "$4"); fi
export XDG_DATA_HOME=$work/data QUORVANE_LOG=platform=debug
export QV_APP=$app QV_OUT=$out QV_WORK=$work QV_SECONDS=$((minutes * 60)) QV_KEEP_CORE=${4:+1}
QV_STEPS_LIB=$(realpath "$(dirname "$0")/session_steps.sh")
export QV_STEPS_LIB
app_dir=$XDG_DATA_HOME/dev.quorvane.app
mkdir -p "$app_dir" "$work/exports" && chmod 700 "$app_dir"
sqlite3 "$work/t.db" "
  CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, amount REAL, note TEXT, flag INTEGER, at TEXT);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
  INSERT INTO t SELECT i, 'name ' || i, i * 1.25,
    CASE WHEN i % 3 = 0 THEN NULL ELSE 'a longer text that fills its cell and is cut' END,
    i % 2, '2024-01-0' || (1 + i % 9) || ' 10:00:00' FROM n;"

source "$(dirname "$0")/seed_profiles.sh"
QV_SEED_SETTINGS='{"theme":"dark","defaultRowLimit":0,"queryTimeoutMs":0}' \
  seed_profiles window_session "$test_host" "$app_dir" "$work/host.log" TERM \
  7f1c2a3e-0000-4000-8000-000000000005 work "#3b82f6" 2026-01-02T10:00:00Z "$work/t.db" || exit 1

xvfb-run -a -s "-screen 0 1400x900x24" bash -c '
  log=$QV_OUT/app.log
  [ -n "$QV_KEEP_CORE" ] && ulimit -c unlimited
  cd "$QV_OUT" || exit 1
  source "$QV_STEPS_LIB"
  start_window || exit 1
  sleep 3
  web=$(pgrep -P $pid -f WebKitWebProcess | head -1)
  [ -n "$web" ] || { echo "window_session: no web process" >&2; exit 1; }
  # Without a render node GL is the software rasterizer, and the page is drawn without it.
  if ! compgen -G "/dev/dri/renderD*" >/dev/null && [ ! -e /dev/nvidiactl ] &&
    ! grep -q "software GL" "$log"; then
    echo "window_session: software GL, yet the page is drawn with hardware acceleration" >&2
    exit 1
  fi
  ended() { ! kill -0 $web 2>/dev/null || grep -q "web process ended" "$log"; }
  # The large answer is on screen shortly after the window has handed it to the page.
  shared=0
  wait_grid() {
    local n
    for _ in $(seq 1 600); do
      n=$(grep -c "bytes shared)" "$log")
      [ "$n" -gt "$shared" ] && { shared=$n; sleep 2; return 0; }
      ended && return 1
      sleep 0.2
    done
    return 1
  }
  wait_small() { sleep 2; ! ended; }
  start=$(date +%s) cycle=0 status=0
  while [ $(( $(date +%s) - start )) -lt "$QV_SECONDS" ]; do
    cycle=$((cycle + 1))
    shot=; [ $cycle = 1 ] && shot=$QV_OUT/data-view.png
    work_cycle "$QV_WORK/exports/cycle.json" 1 "$shot" >"$QV_WORK/why"
    why=$(cat "$QV_WORK/why")
    if ended; then
      echo "window_session: the web process ended in cycle $cycle, after $(( $(date +%s) - start )) s" >&2
      status=1; break
    fi
    [ -n "$why" ] && { echo "window_session: cycle $cycle: $why" >&2; status=1; break; }
    maps=$(wc -l </proc/$web/maps)
    echo "session_cycle $cycle $(( $(date +%s) - start )) $(awk "/^VmRSS:/ { print \$2 * 1024 }" /proc/$web/status) $maps"
    if [ "$maps" -gt $(( $(cat /proc/sys/vm/max_map_count) / 2 )) ]; then
      echo "window_session: the web process holds $maps mappings after cycle $cycle" >&2
      status=1; break
    fi
  done
  import -window root "$QV_OUT/end.png"
  kill $pid 2>/dev/null; wait $pid 2>/dev/null
  exit $status
'
status=$?
if [ $status -ne 0 ]; then tail -30 "$out/app.log"; exit 1; fi
if grep -E "CONSOLE .*(ERROR|error)" "$out/app.log"; then echo "window_session: the page reported console errors" >&2; exit 1; fi
echo "window_session: no web process ended"
