#!/usr/bin/env bash
# Smoke test of the real window under Xvfb: seeds two profiles into a private data directory
# through the test host (the same store the window opens), starts quorvane on a private
# display, waits until the page has loaded and its command calls have been answered, takes a
# screenshot of the display and checks that the page reported no console error.
#   window_smoke.sh QUORVANE_EXECUTABLE SCREENSHOT.png
# QV_TEST_HOST names the test host; by default the one built beside quorvane.
set -uo pipefail
app=${1:?usage: window_smoke.sh QUORVANE SCREENSHOT}
shot=${2:?usage: window_smoke.sh QUORVANE SCREENSHOT}
test_host=${QV_TEST_HOST:-$(dirname "$app")/quorvane-test-host}

if ! command -v xvfb-run >/dev/null || ! command -v import >/dev/null || ! command -v curl >/dev/null; then
  echo "window_smoke: xvfb-run, ImageMagick's import and curl are needed (scripts/install-deps)" >&2
  [ "${CI:-}" = "true" ] && exit 1
  exit 77
fi

work=$(mktemp -d)
host_pid=
trap '[ -n "$host_pid" ] && kill $host_pid 2>/dev/null; rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data
export QUORVANE_LOG=platform=debug
export QV_APP=$app QV_SHOT=$shot QV_LOG=$work/app.log
app_dir=$XDG_DATA_HOME/dev.quorvane.app
mkdir -p "$app_dir"
chmod 700 "$app_dir"

# Seeding: the test host writes the profiles into the store, and is gone before the window opens.
source "$(dirname "$0")/seed_profiles.sh"
seed_profiles window_smoke "$test_host" "$app_dir" "$work/host.log" TERM \
  7f1c2a3e-0000-4000-8000-000000000001 analytics "#3b82f6" 2026-01-02T10:00:00Z "$work/analytics.db" \
  7f1c2a3e-0000-4000-8000-000000000002 inventory "#e11d48" 2026-01-03T10:00:00Z "$work/inventory.db" ||
  exit 1

xvfb-run -a -s "-screen 0 1400x900x24" bash -c '
  "$QV_APP" >"$QV_LOG" 2>&1 &
  pid=$!
  # Polls for the two log lines; the bound only keeps a broken build from hanging the run.
  for _ in $(seq 1 240); do
    grep -q "page loaded: app://localhost/" "$QV_LOG" && grep -q "answered a command call" "$QV_LOG" && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.25
  done
  ok=0
  if grep -q "answered a command call" "$QV_LOG"; then
    # React renders on the next frames after the answers.
    sleep 2
    import -window root "$QV_SHOT" || ok=1
  else
    ok=1
  fi
  kill $pid 2>/dev/null
  wait $pid 2>/dev/null
  exit $ok
'
status=$?
cat "$QV_LOG"
if [ $status -ne 0 ]; then
  echo "window_smoke: the page did not load or no command was answered" >&2
  exit 1
fi
if grep -E "CONSOLE .*(ERROR|error)" "$QV_LOG"; then
  echo "window_smoke: the page reported console errors" >&2
  exit 1
fi
echo "window_smoke: screenshot in $shot"
