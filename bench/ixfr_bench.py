#!/usr/bin/python3
"""IXFR against the AXFR it replaces, side by side, from Knot DNS.

A zone of --records records (1,000,000 by default, tests/support/gen_zone.py)
is served by Knot with its journal (tests/support/knot.sh, KNOT_JOURNAL=1).
zonepull holds the zone's file (ZONEPULL_PROFILE=modern); a second knotd,
a secondary of the same zone that writes its zone file after every change
(zonefile-sync: 0), holds it too. Then, for each change size (1, 100 and
10,000 records by default; each changes that many records' data: a third
added, a third deleted, a third given a new address), the primary takes the
change as a new zone file and `knotc zone-reload`, and:
  - zonepull runs --reps times with ZONEPULL_IXFR=on and as many with
    ZONEPULL_IXFR=off (AXFR), each time on a fresh copy of the file held,
    under `measure` (wall, user + system CPU, peak resident size); the
    primary's CPU over each run comes from /proc (its clock ticks);
  - kdig's statistics give the bytes of the IXFR and of the AXFR answer;
  - every IXFR run must print "IXFR applied", every AXFR run none, and the
    file of an IXFR run must hold the same lines as the AXFR run's;
  - one more IXFR run, untimed, gives the peaks of its anonymous memory
    and of the pages mapped from files (the file held among them);
  - the Knot secondary is told to refresh (knotc zone-refresh) and timed
    until its zone file holds the new serial.
Prints the table with the goals beside the figures.

    ixfr_bench.py --zonepull PATH --measure PATH [--records N] [--changes 1,100,10000]
                  [--reps 3] [--out DIR]
"""

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "tests", "support")
ZONE = "ixbench.example"
TICK = os.sysconf("SC_CLK_TCK")
LIFETIME = 1800  # seconds each knotd may live


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def process_cpu(pid):
    """User + system CPU seconds of a process, its threads included."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def child_of(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return int(f.read().split()[0])


def soa_serial(port):
    out = run(["kdig", "@127.0.0.1", "-p", str(port), "+tcp", "+short", ZONE, "SOA"]).stdout
    fields = out.decode().split()
    return int(fields[2]) if len(fields) >= 7 else None


def wait_serial(port, serial, limit=300):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if soa_serial(port) == serial:
            return
        time.sleep(0.05)
    sys.exit("ixfr_bench: the server on port %d does not serve serial %d" % (port, serial))


def received_bytes(port, query):
    out = run(["kdig", "@127.0.0.1", "-p", str(port), "+tcp", "+time=30", ZONE, query]).stdout
    found = re.search(rb";; Received (\d+) B \((\d+) messages?, (\d+) records?\)", out)
    if not found:
        sys.exit("ixfr_bench: kdig %s gave no statistics line" % query)
    return int(found.group(1)), int(found.group(3))


class Zone:
    """The zone's records as lines of gen_zone.py, and the changes made."""

    def __init__(self, records, path):
        text = run(["/usr/bin/python3", os.path.join(SUPPORT, "gen_zone.py"), ZONE, str(records),
                    "100"], check=True).stdout.decode()
        lines = text.split("\n")
        self.head = [l for l in lines[:3]]             # $TTL, $ORIGIN, SOA
        self.records = [l for l in lines[3:] if l]
        self.serial = 100
        self.rng = random.Random(1)
        self.added = 0
        self.path = path
        self.write()

    def write(self):
        self.head[2] = re.sub(r"hostmaster \d+ ", "hostmaster %d " % self.serial, self.head[2])
        with open(self.path, "w") as f:
            f.write("\n".join(self.head + self.records) + "\n")

    def change(self, count):
        """Changes `count` records: a third added, a third deleted and the
        rest given a new address (an A record deleted and one added)."""
        adds = count // 3
        deletes = count // 3
        changes = count - adds - deletes
        # Only the A records of hosts stand for deletions and changes: no
        # delegation or CNAME loses its target.
        candidates = [i for i in self.rng.sample(range(5, len(self.records)),
                                                 min(len(self.records) - 5, 4 * count + 50))
                      if re.match(r"^host\d+ IN A ", self.records[i])]
        chosen = candidates[:deletes + changes]
        if len(chosen) < deletes + changes:
            sys.exit("ixfr_bench: too few A records to change")
        for i in chosen[:changes]:
            owner = self.records[i].split(" ")[0]
            self.records[i] = "%s IN A 172.%d.%d.%d" % (owner, self.rng.randrange(16, 32),
                                                       self.rng.randrange(256),
                                                       self.rng.randrange(1, 255))
        for i in sorted(chosen[changes:], reverse=True):
            del self.records[i]
        for _ in range(adds):
            self.added += 1
            self.records.append("added%d IN A 198.51.%d.%d" % (self.added, self.added // 250 % 256,
                                                             self.added % 250 + 1))
        self.serial += 1
        self.write()


