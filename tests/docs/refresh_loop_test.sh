#!/usr/bin/env bash
# docs/examples/refresh-loop.sh against a stub zonepull and a stub srvpoke:
# what it passes to zonepull (the serial from the zone file, the port, ETC),
# and what it does on each exit status.
#   refresh_loop_test.sh SOURCE_DIR
set -u
[ $# -eq 1 ] || { echo "usage: refresh_loop_test.sh SOURCE_DIR" >&2; exit 2; }
loop=$1/docs/examples/refresh-loop.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The stub zonepull logs "ETC=... ARGS" to calls and exits with the next
# status in statuses; on 1 it writes the zone file (in the agent's own
# format, the SOA record over two lines) with the serial in next_serial.
cat >"$work/zonepull" <<'EOF'
#!/bin/sh
dir=$(dirname "$0")
echo "ETC=$ETC $*" >>"$dir/calls"
status=$(head -n 1 "$dir/statuses")
sed -i 1d "$dir/statuses"
if [ "$status" = 1 ]; then
    while [ $# -gt 0 ]; do [ "$1" = -f ] && file=$2; shift; done
    printf '$ORIGIN example.\nzone\tIN\tSOA\tns.zone.example. admin.zone.example. (\n\t\t%s 7200 300 86400 600 )\n\tIN\tNS\tns.zone.example.\n' \
        "$(cat "$dir/next_serial")" >"$file"
fi
exit "$status"
EOF
cat >"$work/srvpoke" <<'EOF'
#!/bin/sh
echo "$*" >>"$(dirname "$0")/pokes"
exit "$(cat "$(dirname "$0")/poke_status")"
EOF
chmod +x "$work/zonepull" "$work/srvpoke"

# A zone file as an operator writes it: the SOA record on one line.
one_line_zone='$TTL 600
zone.example. 600 IN SOA ns.zone.example. admin.zone.example. 17 3600 900 86400 600 ; serial 17
zone.example. IN NS ns.zone.example.'

failed=0
fail() { echo "FAIL [$case_name]: $*" >&2; failed=1; }

# run_case NAME ZONE_TEXT STATUSES POKE_STATUS EXPECT_EXIT EXPECT_CALLS EXPECT_POKES EXPECT_LOG LOOP_OPTIONS...
# EXPECT_CALLS: the zonepull calls, one per line, with @ for the zone file's
# directory; EXPECT_POKES: the srvpoke calls; EXPECT_LOG: an extended regular
# expression the loop's standard error must match.
run_case() {
    case_name=$1 zone_text=$2 statuses=$3 poke_status=$4 expect_exit=$5
    expect_calls=$6 expect_pokes=$7 expect_log=$8
    shift 8
    local dir=$work/$case_name
    mkdir -p "$dir/zones"
    rm -f "$work/calls" "$work/pokes"
    touch "$work/calls" "$work/pokes"
    printf '%s\n' $statuses >"$work/statuses"
    echo 18 >"$work/next_serial"
    echo "$poke_status" >"$work/poke_status"
    [ -z "$zone_text" ] || printf '%s\n' "$zone_text" >"$dir/zones/zone.example.zone"

    local status=0
    (unset ETC; ZONEPULL=$work/zonepull SRVPOKE=$work/srvpoke timeout 20 sh "$loop" "$@" \
        -z zone.example -f "$dir/zones/zone.example.zone" 127.0.0.1 127.0.0.2) \
        2>"$dir/log" || status=$?
    [ "$status" -eq "$expect_exit" ] || fail "exit status $status, expected $expect_exit"
    local calls
    calls=$(sed "s|$dir/zones|@|g" "$work/calls")
    [ "$calls" = "$expect_calls" ] || fail "zonepull calls:
$calls
expected:
$expect_calls"
    [ "$(cat "$work/pokes")" = "$expect_pokes" ] || fail "srvpoke calls: $(cat "$work/pokes"), expected: $expect_pokes"
    grep -Eq "$expect_log" "$dir/log" || fail "log does not match /$expect_log/: $(cat "$dir/log")"
    [ "$(wc -l <"$dir/log")" -eq "$(wc -l <"$work/calls")" ] || fail "not one log line per round: $(cat "$dir/log")"
}

call17="ETC=@ -z zone.example -f @/zone.example.zone -s 17 127.0.0.1 127.0.0.2"
call0="ETC=@ -z zone.example -f @/zone.example.zone -s 0 127.0.0.1 127.0.0.2"
call18="ETC=@ -z zone.example -f @/zone.example.zone -s 18 127.0.0.1 127.0.0.2"

run_case up-to-date "$one_line_zone" 0 0 0 "$call17" "" \
    "up to date at serial 17; next check in 3600s" -n 1
run_case new-zone-first-pull "" 1 0 1 "$call0" "-HUP" \
    "new zone file \(serial 18\), daemon told to reload; next check in 7200s" -n 1
run_case new-zone-poke-fails "$one_line_zone" 1 1 1 "$call17" "-HUP" \
    "srvpoke -HUP failed" -n 1
run_case last-server-failed "$one_line_zone" 2 0 2 "$call17" "" \
    "status 2\); retry in 900s" -n 1
run_case failure "$one_line_zone" 3 0 3 "$call17" "" \
    "ERROR: zonepull failed \(status 3\)" -n 1
run_case port-and-periods "$one_line_zone" 2 0 2 \
    "ETC=@ -z zone.example -f @/zone.example.zone -s 17 -p 5300 127.0.0.1 127.0.0.2" "" \
    "retry in 5s" -n 1 -p 5300 -r 30 -R 5
# The serial is read anew each round: the second run asks with the serial of
# the file the first run wrote, in the agent's two-line SOA format.
run_case serial-follows-file "$one_line_zone" "1 0" 0 0 "$call17
$call18" "-HUP" "up to date at serial 18" -n 2 -r 0
# A status 2 round waits the retry period, not the refresh period: with a
# refresh of 60 s the three rounds end within the time limit only so.
run_case retry-sooner "$one_line_zone" "2 2 0" 0 0 "$call17
$call17
$call17" "" "up to date at serial 17" -n 3 -r 60 -R 0

# A wrong command line is refused before zonepull runs.
case_name=usage
rm -f "$work/calls"; touch "$work/calls"
status=0
ZONEPULL=$work/zonepull sh "$loop" -n x -z zone.example -f "$work/z" 127.0.0.1 2>/dev/null || status=$?
[ "$status" -eq 64 ] || fail "exit status $status for -n x, expected 64"
[ ! -s "$work/calls" ] || fail "zonepull ran despite the wrong command line"

exit $failed
