#!/usr/bin/env bash
# Runs the JACK comparison (bench/jack_compare.cpp) against a private JACK
# server (tests/jack_server.sh) with the dummy driver, 48 kHz, period 256
# frames (or PERIOD); with PIPEWIRE=1 against a private PipeWire daemon
# (tests/pipewire_server.sh) through PipeWire's libjack instead.
#   bench/run-jack-compare.sh [path/to/jack_compare] [events] [latency-trials] [load-threads]
# The default program is build/bench/jack_compare.
set -euo pipefail
cd "$(dirname "$0")/.."

program=${1:-build/bench/jack_compare}
shift || true
dir=$(mktemp -d)
if [ "${PIPEWIRE:-0}" = 1 ]; then
  jacklib=$(dirname "$(ls /usr/lib/*/pipewire-0.3/jack/libjack.so.0 | head -1)")
  trap 'tests/pipewire_server.sh stop "$dir"; rm -rf "$dir"' EXIT
  tests/pipewire_server.sh start "$dir" "${PERIOD:-256}" "$jacklib"
  XDG_RUNTIME_DIR=$dir LD_LIBRARY_PATH=$jacklib "$program" "$@"
else
  name=ruxo-compare-$$
  trap 'tests/jack_server.sh stop "$name" "$dir"; rm -rf "$dir"' EXIT
  tests/jack_server.sh start "$name" "${PERIOD:-256}" "$dir"
  JACK_DEFAULT_SERVER=$name "$program" "$@"
fi
