#!/usr/bin/env bash
# The command of zonepull@.service (zonepulld --once ZONE), run by hand as
# the unit runs it: the settings read from the zone's conf (plain NAME=value
# and quoted forms), a bare environment, the working directory /, and, when
# run as root, an unprivileged user. Against the example zone on a loopback
# YADIFA primary; the reload command is a stub that records its arguments.
#   refresh_service_test.sh SOURCE_DIR ZONEPULLD ZONEPULL [USER ZONE_DIR]
# USER (default nobody) is the user the command runs as when the test runs as
# root; ZONE_DIR (default a private temporary directory) holds the zone file
# and is removed at the end.
set -u
[ $# -eq 3 ] || [ $# -eq 5 ] ||
    { echo "usage: refresh_service_test.sh SOURCE_DIR ZONEPULLD ZONEPULL [USER ZONE_DIR]" >&2; exit 2; }
source=$1 zonepulld=$2 zonepull=$3 user=${4:-nobody} zone_dir=${5:-}
. "$source/tests/package/unit_command.sh"
zone=demo.example
work=$(mktemp -d)
chmod 0755 "$work"
[ -n "$zone_dir" ] || zone_dir=$work/zones
cleanup() {
    bash "$source/tests/support/yadifa.sh" stop "$work/primary"
    rm -rf "$work" "$zone_dir"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL [$case_name]: $*" >&2; failed=1; }

port=$(YADIFA_LIFETIME=120 bash "$source/tests/support/yadifa.sh" start "$work/primary" \
    "$zone" "$source/examples/$zone.zone") || { echo "FAIL: the primary did not start" >&2; exit 1; }

# The programs and the stub, where the unprivileged user can run them.
cp "$zonepulld" "$work/zonepulld"
cp "$zonepull" "$work/zonepull"
cat >"$work/reload-stub" <<'EOF'
#!/bin/sh
dir=$(dirname "$0")
line=$#
for argument in "$@"; do line="$line|$argument"; done
echo "$line" >>"$dir/calls"
exit "$(cat "$dir/reload_status")"
EOF
chmod 0755 "$work/zonepulld" "$work/zonepull" "$work/reload-stub"
mkdir -p "$zone_dir" "$zone_dir/state" "$work/readonly"
chmod 0555 "$work/readonly"
touch "$work/calls" "$work/reload_status"
run_as=()
if [ "$(id -u)" -eq 0 ]; then
    chown "$user:" "$zone_dir" "$zone_dir/state" "$work/calls"
    run_as=(setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups --no-new-privs)
fi
zone_file=$zone_dir/$zone.zone

# run_service CONF_TEXT: writes the conf and runs the command; sets
# service_status and service_log.
run_service() {
    printf '%s\n' "$1" >"$work/test.conf"
    service_status=0
    run_unit_command "$work/test.conf" "$work/zonepulld" "$zone_dir/state" >"$work/stdout" 2>"$work/stderr" ||
        service_status=$?
    service_log=$(cat "$work/stdout" "$work/stderr")
}

calls() { cat "$work/calls"; }
expect() { # STATUS CALLS LOG_REGEX
    [ "$service_status" -eq "$1" ] || fail "status $service_status, expected $1; output: $service_log"
    [ "$(calls)" = "$2" ] || fail "reload calls: '$(calls)', expected '$2'"
    grep -Eq -- "$3" <<<"$service_log" || fail "output does not match /$3/: $service_log"
}

# The reload command holds what a shell would expand: it must reach the
# stub word for word. The first server refuses the connection.
base_conf="# the test's zone
ZONE=$zone
ZONE_FILE=$zone_file
PORT=$port
ZONEPULL=$work/zonepull
ZONEPULL_TIMEOUT=10
RELOAD_COMMAND=\"$work/reload-stub reload   $zone \$(touch $work/expanded) * ;\""

case_name="first pull"
echo 0 >"$work/reload_status"
run_service "$base_conf
SERVERS=\"127.0.0.2	 127.0.0.1\"
ZONE_FILE_MODE=0644"
expect 0 "6|reload|$zone|\$(touch|$work/expanded)|*|;" \
    "^zonepulld: $zone: new zone file \(serial 2026122201\), reloaded: "
grep -q 'SOA' "$zone_file" 2>/dev/null || fail "no zone file with an SOA record"
[ "$(stat -c %a "$zone_file" 2>/dev/null)" = 644 ] || fail "zone file mode $(stat -c %a "$zone_file" 2>/dev/null), expected 644"
[ ! -e "$work/expanded" ] || fail "a command in the reload setting was run"
[ -z "$(find "$zone_dir" -name 'NSXX*')" ] || fail "a temporary file was left beside the zone file"
cp "$zone_file" "$work/first.zone" 2>/dev/null

case_name="up to date"
run_service "$base_conf
SERVERS=127.0.0.1"
expect 0 "6|reload|$zone|\$(touch|$work/expanded)|*|;" "^zonepulld: $zone: up to date at serial 2026122201$"

case_name="last server refuses"
run_service "$base_conf
SERVERS=127.0.0.2"
expect 2 "6|reload|$zone|\$(touch|$work/expanded)|*|;" "^zonepulld: $zone: no primary answered: the connection was refused at once \(primary down, or not on that port\)$"
cmp -s "$zone_file" "$work/first.zone" || fail "the zone file changed"

case_name="reload fails"
: >"$work/calls"
rm -f "$zone_file"
echo 1 >"$work/reload_status"
run_service "ZONE=$zone
ZONE_FILE=$zone_file
SERVERS=127.0.0.1
PORT=$port
ZONEPULL=$work/zonepull
RELOAD_COMMAND='$work/reload-stub knotc zone-reload $zone'"
expect 4 "3|knotc|zone-reload|$zone" "new zone file \(serial 2026122201\), but the reload command failed \(status 1\)"
[ "$(stat -c %a "$zone_file" 2>/dev/null)" = 600 ] || fail "zone file mode $(stat -c %a "$zone_file" 2>/dev/null), expected zonepull's 600"

case_name="no reload command"
rm -f "$zone_file"
run_service "ZONE=$zone
ZONE_FILE=$zone_file
SERVERS=127.0.0.1
PORT=$port
ZONEPULL=$work/zonepull"
expect 0 "3|knotc|zone-reload|$zone" "^zonepulld: $zone: new zone file \(serial 2026122201\)$"

case_name="zone directory not writable"
# (A second ZONE_FILE line would be refused: one conf, one value per key.)
run_service "${base_conf/ZONE_FILE=$zone_file/ZONE_FILE=$work/readonly/$zone.zone}
SERVERS=127.0.0.1"
expect 3 "3|knotc|zone-reload|$zone" "^zonepulld: $zone: zonepull could not write the new zone file \(disk full, or no permission\?\)$"

# Settings that are missing or wrong: status 78, zonepull not run.
while IFS='|' read -r case_name conf message; do
    : >"$work/calls"
    rm -f "$zone_file"
    run_service "$(printf '%b' "$conf")"
    expect 78 "" "$message"
    [ ! -e "$zone_file" ] || fail "zonepull ran"
done <<EOF
no zone|ZONE_FILE=$zone_file\nSERVERS=127.0.0.1\nPORT=$port\nZONEPULL=$work/zonepull|ZONE is not set
no zone file|ZONE=$zone\nSERVERS=127.0.0.1\nPORT=$port\nZONEPULL=$work/zonepull|ZONE_FILE is not set
relative zone file|ZONE=$zone\nZONE_FILE=zones/$zone.zone\nSERVERS=127.0.0.1\nPORT=$port\nZONEPULL=$work/zonepull|ZONE_FILE must be an absolute path
no servers|ZONE=$zone\nZONE_FILE=$zone_file\nSERVERS=" "\nPORT=$port\nZONEPULL=$work/zonepull|SERVERS names no server
bad port|ZONE=$zone\nZONE_FILE=$zone_file\nSERVERS=127.0.0.1\nPORT=53;x\nZONEPULL=$work/zonepull|$zone.conf:4: PORT is not a port number
bad mode|ZONE=$zone\nZONE_FILE=$zone_file\nSERVERS=127.0.0.1\nPORT=$port\nZONE_FILE_MODE=u+r\nZONEPULL=$work/zonepull|ZONE_FILE_MODE is not an octal mode
EOF

exit $failed
