"""What the fault harness runs on loopback: a database on the Firebird server, a relay per
node in front of it that can freeze or slow that node's path, the nodes (kvt-server), and
HAProxy in front of the nodes."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from collections import deque

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("KVT_BUILD_DIR", os.path.join(REPO, "build"))
FB_PORT = 3050


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_to_end(sock):
    """Everything the peer sends until it closes its side."""
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def port_open(port, host="127.0.0.1"):
    try:
        socket.create_connection((host, port), timeout=0.5).close()
        return True
    except OSError:
        return False


# The fault scripts' polling serves here too.
sys.path.insert(0, os.path.join(REPO, "tests", "faults"))
from faultlib import wait_until  # noqa: E402


class Database:
    """A fresh sample database on the Firebird server, with the cluster's tables and, on the
    journal, what the checker needs: which process journaled each row and which claim
    (node, epoch) stood at the time, read inside the journaling transaction."""

    def __init__(self, workdir, schema_dir, password, journal_trigger=True, folder="db"):
        self.password = password
        self.dir = os.path.join(workdir, folder)
        os.makedirs(self.dir)
        os.chmod(workdir, 0o755)
        self.path = os.path.join(self.dir, "kvt.fdb")
        subprocess.run(["bash", os.path.join(REPO, "scripts", "create-db.sh"), self.path],
                       check=True, capture_output=True)
        shutil.chown(self.dir, "firebird", "firebird")
        shutil.chown(self.path, "firebird", "firebird")
        self.run_file(os.path.join(schema_dir, "cluster.sql"))
        if journal_trigger:
            self.add_journal_trigger()

    def has_column(self, table, column):
        return self.scalar(
            "SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = "
            f"'{table.upper()}' AND RDB$FIELD_NAME = '{column.upper()}'") == "1"

    def add_journal_trigger(self):
        self.has_epoch = self.has_column("kvt_cluster_claim", "epoch")
        # A server that names each of its processes keeps that name on its heartbeat row.
        self.has_incarnation = self.has_column("kvt_cluster_node", "incarnation")
        epoch = "c.epoch" if self.has_epoch else "CAST(NULL AS BIGINT)"
        epoch_new = "NEW.epoch" if self.has_epoch else "CAST(NULL AS BIGINT)"
        changed = ("INSERTING OR NEW.epoch IS DISTINCT FROM OLD.epoch OR NEW.node <> OLD.node"
                   if self.has_epoch else "INSERTING OR NEW.node <> OLD.node")
        inc = ("(SELECT CAST(n.incarnation AS VARCHAR(64)) FROM kvt_cluster_node n "
               "WHERE n.node = NEW.node)" if self.has_incarnation else "CAST(NULL AS VARCHAR(64))")
        # Which process made each claim (and planned-event fetch), noted in the claiming
        # transaction itself: the checker ties every journal row to a process, not a name,
        # which a restarted node or a second process of one name would share.
        self.sql(f"""
ALTER TABLE system_prechody ADD kvt_pid INTEGER, ADD kvt_claim_node VARCHAR(63),
    ADD kvt_claim_epoch BIGINT, ADD kvt_at TIMESTAMP;
ALTER TABLE system_planovane_udalosti ADD kvt_pid INTEGER, ADD kvt_claim_node VARCHAR(63),
    ADD kvt_claim_epoch BIGINT;
CREATE TABLE kvt_harness_claim (device_id INTEGER, node VARCHAR(63), epoch BIGINT,
    pid INTEGER, incarnation VARCHAR(64), made_at TIMESTAMP);
COMMIT;
SET TERM ^ ;
CREATE TRIGGER kvt_harness_journal FOR system_prechody BEFORE INSERT AS
BEGIN
    NEW.kvt_pid = RDB$GET_CONTEXT('SYSTEM', 'CLIENT_PID');
    NEW.kvt_at = CAST('NOW' AS TIMESTAMP);
    SELECT c.node, {epoch} FROM kvt_cluster_claim c WHERE c.device_id = NEW.device_id
        INTO NEW.kvt_claim_node, NEW.kvt_claim_epoch;
END^
CREATE TRIGGER kvt_harness_claim FOR kvt_cluster_claim AFTER INSERT OR UPDATE AS
BEGIN
    IF ({changed}) THEN
        INSERT INTO kvt_harness_claim (device_id, node, epoch, pid, incarnation, made_at)
        VALUES (NEW.device_id, NEW.node, {epoch_new}, RDB$GET_CONTEXT('SYSTEM', 'CLIENT_PID'),
                {inc}, CAST('NOW' AS TIMESTAMP));
