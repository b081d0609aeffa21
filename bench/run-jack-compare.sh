#!/usr/bin/env bash
# Runs the JACK comparison (bench/jack_compare.cpp) against a private JACK
# server (tests/jack_server.sh) with the dummy driver, 48 kHz, period 256
# frames (or PERIOD).
#   bench/run-jack-compare.sh [path/to/jack_compare] [events] [latency-trials]
# The default program is build/bench/jack_compare.
set -euo pipefail
cd "$(dirname "$0")/.."

program=${1:-build/bench/jack_compare}
shift || true
name=ruxo-compare-$$
dir=$(mktemp -d)
trap 'tests/jack_server.sh stop "$name" "$dir"; rm -rf "$dir"' EXIT

tests/jack_server.sh start "$name" "${PERIOD:-256}" "$dir"
JACK_DEFAULT_SERVER=$name "$program" "$@"
