#!/usr/bin/env bash
# The checks of a received zone against Knot DNS primaries on loopback:
#   - RFC 8976's example zones, pulled with ZONEPULL_ZONEMD=check and
#     =require: status 1, the file written;
#   - each with one change (a byte of a record, a record added, a record
#     removed, its digests changed) served by a first server, the zone
#     itself by a second: the first fails with its line, the second serves;
#     from the first alone the old zone file stays byte for byte;
#   - every verdict equal to ldns-verify-zone's and to dnspython's on the
#     zone text served;
#   - a zone signed with ZONEMD by ldns-signzone: it verifies with its own
#     DS (ZONEPULL_DNSSEC=full too); a wrong anchor, an expired signature
#     and a forged SOA RRSIG each fail with their line;
#   - with no check asked for, a zone whose digest does not match is taken
#     as today; an unknown ZONEPULL_ZONEMD value writes its line;
#   - zones crafted against the signature checks (400 keys of one tag; a
#     slow key under ZONEPULL_MAX_SECONDS=1) refused with their line.
#
#   zonemd_primary_test.sh ZONEPULL SUPPORT_DIR ZONES_DIR
set -euo pipefail

zonepull=$1
support=$2
zones=$3
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3

. "$support/check_lib.sh"
require_installed /usr/sbin/knotd
require_installed ldns-read-zone
require_installed ldns-verify-zone

make_work zonemd knot
mkdir -p "$work/etc"
bad_address=127.0.0.2
good_address=127.0.0.3
port=$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.3", 0)); print(s.getsockname()[1])')

# Starts a primary at ADDRESS (in $work/NAME) serving ZONE from FILE.
serve() {
    local name=$1 address=$2 zone=$3 file=$4
    KNOT_ADDRESS=$address KNOT_PORT=$port KNOT_LIFETIME=300 \
        bash "$support/knot.sh" start "$work/$name" "$zone" "$file" >/dev/null
}
stop_serving() { bash "$support/knot.sh" stop "$work/$1" >/dev/null 2>&1 || true; }
trap 'stop_serving bad; stop_serving good; remove_work' EXIT

# Pulls ZONE into $work/zone.db from the servers given, with the settings
# given before them (NAME=VALUE); sets $status.
pull() {
    local zone=$1
    shift
    local envs=() servers=()
    for arg in "$@"; do
        case "$arg" in *=*) envs+=("$arg") ;; *) servers+=("$arg") ;; esac
    done
    set +e
    env ZONEPULL_PROFILE=modern "${envs[@]}" ETC="$work/etc" ZONEPULL_TIMEOUT=10 \
        "$zonepull" -z "$zone" -f "$work/zone.db" -p "$port" "${servers[@]}" \
        >"$work/out" 2>"$work/err" </dev/null
    status=$?
    set -e
}

fresh_old_file() { printf 'old zone\n' >"$work/zone.db"; cp "$work/zone.db" "$work/before"; }

expect_line() {
    local line=$1 what=$2
    if grep -qxF "$line" "$work/err"; then pass; else fail "$what: no line \"$line\": $(cat "$work/err")"; fi
}

# The verdicts of the two tools on FILE: "ldns dnspython".
tool_verdicts() {
    local file=$1 origin=$2 ldns=fail
    ldns-verify-zone -Z "$file" >/dev/null 2>&1 && ldns=pass
    echo "$ldns $("$python" "$here/verdicts.py" "$file" "$origin")"
}

