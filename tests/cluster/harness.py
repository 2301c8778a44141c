#!/usr/bin/env python3
"""Several KVT servers under faults, proven by their history.

Runs nodes (kvt-server) behind HAProxy on one database on the Firebird server, all on
loopback; each node reaches the database through a relay of its own. Terminals (a
generator) make passages all along and record each one; a nemesis does faults at random
times, seeded (a frozen or slowed database path, kill -9, SIGTERM, SIGSTOP of a node, a
restart of the Firebird server); then a checker reads the history and the journal and reports
every violation (see checker.py). The exit status is 1 on any violation or failed check.

Named cases replay what was seen to go wrong, one by one (--case NAME; --list names them).
Without --case: the random nemesis for --duration seconds.

Needs root, HAProxy, and the Firebird server on 127.0.0.1:3050 with its SYSDBA password in
KVT_FB_SERVER_PASSWORD (the run restarts that server when the nemesis says so); without them
it is skipped with status 77."""
import argparse
import json
import os
import random
import signal
import sys
import threading
import time

from checker import History, check, summary, violations
from generator import Generator, Recorder
from infra import REPO, BUILD, Balancer, Database, Node, port_open, wait_until, workdir
from nemesis import KINDS, Nemesis

SKIP = 77
FIRST_ID = 1000  # the sample catalogue's identifiers 1000..6999


class Cluster:
    def __init__(self, args, work, db, settings=None):
        self.args = args
        self.work = work
        self.db = db
        self.lease = args.lease
        self.nodes = [Node(i + 1, args.server, work, db, args.lease,
                           dict(settings or {}, operationTimeout=args.operation_timeout),
                           args.attachments)
                      for i in range(args.nodes)]
        for n in self.nodes:
            n.start()
        self.balancer = Balancer(work, self.nodes)
        self.rec = Recorder(os.path.join(work, "history.jsonl"))
        self.gen = Generator(self.balancer.port, self.rec, f"s{args.seed}", FIRST_ID,
                             args.terminals, rate=args.rate, answer_timeout=args.answer_timeout,
                             seed=args.seed)
        self.nemesis = Nemesis(self.nodes, self.rec, args.lease, args.operation_timeout,
                               os.environ["KVT_FB_SERVER_PASSWORD"], seed=args.seed)
        self.states = []  # (time, node, UP/DOWN) as HAProxy tells them
        self.watching = True
        threading.Thread(target=self._watch_states, daemon=True).start()
        self.gen_thread = None

    def _watch_states(self):
        seen = 0
        while self.watching:
            changes = self.balancer.state_changes()
            for node, state in changes[seen:]:
                self.states.append((time.time(), node, state))
                self.rec.write("balancer", node=node, state=state, at=time.time())
            seen = len(changes)
            time.sleep(0.2)

    def start_load(self):
        ready = threading.Event()
        self.gen_thread = threading.Thread(target=self.gen.run, args=(ready,), daemon=True)
        self.gen_thread.start()
        ready.wait(30)
        # Registered, most of them, before anything happens.
        wait_until(lambda: self.gen.counts["ok"] >= self.args.terminals, 60, 0.2)

    def wait(self, seconds):
        time.sleep(seconds)

    def node_down_after(self, node, t0):
        for t, n, state in self.states:
            if n == node and state == "DOWN" and t >= t0:
                return t - t0
        return None

    def finish(self):
        self.gen.stop()
        if self.gen_thread:
            self.gen_thread.join(self.args.answer_timeout + 30)
        self.watching = False
        for n in self.nodes:
            n.stop(signal.SIGTERM)
        self.balancer.stop()
        self.rec.close()

    def journal(self):
        cols = ["id", "device_id", "cmd", "data", "kvt_pid", "kvt_claim_node",
                "kvt_claim_epoch"]
        rows = self.db.rows(cols, f"FROM system_prechody WHERE device_id >= {FIRST_ID} AND "
                                  f"device_id < {FIRST_ID + self.args.terminals} ORDER BY id")
        keys = ["id", "device", "cmd", "data", "pid", "claim_node", "epoch"]
        return [dict(zip(keys, r)) for r in rows]


# ---------------------------------------------------------------- named cases
# Each returns its own checks: (name, passed, detail).

def case_frozen_path(c):
    """A node's database path freezes for longer than the lease and shorter than the
    operation timeout: its terminals go to another node, which takes their claims over once
    the lease has run out; at the thaw, the frozen node must commit nothing for them."""
    c.wait(6)
    c.nemesis.freeze(c.nodes[0], c.lease + 9)
    c.wait(c.lease + 10)
    return []


