#!/bin/sh
# Compares the symbols that the shared library exports with the committed
# list, so that every change of the ABI shows as a diff of that list.
#
# usage: check-exports.sh LIBRARY LIST [HEADER...]  check
#        check-exports.sh LIBRARY LIST --update      rewrite LIST from LIBRARY
#
# The check also fails for a declaration in a public HEADER that lacks the
# export macro RUXO_API: it would be hidden, and no list would show it.
#
# Each line of LIST is "FUNC NAME@@VERSION" or "OBJECT NAME@@VERSION SIZE"
# (NAME as linked, C++ names mangled; SIZE in bytes), so that a change of an
# exported object's layout shows as well. Symbols that sanitizer builds add
# are left out.
set -eu
library=$1
list=$2
mode=${3:-check}
shift 2

exported() {
    readelf --dyn-syms --wide "$library" |
        awk '$7 != "UND" && $7 != "ABS" && $4 == "FUNC" { print $4, $8 }
             $7 != "UND" && $7 != "ABS" && $4 == "OBJECT" { print $4, $8, $3 }' |
        grep -Ev ' (__asan|__odr_asan|__tsan|__ubsan|__sanitizer)' |
        LC_ALL=C sort -k2
}

if [ "$mode" = --update ]; then
    exported >"$list"
    echo "wrote $(wc -l <"$list") exported symbols to $list"
    exit 0
fi

unmarked=$(grep -nHE '^(extern |int |void |const |unsigned |char |long |short )' "$@" </dev/null |
            grep -Ev 'RUXO_API|extern "C"' || true)
if [ -n "$unmarked" ]; then
    echo "$unmarked"
    echo "These declarations of the public headers lack RUXO_API: put it in front,"
    echo "as on the others, so that the shared library exports them."
    exit 1
fi

actual=$(mktemp)
trap 'rm -f "$actual"' EXIT
exported >"$actual"
if diff -u "$list" "$actual"; then
    echo "$(wc -l <"$actual") exported symbols, as listed in $list"
    exit 0
fi
cat <<MESSAGE

The symbols exported by $library differ from $list
(lines with - are no longer exported, lines with + are new).
If the change of the interface is intended (a new public function marked
RUXO_API, for instance), update the list and commit it with the change:

    $0 $library $list --update

and name the change in CHANGELOG.md. Otherwise a symbol escapes that should
stay hidden, or one that applications use has gone.
MESSAGE
exit 1
