#!/usr/bin/env python3
"""A full disk, played by a file size limit on the running server (prlimit --fsize; the
database is opened through the Firebird server, whose writes the limit does not touch): the
logs must say that they stopped and started again and how many lines were lost, passages
must go on, and a shutdown whose settings file cannot be written must still send "SD" to
every terminal and end with a non-zero exit code. Needs the Firebird server
(KVT_FB_SERVER_PASSWORD) and prlimit; skipped without them."""
import os
import re
import shutil
import subprocess
import sys
import threading

from faultlib import SKIP, Checks, Server, need_fb_server, passages, registered, wait_until

TERMINALS = int(os.environ.get("KVT_DISK_TERMINALS", "50"))
ROUNDS = int(os.environ.get("KVT_DISK_ROUNDS", "30"))


def fsize(pid, limit):
    # the soft limit only: raising it again needs no privilege
    subprocess.run(["prlimit", f"--pid={pid}", f"--fsize={limit}:"], check=True)


need_fb_server()
if not shutil.which("prlimit"):
    print("SKIP: prlimit is not installed")
    sys.exit(SKIP)
checks = Checks()
s = Server(log_client_core=True, db_server_port=3050).start()
try:
    terms = registered(s.port, 1000, TERMINALS)
    fsize(s.server_pid(), 1)  # every log file is longer than that: no append succeeds
    answered = passages(terms, "plny disk", ROUNDS)  # plenty of lines for both batched logs
    checks.check("passages answered while nothing could be written",
                 answered == ROUNDS * len(terms), f"{answered}/{ROUNDS * len(terms)}")

    def reports(text):
        return [l for l in s.stderr().splitlines() if text in l]

    stops = wait_until(lambda: reports("cannot be written"), 10)
    for l in stops:
        print("  ", l)
    checks.check("a log says that it stopped", len(stops) >= 1, f"{len(stops)} report(s)")
    fsize(s.server_pid(), "unlimited")
    passages(terms, "zase misto", ROUNDS)
    again = wait_until(lambda: reports("written again"), 10)
    for l in again:
        print("  ", l)
    checks.check("a log says that it works again", len(again) >= 1, f"{len(again)} report(s)")
    checks.check("the log that works again tells how many lines were lost",
                 any(re.search(r"written again; \d+ lines? were lost", l) for l in again),
                 again[0] if again else "no report")
    window = wait_until(lambda: s.stdout_lines("cannot be written") +
                        s.stdout_lines("written again"), 10)
    checks.check("the same lines reach the window's log", len(window) >= 2,
                 f"{len(window)} line(s)")

    # Shutdown with nothing writable: the settings file cannot be saved.
    fsize(s.server_pid(), 1)
    got = []

    def collect(t):
        f = t.read_cmd("SD", 30)
        if f and f[0] == "SD":
            got.append(t)

    threads = [threading.Thread(target=collect, args=(t,)) for t in terms]
    for th in threads:
        th.start()
    rc, took = s.stop()
    for th in threads:
        th.join()
    print(f"shutdown with the settings file unwritable: exit code {rc} after {took:.2f} s")
    checks.check("every terminal got SD", len(got) == len(terms), f"{len(got)}/{len(terms)}")
    checks.check("the exit code is not 0", rc != 0, f"exit code {rc}")
    tail = [l for l in s.stderr().splitlines() if "settings file" in l]
    checks.check("stderr tells why", bool(tail), tail[-1] if tail else "nothing")
finally:
    s.cleanup()
checks.exit()
