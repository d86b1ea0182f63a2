#!/usr/bin/env bash
# NOTIFY floods at zonepulld's listener, and the primary's own NOTIFYs
# through them: for 1, 1,000 and 100,000 flooding sources at R datagrams a
# second, and for one source streaming messages of length 0 over TCP, the
# primary's NOTIFYs answered and acted on, zonepulld's CPU and RSS, and the
# lines it logged.
#
#   bash bench/notify_flood_bench.sh [--seconds S] [--rate R] [--build DIR]
#
# One zone (SERVERS=127.0.0.1) served by bench_server; zonepulld listens on
# a free port of 127.0.0.1. For each case a fresh zonepulld takes its first
# copy, then notify_flood (bench/notify_flood.cpp) floods for S seconds
# (default 10) at R datagrams a second (default 10,000) from sources
# 127.1.0.1 and up, none of them allowed, while the primary, 127.0.0.1,
# sends a NOTIFY of a new serial every 500 ms and waits for its answer. A
# NOTIFY acted on is one that zonepulld logs "checking now" for (each names
# a newer serial than the copy held, so each starts a check). CPU is
# zonepulld's own over the flood (its zonepull children apart); RSS its
# resident size before the flood and its peak. zonepulld and zonepull come
# from DIR (default: a release build made in build-bench-notify/).
# Everything stays on 127.0.0.1 and under a temporary directory, removed at
# the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=10 rate=10000 build=
usage="usage: notify_flood_bench.sh [--seconds S] [--rate R] [--build DIR]"
while [ $# -gt 0 ]; do
    case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
    esac
done
if [ -z "$build" ]; then
    build=$top/build-bench-notify
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$build" --target zonepulld zonepull -j4 >/dev/null
fi
zonepulld=$build/zonepulld/zonepulld zonepull=$build/zonepull/zonepull
. "$top/tests/support/primary_lib.sh"

work=$(mktemp -d)
server_pid= daemon_pid=
cleanup() {
    for pid in $daemon_pid $server_pid; do kill -TERM "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work"/{conf,zones}
g++ -std=c++20 -O2 -o "$work/bench_server" "$top/bench/bench_server.cpp"
g++ -std=c++20 -O2 -pthread -o "$work/notify_flood" "$top/bench/notify_flood.cpp"

printf '$TTL 300\nflood.bench. IN SOA ns.flood.bench. h.flood.bench. 1 3600 600 86400 60\nflood.bench. IN NS ns.flood.bench.\nns.flood.bench. IN A 192.0.2.1\n' \
    >"$work/flood.zone"
"$work/bench_server" -l 3600 flood.bench "$work/flood.zone" >"$work/server.port" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 1 100); do [ -s "$work/server.port" ] && break; sleep 0.1; done
port=$(head -n 1 "$work/server.port")
[ -n "$port" ] || { echo "bench_server did not start: $(cat "$work/server.log")" >&2; exit 1; }
cat >"$work/conf/flood.conf" <<CONF
ZONE=flood.bench
ZONE_FILE=$work/zones/flood.bench.zone
SERVERS=127.0.0.1
PORT=$port
REFRESH_MIN=3600
ZONEPULL_PROFILE=modern
CONF

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
kib() { awk -v k="$2" '$1 == k ":" { print $2 }' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)

echo "flood: $rate datagrams a second for $seconds s; the primary's NOTIFY every 500 ms"
printf '%-26s %10s %17s %9s %14s %16s %10s\n' case sent "primary answered" "acted on" "zonepulld CPU" "RSS before/peak" "log lines"
run_case() { # NAME FLOOD-ARGS...
    local name=$1
    shift
    local listen_port state log
    listen_port=$(free_port)
    state=$work/state-$RANDOM
    log=$work/daemon-$RANDOM.log
    mkdir -p "$state"
    rm -f "$work/zones/flood.bench.zone"
    "$zonepulld" --conf-dir "$work/conf" --state-dir "$state" --zonepull "$zonepull" \
        --listen "127.0.0.1@$listen_port" 2>"$log" &
    daemon_pid=$!
    for _ in $(seq 1 100); do [ -s "$work/zones/flood.bench.zone" ] && break; sleep 0.1; done
    sleep 0.5
    local lines_before cpu_before rss_before
    lines_before=$(wc -l <"$log")
    cpu_before=$(ticks "$daemon_pid") rss_before=$(kib "$daemon_pid" VmRSS)
    "$work/notify_flood" --port "$listen_port" --zone flood.bench --seconds "$seconds" "$@" >"$work/flood.out"
    sleep 1
    local cpu_after peak sent primary acted lines
    cpu_after=$(ticks "$daemon_pid") peak=$(kib "$daemon_pid" VmHWM)
    kill -TERM "$daemon_pid"
    wait "$daemon_pid" || true
    daemon_pid=
    sent=$(awk '/^flood:/ { print ($0 ~ /TCP/) ? $5 " conn." : $2 }' "$work/flood.out")
    primary=$(awk '/^primary:/ { print $4 "/" $2 }' "$work/flood.out")
    acted=$(grep -c "NOTIFY from 127.0.0.1, serial [0-9]*: checking now" "$log" || true)
    lines=$(($(wc -l <"$log") - lines_before - 2))  # less "stopping" and "stopped"
    printf '%-26s %10s %17s %9s %13.1f%% %16s %10s\n' "$name" "$sent" "$primary" "$acted" \
        "$(awk -v c=$((cpu_after - cpu_before)) -v hz="$hz" -v s="$seconds" 'BEGIN { print 100 * c / hz / (s + 1) }')" \
        "$((rss_before / 1024)).$((rss_before % 1024 * 10 / 1024))/$((peak / 1024)).$((peak % 1024 * 10 / 1024)) MiB" "$lines"
    grep -m 3 "zonepulld: refused " "$log" | sed 's/^/    /' || true
}
run_case "1 source" --sources 1 --rate "$rate"
run_case "1,000 sources" --sources 1000 --rate "$rate"
run_case "100,000 sources" --sources 100000 --rate "$rate"
run_case "TCP stream of NOTIFYs" --tcp-stream notify
run_case "TCP stream of length 0" --tcp-stream zero
