#!/usr/bin/python3
"""zonepull killed with SIGKILL at random points of a large transfer.

A loopback primary sends a zone of 200,000 records slowly (about four
seconds for the whole transfer); zonepull is killed at a random moment of
it. After each of the 20 runs the old zone file must be whole and unchanged.
A run that ends by itself before the kill must have put the whole new zone
in place. The NSXX temporary file may stay behind after SIGKILL.

    kill_transfer.py ZONEPULL [SEED]
"""

import functools
import os
import random
import signal
import subprocess
import sys
import time

import faultlib as fl

ZONE = "big.example"
SERIAL = 2
RECORDS = 200_000
RUNS = 20
TRANSFER_SECONDS = 4.0


def one_run(program, soa_part, transfer, kill_after, failures, written):
    chunks = 100
    primary = fl.ScriptedPrimary(soa_part, transfer, chunk=len(transfer) // chunks + 1,
                                 pause=TRANSFER_SECONDS / chunks)
    work = fl.Workdir()
    where = f"kill after {kill_after:.3f} s"
    try:
        proc = subprocess.Popen(fl.zonepull_command(program, ZONE, work, primary.port, serial=1),
                                env=fl.zonepull_env(work), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(kill_after)
        proc.send_signal(signal.SIGKILL)
        status = proc.wait(60)
        primary.join()
        zone = work.zone_bytes()
        if status == -signal.SIGKILL:
            left = work.temp_files()
            written.append(os.path.getsize(left[0]) if left else 0)
            if zone != work.old_zone:
                failures.add(f"{where}: the old zone file changed or went "
                             f"({'missing' if zone is None else len(zone)} bytes)")
        elif status == 1:
            if zone is None or zone.count(b"\tA\t") != RECORDS - 2:
                failures.add(f"{where}: ended with 1 but the zone file is not the whole zone")
        else:
            failures.add(f"{where}: status {status} before the kill")
    finally:
        work.close()


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    program = argv[1]
    seed = int(argv[2]) if len(argv) == 3 else random.randrange(1 << 30)
    print(f"seed {seed} (give it as the second argument to repeat these kill times)")
    rng = random.Random(seed)
    soa_part = fl.soa_answer_frame(ZONE, SERIAL)
    transfer = fl.transfer_frames(ZONE, fl.big_zone_records(ZONE, SERIAL, RECORDS))
    print(f"{len(transfer)} bytes in the transfer")
    kill_times = sorted(rng.uniform(0.02, TRANSFER_SECONDS * 0.9) for _ in range(RUNS))
    failures = fl.Failures("kill_transfer")
    written = []  # bytes of zone text in the temporary file at each kill
    fl.run_all([functools.partial(one_run, program, soa_part, transfer, t, failures, written)
                for t in kill_times], failures, workers=10)
    print(f"{len(written)} runs killed; temporary file sizes at the kill: {sorted(written)}")
    return failures.report()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
