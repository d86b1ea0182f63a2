#!/usr/bin/env python3
"""Writes a master file of about COUNT records for ZONE to standard output.

A mix of A, MX, TXT, CNAME and NS records, several per owner, with TTLs that
differ from the SOA minimum on some records. Plain standard library, so any
python3 runs it.

    gen_zone.py ZONE COUNT [SERIAL]
"""
import sys


def main():
    zone = sys.argv[1].rstrip(".")
    count = int(sys.argv[2])
    serial = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    out = sys.stdout
    out.write(f"$TTL 3600\n$ORIGIN {zone}.\n")
    out.write(f"@ 3600 IN SOA ns1 hostmaster {serial} 900 600 86400 3600\n")
    out.write("@ 3600 IN NS ns1\n@ 3600 IN NS ns2\n")
    out.write("ns1 3600 IN A 192.0.2.1\nns2 3600 IN A 192.0.2.2\n")
    written = 5
    host = 0
    while written < count:
        name = f"host{host}"
        n = host % 251
        out.write(f"{name} IN A 10.{host // 65536 % 256}.{host // 256 % 256}.{host % 256}\n")
        written += 1
        kind = host % 5
        if kind == 0 and written < count:
            out.write(f"{name} 300 IN MX 10 mail{n}\n")
            written += 1
        elif kind == 1 and written < count:
            out.write(f'{name} IN TXT "v=spf1 ip4:10.0.{n}.0/24 -all" "record {host}"\n')
            written += 1
        elif kind == 2 and written < count:
            out.write(f"www{host} 7200 IN CNAME {name}\n")
            written += 1
        elif kind == 3 and written < count:
            out.write(f"sub{host} IN NS ns1.sub{host}\n")
            written += 1
            if written < count:
                out.write(f"ns1.sub{host} IN A 10.255.{n}.1\n")
                written += 1
        host += 1


if __name__ == "__main__":
    main()