def case_takeover_race(c):
    """The take-over races the holder's return: the newcomer's node is slow (400 ms each way
    on its path), the holder pauses just past its lease and comes back while a twin of its
    terminals claims the identifier at the slow node."""
    c.nodes[1].relay.set_delay(0.4)
    c.gen.add_twins(c.gen.ids[: max(4, len(c.gen.ids) // 4)])
    c.wait(6)
    for _ in range(4):
        c.nemesis.sigstop(c.nodes[0], c.lease + 1)
        c.wait(c.lease + 4)
    c.nodes[1].relay.set_delay(0)
    c.wait(3)
    return []


def case_sigterm_in_flight(c):
    """SIGTERM to a node under load: every passage it journaled is answered before its
    terminal gets "SD"."""
    c.wait(5)
    for _ in range(3):
        c.nemesis.sigterm(c.nodes[0])
        # Half of the terminals connect again once the balancer has the restarted node back
        # (two good checks), and it gives that node its share: every SIGTERM finds passages
        # under way.
        c.wait(3)
        c.gen.redial(c.gen.ids[::2])
        c.wait(6)
    return []


def case_slow_node(c):
    """200 ms each way on one node's database path: it leaves HAProxy's rotation within
    10 s, and the terminals that give up on it are registered elsewhere within the lease
    plus 5 s."""
    c.wait(5)
    t0 = time.time()
    slow = c.nodes[0]
    c.nemesis.delay(slow, 200, 45)
    c.wait(5)
    down = c.node_down_after(slow.name, t0)
    moved = moved_terminals(c, slow.name, t0, t0 + 45)
    waits = sorted(w for w in moved.values() if w is not None)
    return [("the slow node left the rotation within 10 s", down is not None and down <= 10,
             f"{down if down is None else round(down, 1)} s"),
            ("its terminals that gave up were registered elsewhere within the lease + 5 s",
             bool(moved) and all(w is not None and w <= c.lease + 5 for w in moved.values()),
             f"{len(moved)} gave up; registered elsewhere after max "
             f"{round(waits[-1], 1) if waits else None} s, never: "
             f"{sum(1 for w in moved.values() if w is None)}")]


def moved_terminals(c, node, t0, t1):
    """For each terminal whose link to node ended between t0 and t1 without being ended by the
    server: seconds from that end to its first "OK" at another node (None: never)."""
    records = []
    with open(os.path.join(c.work, "history.jsonl")) as f:
        records = [json.loads(l) for l in f]
    sessions = {}
    by_port = {}
    for port, n in c.balancer.sessions():
        by_port.setdefault(port, []).append(n)
    for r in sorted((r for r in records if r["rec"] == "open"), key=lambda r: r["at"]):
        q = by_port.get(r["port"])
        sessions[r["conn"]] = q.pop(0) if q else "?"
    left = {}
    for r in records:
        if (r["rec"] == "close" and sessions.get(r["conn"]) == node and t0 <= r["at"] <= t1
                and r["why"] in ("gave up", "closed", "send failed")):
            left.setdefault(r["id"], r["at"])
    out = {}
    for ident, at in left.items():
        oks = [r["at"] for r in records if r["rec"] == "passage" and r["id"] == ident
               and r["answer"] and r["answer"][0] == "OK" and r["at"] > at
               and sessions.get(r["conn"]) not in (node, "?")]
        out[ident] = min(oks) - at if oks else None
    return out


def case_probe_burst(c):
    """A site's power blip: every terminal of one node reboots at once and leaves its old
    link half-open; with TakeOverStale=1 each newcomer makes the holder probe its old link
    (3 s each). The holder's lease must not suffer: its heartbeat waits behind nothing."""
    c.wait(6)
    lines_before = len(c.nodes[0].log_lines("lease not renewed"))
    c.gen.reboot(c.gen.ids)
    c.wait(40)
    lapses = len(c.nodes[0].log_lines("lease not renewed")) - lines_before
    return [("the lease of the probing node was renewed throughout", lapses == 0,
             f"{lapses} lapse(s)")]


def case_sigstop(c):
    """A node stops (SIGSTOP) for twice its lease and goes on (SIGCONT), believing it still
    holds its lease: the database must refuse whatever it would journal for terminals that
    moved meanwhile."""
    c.wait(6)
    c.nemesis.sigstop(c.nodes[0], 2 * c.lease)
    c.wait(c.lease + 6)
    return []


CASES = {
    "frozen-path": (case_frozen_path, {}),
    "takeover-race": (case_takeover_race, {}),
    "sigterm-in-flight": (case_sigterm_in_flight, {}),
    "slow-node": (case_slow_node, {}),
    "probe-burst": (case_probe_burst, {"TakeOverStale": 1}),
    "sigstop": (case_sigstop, {}),
}


# ---------------------------------------------------------------- running

def skip_reason():
    if os.geteuid() != 0:
        return "the database must be handed to the Firebird server's user: run as root"
    if not os.environ.get("KVT_FB_SERVER_PASSWORD"):
        return "KVT_FB_SERVER_PASSWORD is not set: the harness needs the Firebird server"
    if not port_open(3050):
        return "no Firebird server on 127.0.0.1:3050"
    if not any(os.access(os.path.join(p, "haproxy"), os.X_OK)
               for p in os.environ.get("PATH", "").split(os.pathsep)):
        return "haproxy is not installed (bash scripts/deps.sh)"
    return ""


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--case", help="a named case (see --list); default: the random nemesis")
    p.add_argument("--list", action="store_true", help="list the named cases and exit")
    p.add_argument("--nodes", type=int, default=3)
    p.add_argument("--terminals", type=int, default=60)
    p.add_argument("--rate", type=float, default=1.0, help="seconds between a terminal's passages")
    p.add_argument("--answer-timeout", type=float, default=5.0,
                   help="seconds a terminal waits for an answer before it gives up on the link")
    p.add_argument("--duration", type=float, default=300, help="random nemesis: seconds of faults")
    p.add_argument("--kinds", default=",".join(KINDS), help="random nemesis: the fault kinds")
    p.add_argument("--gap", default="5,15",
                   help="random nemesis: the pause before each fault, from,to seconds")
    p.add_argument("--settle", type=float,
                   help="random nemesis: seconds after each fault (default: the lease + 5)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--lease", type=int, default=15, help="[Cluster] LeaseSeconds")
    p.add_argument("--operation-timeout", type=int, default=30,
                   help="[Database Settings] operationTimeout")
    p.add_argument("--attachments", type=int, default=8, help="[Database Settings] attachments")
    p.add_argument("--group-commit-ms", type=int, default=0,
                   help="[Database Settings] groupCommitMs: passages within it share a commit")
    p.add_argument("--server", default=os.environ.get(
        "KVT_SERVER", os.path.join(BUILD, "program", "kvt-server")))
    p.add_argument("--schema-dir", default=os.path.join(REPO, "db"),
                   help="where cluster.sql is (an earlier version's, for its program)")
    p.add_argument("--report", help="write the checker's report (JSON) here")
    p.add_argument("--keep", action="store_true", help="keep the run's folder")
    args = p.parse_args()
    if args.list:
        for name, (fn, _) in CASES.items():
            print(f"{name}: {' '.join(fn.__doc__.split())}")
        return 0
    if args.case and args.case not in CASES:
        print(f"harness: no case {args.case} (--list)", file=sys.stderr)
        return 2
    why = skip_reason()
    if why:
        print(f"SKIP: {why}")
        return SKIP

    work = workdir()
    print(f"harness: {args.case or 'random nemesis'}, {args.nodes} nodes, {args.terminals} "
          f"terminals, lease {args.lease} s, seed {args.seed}, folder {work}", flush=True)
    db = Database(work, args.schema_dir, os.environ["KVT_FB_SERVER_PASSWORD"])
    fn, settings = CASES[args.case] if args.case else (None, {})
    settings = dict(settings, groupCommitMs=args.group_commit_ms)
    c = Cluster(args, work, db, settings)
    checks = []
    try:
        c.start_load()
        if fn:
            checks = fn(c)
        else:
            gap = tuple(float(x) for x in args.gap.split(","))
            # After each fault, a random half of the terminals connect again, so that the
            # balancer spreads them over the nodes and the next fault finds work everywhere.
            spread = random.Random(args.seed)
            events = c.nemesis.run_random(
                args.duration, gap=gap, kinds=tuple(args.kinds.split(",")), settle=args.settle,
                between=lambda: c.gen.redial(spread.sample(c.gen.ids, len(c.gen.ids) // 2)))
            missing = set(args.kinds.split(",")) - {e["kind"] for e in events}
            checks.append(("every fault kind happened at least once", not missing,
                           f"missing: {sorted(missing)}" if missing else ""))
        c.wait(3)
    finally:
        c.finish()
    history = History(_records(work), c.balancer.sessions(),
                      {n.name: n.pids for n in c.nodes}, c.journal(), FIRST_ID, args.terminals)
    report = check(history, args.lease)
    report["checks"] = [dict(name=n, ok=ok, detail=d) for n, ok, d in checks]
    report["settings"] = dict(vars(args))
    for line in summary(report):
        print(line)
    failed = [c_ for c_ in report["checks"] if not c_["ok"]]
    for c_ in report["checks"]:
        print(f"{'PASS' if c_['ok'] else 'FAIL'}: {c_['name']} ({c_['detail']})")
    if args.report:
        with open(args.report, "w") as f:
            json.dump(report, f, indent=1, default=str)
    bad = violations(report)
    print(f"harness: {bad} violation(s), {len(failed)} failed check(s)")
    if not args.keep and not bad and not failed:
        import shutil
        shutil.rmtree(work, ignore_errors=True)
    else:
        print(f"harness: history kept in {work}")
    return 1 if bad or failed else 0


def _records(work):
    from checker import load_records
    return load_records(os.path.join(work, "history.jsonl"))


if __name__ == "__main__":
    sys.exit(main())
