#!/usr/bin/python3
"""Every reason zonepull gives up an IXFR for an AXFR, over sockets.

A scripted primary on loopback serves fb.example: serial 10 for the file
held (pulled by AXFR first, with ZONEPULL_PROFILE=modern), and serial 12 now,
by two difference sequences (10 to 11, 11 to 12, three messages), each
changing records and the zone's ZONEMD. Each row of the table has the
primary answer the IXFR query in one wrong way:
  rcode NOTIMP, REFUSED, FORMERR, SERVFAIL, NOTAUTH; the connection cut
  after the first message; no second message within ZONEPULL_TIMEOUT; a
  first sequence from another serial than the one held; a second sequence
  not from the first one's new serial; a deleted record the file does not
  hold; an added record the file holds already; a closing SOA other than
  the opening one (another serial, and the same serial with other fields);
  a record whose data its type does not allow; a held file that does not
  parse; a difference that leaves the ZONEMD wrong (ZONEPULL_ZONEMD=require).
Each row runs twice, with -s 10 and ZONEPULL_IXFR=on:
  - the AXFR that follows serves serial 12: status 1, the file holds
    exactly serial 12's records;
  - the AXFR is refused too: status 2, the file held stays byte for byte.
Both give the fall-back's line and one line naming the server, the zone
and the reason, leave no temporary file, and the primary sees the IXFR
query and then the AXFR one, on a connection of its own (what is still
coming of the IXFR's answer on the first stays there). The messages of an
answer go out in one write, so that they arrive together.
Three runs more: the IXFR as it should be, and an IXFR answered in the AXFR
form (a primary without the journal), each giving serial 12's records with
no AXFR query; and a fall-back whose AXFR the first server refuses too,
where the second server's zone is taken.

    ixfr_fallback_test.py ZONEPULL SUPPORT_DIR
"""

import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

ZONEPULL, SUPPORT = sys.argv[1], sys.argv[2]
sys.path.insert(0, SUPPORT)
import zone_records  # noqa: E402

import dns.name  # noqa: E402
import dns.rdata  # noqa: E402
import dns.rdataclass  # noqa: E402
import dns.rdatatype  # noqa: E402
import dns.zone  # noqa: E402

ZONE = "fb.example"
ORIGIN = dns.name.from_text(ZONE)
TIMEOUT = 2          # ZONEPULL_TIMEOUT for every run
STALL = TIMEOUT + 3  # how long the time-out row keeps silent
SOA_TEXT = "ns.fb.example. admin.fb.example. %d 900 600 86400 300"

QTYPE_SOA, QTYPE_IXFR, QTYPE_AXFR = 6, 251, 252
RCODES = {"FORMERR": 1, "SERVFAIL": 2, "NOTIMP": 4, "REFUSED": 5, "NOTAUTH": 9}

BASE = [("@", 300, "NS", "ns.fb.example."), ("ns", 300, "A", "192.0.2.1"),
        ("www", 300, "CNAME", "web.fb.example."), ("@", 300, "MX", "10 mail.fb.example.")]
BASE += [("h%d" % i, 600, "A", "10.0.0.%d" % i) for i in range(1, 21)]
BASE += [("t%d" % i, 120, "TXT", '"old %d" "x"' % i) for i in range(1, 6)]
DELETED_1 = [("h1", 600, "A", "10.0.0.1"), ("t1", 120, "TXT", '"old 1" "x"')]
ADDED_1 = [("h1", 600, "A", "10.0.1.1"), ("n1", 600, "AAAA", "2001:db8::1")]
DELETED_2 = [("h2", 600, "A", "10.0.0.2"), ("t2", 120, "TXT", '"old 2" "x"')]
ADDED_2 = [("t2", 120, "TXT", '"new 2"'), ("n2", 300, "MX", "20 mail.fb.example.")]


def absolute(owner):
    return ORIGIN if owner == "@" else dns.name.from_text(owner, ORIGIN)


def rdata_of(rtype, text):
    return dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.from_text(rtype), text, ORIGIN,
                                relativize=False)


def soa(serial, refresh=900):
    return ("@", 300, "SOA", (SOA_TEXT % serial).replace(" 900 ", " %d " % refresh))


def zonemd_of(records, serial):
    """The ZONEMD record (SIMPLE, SHA-384) of the zone of these records."""
    text = "\n".join("%s %d IN %s %s" % (absolute(o).to_text(), t, ty, d)
                     for o, t, ty, d in [soa(serial)] + records) + "\n"
    zone = dns.zone.from_text(text, origin=ORIGIN, relativize=False)
    digest = zone.compute_digest(dns.zone.DigestHashAlgorithm.SHA384)
    return ("@", 300, "ZONEMD", digest.to_text())