for example in simple:example. complex:example. multiple:example. root-servers:root-servers.net.; do
    name=${example%%:*}
    zone=${example#*:}
    ldns-read-zone "$zones/$name.zone" >"$work/$name.flat" 2>/dev/null
    "$python" "$here/mutate_zone.py" "$work/$name.flat" "$zone" none >"$work/$name.good"
    # A.3's record of scheme 241 carries a digest dnspython will not read.
    want_dnspython=pass
    [ "$name" = multiple ] && want_dnspython=unreadable
    verdicts=$(tool_verdicts "$work/$name.good" "$zone")
    if [ "$verdicts" = "pass $want_dnspython" ]; then pass; else fail "$name: tools say $verdicts"; fi
    serve good "$good_address" "$zone" "$work/$name.good"
    for mode in check require; do
        fresh_old_file
        pull "$zone" ZONEPULL_ZONEMD=$mode "$good_address"
        expect_status 1 "$name, $mode"
        if grep -q ZONEMD "$work/zone.db"; then pass; else fail "$name, $mode: zone not written"; fi
    done
    cp "$work/zone.db" "$work/$name.pulled"
    for change in byte added removed digest; do
        "$python" "$here/mutate_zone.py" "$work/$name.flat" "$zone" "$change" >"$work/$name.$change"
        want_dnspython=fail
        [ "$name" = multiple ] && want_dnspython=unreadable
        verdicts=$(tool_verdicts "$work/$name.$change" "$zone")
        if [ "$verdicts" = "fail $want_dnspython" ]; then pass; else fail "$name, $change: tools say $verdicts"; fi
        serve bad "$bad_address" "$zone" "$work/$name.$change"
        failed_line="ZONEMD check failed from $bad_address, zone $zone: digest does not match the ZONEMD record"
        fresh_old_file
        pull "$zone" ZONEPULL_ZONEMD=check "$bad_address" "$good_address"
        expect_status 1 "$name, $change, then the zone itself"
        expect_line "$failed_line" "$name, $change"
        if cmp -s "$work/zone.db" "$work/$name.pulled"; then pass; else fail "$name, $change: not the second server's zone"; fi
        fresh_old_file
        pull "$zone" ZONEPULL_ZONEMD=require "$bad_address"
        if [ "$status" -ne 1 ]; then pass; else fail "$name, $change: status 1 from the changed zone alone"; fi
        expect_line "$failed_line" "$name, $change alone"
        if cmp -s "$work/zone.db" "$work/before"; then pass; else fail "$name, $change: old zone file changed"; fi
        if compgen -G "$work/etc/NSXX*" >/dev/null; then fail "$name, $change: temporary file left"; else pass; fi
        stop_serving bad
    done
    stop_serving good
done

# Without a check the changed zone is taken as today, in both profiles
# (the default one passes the ZONEMD record over); an unknown value says so.
serve bad "$bad_address" example. "$work/simple.digest"
fresh_old_file
pull example. "$bad_address"
expect_status 1 "no check"
fresh_old_file
pull example. ZONEPULL_ZONEMD=maybe "$bad_address"
expect_status 1 "unknown ZONEPULL_ZONEMD"
expect_line 'zonepull: ZONEPULL_ZONEMD: unknown value "maybe"; no ZONEMD check' "unknown ZONEPULL_ZONEMD"
fresh_old_file
pull example. ZONEPULL_PROFILE=seed ZONEPULL_AXFR_MULTI=1 ZONEPULL_ZONEMD=check "$bad_address"
if [ "$status" -ne 1 ]; then pass; else fail "default profile: a changed digest taken"; fi
stop_serving bad
serve bad "$bad_address" example. "$work/simple.good"
pull example. ZONEPULL_PROFILE=seed ZONEPULL_AXFR_MULTI=1 ZONEPULL_ZONEMD=require "$bad_address"
expect_status 1 "default profile, the zone itself"
stop_serving bad

# The signed zone.
ldns-read-zone "$zones/signed.zone" >"$work/signed.flat" 2>/dev/null
serve good "$good_address" example. "$work/signed.flat"
for full in off full; do
    fresh_old_file
    pull example. ZONEPULL_ZONEMD=require ZONEPULL_TRUST_ANCHOR="$zones/signed.ds" ZONEPULL_DNSSEC=$full \
        "$good_address"
    expect_status 1 "signed zone, its own DS, DNSSEC $full"
done
signed_failures=(
    "wrong anchor|ZONEPULL_TRUST_ANCHOR=$zones/other.ds|no key matching the trust anchor"
    "expired|ZONEPULL_DNSSEC_TIME=20370101000000|signature expired, DNSKEY of example."
)
for case in "${signed_failures[@]}"; do
    IFS='|' read -r what setting reason <<<"$case"
    fresh_old_file
    pull example. ZONEPULL_ZONEMD=require ZONEPULL_TRUST_ANCHOR="$zones/signed.ds" "$setting" "$good_address"
    if [ "$status" -ne 1 ]; then pass; else fail "signed zone, $what: status 1"; fi
    expect_line "DNSSEC check failed from $good_address, zone example.: $reason" "signed zone, $what"
    if cmp -s "$work/zone.db" "$work/before"; then pass; else fail "signed zone, $what: old file changed"; fi
done
stop_serving good
# A forged SOA RRSIG: one digit of its signature changed.
awk -F'\t' 'BEGIN { OFS = "\t" } $4 == "RRSIG" && $5 ~ /^SOA / && !done {
        n = length($5); c = substr($5, n - 2, 1); r = c == "A" ? "B" : "A"
        $5 = substr($5, 1, n - 3) r substr($5, n - 1); done = 1 } { print }' \
    "$work/signed.flat" >"$work/signed.forged"
