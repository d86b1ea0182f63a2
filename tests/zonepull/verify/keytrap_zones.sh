#!/usr/bin/env bash
# Makes the crafted zones of the signature bounds' tests into OUT_DIR, one
# directory each (zone, ds), with keys made for this run:
#   many-keys   400 zone-signing keys of one tag, every RRset signed by the
#               one tried last
#   per-zone    4 keys of one tag, signed by the one tried last: each RRSIG
#               costs 4 checks, twice the zone's budget
#   bogus-apex  4 keys of one tag and 100 bogus RRSIGs over the SOA before
#               its valid one
#   rollover-both, rollover-second
#               2 keys of one tag with the usual flags (a rollover between
#               keys that happen to share a tag): both signing every
#               RRset, or only the one tried second
#   slow-key    one RSA key whose every check is slow, 100 names
#
#   keytrap_zones.sh OUT_DIR
set -euo pipefail
out=$1
make_zone=$(dirname "$0")/keytrap_zone.py
rm -rf "$out"
mkdir -p "$out"
python=/usr/bin/python3
"$python" "$make_zone" "$out/many-keys" --colliding 400 --names 50 --sign-with -1
"$python" "$make_zone" "$out/per-zone" --colliding 4 --names 100 --sign-with -1
"$python" "$make_zone" "$out/bogus-apex" --colliding 4 --names 5 --sign-with -1 --bogus 100
"$python" "$make_zone" "$out/rollover-both" --colliding 2 --usual-flags --names 50 --sign-with 0,1
"$python" "$make_zone" "$out/rollover-second" --colliding 2 --usual-flags --names 50 --sign-with 1
"$python" "$make_zone" "$out/slow-key" --slow-rsa --names 100
