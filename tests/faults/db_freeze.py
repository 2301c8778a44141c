#!/usr/bin/env python3
"""The database stops answering. The server reaches the Firebird server through a relay of
this script that freezes: every socket stays open and nothing is forwarded, as when the
database's host hangs. Terminals make passages all along, and a poller asks the admin
interface for /devices and /health every 100 ms. Pass conditions:
- the admin interface answers within KVT_FREEZE_ADMIN_MAX_S (1 s) throughout;
- a passage made during the freeze is answered "M" within the operation timeout + 2 s;
- after the thaw every terminal is answered "OK" again;
- SIGTERM during a second freeze ends the server with status 0 within shutdownSeconds + 5 s.
Sizes: KVT_FREEZE_S (30), KVT_FREEZE_OPERATION_TIMEOUT (30, the default),
KVT_FREEZE_SHUTDOWN_S (25, the default), KVT_FREEZE_ATTACHMENTS (0), KVT_FREEZE_TERMINALS (8).
Needs the Firebird server (KVT_FB_SERVER_PASSWORD); skipped without it."""
import http.client
import os
import threading
import time

from faultlib import Checks, Relay, Server, Terminal, free_port, need_fb_server, wait_until

FREEZE_S = float(os.environ.get("KVT_FREEZE_S", "30"))
OP_TIMEOUT = int(os.environ.get("KVT_FREEZE_OPERATION_TIMEOUT", "30"))
SHUTDOWN_S = int(os.environ.get("KVT_FREEZE_SHUTDOWN_S", "25"))
ATTACHMENTS = int(os.environ.get("KVT_FREEZE_ATTACHMENTS", "0"))
TERMINALS = int(os.environ.get("KVT_FREEZE_TERMINALS", "8"))
ADMIN_MAX_S = float(os.environ.get("KVT_FREEZE_ADMIN_MAX_S", "1"))
TOKEN = "freeze-token-0123456789abcdef"


class AdminPoller:
    """Asks for /devices and /health every 100 ms; keeps the slowest answer of each phase."""

    def __init__(self, port):
        self.port = port
        self.phase = "before"
        self.worst = {}  # phase -> (seconds, path)
        self.failures = []
        self.health_answered = False
        self.first_health = 0.0
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def ask(self, path):
        # The phase in which the request was made, not the one in which it came back.
        phase = self.phase
        t0 = time.time()
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            c.request("GET", path, headers={"Authorization": f"Bearer {TOKEN}"})
            status = c.getresponse().status
            c.close()
        except OSError as e:
            status = str(e)
        took = time.time() - t0
        # /health says 503 while the database does not answer: an answer all the same. A
        # request still under way when the shutdown began may be cut by it.
        if "stopping" not in (phase, self.phase) and (status not in (200, 503) or
                                                      (path == "/devices" and status != 200)):
            self.failures.append(f"{path} in {phase}: {status}")
        if path == "/health" and not self.health_answered:
            # The very first answer waits for the probe's first attach (up to 5 s).
            self.health_answered = True
            self.first_health = took
            return
        key = (phase, path)
        if took > self.worst.get(key, (0, ""))[0]:
            self.worst[key] = (took, path)

    def run(self):
        while self.running:
            for path in ("/devices", "/health"):
                self.ask(path)
            time.sleep(0.1)

    def stop(self):
        self.running = False
        self.thread.join(15)


class Passer:
    """One terminal making a passage every 500 ms and noting how each was answered."""

    def __init__(self, port, ident):
        self.t = Terminal(port, ident, timeout=OP_TIMEOUT + 30)
        self.answers = []  # (sent at, seconds to the answer, command)
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        n = 0
        while self.running:
            n += 1
            t0 = time.time()
            try:
                self.t.send("PR", f"zmrazeni {n}")
            except OSError:
                return
            f = self.t.read(OP_TIMEOUT + 30)
            self.answers.append((t0, time.time() - t0, f[0] if f else None))
            if f and f[0] == "closed":
                return
            time.sleep(0.5)

    def stop(self):
        self.running = False
        self.thread.join(OP_TIMEOUT + 35)
        self.t.close()


