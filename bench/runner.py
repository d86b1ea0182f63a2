#!/usr/bin/python3
"""Runs the transfer benchmarks: zonepull against the clients operators use.

    runner.py --zonepull PATH --tools DIR [--sizes N,N,...] [--reps N]
              [--out DIR] [--quick]

For each zone size it generates a master file, serves it from YADIFA (one
record per AXFR message) and from bench_server (prepared messages, one
record each, sent as fast as the socket takes them), and pulls it with
zonepull, kdig, a dnspython script and null_client, interleaved, each run
measured by `measure` (wall time, user and system CPU time and peak
resident size of the client). Prints a table of medians and ratios and the
goals met, and writes bench/out/runs.csv, bench/out/summary.csv and, when
gnuplot is there, bench/out/times.png.

A third primary row, YADIFA with many records per message, runs zonepull
with ZONEPULL_AXFR_MULTI=1 against kdig when a trial pull in that mode
succeeds; otherwise the row is skipped and the output says so.
"""

import argparse
import csv
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
YADIFA_SH = os.path.join(ROOT, "tests", "support", "yadifa.sh")
GEN_ZONE = os.path.join(ROOT, "tests", "support", "gen_zone.py")
ZONE_RECORDS = os.path.join(ROOT, "tests", "support", "zone_records.py")
PYTHON = "/usr/bin/python3"

CLIENTS = ["zonepull", "kdig", "dnspython", "null"]
PRIMARIES = {
    "yadifa": "YADIFA, one record per message",
    "bench": "bench_server, one record per message",
    "yadifa-multi": "YADIFA, many records per message",
}
# Per run, generous: a 1,000,000-record pull with dnspython takes minutes.
RUN_LIMIT_SECONDS = 600
# A dnspython pull slower than this at the largest size runs once per primary.
DNSPYTHON_SLOW_SECONDS = 20.0
SERVER_LIFETIME_SECONDS = 1200


def zone_name(size):
    return f"z{size}.bench"


def log(text):
    print(text, flush=True)


# ---------------------------------------------------------------- zones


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


# ---------------------------------------------------------------- primaries


