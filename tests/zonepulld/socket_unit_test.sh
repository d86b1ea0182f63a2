#!/usr/bin/env bash
# systemd-analyze verify on the package's zonepulld.socket beside its
# service, the service's ExecStart pointed at the zonepulld just built (the
# verifier wants the program to exist).
#   socket_unit_test.sh SOURCE_DIR ZONEPULLD
set -u
[ $# -eq 2 ] || { echo "usage: socket_unit_test.sh SOURCE_DIR ZONEPULLD" >&2; exit 2; }
source=$1 zonepulld=$2
command -v systemd-analyze >/dev/null || { echo "socket_unit_test: systemd-analyze is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$source/systemd/zonepulld.socket" "$work/"
sed "s|^ExecStart=/usr/sbin/zonepulld|ExecStart=$zonepulld|" "$source/systemd/zonepulld.service" >"$work/zonepulld.service"
grep -q "^ExecStart=$zonepulld " "$work/zonepulld.service" || { echo "FAIL: no ExecStart to point at the build" >&2; exit 1; }
# The service's user need not exist here; the verifier does not ask.
if ! (cd "$work" && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$work/zonepulld.socket" \
    "$work/zonepulld.service") >"$work/verify.log" 2>&1; then
    echo "FAIL: systemd-analyze verify: $(cat "$work/verify.log")" >&2
    exit 1
fi
# Anything it says about our units is a fault too.
if grep -E "zonepulld\.(socket|service)" "$work/verify.log"; then
    echo "FAIL: systemd-analyze has remarks on the units" >&2
    exit 1
fi
grep -q "^Service=zonepulld.service$" "$work/zonepulld.socket" &&
    grep -q "^ListenDatagram=53$" "$work/zonepulld.socket" && grep -q "^ListenStream=53$" "$work/zonepulld.socket" ||
    { echo "FAIL: the socket unit does not hand port 53 (UDP and TCP) to zonepulld.service" >&2; exit 1; }
echo "socket_unit_test: verified"
