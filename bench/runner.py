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
import concurrent.futures
import csv
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from bench_common import (
    HERE, ZONE_RECORDS, PYTHON, ZONEPULL_CLIENTS, SLOW_RUN_FACTOR, SERVER_LIFETIME_SECONDS,
    zone_name, log, make_zones, launch_yadifa, stop_primary, client_command, measure, run_ok,
    canonical, same_records, summarise, ratio, fmt, write_runs_csv,
)
import modern_rows

CLIENTS = ["zonepull", "before", "kdig", "dnspython", "null", "writer"]
PRIMARIES = {
    "yadifa": "YADIFA, one record per message",
    "bench": "bench_server, one record per message",
    "yadifa-multi": "YADIFA, many records per message",
}
# A dnspython pull slower than this at the largest size runs once per primary.
DNSPYTHON_SLOW_SECONDS = 20.0
# How long the silent server keeps a connection without a byte; and the
# time-out zonepull is given there.
SILENT_SECONDS = 4
SILENT_TIMEOUT = "1"


# ---------------------------------------------------------------- primaries


def start_yadifa(scratch, name, files, multi):
    started = time.monotonic()
    primary = launch_yadifa(os.path.join(scratch, name), files, multi)
    if primary is not None:
        log(f"{PRIMARIES[name]}: port {primary['port']} "
            f"(loaded in {time.monotonic() - started:.1f} s)")
    return primary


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


# ---------------------------------------------------------------- clients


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


# ---------------------------------------------------------------- checking files


