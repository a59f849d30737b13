#!/usr/bin/env bash
# Every row of a large result can be reached and is drawn in the real window under Xvfb: a query
# tab reads a one-column SQLite table of ROWS rows (2,000,000 by default, the row limit set to
# match), the grid's scroll thumb is dragged to the top, 25 %, 50 %, 75 % and the end, and at
# each stop the rows in view (the window's grid probe, QUORVANE_GRID_PROBE) must be the rows of
# the place it scrolled to, the last of them at the end the last the status line counts, and the
# rows' part of the screen must hold drawn text. At the middle one turn of the wheel must move the
# rows by less than the view holds. Prints "grid_reach_ROWS_at_P FIRST-LAST" per stop.
#   window_grid_reach.sh QUORVANE_EXECUTABLE [ROWS] [SHOT_DIR]
# SHOT_DIR keeps a screenshot per stop (default: only a temporary folder).
set -uo pipefail
app=${1:?usage: window_grid_reach.sh QUORVANE [ROWS] [SHOT_DIR]}
rows=${2:-2000000}
test_host=${QV_TEST_HOST:-$(dirname "$app")/quorvane-test-host}
for tool in xvfb-run import convert curl xdotool sqlite3; do
  command -v $tool >/dev/null || { echo "window_grid_reach: $tool is needed (scripts/install-deps)" >&2; exit 77; }
done

work=$(mktemp -d)
host_pid=
trap '[ -n "$host_pid" ] && kill $host_pid 2>/dev/null; rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data QUORVANE_LOG=platform=debug QUORVANE_GRID_PROBE=1
export QV_APP=$app QV_LOG=$work/app.log QV_ROWS=$rows QV_SHOTS=${3:-$work}
QV_STEPS_LIB=$(realpath "$(dirname "$0")/session_steps.sh")
export QV_STEPS_LIB
app_dir=$XDG_DATA_HOME/dev.quorvane.app
mkdir -p "$app_dir" "$QV_SHOTS" && chmod 700 "$app_dir"
sqlite3 "$work/rows.db" "CREATE TABLE n (i INTEGER PRIMARY KEY);
  WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < $rows) INSERT INTO n SELECT i FROM k;"

source "$(dirname "$0")/seed_profiles.sh"
QV_SEED_SETTINGS="{\"theme\":\"dark\",\"defaultRowLimit\":$rows,\"queryTimeoutMs\":0}" \
  seed_profiles window_grid_reach "$test_host" "$app_dir" "$work/host.log" TERM \
  7f1c2a3e-0000-4000-8000-000000000004 rows "#3b82f6" 2026-01-02T10:00:00Z "$work/rows.db" || exit 1

xvfb-run -a -s "-screen 0 1400x900x24" bash -c '
  fail() { echo "window_grid_reach: $*" >&2; import -window root "$QV_SHOTS/failed.png"; kill $pid; exit 1; }
  log=$QV_LOG
  source "$QV_STEPS_LIB"
  start_window || exit 1
  sleep 2
  # The probe logs the rows in view once a scroll has come to rest; waits for the next report.
  seen=0
  probe() {
    local line
    for _ in $(seq 1 100); do
      line=$(grep "CONSOLE INFO grid rows" "$QV_LOG" | sed -n "$((seen + 1))p")
      if [ -n "$line" ]; then
        seen=$((seen + 1))
        read -r first last count top end <<<"$(sed -E "s/.*grid rows ([0-9]+)-([0-9]+) of ([0-9,]+) rows at ([0-9]+)\/([0-9]+).*/\1 \2 \3 \4 \5/" <<<"$line")"
        count=${count//,/}
        return 0
      fi
      sleep 0.1
    done
    return 1
  }
  # The rows under the header: drawn text has many shades, a blank part one.
  drawn() {
    import -window root "$QV_SHOTS/at-$1.png"
    [ "$(convert "$QV_SHOTS/at-$1.png" -crop 1000x140+270+700 +repage -format %k info:)" -ge 20 ]
  }
  query_tab 0
  xdotool type --delay 5 "SELECT i FROM n"
  key Escape; key ctrl+Return
  # The result is in once a wheel turn over the grid reports the status line counting all rows
  # and the grid moved down (a report at the top may come from the arrival of the result instead, and
  # the turn back up below would then move nothing and report nothing).
  xdotool mousemove 800 780
  count= top=0
  for _ in $(seq 1 60); do
    xdotool click 5
    probe && [ "$count" = "$QV_ROWS" ] && [ "$top" -gt 0 ] && break
  done
  [ "$count" = "$QV_ROWS" ] || fail "no result of $QV_ROWS rows"
  xdotool click 4; probe || fail "the grid probe reported nothing"
  [ "$first" = 1 ] && [ "$top" = 0 ] || fail "the top shows row $first at $top"
  drawn top || fail "no rows drawn at the top"
  echo "grid_reach_${QV_ROWS}_at_0 $first-$last"
  # The scroll thumb, at the top of the track at first: one drag of 40 px tells how far a pixel
  # of it scrolls, and the thumb then lies where the scroll position says.
  x=1351 y0=652
  drag() {
    local from=$1 to=$2 y
    xdotool mousemove $x $from; sleep 0.3; xdotool mousedown 1; sleep 0.2
    for y in $(seq $from $(( to > from ? 4 : -4 )) $to) $to; do xdotool mousemove $x $y; sleep 0.02; done
    sleep 0.2; xdotool mouseup 1
    probe || fail "the grid probe reported nothing after a drag to $to"
  }
  drag $y0 $((y0 + 40))
  [ "$top" -gt 100000 ] || fail "the thumb was not where it was looked for (the drag scrolled to $top)"
  per=$(( top / 40 ))
  for p in 25 50 75; do
    drag $(( y0 + top / per )) $(( y0 + end * p / 100 / per ))
    # The thumb lands within a few pixels of where it was dragged; the rows in view are then
    # exactly those of the place it scrolled to: its share of the end, of the rows above a view.
    want=$(( 1 + top * (QV_ROWS - (last - first + 1)) / end ))
    (( top > end * (p - 3) / 100 && top < end * (p + 3) / 100 )) ||
      fail "a drag to $p % of the track scrolled to $top of $end"
    (( first >= want - 1 && first <= want + 1 )) ||
      fail "at $top of $end the rows $first-$last are in view, not from row $want"
    drawn $p || fail "no rows drawn at $p % (rows $first-$last, scrolled to $top of $end)"
    echo "grid_reach_${QV_ROWS}_at_$p $first-$last"
    if [ $p = 50 ]; then
      was=$first shown=$((last - first))
      xdotool mousemove 800 780 click 5; probe || fail "the grid probe reported nothing"
      (( first > was && first - was < shown )) || fail "one wheel turn moved from row $was to $first"
      echo "grid_reach_${QV_ROWS}_wheel $was-$first"
    fi
  done
  drag $(( y0 + top / per )) 899
  [ "$top" = "$end" ] && [ "$last" = "$QV_ROWS" ] ||
    fail "the end shows rows $first-$last at $top of $end"
  drawn end || fail "no rows drawn at the end (rows $first-$last)"
  echo "grid_reach_${QV_ROWS}_at_100 $first-$last"
  kill $pid; wait $pid 2>/dev/null
  exit 0
'
status=$?
if [ $status -ne 0 ]; then tail -30 "$QV_LOG"; exit 1; fi
if grep -E "CONSOLE .*(ERROR|error)" "$QV_LOG"; then echo "window_grid_reach: the page reported console errors" >&2; exit 1; fi
echo "window_grid_reach: every stop drew its rows"
