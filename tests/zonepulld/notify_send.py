#!/usr/bin/python3
"""Sends one NOTIFY to zonepulld, as a primary would, and prints the answer.

    notify_send.py --to ADDRESS --port PORT --zone ZONE [--source ADDRESS]
                   [--key ALGORITHM:NAME:SECRET] [--serial N] [--tcp]
                   [--opcode N] [--count N --rate PER_SECOND]

Prints "RCODE TSIG" for the (last) answer: RCODE its mnemonic, TSIG one of
"unsigned", "verified" (the answer's MAC checks with the key), or the TSIG
error the answer carries ("BADSIG", "BADKEY", "BADTIME"); "none" when no
answer came within two seconds. With --count it sends that many NOTIFYs at
the rate given, reads no answers but the last, and prints the figures sent.
"""

import argparse
import socket
import struct
import sys
import time

import dns.message
import dns.opcode
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import dns.tsig
import dns.tsigkeyring

TSIG_ERRORS = {16: "BADSIG", 17: "BADKEY", 18: "BADTIME"}


def make_notify(args, keyring, key_name, algorithm):
    zone = args.zone.rstrip(".") + "."
    m = dns.message.make_query(zone, dns.rdatatype.SOA)
    m.flags = dns.flags.AA
    m.set_opcode(dns.opcode.NOTIFY)
    if args.serial is not None:
        soa = dns.rrset.from_text(zone, 60, "IN", "SOA",
                                  f"ns.{zone} hostmaster.{zone} {args.serial} 60 60 600 60")
        m.answer.append(soa)
    if keyring is not None:
        m.use_tsig(keyring, keyname=key_name, algorithm=algorithm)
    return m


def tsig_error(wire):
    """The Error of the answer's TSIG record (its last record), or None."""
    if struct.unpack("!H", wire[10:12])[0] == 0:
        return None
    for other in (0, 6):
        end = len(wire) - other
        if end >= 4 and struct.unpack("!H", wire[end - 2:end])[0] == other:
            return struct.unpack("!H", wire[end - 4:end - 2])[0]
    return None


def exchange(args, wire, timeout=2.0):
    family = socket.AF_INET6 if ":" in args.to else socket.AF_INET
    kind = socket.SOCK_STREAM if args.tcp else socket.SOCK_DGRAM
    with socket.socket(family, kind) as s:
        s.settimeout(timeout)
        if args.source:
            s.bind((args.source, 0))
        try:
            if args.tcp:
                s.connect((args.to, args.port))
                s.sendall(struct.pack("!H", len(wire)) + wire)
                length = struct.unpack("!H", read_exactly(s, 2))[0]
                return read_exactly(s, length)
            s.sendto(wire, (args.to, args.port))
            return s.recv(65535)
        except (socket.timeout, ConnectionError):
            return None


def read_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def describe(answer, query, keyring):
    if answer is None:
        return "none"
    rcode = dns.rcode.to_text(answer[3] & 0x0F)
    if answer[0:2] != query.to_wire()[0:2] and query.id != struct.unpack("!H", answer[0:2])[0]:
        return rcode + " wrong-id"
    error = tsig_error(answer)
    if error is None:
        return rcode + " unsigned"
    if error != 0:
        return rcode + " " + TSIG_ERRORS.get(error, str(error))
    try:
        dns.message.from_wire(answer, keyring=keyring, request_mac=query.mac)
        return rcode + " verified"
    except Exception as e:  # a MAC that does not verify, or no key
        return rcode + " bad-mac:" + type(e).__name__


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--to", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--zone", required=True)
    p.add_argument("--source")
    p.add_argument("--key")
    p.add_argument("--serial", type=int)
    p.add_argument("--tcp", action="store_true")
    p.add_argument("--opcode", type=int)
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--rate", type=float, default=0)
    args = p.parse_args()

    keyring = key_name = algorithm = None
    if args.key:
        algorithm, key_name, secret = args.key.split(":", 2)
        keyring = dns.tsigkeyring.from_text({key_name: (algorithm, secret)})
        key_name = dns.name.from_text(key_name)

    if args.count > 1:
        family = socket.AF_INET6 if ":" in args.to else socket.AF_INET
        with socket.socket(family, socket.SOCK_DGRAM) as s:
            if args.source:
                s.bind((args.source, 0))
            # One message, sent again and again: a flood is the same NOTIFY
            # (signed once, so its time stays within the fudge).
            wire = make_notify(args, keyring, key_name, algorithm).to_wire()
            start = time.monotonic()
            for i in range(args.count):
                s.sendto(wire, (args.to, args.port))
                if args.rate and i % 100 == 99:
                    wait = start + (i + 1) / args.rate - time.monotonic()
                    if wait > 0:
                        time.sleep(wait)
            print(f"sent {args.count} in {time.monotonic() - start:.2f} s")
        return 0

    q = make_notify(args, keyring, key_name, algorithm)
    wire = q.to_wire()
    if args.opcode is not None:
        wire = wire[:2] + bytes([(wire[2] & 0x87) | (args.opcode << 3)]) + wire[3:]
    print(describe(exchange(args, wire), q, keyring))
    return 0


if __name__ == "__main__":
    sys.exit(main())
