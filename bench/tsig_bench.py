#!/usr/bin/python3
"""The TSIG row of the transfer benchmarks: CPU per record with HMAC-SHA256.

    tsig_bench.py --zonepull PATH --tools DIR [--sizes N,N] [--reps N]

Serves each zone from two YADIFA primaries of each kind (one record per
AXFR message, and many per message): one open to all, one that allows
transfers only with an HMAC-SHA256 key and signs every answer. Pulls it,
interleaved, with zonepull (unsigned, from the open one), zonepull with
ZONEPULL_TSIG_KEY, kdig and kdig -y (from the keyed one), each run measured
by `measure`; prints the medians and zonepull with TSIG / kdig -y. Every
run counts only when it did the whole transfer; the first signed pull of
each zone is compared, record by record, with what kdig -y received.
bench/run_tsig.sh builds the programs and runs this.
"""

import argparse
import base64
import os
import shutil
import statistics
import tempfile

import bench_common as common

CLIENTS = ["zonepull", "zonepull-tsig", "kdig", "kdig-y"]


def start_primary(scratch, name, files, multi, key_line):
    return common.launch_yadifa(os.path.join(scratch, name), files, multi,
                            {"YADIFA_TSIG_KEY": key_line} if key_line else None)


def command(client, args, zone, ports, outfile, etc_dir, key_line, key_file, multi):
    """The command line, the file for its stdout (or None), extra environment."""
    if client.startswith("zonepull"):
        env = {"ETC": etc_dir, "ZONEPULL_AXFR_MULTI": "1" if multi else "0"}
        port = ports["open"]
        if client == "zonepull-tsig":
            env["ZONEPULL_TSIG_KEY"] = key_file
            port = ports["keyed"]
        return ([args.zonepull, "-z", zone, "-f", outfile, "-s", "0", "-p", str(port), "127.0.0.1"],
                None, env)
    if client == "kdig":
        return (["kdig", "@127.0.0.1", "-p", str(ports["open"]), zone, "AXFR"], outfile, {})
    return (["kdig", "@127.0.0.1", "-p", str(ports["keyed"]), "-y", key_line, zone, "AXFR"],
            outfile, {})


def main():
    p = argparse.ArgumentParser(description="zonepull TSIG benchmark")
    p.add_argument("--zonepull", required=True)
    p.add_argument("--tools", required=True)
    p.add_argument("--sizes", default="10000,100000")
    p.add_argument("--reps", type=int, default=5)
    args = p.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    scratch = tempfile.mkdtemp(prefix="zp_tsig_bench_")
    key_line = "hmac-sha256:bench.key:" + base64.b64encode(os.urandom(32)).decode()
    key_file = os.path.join(scratch, "key")
    with open(key_file, "w") as f:
        f.write(key_line + "\n")
    os.chmod(key_file, 0o600)
    etc_dir = os.path.join(scratch, "etc")
    os.mkdir(etc_dir)
    files = common.make_zones(sizes, os.path.join(common.HERE, "out", "zones"))
    primaries = {}
    results = {}
    try:
        for multi in (False, True):
            kind = "many records per message" if multi else "one record per message"
            ports = {}
            for access, key in (("open", None), ("keyed", key_line)):
                primary = start_primary(scratch, f"{access}-{int(multi)}", files, multi, key)
                if primary is None:
                    common.log(f"YADIFA ({kind}, {access}) did not start; row skipped")
                    break
                primaries[(access, multi)] = primary
                ports[access] = primary["port"]
            if len(ports) < 2:
                continue
            for size in sizes:
                zone = common.zone_name(size)
                checked = False
                for rep in range(args.reps):
                    order = CLIENTS[rep % 4:] + CLIENTS[:rep % 4]
                    for client in order:
                        outfile = os.path.join(scratch, f"{client}-{size}.out")
                        cmd, stdout_file, env = command(client, args, zone, ports, outfile, etc_dir,
                                                        key_line, key_file, multi)
                        figures = common.measure(args, cmd, stdout_file, env)
                        base = "kdig" if client.startswith("kdig") else "zonepull"
                        ok, note = common.run_ok(base, figures, outfile, size)
                        if not ok:
                            common.log(f"{kind} {size} {client}: run not counted ({note})")
                            continue
                        results.setdefault((multi, size, client), []).append(figures["cpu"])
                    if not checked:
                        theirs = os.path.join(scratch, f"kdig-y-{size}.out")
                        ours = os.path.join(scratch, f"zonepull-tsig-{size}.out")
                        if os.path.exists(theirs) and os.path.exists(ours):
                            same = common.same_records(ours, theirs, zone, scratch)
                            common.log(f"{kind} {size}: signed pull "
                                   f"{'holds the records kdig -y received' if same else 'DIFFERS from kdig -y'}")
                            checked = True
    finally:
        for primary in primaries.values():
            common.stop_primary(primary)
        shutil.rmtree(scratch, ignore_errors=True)

    print()
    print("| primary | records | client | runs | CPU s | CPU µs/record |")
    print("|---|---:|---|---:|---:|---:|")
    for (multi, size, client), cpus in sorted(results.items(), key=lambda kv: (kv[0][0], kv[0][1], CLIENTS.index(kv[0][2]))):
        median = statistics.median(cpus)
        print(f"| YADIFA, {'many' if multi else 'one'} per message | {size:,} | {client} | "
              f"{len(cpus)} | {median:.3f} | {median / size * 1e6:.2f} |")
    print()
    for multi in (False, True):
        for size in sizes:
            ours = results.get((multi, size, "zonepull-tsig"))
            theirs = results.get((multi, size, "kdig-y"))
            plain = results.get((multi, size, "zonepull"))
            if ours and theirs and plain:
                ratio = statistics.median(ours) / statistics.median(theirs)
                cost = statistics.median(ours) / statistics.median(plain)
                print(f"{'many' if multi else 'one'} per message, {size:,} records: zonepull TSIG / "
                      f"kdig -y CPU {ratio:.2f} ({'met' if ratio <= 0.5 else 'NOT met'}: goal <= 0.5); "
                      f"TSIG / unsigned zonepull {cost:.2f}")


if __name__ == "__main__":
    main()
