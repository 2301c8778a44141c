#!/usr/bin/env python3
"""The database goes away and comes back. The server reaches the Firebird server through a
small TCP relay of this script, which plays the outage by refusing connections (and cutting
the live ones). A terminal that connects during the outage must get "M", be answered within
2 s of the database's return (KVT_OUTAGE_MAX_S), and have its "SD" journaled. Needs the
Firebird server (KVT_FB_SERVER_PASSWORD); skipped without it."""
import os
import socket
import threading
import time

from faultlib import Checks, Server, Terminal, free_port, need_fb_server, wait_until

MAX_S = float(os.environ.get("KVT_OUTAGE_MAX_S", "2"))


class Relay:
    def __init__(self, target_port):
        self.port = free_port()
        self.target = target_port
        self.up = False
        self.links = []
        self.lock = threading.Lock()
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


need_fb_server()
checks = Checks()
relay = Relay(3050)
relay.set_up(True)
s = Server(db_server_port=relay.port).start()
try:
    relay.set_up(False)
    print("database down")
    t = Terminal(s.port, 7)
    t.send("PR", "behem vypadku")
    f = t.read(30)
    checks.check('terminal 7, connected during the outage, is answered "M"',
                 bool(f) and f[0] == "M", f"answered {f}")
    relay.set_up(True)
    back = time.time()
    print("database back")
    answer = None
    while time.time() - back < 30:
        t.send("PR", "po navratu")
        f = t.read(5)
        if f and f[0] == "OK":
            answer = time.time() - back
            break
    print(f"first OK answer {answer * 1000:.0f} ms after the database returned" if answer
          else "no OK answer within 30 s")
    checks.check(f"answered OK within {MAX_S:g} s of the database's return",
                 answer is not None and answer <= MAX_S)
    t.close()

    def journaled():
        return int(s.scalar("SELECT COUNT(*) FROM system_prechody "
                            "WHERE device_id = 7 AND cmd = 'SD'"))

    sd = wait_until(journaled, 30, step=0.2)
    checks.check("the SD passage of terminal 7 is journaled", sd >= 1, f"{sd} rows")
finally:
    s.stop()
    s.cleanup()
checks.exit()
