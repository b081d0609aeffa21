#!/bin/sh
# Configures the source tree as on a machine without GoogleTest: the library
# configures without tests, and asking for tests gives a clear error.
#
# usage: configure-without-gtest.sh SOURCE_DIR CMAKE
set -eu
source=$1
cmake=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

"$cmake" -S "$source" -B "$work/plain" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    >"$work/plain.log" 2>&1 || { cat "$work/plain.log"; fail "configure without GoogleTest"; }
[ ! -e "$work/plain/tests" ] || fail "tests configured without GoogleTest"
echo "configures without GoogleTest, no tests"

if "$cmake" -S "$source" -B "$work/asked" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
        -DBUILD_TESTING=ON >"$work/asked.log" 2>&1; then
    fail "configure with BUILD_TESTING=ON succeeded without GoogleTest"
fi
grep -q "BUILD_TESTING is ON but GoogleTest was not found" "$work/asked.log" || {
    cat "$work/asked.log"; fail "no message naming the missing GoogleTest"; }
echo "asking for tests without GoogleTest fails with a message"
