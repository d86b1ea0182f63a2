#!/usr/bin/python3
"""zonepull following a real primary that keeps a journal, by IXFR.

The primary (Knot DNS or YADIFA, on loopback) serves ix.example; the test
makes random changes to it (records added, deleted and changed, several
changes to a serial, several serials between two checks) and after each
check runs zonepull with ZONEPULL_PROFILE=modern and ZONEPULL_IXFR=on on the
file it holds, with -s its serial. After every run:
  - status 1 and no temporary file left;
  - the file's records equal kdig's AXFR of the primary at the same serial
    (canonical lines of zone_records.py: owner, TTL, class, type, data);
  - the file loads in kzonecheck, nsd-checkzone and ldns-read-zone;
  - the -d 2 lines say the zone came by IXFR (every check after the first
    AXFR: the primary's journal holds every serial the file had).
Knot takes each serial as a new zone file and `knotc zone-reload`, the
difference going to its journal; its serials start just below 2^32 and wrap
past it. YADIFA takes each serial as a dynamic update and numbers it
itself; it reads no serial of 2^31 or more from a zone file and refuses an
update of the SOA, so its serials do not wrap.

    ixfr_primaries_test.py knot|yadifa ZONEPULL SUPPORT_DIR

IXFR_TEST_SEED sets the random seed (printed at the start).
"""

import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

PRIMARY, ZONEPULL, SUPPORT = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, SUPPORT)
import zone_records  # noqa: E402

import dns.message  # noqa: E402
import dns.query  # noqa: E402
import dns.rcode  # noqa: E402
import dns.update  # noqa: E402

ZONE = "ix.example"
MIN_CHANGES = 220
INITIAL_RECORDS = 150
START_SERIAL = {"knot": 4294967280, "yadifa": 1000}[PRIMARY]
# One TTL per type, so that a record added to an RRset never changes the
# TTL of the records already there.
TTLS = {"A": 300, "AAAA": 600, "TXT": 120, "MX": 3600}
# The -d 2 line of a difference applied to the file held.
IXFR_LINE = re.compile(r"^IXFR applied: ", re.M)

failures = []
passes = 0


def fail(what):
    failures.append(what)
    sys.stderr.write("FAIL: %s: %s\n" % (PRIMARY, what))


def ok():
    global passes
    passes += 1


def random_data(rng, rtype):
    if rtype == "A":
        return "10.%d.%d.%d" % (rng.randrange(256), rng.randrange(256), rng.randrange(1, 255))
    if rtype == "AAAA":
        return "2001:db8::%x:%x" % (rng.randrange(1, 65536), rng.randrange(65536))
    if rtype == "TXT":
        return '"v%d" "text %d"' % (rng.randrange(100000), rng.randrange(1000))
    return "%d mail%d.%s." % (rng.randrange(1, 100), rng.randrange(50), ZONE)


def random_record(rng):
    rtype = rng.choice(sorted(TTLS))
    return ("h%d" % rng.randrange(60), rtype, random_data(rng, rtype))


class Model:
    """The zone's records as the test made them: (owner, type, data)."""

    def __init__(self, rng):
        self.rng = rng
        self.records = set()
        while len(self.records) < INITIAL_RECORDS:
            self.records.add(random_record(rng))

    def one_change(self):
        """One change: (deleted, added), each a record or None."""
        rng = self.rng
        kind = rng.choice(("add", "delete", "change"))
        if kind != "add" and len(self.records) > 20:
            old = rng.choice(sorted(self.records))
            self.records.discard(old)
            if kind == "delete":
                return old, None
            while True:
                new = (old[0], old[1], random_data(rng, old[1]))
                if new not in self.records:
                    break
            self.records.add(new)
            return old, new
        while True:
            new = random_record(rng)
            if new not in self.records:
                break
        self.records.add(new)
        return None, new

    def file_text(self, serial):
        lines = ["$ORIGIN %s." % ZONE, "$TTL 300",
                 "@ 300 IN SOA ns admin %d 900 600 86400 300" % serial,
                 "@ 300 IN NS ns", "ns 300 IN A 192.0.2.1"]
        for owner, rtype, data in sorted(self.records):
            lines.append("%s %d IN %s %s" % (owner, TTLS[rtype], rtype, data))
        return "\n".join(lines) + "\n"


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def served_serial(port):
    query = dns.message.make_query(ZONE, "SOA")
    answer = dns.query.tcp(query, "127.0.0.1", port=port, timeout=5)
    return answer.answer[0][0].serial


