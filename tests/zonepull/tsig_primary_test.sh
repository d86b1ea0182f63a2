#!/usr/bin/env bash
# zonepull with ZONEPULL_TSIG_KEY against a real primary (Knot DNS, NSD or
# YADIFA) on loopback that allows transfers only to queries signed with the
# key, for each algorithm given:
#   - the right key: status 1, and the file reads back as the records that
#     `kdig -y` pulls;
#   - for the first algorithm also: no key (the RCODE line, status 2), a
#     wrong secret (the BADSIG line, status 2), an unknown key name (the
#     BADKEY line, status 2), a key file others may read (status 3, no
#     server asked); each failure leaves the old zone byte for byte; the
#     key file as a key clause: for Knot the output of `keymgr -t` as it
#     prints it (the primary then uses keymgr's secret), for the others an
#     nsd.conf key clause with the values quoted;
#   - no run leaves a temporary file, or prints the secret;
#   - libcrypto is loaded by the runs with a key, and by none without one
#     (the dynamic loader's own log of each run, LD_DEBUG=libs).
# Knot and NSD sign every transfer message; YADIFA signs every 99th, so its
# runs check the chaining over unsigned messages (RFC 8945 section 5.3.1).
#
#   tsig_primary_test.sh knot|nsd|yadifa ZONEPULL SUPPORT_DIR ALGORITHM...
set -euo pipefail

primary=$1
zonepull=$2
support=$3
shift 3
algorithms=("$@")
python=/usr/bin/python3
zone=tsig.example
records=3000

. "$support/check_lib.sh"

case "$primary" in
knot) daemon=/usr/sbin/knotd ;;
nsd) daemon=/usr/sbin/nsd ;;
yadifa) daemon=/usr/sbin/yadifad ;;
*) echo "usage: tsig_primary_test.sh knot|nsd|yadifa ZONEPULL SUPPORT_DIR ALGORITHM..." >&2; exit 1 ;;
esac
require_installed "$daemon"
require_installed kdig
[ "$primary" != knot ] || require_installed keymgr

make_work tsig "$primary"

"$python" "$support/gen_zone.py" "$zone" "$records" 2026122301 >"$work/source.zone"
mkdir -p "$work/etc"
zone_file=$work/$zone.db

# A fresh secret of 32 random bytes, in base64.
new_secret() { head -c 32 /dev/urandom | base64; }

# Starts the primary with the key; sets $port.
start_primary() {
    local key=$1
    bash "$support/$primary.sh" stop "$work/primary" >/dev/null 2>&1 || true
    rm -rf "$work/primary"
    case "$primary" in
    knot) port=$(KNOT_LIFETIME=300 KNOT_TSIG_KEY=$key bash "$support/knot.sh" start "$work/primary" "$zone" "$work/source.zone") ;;
    nsd) port=$(NSD_LIFETIME=300 NSD_TSIG_KEY=$key bash "$support/nsd.sh" start "$work/primary" "$zone" "$work/source.zone") ;;
    yadifa) port=$(YADIFA_LIFETIME=300 YADIFA_TSIG_KEY=$key bash "$support/yadifa.sh" start "$work/primary" "$zone" "$work/source.zone") ;;
    esac
}

# Writes a key file of mode 600 (or $2).
key_file() {
    printf '# made for the test\n%s\n' "$1" >"$work/key"
    chmod "${2:-600}" "$work/key"
}

# Runs zonepull with the key file (none when $1 is "-") at -d $2; sets $status.
# YADIFA sends one record a message, the others many. The loader logs the
# libraries the run sets up to $work/ld.PID.
pull() {
    local key=$1 level=$2 env=(env -u ZONEPULL_TSIG_KEY -u ZONEPULL_AXFR_MULTI ETC="$work/etc" ZONEPULL_TIMEOUT=10
                               LD_DEBUG=libs LD_DEBUG_OUTPUT="$work/ld")
    rm -f "$work"/ld.*
    [ "$key" != - ] && env+=(ZONEPULL_TSIG_KEY="$key")
    [ "$primary" != yadifa ] && env+=(ZONEPULL_AXFR_MULTI=1)
    printf 'old zone\n' >"$zone_file"
    set +e
    "${env[@]}" "$zonepull" -z "$zone" -f "$zone_file" -p "$port" -d "$level" 127.0.0.1 \
        >"$work/out" 2>"$work/err" </dev/null
    status=$?
    set -e
    if compgen -G "$work/etc/NSXX*" >/dev/null; then fail "$what: temporary file left"; else pass; fi
    if grep -qF "$secret" "$work/out" "$work/err"; then fail "$what: the secret was printed"; else pass; fi
}

