#!/usr/bin/env bash
# zonepulld against real servers on loopback: a Knot primary with SOA timers
# of a few seconds (refresh 3, retry 2, expire 12), a local NSD and a local
# Knot as the consumers, told to load each new file by nsd-control and knotc.
# Shows: a new serial reaches both consumers within the refresh; a reload
# that fails is repeated at the retry until the consumer serves the file; of
# the confs that share a zone file the later is refused, one with an unknown
# key too, while the others run; a primary that stops answering is asked at the retry and the
# zone expires at the expire (the expire command once, status non-zero); a
# restart keeps the expiry; the primary back, the zone is ok; SIGHUP adds and
# removes zones; SIGTERM during a transfer leaves no temporary file.
#   loopback_test.sh SOURCE_DIR ZONEPULLD ZONEPULL
set -u
[ $# -eq 3 ] || { echo "usage: loopback_test.sh SOURCE_DIR ZONEPULLD ZONEPULL" >&2; exit 2; }
source=$1 zonepulld=$2 zonepull=$3
for program in knotd knotc nsd nsd-control kdig; do
    command -v "$program" >/dev/null || [ -x "/usr/sbin/$program" ] ||
        { echo "loopback_test: $program is not installed (tools/deps.sh)" >&2; exit 1; }
done
export PATH=$PATH:/usr/sbin
. "$source/tests/support/primary_lib.sh"

work=$(mktemp -d)
daemon_pid= nsd_pid= knot_pid= hang_pid=
cleanup() {
    for pid in $daemon_pid $nsd_pid $knot_pid $hang_pid; do
        kill -TERM "$pid" 2>/dev/null
    done
    [ -f "$work/primary/timeout.pid" ] && pkill -CONT -P "$(cat "$work/primary/timeout.pid")" 2>/dev/null
    bash "$source/tests/support/knot.sh" stop "$work/primary"
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
log=$work/zonepulld.log

zone_text() { # ZONE SERIAL
    printf '$TTL 60\n@ IN SOA ns.%s. hostmaster.%s. ( %s 3 2 12 60 )\n@ IN NS ns.%s.\nns IN A 192.0.2.53\nwww IN A 192.0.2.%s\n' \
        "$1" "$1" "$2" "$1" "$(($2 % 250))"
}
for z in z1 z2 z3; do zone_text $z.example 1 >"$work/$z.zone"; done
port=$(KNOT_LIFETIME=300 bash "$source/tests/support/knot.sh" start "$work/primary" \
    z1.example "$work/z1.zone" z2.example "$work/z2.zone" z3.example "$work/z3.zone") ||
    { echo "FAIL: the primary did not start" >&2; exit 1; }
bump() { # ZONE SERIAL: the primary serves the new serial
    zone_text "$1" "$2" >"$work/primary/zones/$1.zone"
    knotc -c "$work/primary/knot.conf" -b zone-reload "$1" >/dev/null
}
primary_pid() { pgrep -P "$(cat "$work/primary/timeout.pid")" knotd; }

# The consumers, as this user, with control sockets; their zone files are
# those zonepulld writes (none yet).
mkdir -p "$work"/{zones,conf,state,nsd,knot/run,knot/db}
nsd_port=$(free_port) knot_port=$(free_port)
write_nsd_consumer_conf "$work/nsd" "$nsd_port" z1.example "$work/zones/z1.example.zone"
write_knot_consumer_conf "$work/knot" "$knot_port" z2.example "$work/zones/z2.example.zone"
timeout -s TERM 300 nsd -d -c "$work/nsd/nsd.conf" </dev/null >"$work/nsd/out" 2>&1 &
nsd_pid=$!
timeout -s TERM 300 knotd -c "$work/knot/knot.conf" </dev/null >"$work/knot/out" 2>&1 &
knot_pid=$!
for _ in $(seq 1 100); do
    [ -S "$work/nsd/nsd.ctl" ] && [ -S "$work/knot/run/knot.sock" ] && break
    sleep 0.1
done
[ -S "$work/nsd/nsd.ctl" ] && [ -S "$work/knot/run/knot.sock" ] ||
    { echo "FAIL: the consumers did not start: $(cat "$work"/nsd/out "$work"/knot/out)" >&2; exit 1; }

# z2's reload fails while $work/reload-fails exists.
cat >"$work/reload-z2" <<EOF
#!/bin/sh
[ -e "$work/reload-fails" ] && { echo "reload refused by the test"; exit 1; }
exec knotc -c "$work/knot/knot.conf" -b zone-reload z2.example
EOF
cat >"$work/expired" <<EOF
#!/bin/sh
echo "\$*" >>"$work/expired.log"
EOF
chmod 0755 "$work/reload-z2" "$work/expired"
conf() { # ZONE RELOAD [EXTRA LINE]
    cat <<EOF
ZONE=$1
ZONE_FILE=$work/zones/$1.zone
SERVERS=127.0.0.1
PORT=$port
REFRESH_MIN=1
ZONEPULL_PROFILE=modern
ZONEPULL_TIMEOUT=1
RELOAD_COMMAND="$2"
EXPIRE_COMMAND="$work/expired $1"
${3:-}
EOF
}
conf z1.example "nsd-control -c $work/nsd/nsd.conf reload z1.example" >"$work/conf/z1.conf"
conf z2.example "$work/reload-z2" >"$work/conf/z2.conf"
conf x1.example /bin/true "ZONE_FILE=$work/zones/shared.zone" | grep -v "^ZONE_FILE=$work/zones/x1" >"$work/conf/x1.conf"
conf x2.example /bin/true "ZONE_FILE=$work/zones/shared.zone" | grep -v "^ZONE_FILE=$work/zones/x2" >"$work/conf/x2.conf"
conf x3.example /bin/true "RELOAD_COMAND=/bin/true" >"$work/conf/x3.conf"

start_daemon() {
    "$zonepulld" --conf-dir "$work/conf" --state-dir "$work/state" --zonepull "$zonepull" \
        --metrics-dir "$work/state" >>"$log" 2>&1 &
    daemon_pid=$!
}
stop_daemon() {
    kill -TERM "$daemon_pid"
    daemon_status=0
    wait "$daemon_pid" || daemon_status=$?
    daemon_pid=
}
served_serial() { # PORT ZONE
    kdig @127.0.0.1 -p "$1" +tcp +short +time=1 +retry=0 "$2" SOA 2>/dev/null | awk '{ print $3 }'
}
# wait_for SECONDS COMMAND...: until COMMAND succeeds; false when time is up.
wait_for() {
    local limit=$(($1 * 10))
    shift
    for _ in $(seq 1 "$limit"); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
serves() { [ "$(served_serial "$1" "$2")" = "$3" ]; }
logged() { grep -qF -- "$1" "$log"; }
status_of() { "$zonepulld" status --state-dir "$work/state" "$@"; }

start_daemon
wait_for 10 serves "$nsd_port" z1.example 1 || fail "NSD does not serve z1 serial 1: $(cat "$log")"
wait_for 10 serves "$knot_port" z2.example 1 || fail "Knot does not serve z2 serial 1: $(cat "$log")"
logged "zonepulld: $work/conf/x2.conf: the zone file $work/zones/shared.zone is also named by $work/conf/x1.conf, which keeps it; this conf is not taken" ||
    fail "shared zone file not refused: $(cat "$log")"
logged "zonepulld: $work/conf/x3.conf:10: unknown key RELOAD_COMAND; that zone is not started" ||
    fail "unknown key not refused: $(cat "$log")"
[ ! -e "$work/zones/shared.zone" ] && [ ! -e "$work/zones/x3.example.zone" ] || fail "a refused conf was pulled"

# A new serial reaches both consumers within the refresh (3 s; the jitter
# only brings a check forward) and the time a check takes.
bump z1.example 2
bump z2.example 2
started=$(date +%s%N)
wait_for 8 serves "$nsd_port" z1.example 2 || fail "NSD does not serve z1 serial 2"
wait_for 8 serves "$knot_port" z2.example 2 || fail "Knot does not serve z2 serial 2"
took_ms=$((($(date +%s%N) - started) / 1000000))
[ "$took_ms" -le 4500 ] || fail "serial 2 took $took_ms ms to reach the consumers (refresh 3 s)"
echo "new serial at both consumers after $took_ms ms"

# A reload that fails is repeated at the retry, though zonepull then finds
# the zone up to date.
touch "$work/reload-fails"
bump z2.example 3
wait_for 8 logged "new zone file (serial 3), but the reload command failed (status 1)" ||
    fail "the failed reload is not said: $(tail -5 "$log")"
serves "$knot_port" z2.example 2 || fail "Knot serves $(served_serial "$knot_port" z2.example) before its reload"
rm "$work/reload-fails"
wait_for 5 serves "$knot_port" z2.example 3 || fail "the failed reload was not repeated: $(tail -5 "$log")"
logged "z2.example: up to date at serial 3 while serial 2 is live, reloaded: $work/reload-z2" ||
    fail "the repeated reload is not said: $(tail -5 "$log")"

# The primary stops answering: checks at the retry, expiry 12 s after the
# last success, the expire command once.
kill -STOP "$(primary_pid)"
stopped=$(date +%s)
wait_for 20 logged "zonepulld: z1.example: expired: no check has succeeded for" || fail "z1 did not expire: $(tail "$log")"
expired_after=$(($(date +%s) - stopped))
[ "$expired_after" -ge 9 ] && [ "$expired_after" -le 16 ] || fail "z1 expired after $expired_after s (expire 12)"
failures=$(grep -c "zonepulld: z1.example: no primary answered within the time-out" "$log")
[ "$failures" -ge 3 ] || fail "only $failures failed checks of z1 before expiry (retry 2 s): $(tail "$log")"
wait_for 5 grep -qx z1.example "$work/expired.log" || fail "the expire command did not run"
status=0
status_of z1.example >"$work/status" || status=$?
[ "$status" -eq 1 ] && grep -q "^z1.example expired;" "$work/status" ||
    fail "status of the expired zone: $status: $(cat "$work/status")"
grep -q 'zonepulld_zone_expired{zone="z1.example"} 1' "$work/state/zonepulld.prom" ||
    wait_for 12 grep -q 'zonepulld_zone_expired{zone="z1.example"} 1' "$work/state/zonepulld.prom" ||
    fail "the metrics do not show the expiry"

# A restart keeps the expiry: still expired, the command not run again.
stop_daemon
[ "$daemon_status" -eq 0 ] || fail "zonepulld ended with $daemon_status on SIGTERM"
start_daemon
sleep 3
status_of z1.example | grep -q "^z1.example expired;" || fail "the restart lost the expiry: $(status_of z1.example)"
[ "$(grep -c '^z1.example$' "$work/expired.log")" -eq 1 ] || fail "the expire command ran again: $(cat "$work/expired.log")"

# The primary back: ok at the next retry. A check that came due while the
# daemon was down (a slow stop on a loaded machine) is spread over the
# first 30 s after the start, as every such check is.
kill -CONT "$(primary_pid)"
wait_for 36 status_of z1.example >/dev/null || fail "z1 not ok after the primary came back: $(status_of z1.example)"
status_of z1.example | grep -q "^z1.example ok;" || fail "$(status_of z1.example)"

# SIGHUP: z3 added, z2 removed, z1 left as it is, also when a second conf
# names it (that conf alone refused).
conf z3.example /bin/true >"$work/conf/z3.conf"
conf z1.example /bin/true >"$work/conf/a-z1-again.conf"
rm "$work/conf/z2.conf"
kill -HUP "$daemon_pid"
wait_for 5 test -s "$work/zones/z3.example.zone" || fail "SIGHUP did not add z3: $(tail "$log")"
status_of >"$work/status" 2>&1
grep -q "^z3.example " "$work/status" && ! grep -q "^z2.example " "$work/status" &&
    grep -q "^z1.example ok;" "$work/status" || fail "status after SIGHUP: $(cat "$work/status")"
! logged "z1.example: removed" && ! logged "z1.example: conf changed" || fail "SIGHUP touched z1"
logged "zonepulld: $work/conf/a-z1-again.conf: the zone z1.example is also named by $work/conf/z1.conf, which keeps it; this conf is not taken" ||
    fail "the second conf of z1 was not refused alone: $(tail "$log")"
[ -f "$work/state/zonepulld/z1.example.state" ] || fail "z1's state file is gone: $(ls "$work/state/zonepulld")"

# SIGTERM during a transfer: a primary that takes the query and never
# answers; zonepull's temporary file is there, and gone once zonepulld ends.
hang_port=$(free_port)
timeout 60 python3 -c 'import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(5)
held = []
while True:
    held.append(s.accept()[0])' "$hang_port" &
hang_pid=$!
conf z4.example /bin/true | sed "s/^PORT=.*/PORT=$hang_port/; s/^ZONEPULL_TIMEOUT=.*/ZONEPULL_TIMEOUT=60/" >"$work/conf/z4.conf"
sleep 0.5
kill -HUP "$daemon_pid"
wait_for 5 compgen -G "$work/zones/NSXX*" >/dev/null || fail "no transfer under way for z4: $(tail "$log")"
stop_daemon
[ "$daemon_status" -eq 0 ] || fail "zonepulld ended with $daemon_status"
logged "zonepulld: stopping: 1 child(ren) asked to end" || fail "$(tail -3 "$log")"
if compgen -G "$work/zones/NSXX*" >/dev/null; then fail "temporary file left: $(ls "$work/zones")"; fi

[ "$failed" -eq 0 ] || { echo "--- zonepulld's log"; cat "$log"; } >&2
exit $failed
