"""Reads the history (the terminals' records, the faults, which node took which connection)
and the journal in the database, and reports every violation with its rows:

 (a) a passage journaled by a node that did not hold the identifier's claim when it
     committed (the journal's trigger reads the claim inside the journaling transaction);
 (b) a passage answered "OK" that is not journaled exactly once;
 (c) an identifier answered by two nodes in overlapping intervals (the spans of the
     terminals' connections at different nodes), or journaled under an older epoch after a
     newer one;
 (d) passages journaled but never answered "OK" (no answer, or the outage "M"): counted and
     tied to the fault that was active when they were made.
"""
import bisect
import json
from collections import Counter, defaultdict

SAMPLE = 5  # rows shown per violation kind


def load_records(path):
    out = defaultdict(list)
    with open(path) as f:
        for line in f:
            r = json.loads(line)
            out[r["rec"]].append(r)
    return out


class History:
    def __init__(self, records, sessions, pids, journal, first_id, count):
        self.records = records
        self.first_id = first_id
        self.count = count
        # Which node served each connection: HAProxy's sessions, matched by the terminal's
        # local port in order (a port is used again later).
        by_port = defaultdict(list)
        for port, node in sessions:
            by_port[port].append(node)
        self.node_of_conn = {}
        for r in sorted(records["open"], key=lambda r: r["at"]):
            queue = by_port.get(r["port"])
            self.node_of_conn[r["conn"]] = queue.pop(0) if queue else "?"
        # Which node each process was.
        self.node_of_pid = {str(pid): node for node, runs in pids.items() for pid, _ in runs}
        self.journal = journal  # dicts: id, device, cmd, data, pid, claim_node, epoch, at
        self.faults = sorted(records["fault"], key=lambda f: f["start"])


def fault_at(faults, t0, t1, grace):
    """The fault whose time (widened by grace after its end, and for a restart until the
    node runs again) meets [t0, t1]; the latest such, or None."""
    found = None
    for f in faults:
        end = max(f["end"], f.get("restarted", f["end"])) + grace
        if f["start"] <= t1 and t0 <= end:
            found = f
    return found


