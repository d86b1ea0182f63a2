#!/usr/bin/env python3
"""Wall time of small pulls: zonepull (both profiles, two builds) beside kdig.

    small_zone_stall.py [--zonepull PATH] [--before PATH] [--runs N]
                        [--records N] [--zone NAME]

Two primaries on loopback serve one zone of --records records
(tests/support/gen_zone.py):

  knot       Knot itself (tests/support/knot.sh);
  knot-like  a replay of the very answers Knot gave (captured here first),
             sent from a socket set up as Knot sets up its TCP sockets
             (Nagle's rule on, TCP_MAXSEG 1220, SO_SNDBUF 65537), one send
             per message; the last message's final 300 bytes go out after a
             2 ms pause as a 100-byte and a 200-byte write. So a small
             segment is in flight when the last data is written, and Nagle's
             rule holds that data until the small segment is acknowledged.
             Knot comes to the same order by itself when its last message
             follows a segment cut short at the edge of the receiver's
             window, which depends on timing; this primary makes it happen
             every time.

Clients, interleaved (the order turns by one each run), --runs times per
primary: zonepull in the default profile (ZONEPULL_AXFR_MULTI=1, as Knot packs
many records into a message) and in the modern profile, each for the build
--zonepull and, with --before, for an earlier build; and kdig. Prints the
wall time of every run in milliseconds, one row per run, then per client
the median, the slowest run, the median CPU time and in how many rows it
was slower than kdig.

Every zonepull run must end with status 1 and kdig must receive every
record, or the script stops: a failed pull is no figure. The figures are
for reading, not a pass/fail check.
"""
import argparse
import os
import re
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

TREE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUPPORT = os.path.join(TREE, "tests", "support")
LIFETIME = 600  # seconds; both primaries stop by themselves after it


def timed(argv, env=None, stdout=subprocess.DEVNULL):
    """Runs argv; gives (status, wall ms, cpu ms, stderr) from wait4."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=stdout, stderr=subprocess.PIPE)
    err = proc.stderr.read().decode(errors="replace")
    _, status, usage = os.wait4(proc.pid, 0)
    wall = (time.perf_counter() - start) * 1000.0
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, wall, (usage.ru_utime + usage.ru_stime) * 1000.0, err


def zonepull_client(program, profile, zone, work):
    def pull(port):
        env = dict(os.environ, ETC=work, ZONEPULL_PROFILE=profile)
        env.pop("ZONEPULL_TSIG_KEY", None)
        if profile == "seed":
            env["ZONEPULL_AXFR_MULTI"] = "1"
        out = os.path.join(work, "pulled.zone")
        status, wall, cpu, err = timed(
            [program, "-z", zone, "-f", out, "-s", "0", "-p", str(port), "127.0.0.1"], env=env)
        if status != 1:
            sys.exit(f"{program} ({profile}) gave status {status}: {err.strip()}")
        return wall, cpu
    return pull


def kdig_client(zone, work, records):
    def pull(port):
        out_path = os.path.join(work, "kdig.out")
        with open(out_path, "wb") as out:
            status, wall, cpu, err = timed(["kdig", "@127.0.0.1", "-p", str(port), zone, "AXFR"],
                                           stdout=out)
        with open(out_path, encoding="ascii", errors="replace") as f:
            found = re.search(r"Received \d+ B \(\d+ messages, (\d+) records\)", f.read())
        # The closing SOA is counted too.
        if status != 0 or found is None or int(found.group(1)) != records + 1:
            sys.exit(f"kdig failed ({status}): {err.strip()}")
        return wall, cpu
    return pull


def wire_name(zone):
    return b"".join(bytes([len(l)]) + l.encode() for l in zone.split(".") if l) + b"\0"


def framed_query(zone, qtype, msg_id):
    msg = struct.pack("!HHHHHH", msg_id, 0, 1, 0, 0, 0) + wire_name(zone) + struct.pack("!HH", qtype, 1)
    return struct.pack("!H", len(msg)) + msg


def read_exact(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_framed(conn):
    head = read_exact(conn, 2)
    return None if head is None else read_exact(conn, struct.unpack("!H", head)[0])


def capture_answers(zone, port, zone_file):
    """Knot's SOA answer and its AXFR messages, as a client on one connection
    gets them. The transfer ends at the message holding the closing SOA: the
    one whose last record is the zone's SOA (the source file has one SOA)."""
    soa_owner = wire_name(zone)
    with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
        conn.sendall(framed_query(zone, 6, 1))
        soa_answer = read_framed(conn)
        conn.sendall(framed_query(zone, 252, 2))
        messages, total = [], 0
        records = zone_records(zone_file)
        while total < records + 1:
            msg = read_framed(conn)
            if msg is None:
                sys.exit("Knot closed the connection before the closing SOA")
            messages.append(msg)
            total += struct.unpack("!H", msg[6:8])[0]
    if soa_answer is None or not messages or soa_owner not in messages[0]:
        sys.exit("Knot's answers could not be captured")
    return soa_answer, messages


