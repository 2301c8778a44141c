#!/usr/bin/env python3
"""A terminal that sends but never reads, with planned events queued for it, beside 20
healthy ones: new terminals must still be served at once, the stalled link must end, every
event that could not go out must leave a red line, and SIGTERM must bring "SD" to the
healthy ones quickly."""
import os
import threading
import time

from faultlib import Server, Terminal, answered_within, registered

# Big events, several MB of them: less fits in what the kernel buffers for the link, and no
# write would fail.
EVENTS = int(os.environ.get("KVT_FAULT_EVENTS", "3000"))
s = Server().start()
try:
    healthy = registered(s.port, 1000, 20)
    stalled = Terminal(s.port, 4000, rcvbuf=2048)
    stalled.send("PR", "nectu")
    time.sleep(0.5)
    big = "x" * 980
    s.sql("".join(f"INSERT INTO system_planovane_udalosti (device_id, cmd, data) "
                  f"VALUES (4000, 'ZP', 'udalost {i} {big}');\n" for i in range(EVENTS))
          + "COMMIT;")
    t0 = time.time()
    worst = 0.0
    n = 0
    while time.time() - t0 < 8:
        dt, f = answered_within(s.port, 2000 + n)
        worst = max(worst, dt)
        n += 1
        time.sleep(0.1)
    print(f"new terminals while the stalled one has events queued: {n}, worst answer "
          f"{worst * 1000:.0f} ms")
    left = s.scalar("SELECT COUNT(*) FROM system_planovane_udalosti "
                    "WHERE device_id = 4000 AND fetched_at IS NULL")
    errors = s.file("errorlog.txt")
    red = errors.count("nebyla dorucena")
    print(f"events: {EVENTS} queued, {left} still waiting in the database, "
          f"{red} red error-log lines for events fetched but not delivered, "
          f"{EVENTS - int(left) - red} unaccounted (delivered before the link filled)")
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
    last_sd = max(got_sd) - t_term if got_sd else float("nan")
    print(f"SIGTERM: exit code {rc} after {took:.2f} s; {len(got_sd)}/20 healthy terminals got "
          f"SD, the last {last_sd:.2f} s after the signal")
    out = s.file("stdout.txt")
    print("stalled link ended by a failed write:",
          "yes" if "Write timed out" in out + s.file("device_log.txt") else "no")
finally:
    s.cleanup()
