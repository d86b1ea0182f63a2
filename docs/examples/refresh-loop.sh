#!/bin/sh
# refresh-loop.sh: the daemon's side of zonepull for one secondary zone.
#
#   refresh-loop.sh [-n ROUNDS] [-r SECONDS] [-R SECONDS] [-p PORT]
#                   -z ZONE -f FILE SERVER...
#
# Every refresh period it runs
#   zonepull -z ZONE -f FILE -s SERIAL [-p PORT] SERVER...
# with SERIAL taken from the SOA record in FILE (0 while there is no file,
# so the first run fetches the zone), and acts on zonepull's exit status:
#   0  up to date: nothing to do; wait the refresh period.
#   1  new zone file: tell the daemon to reload (srvpoke -HUP); wait the
#      refresh period.
#   2  the last server failed or timed out: try again after the retry period.
#   3  failure: log an error; wait the refresh period.
#
# The refresh and retry periods are the SOA's REFRESH and RETRY fields in
# FILE, read anew every round; -r and -R set them instead (and stand in while
# there is no zone file yet: 3600 and 600 without them).
# -n ROUNDS stops after that many runs of zonepull, without waiting after the
# last one; without it the loop runs until it is killed. -p is zonepull's -p.
#
# ETC, which tells zonepull where to make its temporary file, is set to the
# zone file's directory unless it is set already: the new file is then renamed
# onto the old one within one file system.
# ZONEPULL and SRVPOKE name the programs (default: zonepull and srvpoke on
# PATH). Each round writes one line on the standard error (through logger(1)
# as well when REFRESH_LOOP_SYSLOG=1). The exit status is that of the last
# zonepull run, or 64 for a wrong command line.

usage() {
    echo "usage: refresh-loop.sh [-n ROUNDS] [-r SECONDS] [-R SECONDS] [-p PORT] -z ZONE -f FILE SERVER..." >&2
    exit 64
}

is_count() {
    case $1 in
    '' | *[!0-9]*) return 1 ;;
    esac
    return 0
}

rounds=
refresh_option=
retry_option=
port=
zone=
file=
while getopts n:r:R:p:z:f: option; do
    case $option in
    n) rounds=$OPTARG ;;
    r) refresh_option=$OPTARG ;;
    R) retry_option=$OPTARG ;;
    p) port=$OPTARG ;;
    z) zone=$OPTARG ;;
    f) file=$OPTARG ;;
    *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ -n "$zone" ] && [ -n "$file" ] && [ $# -ge 1 ] || usage
for number in "$rounds" "$refresh_option" "$retry_option" "$port"; do
    [ -z "$number" ] || is_count "$number" || usage
done

zonepull=${ZONEPULL:-zonepull}
srvpoke=${SRVPOKE:-srvpoke}
if [ -z "${ETC:-}" ]; then
    ETC=$(dirname "$file")
fi
export ETC

log() {
    echo "refresh-loop: $zone: $*" >&2
    if [ "${REFRESH_LOOP_SYSLOG:-0}" = 1 ]; then
        logger -t refresh-loop -- "$zone: $*" 2>/dev/null || true
    fi
}

# Prints SERIAL REFRESH RETRY from the first SOA record of the zone file, or
# nothing when there is no file or no readable SOA record. The record may
# stand on one line or run over several inside parentheses, with comments.
soa_fields() {
    [ -r "$file" ] || return 0
    awk '
        { sub(/;.*/, ""); gsub(/[()]/, " ") }
        {
            for (i = 1; i <= NF; i++) {
                if (!found) {
                    if (toupper($i) == "SOA") { found = 1; n = 0 }
                    continue
                }
                n++
                if (n > 2) {
                    if ($i !~ /^[0-9]+$/) exit
                    value[n - 2] = $i
                    if (n == 5) { print value[1], value[2], value[3]; exit }
                }
            }
        }' "$file"
}

last_status=0
round=0
while :; do
    round=$((round + 1))
    serial=0
    refresh=${refresh_option:-3600}
    retry=${retry_option:-600}
    fields=$(soa_fields)
    if [ -n "$fields" ]; then
        read -r serial soa_refresh soa_retry <<EOF
$fields
EOF
        refresh=${refresh_option:-$soa_refresh}
        retry=${retry_option:-$soa_retry}
    fi

    status=0
    if [ -n "$port" ]; then
        "$zonepull" -z "$zone" -f "$file" -s "$serial" -p "$port" "$@" || status=$?
    else
        "$zonepull" -z "$zone" -f "$file" -s "$serial" "$@" || status=$?
    fi
    last_status=$status

    wait_seconds=$refresh
    case $status in
    0)
        log "up to date at serial $serial; next check in ${refresh}s"
        ;;
    1)
        fields=$(soa_fields)
        new_serial=${fields%% *}
        if [ -n "$fields" ] && [ -z "$refresh_option" ]; then
            read -r new_serial refresh soa_retry <<EOF
$fields
EOF
            wait_seconds=$refresh
        fi
        if "$srvpoke" -HUP; then
            log "new zone file (serial $new_serial), daemon told to reload; next check in ${refresh}s"
        else
            log "new zone file (serial $new_serial), but srvpoke -HUP failed; next check in ${refresh}s"
        fi
        ;;
    2)
        wait_seconds=$retry
        log "the last server failed or timed out (status 2); retry in ${retry}s"
        ;;
    *)
        log "ERROR: zonepull failed (status $status); next try in ${refresh}s"
        ;;
    esac

    if [ -n "$rounds" ] && [ "$round" -ge "$rounds" ]; then
        break
    fi
    sleep "$wait_seconds"
done
exit "$last_status"
