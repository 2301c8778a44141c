#!/usr/bin/env python3
"""Connect, register, close, again and again: the server's RSS after each round, to tell
steady growth (a leak) from growth that levels off (the allocator's arenas filling).
RSS is split into anonymous memory (the heap, the engine's pools, thread stacks) and file
pages (the libraries and the database file that the engine maps). With gdb installed, each
round also asks glibc for its totals (malloc_stats, printed on the server's stderr): bytes in
use against bytes taken from the system tell a leak from memory the allocator keeps.

Passes when every cycle is answered, every round's connections end (their disconnect
handlers have run) and the rounds after the first grow by less than KVT_CHURN_MAX_BYTES bytes
a cycle at their median: a leak grows in every round, while the allocator or the engine taking
a block once (a new arena, a cache page) is a single step in one round."""
import os
import shutil
import statistics
import subprocess

from faultlib import Checks, Server, Terminal, wait_until

ROUNDS = int(os.environ.get("KVT_CHURN_ROUNDS", "5"))
PER_ROUND = int(os.environ.get("KVT_CHURN_CYCLES", "3000"))
MAX_BYTES = float(os.environ.get("KVT_CHURN_MAX_BYTES", "1024"))
GDB = os.environ.get("KVT_CHURN_GDB", "1") == "1"


def malloc_totals(server):
    """(in use, from the system) in bytes, from glibc's malloc_stats; None without gdb."""
    if not GDB or not shutil.which("gdb"):
        return None
    before = server.stderr().count("Total (incl. mmap):")
    subprocess.run(["gdb", "-p", str(server.server_pid()), "-batch", "-ex",
                    "call (void)malloc_stats()"], capture_output=True, timeout=60)
    wait_until(lambda: server.stderr().count("Total (incl. mmap):") > before, 5)
    err = server.stderr()
    totals = err[err.rfind("Total (incl. mmap):"):].splitlines()
    got = {l.split("=")[0].strip(): int(l.split("=")[1]) for l in totals if "bytes" in l}
    return got.get("in use bytes"), got.get("system bytes")


checks = Checks()
s = Server().start()
try:
    rss0, threads0 = s.rss_kb_threads()
    print(f"start: RSS {rss0 / 1024:.1f} MB, threads {threads0}")
    prev = rss0
    growth = []
    answered = 0
    for r in range(ROUNDS):
        for i in range(PER_ROUND):
            t = Terminal(s.port, 1000 + i % 6000)
            t.send("PR", "churn")
            f = t.read(10)
            answered += 1 if f and f[0] == "OK" else 0
            t.close()
        # every connection of the round has ended when its disconnect handler has run
        ended = wait_until(lambda: s.disconnects() >= 1 + (r + 1) * PER_ROUND, 60)
        st = s.status_kb()
        rss, threads = st["VmRSS"], st["Threads"]
        growth.append((rss - prev) * 1024 / PER_ROUND)
        print(f"round {r + 1}: {PER_ROUND} cycles, RSS {rss / 1024:.1f} MB "
              f"({growth[-1]:+.0f} bytes a cycle; anonymous "
              f"{st.get('RssAnon', 0) / 1024:.1f} MB, file {st.get('RssFile', 0) / 1024:.1f} MB), "
              f"threads {threads}")
        checks.check(f"round {r + 1}: every connection ended", ended)
        totals = malloc_totals(s)
        if totals and None not in totals:
            print(f"  malloc: {totals[0] / 1048576:.2f} MB in use, {totals[1] / 1048576:.2f} MB "
                  f"from the system; anonymous memory outside malloc "
                  f"{st.get('RssAnon', 0) / 1024 - totals[1] / 1048576:.1f} MB")
        prev = rss
    checks.check("every cycle answered OK", answered == ROUNDS * PER_ROUND,
                 f"{answered}/{ROUNDS * PER_ROUND}")
    # The first round fills the allocator's arenas and the engine's caches.
    settled = statistics.median(growth[1:] if len(growth) > 1 else growth)
    checks.check(f"the rounds after the first grow by less than {MAX_BYTES:.0f} bytes a cycle "
                 f"at their median", settled < MAX_BYTES, f"{settled:+.0f}")
finally:
    s.stop()
    s.cleanup()
checks.exit()
