#!/usr/bin/env bash
# A catalog of N members (10,000 by default) from a Knot producer on
# loopback (catalog-role: generate), taken by zonepulld and, side by side,
# by a Knot that interprets the catalog itself. Prints: the seconds from
# the start until every member is on disk (zonepulld) and served (Knot),
# zonepulld's peak RSS and CPU seconds; then the same for ADDED members
# (100 by default) added to the catalog in one change.
#   catalog_bench.sh ZONEPULLD ZONEPULL [N] [ADDED] [MAX_TRANSFERS]
set -u
[ $# -ge 2 ] || { echo "usage: catalog_bench.sh ZONEPULLD ZONEPULL [N] [ADDED] [MAX_TRANSFERS]" >&2; exit 2; }
zonepulld=$1 zonepull=$2 count=${3:-10000} added=${4:-100} max_transfers=${5:-64}
here=$(cd "$(dirname "$0")" && pwd)
export PATH=$PATH:/usr/sbin
. "$here/../tests/support/primary_lib.sh"

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    wait 2>/dev/null
    [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
me="$(id -un):$(id -gn)"
mkdir -p "$work"/{prod/zones,prod/db,prod/run,zones/catalog,conf,state,kcat/run,kcat/db,kcat/zones}
prod_port=$(free_port) zp_port=$(free_port) kcat_port=$(free_port)
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

total=$((count + added))
for i in $(seq 1 "$total"); do
    printf '$TTL 60\n@ IN SOA ns.invalid. h.invalid. ( 1 3600 600 86400 60 )\n@ IN NS ns.invalid.\n' \
        >"$work/prod/zones/z$i.bench.zone"
done
write_producer() { # MEMBERS
    {
        cat <<EOF
server:
    listen: 127.0.0.1@$prod_port
    rundir: $work/prod/run
    user: $me
    background-workers: 4
database:
    storage: $work/prod/db
    catalog-db: $work/prod/db/catalog
remote:
  - id: zonepulld
    address: 127.0.0.1@$zp_port
  - id: interpreter
    address: 127.0.0.1@$kcat_port
acl:
  - id: any
    address: 127.0.0.0/8
    action: transfer
template:
  - id: default
    storage: $work/prod/zones
    file: %s.zone
    zonefile-sync: -1
    journal-content: none
    acl: any
  - id: member
    storage: $work/prod/zones
    file: %s.zone
    zonefile-sync: -1
    journal-content: none
    acl: any
    catalog-role: member
    catalog-zone: catalog.bench
zone:
  - domain: catalog.bench
    catalog-role: generate
    notify: [zonepulld, interpreter]
EOF
        for i in $(seq 1 "$1"); do printf '  - domain: z%s.bench\n    template: member\n' "$i"; done
        printf 'log:\n  - target: %s/prod/knot.log\n    any: notice\n' "$work"
    } >"$work/prod/knot.conf"
}
write_producer "$count"
cat >"$work/kcat/knot.conf" <<EOF
server:
    listen: 127.0.0.1@$kcat_port
    rundir: $work/kcat/run
    user: $me
database:
    storage: $work/kcat/db
    catalog-db: $work/kcat/db/catalog
remote:
  - id: producer
    address: 127.0.0.1@$prod_port
acl:
  - id: producer
    address: 127.0.0.1
    action: notify
template:
  - id: default
    storage: $work/kcat/zones
    master: producer
    acl: producer
    zonefile-sync: -1
    journal-content: none
  - id: member
    storage: $work/kcat/zones
    master: producer
    acl: producer
    zonefile-sync: -1
    journal-content: none
zone:
  - domain: catalog.bench
    catalog-role: interpret
    catalog-template: member
log:
  - target: $work/kcat/knot.log
    any: notice
EOF
cat >"$work/conf/catalog.conf" <<EOF
ZONE=catalog.bench
ZONE_FILE=$work/zones/catalog/catalog.bench.zone
SERVERS=127.0.0.1
PORT=$prod_port
CATALOG=yes
MEMBER_ALLOW=bench
MEMBER_MAX=100000
MEMBER_ZONE_FILE=$work/zones/{zone}.zone
EOF

start() { # NAME COMMAND...
    local name=$1
    shift
    timeout -s TERM 900 "$@" </dev/null >"$work/$name.out" 2>&1 &
    pids+=($!)
}
start prod knotd -c "$work/prod/knot.conf"
for _ in $(seq 1 100); do
    answers_soa 127.0.0.1 "$prod_port" catalog.bench && break
    sleep 0.1
done
answers_soa 127.0.0.1 "$prod_port" catalog.bench ||
    { echo "catalog_bench: the producer did not start: $(tail -3 "$work/prod.out")" >&2; exit 1; }

on_disk() { find "$work/zones" -maxdepth 1 -name 'z*.bench.zone' | wc -l; }
# Knot's members with a serial loaded.
served() { knotc -s "$work/kcat/run/knot.sock" zone-status 2>/dev/null | grep -c 'serial: 1\b' || true; }
# wait_both WANT SINCE: the seconds until zonepulld has WANT members on
# disk and Knot serves WANT, each printed when reached.
wait_both() {
    local want=$1 t0=$2 zp=- kc=-
    for _ in $(seq 1 6000); do
        [ "$zp" = - ] && [ "$(on_disk)" -ge "$want" ] && zp=$(since "$t0")
        [ "$kc" = - ] && [ "$(served)" -ge "$want" ] && kc=$(since "$t0")
        [ "$zp" != - ] && [ "$kc" != - ] && break
        sleep 0.2
    done
    echo "$zp $kc"
}

t0=$(now)
start zonepulld "$zonepulld" --conf-dir "$work/conf" --state-dir "$work/state" --zonepull "$zonepull" \
    --listen "127.0.0.1@$zp_port" --max-transfers "$max_transfers"
zp_pid=$(pgrep -P "${pids[-1]}" -f "$zonepulld" | head -1)
start kcat knotd -c "$work/kcat/knot.conf"
read -r zp_first kc_first <<<"$(wait_both "$count" "$t0")"

write_producer "$total"
t1=$(now)
knotc -c "$work/prod/knot.conf" reload >/dev/null
read -r zp_added kc_added <<<"$(wait_both "$total" "$t1")"

rss_kib=$(awk '/VmHWM/ { print $2 }' "/proc/$zp_pid/status")
ticks=$(awk '{ print $14 + $15 }' "/proc/$zp_pid/stat")
child_ticks=$(awk '{ print $16 + $17 }' "/proc/$zp_pid/stat")
child_cpu=$(awk -v t="$child_ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }')
cpu=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }')
echo "catalog of $count members, then $added added in one change (zonepulld --max-transfers $max_transfers)"
printf '%-40s %12s %12s\n' "" "zonepulld" "Knot"
printf '%-40s %12s %12s\n' "seconds until all $count on disk / served" "$zp_first" "$kc_first"
printf '%-40s %12s %12s\n' "seconds until the $added added ones are" "$zp_added" "$kc_added"
printf '%-40s %12s\n' "zonepulld peak RSS (MiB)" "$(awk -v k="$rss_kib" 'BEGIN { printf "%.1f", k / 1024 }')"
printf '%-40s %12s\n' "zonepulld CPU seconds (its own)" "$cpu"
printf '%-40s %12s\n' "its zonepull children's CPU seconds" "$child_cpu"
