#!/usr/bin/env bash
# Smoke test of the real window under Xvfb: starts quorvane on a private display with an empty
# data directory, waits until the page has loaded and a command call has been answered, takes a
# screenshot of the display and checks that the page reported no console error.
#   window_smoke.sh QUORVANE_EXECUTABLE SCREENSHOT.png
set -uo pipefail
app=${1:?usage: window_smoke.sh QUORVANE SCREENSHOT}
shot=${2:?usage: window_smoke.sh QUORVANE SCREENSHOT}

if ! command -v xvfb-run >/dev/null || ! command -v import >/dev/null; then
  echo "window_smoke: xvfb-run and ImageMagick's import are needed (scripts/install-deps)" >&2
  [ "${CI:-}" = "true" ] && exit 1
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data
export QUORVANE_LOG=platform=debug
export QV_APP=$app QV_SHOT=$shot QV_LOG=$work/app.log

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
    # React renders on the next frames after the answer.
    sleep 1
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
[ -f "$XDG_DATA_HOME/dev.quorvane.app" ] || [ -d "$XDG_DATA_HOME/dev.quorvane.app" ] || {
  echo "window_smoke: the data directory was not created" >&2
  exit 1
}
echo "window_smoke: screenshot in $shot"
