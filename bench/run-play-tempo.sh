#!/usr/bin/env bash
# A 480-ppq file at 133 bpm played by three players one after the other into
# one jack_midi_dump on a private JACK server (dummy driver, 48 kHz, period
# PERIOD or 256), or with PIPEWIRE=1 a private PipeWire daemon: ruxo-play,
# then the same notes by a bare JACK writer, then by RtMidi (left out when
# built without rtmidi), each on a channel of its own; each judged against
# the exact frames of the file's ticks by bench/bench_play_tempo.cpp. With
# FIRST=bare the bare writer plays before ruxo-play: on jackd's dummy driver
# the first half minute of a fresh server wanders more than the next, so the
# two orders tell the players from the moment they played in.
#   [FIRST=bare] bench/run-play-tempo.sh [build-dir] [notes]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/private_server.sh

build=${1:-build}
notes=${2:-300}
name=ruxo-tempo-$$
dir=$(mktemp -d)
dump=
stop() {
  private_server_stop "$name" "$dir"
}
trap '[ -n "$dump" ] && kill "$dump" 2>/dev/null; stop; rm -rf "$dir"' EXIT
private_server_start "$name" "$dir"
"$build/bench/bench_play_tempo" write "$dir/tempo.mid" "$notes"
jack_midi_dump -a "dump$$" </dev/null >"$dir/dump.txt" 2>&1 &
dump=$!
for _ in $(seq 50); do jack_lsp 2>/dev/null | grep -q "dump$$:input" && break; sleep 0.1; done
play_ruxo() { "$build/ruxo-play" --system jack --to "dump$$:input" "$dir/tempo.mid" >/dev/null; }
play_bare() { "$build/bench/bench_play_tempo" bare "dump$$:input" "$notes"; }
if [ "${FIRST:-ruxo}" = bare ]; then play_bare; sleep 0.5; play_ruxo; else play_ruxo; sleep 0.5; play_bare; fi
sleep 0.5
"$build/bench/bench_play_tempo" rtmidi "dump$$:input" "$notes" || [ $? = 2 ]
sleep 0.5
kill -INT "$dump"; wait "$dump" 2>/dev/null || true
dump=
"$build/bench/bench_play_tempo" judge "$dir/dump.txt" "$notes"
