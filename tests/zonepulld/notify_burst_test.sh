#!/usr/bin/env bash
# A Knot primary's start-up burst at 10,000 zones: Knot on 127.0.0.1
# notifies zonepulld (127.0.0.1, a free port) of every zone it loads, at
# once. zonepulld holds each zone at the primary's serial, so each NOTIFY is
# answered and none asks for a transfer. Shows: every NOTIFY answered
# (zonepulld's counts, and Knot's log: one NOTIFY taken per zone, none timed
# out or sent again), no NOTIFY held to the rate, no check started for them;
# prints how long the burst took to be answered. Knot sends each NOTIFY on
# a TCP connection of its own; then the same burst over UDP, one datagram a
# zone sent as fast as the socket takes them: every one answered too (the
# listening socket's receive buffer holds them while the loop reads).
#   notify_burst_test.sh SOURCE_DIR ZONEPULLD ZONEPULL [ZONES]
set -u
[ $# -ge 3 ] || { echo "usage: notify_burst_test.sh SOURCE_DIR ZONEPULLD ZONEPULL [ZONES]" >&2; exit 2; }
source=$1 zonepulld=$2 zonepull=$3 zones=${4:-10000}
[ -x /usr/sbin/knotd ] || { echo "notify_burst_test: knotd is not installed (tools/deps.sh)" >&2; exit 1; }
export PATH=$PATH:/usr/sbin
. "$source/tests/support/primary_lib.sh"

work=$(mktemp -d)
daemon_pid=
cleanup() {
    [ -n "$daemon_pid" ] && kill -TERM "$daemon_pid" 2>/dev/null
    stop_wrapped "$work/knot"
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
log=$work/zonepulld.log
mkdir -p "$work"/{conf,state,zones,knot/zones,knot/db,knot/run}
knot_port=$(free_port)

# The zones, each the same few records at serial 1 in Knot's storage and in
# zonepulld's zone file; one conf each, its primary the Knot to come.
/usr/bin/python3 - "$work" "$zones" "$knot_port" <<'EOF'
import sys
work, count, port = sys.argv[1], int(sys.argv[2]), sys.argv[3]
for i in range(count):
    zone = f"z{i}.burst"
    text = (f"$TTL 3600\n{zone}. 3600 IN SOA ns.{zone}. hostmaster.{zone}. ( 1 3600 3600 86400 60 )\n"
            f"{zone}. 3600 IN NS ns.{zone}.\nns.{zone}. 3600 IN A 192.0.2.53\n"
            f"www.{zone}. 3600 IN A 192.0.2.{i % 250 + 1}\n")
    for path in (f"{work}/knot/zones/{zone}.zone", f"{work}/zones/{zone}.zone"):
        with open(path, "w") as f:
            f.write(text)
    with open(f"{work}/conf/{zone}.conf", "w") as f:
        f.write(f"ZONE={zone}\nZONE_FILE={work}/zones/{zone}.zone\nSERVERS=127.0.0.1\nPORT={port}\n"
                "REFRESH_MIN=3600\nZONEPULL_TIMEOUT=2\n")
with open(f"{work}/knot/zone-list", "w") as f:
    f.write("".join(f"  - domain: z{i}.burst\n" for i in range(count)))
EOF
chmod 700 "$work/conf" "$work/state"

# zonepulld first, so that it listens when Knot starts. Its first check of
# each zone finds no primary (Knot is not up yet): wait for those to end,
# so that the burst meets a loop with nothing else to do.
daemon_started=
for _ in 1 2 3 4 5; do
    listen_port=$(free_port)
    timeout -s TERM 170 "$zonepulld" --conf-dir "$work/conf" --state-dir "$work/state" --zonepull "$zonepull" \
        --metrics-dir "$work/state" --max-transfers 32 --listen "127.0.0.1@$listen_port" >>"$log" 2>&1 &
    daemon_pid=$!
    for _ in $(seq 1 100); do
        grep -q "listening for NOTIFY on 127.0.0.1@$listen_port" "$log" && break
        kill -0 "$daemon_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$daemon_pid" 2>/dev/null && grep -q "listening for NOTIFY on 127.0.0.1@$listen_port" "$log"; then
        daemon_started=1
        break
    fi
    kill -TERM "$daemon_pid" 2>/dev/null
    wait "$daemon_pid" 2>/dev/null
done
[ -n "$daemon_started" ] || { echo "FAIL: zonepulld does not listen: $(tail -5 "$log")" >&2; exit 1; }
metric() { # NAME: its value in the metrics file (0 when absent)
    local value
    value=$(awk -v name="$1" '$1 == name { print $2 }' "$work/state/zonepulld.prom" 2>/dev/null)
    echo "${value:-0}"
}
first_checks_done() { [ "$(metric zonepulld_checks_total)" -ge "$zones" ]; }
for _ in $(seq 1 900); do
    first_checks_done && break
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.1
done
first_checks_done || { echo "FAIL: the first checks did not end: $(tail -5 "$log")" >&2; exit 1; }
checks_before=$(metric zonepulld_checks_total)

# Knot, notifying zonepulld of every zone at its start; its log at info, so
# that each NOTIFY's outcome is in it.
cat >"$work/knot/knot.conf" <<EOF
server:
    listen: 127.0.0.1@$knot_port
    rundir: $work/knot/run
    user: $(id -un):$(id -gn)
database:
    storage: $work/knot/db
remote:
  - id: zonepulld
    address: 127.0.0.1@$listen_port
acl:
  - id: any
    address: 127.0.0.0/8
    action: transfer
template:
  - id: default
    storage: $work/knot/zones
    file: "%s.zone"
    acl: any
    notify: zonepulld
    zonefile-sync: -1
    journal-content: none
zone:
$(cat "$work/knot/zone-list")
log:
  - target: stderr
    any: info
EOF
knot_log=$work/knot/knotd.log
notified() { grep -c "notify, outgoing, remote 127.0.0.1@$listen_port" "$knot_log" 2>/dev/null; }
cpu_ms() { # zonepulld's CPU time so far, user and system, in ms
    awk -v hz="$(getconf CLK_TCK)" '{ print int(($14 + $15) * 1000 / hz) }' \
        "/proc/$(pgrep -P "$daemon_pid" zonepulld)/stat"
}
cpu_before=$(cpu_ms)
started=$(date +%s%N)
start_wrapped "$work/knot" 120 "$knot_log" "$knot_port" /usr/sbin/knotd -c "$work/knot/knot.conf"
# Knot logs each NOTIFY once it is answered or given up (5 s without an
# answer): all answered within a few seconds, or the wait ends at 60 s.
for _ in $(seq 1 600); do
    [ "$(notified)" -ge "$zones" ] && break
    kill -0 "$(cat "$work/knot/timeout.pid")" 2>/dev/null || break
    sleep 0.1
done
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
cpu_burst_ms=$(($(cpu_ms) - cpu_before))
outcomes=$work/knot/notify-lines
grep "notify, outgoing" "$knot_log" >"$outcomes"
answered=$(grep -c "remote 127.0.0.1@$listen_port, serial 1$" "$outcomes")
unanswered=$(grep -ci "failed\|timeout" "$outcomes")
# Knot stamps its lines to the second: the span from its first NOTIFY logged to its last.
stamp() { date -d "$(awk '{ print $1 }' <<<"$1")" +%s 2>/dev/null || echo 0; }
span=$(($(stamp "$(tail -n 1 "$outcomes")") - $(stamp "$(head -n 1 "$outcomes")")))
echo "Knot's start-up burst for $zones zones: $answered NOTIFYs answered, $unanswered unanswered, all logged by" \
    "Knot $elapsed_ms ms after its start, the first to the last within $span s; zonepulld's CPU meanwhile" \
    "$cpu_burst_ms ms"
[ "$answered" = "$zones" ] ||
    fail "Knot logged $answered NOTIFYs answered of $zones: $(grep -v "serial 1$" "$outcomes" | head -3)"
[ "$unanswered" = 0 ] || fail "Knot logged $unanswered NOTIFYs unanswered: $(grep -i "failed\|timeout" "$outcomes" | head -3)"
[ "$(wc -l <"$outcomes")" = "$zones" ] || fail "Knot sent $(wc -l <"$outcomes") NOTIFYs for $zones zones"

# zonepulld asks for a receive buffer of 8 MiB, which root gets whatever
# net.core.rmem_max says; another user gets at most that.
rmem_max=$(cat /proc/sys/net/core/rmem_max)
udp_sent=0
if [ "$(id -u)" -ne 0 ] && [ "$rmem_max" -lt $((8 << 20)) ]; then
    echo "notify_burst_test: not root and net.core.rmem_max is $rmem_max: the UDP burst is not tried" >&2
else
    read -r udp_answered udp_noerror udp_sent_ms < <(/usr/bin/python3 "$source/tests/zonepulld/notify_blast.py" \
        --to 127.0.0.1 --port "$listen_port" --count "$zones" --suffix burst --serial 1)
    echo "the same burst over UDP, sent in ${udp_sent_ms:-?} ms: ${udp_answered:-0} answered, ${udp_noerror:-0} NOERROR"
    [ "${udp_noerror:-0}" = "$zones" ] || fail "${udp_noerror:-0} of $zones NOTIFYs over UDP answered NOERROR"
    udp_sent=$zones
fi

# zonepulld's own counts, in the metrics it writes at its stop.
kill -TERM "$daemon_pid"
wait "$daemon_pid" || fail "zonepulld ended with status $?"
daemon_pid=
not_newer=$(metric 'zonepulld_notify_total{result="not_newer"}')
[ "$not_newer" = $((zones + udp_sent)) ] ||
    fail "zonepulld took $not_newer NOTIFYs as not newer, not $((zones + udp_sent)): $(grep notify_total "$work/state/zonepulld.prom")"
[ "$(metric 'zonepulld_notify_total{result="rate_limited"}')" = 0 ] ||
    fail "NOTIFYs held to the rate: $(grep notify_total "$work/state/zonepulld.prom")"
[ "$(metric zonepulld_checks_total)" = "$checks_before" ] ||
    fail "the NOTIFYs of serials held started checks: $checks_before before, $(metric zonepulld_checks_total) after"

[ "$failed" = 0 ] && echo "notify_burst_test: all passed"
exit "$failed"
