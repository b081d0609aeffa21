# Shared by the scripts that start and stop the tests' servers (sourced).

# Ends the process whose id PIDFILE holds (SIGTERM, SIGKILL after 5 s) and
# removes the file; nothing when there is no file.
stop_by_pidfile() {
  local pidfile=$1
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile")
  rm -f "$pidfile"
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null
  return 0
}
