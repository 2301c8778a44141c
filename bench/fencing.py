#!/usr/bin/env python3
"""What fencing costs: the relay rate of several nodes behind HAProxy, with this build's
server against a baseline build (one without the claim's check), in turns, in one run.

Each round starts the nodes of one build on a fresh database (with that build's
db/cluster.sql), lets kvt-loadgen drive --terminals closed-loop terminals through HAProxy for
--duration seconds, and stops them; the builds take turns, A B A B ..., so that a drift of
the machine's speed meets both. Prints passages per second and the p99 of each run, and the
ratio A/B of each pair.

    bench/fencing.py --baseline /path/to/old/kvt-server --baseline-db /path/to/old/db

Needs root, HAProxy and the Firebird server on 127.0.0.1:3050 (KVT_FB_SERVER_PASSWORD);
skipped with status 77 without them."""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "cluster"))

from harness import skip_reason  # noqa: E402
from infra import BUILD, REPO, Balancer, Database, Node, workdir  # noqa: E402


def run_once(server, schema_dir, args, work, label):
    db = Database(work, schema_dir, os.environ["KVT_FB_SERVER_PASSWORD"], journal_trigger=False,
                  folder=f"db-{label}")
    nodes = [Node(i + 1, server, os.path.join(work, label), db, 15, attachments=args.attachments,
                  relay=False) for i in range(args.nodes)]
    for n in nodes:
        n.start()
    balancer = Balancer(os.path.join(work, label), nodes)
    try:
        r = subprocess.run([args.loadgen, "--mode", "relay", "--port", str(balancer.port),
                            "--terminals", str(args.terminals), "--first-id", "1000",
                            "--duration", str(args.duration), "--json"],
                           capture_output=True, text=True, timeout=args.duration + 300)
        line = [l for l in r.stdout.splitlines() if l.startswith("{")]
        if not line:
            raise RuntimeError(f"kvt-loadgen reported nothing: {r.stdout[-500:]} {r.stderr[-500:]}")
        return json.loads(line[-1])
    finally:
        for n in nodes:
            n.stop(signal.SIGTERM)
        balancer.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--baseline", required=True, help="the server program to compare with")
    p.add_argument("--baseline-db", required=True, help="its db/ folder (its cluster.sql)")
    p.add_argument("--server", default=os.path.join(BUILD, "program", "kvt-server"))
    p.add_argument("--loadgen", default=os.path.join(BUILD, "tools", "kvt-loadgen"))
    p.add_argument("--nodes", type=int, default=2)
    p.add_argument("--terminals", type=int, default=256)
    p.add_argument("--duration", type=int, default=20)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--attachments", type=int, default=8)
    args = p.parse_args()
    why = skip_reason()
    if why:
        print(f"SKIP: {why}")
        return 77
    work = workdir()
    os.chmod(work, 0o755)
    rows = []
    try:
        for i in range(args.rounds):
            a = run_once(args.server, os.path.join(REPO, "db"), args, work, f"a{i}")
            b = run_once(args.baseline, args.baseline_db, args, work, f"b{i}")
            rows.append((a, b))
            print(f"round {i + 1}: fenced {a['passages_per_s']:.0f}/s (p99 "
                  f"{a.get('latency_p99_ms', '?')} ms), baseline {b['passages_per_s']:.0f}/s "
                  f"(p99 {b.get('latency_p99_ms', '?')} ms), ratio "
                  f"{a['passages_per_s'] / b['passages_per_s']:.3f}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    ratios = [a["passages_per_s"] / b["passages_per_s"] for a, b in rows]
    print(f"fenced / baseline at {args.terminals} terminals, {args.nodes} nodes: median "
          f"{statistics.median(ratios):.3f} (min {min(ratios):.3f}, max {max(ratios):.3f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
