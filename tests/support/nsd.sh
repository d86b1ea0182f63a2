#!/usr/bin/env bash
# An NSD primary on loopback for tests; it packs many records into each
# AXFR message.
#
#   nsd.sh start DIR ZONE FILE [ZONE FILE ...]
#       Copies each zone file into DIR/zones (ZONE.zone; the root's "."
#       root.zone), writes DIR/nsd.conf, starts nsd
#       in the foreground (in the background of this shell) on 127.0.0.1 and
#       a free port, waits until it answers an SOA query for every zone, and
#       prints the port. It stops by itself after $NSD_LIFETIME seconds
#       (default 900). It sends no NOTIFY (no zone names a notify target) and
#       asks no other server for anything (no zone is a secondary).
#       With NSD_TSIG_KEY=algorithm:name:secret (the form kdig -y takes) it
#       allows transfers only to queries signed with that key.
#       With NSD_NOTIFY="ADDRESS@PORT ..." (127.0.0.x addresses only) it
#       notifies each of every zone it loads anew (kill -HUP the pid in
#       DIR/nsd.pid), signed with NSD_TSIG_KEY when that is set.
#   nsd.sh stop DIR
#       Stops it, its child processes with it, and waits for it to end.
set -euo pipefail

. "$(dirname "$0")/primary_lib.sh"

die() { echo "nsd.sh: $*" >&2; exit 1; }

start() {
    local dir=$1
    shift
    [ $# -ge 2 ] && [ $(($# % 2)) -eq 0 ] || die "usage: nsd.sh start DIR ZONE FILE [ZONE FILE ...]"
    [ -x /usr/sbin/nsd ] || die "nsd is not installed"
    mkdir -p "$dir/zones"
    dir=$(cd "$dir" && pwd)

    local zones=() sections="" xfr_key=NOKEY
    if [ -n "${NSD_TSIG_KEY:-}" ]; then
        local alg name secret
        IFS=: read -r alg name secret <<<"$NSD_TSIG_KEY"
        xfr_key=$name
        sections+="key:
    name: $name
    algorithm: $alg
    secret: \"$secret\"
"
    fi
    while [ $# -gt 0 ]; do
        local zone=${1%.} file=$2 stored
        shift 2
        [ -n "$zone" ] || zone=.  # the root
        stored=$zone.zone
        [ "$zone" = . ] && stored=root.zone
        cp "$file" "$dir/zones/$stored"
        zones+=("$zone")
        sections+="zone:
    name: \"$zone\"
    zonefile: $stored
    provide-xfr: 127.0.0.0/8 $xfr_key
"
        local target
        for target in ${NSD_NOTIFY:-}; do
            case "$target" in 127.*@*) ;; *) die "NSD_NOTIFY holds no 127.0.0.x address: $target" ;; esac
            sections+="    notify: $target $xfr_key
"
        done
    done

    local port attempt
    for attempt in 1 2 3; do
        port=$(free_port)
        # No database, zone list or state files outside DIR; no control
        # socket; no privilege change (username "").
        cat >"$dir/nsd.conf" <<CONF
server:
    ip-address: 127.0.0.1@$port
    port: $port
    do-ip6: no
    server-count: 1
    zonesdir: "$dir/zones"
    database: ""
    zonelistfile: "$dir/zone.list"
    xfrdfile: "$dir/xfrd.state"
    xfrdir: "$dir"
    pidfile: "$dir/nsd.pid"
    logfile: "$dir/nsd.log"
    username: ""
    chroot: ""
    verbosity: 1
remote-control:
    control-enable: no
$sections
CONF
        rm -f "$dir/nsd.pid"
        start_wrapped "$dir" "${NSD_LIFETIME:-900}" "$dir/nsd.out" "$port" \
            /usr/sbin/nsd -d -c "$dir/nsd.conf"
        wait_ready "$dir" 127.0.0.1 "$port" answers_soa "${zones[@]}" && { echo "$port"; return 0; }
        stop "$dir" || true
    done
    tail -n 20 "$dir/nsd.log" "$dir/nsd.out" >&2 2>/dev/null || true
    die "nsd did not come up"
}

stop() {
    local dir=$1 group=""
    [ -f "$dir/timeout.pid" ] && group=$(cat "$dir/timeout.pid")
    stop_wrapped "$dir"
    # nsd runs a transfer daemon and a server child of its own; they are in
    # the session that setsid began (its leader's id is the group's id).
    [ -n "$group" ] && kill -KILL -- "-$group" 2>/dev/null || true
}

case "${1:-}" in
start) shift; [ $# -ge 1 ] || die "usage: nsd.sh start DIR ..."; start "$@" ;;
stop) shift; [ $# -eq 1 ] || die "usage: nsd.sh stop DIR"; stop "$1" ;;
*) die "usage: nsd.sh start DIR ZONE FILE [ZONE FILE ...] | stop DIR" ;;
esac
