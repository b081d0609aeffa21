#!/bin/sh
# Runs a command and checks its exit status and output.
#
# usage: check-tool.sh [--status N] [--out REGEX]... [--err REGEX]...
#                      [--no-out] [--no-err] [--not-out REGEX] -- COMMAND [ARG]...
#
# Each REGEX (grep -E) must match at least one line of the stream; --not-out
# must match none. The default expected status is 0.
status=0
out_patterns=""
err_patterns=""
not_out=""
no_out=0
no_err=0
nl='
'
while [ $# -gt 0 ]; do
    case "$1" in
    --status) status=$2; shift 2 ;;
    --out) out_patterns="$out_patterns$2$nl"; shift 2 ;;
    --err) err_patterns="$err_patterns$2$nl"; shift 2 ;;
    --not-out) not_out="$not_out$2$nl"; shift 2 ;;
    --no-out) no_out=1; shift ;;
    --no-err) no_err=1; shift ;;
    --) shift; break ;;
    *) echo "check-tool.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
[ $# -gt 0 ] || { echo "check-tool.sh: no command" >&2; exit 2; }

dir=$(mktemp -d) || exit 2
trap 'rm -rf "$dir"' EXIT
"$@" >"$dir/out" 2>"$dir/err" </dev/null
actual=$?

failed=0
fail() {
    echo "FAILED: $*"
    failed=1
}
[ "$actual" -eq "$status" ] || fail "exit status $actual, expected $status"
check_all() { # stream file, patterns
    printf '%s' "$2" | while IFS= read -r pattern; do
        grep -Eq -- "$pattern" "$1" || echo "$pattern"
    done
}
missing=$(check_all "$dir/out" "$out_patterns")
[ -z "$missing" ] || fail "standard output lacks: $missing"
missing=$(check_all "$dir/err" "$err_patterns")
[ -z "$missing" ] || fail "standard error lacks: $missing"
if [ -n "$not_out" ]; then
    present=$(printf '%s' "$not_out" | while IFS= read -r pattern; do
        grep -Eq -- "$pattern" "$dir/out" && echo "$pattern"
    done)
    [ -z "$present" ] || fail "standard output has: $present"
fi
[ "$no_out" -eq 0 ] || [ ! -s "$dir/out" ] || fail "standard output is not empty"
[ "$no_err" -eq 0 ] || [ ! -s "$dir/err" ] || fail "standard error is not empty"

echo "--- command: $*"
echo "--- standard output:"
cat "$dir/out"
echo "--- standard error:"
cat "$dir/err"
exit $failed
