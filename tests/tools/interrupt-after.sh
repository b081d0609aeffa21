#!/bin/sh
# Starts a command, sends it SIGINT (or the signal given) once a line of its
# output matches PATTERN (grep -E; at most 10 s), passes on its output and
# exits with its exit status.
# usage: interrupt-after.sh [-SIGNAL] PATTERN COMMAND [ARG]...
signal=-INT
case "$1" in -*) signal=$1; shift ;; esac
pattern=$1
shift
dir=$(mktemp -d) || exit 2
trap 'rm -rf "$dir"' EXIT
: >"$dir/out"   # exists before the first look, whenever the command starts
"$@" >"$dir/out" 2>"$dir/err" </dev/null &
pid=$!
tries=0
until grep -Eq "$pattern" "$dir/out" || [ $tries -ge 200 ]; do
    sleep 0.05
    tries=$((tries + 1))
done
kill "$signal" "$pid"
wait "$pid"
status=$?
cat "$dir/out"
cat "$dir/err" >&2
exit $status
