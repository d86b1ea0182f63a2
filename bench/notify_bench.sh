#!/usr/bin/env bash
# NOTIFY: how soon a primary's change is served by a consumer fed by
# zonepulld, beside a native Knot secondary that takes the same NOTIFYs;
# and a flood of NOTIFYs from one source.
#
#   bash bench/notify_bench.sh [--changes N] [--consumer C] [--flood-rate R] [--flood-seconds S] [--build DIR]
#
# A Knot primary on 127.0.0.1 notifies zonepulld (--listen on a free port)
# and a Knot secondary; then an NSD primary does, then a YADIFA primary.
# For each of N changes (default 20) the primary's zone file gets the next
# serial and its reload starts (knotc zone-reload; SIGHUP to nsd; yadifa
# ctrl reload, which YADIFA follows with the NOTIFYs of its list); from then
# the script polls every millisecond for: the serial in zonepulld's zone
# file on disk, the serial its consumer serves, and the serial the native
# Knot secondary serves. The consumer (C) is one of
#   knot-control  a Knot asked over its control socket (RELOAD_CONTROL=knot:...),
#                 the default
#   nsd-control   an NSD asked over its control socket (RELOAD_CONTROL=nsd:...)
#   nsd-command   an NSD reloaded by `nsd-control reload` (RELOAD_COMMAND).
# It prints the median and the worst of each; for YADIFA twice, with the
# changes 0.3 s apart as for the others and 5 s apart (YADIFA holds a zone's
# NOTIFYs back until it has taken the answers to the last ones, seconds
# after they came). Then the flood: R NOTIFYs a second (default 10,000) for
# S seconds (default 3) from 127.0.0.1, all naming one new serial: the
# checks they started (one is right), the answers' share (the rest over the
# rate bound) and zonepulld's CPU over the flood.
# zonepulld and zonepull come from DIR (default: a release build in
# build-bench-notify/). Everything stays on 127.0.0.1 and under a temporary
# directory, removed at the end. It takes about 4 minutes, 3 of them
# YADIFA's.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
changes=20 consumer=knot-control flood_rate=10000 flood_seconds=3 build=
usage="usage: notify_bench.sh [--changes N] [--consumer knot-control|nsd-control|nsd-command] [--flood-rate R] [--flood-seconds S] [--build DIR]"
while [ $# -gt 0 ]; do
    case $1 in
    --changes) changes=$2; shift 2 ;;
    --consumer) consumer=$2; shift 2 ;;
    --flood-rate) flood_rate=$2; shift 2 ;;
    --flood-seconds) flood_seconds=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
    esac
done
case $consumer in knot-control | nsd-control | nsd-command) ;; *) echo "$usage" >&2; exit 2 ;; esac
if [ -z "$build" ]; then
    build=$top/build-bench-notify
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$build" --target zonepulld zonepull -j4 >/dev/null
fi
zonepulld=$build/zonepulld/zonepulld zonepull=$build/zonepull/zonepull
export PATH=$PATH:/usr/sbin
. "$top/tests/support/primary_lib.sh"

