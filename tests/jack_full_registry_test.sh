#!/usr/bin/env bash
# jack_server.sh survives a registry full of servers that were killed: it
# clears the stale registry, says so, and starts its server. Runs in private
# mount and process namespaces (a /dev/shm and a process list of its own), so
# the machine's registry and servers are not touched. Exit 77: not run (needs
# root and unshare).
#   jack_full_registry_test.sh SCRIPT STATEDIR
set -u
if [ "${1:-}" != inside ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    echo "needs root and unshare: not run"
    exit 77
  fi
  exec unshare --mount --pid --fork --mount-proc "$0" inside "$@"
fi
script=$2 dir=$3
mount -t tmpfs -o mode=1777 tmpfs /dev/shm || exit 77
rm -rf "$dir"
mkdir -p "$dir"

# Eight servers killed outright fill the registry.
for i in 1 2 3 4 5 6 7 8; do
  "$script" start "stale-$i" 256 "$dir" || { echo "server stale-$i did not start"; exit 1; }
  kill -9 "$(cat "$dir/stale-$i.pid")"
done
sleep 0.3
if setsid jackd -n check -d dummy -r 48000 -p 256 </dev/null 2>&1 | grep -q 'Too many servers'; then
  :
else
  echo "the registry was not full"
  exit 1
fi

"$script" start fresh 256 "$dir" 2>"$dir/start.err"
status=$?
cat "$dir/start.err"
[ $status -eq 0 ] || { echo "start failed with a full, stale registry"; exit 1; }
grep -q "registry is full and no JACK server runs: clearing the stale registry" "$dir/start.err" ||
  { echo "no line about clearing the registry"; exit 1; }
jack_wait -s fresh -c | grep -q '^running' || { echo "the server does not run"; exit 1; }

# With a server running, a full registry is not cleared: the start fails.
for i in 1 2 3 4 5 6 7; do
  "$script" start "stale-$i" 256 "$dir" >/dev/null 2>&1 || break
  kill -9 "$(cat "$dir/stale-$i.pid")"
done
sleep 0.3
"$script" start another 256 "$dir" 2>"$dir/start.err"
status=$?
"$script" stop fresh "$dir"
[ $status -ne 0 ] || { echo "a full registry was cleared while a server ran"; exit 1; }
if grep -q "clearing" "$dir/start.err"; then
  echo "a full registry was cleared while a server ran"
  exit 1
fi
echo "passed"
