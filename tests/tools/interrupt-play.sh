#!/bin/sh
# Starts ruxo-play on a file, sends SIGINT once the first note has arrived,
# passes on its output and exits with its exit status.
# usage: interrupt-play.sh RUXO-PLAY FILE.mid
exec "$(dirname "$0")/interrupt-after.sh" 'Note On' "$1" "$2"
