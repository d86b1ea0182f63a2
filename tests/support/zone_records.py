#!/usr/bin/python3
"""Turns a zone into canonical record lines, sorted, one per line.

    zone_records.py master FILE ORIGIN [--default-ttl N]
        FILE is a master file as zonepull writes it. Owners start relative to
        ORIGIN. A record without a TTL has the SOA minimum (the daemon's
        meaning); that minimum is taken from the file's SOA record unless
        --default-ttl gives it.
    zone_records.py kdig FILE
        FILE is what `kdig @ADDR -p PORT ZONE AXFR` printed. Comment lines
        and the closing SOA record of the transfer are left out.
    zone_records.py wire FILE
        FILE holds DNS messages as sent over TCP (each behind its two-byte
        length), a zone transfer say; their answer records are read from the
        wire form. A closing SOA record is left out as in kdig mode.

With --written-types (any mode), only the types that zonepull writes to a
zone file are kept (A NS CNAME SOA MB MG MR WKS PTR HINFO MINFO MX TXT), so
that a server's transfer compares with the file zonepull made of it.
With --whole (any mode), every record is kept, UINFO, UID and GID too, and
each TXT character-string stays a string of its own: the zone as the modern
profile writes it.

Each line is: owner (absolute, ASCII letters in lower case), TTL, class,
type, data, separated by one space, the data as dnspython writes it, except:
  - TXT: the character-strings are joined into one quoted text, as zonepull
    writes them (a TXT of "ab" "cd" and one of "abcd" give the same line);
  - MB, MG, MR and MINFO: the names as dnspython writes names. dnspython
    has no reader of their own for these types; this script gives it the
    usual ones (a single name, and two names), so its own name reader reads
    them in every mode.
  - PX, NXT and SIG: read with their names absolute and uncompressed (NXT
    and SIG, which dnspython has no reader for, as the bytes before the
    name, the name and the bytes behind it), so that a wire record whose
    names a sender compressed compares with the file's generic form.
Types compared, in every mode: A, NS, CNAME, SOA, MB, MG, MR, WKS (ports
and protocol as numbers), PTR, HINFO, MINFO, MX, TXT, and any other type in
the generic form \\# LEN HEX.
Left out, in every mode: UINFO, UID and GID. No parser at hand reads their
text; a test checks their lines against the expected text instead. The
number left out goes to standard error.

dnspython 2.3 reads an HINFO string byte above 127 (\\DDD) as the UTF-8 of
that character; this script has it read HINFO strings as bytes, as it
reads TXT strings.
A TTL with its top bit set is written as 0, its meaning by RFC 2181, in
every mode (zonepull writes it as 0 too). zonepull writes no TTL for a TTL
of 0, so in master mode such a record has the SOA minimum.
Records are a set, as in any zone: identical records come out once, and the
records of one owner and type share the smallest TTL among them.
Runs with /usr/bin/python3 (python3-dnspython).
"""

import re
import sys

import dns.exception
import dns.message
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rdtypes.ANY.HINFO
import dns.rdtypes.ANY.RP
import dns.rdtypes.nsbase
import dns.zone

LEFT_OUT_TYPES = {100: "UINFO", 101: "UID", 102: "GID"}
WRITTEN_TYPES = {1, 2, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16}


# dnspython 2.3 reads the generic form (kdig's TYPE7 \# ...) of a type it
# knows by building the record from its wire bytes relative to the zone's
# origin and then writing it back without one, which fails for relative
# names; these classes keep the names absolute when built from wire bytes.
class _SingleName(dns.rdtypes.nsbase.NSBase):
    """MB, MG and MR: one domain name."""

    @classmethod
    def from_wire_parser(cls, rdclass, rdtype, parser, origin=None):
        return super().from_wire_parser(rdclass, rdtype, parser, None)


class _TwoNames(dns.rdtypes.ANY.RP.RP):
    """MINFO: RMAILBX and EMAILBX, two domain names (the layout of RP)."""

    @classmethod
    def from_wire_parser(cls, rdclass, rdtype, parser, origin=None):
        return super().from_wire_parser(rdclass, rdtype, parser, None)


class _NameInside(dns.rdata.Rdata):
    """NXT and SIG, which dnspython 2.3 has no class for: fixed bytes, one
    domain name (compressed on the wire by some senders), the rest; written
    as the fixed bytes, the name and the rest, so that two records compare
    by their uncompressed form."""

    __slots__ = ["before", "name", "rest"]
    BEFORE = 0

    def __init__(self, rdclass, rdtype, before, name, rest):
        super().__init__(rdclass, rdtype)
        object.__setattr__(self, "before", before)
        object.__setattr__(self, "name", name)
        object.__setattr__(self, "rest", rest)

    def to_text(self, origin=None, relativize=True, **kw):
        return "%s %s %s" % (self.before.hex() or "-", self.name.to_text(), self.rest.hex() or "-")

    def _to_wire(self, file, compress=None, origin=None, canonicalize=False):
        file.write(self.before)
        self.name.to_wire(file, None, origin, False)
        file.write(self.rest)

    @classmethod
    def from_wire_parser(cls, rdclass, rdtype, parser, origin=None):
        before = parser.get_bytes(cls.BEFORE)
        name = parser.get_name(None)
        return cls(rdclass, rdtype, before, name, parser.get_remaining())


