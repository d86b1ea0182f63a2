#!/usr/bin/python3
"""Writes the starting corpora of the fuzz targets into fuzz/corpus/<target>/.

  - Scripted streams (built here): a whole small transfer, a restart with a
    new serial, a length-0 frame, an extraneous SOA, two records in one
    message, a large SOA answer, a short header.
  - Real transfers: with --port PORT, the script asks the primary on
    127.0.0.1:PORT for the SOA and then the AXFR of each zone named after
    it, as zonepull does (one connection), and keeps the framed answers.

    make_seeds.py [--port PORT ZONE...]

tools/fuzz.sh does not run this; the seeds are committed. To capture again:
    bash tests/support/yadifa.sh start DIR sales.example FILE types.example FILE
    /usr/bin/python3 fuzz/make_seeds.py --port PORT sales.example types.example
and with `yadifa.sh start DIR --multi ...` (many records per message):
    /usr/bin/python3 fuzz/make_seeds.py --port PORT --label yadifa-multi sales.example types.example
"""

import os
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fault"))
import faultlib as fl  # noqa: E402

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def save(target, name, data):
    os.makedirs(os.path.join(CORPUS, target), exist_ok=True)
    with open(os.path.join(CORPUS, target, name), "wb") as f:
        f.write(data)


def frames_of(stream):
    out, pos = [], 0
    while pos + 2 <= len(stream):
        n = struct.unpack("!H", stream[pos:pos + 2])[0]
        out.append(stream[pos + 2:pos + 2 + n])
        pos += 2 + n
    return out


def type_position(message):
    """Where the TYPE field of the record behind the one question lies."""
    pos = 12
    while message[pos] != 0:  # the question name (uncompressed here)
        pos += 1 + message[pos]
    pos += 5
    while pos < len(message) and message[pos] != 0 and message[pos] < 0xc0:
        pos += 1 + message[pos]
    return pos + (2 if pos < len(message) and message[pos] >= 0xc0 else 1)


def soa_record_tail(message):
    """The bytes from the TYPE field of the first answer record on."""
    return message[type_position(message):]


def skip_name(message, pos):
    while message[pos] != 0 and message[pos] < 0xc0:
        pos += 1 + message[pos]
    return pos + (2 if message[pos] >= 0xc0 else 1)


def record_types(message):
    """The types of the answer records, in order."""
    types, pos = [], type_position(message)
    for _ in range(struct.unpack("!H", message[6:8])[0]):
        rtype, _, _, rdlength = struct.unpack("!HHIH", message[pos:pos + 10])
        types.append(rtype)
        pos += 10 + rdlength
        if pos < len(message):
            pos = skip_name(message, pos)
    return types


def save_stream(name, soa_frame, transfer):
    save("getzone", name, soa_frame + transfer)
    save("print_output", name, transfer)
    soa_msg = frames_of(soa_frame)[0]
    save("dump_message", name + "-soa", soa_msg)
    save("read_soa", name, soa_record_tail(soa_msg))
    for i, msg in enumerate(frames_of(transfer)):
        save("dump_message", f"{name}-{i:03d}", msg)


def txt_rdata(size):
    """TXT RDATA of exactly `size` bytes: character-strings of up to 255."""
    out = b""
    while len(out) < size:
        n = min(255, size - len(out) - 1)
        out += bytes([n]) + b"t" * n
    return out


def scripted():
    zone = "sales.example"
    records = fl.small_zone_records(zone, 17)
    soa = fl.soa_answer_frame(zone, 17)
    save_stream("scripted-whole", soa, fl.transfer_frames(zone, records))
    restarted = fl.small_zone_records(zone, 18)
    first = records[:4] + [fl.rr(fl.wire_name(zone), fl.T_SOA, 300, fl.soa_rdata(zone, 18))]
    save("getzone", "scripted-restart",
         soa + fl.transfer_frames(zone, first) + fl.transfer_frames(zone, restarted))
    save("getzone", "scripted-zero-length", soa + fl.transfer_frames(zone, records[:3]) + b"\0\0")
    delegated = fl.rr(fl.wire_name("sub." + zone), fl.T_SOA, 300, fl.soa_rdata("sub." + zone, 1))
    save("getzone", "scripted-extraneous-soa",
         soa + fl.transfer_frames(zone, records[:3] + [delegated] + records[3:]))
    two = fl.frame(fl.message(zone, fl.T_AXFR, records[1:3]))
    save("getzone", "scripted-two-records",
         soa + fl.transfer_frames(zone, records[:1]) + two + soa + fl.transfer_frames(zone, records))
    padding = [fl.rr(fl.wire_name(f"pad{i}.{zone}"), fl.T_TXT, 300, b"\xff" + b"x" * 255)
               for i in range(5)]
    big_soa = fl.frame(fl.message(zone, fl.T_SOA, [records[0]] + padding))
    save("getzone", "scripted-large-soa-answer", big_soa + fl.transfer_frames(zone, records))
    save("getzone", "scripted-short-header", b"\0\x05\x12\x34\x84\x00\x00")
    # TXT data of 2048 bytes is written, of 2049 refused.
    for size in (2048, 2049):
        txt = fl.rr(fl.wire_name("big." + zone), fl.T_TXT, 300, txt_rdata(size))
        stream = fl.transfer_frames(zone, records[:2] + [txt] + records[2:])
        save("getzone", f"scripted-txt-{size}", soa + stream)
        save("print_output", f"scripted-txt-{size}", stream)


def read_frame(conn):
    head = fl.read_exact(conn, 2)
    if head is None:
        return None
    return fl.read_exact(conn, struct.unpack("!H", head)[0])


def query(zone, qtype, msg_id):
    return fl.frame(struct.pack("!HHHHHH", msg_id, 0, 1, 0, 0, 0) + fl.wire_name(zone) +
                    struct.pack("!HH", qtype, fl.C_IN))


def capture(port, zone):
    """The SOA answer frame and the AXFR answer frames up to the closing SOA."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        conn.sendall(query(zone, fl.T_SOA, 1))
        soa_msg = read_frame(conn)
        conn.sendall(query(zone, fl.T_AXFR, 2))
        transfer, soas = b"", 0
        while soas < 2:
            msg = read_frame(conn)
            if msg is None:
                break
            transfer += fl.frame(msg)
            soas += record_types(msg).count(fl.T_SOA)
    return fl.frame(soa_msg), transfer


def main(argv):
    scripted()
    if len(argv) >= 3 and argv[1] == "--port":
        port, zones, label = int(argv[2]), argv[3:], "yadifa"
        if len(zones) >= 2 and zones[0] == "--label":
            label, zones = zones[1], zones[2:]
        for zone in zones:
            soa_frame, transfer = capture(port, zone)
            save_stream(f"{label}-{zone.rstrip('.')}", soa_frame, transfer)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
