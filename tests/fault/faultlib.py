"""Shared pieces of the fault tests: DNS wire builders, a scripted loopback
primary that stops by itself, and a runner for the zonepull program.

Plain standard library; the tests run it with /usr/bin/python3.
"""

import concurrent.futures
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

T_A, T_NS, T_CNAME, T_SOA, T_MX, T_TXT, T_AXFR = 1, 2, 5, 6, 15, 16, 252
C_IN = 1
FLAGS_ANSWER = 0x8400  # QR and AA

# Every server a test starts ends by itself after this many seconds.
SERVER_LIFETIME = 60.0


def wire_name(dotted):
    """Uncompressed wire form of a dotted name; "" is the root."""
    out = b""
    for label in [l for l in dotted.split(".") if l]:
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def rr(owner, rtype, ttl, rdata, rclass=C_IN):
    """A resource record with `owner` already in wire form."""
    return owner + struct.pack("!HHIH", rtype, rclass, ttl, len(rdata)) + rdata


def soa_rdata(zone, serial, minimum=300):
    return (wire_name("ns." + zone) + wire_name("admin." + zone) +
            struct.pack("!IIIII", serial, 900, 600, 999, minimum))


def message(zone, qtype, records, msg_id=1):
    """An answer message: the question (zone, qtype) and the records."""
    header = struct.pack("!HHHHHH", msg_id, FLAGS_ANSWER, 1, len(records), 0, 0)
    question = wire_name(zone) + struct.pack("!HH", qtype, C_IN)
    return header + question + b"".join(records)


def frame(msg):
    return struct.pack("!H", len(msg)) + msg


def small_zone_records(zone, serial):
    """The records of a small zone in wire form, the SOA first and last, as
    a transfer carries them; small_zone_master gives the same zone as text."""
    owner = lambda rel: wire_name(rel + "." + zone if rel else zone)
    return [
        rr(owner(""), T_SOA, 300, soa_rdata(zone, serial)),
        rr(owner(""), T_NS, 300, wire_name("ns." + zone)),
        rr(owner(""), T_MX, 300, struct.pack("!H", 10) + wire_name("mail." + zone)),
        rr(owner("ns"), T_A, 300, bytes([192, 0, 2, 1])),
        rr(owner("printserver"), T_A, 60, bytes([192, 0, 2, 7])),
        rr(owner("printer"), T_CNAME, 300, wire_name("printserver." + zone)),
        rr(owner("workstation"), T_A, 300, bytes([192, 0, 2, 9])),
        rr(owner("txt"), T_TXT, 300, b"\x02ab\x02cd"),
        rr(owner(""), T_SOA, 300, soa_rdata(zone, serial)),
    ]


def small_zone_master(zone, serial):
    return (f"$TTL 300\n$ORIGIN {zone}.\n"
            f"@ 300 IN SOA ns admin {serial} 900 600 999 300\n"
            "@ 300 IN NS ns\n@ 300 IN MX 10 mail\n"
            "ns 300 IN A 192.0.2.1\nprintserver 60 IN A 192.0.2.7\n"
            "printer 300 IN CNAME printserver\nworkstation 300 IN A 192.0.2.9\n"
            'txt 300 IN TXT "abcd"\n')


def big_zone_records(zone, serial, count):
    """A zone of `count` records in wire form: the SOA, an NS, A records for
    hosts h0, h1, ... and the closing SOA."""
    origin = wire_name(zone)
    soa = rr(origin, T_SOA, 300, soa_rdata(zone, serial))
    hosts = [rr(wire_name(f"h{i}.{zone}"), T_A, 300,
                bytes([10, (i >> 16) & 255, (i >> 8) & 255, i & 255]))
             for i in range(count - 2)]
    return [soa, rr(origin, T_NS, 300, wire_name("ns." + zone)), *hosts, soa]


def soa_answer_frame(zone, serial):
    return frame(message(zone, T_SOA, [rr(wire_name(zone), T_SOA, 300, soa_rdata(zone, serial))]))


def transfer_frames(zone, records):
    """The AXFR answer: one framed message per record."""
    return b"".join(frame(message(zone, T_AXFR, [r], msg_id=2)) for r in records)


