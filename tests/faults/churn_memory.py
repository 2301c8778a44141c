#!/usr/bin/env python3
"""Connect, register, close, again and again: the server's RSS after each round, to tell
steady growth (a leak) from growth that levels off (the allocator's arenas filling).
RSS is split into anonymous memory (the heap, the engine's pools, thread stacks) and file
pages (the libraries and the database file that the engine maps). With gdb installed, each
round also asks glibc for its totals (malloc_stats, printed on the server's stderr): bytes in
use against bytes taken from the system tell a leak from memory the allocator keeps."""
import os
import shutil
import subprocess
import time

from faultlib import Server, Terminal

ROUNDS = int(os.environ.get("KVT_CHURN_ROUNDS", "5"))
PER_ROUND = int(os.environ.get("KVT_CHURN_CYCLES", "3000"))



def malloc_totals(server):
    """(in use, from the system) in bytes, from glibc's malloc_stats; None without gdb."""
    if not shutil.which("gdb"):
        return None
    subprocess.run(["gdb", "-p", str(server.server_pid()), "-batch", "-ex",
                    "call (void)malloc_stats()"], capture_output=True, timeout=60)
    time.sleep(0.5)
    err = server.stderr()
    totals = err[err.rfind("Total (incl. mmap):"):].splitlines()
    got = {l.split("=")[0].strip(): int(l.split("=")[1]) for l in totals if "bytes" in l}
    return got.get("in use bytes"), got.get("system bytes")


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
        st = s.status_kb()
        rss, threads = st["VmRSS"], st["Threads"]
        print(f"round {r + 1}: {PER_ROUND} cycles, RSS {rss / 1024:.1f} MB "
              f"({(rss - prev) * 1024 / PER_ROUND:+.0f} bytes a cycle; anonymous "
              f"{st.get('RssAnon', 0) / 1024:.1f} MB, file {st.get('RssFile', 0) / 1024:.1f} MB), "
              f"threads {threads}")
        totals = malloc_totals(s)
        if totals and None not in totals:
            print(f"  malloc: {totals[0] / 1048576:.2f} MB in use, {totals[1] / 1048576:.2f} MB "
                  f"from the system; anonymous memory outside malloc "
                  f"{st.get('RssAnon', 0) / 1024 - totals[1] / 1048576:.1f} MB")
        prev = rss
finally:
    s.stop()
    s.cleanup()
