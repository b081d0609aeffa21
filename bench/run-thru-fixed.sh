#!/usr/bin/env bash
# The thru example at once and with --fixed (bench/bench_thru_fixed.cpp) on a
# private JACK server (dummy driver, 48 kHz, period PERIOD or 256), or with
# PIPEWIRE=1 a private PipeWire daemon.
#   bench/run-thru-fixed.sh [build-dir] [notes] [fixed-ms]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/private_server.sh

build=${1:-build}
shift || true
name=ruxo-thru-$$
dir=$(mktemp -d)
stop() {
  private_server_stop "$name" "$dir"
}
trap 'stop; rm -rf "$dir"' EXIT
private_server_start "$name" "$dir"
"$build/bench/bench_thru_fixed" "$(find "$build" -name transpose_thru -type f -perm -u+x | head -1)" "$@"
