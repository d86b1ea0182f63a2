#!/usr/bin/env bash
# CONSUMER against a real Knot consumer on loopback: zonepulld --once pulls
# a zone from a Knot primary and asks the consumer for its SOA after the
# reload. A consumer that is not reloaded (the reload command does nothing)
# still serves the old serial: the check fails, naming what it serves, and
# status says that serial is live. Reloaded over its control socket, it
# serves the new one: the check succeeds and status says so.
#   consumer_loopback_test.sh SOURCE_DIR ZONEPULLD ZONEPULL
set -u
[ $# -eq 3 ] || { echo "usage: consumer_loopback_test.sh SOURCE_DIR ZONEPULLD ZONEPULL" >&2; exit 2; }
source=$1 zonepulld=$2 zonepull=$3
for program in knotd knotc kdig; do
    command -v "$program" >/dev/null || [ -x "/usr/sbin/$program" ] ||
        { echo "consumer_loopback_test: $program is not installed (tools/deps.sh)" >&2; exit 1; }
done
export PATH=$PATH:/usr/sbin
. "$source/tests/support/primary_lib.sh"

work=$(mktemp -d)
knot_pid=
cleanup() {
    [ -n "$knot_pid" ] && kill -TERM "$knot_pid" 2>/dev/null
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
zone_text c.example 5 >"$work/c.zone"
port=$(KNOT_LIFETIME=120 bash "$source/tests/support/knot.sh" start "$work/primary" c.example "$work/c.zone") ||
    { echo "FAIL: the primary did not start" >&2; exit 1; }

# The consumer serves serial 1 until it is asked to load the file again.
mkdir -p "$work"/{zones,conf,state,knot}
zone_text c.example 1 >"$work/zones/c.example.zone"
knot_port=$(free_port)
write_knot_consumer_conf "$work/knot" "$knot_port" c.example "$work/zones/c.example.zone"
timeout -s TERM 120 knotd -c "$work/knot/knot.conf" </dev/null >"$work/knot/out" 2>&1 &
knot_pid=$!
served_serial() {
    kdig @127.0.0.1 -p "$knot_port" +short +time=1 +retry=0 c.example SOA 2>/dev/null | awk '{ print $3 }'
}
for _ in $(seq 1 100); do
    [ "$(served_serial)" = 1 ] && [ -S "$work/knot/run/knot.sock" ] && break
    sleep 0.1
done
[ "$(served_serial)" = 1 ] || { echo "FAIL: the consumer did not start: $(cat "$work/knot/out")" >&2; exit 1; }

conf() { # RELOAD_LINE
    printf 'ZONE=c.example\nZONE_FILE=%s\nSERVERS=127.0.0.1\nPORT=%s\nZONEPULL_PROFILE=modern\n%s\nCONSUMER=127.0.0.1@%s\n' \
        "$work/zones/c.example.zone" "$port" "$1" "$knot_port" >"$work/conf/c.example.conf"
}
once() { # zonepulld --once, its lines in $work/once.log; its status
    "$zonepulld" --conf-dir "$work/conf" --state-dir "$work/state" --zonepull "$zonepull" --once c.example \
        >"$work/once.log" 2>&1
}
status_line() { "$zonepulld" status --state-dir "$work/state" c.example 2>&1; }

# Not reloaded: the file is at 5, the consumer at 1.
conf "RELOAD_COMMAND=/bin/true"
if once; then fail "--once succeeded though the consumer serves serial 1: $(cat "$work/once.log")"; fi
grep -q "new zone file (serial 5), reloaded: /bin/true, but the consumer 127.0.0.1@$knot_port serves serial 1, not 5" \
    "$work/once.log" || fail "no line naming what the consumer serves: $(cat "$work/once.log")"
status_line | grep -q "retrying; serial 5 on disk, 1 live;" || fail "status: $(status_line)"

# Reloaded over its control socket: the consumer serves 5, and 5 is live.
conf "RELOAD_CONTROL=knot:$work/knot/run/knot.sock"
once || fail "--once gave status $?: $(cat "$work/once.log")"
grep -q "up to date at serial 5 while serial 1 is live, reloaded: knot control $work/knot/run/knot.sock, served by the consumer" \
    "$work/once.log" || fail "no line of the served reload: $(cat "$work/once.log")"
status_line | grep -q "ok; serial 5 on disk, 5 live;" || fail "status: $(status_line)"
[ "$(served_serial)" = 5 ] || fail "the consumer serves $(served_serial), not 5"

[ "$failed" = 0 ] && echo "consumer_loopback_test: all passed"
exit "$failed"