def start_yadifa(scratch, name, files, multi):
    directory = os.path.join(scratch, name)
    args = ["bash", YADIFA_SH, "start", directory] + (["--multi"] if multi else [])
    for size, path in files.items():
        args += [zone_name(size), path]
    env = dict(os.environ, YADIFA_LIFETIME=str(SERVER_LIFETIME_SECONDS))
    started = time.monotonic()
    result = subprocess.run(args, env=env, capture_output=True, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        return None
    log(f"{PRIMARIES[name]}: port {result.stdout.split()[-1]} "
        f"(loaded in {time.monotonic() - started:.1f} s)")
    return {"port": int(result.stdout.split()[-1]), "stop": ["bash", YADIFA_SH, "stop", directory]}


def start_bench_server(tools, files):
    args = [os.path.join(tools, "bench_server"), "-l", str(SERVER_LIFETIME_SECONDS)]
    for size, path in files.items():
        args += [zone_name(size), path]
    started = time.monotonic()
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line.strip().isdigit():
        proc.kill()
        proc.wait()
        return None
    log(f"{PRIMARIES['bench']}: port {line.strip()} (loaded in {time.monotonic() - started:.1f} s)")
    return {"port": int(line), "proc": proc}


def stop_primary(primary):
    if primary is None:
        return
    if "proc" in primary:
        primary["proc"].kill()
        primary["proc"].wait()
    else:
        subprocess.run(primary["stop"], capture_output=True)


# ---------------------------------------------------------------- clients


def client_command(client, args, zone, port, outfile, etc_dir):
    """The command line, output file for stdout (or None) and extra environment."""
    if client == "zonepull":
        return ([args.zonepull, "-z", zone, "-f", outfile, "-s", "0", "-p", str(port), "127.0.0.1"],
                None, {"ETC": etc_dir})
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
    expected = {"zonepull": 1}.get(client, 0)
    if figures["status"] != expected:
        return False, f"status {figures['status']}"
    if client == "kdig" and kdig_records(outfile) != size + 1:
        return False, "record count"
    if client == "null":
        with open(outfile) as f:
            text = f.read().split()
        if not text or text[0] != str(size + 1):
            return False, "record count"
    if client in ("zonepull", "dnspython") and not os.path.getsize(outfile):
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


def serves_zone(args, port, size, master_file, scratch):
    """Whether kdig receives from `port` exactly the records of the master file."""
    zone = zone_name(size)
    kdig_file = os.path.join(scratch, f"served-{port}.kdig")
    command, stdout_file, _ = client_command("kdig", args, zone, port, kdig_file, scratch)
    figures = measure(args, command, stdout_file, {})
    if not figures or figures["status"] != 0:
        return False
    received = canonical("kdig", kdig_file, zone, scratch)
    out = os.path.join(scratch, f"served-{port}.master")
    with open(out, "w") as f:
        # The generator's files have $TTL 3600, the SOA minimum.
        result = subprocess.run([PYTHON, ZONE_RECORDS, "master", master_file, zone,
                                 "--default-ttl", "3600"], stdout=f, stderr=subprocess.PIPE)
    if not received or result.returncode != 0:
        return False
    with open(received) as a, open(out) as b:
        return a.read() == b.read()


def trial_multi(args, port, size, scratch, etc_dir):
    """Whether ZONEPULL_AXFR_MULTI=1 zonepull pulls the zone from `port` completely."""
    zone = zone_name(size)
    outfile = os.path.join(scratch, "trial.zone")
    kdig_file = os.path.join(scratch, "trial.kdig")
    command, _, env = client_command("zonepull", args, zone, port, outfile, etc_dir)
    env = dict(env, ZONEPULL_AXFR_MULTI="1")
    figures = measure(args, command, None, env)
    if not figures or figures["status"] != 1:
        return False
    kdig_command, kdig_out, _ = client_command("kdig", args, zone, port, kdig_file, etc_dir)
    measure(args, kdig_command, kdig_out, {})
    return same_records(outfile, kdig_file, zone, scratch)


# ---------------------------------------------------------------- the runs


def plan_runs(args, primaries, sizes):
    """Yields (size, rep, primary, client) in the interleaved order."""
    for size in sizes:
        for rep in range(args.reps):
            for primary in primaries:
                clients = args.clients_of[primary]
                shift = rep % len(clients)
                for client in clients[shift:] + clients[:shift]:
                    yield size, rep, primary, client


def run_all(args, primaries, files, scratch, etc_dir):
    runs = []
    largest = max(files)
    dnspython_reps = {}
    notes = []
    for size, rep, primary, client in plan_runs(args, list(primaries), sorted(files)):
        if client == "dnspython" and rep >= dnspython_reps.get((primary, size), args.reps):
            continue
        zone = zone_name(size)
        outfile = os.path.join(scratch, f"{primary}-{client}-{size}.out")
        command, stdout_file, env = client_command(client, args, zone, primaries[primary]["port"],
                                                   outfile, etc_dir)
        if primary == "yadifa-multi" and client == "zonepull":
            env = dict(env, ZONEPULL_AXFR_MULTI="1")
        figures = measure(args, command, stdout_file, env)
        ok, why = run_ok(client, figures, outfile, size)
        row = {"primary": primary, "size": size, "client": client, "rep": rep + 1, "ok": ok,
               "note": why}
        if figures:
            row.update({k: figures[k] for k in ("status", "wall", "user", "sys", "cpu", "rss_kib",
                                                "floor_kib")})
        if ok and client == "zonepull" and rep == 0 and size == min(files):
            kdig_file = os.path.join(scratch, f"{primary}-check-{size}.kdig")
            kdig_command, kdig_out, _ = client_command("kdig", args, zone,
                                                       primaries[primary]["port"], kdig_file,
                                                       etc_dir)
            measure(args, kdig_command, kdig_out, {})
            if not same_records(outfile, kdig_file, zone, scratch):
                row["note"] = "records differ from kdig's"
                notes.append(f"{PRIMARIES[primary]}, {size} records: zonepull's file does not "
                             "hold the records kdig received")
        if client == "dnspython" and size == largest and rep == 0 and ok and \
                figures["wall"] > DNSPYTHON_SLOW_SECONDS and args.reps > 1:
            dnspython_reps[(primary, size)] = 1
            notes.append(f"dnspython at {size} records from {PRIMARIES[primary]} took "
                         f"{figures['wall']:.0f} s a pull: run once there, not {args.reps} times")
        runs.append(row)
        shown = f"{row['wall']:.3f} s" if figures else "-"
        log(f"  {primary:12} {size:>8} {client:9} #{rep + 1}  {shown}"
            f"{'' if ok else '  FAILED: ' + (row['note'] or (figures or {}).get('stderr', ''))}")
        if os.path.exists(outfile):
            os.remove(outfile)
    return runs, notes


# ---------------------------------------------------------------- results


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
        }
    return summary


