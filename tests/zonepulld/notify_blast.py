#!/usr/bin/python3
"""Sends one NOTIFY over UDP for each of COUNT zones (z0.SUFFIX, z1.SUFFIX,
...) at once, as fast as the socket takes them, and counts the answers.

    notify_blast.py --to ADDRESS --port PORT --count COUNT --suffix SUFFIX --serial N

Prints "ANSWERED NOERROR SENT_MS": the answers that came within three
seconds of the last one, those of them NOERROR, and how long sending took.
"""

import argparse
import socket
import threading
import time

import dns.flags
import dns.message
import dns.opcode
import dns.rdatatype
import dns.rrset

# Linux's option to go past net.core.rmem_max, for root.
SO_RCVBUFFORCE = 33


def make_notify(zone, serial, message_id):
    m = dns.message.make_query(zone, dns.rdatatype.SOA)
    m.id = message_id
    m.flags = dns.flags.AA
    m.set_opcode(dns.opcode.NOTIFY)
    m.answer.append(dns.rrset.from_text(zone, 60, "IN", "SOA",
                                        f"ns.{zone} hostmaster.{zone} {serial} 60 60 600 60"))
    return m.to_wire()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--to", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--suffix", required=True)
    parser.add_argument("--serial", type=int, required=True)
    args = parser.parse_args()
    messages = [make_notify(f"z{i}.{args.suffix}.", args.serial, i) for i in range(args.count)]

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # Room for every answer, whatever this side's default buffer.
    try:
        s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 32 << 20)
    except OSError:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 20)
    s.bind((args.to, 0))
    rcodes = {}

    def receive():
        s.settimeout(3)
        try:
            while len(rcodes) < args.count:
                answer = s.recv(4096)
                rcodes[answer[:2]] = answer[3] & 0x0f
        except socket.timeout:
            pass

    receiver = threading.Thread(target=receive)
    receiver.start()
    started = time.monotonic()
    for message in messages:
        s.sendto(message, (args.to, args.port))
    sent_ms = int((time.monotonic() - started) * 1000)
    receiver.join()
    noerror = sum(1 for rcode in rcodes.values() if rcode == 0)
    print(f"{len(rcodes)} {noerror} {sent_ms}")


if __name__ == "__main__":
    main()
