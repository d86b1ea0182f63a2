#!/usr/bin/python3
"""zonepulld beside Knot and NSD as secondaries of one Knot primary.

    secondaries_bench.py [--zones 1000,10000,100000] [--secondaries zonepulld,knot,nsd]
                         [--nsd-max N] [--period S] [--refresh S] [--build DIR]
                         [--transfer-timeout S] [--change-timeout S]
                         [--zonepulld-args "ARGS"] [--csv FILE] [--keep] [--smoke]

For each zone count N one Knot primary (knotd) on 127.0.0.1 serves N zones
of ten records (SOA refresh and retry 60 s), and each secondary is started
empty in turn, alone, on its own port on 127.0.0.1, with the primary's
NOTIFYs sent to it (the primary's conf names that port, then `knotc
reload`). For each secondary the run measures:

  all transferred   seconds from its start until it holds every zone: for
                    zonepulld every zone file on disk, for Knot and NSD an
                    authoritative SOA answer for every zone;
  CPU per check     over --period seconds once all are transferred (and,
                    for Knot, its zone files written) and 5 s more, the
                    user + system CPU time of the secondary's whole
                    process tree (live processes and the
                    children they reaped, from /proc/PID/stat), divided by
                    the SOA checks the primary answered in that time (its
                    mod-stats counters: SOA queries and IXFR queries, which
                    NSD checks with, answered by the SOA alone);
  bytes per check   write_bytes of the same tree (/proc/PID/io, reaped
                    children included) over the same period ÷ the checks;
  1% change         1% of the zones get the next serial in the primary's
                    files and `knotc zone-reload`; seconds from then until
                    the secondary holds the new serial of every one of them
                    (zonepulld: its zone files; Knot and NSD: their answers);
  RSS               peak resident size (VmHWM) of the server's own
                    processes (NSD's children with it; zonepulld's zonepull
                    children not).

NSD runs up to --nsd-max zones (default 10,000). zonepulld and zonepull come
from DIR (default: a release build made in build-bench-secondaries/).
Everything stays on 127.0.0.1 and under one temporary directory, removed at
the end; every server runs under `timeout` in a session of its own and is
stopped by this script (its process group) when its turn ends or the script
is interrupted. --smoke: 20 zones, SOA refresh 4 s, a 10 s period, every
secondary.
"""

import argparse
import csv
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The zones' SOA refresh and retry (--refresh; the smoke run's are shorter).
REFRESH = 60
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
SETTLE_SECONDS = 5
# A server stops by itself after this long whatever happens to the script.
LIFETIME_SECONDS = 4 * 3600


def log(text):
    print(text, flush=True)


def fail(text):
    print(f"secondaries_bench: {text}", file=sys.stderr, flush=True)


STOP_SIGNALS = {signal.SIGTERM, signal.SIGINT, signal.SIGHUP}


class Interrupted(Exception):
    pass


def on_signal(signum, _frame):
    raise Interrupted(f"signal {signum}")


# ------------------------------------------------------------------ zones


def zone_name(i):
    return f"z{i}.bench"


def zone_text(zone, serial):
    return (f"$TTL 300\n"
            f"@ IN SOA ns1.{zone}. hostmaster.{zone}. {serial} {REFRESH} {REFRESH} 86400 60\n"
            "@ IN NS ns1\n@ IN NS ns2\nns1 IN A 192.0.2.1\nns2 IN A 192.0.2.2\n"
            "@ IN A 192.0.2.10\nwww IN A 192.0.2.11\nmail IN A 192.0.2.12\n"
            "@ IN MX 10 mail\n@ IN TXT \"v=spf1 mx -all\"\n")


def write_zone(directory, zone, serial):
    path = os.path.join(directory, f"{zone}.zone")
    with open(path + ".new", "w") as f:
        f.write(zone_text(zone, serial))
    os.rename(path + ".new", path)


# -------------------------------------------------------------- processes


def free_port():
    """A port free on 127.0.0.1 for both TCP and UDP right now."""
    for _ in range(100):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
            t.bind(("127.0.0.1", 0))
            port = t.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    u.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port on 127.0.0.1")


