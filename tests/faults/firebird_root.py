#!/usr/bin/env python3
"""The engine's root folder: the server must refuse one that others can write, or that
belongs to someone else, and must start with a private one."""
import os
import subprocess
import tempfile

from faultlib import SERVER, Checks, Server

checks = Checks()

base = tempfile.mkdtemp(prefix="kvt-fault-root-")
try:
    cases = []
    shared = os.path.join(base, "shared")
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    cases.append(("inside a folder like /tmp", os.path.join(shared, "root")))
    planted = os.path.join(base, "planted")
    os.mkdir(planted)
    os.chmod(planted, 0o777)
    cases.append(("a root that others may write", planted))
    if os.geteuid() == 0:
        foreign = os.path.join(base, "foreign")
        os.mkdir(foreign)
        os.chown(foreign, 65534, 65534)
        cases.append(("a root of another user", foreign))
    for name, root in cases:
        env = dict(os.environ, KVT_FIREBIRD_ROOT=root)
        env.pop("FIREBIRD", None)
        r = subprocess.run([SERVER, "--firebird-root"], env=env, capture_output=True, text=True)
        checks.check(f"{name} is refused", r.returncode != 0,
                     f"exit code {r.returncode}: {r.stderr.strip()}")
    private = os.path.join(base, "private", "root")
    os.mkdir(os.path.dirname(private), 0o700)
    env = dict(os.environ, KVT_FIREBIRD_ROOT=private)
    env.pop("FIREBIRD", None)
    s = Server()
    try:
        started = True
        try:
            s.start(env)
        except RuntimeError as e:
            started = False
            print(e)
        checks.check("a private root: the server starts", started)
        entries = len(os.listdir(private)) if os.path.isdir(private) else 0
        checks.check("a private root: the engine uses it", entries > 0,
                     f"FIREBIRD={private}; {entries} entries in it")
    finally:
        if s.proc and s.proc.poll() is None:
            s.stop()
        s.cleanup()
finally:
    subprocess.run(["rm", "-rf", base])
checks.exit()
