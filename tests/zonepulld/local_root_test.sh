#!/usr/bin/env bash
# The guide "Keeping a local copy of the root zone" walked end to end, on
# loopback: a root zone of a fixed date (signed here, valid in January 2026,
# with a SHA-384 ZONEMD) served by a local NSD; zonepulld --once . with the
# guide's conf (the digest required, the key-signing key's DS as the trust
# anchor, ZONEPULL_DNSSEC_TIME inside that month, ZONE_FILE_MODE=0644, the
# resolver's reload); and Unbound answering from the file through its
# auth-zone for ".", validating with the same anchor at that date (its
# val-override-date): AD set on the root's SOA, a DS it holds and a name it
# denies. Then a new serial reaches the resolver through the reload, and a
# zone signed with a key the anchor does not name is refused and the copy
# served stays. As root, Unbound runs as its own user, so it reads the file
# only through ZONE_FILE_MODE; the mode is checked in any case.
# Nothing is asked of a server off this machine: the root hints name
# 127.0.0.1 only, which the resolver does not query, and fallback is off.
#   local_root_test.sh SOURCE_DIR ZONEPULLD ZONEPULL
set -u
[ $# -eq 3 ] || { echo "usage: local_root_test.sh SOURCE_DIR ZONEPULLD ZONEPULL" >&2; exit 2; }
source=$1 zonepulld=$2 zonepull=$3
for tool in ldns-keygen ldns-signzone kdig /usr/sbin/nsd /usr/sbin/unbound /usr/sbin/unbound-control; do
    command -v "$tool" >/dev/null || { echo "local_root_test: $tool is not installed (tools/deps.sh)" >&2; exit 1; }
done
. "$source/tests/support/primary_lib.sh"

work=$(mktemp -d)
chmod 755 "$work"
cleanup() {
    bash "$source/tests/support/nsd.sh" stop "$work/primary" >/dev/null 2>&1
    stop_wrapped "$work/resolver"
    rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
step() { echo "== $*"; }

# The signatures' month, and the time zonepull and the resolver check them at.
inception=20260101000000 expiration=20260201000000 check_time=20260115000000

# ---- the root zone, signed -------------------------------------------------
mkdir -p "$work/keys" "$work/other-keys"
(cd "$work/keys" && ldns-keygen -a ECDSAP256SHA256 -k . >/dev/null && ldns-keygen -a ECDSAP256SHA256 . >/dev/null)
(cd "$work/other-keys" && ldns-keygen -a ECDSAP256SHA256 -k . >/dev/null && ldns-keygen -a ECDSAP256SHA256 . >/dev/null)
key_of() { grep -l "DNSKEY[[:space:]]*$2 3 13" "$1"/K*.key | sed 's/\.key$//'; }
# The anchor as dns-root-data ships it: the DS of the key-signing key.
cp "$(key_of "$work/keys" 257).ds" "$work/root.ds"

# root_zone SERIAL KEYDIR [TLD]: the zone signed with the keys of KEYDIR.
root_zone() {
    local serial=$1 keys=$2 extra=${3:-}
    {
        printf '.\t86400\tIN\tSOA\ta.root-servers.test. nstld.root.test. %s 1800 900 604800 86400\n' "$serial"
        printf '.\t518400\tIN\tNS\ta.root-servers.test.\n'
        printf 'a.root-servers.test.\t518400\tIN\tA\t127.0.0.1\n'
        for tld in test example $extra; do
            printf '%s.\t172800\tIN\tNS\tns1.%s.\n' "$tld" "$tld"
            printf 'ns1.%s.\t172800\tIN\tA\t127.0.0.2\n' "$tld"
            printf '%s.\t86400\tIN\tDS\t12345 13 2 %064d\n' "$tld" 7
        done
    } >"$work/root.unsigned"
    ldns-signzone -t 0 -z 1:1 -i "$inception" -e "$expiration" -o . -f "$work/root.$serial" \
        "$work/root.unsigned" "$(key_of "$keys" 257)" "$(key_of "$keys" 256)" </dev/null ||
        { echo "FAIL: ldns-signzone" >&2; exit 1; }
    echo "$work/root.$serial"
}

# ---- the primary -----------------------------------------------------------
step "a local primary serving the signed root zone"
zone1=$(root_zone 2026011501 "$work/keys")
port=$(NSD_LIFETIME=120 bash "$source/tests/support/nsd.sh" start "$work/primary" . "$zone1") ||
    { echo "FAIL: the primary did not start" >&2; exit 1; }
# serve FILE SERIAL: the primary loads FILE and answers with SERIAL.
serve() {
    cp "$1" "$work/primary/zones/root.zone"
    kill -HUP "$(cat "$work/primary/nsd.pid")"
    for _ in $(seq 1 100); do
        [ "$(kdig @127.0.0.1 -p "$port" +short . SOA | awk '{print $3}')" = "$2" ] && return 0
        sleep 0.1
    done
    fail "the primary does not serve serial $2"
}

# ---- the resolver ----------------------------------------------------------
mkdir -p "$work/resolver" "$work/zones" "$work/conf" "$work/state"
chmod 755 "$work/resolver" "$work/zones"
user=unbound
if [ "$(id -u)" -ne 0 ]; then
    user=""
    echo "local_root_test: not root, so Unbound runs as this user; the zone file's mode is checked with stat alone"
fi
resolver_port=$(free_port)
printf '.\t3600000\tNS\ta.root-servers.test.\na.root-servers.test.\t3600000\tA\t127.0.0.1\n' >"$work/resolver/hints"
cat >"$work/resolver/unbound.conf" <<CONF
server:
    interface: 127.0.0.1@$resolver_port
    port: $resolver_port
    do-ip6: no
    username: "$user"
    chroot: ""
    directory: "$work/resolver"
    pidfile: "$work/resolver/unbound.pid"
    logfile: ""
    use-syslog: no
    verbosity: 1
    access-control: 127.0.0.0/8 allow
    root-hints: "$work/resolver/hints"
    trust-anchor-file: "$work/root.ds"
    val-override-date: "$check_time"
    trust-anchor-signaling: no
auth-zone:
    name: "."
    zonefile: "$work/zones/root.zone"
    for-downstream: no
    for-upstream: yes
    fallback-enabled: no
remote-control:
    control-enable: yes
    control-interface: "$work/resolver/unbound.ctl"
    control-use-cert: no
CONF

# ---- zonepulld's conf, as the guide has it (the root servers replaced) -----
cat >"$work/conf/root.conf" <<CONF
ZONE=.
ZONE_FILE=$work/zones/root.zone
SERVERS=127.0.0.1
PORT=$port
ZONEPULL_ZONEMD=require
ZONEPULL_TRUST_ANCHOR=$work/root.ds
ZONEPULL_DNSSEC_TIME=$check_time
ZONE_FILE_MODE=0644
CONF
once() {
    "$zonepulld" --conf-dir "$work/conf" --state-dir "$work/state" --zonepull "$zonepull" --once . \
        >"$work/once.log" 2>&1
}

step "zonepulld --once . : the first copy, checked and made readable"
once; status=$?
[ "$status" -eq 0 ] || fail "zonepulld --once . exits $status: $(cat "$work/once.log")"
grep -qx "zonepulld: \.: new zone file (serial 2026011501)" "$work/once.log" ||
    fail "no line of the new file: $(cat "$work/once.log")"
[ "$(stat -c %a "$work/zones/root.zone" 2>/dev/null)" = 644 ] || fail "the zone file is not 0644: $(ls -l "$work/zones")"
[ -f "$work/state/zonepulld/..state" ] || fail "no state file ..state: $(ls -a "$work/state/zonepulld")"
shown=$("$zonepulld" status --state-dir "$work/state" .)
case $shown in ". ok; serial 2026011501 on disk, 2026011501 live; "*) ;; *) fail "status: $shown" ;; esac

