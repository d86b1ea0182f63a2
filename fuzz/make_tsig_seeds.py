#!/usr/bin/python3
"""Writes the seeds of fuzz_tsig_verify into fuzz/corpus/tsig_verify/.

Each seed is what the target reads: the algorithm's index, the secret, the
prior MAC, then framed messages of one transfer, signed with the chaining
of RFC 8945 by tests/support/tsig_wire.py at the target's clock:
every message signed; unsigned messages between signed ones; a server's
BADSIG; a byte flipped; 99 and 100 unsigned messages in a row; each
algorithm once.

    /usr/bin/python3 fuzz/make_tsig_seeds.py
"""

import base64
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import tsig_wire as tw  # noqa: E402

CORPUS = os.path.join(HERE, "corpus", "tsig_verify")
NOW = 1766500000
ORDER = ["hmac-md5", "hmac-sha1", "hmac-sha224", "hmac-sha256", "hmac-sha384", "hmac-sha512"]
SECRET = bytes(range(1, 33))
PRIOR = bytes(range(100, 132))


def record_message(i):
    question = tw.wire_name("sales.example") + struct.pack("!HH", 252, 1)
    owner = tw.wire_name("h%d.sales.example" % i)
    rr = owner + struct.pack("!HHIH", 1, 1, 300, 4) + bytes([192, 0, 2, i & 255])
    return struct.pack("!HHHHHH", 0x4242, 0x8400, 1, 1, 0, 0) + question + rr


def seed(name, algorithm, plan):
    key = tw.Key("%s:xfr.key:%s" % (algorithm, base64.b64encode(SECRET).decode()))
    signer = tw.Signer(key, PRIOR, NOW)
    out = bytes([ORDER.index(algorithm), len(SECRET)]) + SECRET + bytes([len(PRIOR)]) + PRIOR
    for i, how in enumerate(plan):
        msg = record_message(i)
        if how == "s":
            msg = signer.sign(msg)
        elif how == "u":
            msg = signer.skip(msg)
        elif how == "e":
            msg = signer.sign(msg, error=16)
        elif how == "f":
            msg = bytearray(signer.sign(msg))
            msg[20] ^= 1
            msg = bytes(msg)
        out += struct.pack("!H", len(msg)) + msg
    os.makedirs(CORPUS, exist_ok=True)
    with open(os.path.join(CORPUS, name), "wb") as f:
        f.write(out)


def main():
    for algorithm in ORDER:
        seed("signed-" + algorithm, algorithm, "sss")
    seed("unsigned-between", "hmac-sha256", "suusus")
    seed("server-badsig", "hmac-sha256", "e")
    seed("flipped", "hmac-sha256", "sf")
    seed("unsigned-first", "hmac-sha256", "us")
    seed("unsigned-99", "hmac-sha256", "s" + "u" * 99 + "s")
    seed("unsigned-100", "hmac-sha256", "s" + "u" * 100 + "s")


if __name__ == "__main__":
    main()
