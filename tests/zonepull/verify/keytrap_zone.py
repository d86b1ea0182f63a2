#!/usr/bin/env python3
"""Writes a signed zone crafted to make a validator work: many zone-signing
keys that share one key tag (and algorithm), bogus signatures carrying that
tag, or a key whose every check is slow. Keys are made at each run, for
this run only.

    keytrap_zone.py OUT_DIR [--origin keytrap.example.] [--names 1000]
        [--colliding 400] [--sign-with -1] [--bogus 0] [--slow-rsa]
        [--usual-flags] [--aaaa]

Writes OUT_DIR/zone (master-file text) and OUT_DIR/ds (the DS of its
key-signing key, which signs the DNSKEY RRset alone). Every name below the
apex has an A record and an NSEC chain runs through the zone.

  --colliding N   N ECDSA P-256 zone-signing keys of one key tag: the key
                  tag's sum is brought to one value through the DNSKEY
                  flags' unassigned bits (the zone flag set, revoke clear)
  --sign-with L   which of them sign each RRset below the apex and the
                  SOA: indices into the keys in canonical (RDATA) order,
                  comma separated, negative from the end (-1: the key a
                  validator that tries keys in that order comes to last)
  --bogus K       K more RRSIGs over the SOA by the first signing key's
                  tag, with random signature bytes, before the valid one
                  in canonical order
  --usual-flags   keys of one tag found by search instead, all with the
                  flags 256 (some 65,536 points tried for each: about a
                  minute for 400), for tools that refuse other flags
  --aaaa          an AAAA record beside each A record
  --slow-rsa      instead, one RSA zone-signing key (3072-bit modulus)
                  whose public exponent is as long as its modulus: each
                  check costs some hundred times a usual one

Signatures are valid from 2026-01-01 to 2037-01-01."""
import argparse
import os
import random
import sys

sys.path.insert(0, '/usr/lib/python3/dist-packages')
import dns.dnssec  # noqa: E402
import dns.name  # noqa: E402
import dns.rdata  # noqa: E402
import dns.rdataclass  # noqa: E402
import dns.rdatatype  # noqa: E402
import dns.rrset  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, rsa  # noqa: E402

INCEPTION = 1767225600   # 2026-01-01
EXPIRATION = 2114380800  # 2037-01-01
TTL = 3600
ZONE_FLAG = 0x0100
REVOKE_FLAG = 0x0080
SEP_FLAG = 0x0001


def key_tag_sum(rdata):
    """The key tag of RFC 4034 Appendix B."""
    ac = 0
    for i, byte in enumerate(rdata):
        ac += byte if i & 1 else byte << 8
    ac += (ac >> 16) & 0xffff
    return ac & 0xffff


def flags_for_tag(public_rdata, tag, taken):
    """Flags with the zone flag set and revoke clear that give `tag` with the
    rest of the DNSKEY RDATA (protocol, algorithm, key), or None."""
    rest = 0
    for i, byte in enumerate(public_rdata):
        rest += byte << 8 if (i + 2) % 2 == 0 else byte
    for carry in (rest >> 16, (rest >> 16) + 1):
        flags = (tag - carry - rest) & 0xffff
        candidate = flags.to_bytes(2, 'big') + public_rdata
        if (flags & (ZONE_FLAG | REVOKE_FLAG)) == ZONE_FLAG and key_tag_sum(candidate) == tag \
                and flags not in taken:
            return flags
    return None


def dnskey_of(public_key, algorithm, flags):
    return dns.dnssec.make_dnskey(public_key, algorithm, flags)


def colliding_keys(count):
    """`count` P-256 key pairs whose DNSKEYs share one tag, in canonical order."""
    keys = []
    tag = None
    taken = set()
    while len(keys) < count:
        private = ec.generate_private_key(ec.SECP256R1())
        probe = dnskey_of(private.public_key(), 13, ZONE_FLAG)
        wire = probe.to_wire()
        if tag is None:
            tag = key_tag_sum(wire)
            flags = ZONE_FLAG
        else:
            flags = flags_for_tag(wire[2:], tag, taken)
            if flags is None:
                continue
        dnskey = dnskey_of(private.public_key(), 13, flags)
        assert dns.dnssec.key_id(dnskey) == tag
        taken.add(flags)
        keys.append((private, dnskey))
    keys.sort(key=lambda k: k[1].to_wire())
    return keys


