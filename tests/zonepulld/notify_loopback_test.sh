#!/usr/bin/env bash
# NOTIFY on loopback: a Knot primary told to notify zonepulld (127.0.0.1 and
# a free port), its NOTIFYs and transfers signed with one key, an NSD
# consumer loading each new file. The zone's timers are an hour, so only a
# NOTIFY can bring a change within the test. Shows: each change reaches the
# consumer; the status names the last NOTIFY; a NOTIFY over TCP is answered
# and signed; from an address not allowed, with a wrong key, unsigned for the
# keyed zone, for an unknown zone and of another opcode each gets its answer
# and no check; a YADIFA primary's signed NOTIFY after its controller
# reloads the zone file starts a check at once; the refusals are in the
# metrics; and a UDP socket handed over the way systemd hands it
# (LISTEN_FDS=1, LISTEN_PID, fd 3) is listened on.
#   notify_loopback_test.sh SOURCE_DIR ZONEPULLD ZONEPULL
set -u
[ $# -eq 3 ] || { echo "usage: notify_loopback_test.sh SOURCE_DIR ZONEPULLD ZONEPULL" >&2; exit 2; }
source=$1 zonepulld=$2 zonepull=$3
for program in knotd knotc nsd nsd-control kdig yadifad yadifa; do
    command -v "$program" >/dev/null || [ -x "/usr/sbin/$program" ] ||
        { echo "notify_loopback_test: $program is not installed (tools/deps.sh)" >&2; exit 1; }
done
export PATH=$PATH:/usr/sbin
. "$source/tests/support/primary_lib.sh"
send="/usr/bin/python3 $source/tests/zonepulld/notify_send.py"

work=$(mktemp -d)
daemon_pid= nsd_pid= handed_pid=
cleanup() {
    for pid in $daemon_pid $nsd_pid $handed_pid; do
        kill -TERM "$pid" 2>/dev/null
    done
    bash "$source/tests/support/knot.sh" stop "$work/primary"
    bash "$source/tests/support/yadifa.sh" stop "$work/yadifa"
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
log=$work/zonepulld.log

secret=$(/usr/bin/python3 -c 'import base64, os; print(base64.b64encode(os.urandom(32)).decode())')
key="hmac-sha256:notify-test:$secret"
wrong_secret="hmac-sha256:notify-test:$(/usr/bin/python3 -c 'import base64, os; print(base64.b64encode(os.urandom(32)).decode())')"
other_key="hmac-sha256:someone-else:$secret"
printf '%s\n' "$key" >"$work/key"
chmod 600 "$work/key"

zone_text() { # ZONE SERIAL
    printf '$TTL 60\n@ IN SOA ns.%s. hostmaster.%s. ( %s 3600 600 86400 60 )\n@ IN NS ns.%s.\nns IN A 192.0.2.53\nwww IN A 192.0.2.%s\n' \
        "$1" "$1" "$2" "$1" "$(($2 % 250))"
}
# zonepulld first, on a free port (taken again if another test took it
# between the look and the bind), so that the primary can be told where to
# send its NOTIFYs; the zone's conf comes when the primary runs.
mkdir -p "$work"/{zones,conf,state,state2,nsd}
daemon_started=
for _ in 1 2 3 4 5; do
    listen_port=$(free_port)
    timeout -s TERM 200 "$zonepulld" --conf-dir "$work/conf" --state-dir "$work/state" --zonepull "$zonepull" \
        --metrics-dir "$work/state" --listen "127.0.0.1@$listen_port" >>"$log" 2>&1 &
    daemon_pid=$!
    for _ in $(seq 1 50); do
        grep -q "listening for NOTIFY on 127.0.0.1@$listen_port" "$log" && break
        kill -0 "$daemon_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$daemon_pid" 2>/dev/null && grep -q "listening for NOTIFY on 127.0.0.1@$listen_port" "$log"; then
        daemon_started=1
        break
    fi
    kill -TERM "$daemon_pid" 2>/dev/null
    wait "$daemon_pid" 2>/dev/null
done
[ -n "$daemon_started" ] || { echo "FAIL: zonepulld does not listen: $(cat "$log")" >&2; exit 1; }
zone_text n1.example 1 >"$work/n1.zone"
port=$(KNOT_LIFETIME=240 KNOT_TSIG_KEY=$key KNOT_NOTIFY=127.0.0.1@$listen_port \
    bash "$source/tests/support/knot.sh" start "$work/primary" n1.example "$work/n1.zone") ||
    { echo "FAIL: the primary did not start" >&2; exit 1; }
bump() { # SERIAL: the primary loads the new serial and notifies
    zone_text n1.example "$1" >"$work/primary/zones/n1.example.zone"
    knotc -c "$work/primary/knot.conf" -b zone-reload n1.example >/dev/null
}

nsd_port=$(free_port)
write_nsd_consumer_conf "$work/nsd" "$nsd_port" n1.example "$work/zones/n1.example.zone"
timeout -s TERM 240 nsd -d -c "$work/nsd/nsd.conf" </dev/null >"$work/nsd/out" 2>&1 &
nsd_pid=$!
for _ in $(seq 1 100); do
    [ -S "$work/nsd/nsd.ctl" ] && break
    sleep 0.1
done
[ -S "$work/nsd/nsd.ctl" ] || { echo "FAIL: NSD did not start: $(cat "$work/nsd/out")" >&2; exit 1; }

cat >"$work/conf/n1.conf" <<EOF
ZONE=n1.example
ZONE_FILE=$work/zones/n1.example.zone
SERVERS=127.0.0.1
PORT=$port
REFRESH_MIN=3600
ZONEPULL_PROFILE=modern
ZONEPULL_TIMEOUT=2
ZONEPULL_TSIG_KEY=$work/key
RELOAD_COMMAND=nsd-control -c $work/nsd/nsd.conf reload n1.example
EOF

served_serial() {
    kdig @127.0.0.1 -p "$nsd_port" +tcp +short +time=1 +retry=0 n1.example SOA 2>/dev/null | awk '{ print $3 }'
}
wait_for() { # SECONDS COMMAND...
    local limit=$(($1 * 10))
    shift
    for _ in $(seq 1 "$limit"); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
serves() { [ "$(served_serial)" = "$1" ]; }
checks() { grep -c "zonepulld: n1.example: NOTIFY from" "$log"; }

kill -HUP "$(pgrep -P "$daemon_pid" zonepulld)"
wait_for 10 serves 1 || fail "NSD does not serve serial 1: $(cat "$log")"

# Each change reaches the consumer by NOTIFY alone (the timers are an hour).
for serial in 2 3 4; do
    started=$(date +%s%N)
    bump "$serial"
    wait_for 10 serves "$serial" || fail "serial $serial did not reach the consumer: $(tail -5 "$log")"
    echo "serial $serial at the consumer $((($(date +%s%N) - started) / 1000000)) ms after the primary's reload"
done
"$zonepulld" status --state-dir "$work/state" | grep -q "; last NOTIFY .* from 127.0.0.1, serial 4$" ||
    fail "the status does not name the last NOTIFY: $("$zonepulld" status --state-dir "$work/state")"

# The answers, each with its case; none starts a check.
before=$(checks)
expect() { # WHAT EXPECTED ARGS...
    local what=$1 expected=$2
    shift 2
    local got
    got=$($send --to 127.0.0.1 --port "$listen_port" "$@")
    [ "$got" = "$expected" ] || fail "$what: answered \"$got\", not \"$expected\""
}
expect "signed, held serial, TCP" "NOERROR verified" --zone n1.example --key "$key" --serial 4 --tcp
expect "signed, held serial, UDP" "NOERROR verified" --zone n1.example --key "$key" --serial 4
expect "address not allowed" "REFUSED unsigned" --zone n1.example --key "$key" --serial 9 --source 127.0.0.2
expect "wrong secret" "NOTAUTH BADSIG" --zone n1.example --key "$wrong_secret" --serial 9
expect "another key" "NOTAUTH BADKEY" --zone n1.example --key "$other_key" --serial 9
expect "unsigned for a keyed zone" "NOTAUTH unsigned" --zone n1.example --serial 9
expect "unknown zone" "REFUSED unsigned" --zone n2.example --key "$key" --serial 9
expect "a query" "NOTIMP unsigned" --zone n1.example --opcode 0
sleep 1
[ "$(checks)" = "$before" ] || fail "a refused or held NOTIFY started a check: $(tail -5 "$log")"
grep -q "NOTIFY from 127.0.0.2 for n1.example refused: the address is not allowed" "$log" ||
    fail "the refusal is not logged: $(tail -5 "$log")"

# YADIFA notifies its zone's notify list, signed with the zone's key, when
# its controller reloads the zone file; zonepulld takes it only signed.
zone_text y1.example 1 >"$work/y1.zone"
if yadifa_port=$(YADIFA_LIFETIME=120 YADIFA_TSIG_KEY=$key YADIFA_NOTIFY=127.0.0.1@$listen_port \
    bash "$source/tests/support/yadifa.sh" start "$work/yadifa" --multi y1.example "$work/y1.zone"); then
    cat >"$work/conf/y1.conf" <<EOF
ZONE=y1.example
ZONE_FILE=$work/zones/y1.example.zone
SERVERS=127.0.0.1
PORT=$yadifa_port
REFRESH_MIN=3600
ZONEPULL_PROFILE=modern
ZONEPULL_TIMEOUT=2
ZONEPULL_TSIG_KEY=$work/key
EOF
    on_disk() { grep -qE "(^|[[:space:]])$1 3600 600 86400 60 \)" "$work/zones/y1.example.zone" 2>/dev/null; }
    kill -HUP "$(pgrep -P "$daemon_pid" zonepulld)"
    wait_for 10 on_disk 1 || fail "y1.example serial 1 is not on disk: $(tail -5 "$log")"
    zone_text y1.example 2 >"$work/yadifa/zones/y1.example.zone"
    started=$(date +%s%N)
    bash "$source/tests/support/yadifa.sh" reload "$work/yadifa" y1.example || fail "yadifa ctrl reload failed"
    # YADIFA holds a zone's NOTIFY back until it has taken the answer to
    # the last one (the one it sent at start): a few seconds.
    if wait_for 15 on_disk 2; then
        echo "y1.example serial 2 on disk $((($(date +%s%N) - started) / 1000000)) ms after YADIFA's reload"
    else
        fail "YADIFA's change did not reach the zone file: $(tail -5 "$log")"
    fi
    grep -q "zonepulld: y1.example: NOTIFY from 127.0.0.1: checking now" "$log" ||
        fail "no check on YADIFA's NOTIFY: $(tail -5 "$log")"
else
    fail "the YADIFA primary did not start"
fi

kill -TERM "$daemon_pid"
wait "$daemon_pid" || fail "zonepulld ended with status $?"
daemon_pid=
for result in refused_source bad_signature unknown_zone not_implemented not_newer check; do
    grep -q "^zonepulld_notify_total{result=\"$result\"} [1-9]" "$work/state/zonepulld.prom" ||
        fail "no $result in the metrics: $(grep notify "$work/state/zonepulld.prom")"
done

# A socket handed over as systemd hands it: fd 3, LISTEN_FDS=1, LISTEN_PID
# the program's own (the wrapper execs zonepulld, keeping its pid).
handed_port=$(free_port)
/usr/bin/python3 -c '
import os, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
if s.fileno() != 3:
    os.dup2(s.fileno(), 3)
os.set_inheritable(3, True)
os.environ["LISTEN_FDS"] = "1"
os.environ["LISTEN_PID"] = str(os.getpid())
os.execv(sys.argv[2], sys.argv[2:])
' "$handed_port" "$zonepulld" --conf-dir "$work/conf" --state-dir "$work/state2" \
    --zonepull "$zonepull" >>"$work/handed.log" 2>&1 &
handed_pid=$!
wait_for 10 grep -q "listening for NOTIFY on 1 socket(s) from systemd" "$work/handed.log" ||
    fail "the handed socket is not taken: $(cat "$work/handed.log")"
got=$($send --to 127.0.0.1 --port "$handed_port" --zone n1.example --key "$key" --serial 5)
[ "$got" = "NOERROR verified" ] || fail "NOTIFY on the handed socket: \"$got\""
kill -TERM "$handed_pid"
wait "$handed_pid" || fail "the zonepulld on the handed socket ended with status $?"
handed_pid=

[ "$failed" = 0 ] && echo "notify_loopback_test: all passed"
exit "$failed"
