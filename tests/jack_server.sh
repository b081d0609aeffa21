#!/usr/bin/env bash
# Starts or stops a private JACK server with the dummy driver for the tests.
#   jack_server.sh start NAME PERIOD STATEDIR
#   jack_server.sh stop NAME STATEDIR
# The server runs detached, its output in STATEDIR/NAME.log, its process id
# in STATEDIR/NAME.pid.
set -u

stop_server() {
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

case "${1:-}" in
  start)
    name=$2 period=$3 dir=$4
    mkdir -p "$dir"
    pidfile="$dir/$name.pid" log="$dir/$name.log"
    stop_server "$pidfile"   # left over from an interrupted run
    setsid jackd -n "$name" -d dummy -r 48000 -p "$period" </dev/null >"$log" 2>&1 &
    echo $! >"$pidfile"
    ready=no
    for _ in $(seq 100); do
      sleep 0.1
      kill -0 "$(cat "$pidfile")" 2>/dev/null || break
      if jack_wait -s "$name" -c 2>/dev/null | grep -q '^running'; then
        ready=yes
        break
      fi
    done
    if [ $ready != yes ]; then
      echo "jackd did not start:" >&2
      cat "$log" >&2
      stop_server "$pidfile"
      exit 1
    fi
    ;;
  stop)
    stop_server "$3/$2.pid"
    ;;
  *)
    echo "usage: $0 start NAME PERIOD STATEDIR | stop NAME STATEDIR" >&2
    exit 2
    ;;
esac
