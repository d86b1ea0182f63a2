#!/usr/bin/python3
"""TSIG (RFC 8945) on raw DNS messages, for the test proxy and the fuzz seeds.

Written from the RFC with Python's hmac module, apart from zonepull's code:
find and strip a message's TSIG record, and sign messages as a primary
does, with the chaining of section 5.3.1 (prior MAC, unsigned messages in
between, the timer variables only after the first).
"""

import base64
import hashlib
import hmac
import struct

ALGORITHMS = {
    "hmac-md5": ("hmac-md5.sig-alg.reg.int", hashlib.md5),
    "hmac-sha1": ("hmac-sha1", hashlib.sha1),
    "hmac-sha224": ("hmac-sha224", hashlib.sha224),
    "hmac-sha256": ("hmac-sha256", hashlib.sha256),
    "hmac-sha384": ("hmac-sha384", hashlib.sha384),
    "hmac-sha512": ("hmac-sha512", hashlib.sha512),
}


def wire_name(text):
    out = b""
    for label in text.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.lower().encode()
    return out + b"\0"


class Key:
    def __init__(self, line):
        """`line` is algorithm:name:secret, as kdig -y takes it."""
        algorithm, name, secret = line.strip().split(":")
        self.algorithm = algorithm
        self.algorithm_name, self.hash = ALGORITHMS[algorithm]
        self.name = wire_name(name)
        self.secret = base64.b64decode(secret)

    def mac(self, data):
        return hmac.new(self.secret, data, self.hash).digest()


def skip_name(msg, pos):
    while True:
        n = msg[pos]
        if n & 0xC0 == 0xC0:
            return pos + 2
        pos += 1
        if n == 0:
            return pos
        pos += n


def records(msg):
    """(start, end, type) of every record of the message."""
    qd, an, ns, ar = struct.unpack("!HHHH", msg[4:12])
    pos = 12
    for _ in range(qd):
        pos = skip_name(msg, pos) + 4
    out = []
    for _ in range(an + ns + ar):
        start = pos
        pos = skip_name(msg, pos)
        rtype, _, _, rdlength = struct.unpack("!HHIH", msg[pos:pos + 10])
        pos += 10 + rdlength
        out.append((start, pos, rtype))
    return out


def answer_types(msg):
    qd, an = struct.unpack("!HH", msg[4:8])
    return [r[2] for r in records(msg)[:an]]


def strip_tsig(msg):
    """The message without its TSIG record (ARCOUNT one less), or as it is."""
    recs = records(msg)
    if not recs or recs[-1][2] != 250:
        return msg
    ar = struct.unpack("!H", msg[10:12])[0]
    return msg[:10] + struct.pack("!H", ar - 1) + msg[12:recs[-1][0]]


def tsig_mac(msg):
    """The MAC of the message's TSIG record, or None."""
    recs = records(msg)
    if not recs or recs[-1][2] != 250:
        return None
    pos = skip_name(msg, recs[-1][0]) + 10
    pos = skip_name(msg, pos) + 8
    size = struct.unpack("!H", msg[pos:pos + 2])[0]
    return msg[pos + 2:pos + 2 + size]


class Signer:
    """A primary's side of one chain of answers."""

    def __init__(self, key, prior_mac, now, fudge=300):
        self.key, self.prior_mac, self.now, self.fudge = key, prior_mac, now, fudge
        self.unsigned = b""
        self.first = True

    def skip(self, msg):
        self.unsigned += msg
        return msg

    def sign(self, msg, error=0):
        timers = struct.pack("!HIH", self.now >> 32, self.now & 0xFFFFFFFF, self.fudge)
        data = struct.pack("!H", len(self.prior_mac)) + self.prior_mac + self.unsigned + msg
        if self.first:
            data += (self.key.name + struct.pack("!HI", 255, 0) + wire_name(self.key.algorithm_name)
                     + timers + struct.pack("!HH", error, 0))
        else:
            data += timers
        mac = self.key.mac(data)
        self.prior_mac, self.unsigned, self.first = mac, b"", False
        rdata = (wire_name(self.key.algorithm_name) + timers + struct.pack("!H", len(mac)) + mac
                 + msg[0:2] + struct.pack("!HH", error, 0))
        record = self.key.name + struct.pack("!HHIH", 250, 255, 0, len(rdata)) + rdata
        ar = struct.unpack("!H", msg[10:12])[0]
        return msg[:10] + struct.pack("!H", ar + 1) + msg[12:] + record
