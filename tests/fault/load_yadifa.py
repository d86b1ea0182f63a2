#!/usr/bin/python3
"""Load: 50 zonepull processes at once, each pulling its own zone of 10,000
records from one YADIFA primary on loopback. Every run must end with status 1
and every zone file must read back as the records of its zone.

    load_yadifa.py ZONEPULL
"""

import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import time

import faultlib as fl

ZONES = 50
RECORDS = 10_000
SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")


def zone_name(i):
    return f"load{i}.example"


def write_zones(top):
    files = []
    for i in range(ZONES):
        path = os.path.join(top, f"src{i}.zone")
        with open(path, "w") as out:
            subprocess.run(["/usr/bin/python3", os.path.join(SUPPORT, "gen_zone.py"),
                            zone_name(i), str(RECORDS), str(100 + i)], stdout=out, check=True)
        files.append(path)
    return files


def start_yadifa(top, files):
    args = ["bash", os.path.join(SUPPORT, "yadifa.sh"), "start", os.path.join(top, "yadifa")]
    for i, path in enumerate(files):
        args += [zone_name(i), path]
    env = dict(os.environ, YADIFA_LIFETIME="240")
    out = subprocess.run(args, env=env, stdout=subprocess.PIPE, check=True, timeout=120)
    return int(out.stdout.split()[-1])


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    program = argv[1]
    failures = fl.Failures("load_yadifa")
    top = tempfile.mkdtemp(prefix="zp-load-")
    works = [fl.Workdir() for _ in range(ZONES)]
    try:
        files = write_zones(top)
        port = start_yadifa(top, files)
        began = time.monotonic()
        procs = [subprocess.Popen(fl.zonepull_command(program, zone_name(i), works[i], port, serial=1),
                                  env=fl.zonepull_env(works[i]), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                 for i in range(ZONES)]
        stderrs = [p.communicate(timeout=100)[1] for p in procs]
        results = [p.returncode for p in procs]
        print(f"{ZONES} transfers of {RECORDS} records in {time.monotonic() - began:.2f} s")
        for i, status in enumerate(results):
            if status != 1:
                failures.add(f"{zone_name(i)}: status {status}; stderr: {stderrs[i]!r}")

        def compare(i):
            got, err = fl.records_of(works[i].zone_file, zone_name(i))
            want, _ = fl.records_of(files[i], zone_name(i), default_ttl=3600)
            if got is None or want is None or got != want:
                failures.add(f"{zone_name(i)}: the zone file does not read back as the zone ({err})")

        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            list(pool.map(compare, [i for i in range(ZONES) if results[i] == 1]))
    finally:
        subprocess.run(["bash", os.path.join(SUPPORT, "yadifa.sh"), "stop", os.path.join(top, "yadifa")])
        shutil.rmtree(top, ignore_errors=True)
        for work in works:
            work.close()
    return failures.report()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
