#!/usr/bin/python3
"""Writes a master file with the records of the types named in the generic
form of RFC 3597 (TYPEnn \\# LEN HEX), every other record as dnspython
writes it, so that a server whose parser lacks a type still serves the same
records on the wire.

    generic_form.py FILE ORIGIN TYPE [TYPE ...] >OUT

FILE is any master file dnspython reads; owners come out absolute, every
record with its TTL. Runs with /usr/bin/python3 (python3-dnspython).
"""

import sys

import dns.name
import dns.rdataclass
import dns.rdatatype
import dns.zone


def main(argv):
    if len(argv) < 4:
        sys.stderr.write("usage: generic_form.py FILE ORIGIN TYPE [TYPE ...]\n")
        return 2
    path, origin = argv[1], dns.name.from_text(argv[2])
    generic = {dns.rdatatype.from_text(t) for t in argv[3:]}
    zone = dns.zone.from_file(path, origin=origin, relativize=False, check_origin=False)
    out = sys.stdout
    # The SOA record first, as every server wants it.
    rdatasets = sorted(zone.iterate_rdatasets(),
                       key=lambda item: item[1].rdtype != dns.rdatatype.SOA)
    for name, rdataset in rdatasets:
        for rdata in rdataset:
            if rdataset.rdtype in generic:
                wire = rdata.to_digestable(origin)
                data = "\\# %d %s" % (len(wire), wire.hex()) if wire else "\\# 0"
                type_text = "TYPE%d" % rdataset.rdtype
            else:
                data = rdata.to_text(relativize=False)
                type_text = dns.rdatatype.to_text(rdataset.rdtype)
            out.write("%s %d %s %s %s\n" % (name.to_text(), rdataset.ttl,
                                            dns.rdataclass.to_text(rdataset.rdclass), type_text,
                                            data))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