def next_serial(serial):
    # 0 as the serial held means "whatever the server has" to zonepull.
    return (serial + 1) % (1 << 32) or 1


class KnotPrimary:
    def __init__(self, work, model):
        self.dir = os.path.join(work, "primary")
        self.serial = START_SERIAL
        source = os.path.join(work, "start.zone")
        with open(source, "w") as f:
            f.write(model.file_text(self.serial))
        env = dict(os.environ, KNOT_JOURNAL="1", KNOT_LIFETIME="300")
        out = run(["bash", os.path.join(SUPPORT, "knot.sh"), "start", self.dir, ZONE, source],
                  env=env, check=True)
        self.port = int(out.stdout.split()[-1])

    def new_serial(self, model, changes):
        self.serial = next_serial(self.serial)
        with open(os.path.join(self.dir, "zones", ZONE + ".zone"), "w") as f:
            f.write(model.file_text(self.serial))
        reload = run(["knotc", "-s", os.path.join(self.dir, "run", "knot.sock"), "-b",
                      "zone-reload", ZONE])
        if reload.returncode != 0:
            raise RuntimeError("knotc zone-reload: %s" % reload.stderr.decode())
        wait_for_serial(self.port, self.serial)

    def stop(self):
        run(["bash", os.path.join(SUPPORT, "knot.sh"), "stop", self.dir])


class YadifaPrimary:
    def __init__(self, work, model):
        self.dir = os.path.join(work, "primary")
        self.serial = START_SERIAL
        source = os.path.join(work, "start.zone")
        with open(source, "w") as f:
            f.write(model.file_text(self.serial))
        env = dict(os.environ, YADIFA_ALLOW_UPDATE="1", YADIFA_LIFETIME="300")
        out = run(["bash", os.path.join(SUPPORT, "yadifa.sh"), "start", self.dir, "--multi",
                   ZONE, source], env=env, check=True)
        self.port = int(out.stdout.split()[-1])

    def new_serial(self, model, changes):
        update = dns.update.UpdateMessage(ZONE)
        for deleted, added in changes:
            if deleted:
                update.delete(deleted[0], deleted[1], deleted[2])
            if added:
                update.add(added[0], TTLS[added[1]], added[1], added[2])
        answer = dns.query.tcp(update, "127.0.0.1", port=self.port, timeout=10)
        if answer.rcode() != dns.rcode.NOERROR:
            raise RuntimeError("update: %s" % dns.rcode.to_text(answer.rcode()))
        self.serial = next_serial(self.serial)
        wait_for_serial(self.port, self.serial)

    def stop(self):
        run(["bash", os.path.join(SUPPORT, "yadifa.sh"), "stop", self.dir])


def wait_for_serial(port, serial):
    for _ in range(200):
        if served_serial(port) == serial:
            return
        time.sleep(0.05)
    raise RuntimeError("the primary does not serve serial %d" % serial)


def canonical_lines(zone):
    return zone_records.record_lines(zone, False, True)


def file_lines(path, scratch):
    # Without its $TTL lines, a record written without a TTL would get one
    # that no record here has, and so show in the comparison.
    with open(path) as f:
        text = "".join(line for line in f if not line.startswith("$TTL"))
    with open(scratch, "w") as f:
        f.write(text)
    return canonical_lines(zone_records.master_zone(scratch, ZONE, 2147483646, True))


