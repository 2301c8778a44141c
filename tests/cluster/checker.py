"""Reads the history (the terminals' records, the faults, which node took which connection,
every process the harness started) and the journal in the database, and reports every
violation with its rows. A node is a process here, not a name: a restarted node, or a second
process started with one node's name, is another process (known by the incarnation that its
/health tells, else by the harness's launch record: place, launch number, pid).

 (a) a passage journaled by a process that did not hold the identifier's claim when it
     committed (the journal's trigger reads the claim inside the journaling transaction, and
     the claim's trigger notes which process made each claim);
 (b) a passage answered "OK" that is not journaled exactly once;
 (c) an identifier answered on two links in overlapping intervals (at two processes, or
     twice at one), or journaled under an older epoch after a newer one;
 (d) passages journaled but never answered "OK" (no answer, or the outage "M"): counted and
     tied to the fault that was active; a violation when the process that journaled one was
     being stopped by SIGTERM, which must answer what it journals;
 (answers) an answer that is not the one owed: another command than "OK" or "M", an "OK"
     whose text is not that of the passage sent (another terminal's, or another passage's),
     another identifier, a frame whose number is not the next on its link, an answer that
     nobody asked for;
 (closing) a closing passage ("SD" at a disconnect) journaled twice for one claim, or
     missing for a link that ended while its process went on untouched by any fault;
 (events) a planned event received twice, received without being fetched, fetched by a
     process that did not hold the claim, or received from another process than the one
     that fetched it.

It measures, too, each identifier's longest time without service (from one "OK" to the
next, the time the database itself was down left out) against a bound, how long the
terminals of a node took to be served again after each fault, and when HAProxy had no node
in its rotation.
"""
import bisect
import json
import re
from collections import Counter, defaultdict

SAMPLE = 5  # rows shown per violation kind
ARRIVAL = "Příchod: "  # the sample database's answer to "PR": this text, then the data
KINDS = ("a_passage", "a_closing", "a_claim", "b", "c", "d_sigterm", "answers", "closing",
         "events")
# Faults that touch one process; the others touch every node at once.
GLOBAL_FAULTS = ("fbrestart", "allslow")


def load_records(path):
    out = defaultdict(list)
    with open(path) as f:
        for line in f:
            try:
                r = json.loads(line)
            except ValueError:
                continue  # the line being written while a case reads the history
            out[r["rec"]].append(r)
    return out


class History:
    """records: the history's records by kind; sessions: HAProxy's (port, server) in order;
    launches: every process started (dicts of infra.Node.launches); journal, claims, events:
    rows of the database; faults: the nemesis's events; window: (load start, load end)."""

    def __init__(self, records, sessions, launches, journal, first_id, count, claims=(),
                 events=(), faults=None, window=None):
        self.records = records
        self.first_id = first_id
        self.count = count
        self.launches = list(launches)
        self.journal = journal  # dicts: id, device, cmd, data, pid, claim_node, epoch
        self.claims = list(claims)  # dicts: device, node, epoch, pid, incarnation
        self.events = list(events)  # dicts: id, device, data, fetched, pid, claim_node, epoch
        self.faults = sorted(faults if faults is not None else records["fault"],
                             key=lambda f: f["start"])
        self.window = window
        # Which server of HAProxy took each connection: its sessions, matched by the
        # terminal's local port in order (a port is used again later).
        by_port = defaultdict(list)
        for port, node in sessions:
            by_port[port].append(node)
        self.server_of_conn = {}
        self.opened = {}
        for r in sorted(records["open"], key=lambda r: r["at"]):
            queue = by_port.get(r["port"])
            self.server_of_conn[r["conn"]] = queue.pop(0) if queue else "?"
            self.opened[r["conn"]] = r["at"]
        self.by_pid = defaultdict(list)
        for l in self.launches:
            self.by_pid[str(l["pid"])].append(l)

    @staticmethod
    def key(launch):
        return f"{launch['node']}#{launch['launch']}"

    def label(self, launch):
        inc = f" incarnation {launch['incarnation']}" if launch.get("incarnation") else ""
        return f"{self.key(launch)} (pid {launch['pid']}{inc})"

    def launch_of_pid(self, pid):
        runs = self.by_pid.get(str(pid))
        return runs[-1] if runs else None  # a pid used twice: the later process

    def proc_of_pid(self, pid):
        l = self.launch_of_pid(pid)
        return self.key(l) if l else f"pid {pid}"

    def launch_of_conn(self, conn):
        """The process behind HAProxy's server of the connection when it was opened."""
        server, at = self.server_of_conn.get(conn, "?"), self.opened.get(conn)
        found = None
        for l in self.launches:
            if l["node"] == server and at is not None and l["started"] <= at and (
                    l["ended"] is None or at <= l["ended"]):
                found = l
        return found

    def proc_of_conn(self, conn):
        l = self.launch_of_conn(conn)
        return self.key(l) if l else "?"


