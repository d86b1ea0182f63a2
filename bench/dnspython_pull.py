#!/usr/bin/python3
"""Pulls a zone with dnspython and writes it as a master file.

    dnspython_pull.py ZONE PORT OUTFILE

AXFR from 127.0.0.1 at PORT with dns.query.xfr, the zone built with
dns.zone.from_xfr and written with to_file: what an operator's script would
do. Exits 0 when the zone was written. Needs /usr/bin/python3 (Debian's
python3-dnspython).
"""
import sys

import dns.query
import dns.zone


def main():
    if len(sys.argv) != 4:
        sys.stderr.write("usage: dnspython_pull.py ZONE PORT OUTFILE\n")
        return 2
    zone_name, port, outfile = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    zone = dns.zone.from_xfr(dns.query.xfr("127.0.0.1", zone_name, port=port, lifetime=900))
    zone.to_file(outfile)
    return 0


if __name__ == "__main__":
    sys.exit(main())
