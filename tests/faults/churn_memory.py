#!/usr/bin/env python3
"""Connect, register, close, again and again: the server's RSS after each round, to tell
steady growth (a leak) from growth that levels off (the allocator's arenas filling)."""
import os
import time

from faultlib import Server, Terminal

ROUNDS = int(os.environ.get("KVT_CHURN_ROUNDS", "5"))
PER_ROUND = int(os.environ.get("KVT_CHURN_CYCLES", "3000"))

s = Server().start()
try:
    rss0, _ = s.rss_kb_threads()
    print(f"start: RSS {rss0 / 1024:.1f} MB")
    prev = rss0
    for r in range(ROUNDS):
        for i in range(PER_ROUND):
            t = Terminal(s.port, 1000 + i % 6000)
            t.send("PR", "churn")
            t.read(10)
            t.close()
        time.sleep(3)  # let the disconnects finish
        rss, threads = s.rss_kb_threads()
        print(f"round {r + 1}: {PER_ROUND} cycles, RSS {rss / 1024:.1f} MB "
              f"({(rss - prev) * 1024 / PER_ROUND:+.0f} bytes a cycle), threads {threads}")
        prev = rss
finally:
    s.stop()
    s.cleanup()
