#!/usr/bin/env python3
"""A full disk, played by a file size limit on the running server (prlimit --fsize; the
database is opened through the Firebird server, whose writes the limit does not touch): the
logs must say that they stopped and started again and how many lines were lost, passages
must go on, and a shutdown whose settings file cannot be written must still send "SD" to
every terminal and end with a non-zero exit code."""
import subprocess
import threading
import time

from faultlib import Server, passages, registered


def fsize(pid, limit):
    # the soft limit only: raising it again needs no privilege
    subprocess.run(["prlimit", f"--pid={pid}", f"--fsize={limit}:"], check=True)


s = Server(log_client_core=True, db_server_port=3050).start()
try:
    terms = registered(s.port, 1000, 50)
    fsize(s.server_pid(), 1)  # every log file is longer than that: no append succeeds
    answered = passages(terms, "plny disk", 30)  # plenty of lines for both batched logs
    print(f"passages answered while nothing could be written: {answered}/{30 * len(terms)}")
    time.sleep(1)
    err = s.stderr()
    stops = [l for l in err.splitlines() if "cannot be written" in l]
    print("reports of a log that stopped:", len(stops))
    for l in stops:
        print("  ", l)
    fsize(s.server_pid(), "unlimited")
    passages(terms, "zase misto", 30)
    time.sleep(1)
    err = s.stderr()
    again = [l for l in err.splitlines() if "written again" in l]
    print("reports of a log that works again:", len(again))
    for l in again:
        print("  ", l)
    window = [l for l in s.file("stdout.txt").splitlines()
              if "cannot be written" in l or "written again" in l]
    print("the same lines in the window's log:", len(window))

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
    print(f"shutdown with the settings file unwritable: exit code {rc} after {took:.2f} s, "
          f"{len(got)}/{len(terms)} terminals got SD")
    tail = [l for l in s.stderr().splitlines() if "settings file" in l]
    print("stderr tells why:", tail[-1] if tail else "nothing")
finally:
    s.cleanup()
