# Sourced by the bench scripts: a private JACK server (dummy driver, 48 kHz,
# period PERIOD or 256) or, with PIPEWIRE=1, a private PipeWire daemon
# through PipeWire's libjack, its state in the directory $dir. Run from the
# project's root.
#   private_server_start NAME DIR   starts it and exports what a client needs
#   private_server_stop NAME DIR    stops it
private_server_start() {
  if [ "${PIPEWIRE:-0}" = 1 ]; then
    local jacklib
    jacklib=$(dirname "$(ls /usr/lib/*/pipewire-0.3/jack/libjack.so.0 | head -1)")
    tests/pipewire_server.sh start "$2" "${PERIOD:-256}" "$jacklib"
    export XDG_RUNTIME_DIR=$2 LD_LIBRARY_PATH=$jacklib
  else
    tests/jack_server.sh start "$1" "${PERIOD:-256}" "$2"
    export JACK_DEFAULT_SERVER=$1
  fi
}

private_server_stop() {
  if [ "${PIPEWIRE:-0}" = 1 ]; then tests/pipewire_server.sh stop "$2"; else tests/jack_server.sh stop "$1" "$2"; fi
}