def fault_at(faults, t0, t1, grace, pid=None):
    """The fault whose time (widened by grace after its end, and for a restart until the
    node runs again) meets [t0, t1]; with pid, only a fault done to that process or to every
    node at once. The latest such, or None."""
    found = None
    for f in faults:
        if pid is not None and f["kind"] not in GLOBAL_FAULTS and str(f.get("pid")) != str(pid):
            continue
        end = max(f["end"], f.get("restarted", f["end"])) + grace
        if f["start"] <= t1 and t0 <= end:
            found = f
    return found


def is_ok(p):
    return bool(p["answer"]) and p["answer"][0] == "OK"


def check(h, lease, max_gap=None):
    report = {"violations": {k: [] for k in KINDS}, "figures": {}, "checks": []}
    v = report["violations"]
    fig = report["figures"]
    passages = h.records["passage"]
    fig["passages"] = len(passages)
    fig["answered_ok"] = sum(1 for p in passages if is_ok(p))
    fig["answered_m"] = sum(1 for p in passages if p["answer"] and p["answer"][0] == "M")
    fig["unanswered"] = sum(1 for p in passages if not p["answer"])
    fig["connections"] = len(h.records["open"])
    fig["faults"] = dict(Counter(f["kind"] for f in h.faults))
    fig["journal_rows"] = len(h.journal)
    fig["processes"] = [h.label(l) for l in h.launches]

    _check_claims(h, v)
    _check_ok_journaled(h, passages, v)
    _check_overlaps(h, passages, v)
    _check_answers(h, passages, v, fig)
    report["d"] = _check_unanswered(h, passages, v, fig)
    _check_closing(h, v, fig, lease)
    _check_events(h, v, fig)
    _after_faults(h, passages, fig)
    _availability(h, passages, report, lease, max_gap)
    fig["rotation_empty"] = rotation_empty(h.records.get("rotation", []))
    return report


def _check_claims(h, v):
    """(a): each journal row against the claim that stood in its transaction, by process."""
    claimer = {}  # epoch -> the claim's row of kvt_harness_claim
    for c in h.claims:
        if c["epoch"]:
            claimer[c["epoch"]] = c
    for row in h.journal:
        launch = h.launch_of_pid(row["pid"])
        proc = h.proc_of_pid(row["pid"])
        name = launch["cluster_name"] if launch else None
        why = None
        if not row["claim_node"]:
            why = "no claim stood"
        elif row["claim_node"] != name:
            why = f"the claim was {row['claim_node']}'s"
        elif row["epoch"] and row["epoch"] in claimer:
            made_by = h.proc_of_pid(claimer[row["epoch"]]["pid"])
            if made_by != proc:
                why = f"the claim (epoch {row['epoch']}) was made by {made_by}"
        if why:
            kind = "a_closing" if row["cmd"] == "SD" else "a_passage"
            v[kind].append(dict(row, process=proc, why=why))
    # A claim made on the strength of another process's heartbeat (where the database tells
    # which process renews a node's heartbeat).
    for c in h.claims:
        launch = h.launch_of_pid(c["pid"])
        if c.get("incarnation") and launch and launch.get("incarnation") and \
                c["incarnation"] != launch["incarnation"]:
            v["a_claim"].append(dict(c, process=h.label(launch),
                                     why="the node's heartbeat was another process's"))


