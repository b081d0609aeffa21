#!/usr/bin/env bash
# Runs the JACK comparison (bench/jack_compare.cpp) against a private JACK
# server with the dummy driver, 48 kHz, period 256 frames (or PERIOD).
#   bench/run-jack-compare.sh [path/to/jack_compare] [events] [latency-trials]
# The default program is build/bench/jack_compare.
set -euo pipefail
cd "$(dirname "$0")/.."

program=${1:-build/bench/jack_compare}
shift || true
period=${PERIOD:-256}
name=ruxo-compare-$$
log=$(mktemp)

jackd -n "$name" -d dummy -r 48000 -p "$period" </dev/null >"$log" 2>&1 &
server=$!
stop() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -f "$log"
}
trap stop EXIT

if ! jack_wait -s "$name" -w -t 10 >/dev/null 2>&1; then
  echo "jackd did not start:" >&2
  cat "$log" >&2
  exit 1
fi
JACK_DEFAULT_SERVER=$name "$program" "$@"
