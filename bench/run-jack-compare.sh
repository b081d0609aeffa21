#!/usr/bin/env bash
# Runs the JACK comparison (bench/jack_compare.cpp) against a private JACK
# server (tests/jack_server.sh) with the dummy driver, 48 kHz, period 256
# frames (or PERIOD); with PIPEWIRE=1 against a private PipeWire daemon
# (tests/pipewire_server.sh) through PipeWire's libjack instead.
#   bench/run-jack-compare.sh [path/to/jack_compare] [events] [latency-trials] [load-threads]
# The default program is build/bench/jack_compare.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/private_server.sh

program=${1:-build/bench/jack_compare}
shift || true
dir=$(mktemp -d)
name=ruxo-compare-$$
trap 'private_server_stop "$name" "$dir"; rm -rf "$dir"' EXIT
private_server_start "$name" "$dir"
"$program" "$@"
