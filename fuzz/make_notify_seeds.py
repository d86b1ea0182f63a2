#!/usr/bin/python3
"""Writes the seeds of fuzz_dns_notify into fuzz/corpus/dns_notify/.

Each seed is what the target reads: the switches byte, the held serial,
then one message: NOTIFYs with and without the SOA, signed with the
target's key at its clock (the request MAC of RFC 8945, section 4.3.3,
computed here with Python's hmac), signed with another key or a flipped
byte, a query, a response, and a name with a compression pointer; and the
inputs that once broke the answer: a BADKEY request naming a key and an
algorithm of 255 bytes each (the answer echoes both), one whose names point
to one long name (the echo outgrows the request), a question given as a
pointer to a name behind it, and a MAC of the empty secret under the root's
name for a zone whose key is missing.

    /usr/bin/python3 fuzz/make_notify_seeds.py
"""

import hashlib
import hmac
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus", "dns_notify")
NOW = 1766500000
SECRET = bytes(range(1, 33))


def wire_name(text):
    out = b""
    for label in text.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.lower().encode()
    return out + b"\0"


def notify(zone="example.com", serial=20, soa=True, opcode=4, flags=0x04):
    header = struct.pack("!HBBHHHH", 0x5151, (opcode << 3) | flags, 0, 1, 1 if soa else 0, 0, 0)
    question = wire_name(zone) + struct.pack("!HH", 6, 1)
    answer = b""
    if soa:
        rdata = wire_name("ns." + zone) + wire_name("host." + zone) + struct.pack("!IIIII", serial, 3600, 600, 86400, 60)
        answer = b"\xc0\x0c" + struct.pack("!HHIH", 6, 1, 3600, len(rdata)) + rdata
    return header + question + answer


def sign(msg, key_name="notify.key", secret=SECRET, now=NOW):
    algorithm = wire_name("hmac-sha256")
    name = wire_name(key_name)
    timers = struct.pack("!HIH", now >> 32, now & 0xFFFFFFFF, 300)
    variables = name + struct.pack("!HI", 255, 0) + algorithm + timers + struct.pack("!HH", 0, 0)
    mac = hmac.new(secret, msg + variables, hashlib.sha256).digest()
    rdata = algorithm + timers + struct.pack("!H", len(mac)) + mac + msg[0:2] + struct.pack("!HH", 0, 0)
    record = name + struct.pack("!HHIH", 250, 255, 0, len(rdata)) + rdata
    arcount = struct.unpack("!H", msg[10:12])[0] + 1
    return msg[:10] + struct.pack("!H", arcount) + msg[12:] + record


def long_name(length, fill):
    """A name of `length` wire bytes: labels of `fill`, up to 63 each."""
    out = b""
    left = length - 1
    while left > 0:
        label = min(63, left - 1)
        if left - (label + 1) == 1:
            label -= 1
        out += bytes([label]) + fill * label
        left -= label + 1
    return out + b"\0"


def tsig_record(msg, name, algorithm, mac=b"\xab" * 32):
    """A TSIG record with the names as given (compressed or not) added to msg."""
    timers = struct.pack("!HIH", NOW >> 32, NOW & 0xFFFFFFFF, 300)
    rdata = algorithm + timers + struct.pack("!H", len(mac)) + mac + msg[0:2] + struct.pack("!HH", 0, 0)
    record = name + struct.pack("!HHIH", 250, 255, 0, len(rdata)) + rdata
    arcount = struct.unpack("!H", msg[10:12])[0] + 1
    return msg[:10] + struct.pack("!H", arcount) + msg[12:] + record


def sign_empty_root(msg):
    """Signed with the empty secret under the root's name, hmac-md5: what a
    zone without a key would verify if it took its empty key as a key."""
    algorithm = wire_name("hmac-md5.sig-alg.reg.int")
    timers = struct.pack("!HIH", NOW >> 32, NOW & 0xFFFFFFFF, 300)
    variables = struct.pack("!HI", 255, 0) + algorithm + timers + struct.pack("!HH", 0, 0)
    mac = hmac.new(b"", msg + variables, hashlib.md5).digest()
    return tsig_record(msg, b"\0", algorithm, mac)


def forward_question(zone="example.com"):
    """A NOTIFY whose question's name points to the SOA's owner behind it."""
    header = struct.pack("!HBBHHHH", 0x5151, 4 << 3, 0, 1, 1, 0, 0)
    question = b"\xc0\x12" + struct.pack("!HH", 6, 1)
    rdata = b"\xc0\x12\xc0\x12" + struct.pack("!IIIII", 30, 3600, 600, 86400, 60)
    return header + question + wire_name(zone) + struct.pack("!HHIH", 6, 1, 3600, len(rdata)) + rdata


def pointing_to_one_long_name():
    """A NOTIFY whose TSIG names both point to a long name in a record before it."""
    msg = notify(soa=False)
    long_at = len(msg)
    msg = msg[:10] + struct.pack("!H", 1) + msg[12:] + long_name(255, b"x") + struct.pack("!HHIH", 1, 1, 0, 0)
    pointer = struct.pack("!H", 0xC000 | long_at)
    return tsig_record(msg, pointer, pointer, b"")


def seed(name, switches, held, msg):
    os.makedirs(CORPUS, exist_ok=True)
    with open(os.path.join(CORPUS, name), "wb") as f:
        f.write(bytes([switches]) + struct.pack("!I", held) + msg)


def main():
    allowed, keyed, readable, copy = 8, 1, 2, 4
    seed("newer", allowed | copy, 10, notify())
    seed("held", allowed | copy, 20, notify())
    seed("no-soa", allowed, 0, notify(soa=False))
    seed("not-allowed", copy, 10, notify())
    seed("unknown-zone", allowed, 0, notify(zone="example.net"))
    seed("signed", allowed | keyed | readable | copy, 10, sign(notify()))
    seed("signed-v6", allowed | keyed | readable | 16, 0, sign(notify()))
    seed("signed-late", allowed | keyed | readable, 0, sign(notify(), now=NOW - 3600))
    seed("other-key", allowed | keyed | readable, 0, sign(notify(), key_name="other.key"))
    seed("other-secret", allowed | keyed | readable, 0, sign(notify(), secret=bytes(32)))
    seed("unsigned-keyed", allowed | keyed | readable, 0, notify())
    seed("key-unreadable", allowed | keyed, 0, sign(notify()))
    flipped = bytearray(sign(notify()))
    flipped[30] ^= 1
    seed("flipped", allowed | keyed | readable, 0, bytes(flipped))
    seed("query", allowed, 0, notify(opcode=0))
    seed("response", allowed, 0, notify(flags=0x84))
    seed("pointer-name", allowed, 0, notify()[:12] + b"\xc0\x0c" + struct.pack("!HH", 6, 1))
    badkey_long = tsig_record(notify(), long_name(255, b"k"), long_name(255, b"a"))
    seed("badkey-long-names", allowed | keyed | readable, 0, badkey_long)
    seed("badkey-long-names-unkeyed", allowed, 0, badkey_long)
    seed("badkey-long-names-signs-long", allowed | keyed | readable | 32, 0, badkey_long)
    seed("badkey-names-pointing-to-one", allowed | keyed | readable, 0, pointing_to_one_long_name())
    seed("question-forward-pointer", allowed, 0, forward_question())
    seed("question-forward-pointer-other-zone", allowed, 0, forward_question("example.net"))
    seed("empty-secret-no-key", allowed, 0, sign_empty_root(notify()))
    seed("empty-secret-key-unreadable", allowed | keyed, 0, sign_empty_root(notify()))


if __name__ == "__main__":
    main()
