#!/usr/bin/env bash
# docs/examples/refresh-loop.sh with the real programs: the example zone from
# a loopback YADIFA primary, zonepull pulling it, srvpoke posting to semwatch
# (standing in for the daemon) on a private set of semaphores.
# Round one pulls the zone and posts -HUP; round two reads the serial from the
# file zonepull wrote and finds the zone up to date.
#   refresh_loop_yadifa_test.sh SOURCE_DIR ZONEPULL SRVPOKE SEMWATCH
set -u
[ $# -eq 4 ] || { echo "usage: refresh_loop_yadifa_test.sh SOURCE_DIR ZONEPULL SRVPOKE SEMWATCH" >&2; exit 2; }
source=$1 zonepull=$2 srvpoke=$3 semwatch=$4
loop=$source/docs/examples/refresh-loop.sh
zone=demo.example
work=$(mktemp -d)
export SRVPOKE_SEM_PREFIX=rloop$$
watch_pid=
cleanup() {
    [ -z "$watch_pid" ] || kill -TERM "$watch_pid" 2>/dev/null
    [ -z "$watch_pid" ] || wait "$watch_pid" 2>/dev/null
    bash "$source/tests/support/yadifa.sh" stop "$work/primary"
    rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

port=$(YADIFA_LIFETIME=120 bash "$source/tests/support/yadifa.sh" start "$work/primary" \
    "$zone" "$source/examples/$zone.zone") || { echo "FAIL: the primary did not start" >&2; exit 1; }

"$semwatch" -t 60 >"$work/semwatch.out" 2>&1 &
watch_pid=$!
for _ in $(seq 1 100); do
    grep -q '^ready' "$work/semwatch.out" && break
    sleep 0.1
done
grep -q '^ready' "$work/semwatch.out" || { echo "FAIL: semwatch is not ready: $(cat "$work/semwatch.out")" >&2; exit 1; }

mkdir "$work/zones"
zone_file=$work/zones/$zone.zone
run_loop() {
    local status=0
    (unset ETC; ZONEPULL=$zonepull SRVPOKE=$srvpoke ZONEPULL_TIMEOUT=10 timeout 60 \
        sh "$loop" -n 1 -p "$port" -z "$zone" -f "$zone_file" 127.0.0.1) 2>>"$work/log" || status=$?
    return $status
}

status=0
run_loop || status=$?
[ "$status" -eq 1 ] || fail "round one: status $status, expected 1; log: $(cat "$work/log")"
grep -q "new zone file (serial 2026122201), daemon told to reload; next check in 3600s" "$work/log" ||
    fail "round one log: $(cat "$work/log")"
grep -q 'SOA' "$zone_file" 2>/dev/null || fail "no zone file with an SOA record"
for _ in $(seq 1 50); do
    grep -q '^post -HUP' "$work/semwatch.out" && break
    sleep 0.1
done
grep -q '^post -HUP \\SEM32\\NSONHUP count=1$' "$work/semwatch.out" ||
    fail "semwatch saw no -HUP: $(cat "$work/semwatch.out")"
[ -z "$(find "$work/zones" -name 'NSXX*')" ] || fail "a temporary file was left in the zone directory"

status=0
run_loop || status=$?
[ "$status" -eq 0 ] || fail "round two: status $status, expected 0; log: $(cat "$work/log")"
grep -q "up to date at serial 2026122201" "$work/log" || fail "round two log: $(cat "$work/log")"
[ "$(grep -c '^post' "$work/semwatch.out")" -eq 1 ] || fail "more than one post: $(cat "$work/semwatch.out")"

exit $failed
