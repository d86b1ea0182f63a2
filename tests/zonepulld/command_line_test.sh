#!/usr/bin/env bash
# zonepulld's command line as a user meets it: --version prints the
# package's version and exits 0; a wrong line prints the usage and exits 64;
# a command alone is read without a crash; every option the usage names is
# in zonepulld(8)'s synopsis.
#   command_line_test.sh SOURCE_DIR ZONEPULLD
set -u
[ $# -eq 2 ] || { echo "usage: command_line_test.sh SOURCE_DIR ZONEPULLD" >&2; exit 2; }
source=$1 zonepulld=$2
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

version=$(sed -n '1s/^zonepull (\([^)]*\)).*/\1/p' "$source/debian/changelog")
[ -n "$version" ] || fail "no version in debian/changelog"
out=$("$zonepulld" --version 2>&1); status=$?
[ "$status" -eq 0 ] || fail "--version exits $status, not 0: $out"
[ "$out" = "zonepulld $version" ] || fail "--version prints \"$out\", not \"zonepulld $version\""

usage=$("$zonepulld" --no-such-option 2>&1 >/dev/null); status=$?
[ "$status" -eq 64 ] || fail "a wrong option exits $status, not 64"
case $usage in usage:*) ;; *) fail "a wrong option prints no usage: $usage" ;; esac

# A command as the last word, with nothing after it: read, never past the
# end of the arguments (status of a missing state directory: 2 or 3; a
# crash is 139).
for command in status reload; do
    out=$(cd / && "$zonepulld" "$command" --state-dir /nonexistent 2>&1); status=$?
    [ "$status" -lt 64 ] || fail "zonepulld $command --state-dir exits $status: $out"
    out=$(cd / && "$zonepulld" "$command" 2>&1); status=$?
    [ "$status" -lt 128 ] || fail "zonepulld $command alone exits $status (a signal): $out"
done

# The synopsis as man renders it, each option once at least.
synopsis=$(sed -n '/^\.SH SYNOPSIS/,/^\.SH DESCRIPTION/p' "$source/docs/zonepulld.8" | sed 's/\\-/-/g')
options=$(grep -o -- '--[a-z-]*' <<<"$usage" | sort -u)
[ -n "$options" ] || fail "the usage names no option"
for option in $options; do
    grep -q -- "$option\b" <<<"$synopsis" || fail "zonepulld(8)'s synopsis lacks $option (the usage has it)"
done
[ "$failed" -eq 0 ] && echo "command_line_test: ok"
exit "$failed"
