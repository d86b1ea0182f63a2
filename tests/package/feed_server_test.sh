#!/usr/bin/env bash
# The guide's worked example without systemd: a local NSD or Knot (running
# as its user, taking commands on a local socket open to its group) fed from
# a YADIFA primary that packs records, by the zonepull@ service's command
# (zonepulld --once) run as the unit runs it: an unprivileged user with the server's group
# (SupplementaryGroups=nsd or knot), the modern profile, ZONE_FILE_MODE=0644
# and RELOAD_COMMAND="nsd-control ... reload ZONE" or
# "knotc ... zone-reload ZONE". The server must then serve exactly the
# primary's records; a second run finds the zone up to date and does not
# reload. Needs root (exits 77 without it, fails under CI=true).
#   feed_server_test.sh nsd|knot SOURCE_DIR ZONEPULLD ZONEPULL
set -u
usage() { echo "usage: feed_server_test.sh nsd|knot SOURCE_DIR ZONEPULLD ZONEPULL" >&2; exit 2; }
[ $# -eq 4 ] || usage
server=$1 source=$2 zonepulld=$3 zonepull=$4
case $server in nsd | knot) ;; *) usage ;; esac
if [ "$(id -u)" -ne 0 ]; then
    echo "feed_server_test: running $server as its user needs root" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 77
fi
. "$source/tests/package/unit_command.sh"
. "$source/tests/support/primary_lib.sh"
zone=demo.example
work=$(mktemp -d)
chmod 0755 "$work"
server_pid=
cleanup() {
    [ -z "$server_pid" ] || kill -TERM "$server_pid" 2>/dev/null
    [ -z "$server_pid" ] || wait "$server_pid" 2>/dev/null
    bash "$source/tests/support/yadifa.sh" stop "$work/primary"
    rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL [$server]: $*" >&2; failed=1; }

# The example zone with records the daemon's own format leaves out.
{
    cat "$source/examples/$zone.zone"
    printf 'www\tIN\tAAAA\t2001:db8::80\n_sip._tcp\tIN\tSRV\t10 5 5060 www\n'
} >"$work/$zone.zone"
port=$(YADIFA_LIFETIME=120 bash "$source/tests/support/yadifa.sh" start "$work/primary" --multi \
    "$zone" "$work/$zone.zone") || { echo "FAIL: the primary did not start" >&2; exit 1; }

cp "$zonepulld" "$work/zonepulld"
cp "$zonepull" "$work/zonepull"
chmod 0755 "$work/zonepulld" "$work/zonepull"
dir=$work/$server
mkdir -p "$dir/run" "$dir/db" "$work/zones" "$work/state"
touch "$dir/server.log"
chown "$server:" "$dir" "$dir/run" "$dir/db" "$dir/server.log"
chown nobody: "$work/zones" "$work/state"
zone_file=$work/zones/$zone.zone
server_port=$(free_port)

if [ "$server" = nsd ]; then
    socket=$dir/run/nsd.ctl
    cat >"$dir/nsd.conf" <<EOF
server:
    ip-address: 127.0.0.1@$server_port
    port: $server_port
    zonesdir: "$dir"
    database: ""
    zonelistfile: "$dir/zone.list"
    xfrdfile: "$dir/xfrd.state"
    pidfile: "$dir/nsd.pid"
    logfile: "$dir/server.log"
    username: nsd
    chroot: ""
    verbosity: 2
remote-control:
    control-enable: yes
    control-interface: $socket
zone:
    name: $zone
    zonefile: $zone_file
    provide-xfr: 127.0.0.0/8 NOKEY
EOF
    start_server=(nsd -d -c "$dir/nsd.conf")
    reload_command="nsd-control -c $dir/nsd.conf reload $zone"
    reload_logged='control cmd: +reload'
else
    socket=$dir/run/knot.sock
    cat >"$dir/knot.conf" <<EOF
server:
    listen: 127.0.0.1@$server_port
    rundir: $dir/run
    user: knot:knot
control:
    listen: $socket
database:
    storage: $dir/db
acl:
  - id: local
    address: 127.0.0.0/8
    action: transfer
zone:
  - domain: $zone
    file: $zone_file
    zonefile-sync: -1
    zonefile-load: whole
    journal-content: none
    acl: local
log:
  - target: $dir/server.log
    any: info
EOF
    start_server=(knotd -c "$dir/knot.conf")
    reload_command="knotc -c $dir/knot.conf zone-reload $zone"
    reload_logged='control, received command .zone-reload'
fi
timeout -s TERM 120 "${start_server[@]}" </dev/null >"$dir/stdout" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do
    [ -S "$socket" ] && break
    sleep 0.1
done
[ -S "$socket" ] || { echo "FAIL: $server did not start: $(cat "$dir/server.log" "$dir/stdout")" >&2; exit 1; }

cat >"$work/$zone.conf" <<EOF
ZONE=$zone
ZONE_FILE=$zone_file
SERVERS=127.0.0.1
PORT=$port
ZONEPULL=$work/zonepull
ZONEPULL_PROFILE=modern
ZONEPULL_TIMEOUT=10
ZONE_FILE_MODE=0644
RELOAD_COMMAND="$reload_command"
EOF
run_as=(setpriv --reuid=nobody --regid="$(id -g nobody)" --groups="$(getent group "$server" | cut -d: -f3)"
        --no-new-privs)

records() { # PORT: the zone's records as kdig prints them, sorted, the SOA once
    kdig @127.0.0.1 -p "$1" +tcp +nocomments +noheader +nostats +nocrypto "$zone" AXFR 2>/dev/null |
        grep -v '^;' | grep -v '^$' | awk '!($4 == "SOA" && seen++)' | LC_ALL=C sort
}

status=0
run_unit_command "$work/$zone.conf" "$work/zonepulld" "$work/state" >"$work/log" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "first run: status $status: $(cat "$work/log")"
grep -qF "new zone file (serial 2026122201), reloaded: $reload_command" "$work/log" ||
    fail "first run: $(cat "$work/log")"
records "$port" >"$work/primary.records"
[ "$(wc -l <"$work/primary.records")" -ge 16 ] || fail "the primary's transfer: $(cat "$work/primary.records")"
served=
for _ in $(seq 1 50); do
    records "$server_port" >"$work/served.records"
    cmp -s "$work/primary.records" "$work/served.records" && { served=1; break; }
    sleep 0.1
done
[ -n "$served" ] ||
    fail "$server does not serve the primary's records: $(diff "$work/primary.records" "$work/served.records")"

status=0
run_unit_command "$work/$zone.conf" "$work/zonepulld" "$work/state" >"$work/log" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "second run: status $status: $(cat "$work/log")"
grep -q "up to date at serial 2026122201" "$work/log" || fail "second run: $(cat "$work/log")"
[ "$(grep -cE "$reload_logged" "$dir/server.log")" -eq 1 ] ||
    fail "$server was not told to reload exactly once: $(grep -E "$reload_logged" "$dir/server.log")"

exit $failed
