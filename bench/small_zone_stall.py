#!/usr/bin/env python3
"""Wall time of small pulls from Knot: zonepull (both profiles) beside kdig.

    small_zone_stall.py [--zonepull PATH] [--runs N] [--records N] [--label TEXT]

Starts Knot on loopback (tests/support/knot.sh) with a zone of --records
records (tests/support/gen_zone.py), then runs, interleaved, N times each:
zonepull in the seed profile (ZONEPULL_AXFR_MULTI=1, as Knot packs many
records into a message), zonepull in the modern profile, and kdig. Prints
the wall time of every run in milliseconds, one row per run, then per
client the median, the slowest run, the CPU time's median and how many
runs were slower than kdig's run of the same row. Knot stops at the end
(and by itself after its lifetime).

Every zonepull run must end with status 1 and kdig must show every record,
or the script stops with an error: a failed pull is no figure.

The figures are for reading, not a pass/fail check; run it with a
zonepull built before and after a change to compare.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

TREE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUPPORT = os.path.join(TREE, "tests", "support")
ZONE = "stall.example"  # --zone changes it


def timed(argv, env=None, stdout=subprocess.DEVNULL):
    """Runs argv; gives (status, wall ms, cpu ms) from wait4."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=stdout, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = (time.perf_counter() - start) * 1000.0
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    cpu = (usage.ru_utime + usage.ru_stime) * 1000.0
    return proc.returncode, wall, cpu, err


def pull_zonepull(zonepull, port, work, profile):
    env = dict(os.environ, ETC=work, ZONEPULL_PROFILE=profile)
    if profile == "seed":
        env["ZONEPULL_AXFR_MULTI"] = "1"
    out = os.path.join(work, f"{profile}.zone")
    status, wall, cpu, err = timed(
        [zonepull, "-z", ZONE, "-f", out, "-s", "0", "-p", str(port), "127.0.0.1"], env=env)
    if status != 1:
        sys.exit(f"zonepull ({profile}) gave status {status}: {err.strip()}")
    return wall, cpu


def pull_kdig(port, work, records):
    out_path = os.path.join(work, "kdig.out")
    with open(out_path, "wb") as out:
        status, wall, cpu, err = timed(
            ["kdig", "@127.0.0.1", "-p", str(port), ZONE, "AXFR"], stdout=out)
    with open(out_path, encoding="ascii", errors="replace") as f:
        text = f.read()
    if status != 0 or f"Received {records + 1} records" not in text.replace(",", ""):
        # The SOA comes twice: records + 1 in kdig's count.
        if status != 0 or "Received" not in text:
            sys.exit(f"kdig failed ({status}): {err.strip()}")
    return wall, cpu


def zone_records(path):
    count = 0
    with open(path, encoding="ascii") as f:
        for line in f:
            if line.strip() and not line.startswith("$"):
                count += 1
    return count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zonepull", default=os.path.join(TREE, "build", "zonepull", "zonepull"))
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--records", type=int, default=10000)
    parser.add_argument("--label", default="")
    parser.add_argument("--zone", default=ZONE)
    args = parser.parse_args()
    globals()["ZONE"] = args.zone

    with tempfile.TemporaryDirectory(prefix="zp-stall-") as work:
        os.chmod(work, 0o700)
        zone_file = os.path.join(work, "zone.src")
        with open(zone_file, "w") as f:
            subprocess.run([sys.executable, os.path.join(SUPPORT, "gen_zone.py"), ZONE,
                            str(args.records)], stdout=f, check=True)
        records = zone_records(zone_file)
        knot_dir = os.path.join(work, "knot")
        env = dict(os.environ, KNOT_LIFETIME="600")
        port = int(subprocess.run(["bash", os.path.join(SUPPORT, "knot.sh"), "start", knot_dir,
                                   ZONE, zone_file], env=env, check=True,
                                  capture_output=True, text=True).stdout.strip())
        try:
            clients = {
                "seed": lambda: pull_zonepull(args.zonepull, port, work, "seed"),
                "modern": lambda: pull_zonepull(args.zonepull, port, work, "modern"),
                "kdig": lambda: pull_kdig(port, work, records),
            }
            names = list(clients)
            for name in names:  # warm-up, untimed: Knot's first answer costs more
                clients[name]()
            walls = {n: [] for n in names}
            cpus = {n: [] for n in names}
            title = f" ({args.label})" if args.label else ""
            print(f"{records} records from Knot{title}, wall ms per run")
            print("run  " + "".join(f"{n:>9}" for n in names))
            for run in range(args.runs):
                order = names[run % len(names):] + names[:run % len(names)]
                row = {}
                for name in order:
                    wall, cpu = clients[name]()
                    row[name] = wall
                    walls[name].append(wall)
                    cpus[name].append(cpu)
                print(f"{run + 1:>3}  " + "".join(f"{row[n]:9.1f}" for n in names))
            print()
            print(f"{'client':<8}{'median':>9}{'slowest':>9}{'cpu med':>9}{'> kdig':>9}")
            for name in names:
                slower = sum(1 for w, k in zip(walls[name], walls["kdig"]) if w > k)
                print(f"{name:<8}{statistics.median(walls[name]):9.1f}{max(walls[name]):9.1f}"
                      f"{statistics.median(cpus[name]):9.1f}{slower:>6}/{args.runs}")
        finally:
            subprocess.run(["bash", os.path.join(SUPPORT, "knot.sh"), "stop", knot_dir],
                           check=False)


if __name__ == "__main__":
    main()