class KnotSecondary:
    def __init__(self, work, primary_port):
        self.dir = os.path.join(work, "secondary")
        for sub in ("run", "db", "zones"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        self.port = int(run(["bash", "-c", '. "$0/primary_lib.sh"; free_port', SUPPORT],
                            check=True).stdout)
        self.file = os.path.join(self.dir, "zones", ZONE + ".zone")
        conf = os.path.join(self.dir, "knot.conf")
        with open(conf, "w") as f:
            f.write("""server:
    listen: 127.0.0.1@%d
    rundir: %s/run
    user: %s:%s
database:
    storage: %s/db
remote:
  - id: primary
    address: 127.0.0.1@%d
zone:
  - domain: %s
    storage: %s/zones
    file: %s.zone
    master: primary
    zonefile-sync: 0
    journal-content: changes
log:
  - target: %s/knot.log
    any: info
""" % (self.port, self.dir, run(["id", "-un"]).stdout.decode().strip(),
                run(["id", "-gn"]).stdout.decode().strip(), self.dir, primary_port, ZONE,
                self.dir, ZONE, self.dir))
        self.process = subprocess.Popen(["timeout", "-s", "TERM", str(LIFETIME), "/usr/sbin/knotd",
                                         "-c", conf], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        self.socket = os.path.join(self.dir, "run", "knot.sock")

    def file_serial(self):
        try:
            with open(self.file, "rb") as f:
                head = f.read(4096)
        except OSError:
            return None
        found = re.search(rb"\sSOA\s+\S+\s+\S+\s+(\d+)\s", head)
        return int(found.group(1)) if found else None

    def wait_file(self, serial, limit=300):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if self.file_serial() == serial:
                return True
            time.sleep(0.002)
        return False

    def refresh_time(self, serial):
        """Seconds from the refresh order until the zone file holds SERIAL."""
        start = time.monotonic()
        run(["knotc", "-s", self.socket, "zone-refresh", ZONE], check=True)
        if not self.wait_file(serial):
            sys.exit("ixfr_bench: the Knot secondary's file never held serial %d" % serial)
        return time.monotonic() - start

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()


def measured(args, zonepull, measure, env, primary_pid):
    """One run of zonepull: its figures, the primary's CPU and its stderr."""
    cpu_before = process_cpu(primary_pid)
    result = run([measure, "--", zonepull] + args, env=env)
    primary_cpu = process_cpu(primary_pid) - cpu_before
    line = result.stdout.decode()
    fields = dict(kv.split("=") for kv in line.split())
    return {"status": int(fields["status"]), "wall": float(fields["wall"]),
            "cpu": float(fields["user"]) + float(fields["sys"]),
            "rss_kib": int(fields["maxrss_kib"]), "floor_kib": int(fields["floor_kib"]),
            "primary_cpu": primary_cpu, "err": result.stderr.decode(errors="replace")}


def anonymous_peak_kib(args, zonepull, env):
    """One more run, untimed, sampling the process's anonymous resident
    memory every 2 ms: the peak of measure counts the pages of the file
    held that the zone file reader maps, which the system may drop at any
    time, with the memory the program allocates."""
    process = subprocess.Popen([zonepull] + args, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    peak = {"RssAnon": 0, "RssFile": 0}
    while process.poll() is None:
        try:
            with open("/proc/%d/status" % process.pid) as f:
                for line in f:
                    key = line.split(":")[0]
                    if key in peak:
                        peak[key] = max(peak[key], int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.002)
    return peak["RssAnon"], peak["RssFile"]


def sorted_records(path):
    """The records of a file in the modern writer's form, each with its
    owner absolute, sorted: owners there are relative to the $ORIGIN line
    above them and left blank when they repeat, so files of the same records
    in another order differ in their lines."""
    records = []
    origin, owner = b"", b""
    with open(path, "rb") as f:
        for line in f.read().split(b"\n"):
            if not line or line.startswith(b"$TTL"):
                continue
            if line.startswith(b"$ORIGIN"):
                origin = line.split()[1]
                continue
            if line.startswith(b"\t\t"):          # the SOA's second line
                records[-1] += line
                continue
            name, rest = line.split(b"\t", 1)
            if name:
                owner = name if name.endswith(b".") else name + b"." + origin
            records.append(owner + b"\t" + rest)
    return sorted(records)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zonepull", required=True)
    parser.add_argument("--measure", required=True)
    parser.add_argument("--records", type=int, default=1000000)
    parser.add_argument("--changes", default="1,100,10000")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--out", default=os.path.join(HERE, "out", "ixfr"))
    opts = parser.parse_args()
    work = opts.out
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "etc"))
    started = time.monotonic()

    zone = Zone(opts.records, os.path.join(work, "source.zone"))
    env = dict((k, v) for k, v in os.environ.items() if not k.startswith("ZONEPULL_"))
    start = run(["bash", os.path.join(SUPPORT, "knot.sh"), "start", os.path.join(work, "primary"),
                 ZONE, zone.path], env=dict(env, KNOT_JOURNAL="1", KNOT_LIFETIME=str(LIFETIME)))
    if start.returncode != 0:
        sys.exit("ixfr_bench: knotd did not start: %s" % start.stderr.decode())
    port = int(start.stdout.split()[-1])
    primary_dir = os.path.join(work, "primary")
    with open(os.path.join(primary_dir, "timeout.pid")) as f:
        primary_pid = child_of(int(f.read()))
    secondary = None
    rows = []
    try:
        base = dict(env, ETC=os.path.join(work, "etc"), ZONEPULL_PROFILE="modern",
                    ZONEPULL_TIMEOUT="60")
        held = os.path.join(work, "held.zone")
        first = measured(["-z", ZONE, "-f", held, "-p", str(port), "127.0.0.1"], opts.zonepull,
                         opts.measure, dict(base, ZONEPULL_IXFR="off"), primary_pid)
        if first.get("status") != 1:
            sys.exit("ixfr_bench: the first AXFR failed: %s" % first["err"])
        secondary = KnotSecondary(work, port)
        if not secondary.wait_file(zone.serial):
            sys.exit("ixfr_bench: the Knot secondary never wrote serial %d" % zone.serial)
        print("zone of %d records, serial %d; %.0f s to set up" % (
            len(zone.records) + 1, zone.serial, time.monotonic() - started), flush=True)

        for count in [int(c) for c in opts.changes.split(",")]:
            held_serial = zone.serial
            zone.change(count)
            shutil.copyfile(zone.path, os.path.join(primary_dir, "zones", ZONE + ".zone"))
            run(["knotc", "-s", os.path.join(primary_dir, "run", "knot.sock"), "-t", "600", "-b",
                 "zone-reload", ZONE], check=True)
            wait_serial(port, zone.serial)
            ixfr_bytes, ixfr_records = received_bytes(port, "IXFR=%d" % held_serial)
            axfr_bytes, _ = received_bytes(port, "AXFR")
            runs = {"IXFR": [], "AXFR": []}
            for rep in range(opts.reps):
                for kind in ("IXFR", "AXFR"):
                    target = os.path.join(work, "%s.zone" % kind)
                    shutil.copyfile(held, target)
                    subprocess.run(["sync"])
                    r = measured(["-z", ZONE, "-f", target, "-s", str(held_serial), "-d", "2",
                                  "-p", str(port), "127.0.0.1"], opts.zonepull, opts.measure,
                                 dict(base, ZONEPULL_IXFR="on" if kind == "IXFR" else "off"),
                                 primary_pid)
                    applied = "IXFR applied" in r["err"]
                    if r["status"] != 1 or applied != (kind == "IXFR"):
                        sys.exit("ixfr_bench: %s run of %d changes: status %d: %s"
                                 % (kind, count, r["status"], r["err"][-800:]))
                    runs[kind].append(r)
            target = os.path.join(work, "sampled.zone")
            shutil.copyfile(held, target)
            anon_kib, file_kib = anonymous_peak_kib(
                ["-z", ZONE, "-f", target, "-s", str(held_serial), "-p", str(port), "127.0.0.1"],
                opts.zonepull, dict(base, ZONEPULL_IXFR="on"))
            if sorted_records(os.path.join(work, "IXFR.zone")) != \
                    sorted_records(os.path.join(work, "AXFR.zone")):
                sys.exit("ixfr_bench: the IXFR's file differs from the AXFR's (%d changes)" % count)
            shutil.copyfile(os.path.join(work, "AXFR.zone"), held)
            knot_seconds = secondary.refresh_time(zone.serial)
            row = {"changes": count, "ixfr_bytes": ixfr_bytes, "ixfr_records": ixfr_records,
                   "axfr_bytes": axfr_bytes, "knot_secondary": knot_seconds,
                   "ixfr_anon_kib": anon_kib, "ixfr_file_kib": file_kib}
            for kind in runs:
                for key in ("wall", "cpu", "rss_kib", "primary_cpu"):
                    row[kind + "_" + key] = statistics.median(r[key] for r in runs[kind])
            row["floor_kib"] = runs["IXFR"][0]["floor_kib"]
            rows.append(row)
            print_row(row)
    finally:
        if secondary:
            secondary.stop()
        run(["bash", os.path.join(SUPPORT, "knot.sh"), "stop", primary_dir])
    print()
    print_table(rows, opts)
    print("\n%.0f s in all" % (time.monotonic() - started))
    shutil.rmtree(work, ignore_errors=True)


def print_row(row):
    print("%d changes: IXFR %d B, AXFR %d B; Knot secondary %.3f s" % (
        row["changes"], row["ixfr_bytes"], row["axfr_bytes"], row["knot_secondary"]), flush=True)


def verdict(ok):
    return "yes" if ok else "NO"


def print_table(rows, opts):
    print("Medians of %d runs; CPU is user + system; the primary's CPU in its clock ticks of %d ms;"
          % (opts.reps, 1000 // TICK))
    print("peak includes measure's own %d KiB." % rows[0]["floor_kib"] if rows else "")
    print("| changes | kind | bytes received | zonepull CPU s | wall s | peak MiB | primary CPU s "
          "| Knot secondary to its file s |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|")
    for row in rows:
        for kind in ("IXFR", "AXFR"):
            print("| %s | %s | %s | %.3f | %.3f | %.2f | %.2f | %s |" % (
                "{:,}".format(row["changes"]), kind,
                "{:,}".format(row[kind.lower() + "_bytes"]), row[kind + "_cpu"],
                row[kind + "_wall"], row[kind + "_rss_kib"] / 1024, row[kind + "_primary_cpu"],
                "%.3f" % row["knot_secondary"] if kind == "IXFR" else ""))
    print()
    print("IXFR's peak resident memory, sampled every 2 ms in one more run:")
    print("| changes | anonymous MiB | mapped from files MiB |")
    print("|---:|---:|---:|")
    for row in rows:
        print("| %s | %.2f | %.2f |" % ("{:,}".format(row["changes"]), row["ixfr_anon_kib"] / 1024,
                                       row["ixfr_file_kib"] / 1024))
    print()
    print("| changes | bytes ≤ 1% of AXFR's (at 100) | CPU ≤ half of AXFR's | primary CPU ≤ a tenth "
          "| peak ≤ 4 MiB + difference | wall ≤ Knot secondary's |")
    print("|---:|---|---|---|---|---|")
    for row in rows:
        share = row["ixfr_bytes"] / row["axfr_bytes"]
        rss_goal = 4 * 1024 + row["ixfr_bytes"] / 1024
        print("| %s | %.3f%% %s | %.3f / %.3f %s | %.2f / %.2f %s | %.2f / %.2f MiB %s | "
              "%.3f / %.3f %s |" % (
                  "{:,}".format(row["changes"]), 100 * share,
                  verdict(share <= 0.01) if row["changes"] == 100 else "",
                  row["IXFR_cpu"], row["AXFR_cpu"], verdict(row["IXFR_cpu"] <= row["AXFR_cpu"] / 2),
                  row["IXFR_primary_cpu"], row["AXFR_primary_cpu"],
                  verdict(row["IXFR_primary_cpu"] <= row["AXFR_primary_cpu"] / 10),
                  row["IXFR_rss_kib"] / 1024, rss_goal / 1024,
                  verdict(row["IXFR_rss_kib"] <= rss_goal),
                  row["IXFR_wall"], row["knot_secondary"],
                  verdict(row["IXFR_wall"] <= row["knot_secondary"])))


if __name__ == "__main__":
    main()
