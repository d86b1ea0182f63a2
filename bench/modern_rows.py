"""The modern profile's rows of the transfer benchmarks (runner.py calls run_rows).

A zone of today's types (gen_modern_zone.py: A, AAAA, two-string TXT and
RRSIG records) of each size is served by Knot DNS, which packs many records
into each AXFR message (tests/support/knot.sh, on 127.0.0.1, stopping by
itself). Four clients pull it, interleaved, each measured by `measure`:
  - modern:   zonepull with ZONEPULL_PROFILE=modern (every record written);
  - zonepull: zonepull in its default profile with ZONEPULL_AXFR_MULTI=1
              (it writes the A and TXT records and counts the others);
  - kdig and null_client, as in the other rows.
A run counts only when it did the whole transfer: status 1 and, for the
modern profile, no "records not written" line; for the default profile that
line; kdig's and null_client's record counts. The first modern pull of the
smallest zone is compared, record by record (zone_records.py --whole), with
what kdig received.
"""

import csv
import shutil
import tempfile
import os
import subprocess
import time

import bench_common as common

KNOT_SH = os.path.join(common.ROOT, "tests", "support", "knot.sh")
GEN_MODERN_ZONE = os.path.join(common.HERE, "gen_modern_zone.py")
PRIMARY = "knot-modern"
TITLE = "Knot, zone of AAAA/TXT/RRSIG records, many records per message"
CLIENTS = ["modern", "zonepull", "kdig", "null"]


def zone_name(size):
    return f"m{size}.bench"


def make_zones(sizes, zone_dir):
    os.makedirs(zone_dir, exist_ok=True)
    files = {}
    for size in sizes:
        path = os.path.join(zone_dir, f"m{size}.zone")
        if not os.path.exists(path):
            common.log(f"generating {size} records of the modern zone")
            with open(path + ".part", "w") as out:
                subprocess.run([common.PYTHON, GEN_MODERN_ZONE, zone_name(size), str(size)],
                               stdout=out, check=True)
            os.rename(path + ".part", path)
        files[size] = path
    return files


def start_knot(scratch, files):
    args = ["bash", KNOT_SH, "start", os.path.join(scratch, PRIMARY)]
    for size, path in files.items():
        args += [zone_name(size), path]
    env = dict(os.environ, KNOT_LIFETIME=str(common.SERVER_LIFETIME_SECONDS))
    started = time.monotonic()
    result = subprocess.run(args, env=env, capture_output=True, text=True)
    if result.returncode != 0:
        common.log(result.stderr.strip())
        return None
    port = int(result.stdout.split()[-1])
    common.log(f"{TITLE}: port {port} (loaded in {time.monotonic() - started:.1f} s)")
    return {"port": port, "stop": ["bash", KNOT_SH, "stop", os.path.join(scratch, PRIMARY)]}


def command(client, args, zone, port, outfile, etc_dir):
    """The command line, output file for stdout (or None) and extra environment."""
    if client in ("modern", "zonepull"):
        line, _, env = common.client_command("zonepull", args, zone, port, outfile, etc_dir)
        extra = {"ZONEPULL_PROFILE": "modern"} if client == "modern" else {"ZONEPULL_AXFR_MULTI": "1"}
        return line, None, dict(env, **extra)
    return common.client_command(client, args, zone, port, outfile, etc_dir)


def run_ok(client, figures, outfile, size):
    if client == "modern":
        ok, why = common.run_ok("zonepull", figures, outfile, size)
        if ok and "not written" in figures["stderr"]:
            return False, "records not written"
        return ok, why
    if client == "zonepull":
        ok, why = common.run_ok("zonepull", figures, outfile, size)
        if ok and "records not written" not in figures["stderr"]:
            return False, "no records-not-written line"
        return ok, why
    return common.run_ok(client, figures, outfile, size)


def same_records(modern_file, kdig_file, zone, scratch):
    """Whether the modern profile's file holds every record kdig received."""
    lines = []
    for mode, path in (("master", modern_file), ("kdig", kdig_file)):
        args = [common.PYTHON, common.ZONE_RECORDS, "--whole", mode, path] + \
            ([zone] if mode == "master" else [])
        result = subprocess.run(args, capture_output=True, text=True)
        if result.returncode != 0:
            return False
        lines.append(result.stdout)
    return lines[0] == lines[1] and lines[0] != ""


