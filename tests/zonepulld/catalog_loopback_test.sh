#!/usr/bin/env bash
# Catalog zones end to end on loopback. A Knot producer serves cat1 (made
# by Knot itself from its members, catalog-role: generate) and cat2 and
# cat3 (written here, for what Knot's own catalogs never do: a new unique
# ID, a change of ownership), and NOTIFYs zonepulld and a Knot consumer
# that takes the catalogs itself (catalog-role: interpret). zonepulld
# consumes the three catalogs and feeds an NSD and a Knot consumer through
# its member commands (catalog_member.sh). Steps: members added, removed,
# regrouped, an ID reset, a coo move from cat2 to cat3. After each, both
# consumers fed by zonepulld serve every member that is in and none that is
# out; each step's time from the producer's change to the member served is
# printed beside the interpreting Knot's.
#   catalog_loopback_test.sh SOURCE_DIR ZONEPULLD ZONEPULL
set -u
[ $# -eq 3 ] || { echo "usage: catalog_loopback_test.sh SOURCE_DIR ZONEPULLD ZONEPULL" >&2; exit 2; }
source=$1 zonepulld=$2 zonepull=$3
for program in knotd knotc nsd nsd-control kdig; do
    command -v "$program" >/dev/null || [ -x "/usr/sbin/$program" ] ||
        { echo "catalog_loopback_test: $program is not installed (tools/deps.sh)" >&2; exit 1; }
done
export PATH=$PATH:/usr/sbin
. "$source/tests/support/primary_lib.sh"

LIFETIME=80
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
log=$work/zonepulld.log
now() { date +%s.%N; }
me="$(id -un):$(id -gn)"
mkdir -p "$work"/{prod/zones,prod/db,prod/run,zones,conf,state,nsd,kfed/run,kfed/db,kcat/run,kcat/db,kcat/zones}

prod_port=$(free_port) zp_port=$(free_port) nsd_port=$(free_port) kfed_port=$(free_port) kcat_port=$(free_port)

member_text() { # ZONE SERIAL
    printf '$TTL 60\n@ IN SOA ns.%s. hostmaster.%s. ( %s 3600 600 86400 60 )\n@ IN NS ns.%s.\nns IN A 192.0.2.53\n' \
        "$1" "$1" "$2" "$1"
}
# catalog_text CATALOG SERIAL "ID ZONE [coo=CATALOG]"...
catalog_text() {
    local catalog=$1 serial=$2 entry id zone extra
    shift 2
    printf '$TTL 0\n@ IN SOA invalid. invalid. ( %s 3600 600 2147483646 0 )\n@ IN NS invalid.\nversion IN TXT "2"\n' "$serial"
    for entry in "$@"; do
        read -r id zone extra <<<"$entry"
        printf '%s.zones IN PTR %s.\n' "$id" "$zone"
        case "$extra" in coo=*) printf 'coo.%s.zones IN PTR %s.\n' "$id" "${extra#coo=}" ;; esac
    done
}
for m in m1 m2 m3 m4; do member_text $m.example 1 >"$work/prod/zones/$m.example.zone"; done

# The producer's conf: cat1's members (ZONE GROUP, GROUP "-" for none).
cat1_members=("m1.example blue" "m2.example -")
write_producer() {
    local entry zone group
    cat >"$work/prod/knot.conf" <<EOF
server:
    listen: 127.0.0.1@$prod_port
    rundir: $work/prod/run
    user: $me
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
    zonefile-sync: -1
    journal-content: none
    acl: any
    notify: [zonepulld, interpreter]
zone:
  - domain: cat1.example
    catalog-role: generate
  - domain: cat2.example
  - domain: cat3.example
EOF
    for entry in "${cat1_members[@]}"; do
        read -r zone group <<<"$entry"
        printf '  - domain: %s\n    catalog-role: member\n    catalog-zone: cat1.example\n' "$zone" >>"$work/prod/knot.conf"
        [ "$group" = - ] || printf '    catalog-group: %s\n' "$group" >>"$work/prod/knot.conf"
    done
    # cat2 and cat3 list theirs in the files below. A zone gone from cat1
    # is gone from the producer, as when a zone is removed there.
    printf '  - domain: m3.example\n' >>"$work/prod/knot.conf"
    printf 'log:\n  - target: %s/prod/knot.log\n    any: info\n' "$work" >>"$work/prod/knot.conf"
}
write_producer
catalog_text cat2.example 1 "aa m3.example" >"$work/prod/zones/cat2.example.zone"
catalog_text cat3.example 1 >"$work/prod/zones/cat3.example.zone"
prodc="knotc -c $work/prod/knot.conf"

