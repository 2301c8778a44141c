"""The faults: each one is done to one node (or to the database server), lasts a while, is
undone, and is recorded with its times, so that the checker can tie what it finds to the
fault that was active."""
import random
import signal
import threading
import time

from infra import fb_restart

KINDS = ("freeze", "delay", "allslow", "kill9", "sigterm", "sigstop", "fbrestart")


class Nemesis:
    def __init__(self, nodes, recorder, lease, operation_timeout, password, seed=1,
                 restart_after=3.0):
        self.nodes = nodes
        self.rec = recorder
        self.lease = lease
        self.operation_timeout = operation_timeout
        self.password = password
        self.random = random.Random(seed)
        self.restart_after = restart_after
        self.events = []
        self.stopping = threading.Event()

    def _record(self, kind, node, start, end, pid=None, **extra):
        """pid: the process the fault was done to (the node's at the start by default)."""
        if pid is None and node is not None and node.launch:
            pid = node.launch["pid"]
        e = dict(kind=kind, node=node.name if node else "", pid=pid, start=start, end=end,
                 **extra)
        self.events.append(e)
        self.rec.write("fault", **e)
        return e

    def sleep(self, seconds):
        self.stopping.wait(seconds)

    # ---------------------------------------------------------------- the faults

    def freeze(self, node, seconds):
        """The node's database path stops forwarding: sockets stay open, nothing moves."""
        t0 = time.time()
        node.relay.freeze()
        self.sleep(seconds)
        node.relay.thaw()
        return self._record("freeze", node, t0, time.time(), seconds=seconds)

    def delay(self, node, ms, seconds):
        """Every chunk on the node's database path waits ms each way."""
        t0 = time.time()
        node.relay.set_delay(ms / 1000.0)
        self.sleep(seconds)
        node.relay.set_delay(0)
        return self._record("delay", node, t0, time.time(), ms=ms, seconds=seconds)

    def all_slow(self, ms, seconds):
        """The database itself is slow: every node's path waits ms each way at once."""
        t0 = time.time()
        for n in self.nodes:
            if n.relay:
                n.relay.set_delay(ms / 1000.0)
        self.sleep(seconds)
        for n in self.nodes:
            if n.relay:
                n.relay.set_delay(0)
        return self._record("allslow", None, t0, time.time(), ms=ms, seconds=seconds)

    def kill9(self, node):
        """The node dies and stays away past its lease: its terminals are served by the
        others once its claims can be taken over."""
        t0 = time.time()
        pid = node.launch["pid"]
        node.stop(signal.SIGKILL)
        t1 = time.time()
        self.sleep(self.lease + 8)
        # Recorded before the restart, which may fail (a finding of the run).
        e = self._record("kill9", node, t0, t1, pid=pid)
        node.start()
        e["restarted"] = time.time()
        return e

    def sigterm(self, node):
        t0 = time.time()
        pid = node.launch["pid"]
        rc, took = node.stop(signal.SIGTERM)
        t1 = time.time()
        self.sleep(self.restart_after)
        e = self._record("sigterm", node, t0, t1, pid=pid, status=rc, took=round(took, 2))
        node.start()
        e["restarted"] = time.time()
        return e

    def sigstop(self, node, seconds):
        """The process stops, and later goes on as if nothing had happened: the classic case
        of a node that wakes believing it still holds its lease."""
        t0 = time.time()
        node.pause()
        self.sleep(seconds)
        node.resume()
        return self._record("sigstop", node, t0, time.time(), seconds=seconds)

    def fbrestart(self):
        t0 = time.time()
        took = fb_restart(self.password)
        return self._record("fbrestart", None, t0, time.time(), took=round(took, 1))

    # ---------------------------------------------------------------- a random schedule

    def run_random(self, duration, gap=(5.0, 15.0), kinds=KINDS, settle=None, between=None):
        """Faults at random times for duration seconds, one at a time, each kind at least once
        (all kinds first, in a random order, then at random; the run lasts until each has
        had its turn). After each fault the cluster
        gets settle seconds (default: the lease plus 5 s) before the next gap begins, and then
        between() runs (the harness spreads the terminals over the nodes again)."""
        settle = self.lease + 5 if settle is None else settle
        end = time.time() + duration
        first = list(kinds)
        self.random.shuffle(first)
        # Until the time is up and every kind has had its turn.
        while (time.time() < end or first) and not self.stopping.is_set():
            self.sleep(self.random.uniform(*gap))
            if self.stopping.is_set():
                break
            kind = first.pop(0) if first else self.random.choice(kinds)
            node = self.random.choice(self.nodes)
            if kind == "freeze":
                # Longer than the lease, shorter than the operation timeout.
                hi = max(self.lease + 2, min(self.operation_timeout - 2, self.lease + 12))
                self.freeze(node, self.random.uniform(self.lease + 1, hi))
            elif kind == "delay":
                self.delay(node, self.random.randint(100, 700), self.random.uniform(10, 25))
            elif kind == "allslow":
                self.all_slow(self.random.choice((200, 300, 400)), self.random.uniform(10, 20))
            elif kind == "kill9":
                self.kill9(node)
            elif kind == "sigterm":
                self.sigterm(node)
            elif kind == "sigstop":
                self.sigstop(node, 2 * self.lease)
            elif kind == "fbrestart":
                self.fbrestart()
            self.sleep(settle)
            if between:
                between()
        return self.events