class _Nxt(_NameInside):
    BEFORE = 0


class _Sig(_NameInside):
    BEFORE = 18


class _Implementations:
    NXT = _Nxt
    SIG = _Sig
    MB = _SingleName
    MG = _SingleName
    MR = _SingleName
    MINFO = _TwoNames


def register_mail_types():
    # PX (IN only) the same way as MB: its names absolute from wire bytes.
    import dns.rdtypes.IN.PX
    px = dns.rdtypes.IN.PX.PX
    px_from_wire = px.from_wire_parser.__func__
    px.from_wire_parser = classmethod(
        lambda cls, rdclass, rdtype, parser, origin=None: px_from_wire(cls, rdclass, rdtype,
                                                                        parser, None))
    for number, text in ((7, "MB"), (8, "MG"), (9, "MR"), (14, "MINFO"), (24, "SIG"), (30, "NXT")):
        try:
            dns.rdata.register_type(_Implementations, number, text, False,
                                    dns.rdataclass.ANY)
        except dns.rdata.RdatatypeExists:
            pass  # a later dnspython reads it already


def _hinfo_from_text(cls, rdclass, rdtype, tok, origin=None, relativize=True,
                     relativize_to=None):
    strings = []
    for _ in range(2):
        token = tok.get().unescape_to_bytes()
        if not (token.is_quoted_string() or token.is_identifier()):
            raise dns.exception.SyntaxError("expected a string")
        strings.append(token.value)
    return cls(rdclass, rdtype, strings[0], strings[1])


def read_hinfo_as_bytes():
    dns.rdtypes.ANY.HINFO.HINFO.from_text = classmethod(_hinfo_from_text)


def fail(message):
    sys.stderr.write("zone_records.py: %s\n" % message)
    sys.exit(2)


def left_out_type_number(type_text):
    """100, 101 or 102 for UINFO, UID, GID (or TYPE100..TYPE102), else None."""
    t = type_text.upper()
    for number, name in LEFT_OUT_TYPES.items():
        if t in (name, "TYPE%d" % number):
            return number
    return None


# --- master files as zonepull writes them ---------------------------------

SOA_NUMBERS = re.compile(r"\tSOA\t[^\n]*\(\n\t\t(\d+) (\d+) (\d+) (\d+) (\d+) \)")


def soa_minimum_of(text):
    found = SOA_NUMBERS.search(text)
    if found is None:
        fail("no SOA record in the file; give --default-ttl")
    return int(found.group(5))


NUMBER = re.compile(r"^-?\d+$")


def master_type_field(line):
    """The type field of one record line of zonepull's output: behind the
    owner, the first field that is no TTL, no class and not empty (fields
    are separated by tabs; names and texts hold no raw tab before it)."""
    for field in line.split("\t")[1:]:
        if field and not NUMBER.match(field) and field.upper() not in ("IN", "ANY"):
            return field
    return None


def adapt_master_lines(text, whole):
    """Lines dnspython would not read, made readable without changing what
    they say: a TTL written as a negative number (its top bit set) becomes
    the same 32 bits unsigned; UINFO, UID and GID lines become empty records
    of the generic form, kept as lines, so that a blank owner field behind
    one still names the owner it names in the file."""
    lines = []
    for line in text.split("\n"):
        if not line.startswith("$"):
            fields = line.split("\t")
            if len(fields) > 1 and re.match(r"^-\d+$", fields[1]):
                fields[1] = str(int(fields[1]) % (1 << 32))
            type_field = master_type_field(line)
            number = left_out_type_number(type_field) if type_field and not whole else None
            if number is not None:
                k = fields.index(type_field, 1)
                fields = fields[:k] + ["TYPE%d" % number, "\\# 0"]
            line = "\t".join(fields)
        lines.append(line)
    return "\n".join(lines)


def master_zone(path, origin, default_ttl, whole):
    with open(path, "rb") as f:
        text = f.read().decode("latin-1")
    # Bytes above 127 stand raw inside quoted texts; dnspython would read
    # them as UTF-8, so they go to it as \DDD (never behind a backslash in
    # zonepull's output, where names are escaped already).
    text = re.sub("[\x7f-\xff]", lambda m: "\\%03d" % ord(m.group()), text)
    if default_ttl is None:
        default_ttl = soa_minimum_of(text)
    text = adapt_master_lines(text, whole)
    origin_name = dns.name.from_text(origin)
    head = "$ORIGIN %s\n$TTL %d\n" % (origin_name.to_text(), default_ttl)
    return read_zone(head + text, origin_name)


