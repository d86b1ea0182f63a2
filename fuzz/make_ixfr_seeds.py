#!/usr/bin/env python3
"""Writes the seeds of the ixfr_apply target (fuzz/corpus/ixfr_apply): IXFR
answers for zone example. from serial 10, their records uncompressed but
for one that points back, behind the byte that chooses the file held
(ixfr_apply_fuzz.cpp says the format).

    make_ixfr_seeds.py"""
import os
import struct

top = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
out = os.path.join(top, 'fuzz', 'corpus', 'ixfr_apply')
os.makedirs(out, exist_ok=True)


def name(dotted):
    wire = b''
    for label in dotted.split('.'):
        if label:
            wire += bytes([len(label)]) + label.encode()
    return wire + b'\0'


def rr(owner, rtype, data, ttl=300):
    return name(owner) + struct.pack('!HHIH', rtype, 1, ttl, len(data)) + data


def soa(serial):
    return rr('example', 6, name('ns.example') + name('admin.example') +
              struct.pack('!IIIII', serial, 900, 600, 86400, 300))


def a(owner, last, ttl=300):
    return rr(owner + '.example', 1, bytes([192, 0, 2, last]), ttl)


SEEDS = {
    'one_sequence': (0, [soa(11), soa(10), a('www', 80), soa(11), a('www', 81), a('new', 9), soa(11)]),
    'two_sequences': (0, [soa(12), soa(10), a('ns', 1), soa(11), a('ns', 2), soa(11), a('ns', 2),
                          soa(12), a('ns', 3), a('www', 80, 60), soa(12)]),
    'changed_ttl': (0, [soa(11), soa(10), a('mail', 25, 60), soa(11), a('mail', 25, 3600), soa(11)]),
    'up_to_date': (0, [soa(10)]),
    'whole_zone': (0, [soa(11), a('www', 1), soa(11)]),
    'missing_deletion': (0, [soa(11), soa(10), a('gone', 1), soa(11), soa(11)]),
    'serial_wrap': (1, [soa(3), soa(9), a('ns', 1), soa(3), a('ns', 4), soa(3)]),
    'held_breaks': (2, [soa(11), soa(10), soa(11), a('x', 5), soa(11)]),
    'other_zone_held': (3, [soa(11), soa(10), soa(11), soa(11)]),
}
for seed, (held, records) in SEEDS.items():
    with open(os.path.join(out, seed), 'wb') as f:
        f.write(bytes([held]) + b''.join(records))
