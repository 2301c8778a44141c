#!/usr/bin/env python3
"""SIGTERM while the database has stopped answering, again and again: each run starts a
server on a fresh sample database on the Firebird server, reached through a relay of this
script; terminals register and make passages; the relay freezes (every socket stays open,
nothing moves); passages go on into the freeze; then SIGTERM. For each attachment setting
and each program (kvt-server, and kvt-server-desktop with its window on Qt's offscreen
platform). Pass conditions in every run:
- the program ends with status 0 within shutdownSeconds + 5 s;
- the closing passages it counts as cut ("Ukonceni :: cas vyprsel, nezapsanych pruchodu do
  databaze: N") are exactly the "SD" rows that the journal lacks once the relay thaws.
A run that does not end in time gets gdb attached, and every thread's stack is saved (thread
apply all bt) beside the run's files before it is killed.
Sizes: KVT_SF_RUNS (runs per setting and program, 3), KVT_SF_ATTACHMENTS ("0,8"),
KVT_SF_PROGRAMS ("server,desktop"), KVT_SF_TERMINALS (8), KVT_SF_SHUTDOWN_S (5),
KVT_SF_OPERATION_TIMEOUT (10). Needs the Firebird server (KVT_FB_SERVER_PASSWORD)."""
import os
import re
import signal
import threading
import time

from faultlib import BUILD, Checks, Relay, Server, Terminal, need_fb_server, wait_until

RUNS = int(os.environ.get("KVT_SF_RUNS", "3"))
ATTACHMENTS = [int(a) for a in os.environ.get("KVT_SF_ATTACHMENTS", "0,8").split(",")]
PROGRAMS = os.environ.get("KVT_SF_PROGRAMS", "server,desktop").split(",")
TERMINALS = int(os.environ.get("KVT_SF_TERMINALS", "8"))
SHUTDOWN_S = int(os.environ.get("KVT_SF_SHUTDOWN_S", "5"))
OP_TIMEOUT = int(os.environ.get("KVT_SF_OPERATION_TIMEOUT", "10"))
BINARIES = {"server": os.environ.get("KVT_SERVER", os.path.join(BUILD, "program", "kvt-server")),
            "desktop": os.environ.get("KVT_DESKTOP",
                                      os.path.join(BUILD, "ui", "kvt-server-desktop"))}
CUT = re.compile(r"nezapsanych pruchodu do databaze: (\d+)")
FIRST = 1000


def passer(port, ident, stop):
    """Makes a passage every 300 ms until told to stop or the link ends."""
    try:
        t = Terminal(port, ident, timeout=OP_TIMEOUT + 30)
    except OSError:
        return
    n = 0
    while not stop.is_set():
        n += 1
        try:
            t.send("PR", f"mraz {n}")
        except OSError:
            break
        f = t.read(OP_TIMEOUT + 30)
        if f is None or f[0] in ("closed", "SD"):
            break
        time.sleep(0.3)
    t.close()


def one_run(checks, program, attachments, n):
    relay = Relay(3050)
    relay.set_up(True)
    s = Server(db_server_port=relay.port,
               db_settings=f"operationTimeout={OP_TIMEOUT}\nshutdownSeconds={SHUTDOWN_S}\n"
                           f"attachments={attachments}\n")
    label = f"{program}, attachments={attachments}, run {n}"
    stop = threading.Event()
    threads = []
    try:
        # The desktop program with its window, on Qt's offscreen platform.
        s.start({"QT_QPA_PLATFORM": "offscreen"}, program=BINARIES[program],
                headless=program == "server")
        threads = [threading.Thread(target=passer, args=(s.port, FIRST + i, stop), daemon=True)
                   for i in range(TERMINALS)]
        for t in threads:
            t.start()
        wait_until(lambda: registered_rows(s) >= TERMINALS, 30, step=0.5)
        time.sleep(1.0)
        relay.freeze()
        time.sleep(2.0)  # passages go into the freeze and wait there
        rc, took = s.stop(signal.SIGTERM, timeout=SHUTDOWN_S + 5)
        stop.set()
        relay.thaw()
        # The server log, which both programs write (the desktop one shows its lines in the
        # window, not on standard output).
        cut = sum(int(m) for m in CUT.findall(s.file("server_log.txt")))
        sd = int(s.scalar(f"SELECT COUNT(*) FROM system_prechody WHERE cmd = 'SD' AND "
                          f"device_id BETWEEN {FIRST} AND {FIRST + TERMINALS - 1}"))
        reg = registered_rows(s)
        print(f"{label}: status {rc} after {took:.1f} s; registered {reg}, SD journaled {sd}, "
              f"counted as cut {cut}", flush=True)
        checks.check(f"{label}: status 0 within shutdownSeconds + 5 s", rc == 0 and
                     took <= SHUTDOWN_S + 5, f"status {rc}, {took:.1f} s")
        checks.check(f"{label}: the cut count is what the journal lacks", cut == reg - sd,
                     f"cut {cut}, lacking {reg - sd}")
    finally:
        stop.set()
        relay.thaw()
        for t in threads:
            t.join(5)
        s.cleanup()


def registered_rows(s):
    """Terminals the journal shows registered: each one's first passage is in it."""
    try:
        return int(s.scalar(f"SELECT COUNT(DISTINCT device_id) FROM system_prechody WHERE "
                            f"cmd = 'PR' AND device_id BETWEEN {FIRST} AND "
                            f"{FIRST + TERMINALS - 1}"))
    except RuntimeError:
        return -1


need_fb_server()
checks = Checks()
for attachments in ATTACHMENTS:
    for program in PROGRAMS:
        for n in range(1, RUNS + 1):
            one_run(checks, program, attachments, n)
checks.exit()