# P-256 (SEC 2), for walking its points.
P256_P = 0xffffffff00000001000000000000000000000000ffffffffffffffffffffffff
P256_N = 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551
P256_G = (0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296,
          0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5)


def p256_add(a, b):
    """The sum of two distinct points that are not each other's negation."""
    lam = (b[1] - a[1]) * pow(b[0] - a[0], -1, P256_P) % P256_P
    x = (lam * lam - a[0] - b[0]) % P256_P
    return x, (lam * (a[0] - x) - a[1]) % P256_P


def p256_double(a):
    lam = (3 * a[0] * a[0] - 3) * pow(2 * a[1], -1, P256_P) % P256_P
    x = (lam * lam - 2 * a[0]) % P256_P
    return x, (lam * (a[0] - x) - a[1]) % P256_P


def true_colliding_keys(count, batch=2048):
    """`count` P-256 key pairs whose DNSKEYs, with the usual flags (256),
    share one tag: the points d*G, (d+1)*G, ... are walked (one inversion
    for a batch of additions) until enough of them have the first one's
    tag. Some 65,536 points for each key: a minute or so for 400."""
    d0 = random.randrange(1, P256_N)
    first = ec.derive_private_key(d0, ec.SECP256R1())
    tag = dns.dnssec.key_id(dnskey_of(first.public_key(), 13, ZONE_FLAG))
    steps = [P256_G, p256_double(P256_G)]
    for _ in range(batch - 2):
        steps.append(p256_add(steps[-1], P256_G))
    nums = first.public_key().public_numbers()
    base = (nums.x, nums.y)
    found = [d0]
    offset = 0  # base is (d0 + offset) * G
    fixed = ZONE_FLAG + 0x0300 + 13
    while len(found) < count:
        # Every base + j*G of the batch, with one inversion (Montgomery's trick).
        diffs = [(s[0] - base[0]) % P256_P for s in steps]
        prefix = [1] * (batch + 1)
        for i, v in enumerate(diffs):
            prefix[i + 1] = prefix[i] * v % P256_P
        inv = pow(prefix[batch], -1, P256_P)
        for j in range(batch - 1, -1, -1):
            inv_j = inv * prefix[j] % P256_P
            inv = inv * diffs[j] % P256_P
            sx, sy = steps[j]
            lam = (sy - base[1]) * inv_j % P256_P
            x = (lam * lam - base[0] - sx) % P256_P
            y = (lam * (base[0] - x) - base[1]) % P256_P
            # The sum of 16-bit words is the value mod 65535, but for the fold.
            if (x + y + fixed) % 65535 != tag % 65535:
                continue
            d = (d0 + offset + j + 1) % P256_N
            private = ec.derive_private_key(d, ec.SECP256R1())
            if dns.dnssec.key_id(dnskey_of(private.public_key(), 13, ZONE_FLAG)) == tag:
                found.append(d)
        last = steps[-1]
        base = p256_add(base, last)
        offset += batch
    keys = []
    for d in found[:count]:
        private = ec.derive_private_key(d, ec.SECP256R1())
        keys.append((private, dnskey_of(private.public_key(), 13, ZONE_FLAG)))
    keys.sort(key=lambda k: k[1].to_wire())
    return keys


def slow_rsa_key():
    """An RSA key of 3072 bits whose public exponent has about as many."""
    base = rsa.generate_private_key(public_exponent=65537, key_size=3072)
    numbers = base.private_numbers()
    p, q = numbers.p, numbers.q
    phi = (p - 1) * (q - 1)
    while True:
        d = random.getrandbits(256) | 1
        try:
            e = pow(d, -1, phi)
        except ValueError:
            continue
        if e.bit_length() >= 3000:
            break
    public = rsa.RSAPublicNumbers(e, p * q)
    private = rsa.RSAPrivateNumbers(p, q, d, d % (p - 1), d % (q - 1), pow(q, -1, p), public).private_key()
    return private, dnskey_of(private.public_key(), 8, ZONE_FLAG)