def version(serial):
    records = list(BASE)
    if serial >= 11:
        records = [r for r in records if r not in DELETED_1] + ADDED_1
    if serial >= 12:
        records = [r for r in records if r not in DELETED_2] + ADDED_2
    return records + [zonemd_of(records, serial)]


V10, V11, V12 = version(10), version(11), version(12)
ZMD10, ZMD11, ZMD12 = V10[-1], V11[-1], V12[-1]


def wrong_digest(zonemd):
    owner, ttl, rtype, text = zonemd
    return (owner, ttl, rtype, text[:-1] + ("0" if text[-1] != "0" else "1"))


def ixfr_records(**change):
    """The IXFR answer's records from 10 to 12, with one thing changed."""
    deleted_1 = DELETED_1 + [ZMD10] + change.get("deleted_extra", [])
    added_1 = ADDED_1 + [ZMD11] + change.get("added_extra", []) + change.get("raw_added", [])
    deleted_2 = DELETED_2 + [ZMD11]
    added_2 = ADDED_2 + [wrong_digest(ZMD12) if change.get("wrong_zonemd") else ZMD12]
    closing = soa(change.get("closing_serial", 12), change.get("closing_refresh", 900))
    return ([soa(12), soa(change.get("first_old", 10))] + deleted_1 + [soa(11)] + added_1
            + [soa(change.get("second_old", 11))] + deleted_2 + [soa(12)] + added_2 + [closing])


def rr_wire(record):
    if isinstance(record, bytes):
        return record
    owner, ttl, rtype, text = record
    data = rdata_of(rtype, text).to_wire()
    return (absolute(owner).to_wire() + struct.pack("!HHIH", dns.rdatatype.from_text(rtype), 1,
                                                     ttl, len(data)) + data)


# An A record of five bytes.
MALFORMED_A = (dns.name.from_text("bad", ORIGIN).to_wire() + struct.pack("!HHIH", 1, 1, 600, 5)
               + b"\x0a\x00\x00\x09\x09")


def message(query, records, rcode=0):
    qid = query[:2]
    question_end = question_length(query)
    header = qid + struct.pack("!HHHHH", 0x8400 | rcode, 1, len(records), 0, 0)
    return header + query[12:question_end] + b"".join(rr_wire(r) for r in records)


def question_length(query):
    pos = 12
    while query[pos] != 0:
        pos += 1 + query[pos]
    return pos + 5


def query_type(query):
    pos = question_length(query) - 4
    return struct.unpack("!H", query[pos:pos + 2])[0]


def split3(records):
    third = len(records) // 3
    return [records[:third], records[third:2 * third], records[2 * third:]]


class Primary:
    """A scripted primary: SOA and AXFR of one version, and an IXFR answer
    played as a list of steps (messages, 'close', ('stall', seconds))."""

    def __init__(self, serial, zone, ixfr_steps=None, axfr_ok=True, address="127.0.0.1", port=0):
        self.serial, self.zone = serial, zone
        self.ixfr_steps = ixfr_steps or []
        self.axfr_ok = axfr_ok
        self.queries = []      # query types, in order
        self.connections = []  # query types, per connection
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, port))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.stopping = False
        self.started = time.monotonic()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        # Ends by itself after a minute, whatever the test does.
        while not self.stopping and time.monotonic() - self.started < 60:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self.connection, args=(conn,), daemon=True).start()
        self.listener.close()

    def connection(self, conn):
        conn.settimeout(STALL + 5)
        seen = []
        self.connections.append(seen)
        try:
            while True:
                query = read_frame(conn)
                if query is None:
                    return
                qtype = query_type(query)
                self.queries.append(qtype)
                seen.append(qtype)
                if qtype == QTYPE_SOA:
                    send_frame(conn, message(query, [soa(self.serial)]))
                elif qtype == QTYPE_AXFR and self.axfr_ok:
                    records = [soa(self.serial)] + self.zone + [soa(self.serial)]
                    for part in split3(records):
                        send_frame(conn, message(query, part))
                elif qtype == QTYPE_IXFR and self.ixfr_steps:
                    # The messages up to a close or a stall go out in one
                    # write, so that they arrive together.
                    pending = b""
                    for step in self.ixfr_steps + ["flush"]:
                        if callable(step):
                            pending += frame(step(query))
                            continue
                        conn.sendall(pending)
                        pending = b""
                        if step == "close":
                            return
                        if isinstance(step, tuple):
                            time.sleep(step[1])
                else:
                    send_frame(conn, message(query, [], RCODES["REFUSED"]))
        except OSError:
            return
        finally:
            conn.close()

    def stop(self):
        self.stopping = True
        self.thread.join()