def ratio(summary, primary, size, a, b, field):
    x, y = summary.get((primary, size, a), {}), summary.get((primary, size, b), {})
    if not x.get("runs") or not y.get("runs") or not y[field]:
        return None
    return x[field] / y[field]


def fmt(value, style):
    return "n/a" if value is None else format(value, style)


def print_table(summary, primaries, sizes):
    for primary in primaries:
        log(f"\n{PRIMARIES[primary]}")
        log(f"{'records':>9} {'client':10} {'runs':>4} {'wall s':>9} {'cpu s':>9} "
            f"{'cpu us/rec':>10} {'peak MiB':>9}")
        for size in sizes:
            for client in CLIENTS:
                s = summary.get((primary, size, client))
                if s is None:
                    continue
                if not s["runs"]:
                    log(f"{size:>9} {client:10} {0:>4}  all {s['failed']} runs failed")
                    continue
                log(f"{size:>9} {client:10} {s['runs']:>4} {s['wall']:>9.3f} {s['cpu']:>9.3f} "
                    f"{s['cpu_us_per_record']:>10.2f} {s['rss_kib'] / 1024:>9.2f}")
        log(f"{'records':>9} {'ratio zonepull/':16} {'wall':>7} {'cpu':>7} {'peak':>7}")
        for size in sizes:
            for other in ("kdig", "dnspython", "null"):
                if (primary, size, other) not in summary:
                    continue
                log(f"{size:>9} {other:16} "
                    + " ".join(fmt(ratio(summary, primary, size, "zonepull", other, f), ">7.3f")
                               for f in ("wall", "cpu", "rss_kib")))


def judge(summary, primaries, sizes):
    """The goals, each with 'met', 'not met' or 'n/a' and the figures behind it."""
    goals = []

    def per_size(primary, other, field, limit):
        values = [ratio(summary, primary, size, "zonepull", other, field) for size in sizes]
        shown = ", ".join(f"{size}: {fmt(v, '.2f')}" for size, v in zip(sizes, values))
        if any(v is None for v in values):
            return "n/a", shown
        return ("met" if all(v <= limit for v in values) else "not met"), shown

    if "bench" in primaries:
        verdict, shown = per_size("bench", "kdig", "cpu", 0.5)
        goals.append(("bench_server: zonepull CPU per record <= 0.5 x kdig's", verdict,
                      "ratio " + shown))
        verdict, shown = per_size("bench", "null", "wall", 1.5)
        goals.append(("bench_server: zonepull wall <= 1.5 x null client's", verdict,
                      "ratio " + shown))
    if "yadifa" in primaries:
        verdict, shown = per_size("yadifa", "kdig", "wall", 1.0)
        goals.append(("YADIFA: zonepull wall <= kdig's", verdict, "ratio " + shown))
    small, large = min(sizes), max(sizes)
    for primary in ("yadifa", "bench"):
        if primary not in primaries:
            continue
        a = summary.get((primary, small, "zonepull"), {})
        b = summary.get((primary, large, "zonepull"), {})
        if a.get("runs") and b.get("runs"):
            growth = b["rss_max_kib"] / a["rss_max_kib"] - 1
            verdict = "met" if growth <= 0.10 else "not met"
            shown = (f"{a['rss_max_kib']} KiB at {small}, {b['rss_max_kib']} KiB at {large} "
                     f"({growth * 100:+.1f}%)")
        else:
            verdict, shown = "n/a", "no zonepull figures"
        goals.append((f"{primary}: zonepull peak memory flat ({large} within 10% of {small})",
                      verdict, shown))
    peaks = [s["rss_max_kib"] for (p, _, c), s in summary.items()
             if c == "zonepull" and s.get("runs")]
    if peaks:
        goals.append(("zonepull peak memory under 4 MiB", "met" if max(peaks) < 4096 else "not met",
                      f"highest {max(peaks)} KiB"))
    else:
        goals.append(("zonepull peak memory under 4 MiB", "n/a", "no zonepull figures"))
    return goals


