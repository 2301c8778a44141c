"""What a new site gets: scripts/site-settings.sh writes the settings (a pool of attachments with
group commit), and the server runs on them. Terminals that pass at once share commits, every
passage is answered "OK" and journaled once, and a lone passage is answered as well."""
import os
import subprocess
import threading

from faultlib import REPO, Checks, Server, Terminal

TERMINALS = int(os.environ.get("KVT_SITE_TERMINALS", "32"))
PASSAGES = int(os.environ.get("KVT_SITE_PASSAGES", "20"))


def main():
    checks = Checks()
    server = Server()
    # The settings that scripts/site-settings.sh writes, in place of the scripts' own.
    ini = os.path.join(server.home, "kvt-server.ini")
    os.remove(ini)
    subprocess.run(["bash", os.path.join(REPO, "scripts", "site-settings.sh"), server.home,
                    str(server.port)], check=True, capture_output=True)
    with open(ini) as f:
        text = f.read()
    checks.check("the settings name a pool", "\nattachments=8\n" in text)
    checks.check("the settings turn group commit on", "\ngroupCommit=1\n" in text)
    server.start()
    try:
        checks.check("the server says that passages share commits",
                     bool(server.stdout_lines("group commit: a passage commits at once")))
        alone = Terminal(server.port, 1)
        alone.send("PR", "sam")
        checks.check("a lone passage is answered", alone.read(10) == ("OK", "Příchod: sam"))
        alone.close()

        answers = {}
        lock = threading.Lock()  # guards answers

        def terminal(ident):
            t = Terminal(server.port, ident)
            got = []
            for i in range(PASSAGES):
                data = f"site-{ident}-{i}"
                t.send("PR", data)
                got.append(t.read(20) == ("OK", "Příchod: " + data))
            t.close()
            with lock:
                answers[ident] = got

        threads = [threading.Thread(target=terminal, args=(1000 + n,)) for n in range(TERMINALS)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        ok = sum(sum(g) for g in answers.values())
        checks.check("every passage is answered OK", ok == TERMINALS * PASSAGES,
                     f"{ok} of {TERMINALS * PASSAGES}")
    finally:
        server.stop()
    journaled = server.scalar("SELECT COUNT(*) FROM system_prechody WHERE data STARTING WITH "
                              "'site-'")
    distinct = server.scalar("SELECT COUNT(DISTINCT data) FROM system_prechody WHERE data "
                             "STARTING WITH 'site-'")
    checks.check("every passage journaled once", journaled == distinct == str(TERMINALS * PASSAGES),
                 f"{journaled} rows, {distinct} distinct")
    server.cleanup()
    checks.exit()


if __name__ == "__main__":
    main()
