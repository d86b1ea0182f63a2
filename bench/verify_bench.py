#!/usr/bin/env python3
"""The cost of the checks of a received zone: signed zones (ldns-signzone,
ECDSA P-256, a KSK and a ZSK, NSEC, ZONEMD SHA-384) of 10,000, 100,000 and
1,000,000 records from tests/support/gen_zone.py, served by Knot on
loopback, pulled by zonepull (modern profile) without a check, with
ZONEPULL_ZONEMD=check, with the trust anchor (ZONEPULL_ZONEMD=require and
the zone's DS), and with ZONEPULL_DNSSEC=full besides; next to
ldns-verify-zone -Z on the same zone text with the same DS (verification
only, no transfer). Prints, per zone and client, the median CPU time (user
plus system) per record of the signed zone and the largest peak RSS.

    verify_bench.py --zonepull PATH [--sizes 10000,100000,1000000] [--reps 3]"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
SUPPORT = os.path.join(TOP, 'tests', 'support')
PYTHON = '/usr/bin/python3'
ZONE = 'bench.example'


def measured(argv, env=None):
    """Runs argv under GNU time (a small process: the peak RSS of a child of
    this interpreter would count the interpreter's pages from before the
    exec); its status, CPU seconds (user + system) and peak RSS (KiB)."""
    with tempfile.NamedTemporaryFile('r') as figures:
        proc = subprocess.run(['/usr/bin/time', '-q', '-o', figures.name, '-f', '%U %S %M'] + argv,
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        user, system, rss = figures.read().split()[-3:]
    err = proc.stderr.decode(errors='replace')
    return proc.returncode, float(user) + float(system), int(rss), err


def signed_zone(out, size):
    """The signed zone of `size` records in `out` (made once); its path,
    the DS file, and its record count."""
    zone_dir = os.path.join(out, f'zone{size}')
    signed = os.path.join(zone_dir, 'signed.zone')
    ds = os.path.join(zone_dir, 'ksk.ds')
    if not os.path.exists(signed):
        os.makedirs(zone_dir, exist_ok=True)
        plain = os.path.join(zone_dir, 'plain.zone')
        with open(plain, 'w') as f:
            subprocess.run([PYTHON, os.path.join(SUPPORT, 'gen_zone.py'), ZONE, str(size), '2026122401'],
                           stdout=f, check=True)
        keys = []
        for ksk in (True, False):
            argv = ['ldns-keygen', '-a', 'ECDSAP256SHA256', '-r', '/dev/urandom'] + (['-k'] if ksk else [])
            keys.append(subprocess.run(argv + [ZONE + '.'], cwd=zone_dir, capture_output=True,
                                       text=True, check=True).stdout.strip())
        shutil.copy(os.path.join(zone_dir, keys[0] + '.ds'), ds)
        subprocess.run(['ldns-signzone', '-i', '20260101000000', '-e', '20361231000000', '-z', '1',
                        '-o', ZONE + '.', '-f', signed, plain] + keys, cwd=zone_dir, check=True)
    records = sum(1 for line in open(signed) if line.strip() and not line.startswith(';'))
    return signed, ds, records


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--zonepull', required=True)
    parser.add_argument('--sizes', default='10000,100000,1000000')
    parser.add_argument('--reps', type=int, default=3)
    parser.add_argument('--out', default=os.path.join(TOP, 'bench', 'out', 'verify'))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    print(f'{"records":>9} {"client":<26} {"CPU us/record":>14} {"CPU s":>8} {"peak RSS MiB":>13}')
    for size in [int(s) for s in args.sizes.split(',')]:
        signed, ds, records = signed_zone(args.out, size)
        work = tempfile.mkdtemp(prefix='zp_verify_bench_')
        try:
            port = subprocess.run(['bash', os.path.join(SUPPORT, 'knot.sh'), 'start', work + '/primary',
                                   ZONE, signed], capture_output=True, text=True, check=True,
                                  env=dict(os.environ, KNOT_LIFETIME='1800')).stdout.strip()
            os.makedirs(work + '/etc')
            base = dict(os.environ, ETC=work + '/etc', ZONEPULL_PROFILE='modern', ZONEPULL_TIMEOUT='60')
            pull = [args.zonepull, '-z', ZONE, '-f', work + '/zone.db', '-p', port, '127.0.0.1']
            clients = [
                ('zonepull, no check', pull, {}),
                ('zonepull, ZONEMD check', pull, {'ZONEPULL_ZONEMD': 'check'}),
                ('zonepull, with anchor', pull, {'ZONEPULL_ZONEMD': 'require', 'ZONEPULL_TRUST_ANCHOR': ds}),
                ('zonepull, DNSSEC full', pull, {'ZONEPULL_ZONEMD': 'require', 'ZONEPULL_TRUST_ANCHOR': ds,
                                                 'ZONEPULL_DNSSEC': 'full'}),
                ('ldns-verify-zone -Z -k', ['ldns-verify-zone', '-Z', '-k', ds, signed], {}),
            ]
            results = {name: [] for name, _, _ in clients}
            for rep in range(args.reps):
                # The order turns by one each repetition.
                for name, argv, env in clients[rep % len(clients):] + clients[:rep % len(clients)]:
                    status, cpu, rss, err = measured(argv, dict(base, **env))
                    want = 0 if argv[0] == 'ldns-verify-zone' else 1
                    if status != want:
                        sys.exit(f'{name}, {size}: status {status}: {err[-500:]}')
                    results[name].append((cpu, rss))
            for name, _, _ in clients:
                cpu = statistics.median(c for c, _ in results[name])
                rss = max(r for _, r in results[name])
                print(f'{records:>9} {name:<26} {cpu / records * 1e6:>14.2f} {cpu:>8.2f} {rss / 1024:>13.1f}',
                      flush=True)
        finally:
            subprocess.run(['bash', os.path.join(SUPPORT, 'knot.sh'), 'stop', work + '/primary'],
                           capture_output=True)
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
