#!/usr/bin/env python3
"""The engine's root folder: the server must refuse one that others can write, or that
belongs to someone else, and must start with a private one."""
import os
import subprocess
import tempfile

from faultlib import SERVER, Server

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
        print(f"{name}: exit code {r.returncode}: {r.stderr.strip()}")
    private = os.path.join(base, "private", "root")
    os.mkdir(os.path.dirname(private), 0o700)
    env = dict(os.environ, KVT_FIREBIRD_ROOT=private)
    env.pop("FIREBIRD", None)
    s = Server()
    try:
        s.start(env)
        print(f"a private root: the server runs with FIREBIRD={private}; "
              f"{len(os.listdir(private))} entries in it")
    finally:
        s.stop()
        s.cleanup()
finally:
    subprocess.run(["rm", "-rf", base])
