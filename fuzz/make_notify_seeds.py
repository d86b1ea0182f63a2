#!/usr/bin/python3
"""Writes the seeds of fuzz_dns_notify into fuzz/corpus/dns_notify/.

Each seed is what the target reads: the switches byte, the held serial,
then one message: NOTIFYs with and without the SOA, signed with the
target's key at its clock (the request MAC of RFC 8945, section 4.3.3,
computed here with Python's hmac), signed with another key or a flipped
byte, a query, a response, and a name with a compression pointer.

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


if __name__ == "__main__":
    main()
