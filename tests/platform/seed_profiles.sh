# Sourced by the window tests: the test host writes SQLite profiles into the store the window
# then opens, and is gone before the window starts.
#   seed_profiles WHO TEST_HOST DATA_DIR HOST_LOG SIGNAL [ID NAME COLOR TIME DB_PATH]...
# WHO names the test in messages; SIGNAL ends the host (KILL leaves what it wrote in the store's
# write-ahead log). Sets host_pid while the host runs, for the caller's EXIT trap. QV_SEED_SETTINGS,
# when set, is the JSON of the settings to save as well.
seed_profiles() {
  local who=$1 test_host=$2 dir=$3 log=$4 signal=$5 url
  shift 5
  coproc HOST { exec "$test_host" --data-dir "$dir" 2>"$log"; }
  host_pid=$HOST_PID
  read -r -t 30 url <&"${HOST[0]}" || { echo "$who: the test host did not start" >&2; return 1; }
  local origin=${url%%/\?*} token=${url##*token=}
  while [ $# -ge 5 ]; do
    curl -sf -X POST "$origin/ipc/save_connection" -H "Content-Type: application/json" \
      -H "X-Quorvane-Token: $token" \
      -d "{\"profile\":{\"id\":\"$1\",\"name\":\"$2\",\"environment\":\"local\",\"color\":\"$3\",\"readOnly\":false,\"aiEnabled\":true,\"target\":{\"engine\":\"sqlite\",\"path\":\"$5\"},\"sshTunnel\":null,\"createdAt\":\"$4\",\"updatedAt\":\"$4\"},\"secret\":null}" |
      grep -q '"ok":true' || { echo "$who: could not seed $2" >&2; return 1; }
    shift 5
  done
  if [ -n "${QV_SEED_SETTINGS:-}" ]; then
    curl -sf -X POST "$origin/ipc/save_app_settings" -H "Content-Type: application/json" \
      -H "X-Quorvane-Token: $token" -d "{\"settings\":$QV_SEED_SETTINGS}" |
      grep -q '"ok":true' || { echo "$who: could not save the settings" >&2; return 1; }
  fi
  kill -"$signal" "$host_pid"
  wait "$host_pid" 2>/dev/null
  host_pid=
}