def read_exact(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_query(conn):
    """One framed query; gives its QTYPE, or None when the client closed."""
    head = read_exact(conn, 2)
    if head is None:
        return None
    body = read_exact(conn, struct.unpack("!H", head)[0])
    if body is None or len(body) < 17:
        return None
    pos = 12
    while pos < len(body) and body[pos] != 0:
        pos += 1 + body[pos]
    return struct.unpack("!H", body[pos + 1:pos + 3])[0] if pos + 3 <= len(body) else None


class ScriptedPrimary:
    """A loopback primary for one connection: it reads the SOA query, sends
    `soa_part`, reads the AXFR query, then sends `transfer` in chunks of
    `chunk` bytes with `pause` seconds between them. `cut` (an offset into
    soa_part + transfer) stops it early: it sends up to the cut, closes its
    side (or, with `hold`, keeps the connection open and silent) and drains
    what the client still sends. The queries' types are kept in `qtypes`,
    and whatever the client sent after its last query in `after_queries`.
    With `endless` (an iterator of byte strings), the transfer goes on
    behind `transfer` with each of them in turn, `pause` seconds apart,
    until the client goes away, the iterator ends or the lifetime is over.
    It listens on `host` and `port` (0: any free port) and stops by itself
    after SERVER_LIFETIME seconds."""

    def __init__(self, soa_part, transfer, cut=None, chunk=1 << 16, pause=0.0, hold=False,
                 host="127.0.0.1", port=0, endless=None):
        self.soa_part, self.transfer = soa_part, transfer
        self.endless = endless
        self.cut = len(soa_part) + len(transfer) if cut is None else cut
        self.chunk, self.pause, self.hold = chunk, pause, hold
        self.qtypes = []
        self.after_queries = b""
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind((host, port))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _send(self, conn, data):
        for start in range(0, len(data), self.chunk):
            conn.sendall(data[start:start + self.chunk])
            if self.pause:
                time.sleep(self.pause)

    def _send_endless(self, conn):
        deadline = time.monotonic() + SERVER_LIFETIME
        for piece in self.endless:
            if self.stopping.is_set() or time.monotonic() > deadline:
                return
            conn.sendall(piece)
            if self.pause:
                time.sleep(self.pause)

    def _accept(self):
        """The client's connection, or None once stopped or past the lifetime."""
        deadline = time.monotonic() + SERVER_LIFETIME
        self.listener.settimeout(0.1)
        while not self.stopping.is_set() and time.monotonic() < deadline:
            try:
                return self.listener.accept()[0]
            except socket.timeout:
                continue
            except OSError:
                return None
        return None

    def _serve(self):
        conn = self._accept()
        self.listener.close()
        if conn is None:
            return
        conn.settimeout(SERVER_LIFETIME)
        try:
            self.qtypes.append(read_query(conn))
            soa_len = len(self.soa_part)
            self._send(conn, self.soa_part[:self.cut])
            if self.cut > soa_len:
                self.qtypes.append(read_query(conn))
                self._send(conn, self.transfer[:self.cut - soa_len])
            if self.endless is not None:
                self._send_endless(conn)
            if not self.hold:
                conn.shutdown(socket.SHUT_WR)
            while True:
                data = conn.recv(4096)
                if not data:
                    break
                self.after_queries += data
        except OSError:
            pass
        finally:
            conn.close()

    def join(self):
        """Waits for the server to end; call it once the client has ended,
        so a server that was never reached stops at once."""
        self.stopping.set()
        self.thread.join(SERVER_LIFETIME + 5)


class Workdir:
    """A private directory with the old zone file and the ETC (temporary
    file) directory; removed by close()."""

    def __init__(self, old_zone=b"; the daemon's copy of the zone\nold\tIN\tA\t192.0.2.99\n"):
        self.path = tempfile.mkdtemp(prefix="zp-fault-")
        self.etc = os.path.join(self.path, "etc")
        os.mkdir(self.etc)
        self.zone_file = os.path.join(self.path, "zone.db")
        self.old_zone = old_zone
        with open(self.zone_file, "wb") as f:
            f.write(old_zone)

    def zone_bytes(self):
        try:
            with open(self.zone_file, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def temp_files(self):
        found = []
        for root, _, files in os.walk(self.path):
            found += [os.path.join(root, f) for f in files if f.startswith("NSXX")]
        return found

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


def zonepull_command(program, zone, workdir, port, serial=5, servers=("127.0.0.1",), options=()):
    return [program, "-z", zone, "-f", workdir.zone_file, "-s", str(serial),
            "-p", str(port), *options, *servers]


def zonepull_env(workdir, extra=None):
    env = dict(os.environ)
    env["ETC"] = workdir.etc
    env.update(extra or {})
    return env


def run_zonepull(program, zone, workdir, port, serial=5, timeout=60, preexec_fn=None,
                 servers=("127.0.0.1",), env=None, options=()):
    """Runs zonepull once; gives (status, stderr text). A status below 0 is
    the number of the signal that ended it. `options` go before the servers."""
    proc = subprocess.run(zonepull_command(program, zone, workdir, port, serial, servers, options),
                          env=zonepull_env(workdir, env), stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          timeout=timeout, preexec_fn=preexec_fn)
    return proc.returncode, proc.stderr.decode(errors="replace")


def records_of(master_file, origin, default_ttl=None):
    """Canonical record lines of a master file, by tests/support/zone_records.py.
    A file that is not in zonepull's format needs the TTL of its records
    without one (its SOA minimum)."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "zone_records.py")
    extra = ["--default-ttl", str(default_ttl)] if default_ttl is not None else []
    proc = subprocess.run(["/usr/bin/python3", script, "master", master_file, origin, *extra],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    if proc.returncode != 0:
        return None, proc.stderr.decode(errors="replace")
    return proc.stdout.decode(), ""


class Failures:
    """Collects failed checks from the runs of a test; report() prints them
    and gives the exit status."""

    def __init__(self, name):
        self.name, self.lines, self.lock = name, [], threading.Lock()

    def add(self, text):
        with self.lock:
            self.lines.append(text)

    def report(self):
        for line in self.lines[:40]:
            print("FAIL:", line)
        if len(self.lines) > 40:
            print(f"... and {len(self.lines) - 40} more")
        print(f"{self.name}: {'FAILED' if self.lines else 'all checks passed'}")
        return 1 if self.lines else 0


def run_all(calls, failures, workers):
    """Runs each call (a function of no arguments) on `workers` threads and
    waits for all; one that raises (a run that timed out or broke the
    harness) is added to `failures`."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for job in [pool.submit(call) for call in calls]:
            try:
                job.result()
            except Exception as error:
                failures.add(f"run failed: {error!r}")
