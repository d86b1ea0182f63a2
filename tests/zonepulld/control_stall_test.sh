#!/usr/bin/env bash
# Control sockets that never answer cost only their own zones: three zones
# reload over an NSD socket that takes the request and never answers, one
# over a Knot socket that answers a byte a second. Meanwhile a NOTIFY for a
# fifth zone is answered and acted on at once; each stalled reload fails
# with "Connection timed out" at its deadline, the trickle's too; and a
# SIGTERM while the reloads wait stops zonepulld at once.
#   control_stall_test.sh SOURCE_DIR ZONEPULLD
set -u
[ $# -eq 2 ] || { echo "usage: control_stall_test.sh SOURCE_DIR ZONEPULLD" >&2; exit 2; }
source=$1 zonepulld=$2
. "$source/tests/support/primary_lib.sh"
send="/usr/bin/python3 $source/tests/zonepulld/notify_send.py"

work=$(mktemp -d)
daemon_pid= server_pid=
cleanup() {
    for pid in $daemon_pid $server_pid; do kill -KILL "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
log=$work/zonepulld.log
now_ms() { echo $(($(date +%s%N) / 1000000)); }

mkdir -p "$work"/{zones,conf,state,ctl}
/usr/bin/python3 "$source/tests/zonepulld/control_stall_server.py" "$work/ctl" 60 &
server_pid=$!
for _ in $(seq 1 50); do [ -e "$work/ctl/ready" ] && break; sleep 0.1; done
[ -e "$work/ctl/ready" ] || { echo "FAIL: the control sockets did not start" >&2; exit 1; }

# zonepull's stand-in finds every held copy up to date; with no serial known
# live, each zone's check then asks its server to reload.
printf '#!/bin/sh\nexit 0\n' >"$work/zonepull"
chmod 755 "$work/zonepull"
conf() { # ZONE [RELOAD_CONTROL]
    printf '$TTL 60\n@ IN SOA ns.%s. hostmaster.%s. ( 5 3600 1 86400 60 )\n@ IN NS ns.%s.\n' "$1" "$1" "$1" \
        >"$work/zones/$1.zone"
    printf 'ZONE=%s\nZONE_FILE=%s\nSERVERS=127.0.0.1\nREFRESH_MIN=1\n%s' "$1" "$work/zones/$1.zone" \
        "${2:+RELOAD_CONTROL=$2
}" >"$work/conf/$1.conf"
}
for zone in a b c; do conf "$zone.example" "nsd:$work/ctl/silent.ctl"; done
conf d.example "knot:$work/ctl/trickle.ctl"
conf n.example

listen_port= started_ms=
for _ in 1 2 3 4 5; do
    port=$(free_port)
    started_ms=$(now_ms)
    "$zonepulld" --conf-dir "$work/conf" --state-dir "$work/state" --zonepull "$work/zonepull" \
        --listen "127.0.0.1@$port" >"$log" 2>&1 &
    daemon_pid=$!
    for _ in $(seq 1 50); do
        grep -q "zone(s), at most" "$log" && break
        kill -0 "$daemon_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$daemon_pid" 2>/dev/null && grep -q "listening for NOTIFY on 127.0.0.1@$port" "$log"; then
        listen_port=$port
        break
    fi
    kill -KILL "$daemon_pid" 2>/dev/null
    wait "$daemon_pid" 2>/dev/null
done
[ -n "$listen_port" ] || { echo "FAIL: zonepulld does not listen: $(cat "$log")" >&2; exit 1; }

# The four reloads are under way; a NOTIFY is answered and acted on at once.
sleep 0.5
answer=$($send --to 127.0.0.1 --port "$listen_port" --zone n.example --serial 6)
[ "$answer" = "NOERROR unsigned" ] || fail "the NOTIFY got \"$answer\" while the reloads waited"
for _ in $(seq 1 10); do grep -q "n.example: NOTIFY from 127.0.0.1, serial 6: checking now" "$log" && break; sleep 0.1; done
grep -q "n.example: NOTIFY from 127.0.0.1, serial 6: checking now" "$log" ||
    fail "the NOTIFY started no check: $(cat "$log")"

# Each stalled reload ends at its own deadline of 5 seconds, not sooner,
# and not one after another.
timed_out() { # ZONE HOW
    grep -q "$1: up to date at serial 5 while none is known live, but the reload through $2 failed: Connection timed out" "$log"
}
for _ in $(seq 1 100); do
    timed_out a.example "nsd control $work/ctl/silent.ctl" && timed_out b.example "nsd control $work/ctl/silent.ctl" &&
        timed_out c.example "nsd control $work/ctl/silent.ctl" &&
        timed_out d.example "knot control $work/ctl/trickle.ctl" && break
    sleep 0.1
done
ended_ms=$(now_ms)
for zone in a b c; do
    timed_out "$zone.example" "nsd control $work/ctl/silent.ctl" || fail "$zone.example: no time-out line"
done
timed_out d.example "knot control $work/ctl/trickle.ctl" || fail "d.example: the trickle did not end at the deadline"
took=$((ended_ms - started_ms))
[ "$took" -ge 4500 ] && [ "$took" -lt 9000 ] || fail "the four reloads ended after $took ms, not about 5000"

# The retry (1 s) asks again; SIGTERM while those requests wait.
sleep 2.5
stop_ms=$(now_ms)
kill -TERM "$daemon_pid"
for _ in $(seq 1 40); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$daemon_pid" 2>/dev/null; then
    fail "zonepulld still runs 2 s after SIGTERM"
else
    wait "$daemon_pid"
    status=$?
    daemon_pid=
    [ "$status" = 0 ] || fail "zonepulld stopped with status $status"
    echo "stopped $(($(now_ms) - stop_ms)) ms after SIGTERM"
fi
grep -Eq "stopping: [4-9] child\(ren\) asked to end" "$log" ||
    fail "the reloads were not under way at SIGTERM: $(grep stopping "$log")"
grep -q "zonepulld: stopped" "$log" || fail "no stop line: $(cat "$log")"

[ "$failed" = 0 ] && echo "control_stall_test: all passed"
exit "$failed"