def run_rows(args, zone_dir, scratch, etc_dir):
    """Runs the rows; gives (runs, notes) as runner.run_all does, or None
    when Knot or zonepull is not there."""
    if not os.access(args.zonepull, os.X_OK) or not os.access("/usr/sbin/knotd", os.X_OK):
        common.log(f"{TITLE}: zonepull or knotd is missing, the rows are skipped")
        return None
    files = make_zones(args.sizes, zone_dir)
    primary = start_knot(scratch, files)
    if primary is None:
        common.log(f"{TITLE}: Knot did not start, the rows are skipped")
        return None
    runs, notes = [], []
    try:
        for size in sorted(files):
            zone = zone_name(size)
            for rep in range(args.reps):
                shift = rep % len(CLIENTS)
                for client in CLIENTS[shift:] + CLIENTS[:shift]:
                    outfile = os.path.join(scratch, f"{PRIMARY}-{client}-{size}.out")
                    line, stdout_file, env = command(client, args, zone, primary["port"],
                                                     outfile, etc_dir)
                    os.sync()  # as runner.run_all: earlier files written back first
                    figures = common.measure(args, line, stdout_file, env)
                    ok, why = run_ok(client, figures, outfile, size)
                    row = {"primary": PRIMARY, "size": size, "client": client, "rep": rep + 1,
                           "ok": ok, "note": why}
                    if figures:
                        row.update({k: figures[k] for k in ("status", "wall", "user", "sys", "cpu",
                                                            "rss_kib", "floor_kib")})
                    if ok and client == "modern" and rep == 0 and size == min(files):
                        kdig_file = os.path.join(scratch, f"{PRIMARY}-check-{size}.kdig")
                        kdig_line, kdig_out, _ = command("kdig", args, zone, primary["port"],
                                                         kdig_file, etc_dir)
                        common.measure(args, kdig_line, kdig_out, {})
                        if not same_records(outfile, kdig_file, zone, scratch):
                            row["ok"], row["note"] = False, "records differ from kdig's"
                            notes.append(f"{TITLE}, {size} records: the modern profile's file "
                                         "does not hold the records kdig received")
                    runs.append(row)
                    shown = f"{row['wall']:.3f} s" if figures else "-"
                    common.log(f"  {PRIMARY:12} {size:>8} {client:9} #{rep + 1}  {shown}"
                               f"{'' if row['ok'] else '  FAILED: ' + row['note']}")
                    if os.path.exists(outfile):
                        os.remove(outfile)
    finally:
        common.stop_primary(primary)
    return runs, notes


def print_table(summary, sizes):
    common.log(f"\n{TITLE}")
    common.log(f"{'records':>9} {'client':10} {'runs':>4} {'wall s':>9} {'cpu s':>9} "
               f"{'cpu us/rec':>10} {'peak MiB':>9}")
    for size in sizes:
        for client in CLIENTS:
            s = summary.get((PRIMARY, size, client))
            if s is None:
                continue
            if not s["runs"]:
                common.log(f"{size:>9} {client:10} {0:>4}  all {s['failed']} runs failed")
                continue
            common.log(f"{size:>9} {client:10} {s['runs']:>4} {s['wall']:>9.3f} {s['cpu']:>9.3f} "
                       f"{s['cpu_us_per_record']:>10.2f} {s['rss_kib'] / 1024:>9.2f}")
    common.log(f"{'records':>9} {'ratio modern/':16} {'wall':>7} {'cpu':>7} {'peak':>7}")
    for size in sizes:
        for other in ("zonepull", "kdig", "null"):
            if (PRIMARY, size, other) in summary:
                common.log(f"{size:>9} {other:16} " + " ".join(
                    common.fmt(common.ratio(summary, PRIMARY, size, "modern", other, f), ">7.3f")
                    for f in ("wall", "cpu", "rss_kib")))


def judge(summary, sizes):
    """The modern profile's goals: (goal, verdict, figures)."""
    goals = []
    values = [common.ratio(summary, PRIMARY, size, "modern", "kdig", "cpu") for size in sizes]
    shown = ", ".join(f"{size}: {common.fmt(v, '.2f')}" for size, v in zip(sizes, values))
    verdict = "n/a" if any(v is None for v in values) else \
        ("met" if all(v <= 0.5 for v in values) else "not met")
    goals.append(("modern profile: CPU per record <= 0.5 x kdig's", verdict, "ratio " + shown))
    peaks = [summary.get((PRIMARY, size, "modern"), {}).get("rss_max_kib") for size in sizes]
    if all(peaks):
        goals.append(("modern profile: peak memory under 4 MiB",
                      "met" if max(peaks) < 4096 else "not met",
                      ", ".join(f"{size}: {p} KiB" for size, p in zip(sizes, peaks))))
        growth = peaks[-1] / peaks[0] - 1
        goals.append((f"modern profile: peak memory flat ({sizes[-1]} within 10% of {sizes[0]})",
                      "met" if growth <= 0.10 else "not met", f"{growth * 100:+.1f}%"))
    else:
        goals.append(("modern profile: peak memory under 4 MiB and flat", "n/a",
                      "no modern figures"))
    return goals


def write_csv(out_dir, runs, summary):
    common.write_runs_csv(os.path.join(out_dir, "modern_runs.csv"), runs)
    with open(os.path.join(out_dir, "modern_summary.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["size", "client", "runs", "wall_median_s", "cpu_median_s",
                    "cpu_us_per_record", "rss_max_kib"])
        for (_, size, client), s in sorted(summary.items()):
            if s["runs"]:
                w.writerow([size, client, s["runs"], f"{s['wall']:.6f}", f"{s['cpu']:.6f}",
                            f"{s['cpu_us_per_record']:.3f}", s["rss_max_kib"]])


def main_rows(args):
    """The modern rows on their own: Knot started and stopped here, the
    table, the goals and bench/out/modern_*.csv."""
    os.makedirs(args.out, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="zp-bench-modern-")
    etc_dir = os.path.join(scratch, "etc")
    os.makedirs(etc_dir)
    try:
        result = run_rows(args, os.path.join(args.out, "zones"), scratch, etc_dir)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if result is None:
        return 0
    runs, notes = result
    summary = common.summarise(runs)
    print_table(summary, args.sizes)
    for note in notes:
        common.log("note: " + note)
    common.log("\nmodern profile goals:")
    for goal, verdict, shown in judge(summary, args.sizes):
        common.log(f"  {verdict:8} {goal}: {shown}")
    write_csv(args.out, runs, summary)
    common.log(f"CSV: {os.path.join(args.out, 'modern_runs.csv')}, "
               f"{os.path.join(args.out, 'modern_summary.csv')}")
    return 0
