#!/bin/sh
# Starts ruxo-play on a file, sends SIGINT (or the signal given) once the
# first note has arrived, passes on its output and exits with its exit status.
# usage: interrupt-play.sh [-SIGNAL] RUXO-PLAY FILE.mid
signal=-INT
case "$1" in -*) signal=$1; shift ;; esac
exec "$(dirname "$0")/interrupt-after.sh" "$signal" 'Note On' "$1" "$2"