def read_frame(conn):
    head = b""
    while len(head) < 2:
        chunk = conn.recv(2 - len(head))
        if not chunk:
            return None
        head += chunk
    n = struct.unpack("!H", head)[0]
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def frame(data):
    return struct.pack("!H", len(data)) + data


def send_frame(conn, data):
    conn.sendall(frame(data))


def answer(records, rcode=0):
    return lambda query: message(query, records, rcode)


def streamed(records):
    return [answer(part) for part in split3(records)]


GOOD = ixfr_records()

# name, IXFR steps, reason (a pattern the fall-back line holds), extra
# environment, whether the held file is spoilt.
ROWS = [(name, [answer([], code)], "rcode " + name, {}, False) for name, code in RCODES.items()]
ROWS += [
    ("connection cut", streamed(GOOD)[:1] + ["close"], r"broke off|cut|closed", {}, False),
    ("time-out", streamed(GOOD)[:1] + [("stall", STALL)], r"timed? ?out", {}, False),
    ("first old serial not held", streamed(ixfr_records(first_old=9)), r"serial 9\b.*held", {}, False),
    ("sequence chain broken", streamed(ixfr_records(second_old=13)), r"sequence.*serial 13\b",
     {}, False),
    ("deleted record not held", streamed(ixfr_records(
        deleted_extra=[("zz", 600, "A", "10.9.9.9")])), r"deleted.*zz\.fb\.example\. A\b", {}, False),
    ("added record held already", streamed(ixfr_records(
        added_extra=[("ns", 300, "A", "192.0.2.1")])), r"added.*ns\.fb\.example\. A\b", {}, False),
    ("closing SOA not the opening one", streamed(ixfr_records(closing_serial=11)),
     r"closing SOA", {}, False),
    ("closing SOA of the opening serial, other fields", streamed(ixfr_records(closing_refresh=901)),
     r"closing SOA", {}, False),
    ("malformed record", streamed(ixfr_records(raw_added=[MALFORMED_A])), r"malformed|bad\.fb\.example\. A\b",
     {}, False),
    ("held file does not parse", streamed(GOOD), r"does not parse", {}, True),
    ("ZONEMD failing on the result", streamed(ixfr_records(wrong_zonemd=True)), r"ZONEMD",
     {"ZONEPULL_ZONEMD": "require"}, False),
]

failures = []
passes = 0


def fail(what):
    failures.append(what)
    sys.stderr.write("FAIL: %s\n" % what)


def expect(condition, what):
    global passes
    if condition:
        passes += 1
    else:
        fail(what)