# NSD, fed by zonepulld: zones added with its pattern.
write_nsd_pattern_consumer_conf "$work/nsd" "$nsd_port" zonepulld "$work/zones"
# Knot, fed by zonepulld: a conf database, zones set in transactions.
cat >"$work/kfed/knot.conf" <<EOF
server:
    listen: 127.0.0.1@$kfed_port
    rundir: $work/kfed/run
    user: $me
database:
    storage: $work/kfed/db
template:
  - id: default
    zonefile-sync: -1
    zonefile-load: whole
    journal-content: none
log:
  - target: $work/kfed/knot.log
    any: info
EOF
knotc -C "$work/kfed/confdb" conf-import "$work/kfed/knot.conf" >/dev/null 2>&1 ||
    { echo "FAIL: the fed Knot's conf database cannot be made" >&2; exit 1; }
# Knot interpreting the catalogs itself, its members from the producer.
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
  - domain: cat1.example
    catalog-role: interpret
    catalog-template: member
  - domain: cat2.example
    catalog-role: interpret
    catalog-template: member
  - domain: cat3.example
    catalog-role: interpret
    catalog-template: member
log:
  - target: $work/kcat/knot.log
    any: info
EOF

start() { # NAME COMMAND...
    local name=$1
    shift
    timeout -s TERM $LIFETIME "$@" </dev/null >"$work/$name.out" 2>&1 &
    pids+=($!)
}
start prod knotd -c "$work/prod/knot.conf"
start nsd nsd -d -c "$work/nsd/nsd.conf"
start kfed knotd -C "$work/kfed/confdb"
start kcat knotd -c "$work/kcat/knot.conf"
for _ in $(seq 1 100); do
    [ -S "$work/nsd/nsd.ctl" ] && [ -S "$work/kfed/run/knot.sock" ] && [ -S "$work/kcat/run/knot.sock" ] &&
        [ -S "$work/prod/run/knot.sock" ] && break
    sleep 0.1
done
[ -S "$work/nsd/nsd.ctl" ] && [ -S "$work/kfed/run/knot.sock" ] && [ -S "$work/kcat/run/knot.sock" ] ||
    { echo "FAIL: the name servers did not start: $(cat "$work"/*.out)" >&2; exit 1; }

export NSD_CONTROL="nsd-control -c $work/nsd/nsd.conf" KNOT_CONTROL="knotc -s $work/kfed/run/knot.sock" \
    MEMBER_LOCK=$work/member.lock
feed="bash $source/tests/zonepulld/catalog_member.sh"
for c in cat1 cat2 cat3; do
    cat >"$work/conf/$c.conf" <<EOF
ZONE=$c.example
ZONE_FILE=$work/zones/catalogs/$c.example.zone
SERVERS=127.0.0.1
PORT=$prod_port
REFRESH_MIN=1
ZONEPULL_TIMEOUT=2
CATALOG=yes
MEMBER_ALLOW=example
MEMBER_ZONE_FILE=$work/zones/{zone}.zone
MEMBER_ADD_COMMAND=$feed add {zone} {file}
MEMBER_REMOVE_COMMAND=$feed remove {zone}
MEMBER_RELOAD_COMMAND=$feed reload {zone}
MEMBER_REMOVE=delete
EOF
done
mkdir -p "$work/zones/catalogs"
started=$(now)
start zonepulld "$zonepulld" --conf-dir "$work/conf" --state-dir "$work/state" --zonepull "$zonepull" \
    --listen "127.0.0.1@$zp_port"
ln -sf "$work/zonepulld.out" "$log"

