#!/usr/bin/python3
"""A transfer cut at every byte offset.

For each offset a loopback primary sends the SOA answer and the AXFR answer
of a small zone up to the offset and closes the connection; zonepull runs
against it. Every cut run must end with status 2 or 3 and leave the old zone
file byte for byte as it was; only the whole stream (the cut behind the
closing SOA record) may give status 1, and then the zone file holds the new
zone. No NSXX temporary file may be left in any run.

    cut_transfer.py ZONEPULL
"""

import functools
import os
import sys

import faultlib as fl

ZONE = "sales.example"
SERIAL = 17


def check_run(program, soa_part, transfer, cut, failures):
    total = len(soa_part) + len(transfer)
    primary = fl.ScriptedPrimary(soa_part, transfer, cut=cut)
    work = fl.Workdir()
    try:
        status, stderr = fl.run_zonepull(program, ZONE, work, primary.port, serial=SERIAL - 1)
        primary.join()
        where = f"cut at {cut} of {total}"
        if cut >= total:
            if status != 1:
                failures.add(f"{where}: status {status}, want 1; stderr: {stderr!r}")
            else:
                check_new_zone(work, where, failures)
        else:
            if status not in (2, 3):
                failures.add(f"{where}: status {status}, want 2 or 3; stderr: {stderr!r}")
            if work.zone_bytes() != work.old_zone:
                failures.add(f"{where}: status {status} but the old zone file changed")
        if work.temp_files():
            failures.add(f"{where}: temporary files left: {work.temp_files()}")
        if primary.qtypes[:1] != [fl.T_SOA] or (cut > len(soa_part) and primary.qtypes[1:2] != [fl.T_AXFR]):
            failures.add(f"{where}: queries seen {primary.qtypes}, want SOA then AXFR")
    finally:
        work.close()


def check_new_zone(work, where, failures):
    got, err = fl.records_of(work.zone_file, ZONE)
    source = os.path.join(work.path, "source.zone")
    with open(source, "w") as f:
        f.write(fl.small_zone_master(ZONE, SERIAL))
    want, _ = fl.records_of(source, ZONE, default_ttl=300)
    if got is None or got != want:
        failures.add(f"{where}: the new zone file does not read back as the zone ({err})\n"
                     f"got:\n{got}\nwant:\n{want}")


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    program = argv[1]
    soa_part = fl.soa_answer_frame(ZONE, SERIAL)
    transfer = fl.transfer_frames(ZONE, fl.small_zone_records(ZONE, SERIAL))
    total = len(soa_part) + len(transfer)
    cuts = range(0, total + 1)  # every byte offset, so every frame boundary too
    print(f"{total} bytes in the stream, {len(cuts)} cuts")
    failures = fl.Failures("cut_transfer")
    fl.run_all([functools.partial(check_run, program, soa_part, transfer, cut, failures)
                for cut in cuts], failures, workers=12)
    return failures.report()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
