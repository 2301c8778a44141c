#!/usr/bin/env python3
"""The admin interface under abuse: slow clients (and a SIGTERM meanwhile), floods of header
fields, connections that send headers and then no body, parallel wrong logins, pipelined and
keep-alive requests, methods it does not serve, a body framed twice and a command that a
frame cannot carry. Prints its figures and exits 1 when a target is missed.
  usage: admin_abuse.py [--quick]   (--quick: fewer clients and fields, for CI)"""
import os
import resource
import signal
import socket
import sys
import threading
import time

from faultlib import SERVER, Server, free_port, registered, wait_until

QUICK = "--quick" in sys.argv


def sanitized(path):
    """Whether the server is built with ThreadSanitizer or AddressSanitizer."""
    with open(path, "rb") as f:
        image = f.read()
    return b"__tsan_init" in image or b"__asan_init" in image


SANITIZED = sanitized(SERVER)
SLOW_COUNTS = [4, 300] if QUICK else [4, 8, 50, 1000]
SLOW_TARGET = SLOW_COUNTS[-1]
SPREAD = (600, 250)  # clients, addresses: past the limit for all connections (512)
FIELDS_ONE = 200_000 if QUICK else 1_000_000
FIELDS_MANY = (2, 500_000) if QUICK else (4, 3_000_000)
PROBES = 3 if QUICK else 9
STOP_BOUND = 10 if QUICK else 20  # seconds a stop is waited for before the kill
# The time targets. In CI (--quick) on a busy machine only a defect's order of magnitude is
# checked: a starved request, a delayed ACK, a stop held up by a client.
ANSWER_MS = 1000 if QUICK else 100
KEEPALIVE_MS = 20 if QUICK else 2
TERMINAL_S = 5 if QUICK else 1
SOCKET_S = 10 if QUICK else 1  # how long one protocol check waits for an answer
STOP_EXTRA_S = 5 if QUICK else 1
REQUEST_TIMEOUT = 2.0 if QUICK else 1.0  # an answer later than this counts as none
TOKEN = "abuse-token-0123456789abcdef"

failures = []


def target(ok, text):
    print(("  ok    " if ok else "  MISSED ") + text)
    if not ok:
        failures.append(text)