def _check_ok_journaled(h, passages, v):
    """(b)"""
    journaled = Counter(r["data"] for r in h.journal if r["cmd"] == "PR")
    v["b"] = [dict(p, journaled=journaled.get(p["data"], 0)) for p in passages
              if is_ok(p) and journaled.get(p["data"], 0) != 1]


def _check_overlaps(h, passages, v):
    """(c): a link is surely served from its first "OK"'s arrival to its last "OK" passage's
    sending; two links of one identifier whose such spans overlap were served at once."""
    spans = {}
    for p in passages:
        if is_ok(p):
            s = spans.setdefault(p["conn"], [p["at"], p["sent"], p["id"]])
            s[0], s[1] = min(s[0], p["at"]), max(s[1], p["sent"])
    by_id = defaultdict(list)
    for conn, (t0, t1, ident) in spans.items():
        if t0 < t1:
            by_id[ident].append((t0, t1, conn, h.proc_of_conn(conn)))
    for ident, items in by_id.items():
        items.sort()
        for i, (t0, t1, conn, proc) in enumerate(items):
            for u0, u1, conn2, proc2 in items[i + 1:]:
                if u0 >= t1:
                    break
                v["c"].append(dict(id=ident, why="two processes" if proc2 != proc
                                   else "two links at one process",
                                   first=[conn, proc, round(t0, 3), round(t1, 3)],
                                   second=[conn2, proc2, round(u0, 3), round(u1, 3)]))
    # ... and in the journal: one epoch, one process; no older epoch after a newer one.
    epochs = {}
    newest = {}
    for row in sorted(h.journal, key=lambda r: int(r["id"])):
        if not row["epoch"]:
            continue
        e, proc = int(row["epoch"]), h.proc_of_pid(row["pid"])
        if epochs.setdefault(e, proc) != proc:
            v["c"].append(dict(id=row["device"], epoch=e, processes=[epochs[e], proc], row=row))
        if e < newest.get(row["device"], e):
            v["c"].append(dict(id=row["device"], older_epoch=e, after=newest[row["device"]],
                               row=row))
        newest[row["device"]] = max(e, newest.get(row["device"], e))


PASSAGE_DATA = re.compile(r"^(?P<run>[^:]+):(?P<conn>[^:]+):(?P<n>\d+)$")


def _check_answers(h, passages, v, fig):
    """(answers): every frame the terminals got against what they sent."""
    other_m = Counter()
    for p in passages:
        if not p["answer"]:
            continue
        cmd, text = p["answer"]
        why = []
        if cmd == "OK":
            if text != ARRIVAL + p["data"]:
                m = PASSAGE_DATA.match(text[len(ARRIVAL):]) if text.startswith(ARRIVAL) else None
                if m and m.group("conn") != p["conn"]:
                    why.append(f"the answer to another link's passage ({m.group(0)})")
                elif m:
                    why.append(f"the answer to another passage of the link ({m.group(0)})")
                else:
                    why.append("another text")
        elif cmd == "M":
            if text not in ("Bohuzel uz je s timto ID pripojen nekdo jiny",
                            "Prechod :: Nepovedlo se dotazat do Databaze"):
                other_m[text] += 1
        else:
            why.append(f"command {cmd!r}")
        if "fid" in p and p["fid"] != p["id"]:
            why.append(f"identifier {p['fid']}")
        if "fn" in p and p["fn"] != p["fk"] % 65536:
            why.append(f"frame number {p['fn']}, the link's frame {p['fk']}")
        if why:
            v["answers"].append(dict(p, why="; ".join(why)))
    for kind in ("demand", "event", "event_outage"):
        for r in h.records.get(kind, []):
            if "fn" in r and r["fn"] != r["fk"] % 65536:
                v["answers"].append(dict(r, why=f"{kind}: frame number {r['fn']}, the link's "
                                                f"frame {r['fk']}"))
    for r in h.records.get("unexpected", []):
        v["answers"].append(dict(r, why="a frame that no passage asked for"))
    for r in h.records.get("echo", []):
        v["answers"].append(dict(r, why=f"echo request numbered {r['fn']} after the link's "
                                        f"frame {r['fk']}"))
    fig["other_m_texts"] = dict(other_m)


