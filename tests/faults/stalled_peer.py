#!/usr/bin/env python3
"""A terminal that sends but never reads, with planned events queued for it, beside 20
healthy ones: new terminals must still be served at once (KVT_STALL_MAX_MS, 1000 ms), the
stalled link must end by a failed write, every event that could not go out must leave a red
line, and SIGTERM must bring "SD" to the healthy ones quickly (KVT_STALL_SD_MAX_S, 5 s)."""
import os
import threading
import time

from faultlib import Checks, Server, Terminal, answered_within, registered, wait_until

# Big events, several MB of them: less fits in what the kernel buffers for the link, and no
# write would fail.
EVENTS = int(os.environ.get("KVT_FAULT_EVENTS", "3000"))
HEALTHY = int(os.environ.get("KVT_STALL_HEALTHY", "20"))
MAX_MS = float(os.environ.get("KVT_STALL_MAX_MS", "1000"))
SD_MAX_S = float(os.environ.get("KVT_STALL_SD_MAX_S", "5"))
checks = Checks()
s = Server().start()
try:
    healthy = registered(s.port, 1000, HEALTHY)
    stalled = Terminal(s.port, 4000, rcvbuf=2048)
    stalled.send("PR", "nectu")
    # registered once its first passage is journaled
    checks.check("the stalled terminal registers", wait_until(
        lambda: int(s.scalar("SELECT COUNT(*) FROM system_prechody WHERE device_id = 4000")),
        30, step=0.1))
    big = "x" * 980
    s.sql("".join(f"INSERT INTO system_planovane_udalosti (device_id, cmd, data) "
                  f"VALUES (4000, 'ZP', 'udalost {i} {big}');\n" for i in range(EVENTS))
          + "COMMIT;")

    def link_ended():
        return "Write timed out" in s.file("stdout.txt") + s.file("device_log.txt")

    # New terminals, one after the other, until the stalled link has ended.
    t0 = time.time()
    worst = 0.0
    n = 0
    failed = 0
    while time.time() - t0 < 60:
        dt, f = answered_within(s.port, 2000 + n)
        worst = max(worst, dt)
        failed += 0 if f and f[0] == "OK" else 1
        n += 1
        if link_ended() and n >= 10:
            break
    checks.check("the stalled link ends by a failed write", link_ended())
    checks.check("every new terminal is answered OK", failed == 0, f"{failed} of {n} not")
    checks.check(f"new terminals are answered within {MAX_MS:.0f} ms while the stalled one "
                 "has events queued", worst * 1000 <= MAX_MS,
                 f"{n} terminals, worst {worst * 1000:.0f} ms")

    def red_lines():
        return s.file("errorlog.txt").count("nebyla dorucena")

    left = int(s.scalar("SELECT COUNT(*) FROM system_planovane_udalosti "
                        "WHERE device_id = 4000 AND fetched_at IS NULL"))
    red = wait_until(red_lines, 10)
    print(f"events: {EVENTS} queued, {left} still waiting in the database, "
          f"{red} red error-log lines for events fetched but not delivered, "
          f"{EVENTS - left - red} delivered before the link filled")
    checks.check("events that could not go out leave red lines", red >= 1, f"{red}")
    checks.check("no event is counted twice", EVENTS - left - red >= 0,
                 f"{EVENTS - left - red} delivered")
    got_sd = []

    def collect(t):
        f = t.read_cmd("SD", 60)
        if f and f[0] == "SD":
            got_sd.append(time.time())

    threads = [threading.Thread(target=collect, args=(t,)) for t in healthy]
    for th in threads:
        th.start()
    t_term = time.time()
    rc, took = s.stop()
    for th in threads:
        th.join()
    last_sd = max(got_sd) - t_term if got_sd else float("inf")
    print(f"SIGTERM: exit code {rc} after {took:.2f} s")
    checks.check("SIGTERM ends the server with exit code 0", rc == 0, f"exit code {rc}")
    checks.check(f"every healthy terminal gets SD", len(got_sd) == len(healthy),
                 f"{len(got_sd)}/{len(healthy)}")
    checks.check(f"the last SD comes within {SD_MAX_S:g} s of the signal", last_sd <= SD_MAX_S,
                 f"{last_sd:.2f} s")
finally:
    s.cleanup()
checks.exit()