def read_response(sock, buf=b"", head=False):
    """One response from sock: (status, headers dict, body, rest of buf); status 0 when the
    connection ended first."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            return 0, {}, b"", b""
        buf += chunk
    header, _, buf = buf.partition(b"\r\n\r\n")
    lines = header.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = 0 if head else int(headers.get("content-length", 0))
    while len(buf) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        buf += chunk
    return status, headers, buf[:length], buf[length:]


def request(port, raw, timeout=REQUEST_TIMEOUT):
    """Sends raw bytes on a new connection: (status, headers, body, seconds); status 0 when
    nothing came back in time."""
    t0 = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(raw)
            status, headers, body, _ = read_response(s)
    except OSError:
        status, headers, body = 0, {}, b""
    return status, headers, body, time.perf_counter() - t0


def get(port, path, method="GET", auth=True, extra="", body=b""):
    head = f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
    if auth:
        head += f"Authorization: Bearer {TOKEN}\r\n"
    if body:
        head += f"Content-Length: {len(body)}\r\n"
    return request(port, (head + extra + "\r\n").encode() + body)


class SlowClients:
    """n connections that each send a request one byte every 3 s."""
    TEXT = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 200

    def __init__(self, port, n, addresses=1):
        """addresses: how many loopback addresses they come from (127.0.0.1 when 1)."""
        self.socks = []
        for i in range(n):
            source = "127.0.0.1" if addresses == 1 else f"127.0.1.{1 + i % addresses}"
            s = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
            s.setblocking(False)
            self.socks.append(s)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        i = 0
        while not self.stopped.is_set() and i < len(self.TEXT):
            for s in self.socks:
                try:
                    s.send(self.TEXT[i:i + 1])
                except OSError:
                    pass
            i += 1
            self.stopped.wait(3)

    def still_open(self):
        """How many the server has not closed (at a limit, newer ones take their place)."""
        n = 0
        for s in self.socks:
            try:
                n += s.recv(1, socket.MSG_PEEK) != b""
            except BlockingIOError:
                n += 1
            except OSError:
                pass
        return n

    def close(self):
        self.stopped.set()
        self.thread.join()
        for s in self.socks:
            s.close()


def admin_server():
    port = free_port()
    # HealthDbWaitMs=0: what is measured here is the admin interface, not the database. Under
    # a sanitizer on a busy machine the first attach alone takes seconds, counts among the
    # database's waits and would keep /health at 503 for the ten seconds of their window.
    s = Server(settings=f"\n[Admin]\nPort={port}\nToken={TOKEN}\nHealthDbWaitMs=0\n").start()
    s.admin = port
    last = {}

    def healthy():
        last["status"], _, last["body"], _ = get(port, "/health", auth=False)
        return last["status"] == 200

    if not wait_until(healthy, 30, step=0.2):
        status, body = last["status"], last["body"]
        print(f"the server did not become healthy within 30 s: {status} {body[:300]}")
        sys.exit(1)
    return s


def stop_within(s, bound):
    """Seconds from SIGTERM to the exit, or None when it took longer than bound (killed)."""
    t0 = time.time()
    os.kill(s.proc.pid, signal.SIGTERM)
    try:
        s.proc.wait(bound)
        return time.time() - t0
    except Exception:
        s.proc.kill()
        s.proc.wait()
        return None


def status_kb(s, name):
    with open(f"/proc/{s.proc.pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def slow_clients(s):
    print("Slow clients (a request 1 byte every 3 s): fresh /health and /metrics meanwhile")
    # At the end from many addresses, past the limit for all connections at once.
    rounds = [(n, 1) for n in SLOW_COUNTS] + [(max(SLOW_TARGET, SPREAD[0]), SPREAD[1])]
    for n, addresses in rounds:
        label = f"{n:5} clients" + (f" from {addresses} addresses" if addresses > 1 else "")
        rss0 = status_kb(s, "VmRSS")
        clients = SlowClients(s.admin, n, addresses)
        time.sleep(1)
        rss1 = status_kb(s, "VmRSS")
        times = {"/health": [], "/metrics": []}
        refusals = {}  # path: the first answer other than 200, to tell why
        for _ in range(PROBES):
            for path in times:
                status, _, body, dt = get(s.admin, path)
                times[path].append(dt if status == 200 else None)
                if status != 200:
                    refusals.setdefault(path, f"{status} {body[:300].decode('latin-1')}")
        terminal = None
        if n >= SLOW_TARGET:
            t0 = time.time()
            terms = registered(s.port, 5 if addresses == 1 else 6, 1, "behem utoku")
            terminal = time.time() - t0
            for t in terms:
                t.close()
        print(f"  {label}: {clients.still_open()} still open, server RSS "
              f"{(rss1 - rss0) / 1024:+.1f} MB while they send")
        clients.close()
        for path, ts in times.items():
            answered = [t for t in ts if t is not None]
            worst = max(answered) * 1000 if answered else float("nan")
            print(f"  {label}: {path:9} answered {len(answered)} of {len(ts)}, "
                  f"worst {worst:.1f} ms")
            if path in refusals:
                print(f"  {label}: {path:9} first refusal: {refusals[path]}")
            if n >= SLOW_TARGET:
                target(len(answered) == len(ts) and worst < ANSWER_MS,
                       f"{label.strip()}: {path} answered, each in < {ANSWER_MS} ms")
        if terminal is not None:
            print(f"  {label}: a terminal registered and was answered in "
                  f"{terminal * 1000:.0f} ms")
            target(terminal < TERMINAL_S,
                   f"{label.strip()}: a terminal answered in < {TERMINAL_S} s")


def health_meanwhile(s, seconds, label):
    """Asks /health every 50 ms for that long (from 127.0.0.1); the worst time, or None when
    one went unanswered, and how many were asked."""
    worst, asked, missed = 0.0, 0, []
    end = time.time() + seconds
    while time.time() < end:
        status, _, body, dt = get(s.admin, "/health", auth=False)
        asked += 1
        if status != 200:
            missed.append(f"{status} {body[:200].decode('latin-1')}")
        worst = max(worst, dt)
        time.sleep(0.05)
    print(f"  {label}: /health asked {asked} times, {len(missed)} unanswered, worst "
          f"{worst * 1000:.1f} ms" + (f"; first: {missed[0]}" if missed else ""))
    target(not missed and worst * 1000 < ANSWER_MS,
           f"{label}: /health answered throughout, each in < {ANSWER_MS} ms")


def body_flood(s):
    print("Headers that promise a body that never comes, from 4 addresses x 128 (the limit of "
          "512 at once), held past the body deadline")
    socks = []
    head = (b"POST /devices/3/message HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n"
            b"Authorization: Bearer " + TOKEN.encode() + b"\r\n\r\n")
    for i in range(4 * 128):
        c = socket.create_connection(("127.0.0.1", s.admin),
                                     source_address=(f"127.0.2.{1 + i % 4}", 0))
        c.sendall(head)
        socks.append(c)
    time.sleep(0.5)
    # Past the body deadline (10 s) in the full run; in CI a few seconds show a lockout too.
    health_meanwhile(s, 3 if QUICK else 11, "body flood")
    for c in socks:
        c.close()


def login_flood(s):
    print("Parallel wrong logins from one address: one is held back, the rest refused at once")
    n = 20 if QUICK else 50
    results = []
    lock = threading.Lock()
    ready = threading.Barrier(n, timeout=30)

    def guess(i, console, source):
        if console:
            body = f"token=wrong-{i}".encode()
            raw = (b"POST /console/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                   b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   str(len(body)).encode() + b"\r\n\r\n" + body)
        else:
            raw = (f"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                   f"Authorization: Bearer wrong-{i}\r\n\r\n").encode()
        try:
            with socket.create_connection(("127.0.0.1", s.admin), timeout=15,
                                          source_address=(source, 0)) as c:
                # All connected first, then all sent at once: the guesses are in parallel.
                ready.wait()
                t0 = time.perf_counter()
                c.sendall(raw)
                status = read_response(c)[0]
        except (OSError, threading.BrokenBarrierError):
            status, t0 = 0, time.perf_counter()
        with lock:
            results.append((status, time.perf_counter() - t0))

    # Each round from an address of its own, so that the one before does not count in it.
    for console, source in ((True, "127.0.3.1"), (False, "127.0.3.2")):
        results.clear()
        ready.reset()
        threads = [threading.Thread(target=guess, args=(i, console, source)) for i in range(n)]
        prober = threading.Thread(target=health_meanwhile,
                                  args=(s, 3, "wrong logins" if console else "wrong tokens"))
        prober.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        prober.join()
        held = [dt for status, dt in results if status == 401]
        limited = [dt for status, dt in results if status == 429]
        kind = "console logins" if console else "bearer tokens"
        print(f"  {n} parallel wrong {kind}: {len(held)} answered 401 (after "
              f"{max(held or [0]) * 1000:.0f} ms), {len(limited)} answered 429 (worst "
              f"{max(limited or [0]) * 1000:.0f} ms), others "
              f"{[st for st, _ in results if st not in (401, 429)]}")
        target(len(held) == 1 and len(limited) == n - 1,
               f"{n} parallel wrong {kind}: one held back, the rest 429")


def header_flood(s):
    print("Floods of small header fields")
    for conns, fields in [(1, FIELDS_ONE), FIELDS_MANY]:
        rss0, hwm0 = status_kb(s, "VmRSS"), status_kb(s, "VmHWM")
        results = [None] * conns

        def flood(k):
            payload = b"GET /health HTTP/1.1\r\nHost: x\r\n" + b"a: b\r\n" * fields
            sent, status = 0, 0
            with socket.create_connection(("127.0.0.1", s.admin), timeout=30) as c:
                c.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 * 1024)
                got = {}

                def reader():
                    try:
                        got["status"] = read_response(c)[0]
                    except OSError:
                        got["status"] = 0
                    got["sent"] = sent

                r = threading.Thread(target=reader, daemon=True)
                r.start()
                try:
                    while sent < len(payload) and "sent" not in got:
                        sent += c.send(payload[sent:sent + 65536])
                    if "sent" not in got:
                        c.sendall(b"\r\n")
                except OSError:
                    pass
                r.join(30)
                status = got.get("status", 0)
                results[k] = (status, got.get("sent", sent), len(payload))

        peak_kb = [rss0]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                peak_kb[0] = max(peak_kb[0], status_kb(s, "VmRSS"))
                sampling.wait(0.01)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        threads = [threading.Thread(target=flood, args=(k,)) for k in range(conns)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        time.sleep(0.5)
        sampling.set()
        sampler.join()
        rss1, hwm1 = status_kb(s, "VmRSS"), status_kb(s, "VmHWM")
        # The sampler can miss a short peak; a new high-water mark shows it.
        peak = max(peak_kb[0] - rss0, hwm1 - max(hwm0, rss0)) / 1024
        kept = (rss1 - rss0) / 1024
        for status, sent, total in (r or (0, 0, 0) for r in results):
            print(f"  {conns} x {fields} fields: answer {status} after "
                  f"{sent / 1e6:.1f} of {total / 1e6:.1f} MB sent")
        print(f"  {conns} x {fields} fields: peak RSS +{max(peak, 0):.1f} MB, "
              f"after the close {kept:+.1f} MB")
        # Early: the answer came while the client was still sending.
        target(all(r and r[0] == 431 and r[1] < r[2] for r in results),
               f"{conns} x {fields} fields: refused with 431 before the client sent them all")
        if SANITIZED:
            print("  (a sanitizer's runtime and shadow memory are in this RSS: not judged)")
        else:
            target(peak < 16 and kept < 16, f"{conns} x {fields} fields: RSS + < 16 MB")


def protocol(s):
    print("Protocol")
    auth = f"Authorization: Bearer {TOKEN}\r\n"
    # Pipelined: three requests in one write, the answers in their order (none of them waits
    # for the database, whose answer is not what this checks).
    with socket.create_connection(("127.0.0.1", s.admin), timeout=SOCKET_S) as c:
        c.sendall((f"GET /metrics HTTP/1.1\r\nHost: x\r\n{auth}\r\n"
                   f"GET /nothing HTTP/1.1\r\nHost: x\r\n{auth}\r\n"
                   f"GET /devices HTTP/1.1\r\nHost: x\r\n{auth}Connection: close\r\n\r\n")
                  .encode())
        statuses, rest = [], b""
        try:
            for _ in range(3):
                status, _, _, rest = read_response(c, rest)
                statuses.append(status)
        except OSError:
            pass
    print(f"  pipelined /metrics, /nothing, /devices: {statuses}")
    target(statuses == [200, 404, 200], "pipelined requests all answered, in order")
    # Keep-alive: the requests after the first on one connection.
    with socket.create_connection(("127.0.0.1", s.admin), timeout=SOCKET_S) as c:
        times, rest = [], b""
        try:
            for _ in range(21):
                t0 = time.perf_counter()
                c.sendall(f"GET /metrics HTTP/1.1\r\nHost: x\r\n{auth}\r\n".encode())
                status, _, _, rest = read_response(c, rest)
                times.append((time.perf_counter() - t0) * 1000 if status == 200 else 1e9)
        except OSError:
            times.append(1e9)
    later = sorted(t for t in times[1:] if t < 1e9)
    median = later[len(later) // 2] if later else float("nan")
    print(f"  keep-alive /metrics after the first: {len(later)} of 20 answered, median "
          f"{median:.2f} ms, worst {max(later, default=float('nan')):.2f} ms")
    target(len(later) == 20 and median < KEEPALIVE_MS,
           f"keep-alive requests after the first: < {KEEPALIVE_MS} ms")
    # Methods the interface does not serve.
    for method in ("PUT", "PATCH", "TRACE", "FROB"):
        status, headers, _, _ = get(s.admin, "/health", method=method, auth=False)
        print(f"  {method} /health: {status}, Allow: {headers.get('allow', '-')}")
        target(status == 405 and headers.get("allow") == "GET", f"{method}: 405 with Allow")
    # A body framed both by its length and by chunks.
    body = b'{"cmd":"M","data":"x"}'
    chunked = f"{len(body):x}\r\n".encode() + body + b"\r\n0\r\n\r\n"
    status, _, answer, _ = request(
        s.admin, (f"POST /devices/3/message HTTP/1.1\r\nHost: x\r\n{auth}"
                  f"Content-Length: {len(chunked)}\r\nTransfer-Encoding: chunked\r\n"
                  "Connection: close\r\n\r\n").encode() + chunked)
    print(f"  Content-Length with chunked: {status} {answer.decode(errors='replace')}")
    target(status == 400, "Content-Length with chunked: 400")
    # A command that a frame cannot carry, to a connected terminal.
    terms = registered(s.port, 3, 1, "prihlaseni")
    status, _, answer, _ = get(s.admin, "/devices/3/message", method="POST",
                               body='{"cmd":"žž","data":"x"}'.encode())
    frame = terms[0].read(0.5)
    print(f"  /message with cmd \"žž\": {status} {answer.decode(errors='replace')}; "
          f"the terminal got {frame}")
    target(status == 400 and b"cmd" in answer, "non-ASCII cmd: 400 naming the field")
    for t in terms:
        t.close()


def stop_with_slow_client(baseline):
    s = admin_server()
    try:
        client = SlowClients(s.admin, 1)
        time.sleep(1 if QUICK else 4)
        took = stop_within(s, STOP_BOUND)
        client.close()
    finally:
        s.cleanup()
    text = f"{took:.2f} s" if took is not None else f"> {STOP_BOUND} s (killed)"
    base = f"{baseline:.2f} s" if baseline is not None else f"> {STOP_BOUND} s"
    print(f"SIGTERM with one slow client: exit after {text} (without it: {base})")
    target(took is not None and baseline is not None and took - baseline < STOP_EXTRA_S,
           f"SIGTERM with a slow client: the admin part adds < {STOP_EXTRA_S} s")


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    t0 = time.time()
    s = admin_server()
    try:
        protocol(s)
        header_flood(s)
        body_flood(s)
        login_flood(s)
        slow_clients(s)
        baseline = stop_within(s, STOP_BOUND)
    finally:
        s.cleanup()
    stop_with_slow_client(baseline)
    print(f"{len(failures)} target(s) missed; {time.time() - t0:.0f} s in all")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
