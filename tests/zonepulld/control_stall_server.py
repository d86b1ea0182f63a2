#!/usr/bin/python3
"""Control sockets that never let a reload finish, for zonepulld's tests.

    control_stall_server.py DIR LIFETIME

Listens on DIR/silent.ctl, which takes every connection and its request
and never answers, and on DIR/trickle.ctl, which answers a byte a second
and never ends: the start of a Knot data item of 65,535 bytes, then filler,
so that a reader of Knot's protocol keeps waiting for the rest. Writes
DIR/ready once both listen; ends after LIFETIME seconds, whatever is open.
"""

import os
import socket
import sys
import threading
import time


def silent(conn):
    with conn:
        while conn.recv(4096):
            pass


def trickle(conn):
    with conn:
        data = b"\x01\x10\xff\xff" + b"x" * 65535
        for i in range(len(data)):
            try:
                conn.send(data[i:i + 1])
            except OSError:
                return
            time.sleep(1)


def serve(path, handler):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=handler, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()


def main():
    directory, lifetime = sys.argv[1], float(sys.argv[2])
    serve(os.path.join(directory, "silent.ctl"), silent)
    serve(os.path.join(directory, "trickle.ctl"), trickle)
    open(os.path.join(directory, "ready"), "w").close()
    time.sleep(lifetime)
    return 0


if __name__ == "__main__":
    sys.exit(main())
