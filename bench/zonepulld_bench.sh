#!/usr/bin/env bash
# zonepulld with many zones against one loopback primary: prints zonepulld's
# peak RSS, its own CPU per check (its children's apart), the most zonepull
# children seen at once against the bound, and how late checks started
# against their due time (median and worst), over the whole run and over the
# periods after the first (when every zone has its copy).
#
#   bash bench/zonepulld_bench.sh [--zones N] [--seconds S] [--max-transfers M] [--build DIR]
#
# Defaults: 10,000 zones with SOA refresh and retry 60 s, 300 s (five
# refresh periods), the default bound of 10 transfers. The primary is
# bench_server (bench/bench_server.cpp), which answers one connection after
# another from zones prepared in memory. zonepulld and zonepull come from
# DIR (default: a release build made in build-bench-zonepulld/). Everything
# stays on 127.0.0.1 and under a temporary directory, removed at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
zones=10000 seconds=300 max_transfers=10 build=
while [ $# -gt 0 ]; do
    case $1 in
    --zones) zones=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --max-transfers) max_transfers=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: zonepulld_bench.sh [--zones N] [--seconds S] [--max-transfers M] [--build DIR]" >&2; exit 2 ;;
    esac
done
if [ -z "$build" ]; then
    build=$top/build-bench-zonepulld
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$build" --target zonepulld zonepull -j4 >/dev/null
fi
zonepulld=$build/zonepulld/zonepulld zonepull=$build/zonepull/zonepull
work=$(mktemp -d)
server_pid= daemon_pid= sampler_pid= metrics=
cleanup() {
    for pid in $sampler_pid $daemon_pid $server_pid; do kill -TERM "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work" "$metrics"
}
trap cleanup EXIT
mkdir -p "$work"/{src,conf,zones,state}
# The metrics (read for the figures) on a tmpfs where there is one, so that
# the bytes written are those of the state alone.
metrics=$work/metrics
[ -d /dev/shm ] && [ -w /dev/shm ] && metrics=$(mktemp -d -p /dev/shm zonepulld-bench.XXXXXX)
mkdir -p "$metrics"
g++ -std=c++20 -O2 -o "$work/bench_server" "$top/bench/bench_server.cpp"

echo "generating $zones zones"
python3 - "$work" "$zones" <<'EOF'
import sys
work, count = sys.argv[1], int(sys.argv[2])
with open(f"{work}/server_args", "w") as args:
    for i in range(count):
        zone = f"z{i}.bench"
        with open(f"{work}/src/{zone}.zone", "w") as f:
            f.write(f"$TTL 300\n{zone}. IN SOA ns.{zone}. h.{zone}. 1 60 60 3600 60\n"
                    f"{zone}. IN NS ns.{zone}.\nns.{zone}. IN A 192.0.2.1\nwww.{zone}. IN A 192.0.2.2\n")
        args.write(f"{zone}\n{zone}.zone\n")  # from src/: 100,000 zones fit in the arguments
EOF
mapfile -t server_args <"$work/server_args"
(cd "$work/src" && exec "$work/bench_server" -l $((seconds + 120)) "${server_args[@]}") >"$work/server.port" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 1 600); do [ -s "$work/server.port" ] && break; sleep 0.1; done
port=$(head -n 1 "$work/server.port")
[ -n "$port" ] || { echo "bench_server did not start: $(cat "$work/server.log")" >&2; exit 1; }
python3 - "$work" "$zones" "$port" <<'EOF'
import sys
work, count, port = sys.argv[1], int(sys.argv[2]), sys.argv[3]
for i in range(count):
    zone = f"z{i}.bench"
    with open(f"{work}/conf/{zone}.conf", "w") as f:
        f.write(f"ZONE={zone}\nZONE_FILE={work}/zones/{zone}.zone\nSERVERS=127.0.0.1\nPORT={port}\n"
                "ZONEPULL_PROFILE=modern\n")
EOF

echo "zonepulld: $zones zones, refresh 60 s, $seconds s, at most $max_transfers transfers"
"$zonepulld" --conf-dir "$work/conf" --state-dir "$work/state" --zonepull "$zonepull" \
    --metrics-dir "$metrics" --max-transfers "$max_transfers" 2>"$work/daemon.log" &