def pull(work, port, file, serial, extra_env, servers=("127.0.0.1",)):
    etc = os.path.join(work, "etc")
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZONEPULL_")}
    env.update(ETC=etc, ZONEPULL_PROFILE="modern", ZONEPULL_IXFR="on",
               ZONEPULL_TIMEOUT=str(TIMEOUT), **extra_env)
    args = [ZONEPULL, "-z", ZONE, "-f", file, "-d", "1", "-p", str(port)]
    if serial is not None:
        args += ["-s", str(serial)]
    result = subprocess.run(args + list(servers), env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return result.returncode, result.stderr.decode(errors="replace"), os.listdir(etc)


def canonical(records, serial):
    text = "".join("%s %d IN %s %s\n" % (absolute(o).to_text(), t, ty, d)
                   for o, t, ty, d in [soa(serial)] + records)
    zone = dns.zone.from_text(text, origin=ORIGIN, relativize=False)
    return zone_records.record_lines(zone, False, True)


def file_records(path):
    return zone_records.record_lines(zone_records.master_zone(path, ZONE, 2147483646, True),
                                     False, True)


def spoil(path):
    """A line no parser reads, near the end of the file held."""
    with open(path) as f:
        lines = f.readlines()
    lines.insert(len(lines) - 2, "h99\t600\tIN\tA\tnot-an-address\n")
    with open(path, "w") as f:
        f.writelines(lines)


def fallback_line(err, reason):
    """The line naming server, zone and the reason, if there is one."""
    for line in err.splitlines():
        if "127.0.0.1" in line and ZONE in line and re.search(reason, line, re.I):
            return line
    return None


def run_row(work, held, name, steps, reason, env, spoilt):
    for axfr_ok in (True, False):
        what = "%s, %s" % (name, "then AXFR" if axfr_ok else "AXFR refused too")
        file = os.path.join(work, "row.zone")
        shutil.copyfile(held, file)
        if spoilt:
            spoil(file)
        with open(file, "rb") as f:
            before = f.read()
        primary = Primary(12, V12, steps, axfr_ok)
        try:
            status, err, left = pull(work, primary.port, file, 10, env)
        finally:
            primary.stop()
        expect(not left, "%s: temporary file left: %s" % (what, left))
        queries = primary.queries
        expect(QTYPE_IXFR in queries and QTYPE_AXFR in queries
               and queries.index(QTYPE_IXFR) < queries.index(QTYPE_AXFR),
               "%s: queries %s, wanted IXFR and then AXFR" % (what, queries))
        expect(not any(QTYPE_AXFR in c[c.index(QTYPE_IXFR):] for c in primary.connections
                       if QTYPE_IXFR in c),
               "%s: the AXFR asked on the IXFR's connection: %s" % (what, primary.connections))
        expect(re.search(r"^IXFR from 127\.0\.0\.1, zone fb\.example failed: .*; asking AXFR$",
                         err, re.M),
               "%s: no line of the fall-back: %s" % (what, err[-800:]))
        expect(fallback_line(err, reason) is not None,
               "%s: no line naming server, zone and reason /%s/: %s" % (what, reason, err[-800:]))
        with open(file, "rb") as f:
            after = f.read()
        if axfr_ok:
            expect(status == 1, "%s: status %d, wanted 1: %s" % (what, status, err[-400:]))
            expect(status == 1 and file_records(file) == canonical(V12, 12),
                   "%s: the file does not hold serial 12's records" % what)
        else:
            expect(status == 2, "%s: status %d, wanted 2: %s" % (what, status, err[-400:]))
            expect(after == before, "%s: the file held changed" % what)


def run_good(work, held, name, steps):
    file = os.path.join(work, "row.zone")
    shutil.copyfile(held, file)
    primary = Primary(12, V12, steps, axfr_ok=False)
    try:
        status, err, left = pull(work, primary.port, file, 10, {})
    finally:
        primary.stop()
    expect(status == 1, "%s: status %d, wanted 1: %s" % (name, status, err[-400:]))
    expect(not left, "%s: temporary file left: %s" % (name, left))
    expect(QTYPE_AXFR not in primary.queries and QTYPE_IXFR in primary.queries,
           "%s: queries %s, wanted one IXFR" % (name, primary.queries))
    expect(status == 1 and file_records(file) == canonical(V12, 12),
           "%s: the file does not hold serial 12's records" % name)


def run_next_server(work, held):
    """The AXFR after the fall-back refused too: the next server's zone."""
    what = "SERVFAIL and AXFR refused by the first server, the second serving"
    file = os.path.join(work, "row.zone")
    shutil.copyfile(held, file)
    first = Primary(12, V12, [answer([], RCODES["SERVFAIL"])], axfr_ok=False)
    second = Primary(12, V12, streamed(GOOD), address="127.0.0.2", port=first.port)
    try:
        status, err, left = pull(work, first.port, file, 10, {}, ("127.0.0.1", "127.0.0.2"))
    finally:
        first.stop()
        second.stop()
    expect(status == 1, "%s: status %d, wanted 1: %s" % (what, status, err[-400:]))
    expect(not left, "%s: temporary file left: %s" % (what, left))
    expect(first.queries == [QTYPE_SOA, QTYPE_IXFR, QTYPE_AXFR] and second.queries,
           "%s: queries %s and %s" % (what, first.queries, second.queries))
    expect(status == 1 and file_records(file) == canonical(V12, 12),
           "%s: the file does not hold serial 12's records" % what)


def main():
    zone_records.register_mail_types()
    zone_records.read_hinfo_as_bytes()
    work = tempfile.mkdtemp(prefix="zp_ixfr_fallback_")
    os.mkdir(os.path.join(work, "etc"))
    try:
        held = os.path.join(work, "held.zone")
        primary = Primary(10, V10)
        try:
            status, err, _ = pull(work, primary.port, held, None, {"ZONEPULL_ZONEMD": "require"})
        finally:
            primary.stop()
        if status != 1 or file_records(held) != canonical(V10, 10):
            fail("the file of serial 10: status %d: %s" % (status, err[-400:]))
            return 1
        run_good(work, held, "IXFR", streamed(GOOD))
        run_good(work, held, "IXFR answered in the AXFR form",
                 streamed([soa(12)] + V12 + [soa(12)]))
        for row in ROWS:
            run_row(work, held, *row)
        run_next_server(work, held)
    finally:
        if not failures:
            shutil.rmtree(work, ignore_errors=True)
        else:
            sys.stderr.write("work directory kept: %s\n" % work)
    print("%d passed, %d failed" % (passes, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