def check(work, primary, held_serial, number, want_ixfr):
    """One run of zonepull on the file held, and what the file then is."""
    file = os.path.join(work, "ix.zone")
    etc = os.path.join(work, "etc")
    before = None
    if os.path.exists(file):
        with open(file, "rb") as f:
            before = f.read()
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZONEPULL_")}
    env.update(ETC=etc, ZONEPULL_PROFILE="modern", ZONEPULL_IXFR="on", ZONEPULL_TIMEOUT="10")
    args = [ZONEPULL, "-z", ZONE, "-f", file, "-d", "2", "-p", str(primary.port)]
    if held_serial is not None:
        args += ["-s", str(held_serial)]
    result = run(args + ["127.0.0.1"], env=env, stdin=subprocess.DEVNULL, timeout=60)
    err = result.stderr.decode(errors="replace")
    what = "check %d (serial %s to %d)" % (number, held_serial, primary.serial)
    if result.returncode == 1:
        ok()
    else:
        fail("%s: status %d: %s" % (what, result.returncode, err[-600:]))
        return False
    if os.listdir(etc):
        fail("%s: temporary file left: %s" % (what, os.listdir(etc)))
    else:
        ok()
    kdig = run(["kdig", "@127.0.0.1", "-p", str(primary.port), "+tcp", "+time=5", ZONE, "AXFR"])
    kdig_path = os.path.join(work, "kdig.out")
    with open(kdig_path, "wb") as f:
        f.write(kdig.stdout)
    served = canonical_lines(zone_records.kdig_zone(kdig_path))
    pulled = file_lines(file, os.path.join(work, "scratch.zone"))
    soa_of = lambda lines: [l for l in lines if l.split(" ")[3] == "SOA"]  # noqa: E731
    if soa_of(served) and str(primary.serial) in soa_of(served)[0].split(" "):
        ok()
    else:
        fail("%s: kdig's AXFR is not at serial %d: %s" % (what, primary.serial, soa_of(served)))
    if served == pulled:
        ok()
    else:
        missing = sorted(set(served) - set(pulled))
        extra = sorted(set(pulled) - set(served))
        fail("%s: records differ from kdig's AXFR: missing %s; not served %s"
             % (what, missing[:5], extra[:5]))
    for checker in (["kzonecheck", "-o", ZONE, file], ["nsd-checkzone", ZONE, file],
                    ["ldns-read-zone", file]):
        loaded = run(checker)
        if loaded.returncode == 0:
            ok()
        else:
            fail("%s: %s: %s" % (what, checker[0], (loaded.stdout + loaded.stderr).decode()[-300:]))
    said_ixfr = bool(IXFR_LINE.search(err))
    if not want_ixfr or said_ixfr:
        ok()
    else:
        fail("%s: not taken by IXFR (before: %d bytes): %s" % (what, len(before or b""), err[-600:]))
    return said_ixfr


def main():
    if PRIMARY not in ("knot", "yadifa"):
        sys.stderr.write(__doc__)
        return 2
    for program in ("kdig", "kzonecheck", "nsd-checkzone", "ldns-read-zone", "knotc"):
        if shutil.which(program) is None:
            sys.stderr.write("FAIL: %s is not installed\n" % program)
            return 1
    zone_records.register_mail_types()
    zone_records.read_hinfo_as_bytes()
    seed = int(os.environ.get("IXFR_TEST_SEED", random.randrange(1 << 30)))
    print("seed %d" % seed)
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix="zp_ixfr_primary_")
    os.mkdir(os.path.join(work, "etc"))
    model = Model(rng)
    primary = (KnotPrimary if PRIMARY == "knot" else YadifaPrimary)(work, model)
    changes_made = serials_made = wrapped = checks = by_ixfr = 0
    try:
        check(work, primary, None, 0, False)
        held = primary.serial
        while changes_made < MIN_CHANGES:
            checks += 1
            # Several serials between two checks, the second check's three.
            serials = 3 if checks == 2 else rng.randrange(1, 4)
            for _ in range(serials):
                changes = [model.one_change() for _ in range(rng.randrange(1, 7))]
                before = primary.serial
                primary.new_serial(model, changes)
                wrapped += primary.serial < before
                changes_made += len(changes)
                serials_made += 1
            by_ixfr += check(work, primary, held, checks, True)
            held = primary.serial
    finally:
        primary.stop()
        if not failures:
            shutil.rmtree(work, ignore_errors=True)
        else:
            sys.stderr.write("work directory kept: %s\n" % work)
    print("%d changes in %d serials, %d checks (%d by IXFR), serial wrapped %d times"
          % (changes_made, serials_made, checks, by_ixfr, wrapped))
    if PRIMARY == "knot" and not wrapped:
        fail("the serial never wrapped")
    print("%d passed, %d failed" % (passes, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
