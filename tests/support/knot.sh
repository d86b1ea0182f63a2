#!/usr/bin/env bash
# A Knot DNS primary on loopback for tests; it packs many records into each
# AXFR message.
#
#   knot.sh start DIR ZONE FILE [ZONE FILE ...]
#       Copies each zone file into DIR/zones, writes DIR/knot.conf, starts
#       knotd in the foreground (in the background of this shell) on
#       $KNOT_ADDRESS (127.0.0.1 by default; ::1 for a primary on IPv6
#       only) and a free port, waits until it answers an SOA query for
#       every zone, and prints the port. It stops by itself after $KNOT_LIFETIME seconds
#       (default 900) and sends no NOTIFY (no remote is configured).
#       With KNOT_PORT set it listens on that port instead of a free one.
#       With KNOT_TSIG_KEY=algorithm:name:secret (the form kdig -y takes) it
#       allows transfers only to queries signed with that key.
#       With KNOT_NOTIFY="ADDRESS@PORT ..." (127.0.0.x addresses only) it
#       sends a NOTIFY to each for every zone it loads anew, signed with
#       KNOT_TSIG_KEY when that is set.
#       With KNOT_JOURNAL=1 it keeps each zone's changes in its journal and
#       serves IXFR from it: `knotc -s DIR/run/knot.sock zone-reload ZONE`
#       after a new DIR/zones/ZONE.zone (serial newer) stores the difference
#       between the file and the zone served as one change.
#   knot.sh stop DIR
set -euo pipefail

. "$(dirname "$0")/primary_lib.sh"

die() { echo "knot.sh: $*" >&2; exit 1; }

start() {
    [ $# -ge 3 ] && [ $(($# % 2)) -eq 1 ] || die "usage: knot.sh start DIR ZONE FILE [ZONE FILE ...]"
    local dir=$1
    shift
    [ -x /usr/sbin/knotd ] || die "knotd is not installed"
    mkdir -p "$dir"/{db,run,zones}
    dir=$(cd "$dir" && pwd)
    local zones=() sections="" notify_line="" journal="    journal-content: none"
    [ "${KNOT_JOURNAL:-}" = 1 ] && journal="    journal-content: changes
    zonefile-load: difference"
    local targets=() target remote_ids="" i
    read -r -a targets <<<"${KNOT_NOTIFY:-}"
    for i in "${!targets[@]}"; do
        remote_ids+="${remote_ids:+, }notified$i"
    done
    [ -n "$remote_ids" ] && notify_line="    notify: [$remote_ids]
"
    while [ $# -gt 0 ]; do
        local zone=${1%.} file=$2
        shift 2
        cp "$file" "$dir/zones/$zone.zone"
        zones+=("$zone")
        sections+="  - domain: $zone
    storage: $dir/zones
    file: $zone.zone
    acl: any
${notify_line}    zonefile-sync: -1
$journal
"
    done

    local keys="" acl_key="" remotes=""
    if [ -n "${KNOT_TSIG_KEY:-}" ]; then
        local alg name secret
        IFS=: read -r alg name secret <<<"$KNOT_TSIG_KEY"
        keys="key:
  - id: $name
    algorithm: $alg
    secret: $secret"
        acl_key="    key: $name"
    fi
    if [ ${#targets[@]} -gt 0 ]; then
        remotes="remote:"
        for i in "${!targets[@]}"; do
            target=${targets[$i]}
            case "$target" in 127.*@*) ;; *) die "KNOT_NOTIFY holds no 127.0.0.x address: $target" ;; esac
            remotes+="
  - id: notified$i
    address: $target
${acl_key:+    key: ${acl_key#    key: }}"
        done
    fi

    local address=${KNOT_ADDRESS:-127.0.0.1} port attempt acl_address=127.0.0.0/8
    case "$address" in *:*) acl_address=::1 ;; esac
    for attempt in 1 2 3; do
        port=${KNOT_PORT:-$(free_port "$address")}
        cat >"$dir/knot.conf" <<EOF
server:
    listen: $address@$port
    rundir: $dir/run
    user: $(id -un):$(id -gn)
database:
    storage: $dir/db
$keys
$remotes
acl:
  - id: any
    address: $acl_address
    action: transfer
$acl_key
zone:
$sections
log:
  - target: stderr
    any: warning
EOF
        start_wrapped "$dir" "${KNOT_LIFETIME:-900}" "$dir/knotd.log" "$port" \
            /usr/sbin/knotd -c "$dir/knot.conf"
        wait_ready "$dir" "$address" "$port" answers_soa "${zones[@]}" && { echo "$port"; return 0; }
        stop "$dir" || true
    done
    tail -n 20 "$dir/knotd.log" >&2 || true
    die "knotd did not come up"
}

stop() {
    local dir=$1
    stop_wrapped "$dir"
}

case "${1:-}" in
start) shift; start "$@" ;;
stop) shift; [ $# -eq 1 ] || die "usage: knot.sh stop DIR"; stop "$1" ;;
*) die "usage: knot.sh start DIR ZONE FILE [ZONE FILE ...] | stop DIR" ;;
esac