daemon_pid=$!
# The children alive, counted every 20 ms by the kernel's list of them.
(
    most=0
    while kill -0 "$daemon_pid" 2>/dev/null; do
        n=$(wc -w <"/proc/$daemon_pid/task/$daemon_pid/children" 2>/dev/null || echo 0)
        [ "$n" -gt "$most" ] && { most=$n; echo "$most" >"$work/most_children"; }
        sleep 0.02
    done
) &
sampler_pid=$!
clock_ticks=$(getconf CLK_TCK)
cpu_of() { awk '{ print $14 + $15 }' "/proc/$daemon_pid/stat"; }  # its own user + system ticks
# Bytes it had the disk write (its children's apart); the metrics file's
# share of them (its size at each write, every 10 s at most) is none on a
# tmpfs.
written_of() { awk '/^write_bytes/ { print $2 }' "/proc/$daemon_pid/io"; }
sleep 70
cp "$metrics/zonepulld.prom" "$work/after_first.prom"
first_cpu=$(cpu_of) first_written=$(written_of)
sleep $((seconds - 70))
last_cpu=$(cpu_of) last_written=$(written_of)
peak_rss=$(awk '/^VmHWM/ { print $2 }' "/proc/$daemon_pid/status")
metrics_size=$(stat -c %s "$metrics/zonepulld.prom")
metrics_fs=$(stat -f -c %T "$metrics")
sleep 11  # one more metrics write
cp "$metrics/zonepulld.prom" "$work/end.prom"
kill -TERM "$daemon_pid"
wait "$daemon_pid" || true
daemon_pid=

python3 - "$work" "$clock_ticks" "$first_cpu" "$last_cpu" "$peak_rss" "$max_transfers" "$zones" \
    "$first_written" "$last_written" "$metrics_size" "$seconds" "$metrics_fs" <<'EOF'
import re, sys
work, ticks, first_cpu, last_cpu, peak_rss, bound, zones = sys.argv[1:8]
written = int(sys.argv[9]) - int(sys.argv[8])
metrics_size, seconds, metrics_fs = int(sys.argv[10]), int(sys.argv[11]), sys.argv[12]
ticks, first_cpu, last_cpu, bound, zones = int(ticks), int(first_cpu), int(last_cpu), int(bound), int(zones)

def read(path):
    values, buckets = {}, []
    for line in open(path):
        if line.startswith("#"):
            continue
        m = re.match(r'zonepulld_check_lateness_seconds_bucket\{le="([^"]+)"\} (\d+)', line)
        if m:
            buckets.append((float("inf") if m.group(1) == "+Inf" else float(m.group(1)), int(m.group(2))))
            continue
        name, _, value = line.rpartition(" ")
        values[name] = float(value)
    return values, buckets

def quantile(buckets, q):
    total = buckets[-1][1]
    for bound, count in buckets:
        if count >= q * total:
            return bound
    return float("inf")

first, first_buckets = read(f"{work}/after_first.prom")
end, end_buckets = read(f"{work}/end.prom")
steady = [(b, c - fc) for (b, c), (_, fc) in zip(end_buckets, first_buckets)]
checks = end["zonepulld_checks_total"]
steady_checks = checks - first["zonepulld_checks_total"]
most = int(open(f"{work}/most_children").read()) if __import__("os").path.exists(f"{work}/most_children") else 0
cpu_s = (last_cpu - first_cpu) / ticks
print(f"checks: {int(checks)} in all, {int(steady_checks)} after the first 70 s")
print(f"zonepulld peak RSS: {int(peak_rss) / 1024:.1f} MiB")
print(f"zonepulld's own CPU per check after the first 70 s: {cpu_s / max(steady_checks, 1) * 1e6:.0f} us"
      f" ({cpu_s:.2f} s for {int(steady_checks)} checks)")
per_check = written / max(steady_checks, 1)
metrics_share = metrics_size * ((seconds - 70) // 10) / max(steady_checks, 1)
where = "none of it: on a tmpfs" if metrics_fs == "tmpfs" else f"about {metrics_share:.0f} B of it"
print(f"bytes written per check after the first 70 s: {per_check:.0f} B ({written} B for {int(steady_checks)} checks;"
      f" the metrics file, {metrics_size} B every 10 s, {where})")
print(f"children at once: at most {most} seen (bound {bound}); zonepulld's own peak: "
      f"{int(end['zonepulld_transfers_running_peak'])}")
print(f"lateness, whole run: median <= {quantile(end_buckets, 0.5)} s, worst {end['zonepulld_check_lateness_max_seconds']:.3f} s")
print(f"lateness after the first 70 s: median <= {quantile(steady, 0.5)} s, 99th <= {quantile(steady, 0.99)} s")
failures = sum(v for k, v in end.items() if k.startswith("zonepulld_zone_failures_total"))
print(f"failed checks: {int(failures)}; zones expired: {int(sum(v for k, v in end.items() if k.startswith('zonepulld_zone_expired')))}")
EOF
