# Sourced inside the X session of a window of its default size on a 1400x900 screen: the steps
# of ordinary work, driven with xdotool. `log` names the window's log.
key() { xdotool key --clearmodifiers "$@"; sleep 0.4; }

# Starts the window ($QV_APP, its output into the log) and waits until its page has loaded and
# answered its first command calls; sets pid. Fails when the window ends or does not get there.
start_window() {
  "$QV_APP" >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 1 240); do
    grep -q "page loaded: app://localhost/" "$log" && grep -q "answered a command call" "$log" && return 0
    kill -0 $pid 2>/dev/null || return 1
    sleep 0.25
  done
  return 1
}

# The editor's cursor at the start of line N: after the semicolon the next statement would run.
# With select_line set (a MongoDB tab, whose text the back end reads as one statement however
# many lines it has) the line is selected.
select_line=
line() {
  key ctrl+Home
  for _ in $(seq 2 "$1"); do key Down; done
  key Home
  [ -n "$select_line" ] && key shift+End
}

# A new query tab on the profile listed K-th in the sidebar: its row connects; Tab reaches its
# actions button, whose last item is New query. The editor takes keys once it has started its
# worker, the last file it asks for.
query_tab() {
  xdotool mousemove 120 $((98 + 29 * $1)) click 1; sleep 1.5
  key Tab; key Return; key End; key Return
  for _ in $(seq 1 240); do grep -q "served /assets/editor.worker" "$log" && break; sleep 0.25; done
  sleep 1.5
  xdotool mousemove 800 200 click 1; sleep 0.5
}

# Every tab closed: the others from the first tab's menu, then the first, saying yes to its
# unsaved text.
close_all() {
  xdotool mousemove 320 17 click 3; sleep 0.8; key Down; key Down; key Down; key Down; key Return; sleep 0.8
  xdotool mousemove 320 17 click 3; sleep 0.8; key Down; key Down; key Down; key Return; sleep 0.8
  key Tab; key Return; sleep 0.5
}

# The result's export to JSON through the save dialog, into PATH; done once the file has stopped
# growing.
export_json() {
  xdotool mousemove 1311 625 click 1; sleep 0.8
  xdotool mousemove 1252 696 click 1
  for _ in $(seq 1 100); do xdotool search --onlyvisible --name '^Save$' >/dev/null 2>&1 && break; sleep 0.1; done
  sleep 0.5
  key ctrl+a; xdotool type --delay 2 "$1"; key Return
  local last=-1 size
  for _ in $(seq 1 600); do
    size=$(stat -c %s "$1" 2>/dev/null || echo -1)
    [ "$size" -gt 0 ] && [ "$size" = "$last" ] && return 0
    last=$size; sleep 0.2
  done
  return 1
}

# One cycle of a working session on the first profile, whose table `t` the sidebar lists under
# PROFILES profiles: a new query tab, a 200,000-row SELECT exported to JSON at EXPORT_PATH, a
# GROUP BY, Open Data on the table and its next page (kept in SHOT when one is named), every tab
# closed. The caller defines wait_grid and wait_small, which tell when the large and the small
# result are on screen. Says what did not come and fails.
work_cycle() {
  local export_path=$1 profiles=$2 shot=${3:-}
  query_tab 0
  xdotool type --delay 5 "SELECT * FROM t LIMIT 200000;"; key Escape; key Return
  xdotool type --delay 5 "SELECT flag, count(*) AS n FROM t GROUP BY flag;"; key Escape
  line 1; key ctrl+Return
  wait_grid || { echo "no grid of 200,000 rows"; return 1; }
  export_json "$export_path" || { echo "no export"; return 1; }
  rm -f "$export_path"
  xdotool mousemove 800 200 click 1; sleep 0.2
  line 2; key ctrl+Return
  wait_small || { echo "no GROUP BY"; return 1; }
  # The table's menu in the tree, below the list of profiles: its first item is Open Data.
  xdotool mousemove 40 $((178 + 29 * (profiles - 1))) click 3; sleep 0.8; key Down; key Return; sleep 2
  xdotool mousemove 1296 56 click 1; sleep 2
  [ -n "$shot" ] && import -window root "$shot" 2>/dev/null
  close_all
  xdotool mousemove 800 150
}
