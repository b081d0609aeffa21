#!/usr/bin/env bash
# Starts or stops two private JACK servers joined by JACK's network transport
# over the loopback: a master (dummy driver, 48 kHz, PERIOD frames) with the
# netmanager loaded, and a slave on the net driver with one MIDI port each
# way and no audio. On the master the slave shows as a client named SLAVE,
# with ports midi_to_slave_1 and midi_from_slave_1.
#   netjack_servers.sh start MASTER SLAVE PERIOD UDPPORT STATEDIR
#   netjack_servers.sh stop MASTER SLAVE STATEDIR
set -u
servers="$(dirname "$0")/jack_server.sh"

case "${1:-}" in
  start)
    [ $# -eq 6 ] || exec "$0" usage
    master=$2 slave=$3 period=$4 port=$5 dir=$6
    # Left over from an interrupted run: the slave first, or it would join
    # the new master.
    "$servers" stop "$slave" "$dir"
    "$servers" stop "$master" "$dir"
    "$servers" start "$master" "$period" "$dir" || exit 1
    if ! jack_load -s "$master" netmanager -i "-a 127.0.0.1 -p $port" >"$dir/netmanager.log" 2>&1; then
      echo "the netmanager did not load:" >&2
      cat "$dir/netmanager.log" >&2
      "$servers" stop "$master" "$dir"
      exit 1
    fi
    if ! "$servers" start-with "$slave" "$dir" -d net -a 127.0.0.1 -p "$port" -n "$slave" \
         -C 0 -P 0 -i 1 -o 1; then
      "$servers" stop "$master" "$dir"
      exit 1
    fi
    # The master lists the slave's ports once the two have met.
    for _ in $(seq 100); do
      jack_lsp -s "$master" 2>/dev/null | grep -qx "$slave:midi_from_slave_1" && exit 0
      sleep 0.1
    done
    echo "the slave did not join the master" >&2
    "$servers" stop "$slave" "$dir"
    "$servers" stop "$master" "$dir"
    exit 1
    ;;
  stop)
    [ $# -eq 4 ] || exec "$0" usage
    "$servers" stop "$3" "$4"
    "$servers" stop "$2" "$4"
    ;;
  *)
    echo "usage: $0 start MASTER SLAVE PERIOD UDPPORT STATEDIR | stop MASTER SLAVE STATEDIR" >&2
    exit 2
    ;;
esac
