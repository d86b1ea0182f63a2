#!/usr/bin/env bash
# CPU per up-to-date check: zonepulld with N zones whose files are already
# the primary's (a loopback Knot), so that every check finds nothing new.
# Prints the daemon's CPU per check with its children's (zonepull runs, when
# it starts them), over a steady window after the first wave of checks.
#
#   bash bench/soa_check_bench.sh [--zones N] [--refresh S] [--window S]
#                                 [--build DIR] [--hup] [--metrics-on-tmpfs]
#                                 [-- ZONEPULLD OPTIONS...]
#
# Defaults: 10,000 zones of ten records, SOA refresh 20 s (checked every
# 18-20 s), a window of 60 s after 40 s, stretched to begin and end at a
# write of the metrics file (whose check count it reads): with nothing but
# clocks moving, that file is written every --metrics-quiet-interval
# (600 s; pass -- --metrics-quiet-interval 10 for short runs). zonepulld and zonepull come from
# DIR (default: build/). Options after -- go to zonepulld (e.g.
# --checks-over-tcp, --max-checks 0). Also printed: the daemon's RSS at the
# window's end and its peak (VmHWM, start-up included), and the bytes it had
# the disk write per check in the window (write_bytes of /proc/PID/io), the
# metrics file's included unless --metrics-on-tmpfs puts it under /dev/shm.
# --hup sends a SIGHUP (the confs read again) halfway through the window, so
# that the peak includes a reload. Everything stays on 127.0.0.1 and
# under a temporary directory, removed at the end; Knot stops by itself.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
zones=10000 refresh=20 window=60 warm=40 build=$top/build hup=0 metrics_tmpfs=0
while [ $# -gt 0 ]; do
    case $1 in
    --zones) zones=$2; shift 2 ;;
    --refresh) refresh=$2; shift 2 ;;
    --window) window=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --hup) hup=1; shift ;;
    --metrics-on-tmpfs) metrics_tmpfs=1; shift ;;
    --) shift; break ;;
    *) echo "usage: soa_check_bench.sh [--zones N] [--refresh S] [--window S] [--build DIR] [--hup] [--metrics-on-tmpfs] [-- OPTIONS...]" >&2; exit 2 ;;
    esac
done
extra=("$@")
zonepulld=$build/zonepulld/zonepulld zonepull=$build/zonepull/zonepull
work=$(mktemp -d)
metrics=$work/state
[ "$metrics_tmpfs" = 1 ] && metrics=$(mktemp -d /dev/shm/soa_check_bench.XXXXXX)
knot_pid= daemon_pid=
cleanup() {
    for pid in $daemon_pid $knot_pid; do kill -TERM "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
    [ "$metrics" = "$work/state" ] || rm -rf "$metrics"
}
trap cleanup EXIT
mkdir -p "$work"/{primary/zones,primary/db,primary/run,conf,zones,state}
. "$top/tests/support/primary_lib.sh"
port=$(free_port 127.0.0.1)

python3 - "$work" "$zones" "$refresh" "$port" "$zonepull" <<'EOF'
import sys
work, count, refresh, port = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
sections = []
for i in range(count):
    zone = f"z{i}.bench"
    text = (f"$TTL 300\n@ IN SOA ns.{zone}. h.{zone}. 1 {refresh} {refresh} 3600 60\n@ IN NS ns.{zone}.\n"
            + "".join(f"w{j} IN A 192.0.2.{j}\n" for j in range(8)))
    open(f"{work}/primary/zones/{zone}.zone", "w").write(text)
    open(f"{work}/zones/{zone}.zone", "w").write(text.replace("@", f"{zone}."))
    open(f"{work}/conf/{zone}.conf", "w").write(
        f"ZONE={zone}\nZONE_FILE={work}/zones/{zone}.zone\nSERVERS=127.0.0.1\nPORT={port}\nREFRESH_MIN=1\n")
    sections.append(f"  - domain: {zone}\n")
