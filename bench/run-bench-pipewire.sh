#!/usr/bin/env bash
# Runs the JACK benchmark (bench/bench_jack.cpp) under PipeWire: a private
# PipeWire daemon (default configuration, its own runtime directory) for each
# period, the benchmark as its JACK client through PipeWire's libjack.
#   bench/run-bench-pipewire.sh [path/to/bench_jack] [events] [period ...]
# Defaults: build/bench/bench_jack, 300 events, periods 256 1024.
set -euo pipefail
cd "$(dirname "$0")/.."

program=${1:-build/bench/bench_jack}
events=${2:-300}
shift 2 || shift $# || true
periods=("$@")
[ ${#periods[@]} -gt 0 ] || periods=(256 1024)
jacklib=$(dirname "$(ls /usr/lib/*/pipewire-0.3/jack/libjack.so.0 | head -1)")
dir=$(mktemp -d)
trap 'tests/pipewire_server.sh stop "$dir"; rm -rf "$dir"' EXIT

for period in "${periods[@]}"; do
  tests/pipewire_server.sh start "$dir" "$period" "$jacklib"
  XDG_RUNTIME_DIR=$dir LD_LIBRARY_PATH=$jacklib "$program" --running "$events"
  tests/pipewire_server.sh stop "$dir"
done
