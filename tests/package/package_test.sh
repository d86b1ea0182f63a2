#!/usr/bin/env bash
# The Debian package, as an operator meets it: built with dpkg-buildpackage
# from a clean clone of the commit under test, checked by lintian (no error);
# the package of 1.0 (the commit before the shell wrapper went) installed
# first with two zones on enabled zonepull@ timers, then upgraded with
# dpkg -i: the timers disabled, zonepulld.service enabled, both zones kept
# and checked by zonepulld run as the service runs it. Its units accepted by
# systemd-analyze verify, its zonepull pulling the example zone from a
# loopback YADIFA, its service command run by hand as the unit runs it
# (refresh_service_test.sh, as the package's user), then removed and purged:
# every file it installed gone, no enabled link left, the directories it
# touches listed as they were before, and a new system user can read nothing
# the package left (the zonepull user is kept). The package is purged at the
# end whatever happened.
#   package_test.sh SOURCE_DIR
# Needs root (it installs the package); exits 77 (skipped) without it, and
# fails under CI=true.
set -u
[ $# -eq 1 ] || { echo "usage: package_test.sh SOURCE_DIR" >&2; exit 2; }
source=$(cd "$1" && pwd)
zone=demo.example
if [ "$(id -u)" -ne 0 ]; then
    echo "package_test: installing the package needs root" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 77
fi
# One run at a time on this machine, whichever build tree or checkout it
# comes from: an flock on dpkg's directory (dpkg's own locks are fcntl locks,
# which an flock neither takes nor waits for).
exec 9</var/lib/dpkg
flock -w 900 9 || { echo "FAIL: another package test holds the lock" >&2; exit 1; }
package_state=$(dpkg-query -W -f='${db:Status-Status}' zonepull 2>/dev/null)
if [ -n "$package_state" ] && [ "$package_state" != not-installed ]; then
    echo "FAIL: a zonepull package is installed already; this test installs and purges its own (dpkg --purge zonepull first)" >&2
    exit 1
fi
if [ -e /var/lib/zonepull ] || [ -e /etc/zonepull ]; then
    echo "FAIL: /var/lib/zonepull or /etc/zonepull exists without the package" >&2
    exit 1
fi

work=$(mktemp -d)
cleanup() {
    bash "$source/tests/support/yadifa.sh" stop "$work/primary"
    bash "$source/tests/support/yadifa.sh" stop "$work/upgrade-primary"
    getent passwd zpprobe >/dev/null && deluser --system --quiet zpprobe >/dev/null 2>&1
    mountpoint -q /var/lib/zonepull/bound 2>/dev/null && umount /var/lib/zonepull/bound
    dpkg --purge zonepull >>"$work/dpkg.log" 2>&1 || { echo "purge failed:" >&2; cat "$work/dpkg.log" >&2; }
    rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
step() { echo "== $*"; }

# What the package touches, listed before and after.
touched=(/usr/sbin /usr/libexec /lib/systemd/system /usr/share/doc/zonepull /usr/share/man/man8
         /etc/zonepull /var/lib/zonepull)
snapshot() { find "${touched[@]}" /etc/systemd/system -name '*zonepull*' 2>/dev/null | LC_ALL=C sort; }
snapshot >"$work/before"

step "build from a clean clone of $(git -C "$source" rev-parse --short HEAD)"
git clone --quiet --no-hardlinks "$source" "$work/src" &&
    git -C "$work/src" checkout --quiet --detach "$(git -C "$source" rev-parse HEAD)" ||
    { echo "FAIL: git clone" >&2; exit 1; }
if ! (cd "$work/src" && DEB_BUILD_OPTIONS="parallel=4" dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log" >&2
    echo "FAIL: dpkg-buildpackage" >&2
    exit 1
fi
deb=$(ls "$work"/zonepull_*.deb)
changes=$(ls "$work"/zonepull_*.changes)

step "build the package of 1.0"
old_commit=$(git -C "$source" rev-list -n 1 HEAD -- systemd/zonepull-refresh)^
mkdir "$work/old"
git clone --quiet --no-hardlinks "$source" "$work/old/src" &&
    git -C "$work/old/src" checkout --quiet --detach "$old_commit" ||
    { echo "FAIL: git clone of $old_commit" >&2; exit 1; }
if ! (cd "$work/old/src" && DEB_BUILD_OPTIONS="parallel=4" dpkg-buildpackage -us -uc -b) >"$work/old/build.log" 2>&1; then
    tail -n 40 "$work/old/build.log" >&2
    echo "FAIL: dpkg-buildpackage of 1.0" >&2
    exit 1
fi
old_deb=$(ls "$work"/old/zonepull_1.0_*.deb)

step "lintian"
lintian_status=0
lintian --fail-on error --display-info "$changes" >"$work/lintian.log" 2>&1 || lintian_status=$?
grep -v 'running with root privileges' "$work/lintian.log"
[ "$lintian_status" -eq 0 ] || fail "lintian reports errors (status $lintian_status)"
grep -q '^E: ' "$work/lintian.log" && fail "lintian error lines"

step "dpkg -i $(basename "$old_deb"), two zones on timers"
dpkg -i "$old_deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; echo "FAIL: dpkg -i of 1.0" >&2; exit 1; }
upgrade_port=$(YADIFA_LIFETIME=300 bash "$source/tests/support/yadifa.sh" start "$work/upgrade-primary" \
    "$zone" "$source/examples/$zone.zone" sales.example "$source/tests/data/sales.example.zone") ||
    { echo "FAIL: the primary did not start" >&2; exit 1; }
for z in "$zone" sales.example; do
    printf 'ZONE=%s\nZONE_FILE=/var/lib/zonepull/%s.zone\nSERVERS=127.0.0.1\nPORT=%s\nZONEPULL_PROFILE=modern\n' \
        "$z" "$z" "$upgrade_port" >"/etc/zonepull/$z.conf"
    systemctl enable "zonepull@$z.timer" >>"$work/dpkg.log" 2>&1 || fail "systemctl enable zonepull@$z.timer"
    [ -L "/etc/systemd/system/timers.target.wants/zonepull@$z.timer" ] || fail "zonepull@$z.timer is not enabled"
done
# The key of a zone, readable by the package's user only.
printf 'hmac-sha256:xfr.key:c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LTMyYg==\n' >/etc/zonepull/xfr.key
chown zonepull: /etc/zonepull/xfr.key
chmod 0600 /etc/zonepull/xfr.key

step "upgrade: dpkg -i $(basename "$deb")"
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; echo "FAIL: dpkg -i" >&2; exit 1; }
[ "$(dpkg-query -W -f='${Version}' zonepull)" != 1.0 ] || fail "still 1.0 after the upgrade"
for z in "$zone" sales.example; do
    [ ! -e "/etc/systemd/system/timers.target.wants/zonepull@$z.timer" ] || fail "zonepull@$z.timer still enabled"
    grep -q "^ZONE=$z\$" "/etc/zonepull/$z.conf" || fail "the conf of $z is gone"
    grep -q "zonepull@$z.timer disabled; zonepulld.service checks that zone now" "$work/dpkg.log" ||
        fail "the upgrade did not say it disabled zonepull@$z.timer: $(cat "$work/dpkg.log")"
done
[ -L /etc/systemd/system/multi-user.target.wants/zonepulld.service ] || fail "zonepulld.service is not enabled"
[ ! -e /etc/systemd/system/sockets.target.wants/zonepulld.socket ] || fail "zonepulld.socket is enabled"
# zonepulld as the service runs it: both zones pulled, both ok.
(cd / && setpriv --reuid=zonepull --regid=zonepull --init-groups --no-new-privs \
    timeout -s TERM 6 /usr/sbin/zonepulld) >"$work/zonepulld.log" 2>&1
for z in "$zone" sales.example; do
    grep -q SOA "/var/lib/zonepull/$z.zone" 2>/dev/null || fail "zonepulld did not pull $z: $(cat "$work/zonepulld.log")"
done
/usr/sbin/zonepulld status >"$work/status" 2>&1 || fail "zonepulld status: $(cat "$work/status")"
[ "$(grep -c ' ok; serial ' "$work/status")" -eq 2 ] || fail "zonepulld status: $(cat "$work/status")"
rm -f /etc/zonepull/"$zone".conf /etc/zonepull/sales.example.conf
bash "$source/tests/support/yadifa.sh" stop "$work/upgrade-primary"

dpkg -L zonepull | LC_ALL=C sort >"$work/files"
for path in /usr/sbin/zonepull /usr/sbin/srvpoke /usr/sbin/zonepulld /usr/share/man/man8/zonepull.8.gz \
    /usr/share/man/man8/srvpoke.8.gz /usr/share/man/man8/zonepulld.8.gz /lib/systemd/system/zonepulld.service /lib/systemd/system/zonepulld.socket /usr/share/doc/zonepull/operators.md \
    /usr/share/doc/zonepull/zonepull.md /usr/share/doc/zonepull/srvpoke.md \
    /usr/share/doc/zonepull/examples/refresh-loop.sh /usr/share/doc/zonepull/examples/demo.example.zone \
    /usr/share/doc/zonepull/examples/example.conf /usr/share/doc/zonepull/examples/defaults.conf \
    /usr/share/doc/zonepull/copyright \
    /lib/systemd/system/zonepull@.service /lib/systemd/system/zonepull@.timer; do
    grep -qxF "$path" "$work/files" && [ -f "$path" ] || fail "$path is not installed"
done
cmp -s "$source/docs/operators.md" /usr/share/doc/zonepull/operators.md || fail "operators.md differs"
zcat /usr/share/man/man8/zonepull.8.gz | cmp -s - "$source/docs/zonepull.8" || fail "zonepull.8 differs"
depends=$(dpkg-query -W -f='${Depends}' zonepull)
# Every library the programs are linked with, and every library zonepull
# loads while it runs (libcrypto, loaded only when a TSIG key is read, so
# dh_shlibdeps cannot see it), comes from a package named in Depends. What
# a keyed run loads is taken from the dynamic loader's own log of it; the
# run's outcome does not matter (no server listens on port 1), only what it
# loaded on reading the key.
for program in /usr/sbin/zonepull /usr/sbin/srvpoke /usr/sbin/zonepulld; do
    for soname in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        ldd "$program" | awk -v soname="$soname" '$1 == soname && $2 == "=>" { print $3 }'
    done
done | sort -u >"$work/linked"
[ -s "$work/linked" ] || fail "no libraries found for the programs"
mkdir "$work/keyed"
printf 'hmac-sha256:xfr.key:c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LTMyYg==\n' >"$work/keyed/key"
chmod 600 "$work/keyed/key"
ETC=$work/keyed ZONEPULL_TIMEOUT=2 ZONEPULL_TSIG_KEY=$work/keyed/key LD_DEBUG=libs \
    LD_DEBUG_OUTPUT=$work/keyed/ld /usr/sbin/zonepull -z "$zone" -f "$work/keyed/$zone.zone" -p 1 \
    127.0.0.1 >/dev/null 2>&1 </dev/null || true
cat "$work"/keyed/ld.* 2>/dev/null | sed -n 's/.*calling init: \(\/.*\)/\1/p' | grep -v '^/usr/sbin/' |
    sort -u >"$work/loaded"
grep -q '/libcrypto\.so' "$work/loaded" || fail "zonepull with a TSIG key loaded no libcrypto: $(tr '\n' ' ' <"$work/loaded")"
sort -u "$work/linked" "$work/loaded" >"$work/libraries"
for library in $(cat "$work/libraries"); do
    owner=
    for candidate in "$library" "$(readlink -f "$library")" "${library#/usr}"; do
        owner=$(dpkg -S "$candidate" 2>/dev/null | head -n 1 | cut -d: -f1)
        [ -n "$owner" ] && break
    done
    [ -n "$owner" ] || { fail "no package holds $library"; continue; }
    awk -v owner="$owner" 'BEGIN { RS = ", " } $1 == owner { found = 1 } END { exit !found }' <<<"$depends" || fail "Depends ($depends) lacks $owner for $library"
done
[ "$(getent passwd zonepull | cut -d: -f7)" = /usr/sbin/nologin ] || fail "no zonepull system user: $(getent passwd zonepull)"
[ "$(stat -c %U /var/lib/zonepull 2>/dev/null)" = zonepull ] || fail "/var/lib/zonepull is not the zonepull user's"
[ -z "$(find /etc/systemd/system -name 'zonepull@*' 2>/dev/null)" ] || fail "a zonepull@ unit is enabled"

step "systemd-analyze verify"
verify_status=0
(cd / && systemd-analyze verify zonepull@ci.service zonepull@ci.timer zonepulld.service zonepulld.socket) >"$work/verify.log" 2>&1 ||
    verify_status=$?
[ "$verify_status" -eq 0 ] && [ ! -s "$work/verify.log" ] ||
    fail "systemd-analyze verify (status $verify_status): $(cat "$work/verify.log")"
# The hardening stays: the settings the service must have, and the exposure
# systemd-analyze gives it (1.2 when written; 2.0 at most).
for unit in zonepull@.service zonepulld.service; do
    for setting in ProtectSystem=strict PrivateTmp=yes NoNewPrivileges=yes User=zonepull; do
        grep -qx "$setting" "/lib/systemd/system/$unit" || fail "$unit lacks $setting"
    done
    exposure=$(systemd-analyze security --offline=yes "/lib/systemd/system/$unit" 2>/dev/null |
        sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    echo "systemd-analyze security $unit: exposure ${exposure:-?}"
    awk -v exposure="${exposure:-99}" 'BEGIN { exit !(exposure <= 2.0) }' ||
        fail "systemd-analyze security $unit: exposure ${exposure:-unknown}, above 2.0"
done
for setting in Type=notify WatchdogSec=2min; do
    grep -qx "$setting" /lib/systemd/system/zonepulld.service || fail "zonepulld.service lacks $setting"
done

step "/usr/sbin/zonepull pulls the example zone"
port=$(YADIFA_LIFETIME=120 bash "$source/tests/support/yadifa.sh" start "$work/primary" \
    "$zone" "$source/examples/$zone.zone") || { echo "FAIL: the primary did not start" >&2; exit 1; }
mkdir "$work/zones"
status=0
ETC=$work/zones ZONEPULL_TIMEOUT=10 /usr/sbin/zonepull -z "$zone" -f "$work/zones/$zone.zone" -p "$port" 127.0.0.1 ||
    status=$?
[ "$status" -eq 1 ] || fail "zonepull status $status, expected 1"
grep -q "SOA" "$work/zones/$zone.zone" 2>/dev/null || fail "no zone file with an SOA record"
bash "$source/tests/support/yadifa.sh" stop "$work/primary"

step "the service command, installed, as the zonepull user"
bash "$source/tests/package/refresh_service_test.sh" "$source" /usr/sbin/zonepulld \
    /usr/sbin/zonepull zonepull /var/lib/zonepull/ci-test || fail "the service command"

step "dpkg -r, then dpkg --purge"
systemctl enable zonepull@ci.timer >>"$work/dpkg.log" 2>&1 || fail "systemctl enable zonepull@ci.timer"
dpkg -r zonepull >>"$work/dpkg.log" 2>&1 || fail "dpkg -r: $(cat "$work/dpkg.log")"
while IFS= read -r path; do
    [ -d "$path" ] && continue
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after dpkg -r"
done <"$work/files"
# A file system mounted below /var/lib/zonepull (a server's zone directory
# bound in) and the operator's /etc/default/zonepulld: the purge ends, keeps
# what is on the mount and says so, and names the options file it removes.
mkdir -p /var/lib/zonepull/bound
mount -t tmpfs -o size=1m zpbound /var/lib/zonepull/bound || fail "mount a tmpfs below /var/lib/zonepull"
echo "served elsewhere" >/var/lib/zonepull/bound/other.zone
echo 'ZONEPULLD_OPTIONS="--max-transfers 4"' >/etc/default/zonepulld
dpkg --purge zonepull >"$work/purge.log" 2>&1 || fail "dpkg --purge with a mount below: $(cat "$work/purge.log")"
cat "$work/purge.log" >>"$work/dpkg.log"
state=$(dpkg-query -W -f='${db:Status-Status}' zonepull 2>/dev/null)
[ -z "$state" ] || [ "$state" = not-installed ] || fail "the package is left in state $state after purge"
grep -q "^zonepull: /var/lib/zonepull kept in part: a file system is mounted below it" "$work/purge.log" ||
    fail "the purge does not say what it kept: $(cat "$work/purge.log")"
grep -q "^zonepull: /etc/default/zonepulld removed" "$work/purge.log" ||
    fail "the purge does not say it removed /etc/default/zonepulld: $(cat "$work/purge.log")"
[ "$(cat /var/lib/zonepull/bound/other.zone 2>/dev/null)" = "served elsewhere" ] || fail "the purge removed a file of the mount"
[ ! -e /etc/zonepull ] && [ ! -e /etc/default/zonepulld ] || fail "/etc/zonepull or /etc/default/zonepulld left after purge"
[ -z "$(find /var/lib/zonepull -xdev ! -path /var/lib/zonepull ! -path /var/lib/zonepull/bound)" ] ||
    fail "the purge left the package's files beside the mount: $(find /var/lib/zonepull -xdev)"
umount /var/lib/zonepull/bound
rm -rf /var/lib/zonepull
snapshot >"$work/after"
diff "$work/before" "$work/after" >&2 || fail "the machine differs after purge (< before, > after)"
getent passwd zonepull >/dev/null || fail "purge removed the zonepull user (its uid would go to the next system user)"
# A new system user gets a uid of its own and finds nothing of the package's.
adduser --system --group --quiet --no-create-home zpprobe >/dev/null 2>&1 || fail "adduser zpprobe"
[ "$(id -u zpprobe)" != "$(id -u zonepull)" ] || fail "the new system user has the zonepull uid"
owned=$(find /etc /var/lib /var/cache /srv -xdev \( -user zpprobe -o -group zpprobe \) 2>/dev/null)
[ -z "$owned" ] || fail "files the new system user owns: $owned"
[ ! -e /etc/zonepull/xfr.key ] || fail "the TSIG key is left after purge"
deluser --system --quiet zpprobe >/dev/null 2>&1

exit $failed
