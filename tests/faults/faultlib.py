"""Shared pieces of the fault scripts: a fresh server on a fresh sample database on a free
loopback port, terminals that speak the frame, and SQL through isql-fb."""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("KVT_BUILD_DIR", os.path.join(REPO, "build"))
SERVER = os.environ.get("KVT_SERVER", os.path.join(BUILD, "program", "kvt-server"))
SKIP = 77  # the exit code that CTest counts as a skip


def need_fb_server():
    """Ends the script as skipped without the Firebird server's password."""
    if not os.environ.get("KVT_FB_SERVER_PASSWORD"):
        print("SKIP: KVT_FB_SERVER_PASSWORD is not set: the script needs the Firebird server")
        sys.exit(SKIP)
    if os.geteuid() != 0:
        print("SKIP: the database file must be handed to the Firebird server's user (root only)")
        sys.exit(SKIP)


def wait_until(cond, timeout, step=0.02):
    """Polls cond until it holds or timeout seconds pass; its last value."""
    end = time.time() + timeout
    while True:
        got = cond()
        if got or time.time() >= end:
            return got
        time.sleep(step)


class Checks:
    """The script's pass conditions: each is printed, and any that fails makes the exit
    code non-zero."""

    def __init__(self):
        self.failed = []

    def check(self, name, ok, detail=""):
        print(f"{'PASS' if ok else 'FAIL'}: {name}" + (f" ({detail})" if detail else ""))
        if not ok:
            self.failed.append(name)
        return ok

    def exit(self):
        if self.failed:
            print(f"{len(self.failed)} check(s) failed: " + "; ".join(self.failed))
            sys.exit(1)
        print("all checks passed")
        sys.exit(0)


def _copy(pipe, path):
    """Copies one of the server's pipes into a file, a line at a time, until it closes."""
    with open(path, "wb") as f:
        for line in iter(pipe.readline, b""):
            f.write(line)
            f.flush()  # the scripts read the file while the server runs


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, text, timeout=5.0):
    """One HTTP exchange with the admin interface on 127.0.0.1: (status, headers text, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(text.encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    head = head.decode("latin-1")
    return int(head.split()[1]), head, body


def metric(port, token, name):
    """One figure of the admin interface's /metrics, or None when it has none of that name."""
    _, _, body = request(port, f"GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                               f"{token}\r\nConnection: close\r\n\r\n")
    for line in body.decode().splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return None


def firebird_root():
    return subprocess.run([SERVER, "--firebird-root"], check=True, capture_output=True,
                          text=True).stdout.strip()


class Relay:
    """A TCP relay on a free loopback port in front of target_port. Down, it refuses new
    connections and cuts the live ones (the database has gone). Frozen, it keeps every socket
    open but forwards nothing, new connections included, as when the database's host hangs or
    the network drops packets; the bytes held meanwhile go on at the thaw."""

    def __init__(self, target_port):
        self.port = free_port()
        self.target = target_port
        self.up = False
        self.flowing = threading.Event()
        self.flowing.set()
        self.links = []
        self.lock = threading.Lock()  # guards links
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.port))
        self.listener.listen(64)
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            c, _ = self.listener.accept()
            if not self.up:
                c.close()
                continue
            u = socket.create_connection(("127.0.0.1", self.target))
            with self.lock:
                self.links += [c, u]
            for a, b in ((c, u), (u, c)):
                threading.Thread(target=self.pipe, args=(a, b), daemon=True).start()

    def pipe(self, a, b):
        try:
            while True:
                d = a.recv(65536)
                if not d:
                    break
                self.flowing.wait()
                b.sendall(d)
        except OSError:
            pass
        for x in (a, b):
            try:
                x.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def set_up(self, up):
        self.up = up
        if not up:
            with self.lock:
                for x in self.links:
                    try:
                        x.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                self.links = []

    def freeze(self):
        self.flowing.clear()

    def thaw(self):
        self.flowing.set()


