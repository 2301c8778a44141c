#!/usr/bin/env python3
"""The web console under load: open console pages (event streams that read) while terminals
work, against the same run without pages; a page that stops reading; the memory it held.
Prints its figures; exits 1 when a target is missed.
  KVT_CONSOLE_TERMINALS (256), KVT_CONSOLE_PAGES (100), KVT_CONSOLE_SECONDS (20) size it;
  --quick (or KVT_CONSOLE_QUICK=1) runs it small for CI, where only a defect's order of
  magnitude is checked."""
import os
import selectors
import socket
import sys
import threading
import time

from faultlib import Checks, Server, Terminal, free_port, wait_until

QUICK = "--quick" in sys.argv or os.environ.get("KVT_CONSOLE_QUICK") == "1"
TERMINALS = int(os.environ.get("KVT_CONSOLE_TERMINALS", 8 if QUICK else 256))
PAGES = int(os.environ.get("KVT_CONSOLE_PAGES", 5 if QUICK else 100))
SECONDS = float(os.environ.get("KVT_CONSOLE_SECONDS", 3 if QUICK else 20))
P99_RATIO = 1.10
HEALTH_MS = 1000 if QUICK else 100
DROP_S = 10
TOKEN = "console-load-token"


def request(port, text, timeout=5.0):
    """One HTTP exchange: (status, headers text, body)."""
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


def login(port):
    body = f"token={TOKEN}"
    _, head, _ = request(port, f"POST /console/login HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                               f"Content-Type: application/x-www-form-urlencoded\r\n"
                               f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}")
    for line in head.split("\r\n"):
        if line.lower().startswith("set-cookie: kvt_session="):
            return line.split("=", 1)[1].split(";")[0]
    raise RuntimeError("no session: " + head)


def open_stream(port, cookie, path, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nCookie: kvt_session={cookie}\r\n\r\n".encode())
    return s


class Readers:
    """Reads every open page's stream on one thread, as browsers would."""

    def __init__(self, socks):
        self.sel = selectors.DefaultSelector()
        self.bytes = 0
        self.closed = 0
        for s in socks:
            s.setblocking(False)
            self.sel.register(s, selectors.EVENT_READ)
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            for key, _ in self.sel.select(0.2):
                try:
                    chunk = key.fileobj.recv(65536)
                except OSError:
                    chunk = b""
                if chunk:
                    self.bytes += len(chunk)
                else:
                    self.sel.unregister(key.fileobj)
                    self.closed += 1


def health_ms(admin):
    t0 = time.time()
    status, _, _ = request(admin, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    return (time.time() - t0) * 1000, status


def metric(admin, name):
    _, _, body = request(admin, f"GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                                f"{TOKEN}\r\nConnection: close\r\n\r\n")
    for line in body.decode().splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return None


def load(server, admin, seconds):
    """The terminals send passages back to back for seconds: (p99 ms, passages, worst /health
    ms)."""
    latencies = []
    lock = threading.Lock()  # guards latencies
    end = time.time() + seconds

    def work(first, n):
        terms = [Terminal(server.port, first + i, timeout=30) for i in range(n)]
        r = 0
        while time.time() < end:
            for t in terms:
                t0 = time.time()
                t.send("PR", f"zatez {r}")
                f = t.read(30)
                if f and f[0] == "OK":
                    with lock:
                        latencies.append((time.time() - t0) * 1000)
            r += 1
        for t in terms:
            t.close()

    per = 16
    threads = [threading.Thread(target=work, args=(1 + i, min(per, TERMINALS - i)))
               for i in range(0, TERMINALS, per)]
    for t in threads:
        t.start()
    worst = 0.0
    while any(t.is_alive() for t in threads):
        ms, status = health_ms(admin)
        worst = max(worst, ms if status in (200, 503) else 1e9)
        time.sleep(0.25)
    for t in threads:
        t.join()
    latencies.sort()
    p99 = latencies[int(len(latencies) * 0.99)] if latencies else float("inf")
    return p99, len(latencies), worst


def main():
    checks = Checks()
    admin = free_port()
    # The terminals' own log lines reach their device pages: a page that stops reading then
    # falls behind fast.
    server = Server(settings=f"[Admin]\nPort={admin}\nToken={TOKEN}\n",
                    log_client_core=True).start()
    try:
        cookie = login(admin)
        p99_alone, n_alone, health_alone = load(server, admin, SECONDS)
        print(f"without pages: {TERMINALS} terminals, {n_alone} passages, p99 {p99_alone:.1f} ms,"
              f" worst /health {health_alone:.1f} ms")
        kinds = ["/console/events/server", "/console/events/devices", "/console/events/device/3"]
        socks = [open_stream(admin, cookie, kinds[i % len(kinds)]) for i in range(PAGES)]
        readers = Readers(socks)
        wait_until(lambda: metric(admin, "kvt_console_streams") == PAGES, 10, 0.2)
        p99_pages, n_pages, health_pages = load(server, admin, SECONDS)
        print(f"with {PAGES} pages: {n_pages} passages, p99 {p99_pages:.1f} ms, worst /health "
              f"{health_pages:.1f} ms, {readers.bytes} bytes to the pages")
        ratio = p99_pages / p99_alone if p99_alone else float("inf")
        print(f"p99 with pages / without: {ratio:.3f}")
        if not QUICK:
            checks.check(f"terminals' p99 within {int((P99_RATIO - 1) * 100)} % with pages",
                         ratio <= P99_RATIO, f"{ratio:.3f}")
        checks.check(f"/health under {HEALTH_MS} ms with pages", health_pages < HEALTH_MS,
                     f"{health_pages:.1f} ms")
        checks.check("every page kept its stream", readers.closed == 0, f"{readers.closed} closed")
        readers.stop = True
        readers.thread.join()
        for s in socks:
            s.close()
        wait_until(lambda: metric(admin, "kvt_console_streams") == 0, 10, 0.2)

        # A page that stops reading: its terminal floods its device page with big frames.
        rss_before = server.status_kb().get("VmRSS", 0)
        stalled = open_stream(admin, cookie, "/console/events/device/5", rcvbuf=4096)
        wait_until(lambda: metric(admin, "kvt_console_streams") == 1, 10, 0.2)
        flood = Terminal(server.port, 5, timeout=30)
        big = ("x" * 60000).encode()
        stopped_at = time.time()
        dropped_at = None
        peak = rss_before
        r = 0
        while time.time() - stopped_at < DROP_S + 10:
            flood.send("PR", big + str(r).encode())
            flood.read(30)
            r += 1
            peak = max(peak, server.status_kb().get("VmRSS", 0))
            if r % 10 == 0 and metric(admin, "kvt_console_streams") == 0:
                dropped_at = time.time()
                break
        flood.close()
        stalled.close()
        if dropped_at:
            print(f"a page that stopped reading was dropped after {dropped_at - stopped_at:.1f} s"
                  f" ({r} frames of 60 kB sent)")
        checks.check(f"a page that stops reading is dropped within {DROP_S} s",
                     dropped_at is not None and dropped_at - stopped_at <= DROP_S)
        time.sleep(2)
        rss_after = server.status_kb().get("VmRSS", 0)
        print(f"server RSS: {rss_before} kB before, {peak} kB at most, {rss_after} kB after")
    finally:
        server.stop()
        server.cleanup()
    checks.exit()


if __name__ == "__main__":
    main()
