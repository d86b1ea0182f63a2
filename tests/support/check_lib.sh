# Shared by the shell tests that run zonepull against real primaries;
# sourced, not run. A test counts its checks with pass and fail, and ends
# with report.

failures=0
passes=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { passes=$((passes + 1)); }

# Ends the test at once when PROGRAM (a path, or a name on PATH) is missing.
require_installed() {
    [ -x "$1" ] || command -v "$1" >/dev/null || { echo "FAIL: $1 is not installed" >&2; exit 1; }
}

# After a pull: its $status is WANT, and no temporary file is left in
# $work/etc; WHAT names the run in a failure.
expect_status() {
    local want=$1 what=$2
    if [ "$status" -eq "$want" ]; then pass; else fail "$what: status $status, wanted $want: $(tail -n 5 "$work/err")"; fi
    if compgen -G "$work/etc/NSXX*" >/dev/null; then fail "$what: temporary file left"; else pass; fi
}

# The counts, and the test's status: 0 when no check failed.
report() {
    echo "$passes passed, $failures failed"
    [ "$failures" -eq 0 ]
}
