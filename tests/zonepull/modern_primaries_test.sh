#!/usr/bin/env bash
# zonepull against a real primary (Knot DNS, NSD or YADIFA) on loopback,
# serving two zones of today's record types at once: modern.example (every
# type the modern profile writes, TXT of several strings, TTL 0 and the SOA
# minimum) and signed.example (signed with NSEC3 and a ZONEMD). For each zone:
#   - the primary serves every type of the zone's file (kdig's AXFR shows them);
#   - ZONEPULL_PROFILE=modern: status 1, no "records not written" line; the
#     file loads in kzonecheck, nsd-checkzone, ldns-read-zone and dnspython,
#     every record with its own TTL, and holds exactly the records kdig
#     received (owner, TTL, class, type, data; each TXT string on its own),
#     compared once through dnspython and once through ldns-read-zone; the
#     signed zone passes ldns-verify-zone;
#   - the default profile: status 1 and one stderr line counting, by type,
#     the records of kdig's AXFR outside the default writer's types; none
#     with -q;
#   - serials: the modern profile follows a primary whose serial is smaller
#     as a number but newer in RFC 1982 sequence space, the default profile
#     takes it as up to date; both are up to date with the served serial and
#     with ones just ahead of it;
#   - no temporary file is left by any run.
# YADIFA cannot read several of these types in their text form; it is given
# them in the generic form (generic_form.py), which it serves as the same
# records.
#
#   modern_primaries_test.sh knot|nsd|yadifa ZONEPULL SUPPORT_DIR DATA_DIR
set -euo pipefail

primary=$1
zonepull=$2
support=$3
data=$4
python=/usr/bin/python3
zones=(modern.example signed.example)

failures=0
passes=0
fail() { echo "FAIL: $primary: $*" >&2; failures=$((failures + 1)); }
pass() { passes=$((passes + 1)); }

for program in /usr/sbin/knotd /usr/sbin/nsd /usr/sbin/yadifad kdig kzonecheck nsd-checkzone \
    ldns-read-zone ldns-verify-zone; do
    case $program in
    /usr/sbin/knotd) [ "$primary" = knot ] || continue ;;
    /usr/sbin/nsd) [ "$primary" = nsd ] || continue ;;
    /usr/sbin/yadifad) [ "$primary" = yadifa ] || continue ;;
    esac
    command -v "$program" >/dev/null || { echo "FAIL: $program is not installed" >&2; exit 1; }
done

work=$(mktemp -d /tmp/zp_modern_XXXXXX)
cleanup() {
    bash "$support/$primary.sh" stop "$work/primary" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

# The types this YADIFA reads only in the generic form.
yadifa_generic="HINFO CAA NAPTR DS DNSKEY RRSIG NSEC NSEC3 NSEC3PARAM CDS CDNSKEY TLSA SSHFP
    DNAME URI LOC HTTPS SVCB ZONEMD"
served_args=()
for zone in "${zones[@]}"; do
    if [ "$primary" = yadifa ]; then
        # shellcheck disable=SC2086
        "$python" "$support/generic_form.py" "$data/$zone.zone" "$zone" $yadifa_generic \
            >"$work/$zone.source"
    else
        cp "$data/$zone.zone" "$work/$zone.source"
    fi
    served_args+=("$zone" "$work/$zone.source")
done
case "$primary" in
knot) port=$(KNOT_LIFETIME=300 bash "$support/knot.sh" start "$work/primary" "${served_args[@]}") ;;
nsd) port=$(NSD_LIFETIME=300 bash "$support/nsd.sh" start "$work/primary" "${served_args[@]}") ;;
yadifa) port=$(YADIFA_LIFETIME=300 bash "$support/yadifa.sh" start "$work/primary" "${served_args[@]}") ;;
*) echo "usage: modern_primaries_test.sh knot|nsd|yadifa ZONEPULL SUPPORT_DIR DATA_DIR" >&2; exit 1 ;;
esac
mkdir -p "$work/etc"