open(f"{work}/primary/knot.conf", "w").write(f"""server:
    rundir: {work}/primary/run
    listen: 127.0.0.1@{port}
    background-workers: 2
    udp-workers: 2
    tcp-workers: 2
database:
    storage: {work}/primary/db
log:
  - target: stderr
    any: error
template:
  - id: default
    storage: {work}/primary/zones
    file: "%s.zone"
    zonefile-sync: -1
    journal-content: none
    semantic-checks: off
zone:
""" + "".join(sections))
EOF
timeout -s TERM $((warm + window + 2 * 630 + 300)) knotd -c "$work/primary/knot.conf" </dev/null >"$work/knot.log" 2>&1 &
knot_pid=$!
last=z$((zones - 1)).bench
for _ in $(seq 1 600); do
    kdig @127.0.0.1 -p "$port" +short +time=1 +retry=0 "$last" SOA 2>/dev/null | grep -q . && break
    sleep 0.2
done

ticks=$(getconf CLK_TCK)
cpu_of() { # PID: its CPU with its reaped children's, in ticks
    awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"
}
checks_of() { awk '/^zonepulld_checks_total /{ print $2 }' "$metrics/zonepulld.prom" 2>/dev/null || echo 0; }

"$zonepulld" --conf-dir "$work/conf" --state-dir "$work/state" --zonepull "$zonepull" \
    --metrics-dir "$metrics" "${extra[@]}" >"$work/zonepulld.log" 2>&1 &
daemon_pid=$!
sleep "$warm"
# The window starts and ends at a write of the metrics file (within 10 s of
# a change, at the quiet interval when only clocks and counters moved), so
# that the checks it counts from the file are those of the window.
next_write() { # waits for the metrics file's next write, up to 630 s
    local before
    before=$(stat -c %Y "$metrics/zonepulld.prom" 2>/dev/null || echo 0)
    for _ in $(seq 1 630); do
        [ "$(stat -c %Y "$metrics/zonepulld.prom" 2>/dev/null || echo 0)" != "$before" ] && return 0
        sleep 1
    done
}
written_of() { awk '/^write_bytes:/{ print $2 }' "/proc/$1/io"; }
next_write
c0=$(checks_of) t0=$(cpu_of "$daemon_pid") w0=$(written_of "$daemon_pid")
if [ "$hup" = 1 ]; then
    sleep $((window / 2)); kill -HUP "$daemon_pid"; sleep $((window - window / 2))
else
    sleep "$window"
fi
next_write
c1=$(checks_of) t1=$(cpu_of "$daemon_pid") w1=$(written_of "$daemon_pid")
rss=$(awk '/^VmRSS:/{ print $2 }' "/proc/$daemon_pid/status") hwm=$(awk '/^VmHWM:/{ print $2 }' "/proc/$daemon_pid/status")
up=$(awk '/^zonepulld_soa_checks_up_to_date_total /{ print $2 }' "$metrics/zonepulld.prom" || true)
failed=$(grep -c -v "up to date\|control socket\|started:" "$work/zonepulld.log" || true)
python3 - "$zones" "$c0" "$c1" "$t0" "$t1" "$ticks" "${up:-0}" "$failed" "${extra[*]:-}" "$w0" "$w1" "$rss" "$hwm" "$metrics_tmpfs" "$hup" <<'EOF'
import sys
zones, c0, c1, t0, t1, ticks, up, failed, extra, w0, w1, rss, hwm, tmpfs, hup = sys.argv[1:]
checks = float(c1) - float(c0)
cpu = (float(t1) - float(t0)) / float(ticks)
print(f"{zones} zones, options [{extra}]: {checks:.0f} checks in the window, {cpu:.2f} s CPU with children: "
      f"{cpu / checks * 1e6:.0f} us per check; {up} ended by the daemon's own SOA check; {failed} other log lines")
where = "the metrics file on tmpfs" if tmpfs == "1" else "the metrics file on the disk"
print(f"  written: {(float(w1) - float(w0)) / checks:.0f} B per check ({where}); "
      f"RSS {float(rss) / 1024:.1f} MiB, peak {float(hwm) / 1024:.1f} MiB" + (" (a SIGHUP in the window)" if hup == "1" else ""))
EOF
