#!/usr/bin/env bash
# The guide's worked example without systemd: a local NSD (running as its
# user, commands on a local socket open to its group) fed from a YADIFA
# primary that packs records, by the zonepull@ service's command run as the
# unit runs it, as an unprivileged user with NSD's group
# (SupplementaryGroups=nsd), with the modern profile, ZONE_FILE_MODE=0644 and
# RELOAD_COMMAND="nsd-control ... reload ZONE". NSD must then serve exactly
# the primary's records; a second run finds the zone up to date and does not
# reload. Needs root (exits 77 without it, fails under CI=true).
#   feed_nsd_test.sh SOURCE_DIR WRAPPER ZONEPULL
set -u
[ $# -eq 3 ] || { echo "usage: feed_nsd_test.sh SOURCE_DIR WRAPPER ZONEPULL" >&2; exit 2; }
source=$1 wrapper=$2 zonepull=$3
if [ "$(id -u)" -ne 0 ]; then
    echo "feed_nsd_test: running NSD as its user needs root" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 77
fi
. "$source/tests/package/unit_command.sh"
. "$source/tests/support/primary_lib.sh"
zone=demo.example
work=$(mktemp -d)
chmod 0755 "$work"
nsd_pid=
cleanup() {
    [ -z "$nsd_pid" ] || kill -TERM "$nsd_pid" 2>/dev/null
    [ -z "$nsd_pid" ] || wait "$nsd_pid" 2>/dev/null
    bash "$source/tests/support/yadifa.sh" stop "$work/primary"
    rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# The example zone with records the daemon's own format leaves out.
{
    cat "$source/examples/$zone.zone"
    printf 'www\tIN\tAAAA\t2001:db8::80\n_sip._tcp\tIN\tSRV\t10 5 5060 www\n'
} >"$work/$zone.zone"
port=$(YADIFA_LIFETIME=120 bash "$source/tests/support/yadifa.sh" start "$work/primary" --multi \
    "$zone" "$work/$zone.zone") || { echo "FAIL: the primary did not start" >&2; exit 1; }

cp "$wrapper" "$work/zonepull-refresh"
cp "$zonepull" "$work/zonepull"
chmod 0755 "$work/zonepull-refresh" "$work/zonepull"
mkdir -p "$work/nsd/run" "$work/zones"
chown nsd: "$work/nsd" "$work/nsd/run"
chown nobody: "$work/zones"
zone_file=$work/zones/$zone.zone

nsd_port=$(free_port)
cat >"$work/nsd/nsd.conf" <<EOF
server:
    ip-address: 127.0.0.1@$nsd_port
    port: $nsd_port
    zonesdir: "$work/nsd"
    database: ""
    zonelistfile: "$work/nsd/zone.list"
    xfrdfile: "$work/nsd/xfrd.state"
    pidfile: "$work/nsd/nsd.pid"
    logfile: "$work/nsd/nsd.log"
    username: nsd
    chroot: ""
    verbosity: 2
remote-control:
    control-enable: yes
    control-interface: $work/nsd/run/nsd.ctl
zone:
    name: $zone
    zonefile: $zone_file
    provide-xfr: 127.0.0.0/8 NOKEY
EOF
timeout -s TERM 120 nsd -d -c "$work/nsd/nsd.conf" </dev/null >"$work/nsd/stdout" 2>&1 &
nsd_pid=$!
for _ in $(seq 1 100); do
    [ -S "$work/nsd/run/nsd.ctl" ] && break
    sleep 0.1
done
[ -S "$work/nsd/run/nsd.ctl" ] || { echo "FAIL: NSD did not start: $(cat "$work/nsd/"*.log "$work/nsd/stdout")" >&2; exit 1; }

cat >"$work/$zone.conf" <<EOF
ZONE=$zone
ZONE_FILE=$zone_file
SERVERS=127.0.0.1
PORT=$port
ZONEPULL=$work/zonepull
ZONEPULL_PROFILE=modern
ZONEPULL_TIMEOUT=10
ZONE_FILE_MODE=0644
RELOAD_COMMAND="nsd-control -c $work/nsd/nsd.conf reload $zone"
EOF
run_as=(setpriv --reuid=nobody --regid="$(id -g nobody)" --groups="$(getent group nsd | cut -d: -f3)" --no-new-privs)

records() { # SERVER_PORT: the zone's records as kdig prints them, sorted
    kdig @127.0.0.1 -p "$1" +tcp +nocomments +noheader +nostats +nocrypto "$zone" AXFR 2>/dev/null |
        grep -v '^;' | grep -v '^$' | awk '!($4 == "SOA" && seen++)' | LC_ALL=C sort
}

status=0
run_unit_command "$work/$zone.conf" "$work/zonepull-refresh" >"$work/log" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "first run: status $status: $(cat "$work/log")"
grep -q "new zone file (serial 2026122201), reloaded: nsd-control" "$work/log" || fail "first run: $(cat "$work/log")"
records "$port" >"$work/primary.records"
served=
for _ in $(seq 1 50); do
    records "$nsd_port" >"$work/nsd.records"
    cmp -s "$work/primary.records" "$work/nsd.records" && { served=1; break; }
    sleep 0.1
done
[ "$(wc -l <"$work/primary.records")" -ge 16 ] || fail "the primary's transfer: $(cat "$work/primary.records")"
[ -n "$served" ] || fail "NSD does not serve the primary's records: $(diff "$work/primary.records" "$work/nsd.records")"

status=0
run_unit_command "$work/$zone.conf" "$work/zonepull-refresh" >"$work/log" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "second run: status $status: $(cat "$work/log")"
grep -q "up to date at serial 2026122201" "$work/log" || fail "second run: $(cat "$work/log")"
[ "$(grep -c 'control cmd: *reload' "$work/nsd/nsd.log")" -eq 1 ] ||
    fail "NSD was not told to reload exactly once: $(grep 'control cmd' "$work/nsd/nsd.log")"

exit $failed
