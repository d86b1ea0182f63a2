#!/usr/bin/python3
"""SIGTERM, SIGINT and SIGHUP at the start, in the middle and at the end of
a transfer of 200,000 records.

A loopback primary sends the SOA answer, reads the AXFR query and sends the
transfer in chunks. At the chosen point it stops sending, signals zonepull
and waits for it to end: at the start before any record, in the middle
after half of the records, at the end with everything but the closing SOA
sent. zonepull must end by that signal, leave no NSXX file behind, and
leave the old zone file byte for byte as it was. A SIGHUP that zonepull
inherited as ignored changes nothing.

    signal_transfer.py ZONEPULL
"""

import functools
import signal
import socket
import subprocess
import sys
import threading
import time

import faultlib as fl

ZONE = "big.example"
SERIAL = 2
RECORDS = 200_000
CHUNKS = 20
# Where the primary stops and signals: the number of chunks sent before it.
POINTS = {"start": 0, "middle": CHUNKS // 2, "end": CHUNKS}
SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


class SignallingPrimary:
    """Serves one transfer and, after `stop_after` chunks, calls `act` (which
    signals the client and waits for its end) before it sends the rest."""

    def __init__(self, soa_part, chunks, stop_after, act):
        self.soa_part, self.chunks, self.stop_after, self.act = soa_part, chunks, stop_after, act
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(fl.SERVER_LIFETIME)
        self.port = self.listener.getsockname()[1]
        self.acted = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn = self.listener.accept()[0]
        except OSError:
            return
        finally:
            self.listener.close()
        conn.settimeout(fl.SERVER_LIFETIME)
        try:
            fl.read_query(conn)
            conn.sendall(self.soa_part)
            if fl.read_query(conn) != fl.T_AXFR:
                return
            for index, chunk in enumerate(self.chunks):
                if index == self.stop_after:
                    self.acted = True
                    self.act()
                conn.sendall(chunk)
        except OSError:
            pass
        finally:
            conn.close()

    def join(self):
        self.thread.join(fl.SERVER_LIFETIME + 5)


def one_run(program, soa_part, chunks, point, signum, failures):
    work = fl.Workdir()
    where = f"{signal.Signals(signum).name} at the {point}"
    seen = {}
    proc = None

    def act():
        # The temporary file exists and holds what has come so far.
        time.sleep(0.2)
        seen["temp"] = work.temp_files()
        proc.send_signal(signum)
        proc.wait(60)

    primary = SignallingPrimary(soa_part, chunks, POINTS[point], act)
    try:
        proc = subprocess.Popen(fl.zonepull_command(program, ZONE, work, primary.port, serial=1),
                                env=fl.zonepull_env(work), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _, err = proc.communicate(timeout=90)
        primary.join()
        if not primary.acted:
            failures.add(f"{where}: zonepull ended (status {proc.returncode}) before the signal; "
                         f"stderr {err.decode(errors='replace')!r}")
            return
        if proc.returncode != -signum:
            failures.add(f"{where}: status {proc.returncode}, not the signal")
        if len(seen.get("temp", [])) != 1:
            failures.add(f"{where}: {len(seen.get('temp', []))} temporary files before the signal")
        if work.temp_files():
            failures.add(f"{where}: left {work.temp_files()}")
        if work.zone_bytes() != work.old_zone:
            failures.add(f"{where}: the old zone file changed or went")
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        work.close()


def ignored_run(program, soa_part, chunks, failures):
    """A SIGHUP that was ignored when zonepull started (as under nohup) stays
    ignored: the transfer goes on and the new zone is put in place."""
    work = fl.Workdir()
    proc = None
    primary = SignallingPrimary(soa_part, chunks, POINTS["middle"],
                                lambda: proc.send_signal(signal.SIGHUP))
    try:
        proc = subprocess.Popen(fl.zonepull_command(program, ZONE, work, primary.port, serial=1),
                                env=fl.zonepull_env(work), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        status = proc.wait(90)
        primary.join()
        zone = work.zone_bytes()
        if not primary.acted or status != 1 or zone is None or zone.count(b"\tA\t") != RECORDS - 2:
            failures.add(f"ignored SIGHUP: status {status}, signalled {primary.acted}, "
                         f"zone {'missing' if zone is None else len(zone)} bytes")
        if work.temp_files():
            failures.add(f"ignored SIGHUP: left {work.temp_files()}")
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        work.close()


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    program = argv[1]
    soa_part = fl.soa_answer_frame(ZONE, SERIAL)
    records = fl.big_zone_records(ZONE, SERIAL, RECORDS)
    # The last chunk is the closing SOA alone, so that "end" holds it back.
    body = fl.transfer_frames(ZONE, records[:-1])
    closing = fl.transfer_frames(ZONE, records[-1:])
    size = len(body) // CHUNKS + 1
    chunks = [body[i:i + size] for i in range(0, len(body), size)] + [closing]
    assert len(chunks) == CHUNKS + 1
    print(f"{len(body) + len(closing)} bytes in the transfer, {len(chunks)} chunks")
    failures = fl.Failures("signal_transfer")
    runs = [(point, signum) for point in POINTS for signum in SIGNALS]
    calls = [functools.partial(one_run, program, soa_part, chunks, point, signum, failures)
             for point, signum in runs]
    calls.append(functools.partial(ignored_run, program, soa_part, chunks, failures))
    fl.run_all(calls, failures, workers=5)
    print(f"{len(runs) + 1} runs")
    return failures.report()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
