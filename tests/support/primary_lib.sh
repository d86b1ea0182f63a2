# Shared by the loopback primaries (yadifa.sh, knot.sh, nsd.sh); sourced,
# not run.

# A TCP port on $1 (127.0.0.1 by default, or ::1) that nothing listens on
# right now.
free_port() {
    /usr/bin/python3 -c 'import socket, sys
address = sys.argv[1]
s = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
s.bind((address, 0))
print(s.getsockname()[1])' "${1:-127.0.0.1}"
}

# Stops the server started in DIR under `timeout` (its pid in DIR/timeout.pid):
# TERM, which the wrapper passes on, then KILL after ten seconds.
stop_wrapped() {
    local dir=$1 pid
    [ -f "$dir/timeout.pid" ] || return 0
    pid=$(cat "$dir/timeout.pid")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$dir/timeout.pid"
}

# Whether the server on ADDRESS and PORT answers an SOA query for ZONE.
answers_soa() {
    local address=$1 port=$2 zone=$3
    kdig @"$address" -p "$port" +tcp +norecurse +time=1 +retry=0 "$zone" SOA 2>/dev/null |
        grep -q "status: NOERROR"
}

# Runs COMMAND in a session of its own under `timeout LIFETIME`, in the
# background with its output in LOG; keeps the wrapper's pid in
# DIR/timeout.pid (for stop_wrapped) and PORT in DIR/port.
start_wrapped() {
    local dir=$1 lifetime=$2 log=$3 port=$4
    shift 4
    setsid timeout -s TERM "$lifetime" "$@" </dev/null >"$log" 2>&1 &
    echo $! >"$dir/timeout.pid"
    echo "$port" >"$dir/port"
}

# Waits up to 30 seconds until `CHECK ADDRESS PORT ZONE` succeeds for every
# ZONE; fails at once if the server started in DIR has ended.
wait_ready() {
    local dir=$1 address=$2 port=$3 check=$4
    shift 4
    local waited=0 ready zone
    while [ $waited -lt 300 ]; do
        kill -0 "$(cat "$dir/timeout.pid")" 2>/dev/null || return 1
        ready=1
        for zone in "$@"; do
            "$check" "$address" "$port" "$zone" || { ready=0; break; }
        done
        [ $ready -eq 1 ] && return 0
        sleep 0.1
        waited=$((waited + 1))
    done
    return 1
}

# Writes DIR/nsd.conf for an NSD consumer on 127.0.0.1@PORT serving ZONE
# from FILE, run as this user, with its control socket at DIR/nsd.ctl (so
# that `nsd-control -s DIR/nsd.ctl reload ZONE` reloads it).
write_nsd_consumer_conf() {
    local dir=$1 port=$2 zone=$3 file=$4
    cat >"$dir/nsd.conf" <<CONF
server:
    ip-address: 127.0.0.1@$port
    port: $port
    do-ip6: no
    server-count: 1
    database: ""
    zonelistfile: "$dir/zone.list"
    xfrdfile: "$dir/xfrd.state"
    xfrdir: "$dir"
    pidfile: "$dir/nsd.pid"
    logfile: "$dir/nsd.log"
    username: ""
    chroot: ""
remote-control:
    control-enable: yes
    control-interface: $dir/nsd.ctl
zone:
    name: $zone
    zonefile: $file
CONF
}

# Writes DIR/nsd.conf for an NSD consumer as write_nsd_consumer_conf does,
# but with no zone in it: the pattern PATTERN names each zone's file
# ZONES_DIR/ZONE.zone, and zones are added and removed through the control
# socket (nsd-control changezone ZONE PATTERN, delzone ZONE).
write_nsd_pattern_consumer_conf() {
    local dir=$1 port=$2 pattern=$3 zones_dir=$4
    write_nsd_consumer_conf "$dir" "$port" none none
    sed -i '/^zone:$/,$d' "$dir/nsd.conf"
    cat >>"$dir/nsd.conf" <<CONF
pattern:
    name: $pattern
    zonefile: $zones_dir/%s.zone
CONF
}

# Writes DIR/knot.conf for a Knot consumer on 127.0.0.1@PORT serving ZONE
# from FILE (loaded whole, never written back), run as this user, with its
# control socket at DIR/run/knot.sock and its log at DIR/knot.log, logging
# from LEVEL up (default info); makes DIR/run and DIR/db.
write_knot_consumer_conf() {
    local dir=$1 port=$2 zone=$3 file=$4 level=${5:-info}
    mkdir -p "$dir/run" "$dir/db"
    cat >"$dir/knot.conf" <<CONF
server:
    listen: 127.0.0.1@$port
    rundir: $dir/run
    user: $(id -un):$(id -gn)
database:
    storage: $dir/db
zone:
  - domain: $zone
    file: $file
    zonefile-sync: -1
    zonefile-load: whole
    journal-content: none
log:
  - target: $dir/knot.log
    any: $level
CONF
}
