#!/usr/bin/python3
"""zonepull with a key, through a proxy, from a primary that signs.

YADIFA (one record per message) allows transfers only with the key; a
proxy on loopback between zonepull and it passes the queries on and changes
the signed answers of the AXFR:
  - pass: nothing changed: status 1, the file as kdig -y pulls it;
  - unsigned-soa: the TSIG record of the SOA answer taken off: "unsigned";
  - flip: one byte of an unsigned message in the middle flipped (YADIFA
    signs every 99th message): "bad MAC" at the next signed one;
  - flip-signed: the same in the first signed message after the first: "bad MAC";
  - drop-last: the TSIG record of the last message taken off: "unsigned";
  - unsigned-100: the TSIG records of 100 messages in a row taken off:
    "unsigned run";
  - resign-99: 99 messages in a row left unsigned and the rest signed again
    by the proxy with the key, chained over them as RFC 8945 allows:
    status 1, the same file as with pass;
  - other-name: every message after the first signed again by the proxy,
    chained as the primary would, with the same secret under another key
    name (which only the record names, the MAC of a later message not
    covering it): "bad MAC";
  - end-unsigned: the rest signed again, the closing SOA's message left
    unsigned and a signed message with no records sent after it, so that
    the zone's end comes in a message no MAC covers before it is read:
    "unsigned".
Every failure gives the one TSIG line naming server, zone and reason,
status 2, and leaves the old zone byte for byte; no run leaves a
temporary file.

    tsig_proxy_test.py ZONEPULL SUPPORT_DIR
"""

import base64
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import tsig_wire as tw  # noqa: E402

ZONE = "proxy.example"
RECORDS = 300
LIFETIME = 120


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_frame(sock):
    n = struct.unpack("!H", read_exact(sock, 2))[0]
    return read_exact(sock, n)


def send_frame(sock, msg):
    sock.sendall(struct.pack("!H", len(msg)) + msg)


