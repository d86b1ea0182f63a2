#!/usr/bin/python3
"""Servers that stop talking: zonepull runs with ZONEPULL_TIMEOUT=1 against
a server that accepts and never answers, one that stops in the middle of a
transfer message, and one that sends a byte now and then. Each run must end
by itself with status 2, the old zone file as it was and no NSXX file left;
and when the silent server is followed by a good one, the run goes on to it
and ends with status 1 and the new zone. A run still going after 30 s
counts as hung.

    stalled_server.py ZONEPULL
"""

import functools
import subprocess
import sys

import faultlib as fl

ZONE = "sales.example"
SERIAL = 17
HUNG_AFTER = 30  # seconds


def stream():
    return (fl.soa_answer_frame(ZONE, SERIAL),
            fl.transfer_frames(ZONE, fl.small_zone_records(ZONE, SERIAL)))


def second_primary(port):
    """A good primary on 127.0.0.2 and the same port as the first one."""
    soa_part, transfer = stream()
    return fl.ScriptedPrimary(soa_part, transfer, host="127.0.0.2", port=port)


def run_case(program, name, make_primary, with_second, want_status, failures):
    soa_part, transfer = stream()
    primary = make_primary(soa_part, transfer)
    second = second_primary(primary.port) if with_second else None
    work = fl.Workdir()
    servers = ("127.0.0.1", "127.0.0.2") if with_second else ("127.0.0.1",)
    try:
        status, stderr = fl.run_zonepull(program, ZONE, work, primary.port, serial=SERIAL - 1,
                                         timeout=HUNG_AFTER, servers=servers,
                                         env={"ZONEPULL_TIMEOUT": "1"})
    except subprocess.TimeoutExpired:
        status, stderr = None, ""
        failures.add(f"{name}: still running after {HUNG_AFTER} s")
    finally:
        primary.join()
        if second:
            second.join()
    try:
        if status is not None and status != want_status:
            failures.add(f"{name}: status {status}, want {want_status}; stderr: {stderr!r}")
        zone = work.zone_bytes()
        if want_status == 1 and status == 1:
            if zone is None or b"\tSOA\t" not in zone or b"printserver" not in zone:
                failures.add(f"{name}: status 1 but the zone file is not the new zone")
        elif zone != work.old_zone:
            failures.add(f"{name}: the old zone file changed")
        if work.temp_files():
            failures.add(f"{name}: temporary files left: {work.temp_files()}")
    finally:
        work.close()


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    program = argv[1]
    soa_len = len(stream()[0])
    cases = [
        ("silent after the query",
         lambda s, t: fl.ScriptedPrimary(s, t, cut=0, hold=True), False, 2),
        ("stops inside a transfer message",
         lambda s, t: fl.ScriptedPrimary(s, t, cut=soa_len + 30, hold=True), False, 2),
        ("a byte every 0.4 s",
         lambda s, t: fl.ScriptedPrimary(s, t, chunk=1, pause=0.4), False, 2),
        ("silent first server, good second one",
         lambda s, t: fl.ScriptedPrimary(s, t, cut=0, hold=True), True, 1),
    ]
    failures = fl.Failures("stalled_server")
    fl.run_all([functools.partial(run_case, program, *case, failures) for case in cases],
               failures, workers=len(cases))
    return failures.report()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
