#!/usr/bin/python3
"""zonepull killed with SIGKILL at random points of a large transfer.

A loopback primary sends a zone of 200,000 records slowly (about four
seconds for the whole transfer); zonepull is killed at a random moment of
it. After each of the 20 runs the old zone file must be whole and unchanged.
A run that ends by itself before the kill must have put the whole new zone
in place. The NSXX temporary file may stay behind after SIGKILL.

    kill_transfer.py ZONEPULL [SEED]
"""

import concurrent.futures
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


def big_zone_records():
    origin = fl.wire_name(ZONE)
    soa = fl.rr(origin, fl.T_SOA, 300, fl.soa_rdata(ZONE, SERIAL))
    hosts = [fl.rr(fl.wire_name(f"h{i}.{ZONE}"), fl.T_A, 300,
                   bytes([10, (i >> 16) & 255, (i >> 8) & 255, i & 255]))
             for i in range(RECORDS - 2)]
    return [soa, fl.rr(origin, fl.T_NS, 300, fl.wire_name("ns." + ZONE)), *hosts, soa]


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
    transfer = fl.transfer_frames(ZONE, big_zone_records())
    print(f"{len(transfer)} bytes in the transfer")
    kill_times = sorted(rng.uniform(0.02, TRANSFER_SECONDS * 0.9) for _ in range(RUNS))
    failures = fl.Failures("kill_transfer")
    written = []  # bytes of zone text in the temporary file at each kill
    with concurrent.futures.ThreadPoolExecutor(max_workers=10) as pool:
        for job in [pool.submit(one_run, program, soa_part, transfer, t, failures, written)
                    for t in kill_times]:
            try:
                job.result()
            except Exception as error:
                failures.add(f"run failed: {error!r}")
    print(f"{len(written)} runs killed; temporary file sizes at the kill: {sorted(written)}")
    return failures.report()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
