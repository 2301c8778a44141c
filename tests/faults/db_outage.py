#!/usr/bin/env python3
"""The database goes away and comes back. The server reaches the Firebird server through a
small TCP relay of this script, which plays the outage by refusing connections (and cutting
the live ones). A terminal that connects during the outage must get "M", be answered within
2 s of the database's return (KVT_OUTAGE_MAX_S), and have its "SD" journaled. Needs the
Firebird server (KVT_FB_SERVER_PASSWORD); skipped without it."""
import os
import time

from faultlib import Checks, Relay, Server, Terminal, need_fb_server, wait_until

MAX_S = float(os.environ.get("KVT_OUTAGE_MAX_S", "2"))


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