def _check_unanswered(h, passages, v, fig):
    """(d): journaled, never answered "OK"; a violation where SIGTERM stopped the process."""
    by_data = {p["data"]: p for p in passages}
    d_rows = []
    for r in h.journal:
        p = by_data.get(r["data"])
        if r["cmd"] != "PR" or p is None or is_ok(p):
            continue
        f = fault_at(h.faults, p["sent"], p["at"], grace=2.0, pid=r["pid"])
        row = dict(data=r["data"], id=p["id"], conn=p["conn"], process=h.proc_of_pid(r["pid"]),
                   answer=p["answer"], why=p["why"],
                   fault=f"{f['kind']} {f['node']}".strip() if f else "none")
        d_rows.append(row)
        for t in h.faults:
            if (t["kind"] == "sigterm" and str(t.get("pid")) == str(r["pid"])
                    and p["sent"] <= t["end"] and t["start"] <= p["at"]):
                v["d_sigterm"].append(row)
                break
    fig["d_by_fault"] = dict(Counter(d["fault"] for d in d_rows))
    return d_rows


def _check_closing(h, v, fig, lease):
    """(closing): one "SD" per claim; and one for each link that ended while its process
    went on with no fault done to it."""
    closings = defaultdict(list)
    for r in h.journal:
        if r["cmd"] == "SD" and r["epoch"]:
            closings[r["epoch"]].append(r)
    for e, rows in closings.items():
        if len(rows) > 1:
            v["closing"].append(dict(epoch=e, why="journaled twice for one claim", rows=rows))
    fig["closing_passages"] = sum(1 for r in h.journal if r["cmd"] == "SD")
    if not any(r["epoch"] for r in h.journal):
        return  # claims without an epoch: a closing passage cannot be tied to its link
    conn_of = {}
    for r in h.journal:
        m = PASSAGE_DATA.match(r["data"] or "")
        if r["cmd"] == "PR" and m and r["epoch"]:
            conn_of[m.group("conn")] = (r["epoch"], r["pid"])
    closes = {r["conn"]: r for r in h.records["close"]}
    missing = 0
    for conn, (epoch, pid) in conn_of.items():
        c = closes.get(conn)
        launch = h.launch_of_pid(pid)
        # A link left half-open, or one whose process was killed: no closing passage owed.
        if c is None or c["why"] == "rebooted" or launch is None or launch.get("how") == "SIGKILL":
            continue
        if launch["ended"] is not None and launch["ended"] < c["at"] + 2:
            continue  # its process ended with it: the closing passages of a stop are its own
        if fault_at(h.faults, h.opened.get(conn, c["at"]), c["at"], grace=lease + 5, pid=pid):
            continue  # a fault may have cost it its claim, or its database
        if epoch not in closings:
            missing += 1
            v["closing"].append(dict(conn=conn, id=c["id"], epoch=epoch, closed=c["at"],
                                     closed_why=c["why"], process=h.proc_of_pid(pid),
                                     why="no closing passage journaled"))
    fig["closing_missing"] = missing