def change_stream(mode, key, messages):
    """The AXFR answer as the proxy sends it on."""
    out = list(messages)
    if mode in ("flip", "flip-signed"):
        signed = [i for i, m in enumerate(out) if tw.tsig_mac(m) is not None]
        k = signed[1] if mode == "flip-signed" else next(
            i for i in range(len(out) // 2, len(out)) if i not in signed)
        m = bytearray(out[k])
        m[len(tw.strip_tsig(out[k])) - 1] ^= 0x01
        out[k] = bytes(m)
    elif mode == "drop-last":
        out[-1] = tw.strip_tsig(out[-1])
    elif mode == "unsigned-100":
        for i in range(1, 101):
            out[i] = tw.strip_tsig(out[i])
    elif mode == "resign-99":
        signer = tw.Signer(key, tw.tsig_mac(out[0]), int(time.time()))
        signer.first = False
        for i in range(1, len(out)):
            bare = tw.strip_tsig(out[i])
            out[i] = signer.skip(bare) if i <= 99 else signer.sign(bare)
    elif mode == "other-name":
        other = tw.Key(key.algorithm + ":other.key:" + base64.b64encode(key.secret).decode())
        signer = tw.Signer(other, tw.tsig_mac(out[0]), int(time.time()))
        signer.first = False
        for i in range(1, len(out)):
            out[i] = signer.sign(tw.strip_tsig(out[i]))
    elif mode == "end-unsigned":
        signer = tw.Signer(key, tw.tsig_mac(out[0]), int(time.time()))
        signer.first = False
        for i in range(1, len(out) - 1):
            out[i] = signer.sign(tw.strip_tsig(out[i]))
        last = tw.strip_tsig(out[-1])
        out[-1] = signer.skip(last)
        no_records = last[:6] + struct.pack("!HHH", 0, 0, 0) + last[12:tw.records(last)[0][0]]
        out.append(signer.sign(no_records))
    return out


class Proxy:
    """Takes one connection of zonepull's, relays it to the primary."""

    def __init__(self, upstream_port, mode, key):
        self.upstream_port, self.mode, self.key = upstream_port, mode, key
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(LIFETIME)
        self.port = self.listener.getsockname()[1]
        self.error = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            client, _ = self.listener.accept()
            client.settimeout(30)
            upstream = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=30)
            with client, upstream:
                while True:
                    try:
                        query = read_frame(client)
                    except (EOFError, OSError):
                        return
                    send_frame(upstream, query)
                    qtype = struct.unpack("!H", query[query.index(b"\0", 12) + 1:][:2])[0]
                    if qtype != 252:
                        answer = read_frame(upstream)
                        if self.mode == "unsigned-soa":
                            answer = tw.strip_tsig(answer)
                        send_frame(client, answer)
                        continue
                    messages, soas = [], 0
                    while soas < 2:
                        msg = read_frame(upstream)
                        messages.append(msg)
                        soas += tw.answer_types(msg).count(6)
                    try:
                        for msg in change_stream(self.mode, self.key, messages):
                            send_frame(client, msg)
                    except (ConnectionResetError, BrokenPipeError):
                        return  # zonepull gave up at a bad message, the rest unread
                    if self.mode in ("drop-last",):
                        return  # the stream ends on the unsigned message
        except Exception as e:  # reported by the test
            self.error = repr(e)
        finally:
            self.listener.close()


def main():
    program, support = sys.argv[1], sys.argv[2]
    failures = []
    work = tempfile.mkdtemp(prefix="zp_tsig_proxy_")
    primary = os.path.join(work, "primary")
    try:
        secret = base64.b64encode(os.urandom(32)).decode()
        key_line = "hmac-sha256:xfr.key:" + secret
        key = tw.Key(key_line)
        with open(os.path.join(work, "source.zone"), "w") as f:
            subprocess.run(["/usr/bin/python3", os.path.join(support, "gen_zone.py"), ZONE,
                            str(RECORDS), "2026122301"], stdout=f, check=True)
        env = dict(os.environ, YADIFA_LIFETIME=str(LIFETIME), YADIFA_TSIG_KEY=key_line)
        port = int(subprocess.run(["bash", os.path.join(support, "yadifa.sh"), "start", primary,
                                   ZONE, os.path.join(work, "source.zone")],
                                  env=env, stdout=subprocess.PIPE, check=True, text=True).stdout)
        key_file = os.path.join(work, "key")
        with open(key_file, "w") as f:
            f.write(key_line + "\n")
        os.chmod(key_file, 0o600)
        etc = os.path.join(work, "etc")
        os.mkdir(etc)
        zone_file = os.path.join(work, ZONE + ".db")
        expected = None

        def pull(mode):
            with open(zone_file, "wb") as f:
                f.write(b"old zone\n")
            proxy = Proxy(port, mode, key)
            run_env = {k: v for k, v in os.environ.items() if not k.startswith("ZONEPULL_")}
            run_env.update(ETC=etc, ZONEPULL_TSIG_KEY=key_file, ZONEPULL_TIMEOUT="10")
            done = subprocess.run([program, "-z", ZONE, "-f", zone_file, "-p", str(proxy.port),
                                   "127.0.0.1"], env=run_env, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=60)
            proxy.thread.join(30)
            if proxy.error:
                failures.append(f"{mode}: proxy: {proxy.error}")
            if any(n.startswith("NSXX") for n in os.listdir(etc)):
                failures.append(f"{mode}: temporary file left")
            with open(zone_file, "rb") as f:
                return done.returncode, done.stderr, f.read()

        for mode in ("pass", "resign-99"):
            status, stderr, content = pull(mode)
            if status != 1:
                failures.append(f"{mode}: status {status}, want 1: {stderr!r}")
            if expected is None:
                expected = content
                served = subprocess.run(["kdig", "@127.0.0.1", "-p", str(port), "-y", key_line,
                                         "+tcp", ZONE, "AXFR"], capture_output=True, text=True)
                with open(os.path.join(work, "kdig.txt"), "w") as f:
                    f.write(served.stdout)
                records = subprocess.run(
                    ["/usr/bin/python3", os.path.join(support, "zone_records.py"), "--written-types",
                     "kdig", os.path.join(work, "kdig.txt")], capture_output=True, text=True).stdout
                pulled = subprocess.run(
                    ["/usr/bin/python3", os.path.join(support, "zone_records.py"), "master",
                     zone_file, ZONE], capture_output=True, text=True).stdout
                if len(records.splitlines()) < RECORDS or records != pulled:
                    failures.append(f"{mode}: the file differs from what kdig -y pulls")
            elif content != expected:
                failures.append(f"{mode}: the file differs from the one passed unchanged")

        for mode, reason in (("unsigned-soa", "unsigned"), ("flip", "bad MAC"), ("flip-signed", "bad MAC"), ("drop-last", "unsigned"),
                             ("unsigned-100", "unsigned run"), ("other-name", "bad MAC"),
                             ("end-unsigned", "unsigned")):
            status, stderr, content = pull(mode)
            line = f"TSIG failed from 127.0.0.1, zone {ZONE}: {reason}"
            if status != 2:
                failures.append(f"{mode}: status {status}, want 2: {stderr!r}")
            if line not in stderr.splitlines():
                failures.append(f"{mode}: no line {line!r}: {stderr!r}")
            if content != b"old zone\n":
                failures.append(f"{mode}: the old zone changed")
    finally:
        subprocess.run(["bash", os.path.join(support, "yadifa.sh"), "stop", primary],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    print(f"{len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
