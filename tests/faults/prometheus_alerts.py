#!/usr/bin/env python3
"""Debian's Prometheus with packaging/prometheus/kvt-server.rules.yml scrapes a real server
whose database is on the Firebird server behind a relay of this script, which then freezes (as
in db_freeze.py: every socket stays open, nothing is forwarded). Pass conditions, read from
Prometheus' HTTP API:
- before the freeze no alert is pending or firing, with the series there for twice the
  alerts' (shortened) wait;
- in the freeze KvtDatabaseUnreachable fires for the node, with its labels, within
  KVT_PROM_FIRE_MAX_S (20 s), while the scrape itself goes on (KvtServerDown does not fire);
- after the thaw the alert resolves within KVT_PROM_RESOLVE_MAX_S (30 s).
Scrapes and evaluations every second. Needs prometheus (Debian package prometheus) and the
Firebird server (KVT_FB_SERVER_PASSWORD); skipped without either."""
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

from faultlib import (REPO, SKIP, Checks, Relay, Server, free_port, need_fb_server,
                      wait_until)

FIRE_MAX_S = float(os.environ.get("KVT_PROM_FIRE_MAX_S", "20"))
RESOLVE_MAX_S = float(os.environ.get("KVT_PROM_RESOLVE_MAX_S", "30"))
# The rules' waits (for:) are minutes, for an operator; here every one is this long instead,
# so that the test takes seconds. The expressions are the file's own.
FOR_S = 3
TOKEN = "prometheus-token-0123456789abcdef"
INSTANCE = "node-under-test"
RULES = os.path.join(REPO, "packaging", "prometheus", "kvt-server.rules.yml")

prometheus_bin = shutil.which("prometheus")
if not prometheus_bin:
    print("SKIP: prometheus not found (Debian package prometheus)")
    sys.exit(SKIP)
need_fb_server()


def shortened_rules():
    text = open(RULES).read()
    out, n = re.subn(r"^(\s+for:) \S+$", rf"\1 {FOR_S}s", text, flags=re.M)
    if n != text.count("- alert:"):
        raise SystemExit(f"{RULES}: {n} for: lines for {text.count('- alert:')} alerts")
    return out