def _check_events(h, v, fig):
    """(events): each planned event fetched once, by the claim's process, and received once,
    from that process."""
    received = defaultdict(list)
    for r in h.records.get("event", []):
        received[r["data"]].append(r)
    claimer = {c["epoch"]: c for c in h.claims if c["epoch"]}
    fetched = lost = 0
    for e in h.events:
        got = received.pop(e["data"], [])
        if e["fetched"]:
            fetched += 1
        if len(got) > 1:
            v["events"].append(dict(e, why=f"received {len(got)} times", received=got))
        if got and not e["fetched"]:
            v["events"].append(dict(e, why="received, never fetched", received=got))
        if not e["fetched"]:
            continue
        if not got:
            lost += 1
        proc = h.proc_of_pid(e["pid"])
        launch = h.launch_of_pid(e["pid"])
        if not e["claim_node"] or (launch and e["claim_node"] != launch["cluster_name"]):
            v["events"].append(dict(e, process=proc, why="fetched without the claim"))
        elif e["epoch"] in claimer and h.proc_of_pid(claimer[e["epoch"]]["pid"]) != proc:
            v["events"].append(dict(e, process=proc, why="fetched under another process's "
                                                          "claim"))
        for r in got:
            if h.proc_of_conn(r["conn"]) not in (proc, "?"):
                v["events"].append(dict(e, process=proc, why="received from "
                                        f"{h.proc_of_conn(r['conn'])}", received=r))
    for data, got in received.items():
        v["events"].append(dict(data=data, why="received, never queued", received=got))
    fig["events"] = dict(queued=len(h.events), fetched=fetched,
                         received=sum(1 for r in h.records.get("event", [])),
                         fetched_not_received=lost)


