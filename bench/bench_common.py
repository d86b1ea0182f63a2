#!/usr/bin/python3
"""What the benchmark scripts share: paths, zones, primaries, clients, the
measuring of one run and its check, medians, ratios and the runs' CSV.

runner.py, modern_rows.py and tsig_bench.py import this module; it imports
none of them.
"""

import csv
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
YADIFA_SH = os.path.join(ROOT, "tests", "support", "yadifa.sh")
GEN_ZONE = os.path.join(ROOT, "tests", "support", "gen_zone.py")
ZONE_RECORDS = os.path.join(ROOT, "tests", "support", "zone_records.py")
PYTHON = "/usr/bin/python3"

# Clients that are zonepull: their files are checked against the reference.
ZONEPULL_CLIENTS = ("zonepull", "before")
# Per run, generous: a 1,000,000-record pull with dnspython takes minutes.
RUN_LIMIT_SECONDS = 600
# A run slower than this times its client's median is a slow run.
SLOW_RUN_FACTOR = 1.5
# The primaries end themselves after this long.
SERVER_LIFETIME_SECONDS = 1200


def zone_name(size):
    return f"z{size}.bench"


def log(text):
    print(text, flush=True)


def make_zones(sizes, zone_dir):
    """Master files of each size, made once and kept in zone_dir."""
    os.makedirs(zone_dir, exist_ok=True)
    files = {}
    for size in sizes:
        path = os.path.join(zone_dir, f"z{size}.zone")
        if not os.path.exists(path):
            log(f"generating {size} records")
            with open(path + ".part", "w") as out:
                subprocess.run([PYTHON, GEN_ZONE, zone_name(size), str(size)], stdout=out, check=True)
            os.rename(path + ".part", path)
        files[size] = path
    return files