step "the resolver started on the copy; the reload added to the conf"
echo "RELOAD_COMMAND=\"/usr/sbin/unbound-control -c $work/resolver/unbound.conf auth_zone_reload .\"" \
    >>"$work/conf/root.conf"
/usr/sbin/unbound-checkconf "$work/resolver/unbound.conf" >/dev/null || fail "unbound-checkconf: the test's conf"
start_wrapped "$work/resolver" 120 "$work/resolver/unbound.out" "$resolver_port" \
    /usr/sbin/unbound -d -c "$work/resolver/unbound.conf"
for _ in $(seq 1 100); do
    [ -S "$work/resolver/unbound.ctl" ] && break
    sleep 0.1
done
[ -S "$work/resolver/unbound.ctl" ] || { cat "$work/resolver/unbound.out" >&2; fail "unbound did not start"; exit 1; }

# ask NAME TYPE: the resolver's answer, with DNSSEC records asked for.
ask() { kdig @127.0.0.1 -p "$resolver_port" +dnssec +time=2 +retry=0 "$1" "$2" 2>&1; }
# answers NAME TYPE STATUS: it answers with STATUS and AD set.
answers_validated() {
    local answer
    answer=$(ask "$1" "$2")
    grep -q "status: $3" <<<"$answer" && grep -Eq "^;; Flags:.* ad[ ;]" <<<"$answer" ||
        fail "$1 $2: not $3 with AD set: $answer"
}

answers_validated . SOA NOERROR
grep -q "2026011501" <<<"$(ask . SOA)" || fail "the resolver does not answer the serial pulled: $(ask . SOA)"
answers_validated example. DS NOERROR
answers_validated no-such-tld. A NXDOMAIN

step "a new serial reaches the resolver through the reload"
serve "$(root_zone 2026011502 "$work/keys" added)" 2026011502
once; status=$?
[ "$status" -eq 0 ] || fail "the second pull exits $status: $(cat "$work/once.log")"
grep -q "^zonepulld: \.: new zone file (serial 2026011502), reloaded: /usr/sbin/unbound-control" "$work/once.log" ||
    fail "no line of the new file and the reload: $(cat "$work/once.log")"
answers_validated added. DS NOERROR  # a TLD only the new serial has

step "a zone signed with a key the anchor does not name is refused; the copy served stays"
serve "$(root_zone 2026011503 "$work/other-keys")" 2026011503
once; status=$?
[ "$status" -ne 0 ] || fail "a zone of another key was taken: $(cat "$work/once.log")"
grep -q "DNSSEC check failed from 127.0.0.1, zone \." "$work/once.log" ||
    fail "no line of the failed check: $(cat "$work/once.log")"
grep -Eq "(^|[[:space:]])2026011502[[:space:]]" "$work/zones/root.zone" && ! grep -q 2026011503 "$work/zones/root.zone" ||
    fail "the zone file changed: $(head -n 3 "$work/zones/root.zone")"
answers_validated added. DS NOERROR

if [ "$failed" -ne 0 ]; then
    tail -n 20 "$work/resolver/unbound.out" >&2 2>/dev/null
else
    echo "local_root_test: ok"
fi
exit "$failed"
