#!/usr/bin/python3
"""A transfer onto a full disk: zonepull runs with RLIMIT_FSIZE below the
size of the zone's text (set in the child before exec, SIGXFSZ ignored, so
a write past the limit fails with EFBIG).

Cases:
  - a large zone: a write fails while records are being written; the run
    ends with status 3 and "<temporary file>: File too large" on stderr;
    at debug level 2, with a second server to go on to, that line is the
    last one (no other server is asked);
  - a small zone whose text fits the stream's buffer: the failure only shows
    when the file is finished; that too must end with status 3, never 1.
In every case the old zone file stays as it was and no NSXX file is left:
the partial zone would keep the file system full for every later run.

As root, also a real full file system: ETC on a tmpfs of 1 MiB and a
primary that never sends the closing SOA record. Without a bound the
write fails with "No space left on device" (status 3, the tmpfs empty
again afterwards); with ZONEPULL_MAX_BYTES=256k the transfer stops before
the disk is full (status 2). Not root: said on stdout, not run.

    full_disk.py ZONEPULL
"""

import itertools
import os
import re
import resource
import signal
import struct
import subprocess
import sys

import faultlib as fl

ZONE = "full.example"
SERIAL = 9


def large_zone_records(count):
    origin = fl.wire_name(ZONE)
    soa = fl.rr(origin, fl.T_SOA, 300, fl.soa_rdata(ZONE, SERIAL))
    hosts = [fl.rr(fl.wire_name(f"host{i}.{ZONE}"), fl.T_A, 300, bytes([10, 1, i >> 8, i & 255]))
             for i in range(count)]
    return [soa, *hosts, soa]


def limit_file_size(limit):
    def in_child():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return in_child


def run_case(program, name, records, limit, failures, want_text, options=(), check=None):
    primary = fl.ScriptedPrimary(fl.soa_answer_frame(ZONE, SERIAL), fl.transfer_frames(ZONE, records))
    work = fl.Workdir()
    try:
        servers = ("127.0.0.1", "127.0.0.1") if options else ("127.0.0.1",)
        status, stderr = fl.run_zonepull(program, ZONE, work, primary.port, serial=1,
                                         preexec_fn=limit_file_size(limit), servers=servers,
                                         options=options)
        primary.join()
        if check is not None:
            check(stderr, work.etc)
        if status != 3:
            failures.add(f"{name}: status {status}, want 3; stderr: {stderr!r}")
        if work.zone_bytes() != work.old_zone:
            failures.add(f"{name}: the old zone file changed")
        if not stderr.strip() or want_text not in stderr:
            failures.add(f"{name}: no {want_text!r} in stderr: {stderr!r}")
        if work.temp_files():
            failures.add(f"{name}: temporary files left: {work.temp_files()}")
        return status, stderr, work.etc
    finally:
        work.close()


def endless_primary():
    """The opening SOA record, then A records without end."""
    soa = fl.rr(fl.wire_name(ZONE), fl.T_SOA, 300, fl.soa_rdata(ZONE, SERIAL))
    def records():
        for i in itertools.count():
            record = fl.rr(fl.wire_name(f"host{i}.{ZONE}"), fl.T_A, 300, struct.pack("!I", i & 0xffffffff))
            yield fl.frame(fl.message(ZONE, fl.T_AXFR, [record], msg_id=2))
    return fl.ScriptedPrimary(fl.soa_answer_frame(ZONE, SERIAL), fl.transfer_frames(ZONE, [soa]),
                              endless=records())


def run_on_tmpfs(program, name, env, want_status, want_text, failures):
    work = fl.Workdir()
    mounted = False
    try:
        mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs", work.etc],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        if mount.returncode != 0:
            failures.add(f"{name}: root, but no tmpfs could be mounted: {mount.stdout!r}")
            return
        mounted = True
        primary = endless_primary()
        try:
            status, stderr = fl.run_zonepull(program, ZONE, work, primary.port, serial=1, env=env)
        finally:
            primary.join()
        if status != want_status:
            failures.add(f"{name}: status {status}, want {want_status}; stderr: {stderr!r}")
        if want_text not in stderr:
            failures.add(f"{name}: no {want_text!r} in stderr: {stderr!r}")
        if work.zone_bytes() != work.old_zone:
            failures.add(f"{name}: the old zone file changed")
        left = os.listdir(work.etc)
        if left:
            failures.add(f"{name}: files left on the full file system: {left}")
        used = os.statvfs(work.etc)
        print(f"{name}: status {status}, {(used.f_blocks - used.f_bfree) * used.f_frsize} bytes "
              f"of the tmpfs in use afterwards")
    finally:
        if mounted:
            subprocess.run(["umount", work.etc], timeout=30)
        work.close()


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    program = argv[1]
    failures = fl.Failures("full_disk")

    # About 25 bytes of text per record: 4,000 records give some 100 kB.
    status, stderr, etc = run_case(program, "large zone", large_zone_records(4000), 20_000, failures,
                                   "File too large")
    message = re.search(r"(\S*): File too large", stderr)
    temp = message.group(1) if message else ""
    if not (os.path.dirname(temp) == etc and os.path.basename(temp).startswith("NSXX")):
        failures.add(f"large zone: the message does not name the temporary file in {etc}: {stderr!r}")

    # The failed write ends the run where it happens: its line is the last
    # and the next server is not asked.
    def ends_at_the_write(stderr, etc):
        if not stderr.endswith(": File too large"):
            failures.add(f"debug 2: stderr does not end with the write's line: {stderr[-300:]!r}")
        if "error receiving zone transfer" in stderr or stderr.count("connecting to server") != 1:
            failures.add(f"debug 2: the run went on after the write failed: {stderr[-300:]!r}")
    run_case(program, "large zone, debug 2", large_zone_records(4000), 20_000, failures,
             "File too large", options=("-d", "2"), check=ends_at_the_write)

    # Some 300 bytes of text, more than the limit but less than a stream buffer.
    # How the finishing step words its message is its own; it must say something.
    run_case(program, "small zone", fl.small_zone_records(ZONE, SERIAL), 100, failures, "")

    if os.geteuid() == 0:
        run_on_tmpfs(program, "tmpfs of 1 MiB, no bound", {}, 3, ": No space left on device",
                     failures)
        run_on_tmpfs(program, "tmpfs of 1 MiB, ZONEPULL_MAX_BYTES=256k",
                     {"ZONEPULL_MAX_BYTES": "256k"}, 2, "passed ZONEPULL_MAX_BYTES, 262144 bytes",
                     failures)
    else:
        print("full_disk: not root, so the cases on a tmpfs of 1 MiB were not run")
    return failures.report()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
