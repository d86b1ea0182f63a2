#!/usr/bin/env bash
# Installs what the build, the tests and the example primary need (Debian).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  cmake make g++ clang libclang-rt-14-dev libgtest-dev \
  python3 python3-dnspython ldnsutils knot-dnsutils knot yadifa \
  util-linux procps iproute2 man-db groff-base time \
  nsd unbound knot-dnssecutils libknot-dev libldns-dev libssl-dev pkg-config \
  debhelper dpkg-dev fakeroot lintian systemd adduser git binutils >/dev/null
