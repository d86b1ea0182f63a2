#!/usr/bin/env python3
"""The cost of a zone crafted against signature checks (CVE-2023-50387):
400 ECDSA P-256 zone-signing keys of one key tag, all with the usual flags
(found by search, made once into --out), and 1,000 names with an A and an
AAAA record, every RRset signed by the key of the 400 that comes last in
canonical order, an NSEC chain, the DNSKEY RRset signed by a KSK of its own
tag. Served by Knot on loopback and pulled by zonepull (modern profile) with
the KSK's DS as trust anchor and ZONEPULL_DNSSEC=full, without a check for
the transfer's own cost, and next to ldns-verify-zone -k and kzonecheck -d on
over the same zone text. Prints each client's median CPU time (user plus
system), its verdict and, for zonepull, its line.

    keytrap_bench.py --zonepull PATH [--zonepull-before PATH] [--reps 3]"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
SUPPORT = os.path.join(TOP, 'tests', 'support')
MAKE_ZONE = os.path.join(TOP, 'tests', 'zonepull', 'verify', 'keytrap_zone.py')
PYTHON = '/usr/bin/python3'
ZONE = 'keytrap.example.'
NOW = '20261224120000'  # inside the signatures' validity


def measured(argv, env=None):
    """Runs argv under GNU time; its status, CPU seconds and stderr."""
    with tempfile.NamedTemporaryFile('r') as figures:
        proc = subprocess.run(['/usr/bin/time', '-q', '-o', figures.name, '-f', '%U %S'] + argv,
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        user, system = figures.read().split()[-2:]
    text = (proc.stdout + proc.stderr).decode(errors='replace')
    return proc.returncode, float(user) + float(system), text


def crafted_zone(out):
    zone_dir = os.path.join(out, 'zone400')
    if not os.path.exists(os.path.join(zone_dir, 'zone')):
        subprocess.run([PYTHON, MAKE_ZONE, zone_dir, '--colliding', '400', '--names', '1000',
                        '--usual-flags', '--aaaa'], check=True)
    return os.path.join(zone_dir, 'zone'), os.path.join(zone_dir, 'ds')


def last_line(text):
    lines = [l for l in text.splitlines() if l.strip()]
    return lines[-1][:150] if lines else ''


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--zonepull', required=True)
    parser.add_argument('--zonepull-before', help='a build of zonepull without the bounds, for comparison')
    parser.add_argument('--reps', type=int, default=3)
    parser.add_argument('--out', default=os.path.join(TOP, 'bench', 'out', 'keytrap'))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    zone, ds = crafted_zone(args.out)
    records = sum(1 for line in open(zone) if line.strip())
    print(f'zone: {os.path.getsize(zone) / 1024:.0f} KiB, {records} records, 400 keys of one tag')
    work = tempfile.mkdtemp(prefix='zp_keytrap_bench_')
    try:
        port = subprocess.run(['bash', os.path.join(SUPPORT, 'knot.sh'), 'start', work + '/primary', ZONE, zone],
                              capture_output=True, text=True, check=True,
                              env=dict(os.environ, KNOT_LIFETIME='1800')).stdout.strip()
        os.makedirs(work + '/etc')
        base = dict(os.environ, ETC=work + '/etc', ZONEPULL_PROFILE='modern', ZONEPULL_TIMEOUT='60',
                    ZONEPULL_DNSSEC_TIME=NOW)
        full = {'ZONEPULL_TRUST_ANCHOR': ds, 'ZONEPULL_DNSSEC': 'full'}

        def pull(binary):
            return [binary, '-z', ZONE, '-f', work + '/zone.db', '-p', port, '127.0.0.1']
        clients = [('zonepull, no check', pull(args.zonepull), {}),
                   ('zonepull, DNSSEC full', pull(args.zonepull), full)]
        if args.zonepull_before:
            clients.append(('zonepull before, DNSSEC full', pull(args.zonepull_before), full))
        clients += [('ldns-verify-zone -k', ['ldns-verify-zone', '-t', NOW, '-k', ds, zone], {}),
                    ('kzonecheck -d on', ['kzonecheck', '-o', ZONE, '-d', 'on', '-t', NOW, zone], {})]
        print(f'{"client":<30} {"CPU s":>8}  {"status":>6}  last line')
        for name, argv, env in clients:
            runs = [measured(argv, dict(base, **env)) for _ in range(args.reps)]
            cpu = statistics.median(r[1] for r in runs)
            status, _, text = runs[-1]
            print(f'{name:<30} {cpu:>8.2f}  {status:>6}  {last_line(text)}', flush=True)
    finally:
        subprocess.run(['bash', os.path.join(SUPPORT, 'knot.sh'), 'stop', work + '/primary'], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
