#!/usr/bin/env python3
"""The web console under load: open console pages (event streams that read) while terminals
work, against the same run without pages; a page that stops reading; the memory it held.
Prints its figures; exits 1 when a target is missed.
  KVT_CONSOLE_TERMINALS (256), KVT_CONSOLE_PAGES (100), KVT_CONSOLE_SECONDS (20) size it;
  --quick (or KVT_CONSOLE_QUICK=1) runs it small for CI, where only a defect's order of
  magnitude is checked."""
import json
import multiprocessing
import os
import selectors
import socket
import subprocess
import sys
import time

import faultlib
from faultlib import SERVER, Checks, Server, Terminal, free_port, request, wait_until

QUICK = "--quick" in sys.argv or os.environ.get("KVT_CONSOLE_QUICK") == "1"
TERMINALS = int(os.environ.get("KVT_CONSOLE_TERMINALS", 8 if QUICK else 256))
PAGES = int(os.environ.get("KVT_CONSOLE_PAGES", 5 if QUICK else 100))
SECONDS = float(os.environ.get("KVT_CONSOLE_SECONDS", 3 if QUICK else 20))
P99_RATIO = 1.10
HEALTH_MS = 1000 if QUICK else 100
DROP_S = 10
ROUND_FRAMES = 300
TOKEN = "console-load-token-0123456789"
LOADGEN = os.environ.get("KVT_LOADGEN", os.path.join(os.path.dirname(os.path.dirname(SERVER)),
                                                     "tools", "kvt-loadgen"))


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


def read_pages(admin, cookie, paths, opened, total, closed, stop):
    """Opens the pages' streams and reads them all on one thread, as browsers would, until
    stop is set. A process of its own: the terminals' load generator must not wait for it."""
    sel = selectors.DefaultSelector()
    for path in paths:
        s = open_stream(admin, cookie, path)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    opened.value = len(paths)
    while not stop.is_set():
        for key, _ in sel.select(0.2):
            try:
                chunk = key.fileobj.recv(65536)
            except OSError:
                chunk = b""
            if chunk:
                total.value += len(chunk)
            else:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                closed.value += 1
    for key in list(sel.get_map().values()):
        key.fileobj.close()


class Pages:
    """Open console pages that read their event streams, in a process of their own."""

    def __init__(self, admin, cookie, paths):
        self.opened = multiprocessing.Value("i", 0)
        self.total = multiprocessing.Value("q", 0)
        self.closed = multiprocessing.Value("i", 0)
        self.stop = multiprocessing.Event()
        self.process = multiprocessing.Process(
            target=read_pages,
            args=(admin, cookie, paths, self.opened, self.total, self.closed, self.stop),
            daemon=True)
        self.process.start()

    def end(self):
        self.stop.set()
        self.process.join(10)