def rrset(name, rdtype, texts):
    return dns.rrset.from_text_list(name, TTL, dns.rdataclass.IN, rdtype, texts)


def sign(rrset_, key, origin):
    private, dnskey = key
    return dns.dnssec.sign(rrset_, private, origin, dnskey, inception=INCEPTION, expiration=EXPIRATION)


def signature_line(owner, rrsig):
    return f'{owner} {TTL} IN RRSIG {rrsig.to_text()}'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('out')
    ap.add_argument('--origin', default='keytrap.example.')
    ap.add_argument('--names', type=int, default=1000)
    ap.add_argument('--colliding', type=int, default=400)
    ap.add_argument('--sign-with', default='-1')
    ap.add_argument('--bogus', type=int, default=0)
    ap.add_argument('--slow-rsa', action='store_true')
    ap.add_argument('--usual-flags', action='store_true')
    ap.add_argument('--aaaa', action='store_true')
    args = ap.parse_args()
    origin = dns.name.from_text(args.origin)

    ksk_private = ec.generate_private_key(ec.SECP256R1())
    ksk = (ksk_private, dnskey_of(ksk_private.public_key(), 13, ZONE_FLAG | SEP_FLAG))
    if args.slow_rsa:
        zsks = [slow_rsa_key()]
        signers = zsks
    else:
        zsks = (true_colliding_keys if args.usual_flags else colliding_keys)(args.colliding)
        signers = [zsks[int(i)] for i in args.sign_with.split(',')]

    apex_sets = [
        rrset(origin, dns.rdatatype.SOA, [f'ns.{args.origin} hostmaster.{args.origin} 1 3600 600 86400 300']),
        rrset(origin, dns.rdatatype.NS, [f'ns.{args.origin}']),
    ]
    dnskeys = dns.rrset.from_rdata_list(origin, TTL, [ksk[1]] + [k[1] for k in zsks])
    names = [dns.name.from_text('ns', origin)] + [dns.name.from_text(f'h{i}', origin) for i in range(args.names)]
    below = [rrset(n, dns.rdatatype.A, [f'192.0.2.{i % 250 + 1}']) for i, n in enumerate(names)]
    if args.aaaa:
        below += [rrset(n, dns.rdatatype.AAAA, [f'2001:db8::{i:x}']) for i, n in enumerate(names)]

    ordered = sorted([origin] + names)
    nsecs = []
    for i, n in enumerate(ordered):
        following = ordered[(i + 1) % len(ordered)]
        types = 'SOA NS RRSIG NSEC DNSKEY' if n == origin else 'A RRSIG NSEC' + (' AAAA' if args.aaaa else '')
        nsecs.append(rrset(n, dns.rdatatype.NSEC, [f'{following} {types}']))

    # Lines of text: each RRset, then its signatures.
    lines = [dnskeys.to_text()]
    lines.append(signature_line(origin, sign(dnskeys, ksk, origin)))
    soa_signature = None
    for s in apex_sets + below + nsecs:
        lines.append(s.to_text())
        for key in signers:
            signature = sign(s, key, origin)
            soa_signature = soa_signature or signature
            lines.append(signature_line(s.name, signature))
    rng = random.Random()
    for _ in range(args.bogus):
        # Expiring a year before the valid one, they come before it in
        # canonical order: a validator that takes them in order meets
        # them all first.
        bogus = soa_signature.replace(expiration=EXPIRATION - 365 * 86400,
                                      signature=rng.randbytes(len(soa_signature.signature)))
        lines.append(signature_line(origin, bogus))
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, 'zone'), 'w') as f:
        # The SOA first, as a master file has it.
        f.write('\n'.join([lines[2]] + lines[:2] + lines[3:]) + '\n')
    with open(os.path.join(args.out, 'ds'), 'w') as f:
        ds = dns.dnssec.make_ds(origin, ksk[1], 'SHA256')
        f.write(f'{args.origin} {TTL} IN DS {ds.to_text()}\n')


if __name__ == '__main__':
    main()
