#!/usr/bin/python3
"""Transfers that never end: zonepull against a primary that never sends
the closing SOA record (as fast as it can) under a small ZONEPULL_MAX_BYTES,
and against one that sends a record now and then, or a message a byte at a
time, under ZONEPULL_MAX_SECONDS. Past the bound the run says so in one
line, that server's attempt fails and the next server (127.0.0.2, the same
port) serves: status 1 with its zone; alone, status 2 with the old zone
file. No NSXX file is left in any case. The seconds each run took are
printed; a run still going after 30 s counts as hung.

    transfer_bounds.py ZONEPULL
"""

import itertools
import struct
import subprocess
import sys
import time

import faultlib as fl

ZONE = "bounds.example"
SERIAL = 21
HUNG_AFTER = 30  # seconds


def endless_records():
    """Framed transfer messages of one A record each, without end."""
    for i in itertools.count():
        owner = fl.wire_name(f"h{i}.{ZONE}")
        record = fl.rr(owner, fl.T_A, 300, struct.pack("!I", 0x0a000000 + (i & 0xffffff)))
        yield fl.frame(fl.message(ZONE, fl.T_AXFR, [record], msg_id=2))


def opening_frames():
    soa = fl.rr(fl.wire_name(ZONE), fl.T_SOA, 300, fl.soa_rdata(ZONE, SERIAL))
    return fl.soa_answer_frame(ZONE, SERIAL), fl.transfer_frames(ZONE, [soa])


def endless_primary(pause=0.0):
    soa_part, opening = opening_frames()
    return fl.ScriptedPrimary(soa_part, opening, endless=endless_records(), pause=pause)


def byte_trickle_primary():
    """Answers the SOA query at once, then sends the small zone one byte
    every 50 ms: some 20 s for the whole."""
    soa_part = fl.soa_answer_frame(ZONE, SERIAL)
    transfer = fl.transfer_frames(ZONE, fl.small_zone_records(ZONE, SERIAL))
    # The cut just past the SOA answer: the AXFR query is read first.
    return fl.ScriptedPrimary(soa_part, b"", cut=len(soa_part) + 1,
                              endless=(bytes([b]) for b in transfer), pause=0.05)


def good_primary(port):
    return fl.ScriptedPrimary(fl.soa_answer_frame(ZONE, SERIAL),
                              fl.transfer_frames(ZONE, fl.small_zone_records(ZONE, SERIAL)),
                              host="127.0.0.2", port=port)


def run_case(program, name, make_primary, env, bound_line, with_second, failures):
    primary = make_primary()
    second = good_primary(primary.port) if with_second else None
    work = fl.Workdir()
    servers = ("127.0.0.1", "127.0.0.2") if with_second else ("127.0.0.1",)
    want_status = 1 if with_second else 2
    began = time.monotonic()
    try:
        status, stderr = fl.run_zonepull(program, ZONE, work, primary.port, serial=SERIAL - 1,
                                         timeout=HUNG_AFTER, servers=servers, env=env)
    except subprocess.TimeoutExpired:
        status, stderr = None, ""
        failures.add(f"{name}: still running after {HUNG_AFTER} s")
    finally:
        took = time.monotonic() - began
        primary.join()
        if second:
            second.join()
    print(f"{name}: status {status} after {took:.2f} s")
    try:
        if status is None:
            return
        if status != want_status:
            failures.add(f"{name}: status {status}, want {want_status}; stderr: {stderr!r}")
        want_line = f"zonepull: zone {ZONE}: transfer from 127.0.0.1 passed {bound_line}\n"
        if stderr != want_line:
            failures.add(f"{name}: stderr {stderr!r}, want {want_line!r}")
        zone = work.zone_bytes()
        if with_second:
            if zone is None or b"printserver" not in zone or b"h0\t" in zone:
                failures.add(f"{name}: the zone file is not the second server's zone: {zone!r}")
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
    failures = fl.Failures("transfer_bounds")
    max_bytes = {"ZONEPULL_MAX_BYTES": "64k"}
    bytes_line = "ZONEPULL_MAX_BYTES, 65536 bytes of zone file"
    max_seconds = {"ZONEPULL_MAX_SECONDS": "2"}
    seconds_line = "ZONEPULL_MAX_SECONDS, 2 seconds"
    for profile in ("seed", "modern"):
        env = dict(max_bytes, ZONEPULL_PROFILE=profile)
        run_case(program, f"endless primary, {profile}", endless_primary, env, bytes_line,
                 True, failures)
    run_case(program, "endless primary alone", endless_primary, max_bytes, bytes_line, False,
             failures)
    run_case(program, "a record every 0.2 s", lambda: endless_primary(pause=0.2), max_seconds,
             seconds_line, True, failures)
    run_case(program, "a byte every 50 ms, alone", byte_trickle_primary, max_seconds,
             seconds_line, False, failures)
    return failures.report()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
