#!/usr/bin/env python3
"""Writes a zone (one record a line, as ldns-read-zone prints it) with one
change, for the checks' end-to-end test:

    mutate_zone.py FILE ORIGIN none|byte|added|removed|digest

byte: the last octet of the first A record; added: a TXT record; removed:
the first A record; digest: the last digit of every ZONEMD digest at the
apex of the SIMPLE scheme (so that no digest of the zone still matches)."""
import re
import sys

path, origin, change = sys.argv[1:4]
lines = [l for l in open(path).read().splitlines() if l and not l.startswith(';')]
out = []
done = False
for line in lines:
    fields = line.split()
    is_a = len(fields) >= 5 and fields[3] == 'A'
    if change == 'byte' and is_a and not done:
        octets = fields[4].split('.')
        octets[3] = str((int(octets[3]) + 1) % 256)
        line = '\t'.join(fields[:4] + ['.'.join(octets)])
        done = True
    elif change == 'removed' and is_a and not done:
        done = True
        continue
    elif (change == 'digest' and len(fields) >= 8 and fields[3] == 'ZONEMD' and
          fields[0].lower() == origin.lower() and fields[5] == '1'):
        digest = ''.join(fields[7:])
        last = '0' if digest[-1] != '0' else '1'
        line = '\t'.join(fields[:7] + [digest[:-1] + last])
        done = True
    out.append(line)
if change == 'added':
    out.append(f'added.{origin}\t3600\tIN\tTXT\t"added"')
    done = True
if change != 'none' and not done:
    sys.exit(f'mutate_zone.py: nothing to change for {change} in {path}')
print('\n'.join(out))
