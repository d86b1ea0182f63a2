#!/usr/bin/python3
"""Load: 50 zonepull processes at once, each pulling its own zone of 10,000
records (tests/support/gen_zone.py) from one YADIFA primary on loopback. Every run must end with status 1
and every zone file must read back as the records of its zone.

    load_yadifa.py ZONEPULL
"""

import concurrent.futures
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

import faultlib as fl

ZONES = 50
RECORDS = 10_000
SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")


def zone_name(i):
    return f"load{i}.example"


def write_zones(top):
    files = []
    for i in range(ZONES):
        path = os.path.join(top, f"src{i}.zone")
        with open(path, "w") as out:
            subprocess.run(["/usr/bin/python3", os.path.join(SUPPORT, "gen_zone.py"),
                            zone_name(i), str(RECORDS), str(100 + i)], stdout=out, check=True)
        files.append(path)
    return files


# tests/support/yadifa.sh runs YADIFA with its defaults, which let 16 TCP
# clients in at once (max-secondary-tcp-queries) and reset the others; this
# primary is the same set-up with room for 50 transfers at once.
YADIFA_CONF = """<main>
    daemon off
    chroot off
    uid {uid}
    gid {gid}
    logpath "{dir}/log"
    pidfile "{dir}/yadifad.pid"
    datapath "{dir}/zones"
    keyspath "{dir}/keys"
    xfrpath "{dir}/xfr"
    listen 127.0.0.1
    port {port}
    allow-transfer any
    axfr-max-record-by-packet 1
    max-tcp-queries 100
    max-secondary-tcp-queries 100
</main>
"""
ZONE_CONF = """<zone>
    domain {zone}
    file {zone}.zone
    type primary
    notify-auto false
</zone>
"""
LIFETIME = 240  # seconds; the primary ends by itself after that


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def soa_query(zone):
    return fl.frame(struct.pack("!HHHHHH", 1, 0, 1, 0, 0, 0) + fl.wire_name(zone) +
                    struct.pack("!HH", fl.T_SOA, fl.C_IN))


def answers_soa(port, zone):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as conn:
            conn.sendall(soa_query(zone))
            head = fl.read_exact(conn, 2)
            msg = head and fl.read_exact(conn, struct.unpack("!H", head)[0])
            return bool(msg) and msg[3] & 15 == 0 and struct.unpack("!H", msg[6:8])[0] > 0
    except OSError:
        return False


def transfer_once(port, zone):
    """One AXFR of the zone, read to its closing SOA. YADIFA writes a
    zone's transfer image on the first AXFR, and 50 first AXFRs at once
    race in making its xfr directories ("file create error"): the image is
    made here, one zone after the other, before the load."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
        conn.sendall(fl.frame(soa_query(zone)[2:-4] + struct.pack("!HH", fl.T_AXFR, fl.C_IN)))
        soas = 0
        while soas < 2:
            head = fl.read_exact(conn, 2)
            msg = head and fl.read_exact(conn, struct.unpack("!H", head)[0])
            if not msg:
                return False
            soas += msg.count(struct.pack("!HH", fl.T_SOA, fl.C_IN) + b"\0\0")
    return True


class Yadifa:
    def __init__(self, top, files):
        self.dir = os.path.join(top, "yadifa")
        for sub in ("log", "keys", "xfr", "zones"):
            os.makedirs(os.path.join(self.dir, sub))
        zones = ""
        for i, path in enumerate(files):
            shutil.copy(path, os.path.join(self.dir, "zones", zone_name(i) + ".zone"))
            zones += ZONE_CONF.format(zone=zone_name(i))
        self.port = free_port()
        with open(os.path.join(self.dir, "yadifad.conf"), "w") as f:
            f.write(YADIFA_CONF.format(uid=os.getuid(), gid=os.getgid(), dir=self.dir,
                                       port=self.port) + zones)
        self.log = open(os.path.join(self.dir, "log", "stdout"), "wb")
        self.proc = subprocess.Popen(["timeout", "-s", "TERM", str(LIFETIME), "/usr/sbin/yadifad",
                                      "-c", os.path.join(self.dir, "yadifad.conf")],
                                     stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)

    def wait_ready(self, zones):
        deadline = time.monotonic() + 60
        for zone in zones:
            while not answers_soa(self.port, zone):
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    return False
                time.sleep(0.1)
        return True

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()  # timeout passes TERM on to yadifad
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    program = argv[1]
    failures = fl.Failures("load_yadifa")
    top = tempfile.mkdtemp(prefix="zp-load-")
    works = [fl.Workdir() for _ in range(ZONES)]
    primary = None
    try:
        files = write_zones(top)
        primary = Yadifa(top, files)
        if not primary.wait_ready([zone_name(i) for i in range(ZONES)]):
            failures.add("YADIFA did not come up")
            return failures.report()
        port = primary.port
        for i in range(ZONES):
            if not transfer_once(port, zone_name(i)):
                failures.add(f"{zone_name(i)}: the warm-up transfer failed")
        began = time.monotonic()
        procs = [subprocess.Popen(fl.zonepull_command(program, zone_name(i), works[i], port, serial=1),
                                  env=fl.zonepull_env(works[i]), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                 for i in range(ZONES)]
        stderrs = [p.communicate(timeout=100)[1] for p in procs]
        results = [p.returncode for p in procs]
        print(f"{ZONES} transfers of {RECORDS} records in {time.monotonic() - began:.2f} s")
        for i, status in enumerate(results):
            if status != 1:
                failures.add(f"{zone_name(i)}: status {status}; stderr: {stderrs[i]!r}")

        def compare(i):
            got, err = fl.records_of(works[i].zone_file, zone_name(i))
            want, _ = fl.records_of(files[i], zone_name(i), default_ttl=3600)
            if got is None or want is None or got != want:
                failures.add(f"{zone_name(i)}: the zone file does not read back as the zone ({err})")

        with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 2)) as pool:
            list(pool.map(compare, [i for i in range(ZONES) if results[i] == 1]))
    finally:
        if primary is not None:
            primary.stop()
        shutil.rmtree(top, ignore_errors=True)
        for work in works:
            work.close()
    return failures.report()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