class Server:
    """kvt-server in a private folder with the sample database."""

    def __init__(self, settings="", log_client_core=False, db_server_port=None, db_settings=""):
        """db_server_port: open the database through the Firebird server on 127.0.0.1 at that
        port (the password comes from KVT_FB_SERVER_PASSWORD) instead of embedded.
        db_settings: more lines for the "Database Settings" section."""
        self.home = tempfile.mkdtemp(prefix="kvt-fault-")
        self.db = os.path.join(self.home, "kvt.fdb")
        subprocess.run(["bash", os.path.join(REPO, "scripts", "create-db.sh"), self.db],
                       check=True, capture_output=True)
        self.password = os.environ.get("KVT_FB_SERVER_PASSWORD", "")
        server_name = ""
        if db_server_port:
            if not self.password:
                raise SystemExit("set KVT_FB_SERVER_PASSWORD for the Firebird server")
            os.chmod(self.home, 0o755)
            shutil.chown(self.db, "firebird", "firebird")
            server_name = "127.0.0.1"
        self.db_server_port = db_server_port
        self.port = free_port()
        with open(os.path.join(self.home, "kvt-server.ini"), "w") as f:
            f.write(f"[Settings]\nPort={self.port}\nIPs=1\nIP1=127.0.0.1\n{settings}\n"
                    f"[Database Settings]\nname={self.db}\nuser=SYSDBA\n"
                    f"pwd={self.password}\ncharSet=UTF8\n"
                    f"serverName={server_name}\nport={db_server_port or 0}\n{db_settings}\n")
            if log_client_core:
                f.write("[Log]\nLogClientCore=1\n")
        self.proc = None

    def start(self, extra_env=None, program=None, headless=True):
        """program: another build of the server (kvt-server-desktop, say); headless=False
        lets the desktop program open its window (on the display that extra_env names)."""
        env = dict(os.environ)
        env.update(extra_env or {})
        # KVT_FAULT_WRAP runs the server under a tool, e.g. "heaptrack -o /tmp/kvt".
        wrap = os.environ.get("KVT_FAULT_WRAP", "").split()
        self.proc = subprocess.Popen(wrap + [program or SERVER] +
                                     (["--headless"] if headless else []) +
                                     ["--home", self.home, "autostart"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        # The console goes through pipes, as to a service's journal: a file size limit put on
        # the server (full_disk.py) must not cut what it says about its own files.
        self.copiers = [threading.Thread(target=_copy, daemon=True,
                                         args=(pipe, os.path.join(self.home, name)))
                        for pipe, name in ((self.proc.stdout, "stdout.txt"),
                                           (self.proc.stderr, "stderr.txt"))]
        for c in self.copiers:
            c.start()
        end = time.time() + 30
        while time.time() < end:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                # that probe was a connection too; let it go before measuring anything (a
                # program with its window says so only in the window: it gets a moment)
                if not headless:
                    time.sleep(0.5)
                elif not wait_until(lambda: self.disconnects() >= 1, 30):
                    raise RuntimeError("the probe connection did not end")
                return self
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError("server ended: " + self.stderr())
                time.sleep(0.05)
        raise RuntimeError("server did not listen")

    def stop(self, sig=signal.SIGTERM, timeout=120):
        """Signals the server and waits up to timeout; one that is still running then gets
        every thread's stack saved (stacks.txt in its folder, kept) before it is killed."""
        t0 = time.time()
        os.kill(self.server_pid(), sig)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.save_stacks()
            self.proc.kill()
            rc = self.proc.wait()
        took = time.time() - t0
        for c in self.copiers:
            c.join(10)
        return rc, took

    def save_stacks(self):
        """gdb's "thread apply all bt" of the running server into stacks.txt; the folder is
        kept for it."""
        path = os.path.join(self.home, "stacks.txt")
        try:
            r = subprocess.run(["gdb", "-p", str(self.server_pid()), "-batch", "-ex",
                                "thread apply all bt"], capture_output=True, text=True,
                               timeout=300)
            with open(path, "w") as f:
                f.write(r.stdout + r.stderr)
            print(f"the server did not end in time: its stacks are in {path}", flush=True)
        except (OSError, subprocess.TimeoutExpired) as e:
            print(f"the server did not end in time; no stacks ({e})", flush=True)
        self.keep = True

    def disconnects(self):
        """Connections whose disconnect handler has run, as the log says."""
        return self.file("stdout.txt").count("zrTCPserver component Disconnect end [")

    def stdout_lines(self, text):
        return [l for l in self.file("stdout.txt").splitlines() if text in l]

    def stderr(self):
        return self.file("stderr.txt")

    def file(self, name):
        try:
            with open(os.path.join(self.home, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def server_pid(self):
        """The server's own process, also under a wrapper."""
        if not os.environ.get("KVT_FAULT_WRAP"):
            return self.proc.pid
        r = subprocess.run(["pgrep", "-n", "-f", f"{SERVER} --home {self.home}"],
                           capture_output=True, text=True)
        pids = [int(p) for p in r.stdout.split() if int(p) != self.proc.pid]
        return pids[-1] if pids else self.proc.pid

    def status_kb(self):
        """The server's /proc status figures: kB for the memory ones, a count for Threads."""
        out = {}
        with open(f"/proc/{self.server_pid()}/status") as f:
            for line in f:
                name, _, value = line.partition(":")
                if name.startswith(("Vm", "Rss")) or name == "Threads":
                    out[name] = int(value.split()[0])
        return out

    def rss_kb_threads(self):
        st = self.status_kb()
        return st.get("VmRSS", 0), st.get("Threads", 0)

    def _tool(self, args, **run):
        """One of Firebird's own tools on the database: args go before its name."""
        env = dict(os.environ, FIREBIRD=firebird_root())
        name = self.db
        if self.db_server_port:
            name = f"127.0.0.1/3050:{self.db}"  # straight to the server, not the proxy
        login = ["-user", "SYSDBA"] + (["-password", self.password] if self.password else [])
        return subprocess.run(args + login + [name], env=env, capture_output=True, text=True,
                              **run)

    def sql(self, text):
        r = self._tool(["isql-fb", "-q", "-ch", "UTF8"], input=text + "\n")
        if r.returncode != 0:
            raise RuntimeError(r.stderr)
        return r.stdout

    def validate(self):
        """gfix -v -full, reading only: (its exit status, its report)."""
        r = self._tool(["gfix", "-v", "-full", "-n"])
        return r.returncode, (r.stdout + r.stderr).strip()

    def scalar(self, select):
        out = self.sql("SET HEADING OFF;\n" + select + ";")
        return [l.strip() for l in out.splitlines() if l.strip()][0]

    def cleanup(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if not os.environ.get("KVT_FAULT_KEEP") and not getattr(self, "keep", False):
            shutil.rmtree(self.home, ignore_errors=True)
        else:
            print("kept", self.home)


def frame(number, ident, cmd, data=b""):
    if isinstance(data, str):
        data = data.encode()
    c = cmd.encode("latin-1")[:2].ljust(2, b"\0")
    body = struct.pack("<HH", number, ident) + c + data + b"\xff"
    return struct.pack("<H", len(body)) + body


class Terminal:
    """One terminal: numbers its frames, answers echo requests, reads frames."""

    def __init__(self, port, ident, rcvbuf=None, timeout=10):
        self.ident = ident
        self.sent = 0
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        self.buf = b""

    def send(self, cmd, data=b""):
        self.sent += 1
        self.sock.sendall(frame(self.sent, self.ident, cmd, data))

    def read(self, timeout=5.0):
        """The next frame other than an echo request (answered), or None."""
        end = time.time() + timeout
        while True:
            while len(self.buf) >= 2:
                n = struct.unpack("<H", self.buf[:2])[0]
                if len(self.buf) < n + 2:
                    break
                body, self.buf = self.buf[2:n + 2], self.buf[n + 2:]
                num, ident = struct.unpack("<HH", body[:4])
                cmd = body[4:6].rstrip(b"\0").decode("latin-1")
                data = body[6:-1].decode("utf-8", "replace")
                if cmd == "EE":
                    self.sock.sendall(frame(self.sent, self.ident, "EO"))
                    continue
                return cmd, data
            left = end - time.time()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except (socket.timeout, BlockingIOError):
                return None
            except OSError:
                return ("closed", "")
            if not chunk:
                return ("closed", "")
            self.buf += chunk

    def read_cmd(self, cmd, timeout=5.0):
        end = time.time() + timeout
        while time.time() < end:
            f = self.read(end - time.time())
            if f is None or f[0] == "closed":
                return f
            if f[0] == cmd:
                return f
        return None

    def close(self):
        self.sock.close()


def answered_within(port, ident, timeout=10):
    """Seconds from connect to the answer of a first passage."""
    t0 = time.time()
    t = Terminal(port, ident, timeout=timeout)
    t.send("PR", "mereni")
    f = t.read(timeout)
    dt = time.time() - t0
    t.close()
    return dt, f


def passages(terms, data, rounds=1):
    """Each terminal sends a passage and waits for its answer, rounds times: "OK" answers."""
    ok = 0
    for r in range(rounds):
        for t in terms:
            t.send("PR", f"{data} {r}")
        for t in terms:
            f = t.read(10)
            ok += 1 if f and f[0] == "OK" else 0
    return ok


def registered(port, first_id, n, data="prihlaseni"):
    """n terminals from first_id on, each registered with an answered first passage."""
    terms = [Terminal(port, first_id + i) for i in range(n)]
    passages(terms, data)
    return terms