def file_hash(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def keep_zonepull_file(checks, row, outfile, scratch):
    """Files each zonepull run's output against the first pull of its primary and size.

    The first pull becomes the reference; a later file with the same hash is
    that reference again; one with another hash is kept to be compared record
    by record. The reference itself is verified against the master file at
    the end (verify_files)."""
    key = (row["primary"], row["size"])
    digest = file_hash(outfile)
    ref = checks["refs"].get(key)
    if ref is None:
        kept = os.path.join(scratch, f"reference-{row['primary']}-{row['size']}.zone")
        os.rename(outfile, kept)
        checks["refs"][key] = {"hash": digest, "file": kept, "rows": [row]}
    elif digest == ref["hash"]:
        ref["rows"].append(row)
    else:
        kept = os.path.join(scratch, f"other-{row['primary']}-{row['size']}-{row['client']}-"
                                     f"{row['rep']}.zone")
        os.rename(outfile, kept)
        checks["others"].append((row, kept))


def verify_files(checks, files, scratch):
    """Compares the reference files (and any file that differs from its
    reference) with the master file, record by record, several at a time.
    A run whose file does not hold the master file's records fails. Gives
    the lines to print."""
    jobs = {}
    for size, path in files.items():
        jobs[("master", size)] = (path, size, True)
    for (primary, size), ref in checks["refs"].items():
        jobs[("ref", primary, size)] = (ref["file"], size, False)
    for row, path in checks["others"]:
        jobs[("other", path)] = (path, size_of(row), False)

    def canonical_text(job):
        path, size, is_master = job
        command = [PYTHON, ZONE_RECORDS, "master", path, zone_name(size)]
        if is_master:
            # The generator's files have $TTL 3600, the SOA minimum.
            command += ["--default-ttl", "3600"]
        result = subprocess.run(command, capture_output=True)
        return hashlib.sha256(result.stdout).hexdigest() if result.returncode == 0 else None

    workers = max(1, min(6, (os.cpu_count() or 2) // 2))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        done = dict(zip(jobs, pool.map(canonical_text, jobs.values())))
    lines = []
    checked = 0
    for (primary, size), ref in sorted(checks["refs"].items()):
        good = done[("ref", primary, size)] is not None and \
            done[("ref", primary, size)] == done[("master", size)]
        checked += len(ref["rows"])
        if not good:
            lines.append(f"{PRIMARIES[primary]}, {size} records: the first pull's file does not "
                         "hold the master file's records; its runs fail")
            for row in ref["rows"]:
                row["ok"], row["note"] = False, "records differ from the master file"
    for row, path in checks["others"]:
        checked += 1
        if done[("other", path)] is None or done[("other", path)] != done[("master", row["size"])]:
            row["ok"], row["note"] = False, "records differ from the master file"
            lines.append(f"{PRIMARIES[row['primary']]}, {row['size']} records, {row['client']} "
                         f"run {row['rep']}: the file does not hold the master file's records")
    lines.insert(0, f"files checked: {checked} zonepull files against the master files "
                    f"({len(checks['refs'])} verified record by record, the rest by their hash; "
                    f"{len(checks['others'])} with another hash compared record by record)")
    return lines


def size_of(row):
    return row["size"]


# ---------------------------------------------------------------- the runs


# Clients run args.tail_reps times from YADIFA (one record per message), to
# show how often a run is slow.
TAIL_CLIENTS = ("zonepull", "before", "null")
# Clients run args.tail_reps times from bench_server too: the floor and the
# client-bound figure are medians of a few milliseconds at the smaller sizes,
# and each run takes under half a second even at the largest.
FLOOR_CLIENTS = ("zonepull", "null", "writer")


def extra_rep(primary, client):
    """Whether `client` runs past args.reps from `primary`."""
    return (primary == "yadifa" and client in TAIL_CLIENTS) or \
        (primary == "bench" and client in FLOOR_CLIENTS)


def plan_runs(args, primaries, sizes):
    """Yields (size, rep, primary, client) in the interleaved order."""
    for size in sizes:
        for rep in range(max(args.reps, args.tail_reps)):
            for primary in primaries:
                clients = args.clients_of[primary]
                shift = rep % len(clients)
                for client in clients[shift:] + clients[:shift]:
                    if rep >= args.reps and not extra_rep(primary, client):
                        continue
                    yield size, rep, primary, client


def warm_up(args, primaries, size, scratch, etc_dir):
    """One untimed pull of the zone of `size` from every primary. YADIFA
    writes its image of a zone's transfer on the first AXFR query for it
    (about 0.1 s more at 100,000 records), so without this the client that
    happens to go first pays the primary's work."""
    for primary, served in primaries.items():
        outfile = os.path.join(scratch, f"warm-{primary}-{size}.out")
        command, stdout_file, env = client_command("null", args, zone_name(size), served["port"],
                                                   outfile, etc_dir)
        figures = measure(args, command, stdout_file, env)
        shown = f"{figures['wall']:.3f} s" if figures else "-"
        log(f"  {primary:12} {size:>8} warm-up   (null client, not counted)  {shown}")
        if os.path.exists(outfile):
            os.remove(outfile)


def run_all(args, primaries, files, scratch, etc_dir, checks):
    runs = []
    largest = max(files)
    dnspython_reps = {}
    notes = []
    warmed = set()
    for size, rep, primary, client in plan_runs(args, list(primaries), sorted(files)):
        if size not in warmed:
            warm_up(args, primaries, size, scratch, etc_dir)
            warmed.add(size)
        if client == "dnspython" and rep >= dnspython_reps.get((primary, size), args.reps):
            continue
        zone = zone_name(size)
        outfile = os.path.join(scratch, f"{primary}-{client}-{size}.out")
        command, stdout_file, env = client_command(client, args, zone, primaries[primary]["port"],
                                                   outfile, etc_dir)
        if primary == "yadifa-multi" and client == "zonepull":
            env = dict(env, ZONEPULL_AXFR_MULTI="1")
        # The files of earlier runs go to the disk now, not during this run
        # (a client's own sync would wait for them and be charged for some).
        os.sync()
        figures = measure(args, command, stdout_file, env)
        ok, why = run_ok(client, figures, outfile, size)
        row = {"primary": primary, "size": size, "client": client, "rep": rep + 1, "ok": ok,
               "note": why}
        if figures:
            row.update({k: figures[k] for k in ("status", "wall", "user", "sys", "cpu", "rss_kib",
                                                "floor_kib")})
        if ok and client in ZONEPULL_CLIENTS:
            keep_zonepull_file(checks, row, outfile, scratch)
        if client == "dnspython" and size == largest and rep == 0 and ok and \
                figures["wall"] > DNSPYTHON_SLOW_SECONDS and args.reps > 1:
            dnspython_reps[(primary, size)] = 1
            notes.append(f"dnspython at {size} records from {PRIMARIES[primary]} took "
                         f"{figures['wall']:.0f} s a pull: run once there, not {args.reps} times")
        runs.append(row)
        shown = f"{row['wall']:.3f} s" if figures else "-"
        log(f"  {primary:12} {size:>8} {client:9} #{rep + 1}  {shown}"
            f"{'' if ok else '  FAILED: ' + (row['note'] or (figures or {}).get('stderr', ''))}")
        for leftover in (outfile, outfile + ".out"):
            if os.path.exists(leftover):
                os.remove(leftover)
    return runs, notes


def silent_server_cost(args, etc_dir, scratch):
    """zonepull against a server that takes the connection and the query and
    then sends nothing: its figures (status 2 expected, by the time-out)."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)
    port = listener.getsockname()[1]

    def serve():
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            conn.recv(512)
            time.sleep(SILENT_SECONDS)
        listener.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    outfile = os.path.join(scratch, "silent.zone")
    command, _, env = client_command("zonepull", args, "silent.bench", port, outfile, etc_dir)
    figures = measure(args, command, None, dict(env, ZONEPULL_TIMEOUT=SILENT_TIMEOUT))
    thread.join(SILENT_SECONDS + 5)
    return figures


# ---------------------------------------------------------------- results


def floor_cpu(summary, size):
    """The floor under a client from bench_server: the null client's CPU plus
    the writer's alone, or None."""
    null = summary.get(("bench", size, "null"), {})
    writer = summary.get(("bench", size, "writer"), {})
    if not null.get("runs") or not writer.get("runs"):
        return None
    return null["cpu"] + writer["cpu"]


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
        if primary == "bench":
            for size in sizes:
                floor = floor_cpu(summary, size)
                if floor is not None:
                    log(f"{size:>9} {'floor':10} {'':>4} {'':>9} {floor:>9.3f} "
                        f"{floor / (size + 1) * 1e6:>10.2f}   (null + writer)")
        if primary == "yadifa":
            log(f"{'records':>9} {'client':10} {'runs':>4} {'median s':>9} {'slowest s':>9} "
                f"{'slow runs':>10}   (slow: over {SLOW_RUN_FACTOR} x the median)")
            for size in sizes:
                for client in TAIL_CLIENTS:
                    t = summary.get((primary, size, client), {})
                    if t.get("runs"):
                        log(f"{size:>9} {client:10} {t['runs']:>4} {t['wall']:>9.3f} "
                            f"{t['wall_max']:>9.3f} {t['slow']:>10}")
        log(f"{'records':>9} {'ratio zonepull/':16} {'wall':>7} {'cpu':>7} {'peak':>7}")
        for size in sizes:
            for other in ("before", "kdig", "dnspython", "null"):
                if (primary, size, other) not in summary:
                    continue
                log(f"{size:>9} {other:16} "
                    + " ".join(fmt(ratio(summary, primary, size, "zonepull", other, f), ">7.3f")
                               for f in ("wall", "cpu", "rss_kib")))


def judge(summary, primaries, sizes, silent):
    """The goals, each with 'met', 'not met' or 'n/a' and the figures behind it."""
    goals = []

    def per_size(primary, other, field, limit):
        values = [ratio(summary, primary, size, "zonepull", other, field) for size in sizes]
        shown = ", ".join(f"{size}: {fmt(v, '.2f')}" for size, v in zip(sizes, values))
        if any(v is None for v in values):
            return "n/a", shown
        return ("met" if all(v <= limit for v in values) else "not met"), shown

    if "bench" in primaries:
        values = []
        for size in sizes:
            floor = floor_cpu(summary, size)
            ours = summary.get(("bench", size, "zonepull"), {})
            values.append(ours["cpu"] / floor if floor and ours.get("runs") else None)
        shown = ", ".join(f"{size}: {fmt(v, '.2f')}" for size, v in zip(sizes, values))
        verdict = "n/a" if None in values else "met" if all(v <= 1.3 for v in values) else "not met"
        goals.append(("bench_server: zonepull CPU <= 1.3 x the floor (null + writer)", verdict,
                      "ratio " + shown))
        verdict, shown = per_size("bench", "kdig", "cpu", 0.15)
        goals.append(("bench_server: zonepull CPU per record <= 0.15 x kdig's", verdict,
                      "ratio " + shown))
    if "yadifa" in primaries:
        verdict, shown = per_size("yadifa", "null", "wall", 1.05)
        goals.append(("YADIFA: zonepull median wall <= 1.05 x null client's", verdict,
                      "ratio " + shown))
        tails, verdicts = [], []
        for size in sizes:
            ours = summary.get(("yadifa", size, "zonepull"), {})
            before = summary.get(("yadifa", size, "before"), {})
            if not ours.get("runs") or not before.get("runs"):
                tails.append(f"{size}: n/a")
                verdicts.append(None)
                continue
            tails.append(f"{size}: {ours['wall_max']:.3f} s ({ours['slow']} slow of "
                         f"{ours['runs']}) against {before['wall_max']:.3f} s ({before['slow']} "
                         f"slow of {before['runs']})")
            verdicts.append(ours["wall_max"] <= before["wall_max"])
        verdict = "n/a" if None in verdicts else "met" if all(verdicts) else "not met"
        goals.append(("YADIFA: zonepull's slowest run no slower than the earlier build's",
                      verdict, "; ".join(tails)))
        verdict, shown = per_size("yadifa", "kdig", "wall", 1.0)
        goals.append(("YADIFA: zonepull wall <= kdig's", verdict, "ratio " + shown))
    if "yadifa-multi" in primaries:
        verdict, shown = per_size("yadifa-multi", "kdig", "cpu", 0.25)
        goals.append(("YADIFA, many per message: zonepull CPU per record <= 0.25 x kdig's",
                      verdict, "ratio " + shown))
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
    if silent is not None:
        goals.append((f"a silent server with ZONEPULL_TIMEOUT={SILENT_TIMEOUT} costs under 10 ms "
                      "of CPU", "met" if silent["cpu"] < 0.010 else "not met",
                      f"{silent['cpu'] * 1000:.1f} ms CPU over {silent['wall']:.2f} s, "
                      f"status {silent['status']}"))
    if peaks:
        goals.append(("zonepull peak memory under 4 MiB", "met" if max(peaks) < 4096 else "not met",
                      f"highest {max(peaks)} KiB"))
    else:
        goals.append(("zonepull peak memory under 4 MiB", "n/a", "no zonepull figures"))
    return goals


def write_csv(out_dir, runs, summary):
    write_runs_csv(os.path.join(out_dir, "runs.csv"), runs)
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
    p.add_argument("--tail-reps", type=int, default=10,
                   help="runs of zonepull, the earlier build and the null client from YADIFA")
    p.add_argument("--baseline", help="an earlier zonepull build, run beside it from YADIFA")
    p.add_argument("--out", default=os.path.join(HERE, "out"))
    p.add_argument("--quick", action="store_true", help="sizes 10000,100000 and 2 repetitions")
    p.add_argument("--modern-only", action="store_true",
                   help="only the modern profile's rows (modern_rows.py)")
    p.add_argument("--no-modern", action="store_true", help="without the modern profile's rows")
    args = p.parse_args()
    if args.quick:
        args.sizes, args.reps, args.tail_reps = "10000,100000", 2, 2
    args.sizes = sorted({int(s) for s in args.sizes.split(",")})
    args.zonepull = os.path.abspath(args.zonepull)
    args.tools = os.path.abspath(args.tools)
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
    return args


def main():
    args = parse_args()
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
        args.clients_of = {name: [c for c in CLIENTS if c not in ("before", "writer")]
                           for name in primaries}
        if "bench" in args.clients_of:
            args.clients_of["bench"].append("writer")
        if "yadifa" in args.clients_of:
            if args.baseline and os.access(args.baseline, os.X_OK):
                args.clients_of["yadifa"].insert(1, "before")
            else:
                log("no earlier zonepull build (--baseline): its YADIFA rows are skipped")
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

        checks = {"refs": {}, "others": []}
        runs, notes = run_all(args, primaries, files, scratch, etc_dir, checks)
        silent = silent_server_cost(args, etc_dir, scratch) \
            if os.access(args.zonepull, os.X_OK) else None
        for primary in primaries.values():
            stop_primary(primary)
        primaries_left = list(primaries)
        primaries.clear()
        log("checking the files")
        notes = verify_files(checks, files, scratch) + notes
    finally:
        for primary in primaries.values():
            stop_primary(primary)
        shutil.rmtree(scratch, ignore_errors=True)

    summary = summarise(runs)
    shown = [p for p in PRIMARIES if p in primaries_left]
    print_table(summary, shown, args.sizes)
    floor = max((r.get("floor_kib", 0) for r in runs), default=0)
    log(f"\npeak sizes include up to {floor} KiB of the runner's own at the fork")
    for note in notes:
        log("note: " + note)
    if silent is not None:
        log(f"\nsilent server, ZONEPULL_TIMEOUT={SILENT_TIMEOUT}: status {silent['status']}, "
            f"wall {silent['wall']:.3f} s, CPU {silent['cpu'] * 1000:.1f} ms "
            f"(user {silent['user'] * 1000:.1f}, system {silent['sys'] * 1000:.1f})")
    log("\ngoals:")
    for goal, verdict, shown_figures in judge(summary, shown, args.sizes, silent):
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
