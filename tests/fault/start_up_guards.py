#!/usr/bin/python3
"""What zonepull does before it asks a server, end to end against a scripted
primary on loopback.

Closed standard descriptors: zonepull is started with some of 0, 1 and 2
closed, in both profiles, against a primary whose transfer holds a record
outside the zone (so that zonepull has a line to write on stderr). The run
must end with status 1, the zone file must be exactly what a run with all
three open writes (no line of zonepull's in it), and the primary must get
nothing but the two queries.

The temporary file's directory: a directory owned by another user, one
writable by others without the sticky bit (as ETC, and as the current
directory when ETC is unset) must each be refused with one line naming the
directory, status 3, no server asked and no NSXX file made; a sticky
world-writable directory and the usual private one are used.

    start_up_guards.py ZONEPULL
"""

import os
import pwd
import subprocess
import sys

import faultlib as fl

ZONE = "sales.example"
SERIAL = 17
HUNG_AFTER = 20  # seconds


def transfer_records():
    records = fl.small_zone_records(ZONE, SERIAL)
    stray = fl.rr(fl.wire_name("elsewhere.example"), fl.T_A, 300, bytes([192, 0, 2, 50]))
    return records[:3] + [stray] + records[3:]


def primary():
    return fl.ScriptedPrimary(fl.soa_answer_frame(ZONE, SERIAL),
                              fl.transfer_frames(ZONE, transfer_records()))


def closing(fds):
    def close_them():
        for fd in fds:
            os.close(fd)
    return close_them


def pull(program, work, env, closed=(), extra_args=(), cwd=None):
    """One run against a fresh primary; gives (status, stderr or None when 2
    was closed, the primary)."""
    server = primary()
    argv = [program, *extra_args, *fl.zonepull_command(program, ZONE, work, server.port,
                                                       serial=SERIAL - 1)[1:]]
    capture = 2 not in closed
    env = dict(env, ZONEPULL_TIMEOUT="5")
    try:
        proc = subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE if capture else subprocess.DEVNULL,
                              preexec_fn=closing(closed), timeout=HUNG_AFTER)
    except subprocess.TimeoutExpired:
        return None, "(still running after %d s)" % HUNG_AFTER, server
    finally:
        server.join()
    err = proc.stderr.decode(errors="replace") if capture else None
    return proc.returncode, err, server


def check_closed_descriptors(program, failures):
    rows = [
        ("2 closed", (2,), ()),
        ("1 and 2 closed", (1, 2), ()),
        ("0 to 2 closed", (0, 1, 2), ()),
        ("0 to 2 closed, -d 1 with a trace file", (0, 1, 2), ("-d", "1", "-t", "TRACE")),
    ]
    for profile in ("seed", "modern"):
        for name, closed, extra in rows:
            label = f"{profile}, {name}"
            reference, work = fl.Workdir(), fl.Workdir()
            try:
                args = [work.path + "/trace" if a == "TRACE" else a for a in extra]
                ref_args = [reference.path + "/trace" if a == "TRACE" else a for a in extra]
                env = {"ZONEPULL_PROFILE": profile}
                status, err, _ = pull(program, reference, fl.zonepull_env(reference, env),
                                      extra_args=ref_args)
                if status != 1 or "outside the zone not written" not in err:
                    failures.add(f"{label}: reference run gave {status}, {err!r}")
                    continue
                status, _, server = pull(program, work, fl.zonepull_env(work, env),
                                         closed=closed, extra_args=args)
                if status != 1:
                    failures.add(f"{label}: status {status}, want 1")
                zone = work.zone_bytes()
                if zone != reference.zone_bytes():
                    failures.add(f"{label}: zone file differs from the reference: {zone[:200]!r}")
                if server.qtypes != [fl.T_SOA, fl.T_AXFR]:
                    failures.add(f"{label}: primary got queries {server.qtypes}")
                if server.after_queries:
                    failures.add(f"{label}: primary got more than the queries: "
                                 f"{server.after_queries[:200]!r}")
            finally:
                reference.close()
                work.close()


def check_temp_directories(program, failures):
    def planted_foreign(path):
        os.chown(path, pwd.getpwnam("nobody").pw_uid, -1)
        os.chmod(path, 0o755)

    refused = [
        ("owned by another user", planted_foreign, "owned by another user"),
        ("mode 0777", lambda p: os.chmod(p, 0o777),
         "writable by group or others without the sticky bit"),
        ("mode 0770", lambda p: os.chmod(p, 0o770),
         "writable by group or others without the sticky bit"),
    ]
    accepted = [
        ("sticky, mode 1777", lambda p: os.chmod(p, 0o1777)),
        ("private, mode 0700", lambda p: os.chmod(p, 0o700)),
        ("usual, mode 0755", lambda p: os.chmod(p, 0o755)),
    ]
    root = os.geteuid() == 0
    for name, plant, reason in refused:
        if plant is planted_foreign and not root:
            if os.environ.get("CI"):
                failures.add(f"{name}: needs root to plant a directory owned by another user")
            else:
                print(f"not run here (needs root): {name}")
            continue
        for as_cwd in (False, True):
            label = f"{name}{' (current directory, ETC unset)' if as_cwd else ''}"
            work = fl.Workdir()
            try:
                plant(work.etc)
                env = fl.zonepull_env(work, {"ZONEPULL_PROFILE": "seed"})
                if as_cwd:
                    del env["ETC"]
                status, err, server = pull(program, work, env, cwd=work.etc if as_cwd else None)
                shown = "." if as_cwd else work.etc
                want = f"zonepull: temporary directory {shown}: {reason}\n"
                if status != 3 or err != want:
                    failures.add(f"{label}: status {status}, stderr {err!r}; want 3, {want!r}")
                if server.qtypes:
                    failures.add(f"{label}: a server was asked: {server.qtypes}")
                if work.temp_files():
                    failures.add(f"{label}: temporary files made: {work.temp_files()}")
                if work.zone_bytes() != work.old_zone:
                    failures.add(f"{label}: the zone file changed")
            finally:
                os.chmod(work.etc, 0o700)
                work.close()
    for name, plant in accepted:
        work = fl.Workdir()
        try:
            plant(work.etc)
            status, err, _ = pull(program, work, fl.zonepull_env(work))
            zone = work.zone_bytes() or b""
            if status != 1 or b"printserver" not in zone:
                failures.add(f"{name}: status {status}, stderr {err!r}; want 1 and the zone")
            if work.temp_files():
                failures.add(f"{name}: temporary files left: {work.temp_files()}")
        finally:
            work.close()


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    failures = fl.Failures("start_up_guards")
    program = os.path.abspath(argv[1])
    check_closed_descriptors(program, failures)
    check_temp_directories(program, failures)
    return failures.report()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