def check(h, lease):
    report = {"violations": {}, "figures": {}}
    v = report["violations"]
    fig = report["figures"]
    passages = h.records["passage"]
    fig["passages"] = len(passages)
    fig["answered_ok"] = sum(1 for p in passages if p["answer"] and p["answer"][0] == "OK")
    fig["answered_m"] = sum(1 for p in passages if p["answer"] and p["answer"][0] == "M")
    fig["unanswered"] = sum(1 for p in passages if not p["answer"])
    fig["connections"] = len(h.records["open"])
    fig["faults"] = dict(Counter(f["kind"] for f in h.faults))
    fig["journal_rows"] = len(h.journal)

    # (a) journaled without the claim.
    a_rows = []
    for row in h.journal:
        node = h.node_of_pid.get(row["pid"], "pid " + row["pid"])
        if row["claim_node"] != node:
            a_rows.append(dict(row, node=node))
    v["a_passage"] = [r for r in a_rows if r["cmd"] != "SD"]
    v["a_closing"] = [r for r in a_rows if r["cmd"] == "SD"]

    # (b) every "OK" journaled exactly once.
    journaled = Counter(r["data"] for r in h.journal if r["cmd"] == "PR")
    v["b"] = [dict(p, journaled=journaled.get(p["data"], 0)) for p in passages
              if p["answer"] and p["answer"][0] == "OK" and journaled.get(p["data"], 0) != 1]

    # (c) two nodes at once: spans of the connections' "OK" answers.
    spans = {}
    for p in passages:
        if p["answer"] and p["answer"][0] == "OK":
            s = spans.setdefault(p["conn"], [p["sent"], p["at"], p["id"]])
            s[0], s[1] = min(s[0], p["sent"]), max(s[1], p["at"])
    by_id = defaultdict(list)
    for conn, (t0, t1, ident) in spans.items():
        by_id[ident].append((t0, t1, conn, h.node_of_conn.get(conn, "?")))
    c_rows = []
    for ident, items in by_id.items():
        items.sort()
        for i, (t0, t1, conn, node) in enumerate(items):
            for u0, u1, conn2, node2 in items[i + 1:]:
                if u0 >= t1:
                    break
                if node2 != node:
                    c_rows.append(dict(id=ident, first=[conn, node, t0, t1],
                                       second=[conn2, node2, u0, u1]))
    # ... and in the journal: one epoch, one node; no older epoch after a newer one.
    epochs = {}
    newest = {}
    for row in sorted(h.journal, key=lambda r: int(r["id"])):
        if not row["epoch"]:
            continue
        e, node = int(row["epoch"]), h.node_of_pid.get(row["pid"], "?")
        if epochs.setdefault(e, node) != node:
            c_rows.append(dict(id=row["device"], epoch=e, nodes=[epochs[e], node], row=row))
        if e < newest.get(row["device"], e):
            c_rows.append(dict(id=row["device"], older_epoch=e, after=newest[row["device"]],
                               row=row))
        newest[row["device"]] = max(e, newest.get(row["device"], e))
    v["c"] = c_rows

    # (d) journaled, never answered "OK".
    by_data = {p["data"]: p for p in passages}
    d_rows = []
    for r in h.journal:
        p = by_data.get(r["data"])
        if r["cmd"] != "PR" or p is None or (p["answer"] and p["answer"][0] == "OK"):
            continue
        f = fault_at(h.faults, p["sent"], p["at"], grace=2.0)
        d_rows.append(dict(data=r["data"], id=p["id"], conn=p["conn"],
                           answer=p["answer"], why=p["why"],
                           fault=f"{f['kind']} {f['node']}".strip() if f else "none"))
    report["d"] = d_rows
    fig["d_by_fault"] = dict(Counter(d["fault"] for d in d_rows))

    # Fail-over after kill -9: from the kill to the first "OK" elsewhere of every terminal
    # that the killed node served.
    oks = defaultdict(list)
    for p in passages:
        if p["answer"] and p["answer"][0] == "OK":
            oks[p["id"]].append(p["at"])
    for times in oks.values():
        times.sort()
    opens = defaultdict(list)
    closes = {r["conn"]: r["at"] for r in h.records["close"]}
    for r in h.records["open"]:
        opens[r["id"]].append((r["at"], closes.get(r["conn"], float("inf")), r["conn"]))
    failovers = []
    for f in h.faults:
        if f["kind"] not in ("kill9", "sigterm", "delay"):
            continue
        served = [ident for ident, conns in opens.items()
                  if any(t0 <= f["start"] < t1 and h.node_of_conn.get(c) == f["node"]
                         for t0, t1, c in conns)]
        waits = []
        for ident in served:
            times = oks.get(ident, [])
            i = bisect.bisect_right(times, f["start"])
            waits.append(times[i] - f["start"] if i < len(times) else None)
        done = sorted(w for w in waits if w is not None)
        failovers.append(dict(kind=f["kind"], node=f["node"], at=f["start"], terminals=len(served),
                              served_again=len(done), never=len(waits) - len(done),
                              max_s=round(done[-1], 2) if done else None,
                              p50_s=round(done[len(done) // 2], 2) if done else None))
    fig["after_faults"] = failovers
    return report


def summary(report):
    """Lines for a person: every figure, and every violation with a few of its rows."""
    lines = []
    fig = report["figures"]
    lines.append("history: {passages} passages ({answered_ok} OK, {answered_m} M, {unanswered} "
                 "without an answer) on {connections} connections; journal rows: {journal_rows}"
                 .format(**fig))
    lines.append(f"faults: {fig['faults']}")
    for name in ("a_passage", "a_closing", "b", "c"):
        rows = report["violations"][name]
        lines.append(f"violations ({name}): {len(rows)}")
        for r in rows[:SAMPLE]:
            lines.append("    " + json.dumps(r, ensure_ascii=False))
    lines.append(f"(d) journaled, never answered OK: {len(report['d'])} {fig['d_by_fault']}")
    for r in report["d"][:SAMPLE]:
        lines.append("    " + json.dumps(r, ensure_ascii=False))
    for f in fig["after_faults"]:
        lines.append("after {kind} of {node}: {terminals} terminals, served again {served_again} "
                     "(max {max_s} s, p50 {p50_s} s), never {never}".format(**f))
    return lines


def violations(report):
    return sum(len(report["violations"][k]) for k in ("a_passage", "a_closing", "b", "c"))
