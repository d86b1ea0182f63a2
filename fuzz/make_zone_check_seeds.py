#!/usr/bin/env python3
"""Writes the seeds of the zone_check target (fuzz/corpus/zone_check): the
test zones of tests/zonepull/verify/zones, each record uncompressed, behind
the settings byte that checks them (zone_check_fuzz.cpp says the format).

    make_zone_check_seeds.py"""
import os

import dns.zone

top = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
zones = os.path.join(top, 'tests', 'zonepull', 'verify', 'zones')
out = os.path.join(top, 'fuzz', 'corpus', 'zone_check')
os.makedirs(out, exist_ok=True)

# The zone, its origin, the settings byte.
SEEDS = [
    ('simple.zone', 'example.', 0x02),
    ('complex.zone', 'example.', 0x01),
    ('root-servers.zone', 'root-servers.net.', 0x02),
    ('signed.zone', 'example.', 0x0e),
    ('signed-rsa.zone', 'example.', 0x05),
]
for name, origin, flags in SEEDS:
    zone = dns.zone.from_file(os.path.join(zones, name), origin=origin, relativize=False)
    wire = bytearray([flags])
    for owner, ttl, rdata in zone.iterate_rdatas():
        wire += owner.to_wire()
        body = rdata.to_wire()
        wire += rdata.rdtype.to_bytes(2, 'big') + rdata.rdclass.to_bytes(2, 'big')
        wire += ttl.to_bytes(4, 'big') + len(body).to_bytes(2, 'big') + body
    with open(os.path.join(out, name.replace('.zone', '')), 'wb') as f:
        f.write(wire)
