#!/usr/bin/env python3
"""Checks packaging/grafana/kvt-server.dashboard.json by its structure, as Grafana would need it
on import: the top-level keys, the ${DS_PROMETHEUS} input on every panel, target and variable,
the instance variable, unique panel ids, panels within 24 columns that do not overlap. Every
PromQL expression must parse (each goes into a temporary rules file for promtool check rules),
and every kvt_ name in the dashboard and in the alert rules must be a metric of
admin/ServerMetrics.cpp. Exits 77 (a skip) without promtool, after the other checks.
Usage: check_dashboard.py <source dir>"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

SRC = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
DASHBOARD = os.path.join(SRC, "packaging", "grafana", "kvt-server.dashboard.json")
RULES = os.path.join(SRC, "packaging", "prometheus", "kvt-server.rules.yml")
METRICS_SOURCE = os.path.join(SRC, "admin", "ServerMetrics.cpp")
INPUT = {"type": "prometheus", "uid": "${DS_PROMETHEUS}"}
PANEL_TYPES = {"stat", "timeseries", "state-timeline", "gauge", "table", "text", "row"}
# What Grafana puts in place of its own variables before the query goes to Prometheus.
GRAFANA_VARIABLES = {"$__rate_interval": "1m", "$__interval": "15s", "$__range": "1h",
                     "$instance": "node1"}

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


def exported_metrics():
    """The series names that ServerMetrics.cpp exports; a histogram's three suffixes too."""
    text = open(METRICS_SOURCE).read()
    names = set(re.findall(r'"(kvt_[a-z0-9_]+)"', text))
    for h in re.findall(r'Histogram\(\s*"(kvt_[a-z0-9_]+)"', text):
        names |= {h + "_bucket", h + "_sum", h + "_count"}
    return names


def check_names(text, where, known):
    # A name ending in "_" is a family's prefix in prose (kvt_db_gate_*).
    for name in sorted(set(re.findall(r"\bkvt_[a-z0-9_]+", text))):
        ok = name in known or (name.endswith("_") and any(k.startswith(name) for k in known))
        check(ok, f"{where}: {name} is not a metric of admin/ServerMetrics.cpp")


def rect(p):
    g = p["gridPos"]
    return g["x"], g["y"], g["x"] + g["w"], g["y"] + g["h"]


def overlap(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def main():
    with open(DASHBOARD) as f:
        d = json.load(f)
    for key in ("title", "uid", "schemaVersion", "panels", "templating", "time", "__inputs"):
        check(key in d, f"dashboard: no {key}")
    check(isinstance(d.get("schemaVersion"), int) and 36 <= d["schemaVersion"] <= 41,
          f"schemaVersion {d.get('schemaVersion')}: expected about 39")
    inputs = d.get("__inputs", [])
    check(any(i.get("name") == "DS_PROMETHEUS" and i.get("type") == "datasource" and
              i.get("pluginId") == "prometheus" for i in inputs),
          "__inputs: no DS_PROMETHEUS data source of plugin prometheus")

    variables = {v.get("name"): v for v in d.get("templating", {}).get("list", [])}
    instance = variables.get("instance")
    if check(instance is not None, "templating: no instance variable"):
        check(instance.get("type") == "query", "instance: not a query variable")
        check(instance.get("datasource") == INPUT, "instance: its data source is not the input")
        check("instance" in json.dumps(instance.get("query")), "instance: its query")

    exprs = []  # (where, expr)
    if instance:
        q = instance.get("query")
        exprs.append(("variable instance",
                      re.sub(r"label_values\((.*),\s*\w+\)", r"\1",
                             q.get("query") if isinstance(q, dict) else q)))
    panels = d.get("panels", [])
    check(panels, "no panels")
    ids = [p.get("id") for p in panels]
    check(all(isinstance(i, int) for i in ids) and len(set(ids)) == len(ids),
          f"panel ids not unique integers: {ids}")
    for p in panels:
        name = f"panel {p.get('id')} \"{p.get('title')}\""
        check(p.get("type") in PANEL_TYPES, f"{name}: type {p.get('type')}")
        check(bool(p.get("title")), f"{name}: no title")
        g = p.get("gridPos", {})
        if check(all(isinstance(g.get(k), int) for k in "xywh"), f"{name}: gridPos {g}"):
            check(g["x"] >= 0 and g["y"] >= 0 and g["w"] >= 1 and g["h"] >= 1 and
                  g["x"] + g["w"] <= 24, f"{name}: gridPos {g} outside the 24 columns")
        if p.get("type") == "row":
            continue
        check(p.get("datasource") == INPUT, f"{name}: data source {p.get('datasource')}")
        targets = p.get("targets", [])
        check(targets, f"{name}: no targets")
        refs = [t.get("refId") for t in targets]
        check(len(set(refs)) == len(refs) and all(refs), f"{name}: refIds {refs}")
        for t in targets:
            where = f"{name} target {t.get('refId')}"
            check(t.get("datasource") == INPUT, f"{where}: data source {t.get('datasource')}")
            expr = t.get("expr", "")
            if check(bool(expr), f"{where}: no expr"):
                # Each series shows per node: the variable selects the nodes.
                check('instance=~"$instance"' in expr, f"{where}: not filtered by $instance")
                exprs.append((where, expr))
    placed = [(p, rect(p)) for p in panels
              if all(isinstance(p.get("gridPos", {}).get(k), int) for k in "xywh")]
    for i, (a, ra) in enumerate(placed):
        for b, rb in placed[i + 1:]:
            check(not overlap(ra, rb), f"panels {a['id']} and {b['id']} overlap")

    known = exported_metrics()
    check(len(known) > 20, f"only {len(known)} metrics found in {METRICS_SOURCE}")
    check_names(open(DASHBOARD).read(), "dashboard", known)
    check_names(open(RULES).read(), "alert rules", known)

    promtool = shutil.which("promtool")
    parsed = False
    if promtool and exprs:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "dashboard-exprs.yml")
            with open(path, "w") as f:
                f.write("groups:\n  - name: dashboard\n    rules:\n")
                for n, (where, expr) in enumerate(exprs):
                    for var, value in GRAFANA_VARIABLES.items():
                        expr = expr.replace(var, value)
                    f.write(f"      - record: dashboard:expr{n}\n"
                            f"        expr: {json.dumps(expr)}\n")
            r = subprocess.run([promtool, "check", "rules", path], capture_output=True,
                               text=True)
            parsed = check(r.returncode == 0 and f"{len(exprs)} rules found" in r.stdout,
                           "promtool check rules on the expressions: " + r.stdout + r.stderr)
    print(f"{len(panels)} panels, {len(exprs)} expressions, {len(known)} exported series names")
    if failures:
        for f in failures:
            print("FAIL: " + f)
        return 1
    if not promtool:
        print("SKIP: the structure holds, but promtool (Debian package prometheus) is missing to "
              "parse the expressions")
        return 77
    print(f"PASS: structure, data sources, layout and metric names; {len(exprs)} expressions "
          f"parsed by promtool" if parsed else "PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