class Prometheus:
    """Prometheus on a free port with its own storage, scraping the admin port every second."""

    def __init__(self, admin_port):
        self.home = tempfile.mkdtemp(prefix="kvt-prometheus-")
        self.port = free_port()
        with open(os.path.join(self.home, "kvt-server.rules.yml"), "w") as f:
            f.write(shortened_rules())
        with open(os.path.join(self.home, "kvt-server.token"), "w") as f:
            f.write(TOKEN + "\n")
        # The scrape job as in packaging/prometheus/prometheus.yml, at test pace.
        with open(os.path.join(self.home, "prometheus.yml"), "w") as f:
            f.write(f"""global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - kvt-server.rules.yml
scrape_configs:
  - job_name: kvt-server
    scrape_timeout: 1s
    authorization:
      type: Bearer
      credentials_file: kvt-server.token
    static_configs:
      - targets: ['127.0.0.1:{admin_port}']
        labels:
          instance: {INSTANCE}
""")
        self.log = open(os.path.join(self.home, "prometheus.log"), "wb")
        self.proc = subprocess.Popen(
            [prometheus_bin, f"--config.file={self.home}/prometheus.yml",
             f"--storage.tsdb.path={self.home}/data",
             f"--web.listen-address=127.0.0.1:{self.port}"],
            stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_until(lambda: self.ready() or self.proc.poll() is not None, 30, step=0.1) \
                or self.proc.poll() is not None:
            raise RuntimeError("prometheus did not start: " + self.output())

    def get(self, path, **params):
        url = f"http://127.0.0.1:{self.port}{path}"
        if params:
            url += "?" + urllib.parse.urlencode(params)
        with urllib.request.urlopen(url, timeout=5) as r:
            return json.load(r) if path.startswith("/api/") else r.status

    def ready(self):
        try:
            return self.get("/-/ready") == 200
        except OSError:
            return False

    def value(self, expr):
        """The value of a query with one series at most; None without a series."""
        result = self.get("/api/v1/query", query=expr)["data"]["result"]
        return float(result[0]["value"][1]) if result else None

    def alerts(self):
        return self.get("/api/v1/alerts")["data"]["alerts"]

    def alert(self, name):
        return next((a for a in self.alerts() if a["labels"]["alertname"] == name), None)

    def output(self):
        self.log.flush()
        with open(os.path.join(self.home, "prometheus.log"), errors="replace") as f:
            return f.read()[-3000:]

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        if os.environ.get("KVT_FAULT_KEEP"):
            print("kept", self.home)
        else:
            shutil.rmtree(self.home, ignore_errors=True)


checks = Checks()
relay = Relay(3050)
relay.set_up(True)
admin_port = free_port()
s = Server(settings=f"\n[Admin]\nPort={admin_port}\nToken={TOKEN}\n", db_server_port=relay.port,
           db_settings="operationTimeout=3\nshutdownSeconds=2\n").start()
prom = None
try:
    prom = Prometheus(admin_port)
    sel = f'{{job="kvt-server",instance="{INSTANCE}"}}'
    window = f"{2 * FOR_S}s"
    # Scraped, and the database read answered, throughout the last two waits of the rules.
    steady = wait_until(lambda: prom.value(
        f"min_over_time(up{sel}[{window}]) == 1 and count_over_time(up{sel}[{window}]) >= "
        f"{2 * FOR_S - 1}") is not None and prom.value(
        f"min_over_time(kvt_database_reachable{sel}[{window}])") == 1, 30, step=0.2)
    checks.check("Prometheus scrapes the server and sees its database reachable", steady,
                 "" if steady else prom.output())
    before = [(a["labels"]["alertname"], a["state"]) for a in prom.alerts()]
    checks.check("before the freeze no alert is pending or firing", steady and not before,
                 f"{before}")

    relay.freeze()
    frozen_at = time.time()
    print("database frozen")
    fired = wait_until(lambda: (a := prom.alert("KvtDatabaseUnreachable")) and
                       a["state"] == "firing" and a, FIRE_MAX_S + 10, step=0.2)
    fire_s = time.time() - frozen_at
    checks.check(f"KvtDatabaseUnreachable fires in the freeze within {FIRE_MAX_S:g} s",
                 bool(fired) and fire_s <= FIRE_MAX_S, f"after {fire_s:.1f} s")
    if fired:
        labels = fired["labels"]
        checks.check("it names the node and is critical",
                     labels.get("instance") == INSTANCE and labels.get("job") == "kvt-server"
                     and labels.get("severity") == "critical", f"{labels}")
        print("summary: " + fired["annotations"].get("summary", ""))
    # Every scrape since the freeze succeeded: /metrics does not wait for the database.
    scraped = prom.value(f"min_over_time(up{sel}[{math.ceil(time.time() - frozen_at)}s])")
    others = [(a["labels"]["alertname"], a["state"]) for a in prom.alerts()
              if a["labels"]["alertname"] != "KvtDatabaseUnreachable"]
    checks.check("the scrapes go on in the freeze, and no other alert", scraped == 1 and
                 not others, f"lowest up {scraped}, other alerts {others}")

    relay.thaw()
    thawed_at = time.time()
    print("database thawed")
    resolved = wait_until(lambda: prom.alert("KvtDatabaseUnreachable") is None,
                          RESOLVE_MAX_S + 10, step=0.2)
    resolve_s = time.time() - thawed_at
    checks.check(f"after the thaw the alert resolves within {RESOLVE_MAX_S:g} s",
                 bool(fired) and resolved and resolve_s <= RESOLVE_MAX_S,
                 f"after {resolve_s:.1f} s" if fired else "it never fired")
finally:
    relay.thaw()
    if prom:
        prom.close()
    s.cleanup()
checks.exit()