END^
CREATE TRIGGER kvt_harness_event FOR system_planovane_udalosti BEFORE UPDATE AS
BEGIN
    IF (OLD.fetched_at IS NULL AND NEW.fetched_at IS NOT NULL) THEN
    BEGIN
        NEW.kvt_pid = RDB$GET_CONTEXT('SYSTEM', 'CLIENT_PID');
        SELECT c.node, {epoch} FROM kvt_cluster_claim c WHERE c.device_id = NEW.device_id
            INTO NEW.kvt_claim_node, NEW.kvt_claim_epoch;
    END
END^
SET TERM ; ^
COMMIT;
""")

    @property
    def name(self):
        return f"127.0.0.1/{FB_PORT}:{self.path}"

    def _isql(self, args, text=None):
        env = dict(os.environ)
        env.pop("FIREBIRD", None)
        r = subprocess.run(["isql-fb", "-q", "-user", "SYSDBA", "-password", self.password,
                            "-ch", "UTF8"] + args + [self.name],
                           input=text, env=env, capture_output=True, text=True)
        if r.returncode != 0 or "Statement failed" in r.stderr:
            raise RuntimeError(f"isql-fb failed: {r.stderr.strip()}")
        return r.stdout

    def run_file(self, path):
        self._isql(["-i", path])

    def sql(self, text):
        return self._isql([], text + "\n")

    def scalar(self, select):
        out = self.sql("SET HEADING OFF;\n" + select + ";")
        return [l.strip() for l in out.splitlines() if l.strip()][0]

    def rows(self, columns, rest):
        """The rows of "SELECT columns rest", each a list of texts (NULL as ""). The columns
        travel as one text joined by '|', so no value may hold one."""
        joined = " || '|' || ".join(f"COALESCE(CAST({c} AS VARCHAR(200)), '')" for c in columns)
        out = self.sql(f"SET HEADING OFF;\nSELECT CAST({joined} AS VARCHAR(2000)) {rest};")
        return [l.rstrip().split("|") for l in out.splitlines() if l.strip()]


class Relay:
    """A TCP relay on loopback in front of the Firebird server, for one node's path. It can
    delay every chunk by a fixed time each way (order kept), or freeze: every socket stays
    open and nothing moves, new connections included, until the thaw, when what was held
    goes on in order. A side that closes during a freeze is seen closed by the other only at
    the thaw, as behind a network that drops packets."""

    def __init__(self, target_port=FB_PORT):
        self.target = target_port
        self.delay = 0.0
        self.frozen = threading.Event()  # set while frozen
        self.cond = threading.Condition()  # wakes writers on thaw and new data
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._link, args=(c,), daemon=True).start()

    def _link(self, c):
        with self.cond:
            self.cond.wait_for(lambda: not self.frozen.is_set() or self.closed)
        try:
            u = socket.create_connection(("127.0.0.1", self.target))
        except OSError:
            c.close()
            return
        for a, b in ((c, u), (u, c)):
            q = deque()
            threading.Thread(target=self._read, args=(a, q), daemon=True).start()
            threading.Thread(target=self._write, args=(b, q), daemon=True).start()

    def _read(self, a, q):
        while True:
            try:
                d = a.recv(65536)
            except OSError:
                d = b""
            with self.cond:
                q.append((time.monotonic() + self.delay, d))
                self.cond.notify_all()
            if not d:
                return

    def _write(self, b, q):
        while True:
            with self.cond:
                self.cond.wait_for(lambda: q and not self.frozen.is_set())
                due, d = q[0]
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
                continue
            with self.cond:
                if self.frozen.is_set():
                    continue
                q.popleft()
            try:
                if d:
                    b.sendall(d)
                else:
                    b.shutdown(socket.SHUT_RDWR)
                    b.close()
                    return
            except OSError:
                return

    def freeze(self):
        with self.cond:
            self.frozen.set()

    def thaw(self):
        with self.cond:
            self.frozen.clear()
            self.cond.notify_all()

    def set_delay(self, seconds):
        self.delay = seconds


class NotHealthy(Exception):
    """A node that did not become healthy in time (or ended) after its start: a finding of
    the run, not a failure of the harness."""

    def __init__(self, node, why):
        super().__init__(f"{node.name}: {why}")
        self.node = node
        self.why = why


class Node:
    """One kvt-server of the cluster, headless, in a folder of its own, reaching the database
    through its relay. name is its place (folder, HAProxy's server); cluster_name the
    [Cluster] Node it is started with, its own name unless a case gives two places one."""

    def __init__(self, index, server_bin, workdir, db, lease, settings=None, attachments=8,
                 relay=True, name=None, cluster_name=None):
        """relay=False: straight to the Firebird server, with no fault to inject."""
        self.index = index
        self.name = name or f"node{index}"
        self.cluster_name = cluster_name or self.name
        self.server_bin = server_bin
        self.home = os.path.join(workdir, self.name)
        os.makedirs(self.home, exist_ok=True)
        self.port = free_port()
        self.admin = free_port()
        self.relay = Relay() if relay else None
        self.db_port = self.relay.port if relay else FB_PORT
        self.db = db
        self.lease = lease
        self.settings = dict(settings or {})
        self.attachments = attachments
        self.proc = None
        # Every process started here, as the checker knows it: place, launch number, pid,
        # when it started and ended, how, and its incarnation when /health tells one.
        self.launches = []
        self.paused = False

    @property
    def pids(self):
        return [(l["pid"], l["started"]) for l in self.launches]

    @property
    def launch(self):
        return self.launches[-1] if self.launches else None

    def write_ini(self):
        s = self.settings
        with open(os.path.join(self.home, "kvt-server.ini"), "w") as f:
            f.write(f"[Settings]\nPort={self.port}\nIPs=1\nIP1=127.0.0.1\n"
                    f"TakeOverStale={s.get('TakeOverStale', 0)}\n\n"
                    f"[Database Settings]\nname={self.db.path}\nuser=SYSDBA\n"
                    f"pwd={self.db.password}\ncharSet=UTF8\nserverName=127.0.0.1\n"
                    f"port={self.db_port}\nattachments={self.attachments}\n"
                    f"operationTimeout={s.get('operationTimeout', 30)}\n"
                    f"shutdownSeconds={s.get('shutdownSeconds', 25)}\n"
                    f"groupCommitMs={s.get('groupCommitMs', 0)}\n\n"
                    f"[Cluster]\nNode={self.cluster_name}\nLeaseSeconds={self.lease}\n"
                    f"ProxyProtocol=127.0.0.2\n\n"
                    f"[Admin]\nPort={self.admin}\nToken=harness-token-of-node-{self.index:04d}\n")
        os.chmod(os.path.join(self.home, "kvt-server.ini"), 0o600)

    def start(self, wait_healthy=True, timeout=60):
        """Starts a process; with wait_healthy, raises NotHealthy unless /health answers 200
        within timeout seconds."""
        self.write_ini()
        out = open(os.path.join(self.home, "stdout.txt"), "ab")
        self.proc = subprocess.Popen([self.server_bin, "--headless", "--home", self.home,
                                      "autostart"], stdout=out, stderr=subprocess.STDOUT)
        out.close()
        self.launches.append(dict(node=self.name, cluster_name=self.cluster_name,
                                  launch=len(self.launches) + 1, pid=self.proc.pid,
                                  started=time.time(), ended=None, status=None, how=None,
                                  incarnation=None, healthy=None))
        self.paused = False
        if wait_healthy and not self.wait_healthy(timeout):
            raise NotHealthy(self, "ended with status " + str(self.proc.returncode)
                             if not self.alive() else f"not healthy within {timeout} s")

    def wait_healthy(self, timeout):
        """True once /health answers 200 (noting the incarnation it names); False when the
        process ends or the time is up."""
        t_end = time.time() + timeout
        while time.time() < t_end and self.alive():
            status, body = self.health_json()
            if status == 200:
                self.launch["healthy"] = time.time()
                if body.get("incarnation") is not None:
                    self.launch["incarnation"] = str(body["incarnation"])
                return True
            time.sleep(0.1)
        self._note_end()
        return False

    def _note_end(self, how=None):
        l = self.launch
        if l and l["ended"] is None and self.proc is not None and self.proc.poll() is not None:
            l["ended"], l["status"], l["how"] = time.time(), self.proc.returncode, how

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def send_signal(self, sig):
        if self.alive():
            os.kill(self.proc.pid, sig)

    def stop(self, sig=signal.SIGTERM, timeout=90):
        """Ends the process with sig (KILL after timeout); its exit status and seconds."""
        if not self.alive():
            self._note_end()
            return None, 0.0
        if self.paused:
            self.send_signal(signal.SIGCONT)
            self.paused = False
        t0 = time.time()
        self.send_signal(sig)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self._note_end(signal.Signals(sig).name)
        return rc, time.time() - t0

    def pause(self):
        self.send_signal(signal.SIGSTOP)
        self.paused = True

    def resume(self):
        self.send_signal(signal.SIGCONT)
        self.paused = False

    def health(self):
        return self.health_json()[0]

    def health_json(self):
        """(HTTP status, the JSON body as a dict); (0, {}) without an answer."""
        try:
            with socket.create_connection(("127.0.0.1", self.admin), timeout=1) as s:
                s.sendall(b"GET /health HTTP/1.0\r\n\r\n")
                s.settimeout(2)
                data = read_to_end(s)
            text = data.decode("utf-8", "replace")
            m = re.match(r"HTTP/1\.\d (\d+)", text)
            if not m:
                return 0, {}
            try:
                body = json.loads(text.split("\r\n\r\n", 1)[1])
            except (IndexError, ValueError):
                body = {}
            return int(m.group(1)), body if isinstance(body, dict) else {}
        except OSError:
            return 0, {}

    def log_lines(self, text):
        try:
            with open(os.path.join(self.home, "stdout.txt"), errors="replace") as f:
                return [l for l in f if text in l]
        except OSError:
            return []

    def log_tail(self, lines=15):
        try:
            with open(os.path.join(self.home, "stdout.txt"), errors="replace") as f:
                return [l.rstrip() for l in deque(f, lines)]
        except OSError:
            return []


class Balancer:
    """HAProxy with the shipped configuration, its ports and servers put in, logging every
    session as it starts (which node took which terminal's port) and every change of a
    node's state."""

    def __init__(self, workdir, nodes):
        self.port = free_port()
        self.log = os.path.join(workdir, "haproxy.log")
        cfg = os.path.join(workdir, "haproxy.cfg")
        with open(os.path.join(REPO, "packaging", "haproxy", "kvt-haproxy.cfg")) as f:
            text = f.read()
        text = text.replace("bind 127.0.0.1:8800", f"bind 127.0.0.1:{self.port}")
        text = re.sub(r"^    server node.*\n", "", text, flags=re.M)
        text = text.replace("log stdout format raw local0 notice", "log stdout format raw local0 info")
        text = re.sub(r"^(    default-server .*)$", r"\1 source 127.0.0.2", text, flags=re.M)
        text = text.replace("    option tcplog\n", "    option tcplog\n    option logasap\n")
        # Its own view of the rotation, sampled by the harness (rotation()).
        self.stats = os.path.join(workdir, "haproxy.sock")
        text = text.replace("global\n",
                            f"global\n    stats socket {self.stats} mode 600 level user\n", 1)
        for n in nodes:
            text += f"    server {n.name} 127.0.0.1:{n.port} check port {n.admin}\n"
        with open(cfg, "w") as f:
            f.write(text)
        subprocess.run(["haproxy", "-c", "-q", "-f", cfg], check=True)
        out = open(self.log, "ab")
        self.proc = subprocess.Popen(["haproxy", "-db", "-f", cfg], stdout=out,
                                     stderr=subprocess.STDOUT)
        out.close()
        if not wait_until(lambda: port_open(self.port), 10):
            raise RuntimeError("haproxy did not start")
        time.sleep(2.5)  # two good checks a second apart bring every node up

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()

    def rotation(self):
        """{server: HAProxy's status of it} now ("UP", "DOWN", "UP 1/2", ...); {} when the
        socket does not answer."""
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(2)
                s.connect(self.stats)
                s.sendall(b"show stat\n")
                data = read_to_end(s)
        except OSError:
            return {}
        lines = data.decode("latin-1").splitlines()
        if not lines or not lines[0].startswith("# "):
            return {}
        head = lines[0][2:].split(",")
        out = {}
        for line in lines[1:]:
            row = dict(zip(head, line.split(",")))
            if row.get("pxname") == "kvt_nodes" and row.get("svname") not in ("BACKEND", None):
                out[row["svname"]] = row.get("status", "")
        return out

    SESSION = re.compile(r"^127\.0\.0\.1:(\d+) \[[^\]]+\] \S+ \S+/(\S+) ")
    STATE = re.compile(r"Server \S+/(\S+) is (UP|DOWN)")

    def sessions(self):
        """The node of each session, by the terminal's local port (the last one wins: ports
        are used again)."""
        out = []
        with open(self.log, errors="replace") as f:
            for line in f:
                m = self.SESSION.match(line)
                if m:
                    out.append((int(m.group(1)), m.group(2)))
        return out

    def state_changes(self):
        """(when the line was read, node, UP or DOWN); lines carry no time, so the harness
        polls the log and stamps them (see watch_states)."""
        with open(self.log, errors="replace") as f:
            return [m.groups() for m in map(self.STATE.search, f) if m]


def fb_restart(password):
    """Restarts the Firebird server (scripts/fb-server.sh); seconds it took."""
    t0 = time.time()
    env = dict(os.environ, KVT_FB_SERVER_PASSWORD=password)
    subprocess.run(["bash", os.path.join(REPO, "scripts", "fb-server.sh"), "restart"], env=env,
                   check=True, capture_output=True)
    return time.time() - t0


def workdir():
    return tempfile.mkdtemp(prefix="kvt-harness-")