def _after_faults(h, passages, fig):
    """From each fault to the first "OK" of every terminal that the process served."""
    oks = defaultdict(list)
    for p in passages:
        if is_ok(p):
            oks[p["id"]].append(p["at"])
    for times in oks.values():
        times.sort()
    opens = defaultdict(list)
    closes = {r["conn"]: r["at"] for r in h.records["close"]}
    for r in h.records["open"]:
        opens[r["id"]].append((r["at"], closes.get(r["conn"], float("inf")), r["conn"]))
    failovers = []
    for f in h.faults:
        if f["kind"] not in ("kill9", "sigterm", "delay", "freeze", "sigstop", "allslow"):
            continue
        served = [ident for ident, conns in opens.items()
                  if any(t0 <= f["start"] < t1 and (
                      f["kind"] in GLOBAL_FAULTS or
                      str((h.launch_of_conn(c) or {}).get("pid")) == str(f.get("pid")))
                         for t0, t1, c in conns)]
        waits = []
        for ident in served:
            times = oks.get(ident, [])
            i = bisect.bisect_right(times, f["start"])
            waits.append(times[i] - f["start"] if i < len(times) else None)
        done = sorted(w for w in waits if w is not None)
        failovers.append(dict(kind=f["kind"], node=f["node"] or "all", at=f["start"],
                              terminals=len(served), served_again=len(done),
                              never=len(waits) - len(done),
                              max_s=round(done[-1], 2) if done else None,
                              p50_s=round(done[len(done) // 2], 2) if done else None))
    fig["after_faults"] = failovers


def _availability(h, passages, report, lease, max_gap):
    """Each identifier's longest time without an "OK", the database's own downtime left out."""
    if not h.window:
        return
    t_start, t_end = h.window
    bound = lease + 10 if max_gap is None else max_gap
    down = [(f["start"], f["end"]) for f in h.faults if f["kind"] == "fbrestart"]
    oks = defaultdict(list)
    for p in passages:
        if is_ok(p) and t_start <= p["at"] <= t_end:
            oks[p["id"]].append(p["at"])
    ids = sorted({r["id"] for r in h.records["open"]} | set(oks))
    worst = []
    for ident in ids:
        times = [t_start] + sorted(oks.get(ident, [])) + [t_end]
        best = (0.0, t_start, t_start)
        for a, b in zip(times, times[1:]):
            gap = (b - a) - sum(max(0.0, min(b, d1) - max(a, d0)) for d0, d1 in down)
            if gap > best[0]:
                best = (gap, a, b)
        worst.append(dict(id=ident, gap_s=round(best[0], 2), since=best[1], until=best[2]))
    worst.sort(key=lambda w: -w["gap_s"])
    gaps = sorted(w["gap_s"] for w in worst)
    report["figures"]["without_service"] = dict(
        bound_s=bound, terminals=len(worst), max_s=gaps[-1] if gaps else None,
        p50_s=gaps[len(gaps) // 2] if gaps else None, worst=worst[:SAMPLE])
    over = [w for w in worst if w["gap_s"] > bound]
    report["checks"].append(dict(
        name=f"every terminal served again within {bound} s (the database's downtime left out)",
        ok=not over, detail=f"longest {gaps[-1] if gaps else None} s; {len(over)} over the bound"
                            + (f", e.g. {over[0]}" if over else "")))


def rotation_empty(samples):
    """Intervals in which HAProxy had no node in its rotation: [from, to] of the samples."""
    out = []
    start = None
    for r in sorted(samples, key=lambda r: r["at"]):
        up = any(s.startswith("UP") for s in r["servers"].values())
        if not r["servers"]:
            continue  # the socket did not answer: nothing known
        if not up and start is None:
            start = r["at"]
        elif up and start is not None:
            out.append([start, r["at"]])
            start = None
    if start is not None:
        out.append([start, None])
    return out


def summary(report):
    """Lines for a person: every figure, and every violation with a few of its rows."""
    lines = []
    fig = report["figures"]
    lines.append("history: {passages} passages ({answered_ok} OK, {answered_m} M, {unanswered} "
                 "without an answer) on {connections} connections; journal rows: {journal_rows}"
                 .format(**fig))
    lines.append(f"processes: {', '.join(fig['processes'])}")
    lines.append(f"faults: {fig['faults']}")
    for f in report.get("findings", []):
        lines.append(f"FINDING: {f['what']}")
        for l in f.get("log", []):
            lines.append("    | " + l)
    for name in KINDS:
        rows = report["violations"][name]
        lines.append(f"violations ({name}): {len(rows)}")
        for r in rows[:SAMPLE]:
            lines.append("    " + json.dumps(r, ensure_ascii=False, default=str))
    lines.append(f"(d) journaled, never answered OK: {len(report['d'])} {fig['d_by_fault']}")
    for r in report["d"][:SAMPLE]:
        lines.append("    " + json.dumps(r, ensure_ascii=False))
    if fig.get("other_m_texts"):
        lines.append(f"other M answers: {fig['other_m_texts']}")
    if "closing_passages" in fig:
        lines.append(f"closing passages journaled: {fig['closing_passages']}, missing where "
                     f"owed: {fig.get('closing_missing', 'not known (no epochs)')}")
    lines.append(f"planned events: {fig.get('events')}")
    for f in fig["after_faults"]:
        lines.append("after {kind} of {node}: {terminals} terminals, served again {served_again} "
                     "(max {max_s} s, p50 {p50_s} s), never {never}".format(**f))
    w = fig.get("without_service")
    if w:
        lines.append(f"longest time without service: max {w['max_s']} s, p50 {w['p50_s']} s "
                     f"over {w['terminals']} identifiers (bound {w['bound_s']} s)")
    if fig.get("rotation_empty"):
        lines.append(f"no node in HAProxy's rotation: {fig['rotation_empty']}")
    return lines


def violations(report):
    return sum(len(report["violations"][k]) for k in KINDS)


def recheck(folder):
    """The report of a kept run's folder (history.jsonl and checker-input.json), again."""
    import os
    with open(os.path.join(folder, "checker-input.json")) as f:
        i = json.load(f)
    h = History(load_records(os.path.join(folder, "history.jsonl")),
                [tuple(s) for s in i["sessions"]], i["launches"], i["journal"], i["first_id"],
                i["count"], claims=i["claims"], events=i["events"], faults=i["faults"],
                window=i["window"])
    return check(h, i["lease"], i["max_gap"])


if __name__ == "__main__":
    import sys
    r = recheck(sys.argv[1])
    for line in summary(r):
        print(line)
    for c in r["checks"]:
        print(f"{'PASS' if c['ok'] else 'FAIL'}: {c['name']} ({c['detail']})")
    sys.exit(1 if violations(r) or any(not c["ok"] for c in r["checks"]) else 0)
