#!/usr/bin/env bash
# The control command against the built zonepulld: with no daemon each
# request says so in one line and exits 2; with one running, check,
# retransfer, reload and status are answered by it (the check logged, the
# stand-in zonepull started with the held serial, then with 0), a zone it
# does not run refused with status 1; the socket is 0600 and goes with the
# daemon, and one that a killed daemon left is taken over; another user is
# refused (as root: the socket opened to it for the try).
#   control_command_test.sh ZONEPULLD
set -u
[ $# -eq 1 ] || { echo "usage: control_command_test.sh ZONEPULLD" >&2; exit 2; }
zonepulld=$1

work=$(mktemp -d)
daemon_pid= last_pid= second_pid=
cleanup() {
    for pid in $daemon_pid $last_pid $second_pid; do kill -KILL "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
log=$work/zonepulld.log
socket=$work/state/zonepulld/control.sock
ask() { "$zonepulld" "$@" --state-dir "$work/state" >"$work/out" 2>"$work/err"; echo $?; }
# Waits up to 5 seconds for a line in FILE.
wait_for() { # FILE TEXT
    for _ in $(seq 1 50); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
    return 1
}

mkdir -p "$work"/{zones,conf}
# zonepull's stand-in says which serial it was given; the copy is up to date.
printf '#!/bin/sh\necho "$*" >>%s\nexit 0\n' "$work/pulls" >"$work/zonepull"
chmod 755 "$work/zonepull"
for zone in a.example b.example; do
    printf '$TTL 60\n@ IN SOA ns.%s. hostmaster.%s. ( 5 3600 600 86400 60 )\n@ IN NS ns.%s.\n' \
        "$zone" "$zone" "$zone" >"$work/zones/$zone.zone"
done
conf() { printf 'ZONE=%s\nZONE_FILE=%s\nSERVERS=127.0.0.1\n' "$1" "$work/zones/$1.zone" >"$work/conf/$1.conf"; }
conf a.example

# No daemon: one line, status 2, for each request that needs one.
for request in "check a.example" "retransfer a.example" "reload"; do
    # shellcheck disable=SC2086
    status=$(ask $request)
    [ "$status" = 2 ] || fail "\"$request\" without a daemon exits $status"
    [ "$(cat "$work/err")" = "zonepulld: no zonepulld runs for $work/state (cannot connect to $socket: No such file or directory)" ] ||
        fail "\"$request\" without a daemon says: $(cat "$work/err")"
done

"$zonepulld" --conf-dir "$work/conf" --state-dir "$work/state" --zonepull "$work/zonepull" >"$log" 2>&1 &
daemon_pid=$!
wait_for "$log" "zone(s), at most" || { echo "FAIL: zonepulld did not start: $(cat "$log")" >&2; exit 1; }
wait_for "$work/pulls" "-s 5" || fail "no first check: $(cat "$log")"
[ "$(stat -c %a "$socket" 2>&1)" = 600 ] || fail "the socket's mode: $(stat -c %a "$socket" 2>&1)"

status=$(ask check a.example)
[ "$status" = 0 ] && [ "$(cat "$work/out")" = "a.example: the check starts now" ] ||
    fail "check: status $status, said $(cat "$work/out" "$work/err")"
wait_for "$log" "zonepulld: a.example: check asked on the control socket" || fail "the check is not logged: $(cat "$log")"
for _ in $(seq 1 50); do [ "$(grep -c -- "-s 5" "$work/pulls")" = 2 ] && break; sleep 0.1; done
[ "$(grep -c -- "-s 5" "$work/pulls")" = 2 ] || fail "the check asked ran no zonepull: $(cat "$work/pulls")"

status=$(ask retransfer a.example)
[ "$status" = 0 ] || fail "retransfer: status $status, said $(cat "$work/out" "$work/err")"
wait_for "$work/pulls" "-z a.example -f $work/zones/a.example.zone -s 0 --" ||
    fail "the retransfer gave zonepull no serial 0: $(cat "$work/pulls")"

status=$(ask check b.example)
[ "$status" = 1 ] && [ "$(cat "$work/err")" = "zonepulld: no zone b.example runs here" ] ||
    fail "a zone not run: status $status, said $(cat "$work/out" "$work/err")"

conf b.example
status=$(ask reload)
[ "$status" = 0 ] && [ "$(cat "$work/out")" = "the confs are read again: 2 zone(s), 0 conf(s) refused" ] ||
    fail "reload: status $status, said $(cat "$work/out" "$work/err")"
wait_for "$work/pulls" "-z b.example" || fail "the zone of the conf read again is not checked: $(cat "$log")"

status=$(ask status)
[ "$status" = 0 ] || fail "status exits $status: $(cat "$work/out" "$work/err")"
tail -n 1 "$work/out" | grep -q "^zonepulld runs (pid $daemon_pid): 2 zone(s), " ||
    fail "status has not the daemon's line: $(cat "$work/out")"

# Another user is refused by the connection's credentials even where the
# file's mode would let it in.
if [ "$(id -u)" -eq 0 ]; then
    chmod 0711 "$work" "$work/state" "$work/state/zonepulld"
    chmod 0666 "$socket"
    setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups \
        "$zonepulld" check a.example --state-dir "$work/state" >"$work/out" 2>"$work/err"
    status=$?
    chmod 0600 "$socket"
    [ "$status" = 1 ] && [ "$(cat "$work/err")" = "zonepulld: uid $(id -u nobody) may not use this socket" ] ||
        fail "another user: status $status, said $(cat "$work/out" "$work/err")"
    wait_for "$log" "zonepulld: control socket: refused a client of uid $(id -u nobody) (only root and uid 0 may use it)" ||
        fail "the refusal is not logged: $(cat "$log")"
else
    echo "control_command_test: not root: another user's refusal not tried" >&2
    [ "${CI:-}" = true ] && fail "not root in CI"
fi

kill -TERM "$daemon_pid"
wait "$daemon_pid"
daemon_pid=
[ -e "$socket" ] && fail "the socket stays after the daemon stopped"
status=$(ask check a.example)
[ "$status" = 2 ] || fail "check after the stop exits $status"
status=$(ask status)
[ "$status" = 0 ] && ! grep -q "zonepulld runs" "$work/out" ||
    fail "status after the stop: status $status, said $(cat "$work/out" "$work/err")"

# A daemon killed leaves its socket file: the next one takes its place; a
# second daemon beside a running one leaves it alone.
start() { # LOG
    "$zonepulld" --conf-dir "$work/conf" --state-dir "$work/state" --zonepull "$work/zonepull" >"$1" 2>&1 &
    last_pid=$!
    wait_for "$1" "zone(s), at most" || fail "zonepulld did not start: $(cat "$1")"
}
start "$work/killed.log"
kill -KILL "$last_pid"
wait "$last_pid" 2>/dev/null
[ -S "$socket" ] || fail "no socket file left by the killed daemon"
start "$log"
daemon_pid=$last_pid
start "$work/second.log"
second_pid=$last_pid
grep -qF "zonepulld: no control socket $socket: another zonepulld answers on it;" "$work/second.log" ||
    fail "the second daemon does not say it has no control socket: $(cat "$work/second.log")"
kill -TERM "$second_pid"
wait "$second_pid"
status=$(ask status a.example)
grep -q "^zonepulld runs (pid $daemon_pid): 2 zone(s), .*; a.example " "$work/out" ||
    fail "the daemon after a killed one does not answer: $(cat "$work/out" "$work/err")"

[ "$failed" = 0 ] && echo "control command: ok"
exit "$failed"
