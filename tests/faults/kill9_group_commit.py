#!/usr/bin/env python3
"""kill -9 of a server with group commit in the middle of its batches, again and again, and
the journal checked against every answer. Terminals in a closed loop make passages, each with
data of its own, and record every answer; a terminal whose link ends connects again and goes
on with new data (a passage is never sent twice, so any row twice is the server's doing).
Each kill comes once every terminal has had an answer since the last start, at a random
moment after it. After the last kill the server ends with SIGTERM, and the journal
(system_prechody) is read. Pass conditions, for each database mode:
- every passage answered "OK" is journaled exactly once;
- no passage is journaled more than once;
- batches held several passages (the kills hit batches, not single commits);
- the database file reads back whole (gfix -v -full finds no error; its warnings are
  printed).
Passages journaled but never answered (the kill came between the commit and the answer) are
counted and allowed.
Sizes: KVT_K9_KILLS (20), KVT_K9_TERMINALS (32), KVT_K9_GROUP_MS (2), KVT_K9_ATTACHMENTS (8),
KVT_K9_MODES ("SuperClassic,Super": the embedded engine's modes; "server" adds the Firebird
server, which needs KVT_FB_SERVER_PASSWORD and root)."""
import os
import random
import re
import signal
import threading
import time

from faultlib import Checks, Server, Terminal, free_port, metric, wait_until

KILLS = int(os.environ.get("KVT_K9_KILLS", "20"))
TERMINALS = int(os.environ.get("KVT_K9_TERMINALS", "32"))
GROUP_MS = int(os.environ.get("KVT_K9_GROUP_MS", "2"))
ATTACHMENTS = int(os.environ.get("KVT_K9_ATTACHMENTS", "8"))
MODES = os.environ.get("KVT_K9_MODES", "SuperClassic,Super").split(",")
FIRST = 3000
TOKEN = "kill9-harness-token-0123456789"


class History:
    """Every passage sent and its answer ("closed" or None when none came)."""

    def __init__(self):
        self.lock = threading.Lock()  # guards answers and answered
        self.answers = {}
        self.answered = 0

    def record(self, data, answer):
        with self.lock:
            self.answers[data] = answer
            if answer == "OK":
                self.answered += 1

    def count(self):
        with self.lock:
            return self.answered


def terminal(port, ident, history, stop):
    """Passages in a closed loop; a link that ends is made again."""
    seq = 0
    while not stop.is_set():
        try:
            t = Terminal(port, ident, timeout=5)
        except OSError:
            time.sleep(0.05)
            continue
        try:
            while not stop.is_set():
                seq += 1
                data = f"k9 {ident} {seq}"
                try:
                    t.send("PR", data)
                except OSError:
                    history.record(data, None)
                    break
                f = t.read(30)
                history.record(data, f[0] if f else None)
                if f is None or f[0] == "closed":
                    break
        finally:
            t.close()


def one_mode(checks, mode):
    server = mode == "server"
    admin = free_port()
    s = Server(settings=f"\n[Admin]\nPort={admin}\nToken={TOKEN}\n",
               db_server_port=3050 if server else None,
               db_settings=f"attachments={ATTACHMENTS}\ngroupCommitMs={GROUP_MS}\n" +
                           ("" if server else f"embeddedMode={mode}\n"))
    history = History()
    stop = threading.Event()
    threads = []
    batches = passages = 0.0
    unclean = []
    try:
        s.start()
        threads = [threading.Thread(target=terminal, args=(s.port, FIRST + i, history, stop),
                                    daemon=True) for i in range(TERMINALS)]
        for t in threads:
            t.start()
        rng = random.Random(KILLS * 7919 + len(mode))
        for k in range(KILLS):
            # Every terminal back and answered since the start, then the kill at a random
            # moment of the traffic that follows.
            base = history.count()
            if not wait_until(lambda: history.count() >= base + TERMINALS, 60, 0.05):
                unclean.append(f"kill {k + 1}: no traffic after the start")
            time.sleep(rng.uniform(0.05, 0.6))
            batches += metric(admin, TOKEN, "kvt_group_commit_batches_total") or 0.0
            passages += metric(admin, TOKEN, "kvt_group_commit_passages_total") or 0.0
            s.proc.send_signal(signal.SIGKILL)
            s.proc.wait()
            for c in s.copiers:
                c.join(10)
            s.start()
        base = history.count()
        wait_until(lambda: history.count() >= base + TERMINALS, 60, 0.05)
        stop.set()
        rc, _ = s.stop(signal.SIGTERM, timeout=60)
        for t in threads:
            t.join(10)
        if rc != 0:
            unclean.append(f"the last SIGTERM ended with status {rc}")

        rows = s.sql("SET HEADING OFF;\nSELECT data, COUNT(*) FROM system_prechody WHERE "
                     f"cmd = 'PR' AND data STARTING WITH 'k9 ' GROUP BY data;")
        journaled = {}
        for line in rows.splitlines():
            m = re.match(r"\s*(k9 \d+ \d+)\s+(\d+)\s*$", line)
            if m:
                journaled[m.group(1)] = int(m.group(2))
        ok = [d for d, a in history.answers.items() if a == "OK"]
        lost = [d for d in ok if journaled.get(d, 0) == 0]
        twice = [d for d, n in journaled.items() if n > 1]
        unknown = [d for d in journaled if d not in history.answers]
        unanswered = [d for d in journaled if history.answers.get(d) != "OK"]
        other = {a for a in history.answers.values() if a not in ("OK", None, "closed")}
        print(f"{mode}: {KILLS} kills, {len(history.answers)} passages sent, {len(ok)} answered "
              f"OK, {len(journaled)} journaled, {len(unanswered)} journaled without an answer, "
              f"answers other than OK: {sorted(other) or 'none'}; batches before the kills "
              f"averaged {passages / batches if batches else 0:.1f} passages", flush=True)
        checks.check(f"{mode}: every passage answered OK is journaled", not lost,
                     f"{len(lost)} lost, e.g. {lost[:3]}")
        checks.check(f"{mode}: no passage journaled twice", not twice,
                     f"{len(twice)}, e.g. {twice[:3]}")
        checks.check(f"{mode}: nothing journaled that was not sent", not unknown,
                     f"{unknown[:3]}")
        checks.check(f"{mode}: the kills came in traffic, and the last stop was clean",
                     not unclean, "; ".join(unclean))
        checks.check(f"{mode}: batches held several passages", batches > 0 and
                     passages / batches > 1.5, f"{passages:.0f} in {batches:.0f}")
        status, report = s.validate()
        # Warnings (pages allocated but never linked, free-space bits behind) are what a
        # process that died between page writes leaves; they cost space, never data.
        errors = re.findall(r"Number of (.*errors)\s*:\s*([1-9]\d*)", report)
        warnings = re.findall(r"Number of (.*warnings)\s*:\s*(\d+)", report)
        print(f"{mode}: validation: " + (", ".join(f"{n} {w}" for w, n in warnings) or
                                        "no warnings"), flush=True)
        checks.check(f"{mode}: the database validates after the kills, without errors",
                     status == 0 and not errors, report[:400])
    finally:
        stop.set()
        for t in threads:
            t.join(5)
        s.cleanup()


checks = Checks()
for mode in MODES:
    if mode == "server" and (not os.environ.get("KVT_FB_SERVER_PASSWORD") or os.geteuid() != 0):
        print("server mode skipped: it needs KVT_FB_SERVER_PASSWORD and root")
        continue
    one_mode(checks, mode)
checks.exit()
