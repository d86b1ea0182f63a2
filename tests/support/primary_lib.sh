# Shared by the loopback primaries (yadifa.sh, knot.sh); sourced, not run.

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
