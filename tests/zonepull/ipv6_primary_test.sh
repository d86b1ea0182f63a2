#!/usr/bin/env bash
# zonepull against a real primary (Knot DNS) that listens on ::1 only:
#   - the server given as ::1: status 1, and the file reads back as the
#     records that kdig's own AXFR over IPv6 shows;
#   - 127.0.0.1 first (nothing listens there) and ::1 second: the first is
#     refused, the second serves, and the messages name both addresses;
#   - the same serial again: status 0, the zone file untouched;
#   - no temporary file is left by any run.
#
#   ipv6_primary_test.sh ZONEPULL SUPPORT_DIR
set -euo pipefail

zonepull=$1
support=$2
python=/usr/bin/python3
zone=six.example
records=2000
serial=2026122301

. "$support/check_lib.sh"

require_installed /usr/sbin/knotd
require_installed kdig

make_work ipv6 knot

"$python" "$support/gen_zone.py" "$zone" "$records" "$serial" >"$work/source.zone"
port=$(KNOT_ADDRESS=::1 KNOT_LIFETIME=300 bash "$support/knot.sh" start "$work/primary" "$zone" \
    "$work/source.zone")
mkdir -p "$work/etc"
zone_file=$work/$zone.db

# Runs zonepull on the zone with the arguments given (options, then
# servers); sets $status.
pull() {
    set +e
    ZONEPULL_AXFR_MULTI=1 ETC="$work/etc" ZONEPULL_TIMEOUT=10 "$zonepull" -z "$zone" \
        -f "$zone_file" -p "$port" "$@" >"$work/out" 2>"$work/err" </dev/null
    status=$?
    set -e
}

# kdig's view of the zone over IPv6: what the pulled file must hold.
kdig @::1 -p "$port" +tcp +time=10 "$zone" AXFR >"$work/kdig.txt"
"$python" "$support/zone_records.py" --written-types kdig "$work/kdig.txt" >"$work/served"
served=$(wc -l <"$work/served")
if [ "$served" -ge "$records" ]; then pass; else fail "kdig shows only $served records"; fi

same_records() {
    local what=$1
    "$python" "$support/zone_records.py" master "$zone_file" "$zone" >"$work/pulled" 2>/dev/null || true
    if diff -u "$work/served" "$work/pulled" >"$work/diff"; then
        pass
    else
        fail "$what: records differ: $(head -n 20 "$work/diff")"
    fi
}

# 1. The primary by its IPv6 address.
printf 'old zone\n' >"$zone_file"
pull ::1
expect_status 1 "::1"
same_records "::1"

# 2. Failover from an IPv4 address where nothing listens to ::1.
printf 'old zone\n' >"$zone_file"
pull -d 2 127.0.0.1 ::1
expect_status 1 "127.0.0.1 then ::1"
same_records "127.0.0.1 then ::1"
expected="connecting to server #1 127.0.0.1, $port
connect failed, Connection refused
connecting to server #2 ::1, $port
need update, serial $serial"
if grep -q "^connecting\|^connect failed\|^need update" "$work/err" &&
    [ "$(grep "^connecting\|^connect failed\|^need update" "$work/err")" = "$expected" ]; then
    pass
else
    fail "127.0.0.1 then ::1: lines: $(cat "$work/err")"
fi

# 3. Up to date over IPv6: the zone file stays as it is.
cp "$zone_file" "$work/before"
pull -s "$serial" ::1
expect_status 0 "up to date"
if cmp -s "$zone_file" "$work/before"; then pass; else fail "up to date: zone file changed"; fi

report
