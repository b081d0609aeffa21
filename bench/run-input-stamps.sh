#!/usr/bin/env bash
# Input stamps of a jack_midiseq loop (bench/bench_input_stamps.cpp): a
# private JACK server (dummy driver, 48 kHz, period PERIOD or 256), or with
# PIPEWIRE=1 a private PipeWire daemon; jack_midiseq plays key 60 at frame 0
# of a loop of LOOP frames (24000 unless given), the benchmark reads it.
#   bench/run-input-stamps.sh [path/to/bench_input_stamps] [seconds] [loop-frames]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/private_server.sh

program=${1:-build/bench/bench_input_stamps}
seconds=${2:-30}
loop=${3:-24000}
dir=$(mktemp -d)
seq=
cleanup() {
  [ -n "$seq" ] && kill "$seq" 2>/dev/null
  private_server_stop "$name" "$dir"
  rm -rf "$dir"
}
name=ruxo-stamps-$$
trap cleanup EXIT
private_server_start "$name" "$dir"
jack_midiseq "seq$$" "$loop" 0 60 6000 </dev/null >"$dir/seq.log" 2>&1 &
seq=$!
sleep 1
"$program" "seq$$:out" "$loop" "$seconds"
