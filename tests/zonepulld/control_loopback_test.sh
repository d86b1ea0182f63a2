#!/usr/bin/env bash
# RELOAD_CONTROL against real consumers on loopback: zonepulld --once pulls
# a zone from a Knot primary and asks a local Knot (knot:SOCKET) and a local
# NSD (nsd:SOCKET) over their control sockets to load it; each then serves
# the new serial. A consumer that refuses (a zone it does not serve) and a
# socket where nothing listens make the check fail with the reason in one
# line, the file kept.
#   control_loopback_test.sh SOURCE_DIR ZONEPULLD ZONEPULL
set -u
[ $# -eq 3 ] || { echo "usage: control_loopback_test.sh SOURCE_DIR ZONEPULLD ZONEPULL" >&2; exit 2; }
source=$1 zonepulld=$2 zonepull=$3
for program in knotd knotc nsd kdig; do
    command -v "$program" >/dev/null || [ -x "/usr/sbin/$program" ] ||
        { echo "control_loopback_test: $program is not installed (tools/deps.sh)" >&2; exit 1; }
done
export PATH=$PATH:/usr/sbin
. "$source/tests/support/primary_lib.sh"

work=$(mktemp -d)
nsd_pid= knot_pid=
cleanup() {
    for pid in $nsd_pid $knot_pid; do kill -TERM "$pid" 2>/dev/null; done
    bash "$source/tests/support/knot.sh" stop "$work/primary"
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

zone_text() { # ZONE SERIAL
    printf '$TTL 60\n@ IN SOA ns.%s. hostmaster.%s. ( %s 3600 600 86400 60 )\n@ IN NS ns.%s.\nns IN A 192.0.2.53\n' \
        "$1" "$1" "$2" "$1"
}
zone_text k.example 5 >"$work/k.zone"
zone_text n.example 5 >"$work/n.zone"
zone_text u.example 5 >"$work/u.zone"
port=$(KNOT_LIFETIME=120 bash "$source/tests/support/knot.sh" start "$work/primary" \
    k.example "$work/k.zone" n.example "$work/n.zone" u.example "$work/u.zone") ||
    { echo "FAIL: the primary did not start" >&2; exit 1; }

# The consumers serve serial 1 of their zones until they are asked to load
# the files zonepulld writes.
mkdir -p "$work"/{zones,conf,state,nsd,knot/run,knot/db}
zone_text k.example 1 >"$work/zones/k.example.zone"
zone_text n.example 1 >"$work/zones/n.example.zone"
nsd_port=$(free_port) knot_port=$(free_port)
write_nsd_consumer_conf "$work/nsd" "$nsd_port" n.example "$work/zones/n.example.zone"
write_knot_consumer_conf "$work/knot" "$knot_port" k.example "$work/zones/k.example.zone"
timeout -s TERM 120 nsd -d -c "$work/nsd/nsd.conf" </dev/null >"$work/nsd/out" 2>&1 &
nsd_pid=$!
timeout -s TERM 120 knotd -c "$work/knot/knot.conf" </dev/null >"$work/knot/out" 2>&1 &
knot_pid=$!
served_serial() { # PORT ZONE
    kdig @127.0.0.1 -p "$1" +short +time=1 +retry=0 "$2" SOA 2>/dev/null | awk '{ print $3 }'
}
for _ in $(seq 1 100); do
    [ "$(served_serial "$nsd_port" n.example)" = 1 ] && [ "$(served_serial "$knot_port" k.example)" = 1 ] && break
    sleep 0.1
done
[ -S "$work/nsd/nsd.ctl" ] && [ -S "$work/knot/run/knot.sock" ] ||
    { echo "FAIL: the consumers did not start: $(cat "$work"/nsd/out "$work"/knot/out)" >&2; exit 1; }

conf() { # ZONE RELOAD_CONTROL
    printf 'ZONE=%s\nZONE_FILE=%s\nSERVERS=127.0.0.1\nPORT=%s\nZONEPULL_PROFILE=modern\nRELOAD_CONTROL=%s\n' \
        "$1" "$work/zones/$1.zone" "$port" "$2" >"$work/conf/$1.conf"
}
once() { # ZONE: zonepulld --once, its lines in $work/once.log; its status
    "$zonepulld" --conf-dir "$work/conf" --state-dir "$work/state" --zonepull "$zonepull" --once "$1" \
        >"$work/once.log" 2>&1
}
# served_within SECONDS PORT ZONE SERIAL
served_within() {
    for _ in $(seq 1 $(($1 * 20))); do
        [ "$(served_serial "$2" "$3")" = "$4" ] && return 0
        sleep 0.05
    done
    return 1
}

# Both consumers take the request and serve the new file.
conf k.example "knot:$work/knot/run/knot.sock"
conf n.example "nsd:$work/nsd/nsd.ctl"
for case in "k.example $knot_port knot:$work/knot/run/knot.sock" "n.example $nsd_port nsd:$work/nsd/nsd.ctl"; do
    read -r zone consumer_port how <<<"$case"
    once "$zone" || fail "$zone: --once gave status $?: $(cat "$work/once.log")"
    grep -q "new zone file (serial 5), reloaded: ${how%%:*} control ${how#*:}" "$work/once.log" ||
        fail "$zone: no reload line: $(cat "$work/once.log")"
    served_within 5 "$consumer_port" "$zone" 5 || fail "$zone: the consumer serves $(served_serial "$consumer_port" "$zone"), not 5"
done

# Refusals: Knot does not serve u.example; nothing listens on the NSD
# socket's path once it is moved away. The file is in place all the same.
conf u.example "knot:$work/knot/run/knot.sock"
if once u.example; then fail "u.example: --once succeeded though Knot does not serve the zone"; fi
grep -q "new zone file (serial 5), but the reload through knot control $work/knot/run/knot.sock failed: ." \
    "$work/once.log" || fail "u.example: no refusal line: $(cat "$work/once.log")"
[ -s "$work/zones/u.example.zone" ] || fail "u.example: the zone file is missing"
rm -f "$work/zones/n.example.zone"
conf n.example "nsd:$work/nsd/none.ctl"
if once n.example; then fail "n.example: --once succeeded with no server on the socket"; fi
grep -q "new zone file (serial 5), but the reload through nsd control $work/nsd/none.ctl failed: No such file or directory" \
    "$work/once.log" || fail "n.example: no line for the missing socket: $(cat "$work/once.log")"
[ -s "$work/zones/n.example.zone" ] || fail "n.example: the zone file is missing"

[ "$failed" = 0 ] && echo "control_loopback_test: all passed"
exit "$failed"