# Runs zonepull on ZONE against the primary into FILE with the environment
# settings given and, behind --, options of its own; sets $status, its
# stderr in $work/err.
pull() {
    local zone=$1 file=$2 settings=() options=()
    shift 2
    while [ $# -gt 0 ] && [ "$1" != -- ]; do settings+=("$1"); shift; done
    [ $# -gt 0 ] && shift && options=("$@")
    set +e
    env -u ZONEPULL_PROFILE -u ZONEPULL_AXFR_MULTI "${settings[@]}" ETC="$work/etc" \
        ZONEPULL_TIMEOUT=10 "$zonepull" -z "$zone" -f "$file" -p "$port" "${options[@]}" \
        127.0.0.1 >"$work/out" 2>"$work/err" </dev/null
    status=$?
    set -e
}

expect_status() {
    local want=$1 what=$2
    if [ "$status" -eq "$want" ]; then pass; else fail "$what: status $status, wanted $want: $(tail -n 5 "$work/err")"; fi
    if compgen -G "$work/etc/NSXX*" >/dev/null; then fail "$what: temporary file left"; else pass; fi
}

# Runs a checker; a failure shows its last lines.
expect_loads() {
    local what=$1
    shift
    if "$@" >"$work/check" 2>&1; then pass; else fail "$what: $(tail -n 5 "$work/check")"; fi
}

# The records of a master file as ldns prints them, one canonical line each,
# sorted and without duplicates. With --axfr the file is kdig's AXFR output,
# whose last record, the closing SOA, is left out.
ldns_lines() {
    local file=$1 zone=$2
    if [ "${3:-}" = --axfr ]; then
        grep -v '^;' "$file" | awk NF | sed '$d' >"$work/ldns_in"
    else
        cp "$file" "$work/ldns_in"
    fi
    ldns-read-zone -c "$work/ldns_in" | grep -v '^;' | sort -u
}

# The stderr line the default profile gives for the records of kdig's AXFR
# outside its types: count by type, types in the order of their numbers.
expected_not_written() {
    local zone=$1 served=$2
    "$python" - "$zone" "$served" <<'PY'
import sys
import dns.rdatatype
written = {1, 2, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 100, 101, 102}
counts = {}
for line in open(sys.argv[2]):
    number = dns.rdatatype.from_text(line.split(" ")[3])
    if number not in written:
        counts[number] = counts.get(number, 0) + 1
if counts:
    parts = ", ".join("%s %d" % (dns.rdatatype.to_text(t), counts[t]) for t in sorted(counts))
    print("zonepull: zone %s: %d records not written: %s" % (sys.argv[1], sum(counts.values()), parts))
PY
}

for zone in "${zones[@]}"; do
    kdig @127.0.0.1 -p "$port" +tcp +time=5 "$zone" AXFR >"$work/$zone.kdig"
    "$python" "$support/zone_records.py" --whole kdig "$work/$zone.kdig" >"$work/$zone.served"
    # The primary serves every type of the zone's own file.
    "$python" "$support/zone_records.py" --whole master "$data/$zone.zone" "$zone" \
        --default-ttl 3600 >"$work/$zone.fixture"
    missing=$(comm -23 <(cut -d' ' -f4 "$work/$zone.fixture" | sort -u) \
        <(cut -d' ' -f4 "$work/$zone.served" | sort -u) | tr '\n' ' ')
    if [ -z "$missing" ]; then pass; else fail "$zone: the primary does not serve $missing"; fi

    # The modern profile: the whole zone.
    file=$work/$zone.modern
    pull "$zone" "$file" ZONEPULL_PROFILE=modern
    expect_status 1 "$zone, modern profile"
    if grep -q "not written" "$work/err"; then fail "$zone, modern profile: $(cat "$work/err")"; else pass; fi
    expect_loads "$zone: kzonecheck" kzonecheck -o "$zone" "$file"
    expect_loads "$zone: nsd-checkzone" nsd-checkzone "$zone" "$file"
    expect_loads "$zone: ldns-read-zone" ldns-read-zone "$file"
    # Without its $TTL lines, a record written without a TTL gets one that
    # no record of these zones has, and so shows in the comparison.
    grep -v '^\$TTL' "$file" >"$work/$zone.no_ttl" || true
    if "$python" "$support/zone_records.py" --whole master "$work/$zone.no_ttl" "$zone" \
        --default-ttl 2147483646 >"$work/$zone.pulled" 2>"$work/check" &&
        diff -u "$work/$zone.served" "$work/$zone.pulled" >"$work/diff"; then
        pass
    else
        fail "$zone, modern profile: records differ (dnspython): $(cat "$work/check"; head -n 20 "$work/diff")"
    fi
    if ldns_lines "$work/$zone.kdig" "$zone" --axfr >"$work/$zone.ldns_served" &&
        ldns_lines "$file" "$zone" >"$work/$zone.ldns_pulled" &&
        [ -s "$work/$zone.ldns_served" ] &&
        diff -u "$work/$zone.ldns_served" "$work/$zone.ldns_pulled" >"$work/diff"; then
        pass
    else
        fail "$zone, modern profile: records differ (ldns): $(head -n 20 "$work/diff")"
    fi
    if [ "$zone" = signed.example ]; then
        expect_loads "$zone: ldns-verify-zone" ldns-verify-zone "$file"
    fi

    # The default profile: the records outside its types are counted, and
    # with -q not.
    file=$work/$zone.default
    multi=ZONEPULL_AXFR_MULTI=1
    [ "$primary" = yadifa ] && multi=ZONEPULL_AXFR_MULTI=0
    pull "$zone" "$file" "$multi"
    expect_status 1 "$zone, default profile"
    want=$(expected_not_written "$zone" "$work/$zone.served")
    got=$(grep "records not written" "$work/err" || true)
    if [ -n "$want" ] && [ "${got%%;*}" = "$want" ]; then
        pass
    else
        fail "$zone, default profile: stderr line '$got', wanted '$want'"
    fi
    pull "$zone" "$file" "$multi" -- -q
    expect_status 1 "$zone, default profile, -q"
    if grep -q "not written" "$work/err"; then fail "$zone, -q: $(cat "$work/err")"; else pass; fi
done

# Serials: the modern profile compares them in RFC 1982 sequence space, the
# default one as plain numbers. A copy numbered 2^31 + 1 above the served
# serial is older than it in sequence space, though larger as a number.
zone=modern.example
file=$work/serial.db
serial=$(awk '$4 == "SOA" { print $7; exit }' "$work/$zone.kdig")
wrapped=$(( (serial + 2147483649) % 4294967296 ))
for run in "ZONEPULL_PROFILE=modern $wrapped 1" "ZONEPULL_PROFILE=modern $serial 0" \
    "ZONEPULL_PROFILE=modern $(( (serial + 1) % 4294967296 )) 0" \
    "ZONEPULL_PROFILE=modern $(( (serial + 2147483647) % 4294967296 )) 0" \
    "ZONEPULL_AXFR_MULTI=1 $wrapped 0" "ZONEPULL_AXFR_MULTI=1 $serial 0" \
    "ZONEPULL_AXFR_MULTI=1 $(( serial + 1 )) 0" "ZONEPULL_AXFR_MULTI=1 $(( serial - 1 )) 1"; do
    read -r setting held want <<<"$run"
    pull "$zone" "$file" "$setting" -- -s "$held"
    expect_status "$want" "$setting, served serial $serial, -s $held"
done

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
