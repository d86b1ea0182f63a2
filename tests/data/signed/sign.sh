#!/usr/bin/env bash
# Signs signed.example.unsigned with the two test keys here (ECDSA P-256; a
# key-signing and a zone-signing key, made for these tests and used nowhere
# else) into ../signed.example.zone: NSEC3 with no extra iterations and no
# salt, a SHA-384 ZONEMD, signatures valid from 2026-01-01 to 2037-01-01.
# ECDSA signatures differ at each signing, so the result is committed and
# the tests read that file; run this only to change the zone.
set -euo pipefail
cd "$(dirname "$0")"
ldns-signzone -n -t 0 -z 1:1 -i 20260101000000 -e 20370101000000 -o signed.example. \
    -f ../signed.example.zone signed.example.unsigned \
    Ksigned.example.+013+19486 Ksigned.example.+013+29367 </dev/null
ldns-verify-zone ../signed.example.zone
