#!/usr/bin/env python3
"""A disconnect storm, then SIGTERM: many terminals register (kvt-loadgen --mode idle), stay a
while and leave all at once, and the server is stopped while it is still making their closing
passages. Round after round, each on a fresh server and sample database. Pass conditions in
every round:
- the server ends with status 0 and says nothing of a failed assertion or a sanitizer;
- every terminal registered;
- the closing passages that the shutdown cut, as the server log counts them ("Ukonceni ::
  cas vyprsel, nezapsanych pruchodu do databaze: N", 0 without the line), are exactly the
  "SD" rows that the journal lacks.
Sizes: KVT_STORM_TERMINALS (5000), KVT_STORM_ROUNDS (1), KVT_STORM_ATTACHMENTS (0, a pool
size, or a list such as "0,8" that the rounds take in turn), KVT_STORM_HOLD (10 s), KVT_STORM_SHUTDOWN_S (shutdownSeconds, 25)."""
import os
import re
import signal
import subprocess
import time

from faultlib import BUILD, Checks, Server, wait_until

TERMINALS = int(os.environ.get("KVT_STORM_TERMINALS", "5000"))
ROUNDS = int(os.environ.get("KVT_STORM_ROUNDS", "1"))
ATTACHMENTS = [int(a) for a in os.environ.get("KVT_STORM_ATTACHMENTS", "0").split(",")]
HOLD = int(os.environ.get("KVT_STORM_HOLD", "10"))
SHUTDOWN_S = int(os.environ.get("KVT_STORM_SHUTDOWN_S", "25"))
LOADGEN = os.environ.get("KVT_LOADGEN", os.path.join(BUILD, "tools", "kvt-loadgen"))
FIRST = 1000
CUT = re.compile(r"nezapsanych pruchodu do databaze: (\d+)")


def one_round(checks, n):
    attachments = ATTACHMENTS[(n - 1) % len(ATTACHMENTS)]
    s = Server(settings=f"MaxConnections={TERMINALS + 100}\nMaxUnregistered={TERMINALS + 100}\n",
               db_settings=f"attachments={attachments}\nshutdownSeconds={SHUTDOWN_S}\n").start()
    try:
        t0 = time.time()
        r = subprocess.run([LOADGEN, "--mode", "idle", "--port", str(s.port), "--terminals",
                            str(TERMINALS), "--first-id", str(FIRST), "--hold", str(HOLD),
                            "--timeout-ms", "120000", "--json"],
                           capture_output=True, text=True, timeout=HOLD + 900)
        registered = [l for l in r.stdout.splitlines() if l.startswith("{")]
        reg = int(re.search(r'"registered":(\d+)', registered[-1]).group(1)) if registered else -1
        # The terminals have just gone: the server is in the middle of their closing passages.
        rc, took = s.stop(signal.SIGTERM, timeout=SHUTDOWN_S + 60)
        err = s.stderr()
        cuts = [int(m) for m in CUT.findall(s.file("server_log.txt"))]
        cut = sum(cuts)
        sd = int(s.scalar(f"SELECT COUNT(*) FROM system_prechody WHERE cmd = 'SD' AND "
                          f"device_id BETWEEN {FIRST} AND {FIRST + TERMINALS - 1}"))
        lacking = reg - sd
        print(f"round {n} (attachments={attachments}): {reg} registered in {time.time() - t0 - took:.1f} s, SIGTERM took "
              f"{took:.1f} s (status {rc}), SD journaled {sd}, lacking {lacking}, counted as "
              f"cut {cut}", flush=True)
        checks.check(f"round {n}: ended with status 0", rc == 0, f"status {rc}")
        bad = [l for l in err.splitlines() if "Assertion" in l or "Sanitizer" in l or
               "runtime error" in l]
        checks.check(f"round {n}: no assertion or sanitizer report", not bad, "; ".join(bad[:3]))
        if bad:
            # The whole report, stacks and all: CI keeps no server folder to look in later.
            print("\n".join(err.splitlines()[:200]), flush=True)
        checks.check(f"round {n}: every terminal registered", reg == TERMINALS, f"{reg}")
        checks.check(f"round {n}: the cut count is what the journal lacks", cut == lacking,
                     f"cut {cut}, lacking {lacking}")
        return rc == 0
    finally:
        s.cleanup()


checks = Checks()
print(f"storm: {ROUNDS} round(s) of {TERMINALS} terminals, attachments={ATTACHMENTS}, "
      f"hold {HOLD} s, shutdownSeconds {SHUTDOWN_S}", flush=True)
for n in range(1, ROUNDS + 1):
    one_round(checks, n)
checks.exit()