if ! cmp -s "$work/signed.flat" "$work/signed.forged"; then pass; else fail "no SOA RRSIG to forge"; fi
serve bad "$bad_address" example. "$work/signed.forged"
fresh_old_file
pull example. ZONEPULL_ZONEMD=require ZONEPULL_TRUST_ANCHOR="$zones/signed.ds" "$bad_address"
if [ "$status" -ne 1 ]; then pass; else fail "forged SOA RRSIG: status 1"; fi
expect_line "DNSSEC check failed from $bad_address, zone example.: bad signature, SOA of example." "forged SOA RRSIG"
if cmp -s "$work/zone.db" "$work/before"; then pass; else fail "forged SOA RRSIG: old file changed"; fi
if ldns-verify-zone -k "$zones/signed.ds" "$work/signed.forged" >/dev/null 2>&1; then
    fail "ldns-verify-zone takes the forged SOA RRSIG"
else
    pass
fi
stop_serving bad

# Zones crafted against the signature checks (keys made for this run): 400
# keys of one tag is refused by the bound on the keys tried; a key whose
# every check is slow, some seconds of checks, by ZONEPULL_MAX_SECONDS=1,
# the check cut short at the deadline.
"$python" "$here/keytrap_zone.py" "$work/many-keys" --colliding 400 --names 50
"$python" "$here/keytrap_zone.py" "$work/slow-key" --slow-rsa --names 300
crafted=(
    "many-keys||more than 4 keys of the signature's key tag and algorithm, none of the first 4 verifying it, SOA of keytrap.example."
    "slow-key|ZONEPULL_MAX_SECONDS=1|the checks passed ZONEPULL_MAX_SECONDS, 1 second"
)
for case in "${crafted[@]}"; do
    IFS='|' read -r what setting reason <<<"$case"
    serve bad "$bad_address" keytrap.example. "$work/$what/zone"
    fresh_old_file
    pull keytrap.example. ZONEPULL_TRUST_ANCHOR="$work/$what/ds" ZONEPULL_DNSSEC=full ${setting:+"$setting"} \
        "$bad_address"
    expect_status 2 "$what"
    expect_line "DNSSEC check failed from $bad_address, zone keytrap.example.: $reason" "$what"
    if cmp -s "$work/zone.db" "$work/before"; then pass; else fail "$what: old file changed"; fi
    # Without the bound that refused it, the zone itself is good.
    if [ -n "$setting" ]; then
        fresh_old_file
        pull keytrap.example. ZONEPULL_TRUST_ANCHOR="$work/$what/ds" ZONEPULL_DNSSEC=full "$bad_address"
        expect_status 1 "$what, no time bound"
    fi
    stop_serving bad
done

report