class KnotLikePrimary:
    """Replays captured answers from a socket set up as Knot's (see the top
    of the file); serves one connection after another until stopped or
    LIFETIME seconds have passed."""

    def __init__(self, soa_answer, messages):
        self.soa_answer, self.messages = soa_answer, messages
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65537)
        self.listener.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1220)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @staticmethod
    def _answer(query, msg):
        return struct.pack("!H", len(msg)) + query[:2] + msg[2:]  # the query's ID

    def _serve_one(self, conn):
        query = read_framed(conn)
        if query is None:
            return
        if query[-4:-2] == b"\x00\x06":
            conn.sendall(self._answer(query, self.soa_answer))
            query = read_framed(conn)
            if query is None:
                return
        for i, msg in enumerate(self.messages):
            data = self._answer(query, msg)
            if i + 1 < len(self.messages):
                conn.sendmsg([data])
                continue
            conn.sendmsg([data[:-300]])
            time.sleep(0.002)
            conn.send(data[-300:-200])
            conn.send(data[-200:])
        while conn.recv(65536):
            pass

    def _serve(self):
        deadline = time.monotonic() + LIFETIME
        while not self.stopping.is_set() and time.monotonic() < deadline:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(30)
                try:
                    self._serve_one(conn)
                except OSError:
                    pass
        self.listener.close()

    def stop(self):
        self.stopping.set()
        self.thread.join(5)


def zone_records(path):
    with open(path, encoding="ascii") as f:
        return sum(1 for line in f if line.strip() and not line.startswith("$"))


def run_table(title, port, clients, runs):
    names = list(clients)
    for name in names:  # warm-up, untimed
        clients[name](port)
    walls = {n: [] for n in names}
    cpus = {n: [] for n in names}
    print(title)
    width = max(9, max(len(n) for n in names) + 2)
    print("run " + "".join(f"{n:>{width}}" for n in names))
    for run in range(runs):
        order = names[run % len(names):] + names[:run % len(names)]
        row = {}
        for name in order:
            wall, cpu = clients[name](port)
            row[name] = wall
            walls[name].append(wall)
            cpus[name].append(cpu)
        print(f"{run + 1:>3} " + "".join(f"{row[n]:{width}.1f}" for n in names))
    print()
    print(f"{'client':<{width}}{'median':>9}{'slowest':>9}{'cpu med':>9}{'> kdig':>9}")
    for name in names:
        slower = sum(1 for w, k in zip(walls[name], walls["kdig"]) if w > k)
        print(f"{name:<{width}}{statistics.median(walls[name]):9.1f}{max(walls[name]):9.1f}"
              f"{statistics.median(cpus[name]):9.1f}{slower:>6}/{runs}")
    print(flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zonepull", default=os.path.join(TREE, "build", "zonepull", "zonepull"))
    parser.add_argument("--before", help="an earlier zonepull build, run beside --zonepull")
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--records", type=int, default=10000)
    parser.add_argument("--zone", default="stall.example")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="zp-stall-") as work:
        os.chmod(work, 0o700)
        zone_file = os.path.join(work, "zone.src")
        with open(zone_file, "w") as f:
            subprocess.run([sys.executable, os.path.join(SUPPORT, "gen_zone.py"), args.zone,
                            str(args.records)], stdout=f, check=True)
        records = zone_records(zone_file)
        knot_dir = os.path.join(work, "knot")
        env = dict(os.environ, KNOT_LIFETIME=str(LIFETIME))
        knot_port = int(subprocess.run(["bash", os.path.join(SUPPORT, "knot.sh"), "start", knot_dir,
                                        args.zone, zone_file], env=env, check=True,
                                       capture_output=True, text=True).stdout.strip())
        replay = None
        try:
            replay = KnotLikePrimary(*capture_answers(args.zone, knot_port, zone_file))
            clients = {}
            for profile in ("seed", "modern"):
                if args.before:
                    clients[f"{profile}-before"] = zonepull_client(args.before, profile, args.zone, work)
                clients[profile] = zonepull_client(args.zonepull, profile, args.zone, work)
            clients["kdig"] = kdig_client(args.zone, work, records)
            run_table(f"{records} records from Knot, wall ms per run", knot_port, clients, args.runs)
            run_table(f"{records} records from the Knot-like primary, wall ms per run", replay.port,
                      clients, args.runs)
        finally:
            if replay is not None:
                replay.stop()
            subprocess.run(["bash", os.path.join(SUPPORT, "knot.sh"), "stop", knot_dir], check=False)


if __name__ == "__main__":
    main()