need_fb_server()
checks = Checks()
relay = Relay(3050)
relay.set_up(True)
admin_port = free_port()
s = Server(settings=f"\n[Admin]\nPort={admin_port}\nToken={TOKEN}\n", db_server_port=relay.port,
           db_settings=f"operationTimeout={OP_TIMEOUT}\nshutdownSeconds={SHUTDOWN_S}\n"
                       f"attachments={ATTACHMENTS}\n").start()
poller = None
passers = []
try:
    poller = AdminPoller(admin_port)
    passers = [Passer(s.port, 1000 + i) for i in range(TERMINALS)]
    wait_until(lambda: all(p.answers for p in passers), 30)
    checks.check("every terminal is answered before the freeze",
                 all(p.answers and p.answers[0][2] == "OK" for p in passers))

    poller.phase = "freeze"
    relay.freeze()
    frozen_at = time.time()
    print(f"database frozen for {FREEZE_S:g} s")
    time.sleep(FREEZE_S)
    relay.thaw()
    thawed_at = time.time()
    poller.phase = "thaw"
    print("database thawed")

    # Every terminal answered "OK" for a passage sent after the thaw.
    def recovered():
        return all(any(a[0] >= thawed_at and a[2] == "OK" for a in p.answers) for p in passers)

    back = wait_until(recovered, OP_TIMEOUT + 30, step=0.1)
    recovery_s = time.time() - thawed_at
    checks.check("every terminal is answered OK after the thaw", back,
                 f"after {recovery_s:.1f} s")
    during = [a for p in passers for a in p.answers if frozen_at <= a[0] < thawed_at]
    slowest = max((a[1] for a in during), default=0)
    not_m = [a for a in during if a[2] not in ("M", "OK")]
    print(f"passages sent during the freeze: {len(during)}, answered "
          f"{sum(1 for a in during if a[2] == 'M')} M and {sum(1 for a in during if a[2] == 'OK')}"
          f" OK (those the thaw reached in time), slowest {slowest:.2f} s")
    checks.check("passages during the freeze are answered M or OK", not during or not not_m,
                 f"{not_m[:3]}")
    checks.check(f"each within the operation timeout + 2 s ({OP_TIMEOUT + 2} s)",
                 slowest <= OP_TIMEOUT + 2, f"slowest {slowest:.2f} s")
    said = s.file("stdout.txt")
    checks.check("the outage is logged once and the recovery once",
                 said.count("Database :: not reachable") == 1 and said.count("answers again") == 1,
                 f"{said.count('Database :: not reachable')} and {said.count('answers again')}")

    # SIGTERM in a second freeze, with passages under way.
    poller.phase = "second freeze"
    relay.freeze()
    time.sleep(2)
    for p in passers:
        p.running = False
    poller.phase = "stopping"  # from here on the interface may well be gone
    rc, took = s.stop(timeout=SHUTDOWN_S + 60)
    print(f"SIGTERM in the freeze: status {rc} after {took:.2f} s")
    checks.check(f"SIGTERM in a freeze: status 0 within shutdownSeconds + 5 s ({SHUTDOWN_S + 5} s)",
                 rc == 0 and took <= SHUTDOWN_S + 5, f"status {rc}, {took:.2f} s")
    cut = [l for l in s.file("stdout.txt").splitlines() if "nezapsanych pruchodu" in l]
    print("the shutdown said: " + (cut[-1] if cut else "no cut passages"))
    relay.thaw()
    poller.stop()
    print(f"admin, first /health answer (the probe's first attach): "
          f"{poller.first_health * 1000:.0f} ms")
    for (phase, path), (sec, _) in poller.worst.items():
        print(f"admin, slowest answer {phase}: {sec * 1000:.0f} ms ({path})")
    worst = max((v[0] for k, v in poller.worst.items() if k[0] != "stopping"), default=0)
    checks.check(f"the admin interface answers within {ADMIN_MAX_S:g} s throughout",
                 worst <= ADMIN_MAX_S and not poller.failures,
                 f"slowest {worst * 1000:.0f} ms; failures {poller.failures[:3]}")
finally:
    relay.thaw()
    if poller:
        poller.running = False
    for p in passers:
        p.running = False
    s.cleanup()
checks.exit()
