#!/usr/bin/env bash
# Starts or stops a private PipeWire daemon for the tests: the default
# configuration (its dummy driver runs the graph; no session manager, no
# D-Bus needed), its own runtime directory, the quantum forced to PERIOD.
#   pipewire_server.sh start DIR PERIOD JACKLIBDIR
#   pipewire_server.sh stop DIR
# DIR is the daemon's runtime directory (XDG_RUNTIME_DIR of its clients);
# its output goes to DIR/pipewire.log, its process id to DIR/pipewire.pid.
# JACKLIBDIR holds PipeWire's libjack, with which the start checks that JACK
# clients see the forced period.
set -u

. "$(dirname "$0")/server_common.sh"

# Prints the period JACK clients of the daemon get.
jack_period() {
  XDG_RUNTIME_DIR=$1 LD_LIBRARY_PATH=$2 timeout 5 jack_bufsize 2>/dev/null | grep -o '[0-9]\+' | tail -1
}

case "${1:-}" in
  start)
    [ $# -eq 4 ] || exec "$0" usage
    dir=$2 period=$3 jacklib=$4
    stop_by_pidfile "$dir/pipewire.pid"   # left over from an interrupted run
    rm -rf "$dir"
    mkdir -p "$dir"
    chmod 700 "$dir"
    XDG_RUNTIME_DIR=$dir PIPEWIRE_RUNTIME_DIR=$dir setsid pipewire </dev/null >"$dir/pipewire.log" 2>&1 &
    echo $! >"$dir/pipewire.pid"
    ready=no
    for _ in $(seq 100); do
      sleep 0.1
      kill -0 "$(cat "$dir/pipewire.pid")" 2>/dev/null || break
      [ -S "$dir/pipewire-0" ] || continue
      XDG_RUNTIME_DIR=$dir timeout 5 pw-metadata -n settings 0 clock.force-quantum "$period" >/dev/null 2>&1
      if [ "$(jack_period "$dir" "$jacklib")" = "$period" ]; then
        ready=yes
        break
      fi
    done
    if [ $ready != yes ]; then
      echo "pipewire did not start with a period of $period:" >&2
      cat "$dir/pipewire.log" >&2
      stop_by_pidfile "$dir/pipewire.pid"
      exit 1
    fi
    ;;
  stop)
    [ $# -eq 2 ] || exec "$0" usage
    stop_by_pidfile "$2/pipewire.pid"
    ;;
  *)
    echo "usage: $0 start DIR PERIOD JACKLIBDIR | stop DIR" >&2
    exit 2
    ;;
esac