def health_ms(admin):
    t0 = time.time()
    status, _, _ = request(admin, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    return (time.time() - t0) * 1000, status


def metric(admin, name):
    return faultlib.metric(admin, TOKEN, name)


def load(server, admin, seconds):
    """The terminals send passages back to back for seconds (kvt-loadgen's relay), while
    /health is asked four times a second: (p99 ms, passages, worst /health ms)."""
    # The previous run's terminals are gone first: their identifiers are this run's.
    wait_until(lambda: metric(admin, "kvt_terminals_registered") == 0, 30, 0.2)
    run = subprocess.Popen([LOADGEN, "--mode", "relay", "--port", str(server.port),
                            "--terminals", str(TERMINALS), "--first-id", "1000",
                            "--duration", str(seconds), "--json"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    worst = 0.0
    while run.poll() is None:
        ms, status = health_ms(admin)
        worst = max(worst, ms if status in (200, 503) else 1e9)
        time.sleep(0.25)
    out = run.stdout.read()
    lines = [line for line in out.splitlines() if line.startswith("{")]
    if run.returncode != 0 or not lines:
        raise RuntimeError(f"kvt-loadgen failed (status {run.returncode}):\n{out}")
    result = json.loads(lines[-1])
    return result["latency_p99_ms"], int(result["passages"]), worst


def main():
    checks = Checks()
    admin = free_port()
    # The terminals' own log lines reach their device pages and the server pages.
    server = Server(settings=f"[Admin]\nPort={admin}\nToken={TOKEN}\n",
                    log_client_core=True).start()
    try:
        cookie = login(admin)
        # Warm: the terminals' first registrations and the database's first attachments
        # are no part of any measured run. The runs without pages come before and after the
        # one with them, so that a drift of the machine shows.
        load(server, admin, SECONDS)
        p99_before, n_before, health_before = load(server, admin, SECONDS)
        print(f"without pages: {TERMINALS} terminals, {n_before} passages, p99 {p99_before:.1f}"
              f" ms, worst /health {health_before:.1f} ms")
        kinds = ["/console/events/server", "/console/events/devices", "/console/events/device/1000"]
        pages = Pages(admin, cookie, [kinds[i % len(kinds)] for i in range(PAGES)])
        wait_until(lambda: metric(admin, "kvt_console_streams") == PAGES, 10, 0.2)
        p99_pages, n_pages, health_pages = load(server, admin, SECONDS)
        print(f"with {PAGES} pages: {n_pages} passages, p99 {p99_pages:.1f} ms, worst /health "
              f"{health_pages:.1f} ms, {pages.total.value} bytes to the pages")
        closed = pages.closed.value
        pages.end()
        wait_until(lambda: metric(admin, "kvt_console_streams") == 0, 10, 0.2)
        p99_after, n_after, health_after = load(server, admin, SECONDS)
        print(f"without pages again: {n_after} passages, p99 {p99_after:.1f} ms, worst /health "
              f"{health_after:.1f} ms")
        # Against the better run without pages: the stricter comparison.
        p99_alone = min(p99_before, p99_after)
        ratio = p99_pages / p99_alone if p99_alone else float("inf")
        print(f"p99 with pages / without (the better of both runs): {ratio:.3f}")
        if not QUICK:
            checks.check(f"terminals' p99 within {int((P99_RATIO - 1) * 100)} % with pages",
                         ratio <= P99_RATIO, f"{ratio:.3f}")
        checks.check(f"/health under {HEALTH_MS} ms with pages", health_pages < HEALTH_MS,
                     f"{health_pages:.1f} ms")
        checks.check("every page kept its stream", closed == 0, f"{closed} closed")
    finally:
        server.stop()
        server.cleanup()

    # A page that stops reading, on a server of its own: a terminal floods its device page
    # with big frames, whose log lines go to the page. After each drop the server's own
    # count of event streams held and of bytes queued for pages must come back to 0: the
    # page's memory is back. The server's RSS is printed beside, per round of the same flood
    # with and without a page; it moves with the allocator and the flood's log as well.
    admin = free_port()
    server = Server(settings=f"[Admin]\nPort={admin}\nToken={TOKEN}\n",
                    log_client_core=True).start()
    try:
        cookie = login(admin)
        flood = Terminal(server.port, 5, timeout=30)
        big = ("x" * 60000).encode()
        sent = 0

        def flood_round(with_page):
            """(seconds until the page was dropped or None, growth of the server's RSS kB,
            whether every stream and queued byte was given back)"""
            nonlocal sent
            rss = server.status_kb().get("VmRSS", 0)
            stalled = None
            if with_page:
                stalled = open_stream(admin, cookie, "/console/events/device/5", rcvbuf=4096)
                wait_until(lambda: metric(admin, "kvt_console_streams") == 1, 10, 0.2)
            started = time.time()
            dropped = None
            for frames in range(1, ROUND_FRAMES + 1):
                flood.send("PR", big + str(sent).encode())
                flood.read(30)
                sent += 1
                if stalled and dropped is None and frames % 10 == 0 and \
                        metric(admin, "kvt_console_streams") == 0:
                    dropped = time.time() - started
            while stalled and dropped is None and time.time() - started < DROP_S + 10:
                if metric(admin, "kvt_console_streams") == 0:
                    dropped = time.time() - started
                time.sleep(0.1)
            released = True
            if stalled:
                stalled.close()
                released = wait_until(
                    lambda: (metric(admin, "kvt_console_stream_buffers"),
                             metric(admin, "kvt_console_queued_bytes")) == (0, 0), 5, 0.1)
            time.sleep(2)
            return dropped, server.status_kb().get("VmRSS", 0) - rss, released

        flood_round(False)  # the allocator's and the log's first growth
        rounds = [flood_round(with_page) for with_page in (True, False, True)]
        for i in (0, 2):
            dropped, _, released = rounds[i]
            if dropped is not None:
                print(f"a page that stopped reading was dropped after {dropped:.1f} s")
            checks.check(f"a page that stops reading is dropped within {DROP_S} s",
                         dropped is not None and dropped <= DROP_S)
            checks.check("its memory is back (no stream held, no byte queued)", released)
        print(f"server RSS growth per round of {ROUND_FRAMES} frames of 60 kB: with a page "
              f"{rounds[0][1]} kB, without {rounds[1][1]} kB, with a page {rounds[2][1]} kB")
    finally:
        server.stop()
        server.cleanup()
    checks.exit()


if __name__ == "__main__":
    main()
