#!/usr/bin/env bash
# Runs the netjack figure of the JACK benchmark (bench_jack --netjack): a
# master and a slave JACK server joined by JACK's network transport over the
# loopback (tests/netjack_servers.sh), period 256 frames (or PERIOD).
#   bench/run-bench-netjack.sh [path/to/bench_jack] [events]
set -euo pipefail
cd "$(dirname "$0")/.."

program=${1:-build/bench/bench_jack}
events=${2:-300}
master=ruxo-bench-master-$$ slave=ruxo-bench-slave-$$
dir=$(mktemp -d)
trap 'tests/netjack_servers.sh stop "$master" "$slave" "$dir"; rm -rf "$dir"' EXIT

tests/netjack_servers.sh start "$master" "$slave" "${PERIOD:-256}" $((21000 + $$ % 2000)) "$dir"
JACK_DEFAULT_SERVER=$slave "$program" --netjack "$master" "$slave" "$events"
