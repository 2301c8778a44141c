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
from generator import EVENT, Generator, Recorder
from infra import (REPO, BUILD, Balancer, Database, Node, NotHealthy, port_open, wait_until,
                   workdir)
from nemesis import KINDS, Nemesis

SKIP = 77
FIRST_ID = 1000  # the sample catalogue's identifiers 1000..6999


class Cluster:
    def __init__(self, args, work, db, settings=None, extra=None):
        """extra: a further place behind HAProxy, not started here: a case's second process of
        a node's name (dict(cluster_name=...))."""
        self.args = args
        self.work = work
        self.db = db
        self.lease = args.lease
        node_settings = dict(settings or {}, operationTimeout=args.operation_timeout)
        self.nodes = [Node(i + 1, args.server, work, db, args.lease, node_settings,
                           args.attachments)
                      for i in range(args.nodes)]
        self.extra = None
        if extra:
            self.extra = Node(args.nodes + 1, args.server, work, db, args.lease, node_settings,
                              args.attachments, **extra)
        self.balancer = None
        self.rec = Recorder(os.path.join(work, "history.jsonl"))
        self.gen = None
        self.nemesis = Nemesis(self.nodes, self.rec, args.lease, args.operation_timeout,
                               os.environ["KVT_FB_SERVER_PASSWORD"], seed=args.seed)
        self.states = []  # (time, node, UP/DOWN) as HAProxy's log tells them
        self.watching = True
        self.gen_thread = None
        self.window = None  # (load start, load end)
        self.queued = 0  # planned events queued
        self.events_stop = False

    def places(self):
        return self.nodes + ([self.extra] if self.extra else [])

    def start(self):
        for n in self.nodes:
            n.start()
        self.balancer = Balancer(self.work, self.places())
        self.gen = Generator(self.balancer.port, self.rec, f"s{self.args.seed}", FIRST_ID,
                             self.args.terminals, rate=self.args.rate,
                             answer_timeout=self.args.answer_timeout, seed=self.args.seed)
        threading.Thread(target=self._watch_states, daemon=True).start()

    def _watch_states(self):
        seen = 0
        last = None
        while self.watching:
            changes = self.balancer.state_changes()
            for node, state in changes[seen:]:
                self.states.append((time.time(), node, state))
                self.rec.write("balancer", node=node, state=state, at=time.time())
            seen = len(changes)
            # HAProxy's own view of its rotation, noted at each change.
            servers = self.balancer.rotation()
            if servers and servers != last:
                self.rec.write("rotation", servers=servers, at=time.time())
                last = servers
            time.sleep(0.2)

    def _queue_events(self):
        """Planned events for random terminals of the run, each with data of its own, a few
        every few seconds while the load runs."""
        pick = random.Random(self.args.seed + 1)
        while self.gen and not self.gen.stopping:
            stmts = []
            for ident in pick.sample(self.gen.ids, min(2, len(self.gen.ids))):
                self.queued += 1
                stmts.append(f"INSERT INTO system_planovane_udalosti (device_id, cmd, data) "
                             f"VALUES ({ident}, '{EVENT}', 'ev:s{self.args.seed}:{self.queued}');")
            try:
                self.db.sql("\n".join(stmts) + "\nCOMMIT;")
            except RuntimeError:
                pass  # the database is down (a restart of its server): none queued now
            for _ in range(30):
                if self.gen.stopping or self.events_stop:
                    return
                time.sleep(0.1)

    def start_load(self):
        ready = threading.Event()
        self.gen_thread = threading.Thread(target=self.gen.run, args=(ready,), daemon=True)
        self.gen_thread.start()
        ready.wait(30)
        self.window = [time.time(), None]
        # Registered, most of them, before anything happens.
        wait_until(lambda: self.gen.counts["ok"] >= self.args.terminals, 60, 0.2)
        self.events_stop = False
        threading.Thread(target=self._queue_events, daemon=True).start()

    def wait(self, seconds):
        time.sleep(seconds)

    def node_down_after(self, node, t0):
        for t, n, state in self.states:
            if n == node and state == "DOWN" and t >= t0:
                return t - t0
        return None

    def finish(self):
        if self.gen:
            # The last events get a few seconds to go out before the terminals stop.
            self.events_stop = True
            if self.window:
                time.sleep(3)
            self.gen.stop()
            if self.window:
                self.window[1] = self.gen.stopped_at
        if self.gen_thread:
            self.gen_thread.join(self.args.answer_timeout + 30)
        self.watching = False
        for n in self.places():
            n.stop(signal.SIGTERM)
        if self.balancer:
            self.balancer.stop()
        self.rec.close()

    def journal(self):
        cols = ["id", "device_id", "cmd", "data", "kvt_pid", "kvt_claim_node",
                "kvt_claim_epoch"]
        rows = self.db.rows(cols, f"FROM system_prechody WHERE device_id >= {FIRST_ID} AND "
                                  f"device_id < {FIRST_ID + self.args.terminals} ORDER BY id")
        keys = ["id", "device", "cmd", "data", "pid", "claim_node", "epoch"]
        return [dict(zip(keys, r)) for r in rows]

    def claims(self):
        rows = self.db.rows(["device_id", "node", "epoch", "pid", "incarnation"],
                            "FROM kvt_harness_claim")
        return [dict(zip(["device", "node", "epoch", "pid", "incarnation"], r)) for r in rows]

    def events(self):
        rows = self.db.rows(["id", "device_id", "data",
                             "CASE WHEN fetched_at IS NULL THEN '' ELSE 'yes' END",
                             "kvt_pid", "kvt_claim_node", "kvt_claim_epoch"],
                            f"FROM system_planovane_udalosti WHERE cmd = '{EVENT}'")
        return [dict(zip(["id", "device", "data", "fetched", "pid", "claim_node", "epoch"], r))
                for r in rows]

    def launches(self):
        return [l for n in self.places() for l in n.launches]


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
    t0 = time.time()
    c.nodes[1].relay.set_delay(0.4)
    c.gen.add_twins(c.gen.ids[: max(4, len(c.gen.ids) // 4)])
    c.wait(6)
    for _ in range(4):
        c.nemesis.sigstop(c.nodes[0], c.lease + 1)
        c.wait(c.lease + 4)
    c.nodes[1].relay.set_delay(0)
    # A fault like any other to the checker: what the slow node failed to journal is its.
    c.nemesis._record("delay", c.nodes[1], t0, time.time(), ms=400)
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


def case_all_slow(c):
    """The database itself slows down for every node at once (300 ms each way on every
    path, for 30 s): the nodes must not all leave HAProxy's rotation, since none is slower
    than the others and sending terminals nowhere helps nobody. At least one node is in the
    rotation at every moment."""
    c.wait(5)
    f = c.nemesis.all_slow(300, 30)
    c.wait(10)
    samples = [r for r in _records(c.work)["rotation"] if f["start"] <= r["at"] <= f["end"] + 10]
    from checker import rotation_empty
    # The state at the fault's start counts too: the last sample before it.
    before = [r for r in _records(c.work)["rotation"] if r["at"] < f["start"]]
    empty = rotation_empty(before[-1:] + samples)
    window = round(f["end"] + 10 - f["start"])
    spans = ", ".join(f"from {round(a - f['start'], 1)} s" + (
        f" to {round(b - f['start'], 1)} s" if b else f" to past {window} s") for a, b in empty)
    return [("at least one node in HAProxy's rotation throughout",
             bool(before or samples) and not empty,
             f"none after the slowing's start {spans}" if empty else
             f"{len(samples)} change(s) seen")]


def case_same_name(c):
    """A second process is started with the [Cluster] Node name of a running node (a
    copied settings file): it must refuse to start, and the two must never serve at once
    (the checker finds any overlap by process, not by name)."""
    c.gen.add_twins(c.gen.ids[: max(4, len(c.gen.ids) // 4)])
    c.wait(5)
    second = c.extra
    t0 = time.time()
    second.start(wait_healthy=False)
    became = second.wait_healthy(c.lease + 10)
    refused = not second.alive()
    c.wait(2 * c.lease + 5)
    if second.alive():
        second.stop(signal.SIGTERM)
    l = second.launch
    health = f"healthy after {round(l['healthy'] - t0, 1)} s" if became else "never healthy"
    return [("the second process of the name refused to start", refused and not became,
             f"{health}; {'ended with status ' + str(l['status']) if refused else 'ran on'}")]


def case_frozen_patient(c):
    """A node's database path freezes for longer than the lease (the lease + 12 s); its
    terminals are patient and keep their links: every one of them must be served again
    (there or elsewhere) within the lease + 5 s of the freeze."""
    c.wait(6)
    frozen = c.nodes[0]
    pid = frozen.launch["pid"]
    t0 = time.time()
    c.nemesis.freeze(frozen, c.lease + 12)
    c.wait(8)
    records = _records(c.work)
    h = History(records, c.balancer.sessions(), c.launches(), [], FIRST_ID, c.args.terminals)
    closes = {r["conn"]: r["at"] for r in records["close"]}
    at_node = {r["id"] for r in records["open"] if r["at"] <= t0 < closes.get(r["conn"], 1e18)
               and str((h.launch_of_conn(r["conn"]) or {}).get("pid")) == str(pid)}
    waits = {}
    for ident in at_node:
        oks = [p["at"] for p in records["passage"]
               if p["id"] == ident and p["answer"] and p["answer"][0] == "OK" and p["at"] > t0]
        waits[ident] = min(oks) - t0 if oks else None
    late = {i: w for i, w in waits.items() if w is None or w > c.lease + 5}
    worst = max((w for w in waits.values() if w is not None), default=None)
    return [("the frozen node's terminals were served again within the lease + 5 s",
             bool(waits) and not late,
             f"{len(waits)} terminals; longest {worst if worst is None else round(worst, 1)} s; "
             f"late or never: {len(late)}")]


# name: (function, node settings, harness settings, expected to fail on today's server)
# same-name and frozen-patient failed before a node had an incarnation and sent its
# terminals away; all-slow still fails.
CASES = {
    "frozen-path": (case_frozen_path, {}, {}, False),
    "takeover-race": (case_takeover_race, {}, {}, False),
    "sigterm-in-flight": (case_sigterm_in_flight, {}, {}, False),
    "slow-node": (case_slow_node, {}, {}, False),
    "probe-burst": (case_probe_burst, {"TakeOverStale": 1}, {}, False),
    "sigstop": (case_sigstop, {}, {}, False),
    "all-slow": (case_all_slow, {}, {}, True),
    "same-name": (case_same_name, {}, {"extra": dict(cluster_name="node1")}, False),
    # Patient terminals: they wait out the freeze on their links rather than give up.
    "frozen-patient": (case_frozen_patient, {}, {"answer_timeout": "patient"}, False),
}
EXPECTED_TO_FAIL = ("expected to FAIL on today's server: it is what a later server is "
                    "built to pass")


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
    p.add_argument("--twins-every", type=int, default=8,
                   help="random nemesis: every Nth identifier gets a second terminal")
    p.add_argument("--max-gap", type=float,
                   help="the longest a terminal may go without service, seconds (default: "
                        "the lease + 10); the database's own downtime is left out")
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
        for name, (fn, _, _, fails) in CASES.items():
            print(f"{name}: {' '.join(fn.__doc__.split())}"
                  + (f" ({EXPECTED_TO_FAIL})" if fails else ""))
        return 0
    if args.case and args.case not in CASES:
        print(f"harness: no case {args.case} (--list)", file=sys.stderr)
        return 2
    why = skip_reason()
    if why:
        print(f"SKIP: {why}")
        return SKIP

    fn, settings, tweaks, fails = CASES[args.case] if args.case else (None, {}, {}, False)
    if tweaks.get("answer_timeout") == "patient":
        args.answer_timeout = max(args.answer_timeout, 3 * args.lease + 30)
    work = workdir()
    print(f"harness: {args.case or 'random nemesis'}, {args.nodes} nodes, {args.terminals} "
          f"terminals, lease {args.lease} s, seed {args.seed}, folder {work}"
          + (f" ({EXPECTED_TO_FAIL})" if fails else ""), flush=True)
    db = Database(work, args.schema_dir, os.environ["KVT_FB_SERVER_PASSWORD"])
    settings = dict(settings, groupCommitMs=args.group_commit_ms)
    c = Cluster(args, work, db, settings, extra=tweaks.get("extra"))
    checks = []
    findings = []
    try:
        c.start()
        c.start_load()
        if fn:
            checks = fn(c)
        else:
            gap = tuple(float(x) for x in args.gap.split(","))
            # Identifiers that two terminals claim at once (two devices configured alike):
            # the one refused tries again, so that a node that wrongly lets it in is caught
            # serving an identifier that another serves.
            c.gen.add_twins(c.gen.ids[::max(2, args.twins_every)])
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
    except NotHealthy as e:
        # A finding of the run: what was recorded up to here is checked all the same.
        findings.append(dict(what=f"{e.node.name} ({e.node.cluster_name}) did not become "
                                  f"healthy: {e.why}", log=e.node.log_tail()))
        print(f"harness: FINDING: {findings[-1]['what']}", flush=True)
    finally:
        c.finish()
    history = History(_records(work), c.balancer.sessions() if c.balancer else [],
                      c.launches(), c.journal(), FIRST_ID, args.terminals, claims=c.claims(),
                      events=c.events(), faults=c.nemesis.events,
                      window=c.window if c.window and c.window[1] else None)
    # What the checker read, kept beside the history: checker.py checks it again on its own.
    with open(os.path.join(work, "checker-input.json"), "w") as f:
        json.dump(dict(sessions=c.balancer.sessions() if c.balancer else [],
                       launches=history.launches, journal=history.journal,
                       claims=history.claims, events=history.events, faults=history.faults,
                       window=history.window, first_id=FIRST_ID, count=args.terminals,
                       lease=args.lease, max_gap=args.max_gap), f, default=str)
    report = check(history, args.lease, args.max_gap)
    report["findings"] = findings
    report["checks"] = [dict(name=n, ok=ok, detail=d) for n, ok, d in checks] + report["checks"]
    report["checks"] += [dict(name="every node became healthy when started", ok=False,
                              detail=f["what"]) for f in findings]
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
    print(f"harness: {bad} violation(s), {len(failed)} failed check(s)"
          + (f" ({EXPECTED_TO_FAIL})" if fails else ""))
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
