#!/usr/bin/env bash
# The thru example at once and with --fixed (bench/bench_thru_fixed.cpp) on a
# private JACK server (dummy driver, 48 kHz, period PERIOD or 256), or with
# PIPEWIRE=1 a private PipeWire daemon.
#   bench/run-thru-fixed.sh [build-dir] [notes] [fixed-ms]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
shift || true
name=ruxo-thru-$$
dir=$(mktemp -d)
stop() {
  if [ "${PIPEWIRE:-0}" = 1 ]; then tests/pipewire_server.sh stop "$dir"; else tests/jack_server.sh stop "$name" "$dir"; fi
}
trap 'stop; rm -rf "$dir"' EXIT
if [ "${PIPEWIRE:-0}" = 1 ]; then
  jacklib=$(dirname "$(ls /usr/lib/*/pipewire-0.3/jack/libjack.so.0 | head -1)")
  tests/pipewire_server.sh start "$dir" "${PERIOD:-256}" "$jacklib"
  export XDG_RUNTIME_DIR=$dir LD_LIBRARY_PATH=$jacklib
else
  tests/jack_server.sh start "$name" "${PERIOD:-256}" "$dir"
  export JACK_DEFAULT_SERVER=$name
fi
"$build/bench/bench_thru_fixed" "$(find "$build" -name transpose_thru -type f -perm -u+x | head -1)" "$@"
