#!/usr/bin/env python3
"""2,000 connections that never send a byte, then a real terminal: how long until it is
answered, and what the silent ones cost. Then the limit on unregistered connections."""
import socket
import time

from faultlib import Server, answered_within

N = 2000
s = Server().start()
try:
    rss0, thr0 = s.rss_kb_threads()
    silent = []
    t0 = time.time()
    for _ in range(N):
        silent.append(socket.create_connection(("127.0.0.1", s.port)))
    time.sleep(2)
    rss1, thr1 = s.rss_kb_threads()
    print(f"{N} silent connections opened in {time.time() - t0:.2f} s")
    print(f"server: RSS {rss0 // 1024} -> {rss1 // 1024} MB "
          f"({(rss1 - rss0) / N:.1f} kB each), threads {thr0} -> {thr1}")
    times = []
    for i in range(5):
        dt, f = answered_within(s.port, 1 + i)
        times.append(dt)
        print(f"real terminal {1 + i}: answered {f} after {dt * 1000:.0f} ms")
    print(f"worst answer with {N} silent connections: {max(times) * 1000:.0f} ms "
          f"(target 1000 ms)")
    for c in silent:
        c.close()
finally:
    rc, dt = s.stop()
    s.cleanup()

# The limits: 100 unregistered at most.
s = Server(settings="MaxUnregistered=100\nMaxConnections=150\n").start()
try:
    silent = [socket.create_connection(("127.0.0.1", s.port)) for _ in range(130)]
    time.sleep(1.5)
    closed = 0
    for c in silent:
        c.settimeout(0.05)
        try:
            if c.recv(1) == b"":
                closed += 1
        except socket.timeout:
            pass
        except OSError:
            closed += 1
    out = open(s.home + "/stdout.txt", errors="replace").read()
    lines = [l for l in out.splitlines() if "Connection refused from ip" in l]
    print(f"MaxUnregistered=100: of 130 silent connections {closed} were refused at once; "
          f"{len(lines)} log line(s), e.g.: {lines[0].split(' :: ', 1)[-1] if lines else '-'}")
    dt, f = answered_within(s.port, 7)
    print(f"while the unregistered limit is reached, a new terminal gets {f}")
finally:
    s.stop()
    s.cleanup()