# rcode PORT ZONE: the server's rcode for the zone's SOA.
rcode() {
    kdig @127.0.0.1 -p "$1" +time=1 +retry=0 "$2" SOA 2>/dev/null | awk '/status:/ { sub(";", "", $6); print $6 }'
}
serves() { [ "$(rcode "$1" "$2")" = NOERROR ]; }
not_serves() { ! serves "$1" "$2"; }
# seconds_until LIMIT COMMAND...: the seconds until COMMAND succeeds, or "-".
seconds_until() {
    local start limit=$1 t
    shift
    start=$(now)
    for _ in $(seq 1 $((limit * 20))); do
        if "$@"; then
            t=$(now)
            awk -v a="$start" -v b="$t" 'BEGIN { printf "%.2f", b - a }'
            return 0
        fi
        sleep 0.05
    done
    printf -- "-"
    return 1
}
# all SERVE|NOT PORT ZONE...: each zone served (or not) at PORT.
all() {
    local want=$1 port=$2 zone
    shift 2
    for zone in "$@"; do
        if [ "$want" = SERVE ]; then serves "$port" "$zone" || return 1; else not_serves "$port" "$zone" || return 1; fi
    done
}
logged() { grep -qF -- "$1" "$log"; }
table=""
# Where each consumer listens: NSD and Knot fed by zonepulld, Knot interpreting.
ports=("$nsd_port" "$kfed_port" "$kcat_port")
# step NAME "IN..." "OUT..." [SINCE]: the seconds from SINCE (the producer's
# change; default now) until each consumer serves what is in and none of
# what is out, polled side by side; then the fed consumers checked.
step() {
    local name=$1 in=$2 out=$3 since=${4:-$(now)} times=("-" "-" "-") i left=3 t
    for _ in $(seq 1 300); do
        for i in 0 1 2; do
            [ "${times[$i]}" = - ] || continue
            if all SERVE "${ports[$i]}" $in && all NOT "${ports[$i]}" $out; then
                t=$(now)
                times[$i]=$(awk -v a="$since" -v b="$t" 'BEGIN { printf "%.2f", b - a }')
                left=$((left - 1))
            fi
        done
        [ "$left" -eq 0 ] && break
        sleep 0.05
    done
    table+=$(printf '%-26s %8s %8s %8s' "$name" "${times[@]}")$'\n'
    for i in 0 1; do
        all SERVE "${ports[$i]}" $in || fail "$name: a member in is not served at port ${ports[$i]} ($in)"
        all NOT "${ports[$i]}" $out || fail "$name: a member out is served at port ${ports[$i]} ($out)"
    done
}
step "start" "m1.example m2.example m3.example" "m4.example" "$started"
[ "$failed" -eq 0 ] || { cat "$log" "$work"/*/knot.log >&2; exit 1; }

cat1_members=("m1.example blue" "m2.example -" "m4.example -")
write_producer && $prodc reload >/dev/null
step "m4 added to cat1" "m1.example m2.example m3.example m4.example" ""

cat1_members=("m1.example blue" "m4.example -")
write_producer && $prodc reload >/dev/null
step "m2 removed from cat1" "m1.example m3.example m4.example" "m2.example"
logged "m2.example: removed" || fail "m2's removal is not said"
[ ! -e "$work/zones/m2.example.zone" ] || fail "m2's file is kept despite MEMBER_REMOVE=delete"

cat1_members=("m1.example red" "m4.example -")
changed=$(now)
write_producer && $prodc reload >/dev/null
regroup_s=$(seconds_until 10 eval "\"$zonepulld\" status --state-dir \"$work/state\" m1.example | grep -q 'group red'")
table+=$(printf '%-26s %8s %8s %8s' "m1 regrouped (status)" "$regroup_s" "" "")$'\n'
step "m1 regrouped (served)" "m1.example m3.example m4.example" "m2.example"
[ "$regroup_s" != - ] || fail "m1's new group is not shown: $("$zonepulld" status --state-dir "$work/state" m1.example)"

catalog_text cat2.example 2 "bb m3.example" >"$work/prod/zones/cat2.example.zone"
$prodc zone-reload cat2.example >/dev/null
reset_s=$(seconds_until 10 logged "m3.example: its ID in the catalog cat2.example changed from aa to bb")
table+=$(printf '%-26s %8s %8s %8s' "m3 new ID (reset said)" "$reset_s" "" "")$'\n'
step "m3 new ID (served)" "m1.example m3.example m4.example" "m2.example"
[ "$reset_s" != - ] || fail "m3's reset is not said: $(tail -5 "$log")"

catalog_text cat3.example 2 "cc m3.example" >"$work/prod/zones/cat3.example.zone"
catalog_text cat2.example 3 "bb m3.example coo=cat3.example" >"$work/prod/zones/cat2.example.zone"
$prodc zone-reload cat3.example cat2.example >/dev/null
move_s=$(seconds_until 10 logged "m3.example: moves from the catalog cat2.example to cat3.example")
table+=$(printf '%-26s %8s %8s %8s' "m3 moved to cat3 (said)" "$move_s" "" "")$'\n'
step "m3 moved (served)" "m1.example m3.example m4.example" "m2.example"
[ "$move_s" != - ] || fail "m3's move is not said: $(tail -5 "$log")"
! grep -q "remove m3.example\|member remove command.*m3" "$log" || fail "m3 was removed on its move"
"$zonepulld" status --state-dir "$work/state" m3.example | grep -q "catalog cat3.example" ||
    fail "m3 is not shown in cat3: $("$zonepulld" status --state-dir "$work/state" m3.example)"
! logged "command failed" || fail "a member command failed: $(grep -F 'command failed' "$log")"

echo "seconds from the producer's change until served (NSD and Knot fed by zonepulld; Knot interpreting):"
printf '%-26s %8s %8s %8s\n' "step" "NSD" "Knot-fed" "Knot-cat"
printf '%s' "$table"
echo "whole run: $(awk -v a="$started" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }') s"
[ "$failed" -eq 0 ] || {
    echo "--- zonepulld's log"
    cat "$log"
    for server in prod kfed kcat; do
        echo "--- $server"
        tail -n 20 "$work/$server/knot.log" "$work/$server.out"
    done
} >&2
exit $failed
