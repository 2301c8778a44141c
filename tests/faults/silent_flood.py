#!/usr/bin/env python3
"""KVT_FLOOD_SILENT (2,000) connections that never send a byte, then real terminals: each
must be answered within KVT_FLOOD_MAX_MS (1000 ms), and the figures say what the silent ones
cost. Then the limit on unregistered connections: of 130 silent connections with
MaxUnregistered=100 the 30 beyond it are refused at once with few log lines, and a new
terminal is refused too while the limit is reached."""
import os
import socket
import time

from faultlib import Checks, Server, answered_within, wait_until

N = int(os.environ.get("KVT_FLOOD_SILENT", "2000"))
MAX_MS = float(os.environ.get("KVT_FLOOD_MAX_MS", "1000"))
checks = Checks()


def connects(server):
    return len(server.stdout_lines("zrTCPserver component Connect start"))


s = Server().start()
try:
    rss0, thr0 = s.rss_kb_threads()
    silent = []
    t0 = time.time()
    base = connects(s)
    for _ in range(N):
        silent.append(socket.create_connection(("127.0.0.1", s.port)))
    taken = wait_until(lambda: connects(s) >= base + N, 60)
    checks.check(f"all {N} silent connections are taken", taken)
    rss1, thr1 = s.rss_kb_threads()
    print(f"{N} silent connections opened in {time.time() - t0:.2f} s")
    print(f"server: RSS {rss0 // 1024} -> {rss1 // 1024} MB "
          f"({(rss1 - rss0) / N:.1f} kB each), threads {thr0} -> {thr1}")
    times = []
    for i in range(5):
        dt, f = answered_within(s.port, 1 + i)
        times.append(dt)
        checks.check(f"real terminal {1 + i} is answered OK", bool(f) and f[0] == "OK",
                     f"{f} after {dt * 1000:.0f} ms")
    checks.check(f"the worst answer beside {N} silent connections is within {MAX_MS:.0f} ms",
                 max(times) * 1000 <= MAX_MS, f"{max(times) * 1000:.0f} ms")
    for c in silent:
        c.close()
finally:
    s.stop()
    s.cleanup()

# The limits: 100 unregistered at most.
s = Server(settings="MaxUnregistered=100\nMaxConnections=150\n").start()
try:
    silent = [socket.create_connection(("127.0.0.1", s.port)) for _ in range(130)]
    for c in silent:
        c.setblocking(False)

    def refused():
        n = 0
        for c in silent:
            try:
                if c.recv(1, socket.MSG_PEEK) == b"":
                    n += 1
            except BlockingIOError:
                pass
            except OSError:
                n += 1
        return n

    closed = wait_until(lambda: refused() >= 30, 10, step=0.05) and refused()
    # The line is written by the main thread after the refusal: it may come a moment later.
    wait_until(lambda: s.stdout_lines("Connection refused from ip"), 5)
    lines = s.stdout_lines("Connection refused from ip")
    print("e.g.:", lines[0].split(" :: ", 1)[-1] if lines else "-")
    checks.check("MaxUnregistered=100: of 130 silent connections 30 are refused", closed == 30,
                 f"{closed} refused")
    checks.check("the refusals take few log lines", 1 <= len(lines) <= 5, f"{len(lines)} line(s)")
    try:
        dt, f = answered_within(s.port, 7)
    except OSError as e:  # refused before the frame went out
        f = ("closed", str(e))
    checks.check("while the unregistered limit is reached, a new terminal is refused",
                 f is None or f[0] == "closed", f"it got {f}")
finally:
    s.stop()
    s.cleanup()
checks.exit()