work=$(mktemp -d)
daemon_pid= consumer_pid= secondary_pid=
cleanup() {
    for pid in $daemon_pid $consumer_pid $secondary_pid; do kill -TERM "$pid" 2>/dev/null || true; done
    bash "$top/tests/support/knot.sh" stop "$work/primary" 2>/dev/null || true
    bash "$top/tests/support/nsd.sh" stop "$work/nsd-primary" 2>/dev/null || true
    bash "$top/tests/support/yadifa.sh" stop "$work/yadifa-primary" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

zone_text() { # SERIAL
    printf '$TTL 60\n@ IN SOA ns.bench.example. hostmaster.bench.example. ( %s 3600 600 86400 60 )\n@ IN NS ns.bench.example.\nns IN A 192.0.2.53\n' "$1"
    for i in $(seq 1 200); do printf 'h%s IN A 192.0.2.%s\n' "$i" "$(( ($1 + i) % 250 ))"; done
}
listen_port=$(free_port) secondary_port=$(free_port) consumer_port=$(free_port)
zone_text 1 >"$work/bench.zone"
port=$(KNOT_LIFETIME=900 KNOT_NOTIFY="127.0.0.1@$listen_port 127.0.0.1@$secondary_port" \
    bash "$top/tests/support/knot.sh" start "$work/primary" bench.example "$work/bench.zone")

mkdir -p "$work"/{zones,conf,state,secondary/run,secondary/db}
# The native secondary: NOTIFY from the primary, AXFR, served from memory.
cat >"$work/secondary/knot.conf" <<EOF
server:
    listen: 127.0.0.1@$secondary_port
    rundir: $work/secondary/run
    user: $(id -un):$(id -gn)
database:
    storage: $work/secondary/db
remote:
  - id: primary
    address: 127.0.0.1@$port
acl:
  - id: notify
    address: 127.0.0.0/8
    action: notify
zone:
  - domain: bench.example
    master: primary
    acl: notify
    file: $work/secondary/bench.zone
    zonefile-sync: -1
    journal-content: none
log:
  - target: $work/secondary/knot.log
    any: warning
EOF
timeout -s TERM 900 knotd -c "$work/secondary/knot.conf" </dev/null >"$work/secondary/out" 2>&1 &
secondary_pid=$!
# zonepulld's consumer, serving the file zonepulld writes.
if [ "$consumer" = knot-control ]; then
    write_knot_consumer_conf "$work/consumer" "$consumer_port" bench.example "$work/zones/bench.example.zone" warning
    timeout -s TERM 900 knotd -c "$work/consumer/knot.conf" </dev/null >"$work/consumer/out" 2>&1 &
    consumer_socket=$work/consumer/run/knot.sock
    reload_line="RELOAD_CONTROL=knot:$consumer_socket"
else
    mkdir -p "$work/consumer"
    write_nsd_consumer_conf "$work/consumer" "$consumer_port" bench.example "$work/zones/bench.example.zone"
    timeout -s TERM 900 nsd -d -c "$work/consumer/nsd.conf" </dev/null >"$work/consumer/out" 2>&1 &
    consumer_socket=$work/consumer/nsd.ctl
    reload_line="RELOAD_CONTROL=nsd:$consumer_socket"
    [ "$consumer" = nsd-command ] && reload_line="RELOAD_COMMAND=nsd-control -c $work/consumer/nsd.conf reload bench.example"
fi
consumer_pid=$!
for _ in $(seq 1 100); do [ -S "$consumer_socket" ] && [ -S "$work/secondary/run/knot.sock" ] && break; sleep 0.1; done
echo "consumer: $consumer ($reload_line)"
cat >"$work/conf/bench.conf" <<EOF
ZONE=bench.example
ZONE_FILE=$work/zones/bench.example.zone
SERVERS=127.0.0.1
PORT=$port
REFRESH_MIN=3600
ZONEPULL_PROFILE=modern
$reload_line
EOF
timeout -s TERM 900 "$zonepulld" --conf-dir "$work/conf" --state-dir "$work/state" --zonepull "$zonepull" \
    --metrics-dir "$work/state" --listen "127.0.0.1@$listen_port" >>"$work/zonepulld.log" 2>&1 &
daemon_pid=$!

# Starts the primary's reload (RELOAD...) and polls from then on until all
# three show SERIAL; prints the three times in ms after its start.
measure() { # SERIAL RELOAD...
    local serial=$1
    shift
    /usr/bin/python3 - "$serial" "$work/zones/bench.example.zone" "$consumer_port" "$secondary_port" "$@" <<'PY'
import socket, struct, subprocess, sys, time
serial, path, consumer_port, knot_port, reload_command = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5:]
def soa_query():
    q = struct.pack("!HHHHHH", 7, 0, 1, 0, 0, 0)
    for label in ("bench", "example"):
        q += bytes([len(label)]) + label.encode()
    return q + b"\0" + struct.pack("!HH", 6, 1)
def served(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        try:
            s.sendto(soa_query(), ("127.0.0.1", port))
            a = s.recv(4096)
        except OSError:
            return None
    if struct.unpack("!H", a[6:8])[0] == 0:
        return None
    # The answer's SOA: its serial is the first number behind the two names.
    i = 12 + len(soa_query()) - 12
    i += 12  # the owner (a pointer), type, class, TTL, RDLENGTH
    for _ in range(2):
        while a[i] != 0 and a[i] & 0xC0 != 0xC0:
            i += a[i] + 1
        i += 1 if a[i] == 0 else 2
    return struct.unpack("!I", a[i:i + 4])[0]
def on_disk():
    # The SOA may span lines: its serial is the third word behind "SOA".
    try:
        with open(path) as f:
            text = f.read(8192)
        words = " ".join(line.split(";")[0] for line in text.splitlines()).replace("(", " ").split()
        return int(words[words.index("SOA") + 3])
    except (OSError, ValueError, IndexError):
        return None
found = {}
t0 = time.monotonic()
reload = subprocess.Popen(reload_command, stdout=subprocess.DEVNULL)
deadline = t0 + 30
while len(found) < 3 and time.monotonic() < deadline:
    now = (time.monotonic() - t0) * 1000
    if "disk" not in found and on_disk() == serial: found["disk"] = now
    if "consumer" not in found and served(consumer_port) == serial: found["consumer"] = now
    if "native" not in found and served(knot_port) == serial: found["native"] = now
    time.sleep(0.001)
reload.wait()
print(" ".join("%.1f" % found.get(k, float("nan")) for k in ("disk", "consumer", "native")))
PY
}
summary() { # FILE WHAT
/usr/bin/python3 - "$1" "$2" <<'PY'
import math, statistics, sys
rows = [list(map(float, line.split())) for line in open(sys.argv[1])]
names = ["zonepulld: file on disk", "zonepulld: consumer serves it", "native Knot secondary"]
print("%d changes, ms from the start of %s:" % (len(rows), sys.argv[2]))
for i, name in enumerate(names):
    values = [r[i] for r in rows if not math.isnan(r[i])]
    missed = len(rows) - len(values)
    if values:
        print("  %-32s median %7.1f  worst %7.1f%s" % (name, statistics.median(values), max(values),
              "  (%d never seen)" % missed if missed else ""))
PY
}
knot_reload=(knotc -c "$work/primary/knot.conf" -b zone-reload bench.example)
measure 1 "${knot_reload[@]}" >/dev/null
for serial in $(seq 2 $((changes + 1))); do
    zone_text "$serial" >"$work/primary/zones/bench.example.zone"
    measure "$serial" "${knot_reload[@]}" >>"$work/results-knot"
    sleep 0.3
done
summary "$work/results-knot" "the Knot primary's reload (knotc zone-reload)"

# The same with an NSD primary: zonepulld's conf and the secondary's
# primary moved to it, the serials going on.
first=$((changes + 10))
zone_text "$first" >"$work/nsd-first.zone"
nsd_primary_port=$(NSD_LIFETIME=900 NSD_NOTIFY="127.0.0.1@$listen_port 127.0.0.1@$secondary_port" \
    bash "$top/tests/support/nsd.sh" start "$work/nsd-primary" bench.example "$work/nsd-first.zone")
sed -i "s/^PORT=.*/PORT=$nsd_primary_port/" "$work/conf/bench.conf"
kill -HUP "$(pgrep -P "$daemon_pid" zonepulld)"
sed -i "s/address: 127.0.0.1@$port\$/address: 127.0.0.1@$nsd_primary_port/" "$work/secondary/knot.conf"
knotc -c "$work/secondary/knot.conf" reload >/dev/null
sleep 1
nsd_reload=(/bin/sh -c "kill -HUP \$(cat '$work/nsd-primary/nsd.pid')")
measure "$first" "${nsd_reload[@]}" >/dev/null
for serial in $(seq $((first + 1)) $((first + changes))); do
    zone_text "$serial" >"$work/nsd-primary/zones/bench.example.zone"
    measure "$serial" "${nsd_reload[@]}" >>"$work/results-nsd"
    sleep 0.3
done
summary "$work/results-nsd" "the NSD primary's reload (SIGHUP)"
bash "$top/tests/support/nsd.sh" stop "$work/nsd-primary"

# The same with a YADIFA primary. It notifies the hosts of its zone's
# notify list on every load (its NS records get nothing: notify-auto off);
# a SIGHUP reloads no zone unless yadifad.conf has changed, so the reload
# is its controller's (yadifa ctrl -t reload). It sends a zone's next
# NOTIFYs only once every answer to the last ones is in, and takes those
# answers seconds late: changes in the rhythm above wait for that, so the
# N changes are measured twice, 0.3 s apart as above and 5 s apart (each
# change on its own). The first change warms up.
yadifa_first=$((first + changes + 10))
zone_text "$yadifa_first" >"$work/yadifa-first.zone"
yadifa_port=$(YADIFA_LIFETIME=900 YADIFA_NOTIFY="127.0.0.1@$listen_port 127.0.0.1@$secondary_port" \
    bash "$top/tests/support/yadifa.sh" start "$work/yadifa-primary" --multi bench.example "$work/yadifa-first.zone")
sed -i "s/^PORT=.*/PORT=$yadifa_port/" "$work/conf/bench.conf"
kill -HUP "$(pgrep -P "$daemon_pid" zonepulld)"
sed -i "s/address: 127.0.0.1@$nsd_primary_port\$/address: 127.0.0.1@$yadifa_port/" "$work/secondary/knot.conf"
knotc -c "$work/secondary/knot.conf" reload >/dev/null
sleep 4
yadifa_reload=(yadifa ctrl -s 127.0.0.1 -p "$yadifa_port" -y "$(cat "$work/yadifa-primary/ctrl.key")" -t reload -q bench.example)
yadifa_changes() { # FIRST_SERIAL COUNT PAUSE RESULTS: PAUSE seconds after each is seen
    local serial
    for serial in $(seq "$1" $(($1 + $2 - 1))); do
        zone_text "$serial" >"$work/yadifa-primary/zones/bench.example.zone"
        measure "$serial" "${yadifa_reload[@]}" >>"$4"
        sleep "$3"
    done
}
yadifa_changes $((yadifa_first + 1)) 1 5 /dev/null
yadifa_changes $((yadifa_first + 2)) "$changes" 0.3 "$work/results-yadifa"
summary "$work/results-yadifa" "the YADIFA primary's reload (yadifa ctrl reload), 0.3 s after the last change was seen"
sleep 5
yadifa_changes $((yadifa_first + changes + 2)) "$changes" 5 "$work/results-yadifa-apart"
summary "$work/results-yadifa-apart" "the YADIFA primary's reload, 5 s after the last change was seen"
bash "$top/tests/support/yadifa.sh" stop "$work/yadifa-primary"
sed -i "s/^PORT=.*/PORT=$port/" "$work/conf/bench.conf"
kill -HUP "$(pgrep -P "$daemon_pid" zonepulld)"
sleep 1

# The flood: the primary reloads a new serial (its own NOTIFY goes out), and
# one source repeats a NOTIFY of that serial: one check in all.
serial=$((yadifa_first + 2 * changes + 11))
zone_text "$serial" >"$work/primary/zones/bench.example.zone"
sleep 1
checks_before=$(grep -c "NOTIFY from .*: checking now" "$work/zonepulld.log" || true)
program_pid=$(pgrep -P "$daemon_pid" zonepulld)
ticks() { awk '{ print $14 + $15 }' "/proc/$program_pid/stat"; }
cpu_before=$(ticks) wall_before=$(date +%s%N)
knotc -c "$work/primary/knot.conf" -b zone-reload bench.example >/dev/null
/usr/bin/python3 "$top/tests/zonepulld/notify_send.py" --to 127.0.0.1 --port "$listen_port" --zone bench.example \
    --serial "$serial" --count $((flood_rate * flood_seconds)) --rate "$flood_rate"
# The one check the flood may start: time for it to end.
sleep 2
cpu_after=$(ticks) wall_after=$(date +%s%N)
checks_after=$(grep -c "NOTIFY from .*: checking now" "$work/zonepulld.log" || true)
kill -TERM "$daemon_pid"
wait "$daemon_pid" || true
daemon_pid=
hz=$(getconf CLK_TCK)
echo "flood: $flood_rate NOTIFYs a second for $flood_seconds s from one source"
echo "  checks started: $((checks_after - checks_before)) (the primary's NOTIFY and the flood together)"
awk -v c=$((cpu_after - cpu_before)) -v hz="$hz" -v w=$(((wall_after - wall_before) / 1000000)) \
    'BEGIN { printf "  zonepulld CPU: %.2f s over %.1f s (%.1f%%)\n", c / hz, w / 1000, 100 * c / hz / (w / 1000) }'
grep "^zonepulld_notify_total" "$work/state/zonepulld.prom" | sed 's/^/  /'