def write_csv(out_dir, runs, summary):
    fields = ["primary", "size", "client", "rep", "ok", "note", "status", "wall", "user", "sys",
              "cpu", "rss_kib", "floor_kib"]
    with open(os.path.join(out_dir, "runs.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=fields, extrasaction="ignore")
        w.writeheader()
        w.writerows(runs)
    with open(os.path.join(out_dir, "summary.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["primary", "size", "client", "runs", "failed", "wall_median_s", "cpu_median_s",
                    "cpu_us_per_record", "rss_median_kib", "rss_max_kib", "runner_floor_kib"])
        for (primary, size, client), s in sorted(summary.items()):
            if s["runs"]:
                w.writerow([primary, size, client, s["runs"], s["failed"], f"{s['wall']:.6f}",
                            f"{s['cpu']:.6f}", f"{s['cpu_us_per_record']:.3f}", s["rss_kib"],
                            s["rss_max_kib"], s["floor_kib"]])
            else:
                w.writerow([primary, size, client, 0, s["failed"], "", "", "", "", "", ""])


def plot(out_dir, summary, primaries, sizes):
    """times.png: median wall time per zone size, one panel per primary."""
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        log("gnuplot is not installed: no plot")
        return
    script = [f"set terminal pngcairo noenhanced size {640 * len(primaries)},480",
              f"set output '{os.path.join(out_dir, 'times.png')}'",
              f"set multiplot layout 1,{len(primaries)}",
              "set logscale xy", "set xlabel 'records'", "set ylabel 'median wall time, s'",
              "set key top left", "set grid"]
    for primary in primaries:
        series = []
        for client in CLIENTS:
            points = [(size, summary[(primary, size, client)]["wall"]) for size in sizes
                      if summary.get((primary, size, client), {}).get("runs")]
            if points:
                data = os.path.join(out_dir, f"plot-{primary}-{client}.dat")
                with open(data, "w") as f:
                    f.writelines(f"{size} {wall}\n" for size, wall in points)
                # One colour and mark per client in every panel.
                style = CLIENTS.index(client) + 1
                series.append(f"'{data}' using 1:2 with linespoints "
                              f"linecolor {style} pointtype {style} title '{client}'")
        if series:
            script += [f"set title '{PRIMARIES[primary]}'", "plot " + ", ".join(series)]
    script.append("unset multiplot")
    result = subprocess.run([gnuplot], input="\n".join(script) + "\n", text=True,
                            capture_output=True)
    for name in os.listdir(out_dir):
        if name.startswith("plot-") and name.endswith(".dat"):
            os.remove(os.path.join(out_dir, name))
    if result.returncode == 0:
        log(f"plot: {os.path.join(out_dir, 'times.png')}")
    else:
        log("gnuplot failed: " + result.stderr.strip())


# ---------------------------------------------------------------- main


def parse_args():
    p = argparse.ArgumentParser(description="zonepull transfer benchmarks")
    p.add_argument("--zonepull", required=True, help="the zonepull program (release build)")
    p.add_argument("--tools", required=True, help="build directory of bench/")
    p.add_argument("--sizes", default="10000,100000,1000000")
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("--out", default=os.path.join(HERE, "out"))
    p.add_argument("--quick", action="store_true", help="sizes 10000,100000 and 2 repetitions")
    p.add_argument("--modern-only", action="store_true",
                   help="only the modern profile's rows (modern_rows.py)")
    p.add_argument("--no-modern", action="store_true", help="without the modern profile's rows")
    args = p.parse_args()
    if args.quick:
        args.sizes, args.reps = "10000,100000", 2
    args.sizes = sorted({int(s) for s in args.sizes.split(",")})
    args.zonepull = os.path.abspath(args.zonepull)
    args.tools = os.path.abspath(args.tools)
    return args


def main():
    args = parse_args()
    import modern_rows  # it imports this module
    if args.modern_only:
        return modern_rows.main_rows(args)
    started = time.monotonic()
    os.makedirs(args.out, exist_ok=True)
    files = make_zones(args.sizes, os.path.join(args.out, "zones"))
    scratch = tempfile.mkdtemp(prefix="zp-bench-")
    etc_dir = os.path.join(scratch, "etc")
    os.makedirs(etc_dir)
    primaries = {}
    try:
        for name, start in (("yadifa", lambda: start_yadifa(scratch, "yadifa", files, False)),
                            ("bench", lambda: start_bench_server(args.tools, files))):
            primary = start()
            if primary is None:
                log(f"{PRIMARIES[name]} did not start: its rows are skipped")
            elif not serves_zone(args, primary["port"], min(files), files[min(files)], scratch):
                log(f"{PRIMARIES[name]} does not serve the records of the master file: "
                    "its rows are skipped")
                stop_primary(primary)
            else:
                primaries[name] = primary
        args.clients_of = {name: list(CLIENTS) for name in primaries}
        if not os.access(args.zonepull, os.X_OK):
            log(f"{args.zonepull} is missing: the zonepull rows are skipped")
            for clients in args.clients_of.values():
                clients.remove("zonepull")

        multi = start_yadifa(scratch, "yadifa-multi", files, True) \
            if os.access(args.zonepull, os.X_OK) else None
        if multi and trial_multi(args, multi["port"], min(files), scratch, etc_dir):
            primaries["yadifa-multi"] = multi
            args.clients_of["yadifa-multi"] = ["zonepull", "kdig", "null"]
            log("ZONEPULL_AXFR_MULTI=1 zonepull pulls a zone: the many-records row runs")
        else:
            stop_primary(multi)
            log("ZONEPULL_AXFR_MULTI=1 zonepull does not pull a zone from "
                f"{PRIMARIES['yadifa-multi']}: that row is skipped")

        runs, notes = run_all(args, primaries, files, scratch, etc_dir)
    finally:
        for primary in primaries.values():
            stop_primary(primary)
        shutil.rmtree(scratch, ignore_errors=True)

    summary = summarise(runs)
    shown = [p for p in PRIMARIES if p in primaries]
    print_table(summary, shown, args.sizes)
    floor = max((r.get("floor_kib", 0) for r in runs), default=0)
    log(f"\npeak sizes include up to {floor} KiB of the runner's own at the fork")
    for note in notes:
        log("note: " + note)
    log("\ngoals:")
    for goal, verdict, shown_figures in judge(summary, shown, args.sizes):
        log(f"  {verdict:8} {goal}: {shown_figures}")
    write_csv(args.out, runs, summary)
    log(f"\nCSV: {os.path.join(args.out, 'runs.csv')}, {os.path.join(args.out, 'summary.csv')}")
    plot(args.out, summary, shown, args.sizes)
    if not args.no_modern:
        modern_rows.main_rows(args)
    log(f"whole run: {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
