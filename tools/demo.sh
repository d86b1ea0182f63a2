#!/usr/bin/env bash
# The main job, end to end: builds zonepull and srvpoke into build/, starts
# the example primary (YADIFA on 127.0.0.1 serving examples/demo.example.zone,
# one record per AXFR message), pulls the zone with zonepull into a zone file
# in a private temporary directory, shows that file and zonepull's exit
# status, and stops the primary. Ends with 0 when zonepull wrote a new zone
# file (its status 1), else with 1.
#
# Needs the packages of tools/deps.sh. Set DEMO_KEEP=1 to keep the
# temporary directory (its path is printed).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

zone=demo.example
zone_source=$root/examples/demo.example.zone
jobs=$(nproc 2>/dev/null || echo 2)

echo "== building zonepull and srvpoke into build/"
cmake -S . -B build >/dev/null
cmake --build build -j"$jobs" --target zonepull srvpoke >/dev/null
zonepull=$root/build/zonepull/zonepull

work=$(mktemp -d "${TMPDIR:-/tmp}/zonepull-demo.XXXXXX")
cleanup() {
    bash "$root/tests/support/yadifa.sh" stop "$work/primary" || true
    if [ "${DEMO_KEEP:-0}" = 1 ]; then
        echo "kept $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

echo "== starting the example primary (YADIFA on 127.0.0.1)"
# The primary stops by itself after two minutes even if this script is killed.
port=$(YADIFA_LIFETIME=120 bash "$root/tests/support/yadifa.sh" start "$work/primary" "$zone" "$zone_source")
echo "primary serves $zone on 127.0.0.1 port $port"

# The daemon's side: a directory for its zone files. ETC names it, so the
# temporary file is made beside the zone file and the move is one rename.
mkdir "$work/etc"
zone_file=$work/etc/$zone.zone

echo "== ETC=$work/etc $zonepull -z $zone -f $zone_file -p $port 127.0.0.1"
status=0
ETC=$work/etc "$zonepull" -z "$zone" -f "$zone_file" -p "$port" 127.0.0.1 || status=$?

if [ -f "$zone_file" ]; then
    echo "== $zone_file"
    cat "$zone_file"
else
    echo "== no zone file was written"
fi
case $status in
0) meaning="up to date" ;;
1) meaning="new zone file written" ;;
2) meaning="the last server failed or timed out" ;;
3) meaning="failure" ;;
*) meaning="unexpected status" ;;
esac
echo "== zonepull exit status: $status ($meaning)"

[ "$status" -eq 1 ]
