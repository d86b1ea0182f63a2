#!/usr/bin/env bash
# Expiry at real consumers: a Knot primary with SOA timers of a few seconds
# (refresh 2, retry 1, expire 6); a local NSD serving z1 and a local Knot
# serving z2 from the files zonepulld writes, with the expire and reload
# commands docs/operators.md gives for each. Shows: the primary silent, the
# zone expires and each consumer stops serving it (NSD answers REFUSED, the
# zone removed; Knot SERVFAIL, as its own secondaries do), the zone files
# left as they were; the primary back at the same serial, each consumer
# serves the zone again, and a new serial after that reaches both.
#   expiry_loopback_test.sh SOURCE_DIR ZONEPULLD ZONEPULL
set -u
[ $# -eq 3 ] || { echo "usage: expiry_loopback_test.sh SOURCE_DIR ZONEPULLD ZONEPULL" >&2; exit 2; }
source=$1 zonepulld=$2 zonepull=$3
for program in knotd knotc nsd nsd-control kdig; do
    command -v "$program" >/dev/null || [ -x "/usr/sbin/$program" ] ||
        { echo "expiry_loopback_test: $program is not installed (tools/deps.sh)" >&2; exit 1; }
done
export PATH=$PATH:/usr/sbin
. "$source/tests/support/primary_lib.sh"

work=$(mktemp -d)
daemon_pid='' nsd_pid='' knot_pid=''
cleanup() {
    for pid in $daemon_pid $nsd_pid $knot_pid; do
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
    printf '$TTL 60\n@ IN SOA ns.%s. hostmaster.%s. ( %s 2 1 6 60 )\n@ IN NS ns.%s.\nns IN A 192.0.2.53\n' \
        "$1" "$1" "$2" "$1"
}
for z in z1 z2; do zone_text $z.example 1 >"$work/$z.zone"; done
port=$(KNOT_LIFETIME=120 bash "$source/tests/support/knot.sh" start "$work/primary" \
    z1.example "$work/z1.zone" z2.example "$work/z2.zone") ||
    { echo "FAIL: the primary did not start" >&2; exit 1; }
primary_pid() { pgrep -P "$(cat "$work/primary/timeout.pid")" knotd; }

mkdir -p "$work"/{zones,conf,state,nsd,knot}
nsd_port=$(free_port) knot_port=$(free_port)
write_nsd_pattern_consumer_conf "$work/nsd" "$nsd_port" zonepulld "$work/zones"
write_knot_consumer_conf "$work/knot" "$knot_port" z2.example "$work/zones/z2.example.zone"
timeout -s TERM 120 nsd -d -c "$work/nsd/nsd.conf" </dev/null >"$work/nsd/out" 2>&1 &
nsd_pid=$!
timeout -s TERM 120 knotd -c "$work/knot/knot.conf" </dev/null >"$work/knot/out" 2>&1 &
knot_pid=$!
for _ in $(seq 1 100); do
    [ -S "$work/nsd/nsd.ctl" ] && [ -S "$work/knot/run/knot.sock" ] && break
    sleep 0.1
done
[ -S "$work/nsd/nsd.ctl" ] && [ -S "$work/knot/run/knot.sock" ] ||
    { echo "FAIL: the consumers did not start: $(cat "$work"/nsd/out "$work"/knot/out)" >&2; exit 1; }

nsdc="nsd-control -c $work/nsd/nsd.conf" knotc="knotc -c $work/knot/knot.conf"
conf() { # ZONE RELOAD EXPIRE
    cat <<EOF
ZONE=$1
ZONE_FILE=$work/zones/$1.zone
SERVERS=127.0.0.1
PORT=$port
REFRESH_MIN=1
ZONEPULL_PROFILE=modern
ZONEPULL_TIMEOUT=1
RELOAD_COMMAND="$2"
EXPIRE_COMMAND="$3"
EOF
}
conf z1.example "$nsdc changezone z1.example zonepulld" "$nsdc delzone z1.example" >"$work/conf/z1.conf"
conf z2.example "$knotc reload" "$knotc -f zone-purge z2.example +expire" >"$work/conf/z2.conf"

"$zonepulld" --conf-dir "$work/conf" --state-dir "$work/state" --zonepull "$zonepull" >>"$log" 2>&1 &
daemon_pid=$!

# answer PORT ZONE: the consumer's rcode for the zone's SOA, and the serial
# when it has one.
answer() {
    kdig @127.0.0.1 -p "$1" +tcp +time=1 +retry=0 "$2" SOA 2>/dev/null |
        awk '/status:/ { sub(";", "", $6); rcode = $6 } $1 !~ /^;/ && $4 == "SOA" { serial = " " $7 } END { print rcode serial }'
}
answers() { [ "$(answer "$1" "$2")" = "$3" ]; }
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
logged() { grep -qF -- "$1" "$log"; }

wait_for 10 answers "$nsd_port" z1.example "NOERROR 1" || fail "NSD does not serve z1 serial 1: $(answer "$nsd_port" z1.example)"
wait_for 10 answers "$knot_port" z2.example "NOERROR 1" || fail "Knot does not serve z2 serial 1: $(answer "$knot_port" z2.example)"
[ "$failed" -eq 0 ] || { cat "$log" >&2; exit 1; }
cp "$work/zones/z1.example.zone" "$work/z1.before"
cp "$work/zones/z2.example.zone" "$work/z2.before"

# The primary silent: both zones expire (6 s) and their consumers stop
# serving them, each as its own secondary would (NSD's secondaries answer
# SERVFAIL, but the zone it loads from a file can only be removed).
kill -STOP "$(primary_pid)"
wait_for 15 logged "zonepulld: z1.example: expired:" || fail "z1 did not expire: $(tail -3 "$log")"
wait_for 5 logged "zonepulld: z2.example: expired:" || fail "z2 did not expire: $(tail -3 "$log")"
wait_for 5 answers "$nsd_port" z1.example REFUSED || fail "NSD still answers for expired z1: $(answer "$nsd_port" z1.example)"
wait_for 5 answers "$knot_port" z2.example SERVFAIL || fail "Knot still answers for expired z2: $(answer "$knot_port" z2.example)"
! logged "the expire command failed" || fail "an expire command failed: $(grep -F "expire command" "$log")"
cmp -s "$work/z1.before" "$work/zones/z1.example.zone" && cmp -s "$work/z2.before" "$work/zones/z2.example.zone" ||
    fail "an expire command touched a zone file: $(ls -l "$work/zones")"

# The primary back at the same serial: the first check that succeeds
# reloads, and each consumer serves the zone again.
kill -CONT "$(primary_pid)"
wait_for 8 answers "$nsd_port" z1.example "NOERROR 1" || fail "NSD does not serve z1 again: $(answer "$nsd_port" z1.example): $(tail -3 "$log")"
wait_for 8 answers "$knot_port" z2.example "NOERROR 1" || fail "Knot does not serve z2 again: $(answer "$knot_port" z2.example): $(tail -3 "$log")"
logged "z1.example: up to date at serial 1 while none is known live, reloaded: $nsdc changezone z1.example zonepulld" ||
    fail "the reload of z1 after its expiry is not said: $(tail -3 "$log")"

# And the reload commands take a new serial as well.
for z in z1 z2; do zone_text $z.example 2 >"$work/primary/zones/$z.example.zone"; done
knotc -c "$work/primary/knot.conf" -b zone-reload z1.example z2.example >/dev/null
wait_for 8 answers "$nsd_port" z1.example "NOERROR 2" || fail "NSD does not serve z1 serial 2: $(answer "$nsd_port" z1.example)"
wait_for 8 answers "$knot_port" z2.example "NOERROR 2" || fail "Knot does not serve z2 serial 2: $(answer "$knot_port" z2.example)"

[ "$failed" -eq 0 ] || { echo "--- zonepulld's log"; cat "$log"; } >&2
exit $failed
