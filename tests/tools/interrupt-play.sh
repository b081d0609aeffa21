#!/bin/sh
# Starts ruxo-play on a file, sends SIGINT once the first note has arrived,
# passes on its output and exits with its exit status.
# usage: interrupt-play.sh RUXO-PLAY FILE.mid
dir=$(mktemp -d) || exit 2
trap 'rm -rf "$dir"' EXIT
"$1" "$2" >"$dir/out" 2>"$dir/err" </dev/null &
pid=$!
tries=0
until grep -q 'Note On' "$dir/out" || [ $tries -ge 200 ]; do
    sleep 0.05
    tries=$((tries + 1))
done
kill -INT "$pid"
wait "$pid"
status=$?
cat "$dir/out"
cat "$dir/err" >&2
exit $status
