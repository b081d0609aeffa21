#!/usr/bin/env bash
# Starts or stops a private JACK server for the tests.
#   jack_server.sh start NAME PERIOD STATEDIR         dummy driver, 48 kHz
#   jack_server.sh start-with NAME STATEDIR DRIVER... any driver (e.g. -d net ...)
#   jack_server.sh stop NAME STATEDIR
# The server runs detached, its output in STATEDIR/NAME.log, its process id
# in STATEDIR/NAME.pid.
#
# JACK keeps a registry of at most 8 servers in shared memory; a server that
# was killed keeps its entry. When a start fails because the registry is full
# and no JACK server runs on the machine, every entry is stale: the registry
# is cleared (with a line saying so) and the start tried once more.
set -u

shm=${RUXO_JACK_SHM_DIR:-/dev/shm}

. "$(dirname "$0")/server_common.sh"

# Starts jackd -n NAME with the driver arguments; waits until it runs.
launch() {
  local name=$1 dir=$2
  shift 2
  local pidfile="$dir/$name.pid" log="$dir/$name.log"
  setsid jackd -n "$name" "$@" </dev/null >"$log" 2>&1 &
  echo $! >"$pidfile"
  for _ in $(seq 100); do
    sleep 0.1
    kill -0 "$(cat "$pidfile")" 2>/dev/null || break
    if jack_wait -s "$name" -c 2>/dev/null | grep -q '^running'; then
      return 0
    fi
  done
  stop_by_pidfile "$pidfile"
  return 1
}

registry_full() {
  grep -q 'Too many servers already active' "$1"
}

# Removes the registry and the segments it listed, when no server runs.
clear_stale_registry() {
  if pgrep -x 'jackd|jackdbus' >/dev/null; then
    return 1
  fi
  echo "jack_server.sh: JACK's server registry is full and no JACK server runs:" \
       "clearing the stale registry in $shm" >&2
  rm -f "$shm/jack-shm-registry" "$shm"/jack-"$(id -u)"-[0-9]*
  return 0
}

start_server() {
  local name=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  stop_by_pidfile "$dir/$name.pid"   # left over from an interrupted run
  launch "$name" "$dir" "$@" && return 0
  if registry_full "$dir/$name.log" && clear_stale_registry; then
    launch "$name" "$dir" "$@" && return 0
  fi
  echo "jackd did not start:" >&2
  cat "$dir/$name.log" >&2
  return 1
}

case "${1:-}" in
  start)
    [ $# -eq 4 ] || exec "$0" usage
    start_server "$2" "$4" -d dummy -r 48000 -p "$3" || exit 1
    ;;
  start-with)
    [ $# -ge 4 ] || exec "$0" usage
    name=$2 dir=$3
    shift 3
    start_server "$name" "$dir" "$@" || exit 1
    ;;
  stop)
    [ $# -eq 3 ] || exec "$0" usage
    stop_by_pidfile "$3/$2.pid"
    ;;
  *)
    echo "usage: $0 start NAME PERIOD STATEDIR | start-with NAME STATEDIR DRIVER... |" \
         "stop NAME STATEDIR" >&2
    exit 2
    ;;
esac
