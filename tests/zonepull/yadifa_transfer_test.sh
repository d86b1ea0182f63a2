#!/usr/bin/env bash
# zonepull against a real primary (YADIFA) on loopback:
#   - types.example is pulled (status 1) and the file reads back as the
#     records that kdig's own AXFR shows (those of the types the zone file
#     knows; the others, AAAA and NULL here, are passed over);
#   - -s with the zone's serial, and with a higher one: status 0, file as it was;
#   - the primary stopped: status 2, file as it was;
#   - no temporary file is left by any run.
#
#   yadifa_transfer_test.sh ZONEPULL SUPPORT_DIR DATA_DIR
set -euo pipefail

zonepull=$1
support=$2
data=$3
python=/usr/bin/python3

. "$support/check_lib.sh"

require_installed /usr/sbin/yadifad
require_installed kdig

make_work yadifa yadifa

port=$(YADIFA_LIFETIME=${YADIFA_LIFETIME:-300} bash "$support/yadifa.sh" start "$work/primary" \
    types.example "$data/types.example.zone")
mkdir -p "$work/etc"
zone_file=$work/types.example.db

# Runs zonepull on the zone against the primary; sets $status.
pull() {
    set +e
    ETC=$work/etc ZONEPULL_TIMEOUT=10 "$zonepull" -z types.example -f "$zone_file" -p "$port" \
        "$@" 127.0.0.1 >"$work/out" 2>"$work/err" </dev/null
    status=$?
    set -e
}

expect_unchanged() {
    local what=$1
    if cmp -s "$zone_file" "$work/before"; then pass; else fail "$what: zone file changed"; fi
}

# 1. The whole zone.
pull
expect_status 1 "first pull"
kdig @127.0.0.1 -p "$port" +tcp +time=5 types.example AXFR >"$work/kdig.txt"
"$python" "$support/zone_records.py" master "$zone_file" types.example >"$work/pulled" 2>/dev/null
"$python" "$support/zone_records.py" kdig "$work/kdig.txt" 2>/dev/null |
    awk '$4 ~ /^(A|NS|CNAME|SOA|MB|MG|MR|WKS|PTR|HINFO|MINFO|MX|TXT)$/' >"$work/served"
if [ -s "$work/served" ] && diff -u "$work/served" "$work/pulled" >&2; then pass; else fail "records differ"; fi
# The types that no parser reads: their lines as the zone file writes them.
for line in $'uid\t\tIN\tUID\t1000' $'gid\t\tIN\tGID\t100' $'uinfo\t\tIN\tUINFO\t"hello"'; do
    if grep -qxF "$line" "$zone_file"; then pass; else fail "line missing: $line"; fi
done
cp "$zone_file" "$work/before"
serial=$(awk '$4 == "SOA" { print $7; exit }' "$work/kdig.txt")

# 2. Up to date with the zone's serial, and with a higher one (no wrap-around).
pull -s "$serial"
expect_status 0 "-s $serial"
expect_unchanged "-s $serial"
pull -s 4294967295
expect_status 0 "-s 4294967295"
expect_unchanged "-s 4294967295"

# 3. The primary is gone.
bash "$support/yadifa.sh" stop "$work/primary"
pull
expect_status 2 "stopped primary"
expect_unchanged "stopped primary"

report
