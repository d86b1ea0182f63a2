# Shared by the shell tests that run zonepull against real primaries;
# sourced, not run. A test counts its checks with pass and fail, and ends
# with report.

# This file's directory, where the loopback primaries' scripts are.
check_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

failures=0
passes=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { passes=$((passes + 1)); }

# Ends the test at once when PROGRAM (a path, or a name on PATH) is missing.
require_installed() {
    [ -x "$1" ] || command -v "$1" >/dev/null || { echo "FAIL: $1 is not installed" >&2; exit 1; }
}

# Makes $work, a private directory /tmp/zp_NAME_XXXXXX; when the test ends,
# stops the PRIMARY (knot, nsd or yadifa: its script in this directory)
# started in $work/primary and removes $work.
make_work() {
    work=$(mktemp -d "/tmp/zp_$1_XXXXXX")
    work_primary=$check_lib_dir/$2.sh
    trap remove_work EXIT
}
remove_work() {
    bash "$work_primary" stop "$work/primary" >/dev/null 2>&1 || true
    rm -rf "$work"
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
