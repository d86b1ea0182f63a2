#!/usr/bin/env bash
# Each manual page given renders at 80 columns without a single warning from
# man, tbl or troff, and has the sections an operator looks for.
set -u
[ $# -ge 1 ] || { echo "usage: man_warnings_test.sh PAGE..." >&2; exit 2; }
command -v man >/dev/null || { echo "man is not installed (tools/deps.sh installs man-db)" >&2; exit 1; }

failed=0
for page in "$@"; do
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    if [ -n "$warnings" ]; then
        echo "FAIL $page: warnings:" >&2
        echo "$warnings" >&2
        failed=1
    fi
    text=$(MANWIDTH=80 man -l "$page" 2>/dev/null | col -b)
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT DIAGNOSTICS EXAMPLES "SEE ALSO"; do
        if ! grep -qx "$section" <<<"$text"; then
            echo "FAIL $page: no $section section" >&2
            failed=1
        fi
    done
done
exit $failed