# --- kdig's presentation lines ---------------------------------------------

def kdig_zone(path):
    with open(path, "rb") as f:
        lines = f.read().decode("latin-1").split("\n")
    records = [l for l in lines if l.strip() and not l.lstrip().startswith(";")]
    if not records:
        fail("no records in %s" % path)
    first = records[0].split()
    if len(first) < 5 or first[3].upper() != "SOA":
        fail("the transfer does not start with an SOA record")
    last = records[-1].split()
    if len(records) > 1 and len(last) >= 4 and last[3].upper() == "SOA":
        records.pop()  # the closing SOA of the transfer
    origin_name = dns.name.from_text(first[0])
    return read_zone("\n".join(records) + "\n", origin_name)


# --- DNS messages as sent over TCP ------------------------------------------

class _WireRecords:
    """The answer records of the messages, in order, as (name, ttl, rdata)."""

    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        self.records = []
        pos = 0
        while pos < len(data):
            if len(data) - pos < 2:
                fail("a message length is cut short")
            length = int.from_bytes(data[pos:pos + 2], "big")
            message = data[pos + 2:pos + 2 + length]
            if len(message) != length:
                fail("a message is cut short")
            pos += 2 + length
            parsed = dns.message.from_wire(message, one_rr_per_rrset=True)
            for rrset in parsed.answer:
                for rdata in rrset:
                    self.records.append((rrset.name, rrset.ttl, rdata))


def wire_zone(path):
    records = _WireRecords(path).records
    if not records or records[0][2].rdtype != dns.rdatatype.SOA:
        fail("the transfer does not start with an SOA record")
    if len(records) > 1 and records[-1][2].rdtype == dns.rdatatype.SOA:
        records.pop()
    zone = dns.zone.Zone(records[0][0], relativize=False)
    with zone.writer() as txn:
        for name, ttl, rdata in records:
            txn.add(name, ttl, rdata)
    return zone


# --- common ----------------------------------------------------------------

def read_zone(text, origin_name):
    try:
        return dns.zone.from_text(text, origin=origin_name, relativize=False,
                                  check_origin=False)
    except Exception as e:  # dnspython reports syntax errors in many classes
        fail("cannot read the zone: %s" % e)


def data_text(rdata, whole):
    if rdata.rdtype == dns.rdatatype.TXT and not whole:
        return '"%s"' % dns.rdata._escapify(b"".join(rdata.strings))
    return rdata.to_text(relativize=False)


def record_lines(zone, written_types_only, whole):
    lines, left_out = [], 0
    for name, rdataset in zone.iterate_rdatasets():
        if rdataset.rdtype in LEFT_OUT_TYPES and not whole:
            left_out += len(rdataset)
            continue
        if written_types_only and rdataset.rdtype not in WRITTEN_TYPES:
            continue
        owner = name.canonicalize().to_text()
        # A TTL with its top bit set means 0 (RFC 2181); dnspython reads it
        # so from the wire, and so it is written here in every mode.
        ttl = 0 if rdataset.ttl >= 1 << 31 else rdataset.ttl
        for rdata in rdataset:
            lines.append("%s %d %s %s %s" % (
                owner, ttl, dns.rdataclass.to_text(rdataset.rdclass),
                dns.rdatatype.to_text(rdataset.rdtype), data_text(rdata, whole)))
    if left_out:
        sys.stderr.write("zone_records.py: left out %d UINFO/UID/GID records\n" % left_out)
    return sorted(lines)


def main(argv):
    register_mail_types()
    read_hinfo_as_bytes()
    written_types_only = "--written-types" in argv
    whole = "--whole" in argv
    argv = [a for a in argv if a not in ("--written-types", "--whole")]
    if len(argv) >= 4 and argv[1] == "master":
        default_ttl = None
        if len(argv) == 6 and argv[4] == "--default-ttl":
            default_ttl = int(argv[5])
        elif len(argv) != 4:
            fail("usage: zone_records.py master FILE ORIGIN [--default-ttl N]")
        zone = master_zone(argv[2], argv[3], default_ttl, whole)
    elif len(argv) == 3 and argv[1] == "kdig":
        zone = kdig_zone(argv[2])
    elif len(argv) == 3 and argv[1] == "wire":
        zone = wire_zone(argv[2])
    else:
        fail("usage: zone_records.py [--written-types | --whole] master FILE ORIGIN [--default-ttl N]"
             " | kdig FILE | wire FILE")
    sys.stdout.write("".join(line + "\n" for line in record_lines(zone, written_types_only, whole)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
