#!/usr/bin/env python3
"""Writes a master file of about COUNT records for ZONE to standard output,
of the types a zone of today holds: per owner an A and an AAAA record, a
TXT record of two strings (the second a 300-byte DKIM-like key split in two)
on every other owner, and an RRSIG over each A and AAAA record; TTLs of
300 and the SOA minimum. The signatures are data only (the zone is not
signed). Plain standard library, so any python3 runs it.

    gen_modern_zone.py ZONE COUNT [SERIAL]
"""
import base64
import sys


def main():
    zone = sys.argv[1].rstrip(".")
    count = int(sys.argv[2])
    serial = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    out = sys.stdout
    out.write(f"$TTL 3600\n$ORIGIN {zone}.\n")
    out.write(f"@ 3600 IN SOA ns1 hostmaster {serial} 900 600 86400 3600\n")
    out.write("@ 3600 IN NS ns1\nns1 3600 IN A 192.0.2.1\nns1 3600 IN AAAA 2001:db8::1\n")
    written = 4
    signature = base64.b64encode(bytes(range(64))).decode()
    key = base64.b64encode(bytes(i * 7 % 256 for i in range(225))).decode()
    host = 0
    while written < count:
        name = f"host{host}"
        records = [
            f"{name} IN A 10.{host // 65536 % 256}.{host // 256 % 256}.{host % 256}",
            f"{name} IN RRSIG A 13 3 3600 20370101000000 20260101000000 12345 {zone}. {signature}",
            f"{name} 300 IN AAAA 2001:db8:{host // 65536:x}:{host % 65536:x}::1",
            f"{name} 300 IN RRSIG AAAA 13 3 300 20370101000000 20260101000000 12345 {zone}. "
            f"{signature}",
        ]
        if host % 2 == 0:
            records.append(f'{name} IN TXT "v=DKIM1; k=rsa; p={key[:200]}" "{key[200:]}"')
        for line in records:
            if written == count:
                break
            out.write(line + "\n")
            written += 1
        host += 1


if __name__ == "__main__":
    main()
