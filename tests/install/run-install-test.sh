#!/bin/sh
# Installs the build into a temporary prefix, checks what lands there, and
# builds and runs the consumer against it both ways: with pkg-config and
# with find_package(ruxo).
#
# usage: run-install-test.sh BUILD_DIR CMAKE C_COMPILER [EXTRA_FLAGS]
# EXTRA_FLAGS (for example the sanitizer flags of the build) go to every
# compile and link of the consumer.
set -eu
build=$1
cmake=$2
cc=$3
flags=${4:-}
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

step() { echo "--- $*"; }
fail() { echo "FAILED: $*"; exit 1; }

step "install into $prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || {
    cat "$work/install.log"; fail "cmake --install"; }

pc=$(find "$prefix" -name ruxo.pc)
[ -n "$pc" ] || fail "no ruxo.pc under the prefix"
libdir=$(dirname "$(dirname "$pc")")
for file in "$libdir/libruxo.so.1.3.0" "$libdir/libruxo.so.1" "$libdir/libruxo.so" \
            "$prefix/include/ruxo.h" "$prefix/include/ruxo_vmidi.h" \
            "$prefix/bin/ruxo-play" "$prefix/bin/ruxo-monitor" "$prefix/bin/ruxo-record" "$prefix/bin/ruxo-list" \
            "$prefix/share/ruxo/tune.mid" \
            "$libdir/cmake/ruxo/ruxoConfig.cmake" "$libdir/cmake/ruxo/ruxoConfigVersion.cmake" \
            "$libdir/cmake/ruxo/ruxoTargets.cmake"; do
    [ -e "$file" ] || fail "missing $file"
done
soname=$(objdump -p "$libdir/libruxo.so.1.3.0" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = "libruxo.so.1" ] || fail "SONAME is '$soname', expected libruxo.so.1"
echo "SONAME $soname"

step "pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion ruxo)" = "1.3.0" ] || fail "pkg-config --modversion ruxo"
# shellcheck disable=SC2046,SC2086
"$cc" $flags -o "$work/consumer-pc" "$here/consumer.c" $(pkg-config --cflags --libs ruxo) \
    -Wl,-rpath,"$libdir"
"$work/consumer-pc" || fail "consumer built with pkg-config"

step "find_package(ruxo)"
"$cmake" -S "$here" -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure the consumer"; }
"$cmake" --build "$work/consumer-build" >"$work/build.log" 2>&1 || {
    cat "$work/build.log"; fail "build the consumer"; }
"$work/consumer-build/consumer" || fail "consumer built with find_package"

step "installed tools"
"$prefix/bin/ruxo-list" --names | grep -q '^Virtual MIDI A$' || fail "installed ruxo-list"
"$prefix/bin/ruxo-play" --no-arrivals "$prefix/share/ruxo/tune.mid" | grep -q '^40 events sent$' ||
    fail "installed ruxo-play on the installed tune"
echo "all installed pieces work"
