#!/usr/bin/env python3
"""The verdict of dnspython's verify_digest on a zone file: prints "pass",
"fail", or "unreadable" when dnspython refuses the file itself.

    verdicts.py FILE ORIGIN"""
import sys

import dns.exception
import dns.zone

path, origin = sys.argv[1:3]
try:
    zone = dns.zone.from_file(path, origin=origin, relativize=False, check_origin=False)
except dns.exception.DNSException:
    print('unreadable')
    sys.exit(0)
try:
    zone.verify_digest()
    print('pass')
except (dns.zone.DigestVerificationFailure, dns.zone.NoDigest, dns.zone.UnsupportedDigestScheme,
        dns.zone.UnsupportedDigestHashAlgorithm):
    print('fail')
