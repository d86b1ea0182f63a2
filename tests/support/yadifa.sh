#!/usr/bin/env bash
# A YADIFA primary on loopback for tests, the demo and the benchmarks.
#
#   yadifa.sh start DIR [--multi] ZONE FILE [ZONE FILE ...]
#       Copies each zone file into DIR/zones, writes DIR/yadifad.conf, starts
#       yadifad in the foreground (in the background of this shell) on
#       127.0.0.1 and a free port, waits until it answers an SOA query for
#       every zone, and prints the port. It serves one record per AXFR
#       message unless --multi is given. It stops by itself after
#       $YADIFA_LIFETIME seconds (default 900). It sends no NOTIFY unless
#       YADIFA_NOTIFY names targets.
#       With YADIFA_TSIG_KEY=algorithm:name:secret (the form kdig -y takes)
#       it allows transfers only to queries signed with that key.
#       With YADIFA_NOTIFY="ADDRESS@PORT ..." (127.0.0.x addresses only) it
#       sends a NOTIFY to each whenever it loads a zone (at start and on
#       each reload), signed with YADIFA_TSIG_KEY when that is set; the
#       NS records of the zone get none (notify-auto stays off).
#       With YADIFA_ALLOW_UPDATE=1 it takes dynamic updates (RFC 2136) from
#       anyone on loopback, keeps them in its journal and serves IXFR from it.
#       Its controller takes commands signed with the key in DIR/ctrl.key
#       (algorithm:name:secret, the form `yadifa ctrl -y` takes).
#   yadifa.sh reload DIR ZONE
#       Has it load ZONE's file (DIR/zones/ZONE.zone) anew: the file's serial
#       must be newer. It returns once the command is taken, before the load.
#   yadifa.sh stop DIR
#       Stops it and waits for it to end.
set -euo pipefail

. "$(dirname "$0")/primary_lib.sh"

die() { echo "yadifa.sh: $*" >&2; exit 1; }

# Ready once the answer is NOERROR and holds the zone's SOA record.
serves_soa() {
    local address=$1 port=$2 zone=$3
    answers_soa "$address" "$port" "$zone" &&
        kdig @"$address" -p "$port" +tcp +norecurse +time=1 +retry=0 "$zone" SOA 2>/dev/null |
        grep -qE "^${zone//./\\.}\.?[[:space:]].*SOA"
}

start() {
    local dir=$1
    shift
    local per_packet="axfr-max-record-by-packet 1"
    if [ "${1:-}" = "--multi" ]; then
        per_packet=""
        shift
    fi
    [ $# -ge 2 ] && [ $(($# % 2)) -eq 0 ] || die "usage: yadifa.sh start DIR [--multi] ZONE FILE [ZONE FILE ...]"
    command -v yadifad >/dev/null || [ -x /usr/sbin/yadifad ] || die "yadifad is not installed"
    mkdir -p "$dir"/{log,keys,xfr,zones}
    dir=$(cd "$dir" && pwd)

    local transfer="allow-transfer any" key_section="" notify_key="" update=""
    [ "${YADIFA_ALLOW_UPDATE:-}" = 1 ] && update="allow-update any"
    if [ -n "${YADIFA_TSIG_KEY:-}" ]; then
        local alg name secret
        IFS=: read -r alg name secret <<<"$YADIFA_TSIG_KEY"
        transfer="allow-transfer key $name"
        notify_key=" key $name"
        key_section="<key>
    name $name
    algorithm $alg
    secret $secret
</key>"
    fi
    # The controller's key: only a command signed with it is taken.
    local control_secret
    control_secret=$(/usr/bin/python3 -c 'import base64, os; print(base64.b64encode(os.urandom(32)).decode())')
    (umask 077 && echo "hmac-sha256:yadifa-sh-control:$control_secret" >"$dir/ctrl.key")
    key_section+="
<key>
    name yadifa-sh-control
    algorithm hmac-sha256
    secret $control_secret
</key>
<acl>
    controller key yadifa-sh-control
</acl>
<control>
    enabled true
</control>"

    # The NOTIFY list: YADIFA's HOSTS form, "ADDRESS port PORT [key NAME]".
    local target notify_hosts=""
    for target in ${YADIFA_NOTIFY:-}; do
        case "$target" in 127.*@*) ;; *) die "YADIFA_NOTIFY holds no 127.0.0.x address: $target" ;; esac
        notify_hosts+="${notify_hosts:+, }${target%@*} port ${target#*@}$notify_key"
    done
    local zones=() sections=""
    while [ $# -gt 0 ]; do
        local zone=${1%.} file=$2
        shift 2
        cp "$file" "$dir/zones/$zone.zone"
        zones+=("$zone")
        sections+="<zone>
    domain $zone
    file $zone.zone
    type primary
    notify-auto false
${notify_hosts:+    notify $notify_hosts
}</zone>
"
    done

    local port attempt
    for attempt in 1 2 3; do
        port=$(free_port)
        cat >"$dir/yadifad.conf" <<EOF
<main>
    daemon off
    chroot off
    uid $(id -u)
    gid $(id -g)
    logpath "$dir/log"
    pidfile "$dir/yadifad.pid"
    datapath "$dir/zones"
    keyspath "$dir/keys"
    xfrpath "$dir/xfr"
    listen 127.0.0.1
    port $port
    $transfer
    $update
    allow-control controller
    max-tcp-queries 100
    max-secondary-tcp-queries 100
    $per_packet
</main>
$key_section
$sections
EOF
        rm -f "$dir/yadifad.pid"
        start_wrapped "$dir" "${YADIFA_LIFETIME:-900}" "$dir/log/stdout" "$port" \
            /usr/sbin/yadifad -c "$dir/yadifad.conf"
        wait_ready "$dir" 127.0.0.1 "$port" serves_soa "${zones[@]}" && { echo "$port"; return 0; }
        stop "$dir" || true
    done
    tail -n 20 "$dir"/log/* >&2 2>/dev/null || true
    die "yadifad did not come up"
}

reload() {
    local dir=$1 zone=${2%.}
    /usr/bin/yadifa ctrl -s 127.0.0.1 -p "$(cat "$dir/port")" -y "$(cat "$dir/ctrl.key")" -t reload -q "$zone" >/dev/null
}

stop() {
    local dir=$1
    stop_wrapped "$dir"
    [ -f "$dir/yadifad.pid" ] && kill -KILL "$(cat "$dir/yadifad.pid")" 2>/dev/null || true
}

case "${1:-}" in
start) shift; [ $# -ge 1 ] || die "usage: yadifa.sh start DIR ..."; start "$@" ;;
reload) shift; [ $# -eq 2 ] || die "usage: yadifa.sh reload DIR ZONE"; reload "$1" "$2" ;;
stop) shift; [ $# -eq 1 ] || die "usage: yadifa.sh stop DIR"; stop "$1" ;;
*) die "usage: yadifa.sh start DIR [--multi] ZONE FILE [ZONE FILE ...] | reload DIR ZONE | stop DIR" ;;
esac