expect_status() {
    if [ "$status" -eq "$1" ]; then pass; else fail "$what: status $status, wanted $1: $(tail -n 5 "$work/err")"; fi
}

expect_line() {
    if grep -qE "$1" "$work/err"; then pass; else fail "$what: no line like '$1': $(tail -n 5 "$work/err")"; fi
}

# Whether the last pull set up libcrypto.
loaded_crypto() { grep -qsE 'calling init: .*/libcrypto\.so' "$work"/ld.*; }

expect_old_zone() {
    if [ "$(cat "$zone_file")" = "old zone" ]; then pass; else fail "$what: the old zone changed"; fi
}

first=1
# Writes the key clause of $algorithm, xfr.key and $secret as $work/key:
# keymgr's own output for Knot, an nsd.conf clause for the others.
clause_file() {
    if [ "$primary" = knot ]; then
        cp "$work/keymgr.txt" "$work/key"
    else
        printf 'key:\n\tname: "xfr.key"\n\talgorithm: %s\n\tsecret: "%s"\n' "$algorithm" "$secret" >"$work/key"
    fi
    chmod 600 "$work/key"
}

for algorithm in "${algorithms[@]}"; do
    secret=$(new_secret)
    if [ $first -eq 1 ] && [ "$primary" = knot ]; then
        keymgr -t xfr.key "$algorithm" >"$work/keymgr.txt"
        secret=$(sed -n 's/^ *secret: *//p' "$work/keymgr.txt")
    fi
    key="$algorithm:xfr.key:$secret"
    start_primary "$key"

    what="$primary $algorithm, right key"
    key_file "$key"
    pull "$work/key" 1
    expect_status 1
    expect_line "^TSIG key xfr.key, $algorithm\$"
    if loaded_crypto; then pass; else fail "$what: libcrypto was not loaded"; fi
    kdig @127.0.0.1 -p "$port" -y "$key" +tcp +time=10 "$zone" AXFR >"$work/kdig.txt"
    "$python" "$support/zone_records.py" master "$zone_file" "$zone" >"$work/pulled" 2>/dev/null || true
    "$python" "$support/zone_records.py" --written-types kdig "$work/kdig.txt" >"$work/served" 2>/dev/null || true
    served=$(wc -l <"$work/served")
    if [ "$served" -ge "$records" ]; then pass; else fail "$what: kdig -y shows only $served records"; fi
    if diff -u "$work/served" "$work/pulled" >"$work/diff"; then pass; else fail "$what: records differ: $(head -n 10 "$work/diff")"; fi

    [ $first -eq 1 ] || continue
    first=0

    what="$primary $algorithm, key clause"
    clause_file
    pull "$work/key" 1
    expect_status 1
    expect_line "^TSIG key xfr.key, $algorithm\$"
    if cmp -s "$work/pulled" <("$python" "$support/zone_records.py" master "$zone_file" "$zone" 2>/dev/null); then
        pass
    else
        fail "$what: the records differ from the key line's pull"
    fi

    what="$primary, no key"
    pull - 0
    expect_status 2
    expect_line "^rcode [A-Z]+ to (SOA|AXFR) query from 127\.0\.0\.1, zone $zone\$"
    expect_old_zone
    if loaded_crypto; then fail "$what: libcrypto was loaded without a key"; else pass; fi

    what="$primary, wrong secret"
    key_file "$algorithm:xfr.key:$(new_secret)"
    pull "$work/key" 0
    expect_status 2
    expect_line "^TSIG failed from 127\.0\.0\.1, zone $zone: BADSIG\$"
    expect_old_zone

    what="$primary, unknown key name"
    key_file "$algorithm:other.key:$secret"
    pull "$work/key" 0
    expect_status 2
    expect_line "^TSIG failed from 127\.0\.0\.1, zone $zone: BADKEY\$"
    expect_old_zone

    what="$primary, key file others may read"
    key_file "$key" 644
    pull "$work/key" 2
    expect_status 3
    expect_line "^zonepull: TSIG key file $work/key: readable by group or others"
    if grep -q "connecting to server" "$work/err"; then fail "$what: a server was asked"; else pass; fi
    expect_old_zone
done

report
