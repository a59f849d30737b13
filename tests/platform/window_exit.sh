#!/usr/bin/env bash
# The real window writes its store whole on the ends it decides: SIGTERM, and the window closed
# the way a window manager closes it (WM_DELETE_WINDOW). Each round seeds two profiles through
# the test host, which is then killed so that they are left in the store's write-ahead log,
# starts quorvane under Xvfb on that store, ends it, and reads the store file copied alone, as
# a backup tool that knows nothing of SQLite would copy it.
#   window_exit.sh QUORVANE_EXECUTABLE
# QV_TEST_HOST names the test host; by default the one built beside quorvane.
set -uo pipefail
app=${1:?usage: window_exit.sh QUORVANE}
test_host=${QV_TEST_HOST:-$(dirname "$app")/quorvane-test-host}

if ! command -v xvfb-run >/dev/null || ! command -v xdotool >/dev/null || ! command -v curl >/dev/null ||
  ! command -v sqlite3 >/dev/null; then
  echo "window_exit: xvfb-run, xdotool, curl and sqlite3 are needed (scripts/install-deps)" >&2
  [ "${CI:-}" = "true" ] && exit 1
  exit 77
fi

work=$(mktemp -d)
host_pid=
trap '[ -n "$host_pid" ] && kill -9 $host_pid 2>/dev/null; rm -rf "$work"' EXIT
cc -o "$work/wm_delete" "$(dirname "$0")/wm_delete.c" -lX11 || exit 1
export QUORVANE_LOG=platform=debug QV_APP=$app QV_SENDER=$work/wm_delete
source "$(dirname "$0")/seed_profiles.sh"
status=0

for how in sigterm close; do
  export XDG_DATA_HOME=$work/$how QV_LOG=$work/$how.log QV_HOW=$how
  dir=$XDG_DATA_HOME/dev.quorvane.app
  mkdir -p "$dir"
  chmod 700 "$dir"
  seed_profiles window_exit "$test_host" "$dir" "$work/host-$how.log" KILL \
    alpha alpha "#3b82f6" 2026-01-02T10:00:00Z "$work/alpha.db" \
    beta beta "#3b82f6" 2026-01-02T10:00:00Z "$work/beta.db" || exit 1

  xvfb-run -a -s "-screen 0 1400x900x24" bash -c '
    "$QV_APP" >"$QV_LOG" 2>&1 &
    pid=$!
    # Bounds only keep a broken build from hanging the run; nothing is timed.
    for _ in $(seq 1 240); do
      grep -q "answered a command call" "$QV_LOG" && break
      kill -0 $pid 2>/dev/null || exit 1
      sleep 0.25
    done
    sleep 1
    if [ "$QV_HOW" = sigterm ]; then
      kill -TERM $pid
    else
      "$QV_SENDER" "$(xdotool search --onlyvisible --name "^Quorvane\$" | head -1)"
    fi
    for _ in $(seq 1 120); do
      kill -0 $pid 2>/dev/null || { wait $pid; exit $?; }
      sleep 0.25
    done
    kill -9 $pid
    exit 124'
  ended=$?
  cp "$dir/metadata.sqlite3" "$work/copy-$how.sqlite3"
  names=$(sqlite3 "$work/copy-$how.sqlite3" "SELECT group_concat(name) FROM connection_profiles" 2>&1)
  if [ $ended -ne 0 ] || [ "$names" != "alpha,beta" ]; then
    echo "window_exit: after $how the window ended with $ended and its store file alone holds: $names" >&2
    cat "$QV_LOG" >&2
    status=1
  fi
done
exit $status
