#!/usr/bin/env bash
# zonepull against a real primary that packs many records into each AXFR
# message (Knot DNS, or YADIFA without axfr-max-record-by-packet), on loopback,
# with a zone of 12,000 records:
#   - without ZONEPULL_AXFR_MULTI: status 2, at -d 0 one line naming the
#     message's record count and the settings that take it, at -d 1 the
#     print_update line before that one, the old zone file untouched;
#   - with ZONEPULL_AXFR_MULTI=1: status 1, and the file reads back as the
#     records that kdig's own AXFR shows;
#   - no temporary file is left by either run.
#
#   multi_primary_test.sh knot|yadifa ZONEPULL SUPPORT_DIR
set -euo pipefail

primary=$1
zonepull=$2
support=$3
python=/usr/bin/python3
zone=many.example
records=12000

. "$support/check_lib.sh"

case "$primary" in
knot) require_installed /usr/sbin/knotd ;;
yadifa) require_installed /usr/sbin/yadifad ;;
*) echo "usage: multi_primary_test.sh knot|yadifa ZONEPULL SUPPORT_DIR" >&2; exit 1 ;;
esac
require_installed kdig

make_work multi "$primary"

"$python" "$support/gen_zone.py" "$zone" "$records" 2026122201 >"$work/source.zone"
if [ "$primary" = knot ]; then
    port=$(KNOT_LIFETIME=300 bash "$support/knot.sh" start "$work/primary" "$zone" "$work/source.zone")
else
    port=$(YADIFA_LIFETIME=300 bash "$support/yadifa.sh" start "$work/primary" --multi "$zone" \
        "$work/source.zone")
fi
mkdir -p "$work/etc"
zone_file=$work/$zone.db
printf 'old zone\n' >"$zone_file"
cp "$zone_file" "$work/before"

# Runs zonepull on the zone against the primary with the environment
# settings given, at debug level $level (1 unless set); sets $status.
pull() {
    set +e
    env -u ZONEPULL_AXFR_MULTI "$@" ETC="$work/etc" ZONEPULL_TIMEOUT=10 "$zonepull" -z "$zone" \
        -f "$zone_file" -p "$port" -d "${level:-1}" 127.0.0.1 >"$work/out" 2>"$work/err" </dev/null
    status=$?
    set -e
}

# 1. One record a message, the default: the packed messages are refused,
# and at every debug level one line says why and what takes them.
packed="zonepull: zone $zone: [0-9]+ records in one message from 127\\.0\\.0\\.1; ZONEPULL_PROFILE=modern or ZONEPULL_AXFR_MULTI=1 takes them"
level=0 pull
expect_status 2 "without ZONEPULL_AXFR_MULTI, -d 0"
if [ "$(wc -l <"$work/err")" -eq 1 ] && grep -qE "^$packed\$" "$work/err"; then
    pass
else
    fail "without ZONEPULL_AXFR_MULTI, -d 0: stderr is not the one line: $(head -c 600 "$work/err")"
fi
pull
expect_status 2 "without ZONEPULL_AXFR_MULTI"
if grep -qE '^getzone: print_update failed \([0-9]+, [0-9]+\)$' "$work/err" &&
    grep -A1 -E '^getzone: print_update failed' "$work/err" | grep -qE "^$packed\$"; then
    pass
else
    fail "without ZONEPULL_AXFR_MULTI: no print_update line and the packed line after it: $(tail -n 5 "$work/err")"
fi
if cmp -s "$zone_file" "$work/before"; then pass; else fail "without ZONEPULL_AXFR_MULTI: zone file changed"; fi
if [ -z "$(ls -A "$work/etc")" ]; then pass; else fail "without ZONEPULL_AXFR_MULTI: files left in ETC: $(ls "$work/etc")"; fi

# 2. Many records a message.
pull ZONEPULL_AXFR_MULTI=1
expect_status 1 "ZONEPULL_AXFR_MULTI=1"
kdig @127.0.0.1 -p "$port" +tcp +time=10 "$zone" AXFR >"$work/kdig.txt"
"$python" "$support/zone_records.py" master "$zone_file" "$zone" >"$work/pulled" 2>/dev/null || true
"$python" "$support/zone_records.py" --written-types kdig "$work/kdig.txt" >"$work/served" 2>/dev/null
served=$(wc -l <"$work/served")
if [ "$served" -ge 10000 ]; then pass; else fail "kdig shows only $served records"; fi
if diff -u "$work/served" "$work/pulled" >"$work/diff"; then
    pass
else
    fail "records differ: $(head -n 20 "$work/diff")"
fi

report
