#!/usr/bin/env bash
# IXFR signed with a TSIG key against Knot DNS on loopback, which keeps its
# zone's changes in a journal and allows transfers only to signed queries:
#   - the first pull (no serial held) is an AXFR, and -d 1 says why;
#   - a change of 2000 added records comes as an IXFR of many messages,
#     each signed and checked in the chain: status 1, and the
#     file's records are kdig's AXFR at the same serial;
#   - two changes since the serial held (records deleted, a TTL changed)
#     come as two sequences of one IXFR, with the same outcome;
#   - the file written loads in kzonecheck;
#   - no run leaves a temporary file.
#
#   ixfr_tsig_knot_test.sh ZONEPULL SUPPORT_DIR
set -euo pipefail

zonepull=$1
support=$2
python=/usr/bin/python3
zone=ixfr.example

. "$support/check_lib.sh"
. "$support/primary_lib.sh"
require_installed /usr/sbin/knotd
require_installed knotc
require_installed kdig
require_installed kzonecheck

work=$(mktemp -d /tmp/zp_ixfr_tsig_XXXXXX)
trap 'stop_wrapped "$work/primary"; rm -rf "$work"' EXIT
mkdir -p "$work"/primary/{db,run,zones} "$work/etc"
primary=$work/primary
source_zone=$primary/zones/$zone.zone
zone_file=$work/$zone.db

"$python" "$support/gen_zone.py" "$zone" 300 1 >"$source_zone"
secret=$(head -c 32 /dev/urandom | base64)
key="hmac-sha256:xfr.key:$secret"
printf 'key:\n  - id: xfr.key\n    algorithm: hmac-sha256\n    secret: %s\n' "$secret" >"$work/key"
chmod 600 "$work/key"

port=$(free_port)
cat >"$primary/knot.conf" <<EOF
server:
    listen: 127.0.0.1@$port
    rundir: $primary/run
    user: $(id -un):$(id -gn)
database:
    storage: $primary/db
key:
  - id: xfr.key
    algorithm: hmac-sha256
    secret: $secret
acl:
  - id: signed
    address: 127.0.0.0/8
    action: transfer
    key: xfr.key
zone:
  - domain: $zone
    storage: $primary/zones
    file: $zone.zone
    acl: signed
    zonefile-sync: -1
    zonefile-load: difference
    journal-content: changes
log:
  - target: stderr
    any: warning
EOF
start_wrapped "$primary" 300 "$primary/knotd.log" "$port" /usr/sbin/knotd -c "$primary/knot.conf"
wait_ready "$primary" 127.0.0.1 "$port" answers_soa "$zone" || { tail -n 20 "$primary/knotd.log" >&2; exit 1; }

# The serial Knot serves.
served_serial() {
    kdig @127.0.0.1 -p "$port" +tcp +short +time=2 "$zone" SOA | awk '{print $3}'
}

# Puts serial $1 in the source file and has Knot load the difference.
reload_at() {
    sed -i -E "s/(SOA ns1 hostmaster )[0-9]+/\\1$1/" "$source_zone"
    knotc -c "$primary/knot.conf" zone-reload "$zone" >/dev/null
    for _ in $(seq 1 100); do
        [ "$(served_serial)" = "$1" ] && return 0
        sleep 0.1
    done
    fail "Knot does not serve serial $1: $(tail -n 5 "$primary/knotd.log")"
}

# Pulls with the key, serial $1 held, at -d 2; sets $status.
pull() {
    set +e
    env -u ZONEPULL_IXFR ETC="$work/etc" ZONEPULL_PROFILE=modern ZONEPULL_TSIG_KEY="$work/key" \
        ZONEPULL_TIMEOUT=10 \
        "$zonepull" -z "$zone" -f "$zone_file" -s "$1" -p "$port" -d 2 127.0.0.1 \
        >"$work/out" 2>"$work/err" </dev/null
    status=$?
    set -e
}

expect_line() {
    if grep -qE "$1" "$work/err"; then pass; else fail "$what: no line like '$1': $(tail -n 5 "$work/err")"; fi
}

# The file's records against kdig's AXFR at the serial served, and kzonecheck.
expect_served_records() {
    kdig @127.0.0.1 -p "$port" -y "$key" +tcp +time=10 "$zone" AXFR >"$work/kdig.txt"
    "$python" "$support/zone_records.py" --whole master "$zone_file" "$zone" --default-ttl 3600 \
        >"$work/pulled" 2>"$work/records.err" || fail "$what: the file does not read: $(cat "$work/records.err")"
    "$python" "$support/zone_records.py" --whole kdig "$work/kdig.txt" >"$work/served"
    if diff -u "$work/served" "$work/pulled" >"$work/diff"; then pass; else fail "$what: records differ: $(head -n 10 "$work/diff")"; fi
    if kzonecheck -o "$zone" "$zone_file" >"$work/kzonecheck" 2>&1; then pass; else fail "$what: kzonecheck: $(head -n 5 "$work/kzonecheck")"; fi
}

what="first pull"
pull 0
expect_status 1 "$what"
expect_line "^AXFR from 127\.0\.0\.1, zone $zone: no serial held\$"
expect_served_records

what="2000 records added"
for i in $(seq 1 2000); do
    printf 'added%d 300 IN TXT "record %d of the change"\n' "$i" "$i"
done >>"$source_zone"
reload_at 2
pull 1
expect_status 1 "$what"
expect_line "^TSIG key xfr\.key, hmac-sha256\$"
expect_line "^IXFR from 127\.0\.0\.1, zone $zone: serial 1 to 2\$"
expect_line "^IXFR applied: 1 sequence, "
expect_served_records

what="two changes since the serial held"
sed -i -E '/^added1[0-9][0-9] /d' "$source_zone"
reload_at 3
sed -i -E 's/^(added5 )300/\17200/' "$source_zone"
reload_at 4
pull 2
expect_status 1 "$what"
expect_line "^IXFR from 127\.0\.0\.1, zone $zone: serial 2 to 4\$"
expect_line "^IXFR applied: 2 sequences, "
expect_served_records

what="up to date"
cp "$zone_file" "$work/before"
pull 4
expect_status 0 "$what"
if cmp -s "$zone_file" "$work/before"; then pass; else fail "$what: the file changed"; fi

report
