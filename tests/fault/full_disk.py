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

    full_disk.py ZONEPULL
"""

import os
import re
import resource
import signal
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
    return failures.report()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