def launch_yadifa(directory, files, multi, extra_env=None):
    """YADIFA (tests/support/yadifa.sh) in `directory` serving `files`, with
    `extra_env` added to its environment: the primary, or None with the
    script's complaint on stderr."""
    args = ["bash", YADIFA_SH, "start", directory] + (["--multi"] if multi else [])
    for size, path in files.items():
        args += [zone_name(size), path]
    env = dict(os.environ, YADIFA_LIFETIME=str(SERVER_LIFETIME_SECONDS), **(extra_env or {}))
    result = subprocess.run(args, env=env, capture_output=True, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        return None
    return {"port": int(result.stdout.split()[-1]), "stop": ["bash", YADIFA_SH, "stop", directory]}


def stop_primary(primary):
    if primary is None:
        return
    if "proc" in primary:
        primary["proc"].kill()
        primary["proc"].wait()
    else:
        subprocess.run(primary["stop"], capture_output=True)


def client_command(client, args, zone, port, outfile, etc_dir):
    """The command line, output file for stdout (or None) and extra environment."""
    if client in ZONEPULL_CLIENTS:
        program = args.zonepull if client == "zonepull" else args.baseline
        return ([program, "-z", zone, "-f", outfile, "-s", "0", "-p", str(port), "127.0.0.1"],
                None, {"ETC": etc_dir})
    if client == "writer":
        return ([os.path.join(args.tools, "writer_alone"), "-z", zone, "-p", str(port), "-f",
                 outfile, "127.0.0.1"], outfile + ".out", {})
    if client == "kdig":
        return (["kdig", "@127.0.0.1", "-p", str(port), zone, "AXFR"], outfile, {})
    if client == "dnspython":
        return ([PYTHON, os.path.join(HERE, "dnspython_pull.py"), zone, str(port), outfile], None, {})
    return ([os.path.join(args.tools, "null_client"), "-z", zone, "-p", str(port), "127.0.0.1"],
            outfile, {})


FIGURES = re.compile(r"status=(-?\d+) wall=([\d.]+) user=([\d.]+) sys=([\d.]+) "
                     r"maxrss_kib=(\d+) floor_kib=(\d+)")


def measure(args, command, stdout_file, env_extra):
    """Runs one command under `measure`; its figures as a dict, or None."""
    runner = [os.path.join(args.tools, "measure"), "-t", str(RUN_LIMIT_SECONDS)]
    if stdout_file:
        runner += ["-o", stdout_file]
    env = dict(os.environ, **env_extra)
    result = subprocess.run(runner + ["--"] + command, env=env, capture_output=True, text=True)
    found = FIGURES.search(result.stdout)
    if not found:
        sys.stderr.write(result.stderr)
        return None
    status, wall, user, system, rss, floor = found.groups()
    return {"status": int(status), "wall": float(wall), "user": float(user), "sys": float(system),
            "cpu": float(user) + float(system), "rss_kib": int(rss), "floor_kib": int(floor),
            "stderr": result.stderr}


def kdig_records(path):
    """The record count in kdig's closing statistics line, or -1."""
    with open(path, "rb") as f:
        f.seek(max(0, os.path.getsize(path) - 4096))
        tail = f.read().decode(errors="replace")
    found = re.search(r"\((\d+) messages, (\d+) records\)", tail)
    return int(found.group(2)) if found else -1


def run_ok(client, figures, outfile, size):
    """Whether the run did the whole transfer, and a note when it did not."""
    if figures is None:
        return False, "no figures"
    expected = 1 if client in ZONEPULL_CLIENTS else 0
    if figures["status"] != expected:
        return False, f"status {figures['status']}"
    if client == "kdig" and kdig_records(outfile) != size + 1:
        return False, "record count"
    if client == "null":
        with open(outfile) as f:
            text = f.read().split()
        if not text or text[0] != str(size + 1):
            return False, "record count"
    if client == "writer":
        with open(outfile + ".out") as f:
            found = re.match(r"(\d+) records writer_cpu=([\d.]+)", f.read())
        if not found or int(found.group(1)) != size + 1:
            return False, "record count"
        # The writing alone, not the pull before it.
        figures["cpu"] = float(found.group(2))
    if client in ZONEPULL_CLIENTS + ("dnspython", "writer") and not os.path.getsize(outfile):
        return False, "empty file"
    return True, ""


def canonical(mode, path, zone, scratch):
    out = os.path.join(scratch, os.path.basename(path) + ".canon")
    args = [PYTHON, ZONE_RECORDS, mode, path] + ([zone] if mode == "master" else [])
    with open(out, "w") as f:
        result = subprocess.run(args, stdout=f, stderr=subprocess.PIPE, text=True)
    return out if result.returncode == 0 else None


def same_records(zonepull_file, kdig_file, zone, scratch):
    """Whether zonepull's file holds the records kdig received."""
    ours = canonical("master", zonepull_file, zone, scratch)
    theirs = canonical("kdig", kdig_file, zone, scratch)
    if not ours or not theirs:
        return False
    with open(ours) as a, open(theirs) as b:
        return a.read() == b.read()


def summarise(runs):
    """Medians per (primary, size, client) over the runs that succeeded."""
    groups = {}
    for row in runs:
        groups.setdefault((row["primary"], row["size"], row["client"]), []).append(row)
    summary = {}
    for key, rows in groups.items():
        good = [r for r in rows if r["ok"]]
        if not good:
            summary[key] = {"runs": 0, "failed": len(rows)}
            continue
        summary[key] = {
            "runs": len(good),
            "failed": len(rows) - len(good),
            "wall": statistics.median(r["wall"] for r in good),
            "cpu": statistics.median(r["cpu"] for r in good),
            "rss_kib": statistics.median(r["rss_kib"] for r in good),
            "rss_max_kib": max(r["rss_kib"] for r in good),
            "floor_kib": max(r["floor_kib"] for r in good),
            "cpu_us_per_record": statistics.median(r["cpu"] for r in good) / (key[1] + 1) * 1e6,
            "wall_max": max(r["wall"] for r in good),
        }
        median = summary[key]["wall"]
        summary[key]["slow"] = sum(1 for r in good if r["wall"] > SLOW_RUN_FACTOR * median)
    return summary


def ratio(summary, primary, size, a, b, field):
    x, y = summary.get((primary, size, a), {}), summary.get((primary, size, b), {})
    if not x.get("runs") or not y.get("runs") or not y[field]:
        return None
    return x[field] / y[field]


def fmt(value, style):
    return "n/a" if value is None else format(value, style)


def write_runs_csv(path, runs):
    """Every run, one row each (the modern rows' file too)."""
    fields = ["primary", "size", "client", "rep", "ok", "note", "status", "wall", "user", "sys",
              "cpu", "rss_kib", "floor_kib"]
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=fields, extrasaction="ignore")
        w.writeheader()
        w.writerows(runs)