class Server:
    """A program under `timeout` in a session of its own; its process group
    is the wrapper's pid."""

    def __init__(self, name, command, log_path, env=None):
        self.name = name
        self.log_path = log_path
        self.out = open(log_path, "ab")
        self.proc = subprocess.Popen(["timeout", "-s", "TERM", str(LIFETIME_SECONDS)] + command,
                                     stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT,
                                     start_new_session=True, env=env)
        self.started = time.monotonic()

    def alive(self):
        return self.proc.poll() is None

    def stop(self, grace=30):
        # A signal to the script waits until the server is stopped.
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        try:
            self._stop(grace)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)

    def _stop(self, grace):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                fail(f"{self.name} did not stop within {grace} s of TERM; killing it")
        # Whatever of the group is left (NSD's children, a zonepull).
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.out.close()

    def log_tail(self, lines=10):
        try:
            with open(self.log_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""


def process_table():
    """pid -> (comm, ppid, utime+stime+cutime+cstime in ticks) of every process."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                text = f.read()
        except OSError:
            continue
        comm = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        table[int(entry)] = (comm, int(fields[1]), sum(int(x) for x in fields[11:15]))
    return table


def tree(root, table):
    pids, frontier = [root], [root]
    children = {}
    for pid, (_, ppid, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    while frontier:
        pid = frontier.pop()
        for child in children.get(pid, []):
            pids.append(child)
            frontier.append(child)
    return [p for p in pids if p in table]


def tree_usage(root):
    """CPU seconds and bytes written by ROOT's tree: the live processes and
    what they reaped (both counters take a reaped child's share)."""
    table = process_table()
    cpu = written = 0
    for pid in tree(root, table):
        cpu += table[pid][2]
        try:
            with open(f"/proc/{pid}/io") as f:
                for line in f:
                    if line.startswith("write_bytes:"):
                        written += int(line.split()[1])
        except OSError:
            pass
    return cpu / CLOCK_TICKS, written


def tree_peak_rss_kib(root, comm):
    """The sum of VmHWM over ROOT's processes named COMM."""
    table = process_table()
    total = 0
    for pid in tree(root, table):
        if table[pid][0] != comm and not table[pid][0].startswith(comm + ":"):
            continue
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


# ------------------------------------------------------------ SOA polling


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def skip_name(msg, pos):
    while True:
        length = msg[pos]
        if length & 0xC0 == 0xC0:
            return pos + 2
        if length == 0:
            return pos + 1
        pos += 1 + length


def answer_serial(msg, query_id):
    """The SOA serial of an authoritative NOERROR answer with ID, or None."""
    try:
        ident, flags, qdcount, ancount = struct.unpack("!HHHH", msg[:8])
        if ident != query_id or not flags & 0x8000 or not flags & 0x0400 or flags & 0x000F or ancount < 1:
            return None
        pos = 12
        for _ in range(qdcount):
            pos = skip_name(msg, pos) + 4
        pos = skip_name(msg, pos)
        rtype, _, _, _ = struct.unpack("!HHIH", msg[pos:pos + 10])
        if rtype != 6:
            return None
        pos = skip_name(msg, skip_name(msg, pos + 10))
        return struct.unpack("!I", msg[pos:pos + 4])[0]
    except (IndexError, struct.error):
        return None


def served_with(port, zones, serial, wait=0.5, window=256):
    """The zones among ZONES the server on 127.0.0.1@PORT answers with an SOA
    serial of at least SERIAL (no wrap: the serials here stay small)."""
    done = set()
    zones = list(zones)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect(("127.0.0.1", port))
        s.settimeout(wait)
        for start in range(0, len(zones), window):
            batch = zones[start:start + window]
            base = random.randrange(0, 65536 - window)
            pending = {}
            for i, zone in enumerate(batch):
                query = struct.pack("!HHHHHH", base + i, 0, 1, 0, 0, 0) + encode_name(zone) + b"\0\6\0\1"
                try:
                    s.send(query)
                    pending[base + i] = zone
                except OSError:
                    pass
            deadline = time.monotonic() + wait
            while pending and time.monotonic() < deadline:
                try:
                    msg = s.recv(4096)
                except socket.timeout:
                    break
                except OSError:
                    break
                if len(msg) < 2:
                    continue
                ident = struct.unpack("!H", msg[:2])[0]
                zone = pending.pop(ident, None)
                if zone is None:
                    continue
                got = answer_serial(msg, ident)
                if got is not None and got >= serial:
                    done.add(zone)
    return done


def file_serial(path):
    """The SOA serial in a zone file's first SOA record, or None."""
    try:
        with open(path) as f:
            tokens = []
            for line in f:
                line = line.split(";", 1)[0].replace("(", " ").replace(")", " ")
                words = line.split()
                if tokens or "SOA" in words:
                    tokens += words[words.index("SOA") + 1:] if not tokens else words
                    if len(tokens) >= 3:
                        return int(tokens[2])
    except (OSError, ValueError):
        return None
    return None


# ---------------------------------------------------------------- primary


def knot_primary_conf(directory, port, notify_port, zones):
    lines = [
        "server:", f"    listen: 127.0.0.1@{port}", f"    rundir: {directory}/run",
        f"    user: {user_group()}",
        "database:", f"    storage: {directory}/db",
        "mod-stats:", "  - id: checks",
    ]
    for counter in ("request-bytes", "response-bytes",
                    "edns-presence", "flag-presence", "response-code", "reply-nodata",
                    "query-size", "reply-size"):
        lines.append(f"    {counter}: off")
    lines += [
        "    query-type: on", "    request-protocol: on", "    server-operation: on",
        "remote:", "  - id: secondary", f"    address: 127.0.0.1@{notify_port}",
        "acl:", "  - id: transfer", "    address: 127.0.0.0/8", "    action: transfer",
        "template:", "  - id: default", f"    storage: {directory}/zones", '    file: "%s.zone"',
        # No notify line yet: a NOTIFY at start would go to a port no one
        # listens on, and Knot sends those again a minute later, to whoever
        # listens by then. Each secondary's turn adds it (see notify_to).
        "    acl: transfer", "    zonefile-sync: -1",
        "    journal-content: none", "    global-module: mod-stats/checks",
        "log:", f"  - target: {directory}/knotd.log", "    any: error",
        "zone:",
    ]
    lines += [f"  - domain: {zone}" for zone in zones]
    with open(os.path.join(directory, "knot.conf"), "w") as f:
        f.write("\n".join(lines) + "\n")


def user_group():
    import grp
    import pwd
    return f"{pwd.getpwuid(os.getuid()).pw_name}:{grp.getgrgid(os.getgid()).gr_name}"


def knotc(directory, *args, timeout=120):
    try:
        return subprocess.run(["knotc", "-s", f"{directory}/run/knot.sock", "-t", str(timeout)] + list(args),
                              capture_output=True, text=True, timeout=timeout + 30)
    except subprocess.TimeoutExpired:
        raise RuntimeError(f"knotc {args[0]} did not end within {timeout + 30} s")


def primary_queries(directory):
    """The primary's counters so far: queries by type (SOA, A, ...; the
    transfers are not among them), by operation (query, axfr, ixfr, notify)
    and by transport (udp4, tcp4)."""
    result = knotc(directory, "stats", "mod-stats")
    counts = {"SOA": 0, "ixfr": 0, "axfr": 0}
    for line in result.stdout.splitlines():
        if "[" in line and "=" in line:
            kind = line[line.index("[") + 1:line.index("]")]
            counts[kind] = int(line.rsplit("=", 1)[1])
    if result.returncode != 0:
        raise RuntimeError(f"knotc stats failed: {result.stderr.strip()}")
    return counts


def wait_for(what, timeout, poll, check, alive=None, sleep=0.05):
    """Calls POLL until CHECK(result) holds or TIMEOUT seconds pass; the
    seconds it took and the last result (seconds None on time-out)."""
    started = time.monotonic()
    while True:
        result = poll()
        if check(result):
            return time.monotonic() - started, result
        if time.monotonic() - started > timeout:
            return None, result
        if alive is not None and not alive():
            raise RuntimeError(f"{what}: the server ended")
        time.sleep(sleep)


# ------------------------------------------------------------ secondaries


def start_zonepulld(args, work, zones, primary_port, listen_port):
    conf, state, files = (os.path.join(work, d) for d in ("conf", "state", "zones"))
    for d in (conf, state, files):
        os.makedirs(d, mode=0o755)
    with open(os.path.join(conf, "defaults.conf"), "w") as f:
        f.write(f"SERVERS=127.0.0.1\nPORT={primary_port}\nZONEPULL_PROFILE=modern\n")
        if REFRESH < 60:  # below zonepulld's default floor
            f.write(f"REFRESH_MIN={REFRESH}\n")
    for zone in zones:
        with open(os.path.join(conf, f"{zone}.conf"), "w") as f:
            f.write(f"ZONE={zone}\nZONE_FILE={files}/{zone}.zone\n")
    command = [args.zonepulld, "--conf-dir", conf, "--state-dir", state, "--zonepull", args.zonepull,
               "--listen", f"127.0.0.1@{listen_port}"] + args.zonepulld_args.split()
    return Server("zonepulld", command, os.path.join(work, "zonepulld.log"))


def start_knot(args, work, zones, primary_port, listen_port):
    for d in ("run", "db", "zones"):
        os.makedirs(os.path.join(work, d))
    lines = [
        "server:", f"    listen: 127.0.0.1@{listen_port}", f"    rundir: {work}/run",
        f"    user: {user_group()}",
        "database:", f"    storage: {work}/db",
        "remote:", "  - id: primary", f"    address: 127.0.0.1@{primary_port}",
        "acl:", "  - id: notify", "    address: 127.0.0.1", "    action: notify",
        "template:", "  - id: default", f"    storage: {work}/zones", '    file: "%s.zone"',
        "    master: primary", "    acl: notify",
        "log:", f"  - target: {work}/knotd.log", "    any: warning",
        "zone:",
    ]
    lines += [f"  - domain: {zone}" for zone in zones]
    with open(os.path.join(work, "knot.conf"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return Server("knotd", ["knotd", "-c", f"{work}/knot.conf"], os.path.join(work, "knotd.out"))


def start_nsd(args, work, zones, primary_port, listen_port):
    os.makedirs(os.path.join(work, "zones"))
    lines = [
        "server:", f"    ip-address: 127.0.0.1@{listen_port}", f"    port: {listen_port}",
        "    do-ip6: no", "    server-count: 1", f'    zonesdir: "{work}/zones"', '    database: ""',
        f'    zonelistfile: "{work}/zone.list"', f'    xfrdfile: "{work}/xfrd.state"',
        f'    xfrdir: "{work}"', f'    pidfile: "{work}/nsd.pid"', f'    logfile: "{work}/nsd.log"',
        '    username: ""', '    chroot: ""', "    verbosity: 1",
        "remote-control:", "    control-enable: no",
        "pattern:", "    name: secondary", '    zonefile: "%s.zone"',
        f"    request-xfr: 127.0.0.1@{primary_port} NOKEY", "    allow-notify: 127.0.0.1 NOKEY",
    ]
    for zone in zones:
        lines += ["zone:", f"    name: {zone}", "    include-pattern: secondary"]
    with open(os.path.join(work, "nsd.conf"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return Server("nsd", ["nsd", "-d", "-c", f"{work}/nsd.conf"], os.path.join(work, "nsd.out"))


SECONDARIES = {
    "zonepulld": (start_zonepulld, "zonepulld"),
    "knot": (start_knot, "knotd"),
    "nsd": (start_nsd, "nsd"),
}
LABELS = {"zonepulld": "zonepulld", "knot": "Knot", "nsd": "NSD"}


def holding(kind, work, port, zones, serial):
    """The zones among ZONES the secondary holds at SERIAL or later."""
    if kind == "zonepulld":
        files = os.path.join(work, "zones")
        if serial <= 1:
            present = set(os.listdir(files))
            return {z for z in zones if f"{z}.zone" in present}
        held = set()
        for zone in zones:
            got = file_serial(os.path.join(files, f"{zone}.zone"))
            if got is not None and got >= serial:
                held.add(zone)
        return held
    return served_with(port, zones, serial)


def waiter(kind, work, port, zones, serial):
    """A poll over the zones not yet held, which remembers those that are."""
    held = set()
    remaining = list(zones)

    def poll():
        nonlocal remaining
        held.update(holding(kind, work, port, remaining, serial))
        remaining = [z for z in remaining if z not in held]
        return len(held)

    return poll


def notify_to(primary_dir, port):
    """Points the primary's NOTIFYs at 127.0.0.1@PORT (a reload of its conf
    sends none by itself)."""
    conf = os.path.join(primary_dir, "knot.conf")
    text = open(conf).read()
    start = text.index("  - id: secondary\n")
    end = text.index("\n", text.index("address:", start))
    text = text[:start] + f"  - id: secondary\n    address: 127.0.0.1@{port}" + text[end:]
    if "    notify: secondary\n" not in text:
        text = text.replace("    acl: transfer\n    zonefile-sync", "    acl: transfer\n    notify: secondary\n    zonefile-sync", 1)
    with open(conf, "w") as f:
        f.write(text)
    result = knotc(primary_dir, "reload")
    if result.returncode != 0:
        raise RuntimeError(f"knotc reload of the primary failed: {result.stderr.strip()}")


def run_secondary(args, kind, n, zones, primary_dir, primary_port, serial, scratch):
    """One secondary's turn: its row of figures (None where not measured)."""
    label = LABELS[kind]
    row = {"zones": n, "secondary": label, "transferred_s": None, "cpu_us_per_check": None,
           "bytes_per_check": None, "change_s": None, "rss_kib": None, "checks": None,
           "period_s": None, "cpu_s": None, "written": None, "transfers_in_period": None, "note": ""}
    work = os.path.join(scratch, f"{kind}-{n}")
    os.makedirs(work)
    listen_port = free_port()
    notify_to(primary_dir, listen_port)

    starter, comm = SECONDARIES[kind]
    log(f"{label}, {n} zones: started empty on 127.0.0.1@{listen_port}")
    server = starter(args, work, zones, primary_port, listen_port)
    try:
        pause = 0.05 if n <= 1000 else 0.2
        took, held = wait_for(f"{label} start-up", args.transfer_timeout, waiter(kind, work, listen_port, zones, 1),
                              lambda count: count == n, server.alive, pause)
        if took is None:
            row["note"] = f"not all transferred after {args.transfer_timeout} s ({held} of {n})"
            fail(f"{label}, {n} zones: {row['note']}")
            return row
        row["transferred_s"] = took
        log(f"  all {n} transferred in {took:.2f} s")
        if kind == "knot":
            # Knot answers for a zone before its file is written: the
            # period of checks starts once the files are all there.
            zone_dir = os.path.join(work, "zones")
            took, count = wait_for(f"{label} zone files", args.transfer_timeout,
                                   lambda: sum(1 for f in os.listdir(zone_dir) if f.endswith(".zone")),
                                   lambda c: c >= n, server.alive, 0.2)
            if took is None:
                raise RuntimeError(f"{count} of {n} zone files written after {args.transfer_timeout} s")
            log(f"  all {n} zone files written {took:.2f} s later")

        time.sleep(SETTLE_SECONDS)
        before_q = primary_queries(primary_dir)
        cpu0, written0 = tree_usage(server.proc.pid)
        t0 = time.monotonic()
        time.sleep(args.period)
        if not server.alive():
            raise RuntimeError(f"{label} ended during the measured period")
        cpu1, written1 = tree_usage(server.proc.pid)
        period = time.monotonic() - t0
        after_q = primary_queries(primary_dir)
        # A check is an SOA query (zonepulld's, Knot's) or an IXFR query
        # answered with the SOA alone (NSD's): nothing changes in the period.
        checks = after_q["SOA"] + after_q["ixfr"] - before_q["SOA"] - before_q["ixfr"]
        row.update(checks=checks, period_s=period, cpu_s=cpu1 - cpu0, written=written1 - written0,
                   transfers_in_period=after_q["axfr"] - before_q["axfr"])
        if checks > 0:
            row["cpu_us_per_check"] = (cpu1 - cpu0) / checks * 1e6
            row["bytes_per_check"] = (written1 - written0) / checks
        else:
            row["note"] = "no SOA check reached the primary in the period"
            fail(f"{label}, {n} zones: {row['note']}")
        log(f"  {checks} checks in {period:.0f} s ({checks / period:.0f}/s, {n / REFRESH:.0f}/s expected),"
            f" CPU {cpu1 - cpu0:.2f} s, {written1 - written0} bytes written,"
            f" {row['transfers_in_period']} AXFR;"
            f" primary's counters: {', '.join(f'{k} {after_q[k] - before_q.get(k, 0)}' for k in after_q)}")

        changed = zones[::100]
        for zone in changed:
            write_zone(os.path.join(primary_dir, "zones"), zone, serial + 1)
        t0 = time.monotonic()
        for i in range(0, len(changed), 500):
            result = knotc(primary_dir, "zone-reload", *changed[i:i + 500])
            if result.returncode != 0:
                raise RuntimeError(f"knotc zone-reload failed: {result.stderr.strip()}")
        poll = waiter(kind, work, listen_port, changed, serial + 1)
        took, held = wait_for(f"{label} change", args.change_timeout, poll, lambda c: c == len(changed),
                              server.alive, 0.02)
        took = None if took is None else time.monotonic() - t0
        if took is None:
            row["note"] = f"1% change: {held} of {len(changed)} current after {args.change_timeout} s"
            fail(f"{label}, {n} zones: {row['note']}")
        row["change_s"] = took
        if took is not None:
            log(f"  {len(changed)} changed zones current in {took:.2f} s")
        row["rss_kib"] = tree_peak_rss_kib(server.proc.pid, comm)
        log(f"  peak RSS {row['rss_kib'] / 1024:.1f} MiB")
        return row
    except (RuntimeError, OSError) as error:
        row["note"] = str(error)
        fail(f"{label}, {n} zones: {error}")
        tail = server.log_tail()
        if tail:
            sys.stderr.write(tail)
        return row
    finally:
        server.stop()


def run_size(args, n, scratch, rows):
    """Every secondary's turn at N zones; their rows appended to ROWS as
    they end (an interruption keeps those)."""
    zones = [zone_name(i) for i in range(n)]
    primary_dir = os.path.join(scratch, f"primary-{n}")
    for d in ("zones", "db", "run"):
        os.makedirs(os.path.join(primary_dir, d))
    log(f"{n} zones: writing the primary's files")
    for zone in zones:
        write_zone(os.path.join(primary_dir, "zones"), zone, 1)
    primary_port = free_port()
    knot_primary_conf(primary_dir, primary_port, free_port(), zones)
    primary = Server("knotd (primary)", ["knotd", "-c", f"{primary_dir}/knot.conf"],
                     os.path.join(primary_dir, "knotd.out"))
    try:
        took, count = wait_for("the primary", args.transfer_timeout, waiter("knot", primary_dir, primary_port, zones, 1),
                               lambda c: c == n, primary.alive, 0.2)
        if took is None:
            raise RuntimeError(f"the primary serves {count} of {n} zones after {args.transfer_timeout} s")
        log(f"  primary on 127.0.0.1@{primary_port} serves all {n} zones ({took:.1f} s)")
        serial = 1
        for kind in args.secondaries:
            if kind == "nsd" and n > args.nsd_max:
                log(f"NSD, {n} zones: skipped (--nsd-max {args.nsd_max})")
                continue
            rows.append(run_secondary(args, kind, n, zones, primary_dir, primary_port, serial, scratch))
            serial += 1
            # The next secondary's turn starts from the primary's state now:
            # the changed zones keep their new serial.
            if not args.keep:
                shutil.rmtree(os.path.join(scratch, f"{kind}-{n}"), ignore_errors=True)
    except RuntimeError as error:
        fail(f"{n} zones: {error}")
        sys.stderr.write(primary.log_tail())
    finally:
        primary.stop()


# ----------------------------------------------------------------- output


def fmt_seconds(value):
    if value is None:
        return "–"
    return f"{value:.2f} s" if value < 10 else f"{value:.1f} s"


def fmt_int(value, unit):
    return "–" if value is None else f"{value:,.0f} {unit}"


def print_table(rows):
    log("")
    log("| N | secondary | all transferred | CPU per SOA check (with children) "
        "| bytes written per up-to-date check | 1% of the zones changed: all current | RSS |")
    log("|---|---|---|---|---|---|---|")
    for r in rows:
        rss = "–" if r["rss_kib"] is None else f"{r['rss_kib'] / 1024:.1f} MiB"
        log(f"| {r['zones']:,} | {r['secondary']} | {fmt_seconds(r['transferred_s'])} "
            f"| {fmt_int(r['cpu_us_per_check'], 'µs')} | {fmt_int(r['bytes_per_check'], 'B')} "
            f"| {fmt_seconds(r['change_s'])} | {rss} |")
    notes = [r for r in rows if r["note"]]
    for r in notes:
        log(f"- {r['zones']:,} {r['secondary']}: {r['note']}")


def build(args):
    if args.build:
        directory = args.build
    else:
        directory = os.path.join(ROOT, "build-bench-secondaries")
        log(f"building zonepulld and zonepull (release) in {directory}")
        subprocess.run(["cmake", "-S", ROOT, "-B", directory, "-DCMAKE_BUILD_TYPE=Release",
                        "-DBUILD_TESTING=OFF"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", directory, "--target", "zonepulld", "zonepull", "-j8"],
                       check=True, stdout=subprocess.DEVNULL)
    args.zonepulld = os.path.join(directory, "zonepulld", "zonepulld")
    args.zonepull = os.path.join(directory, "zonepull", "zonepull")
    for program in (args.zonepulld, args.zonepull):
        if not os.access(program, os.X_OK):
            raise RuntimeError(f"{program} is missing")


def main():
    global REFRESH
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--zones", default="1000,10000,100000", help="zone counts, comma-separated")
    parser.add_argument("--secondaries", default="zonepulld,knot,nsd", help="of zonepulld, knot, nsd")
    parser.add_argument("--nsd-max", type=int, default=10000, help="NSD only up to this many zones")
    parser.add_argument("--period", type=float, default=0, help="seconds of up-to-date checks measured"
                        " (default two refresh periods)")
    parser.add_argument("--refresh", type=int, default=REFRESH, help="the zones' SOA refresh and retry")
    parser.add_argument("--transfer-timeout", type=float, default=0, help="seconds (default 60 + N / 50)")
    parser.add_argument("--change-timeout", type=float, default=0, help="seconds (default three refresh periods)")
    parser.add_argument("--build", help="a build tree holding zonepulld/zonepulld and zonepull/zonepull")
    parser.add_argument("--zonepulld-args", default="", help="more options for zonepulld")
    parser.add_argument("--csv", help="also write the rows to this file")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory (its path is printed)")
    parser.add_argument("--smoke", action="store_true", help="20 zones, refresh 4 s, a 10 s period")
    args = parser.parse_args()
    if args.smoke:
        args.zones, args.refresh, args.period = "20", 4, 10.0
    REFRESH = args.refresh
    args.period = args.period or 2 * REFRESH
    args.change_timeout = args.change_timeout or 3 * REFRESH
    sizes = [int(x.replace("_", "")) for x in args.zones.split(",") if x]
    args.secondaries = [s.strip() for s in args.secondaries.split(",") if s.strip()]
    unknown = [s for s in args.secondaries if s not in SECONDARIES]
    if unknown or not sizes:
        parser.error(f"unknown secondaries {unknown}" if unknown else "no zone count")
    for program in ("knotd", "knotc") + (("nsd",) if "nsd" in args.secondaries else ()):
        if not shutil.which(program, path=os.environ.get("PATH", "") + ":/usr/sbin"):
            fail(f"{program} is not installed")
            return 1
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin"
    for signum in STOP_SIGNALS:
        signal.signal(signum, on_signal)
    scratch = tempfile.mkdtemp(prefix="secondaries-bench.")
    os.chmod(scratch, 0o755)
    rows = []
    started = time.monotonic()
    try:
        build(args)
        for n in sizes:
            timeout_default = 60 + n / 50
            saved = args.transfer_timeout
            args.transfer_timeout = saved or timeout_default
            size_started = time.monotonic()
            run_size(args, n, scratch, rows)
            args.transfer_timeout = saved
            log(f"{n} zones took {time.monotonic() - size_started:.0f} s")
    except (Interrupted, RuntimeError, OSError, subprocess.CalledProcessError) as error:
        fail(f"stopped: {error}")
    finally:
        if args.keep:
            log(f"kept {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    print_table(rows)
    log(f"{time.monotonic() - started:.0f} s in all; CPU and bytes over {args.period:.0f} s of up-to-date checks each")
    if args.csv:
        with open(args.csv, "w", newline="") as f:
            writer = csv.DictWriter(f, fieldnames=list(rows[0].keys()) if rows else ["zones"])
            writer.writeheader()
            writer.writerows(rows)
    failed = any(r["note"] for r in rows) or not rows
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
