"""The harness's terminals. Each one connects through HAProxy, makes a passage, waits for its
answer, and goes on like a real terminal: it gives up on a link that does not answer in
time, goes when the server demands it ("SD") or closes the link, and connects again after a
pause. Every passage carries data of its own, and everything is recorded: the passage
(identifier, connection, frame number, data, when sent, the answer or its absence, when it
came) and the connection (identifier, local port, when opened and closed, why). Each frame
from the server is recorded with its number, identifier and the count of numbered frames
that the connection had received with it, so that the checker can tell a frame out of place;
planned events (command EVENT) are recorded apart from the passages' answers."""
import asyncio
import json
import random
import struct
import time

DUPLICATE = "Bohuzel uz je s timto ID pripojen nekdo jiny"
OUTAGE = "Prechod :: Nepovedlo se dotazat do Databaze"
EVENT = "UD"  # the command of the harness's planned events
EVENT_OUTAGE = "PlanUdalosti ::"  # a failed fetch of planned events, told unasked


def frame(number, ident, cmd, data=b""):
    if isinstance(data, str):
        data = data.encode()
    body = struct.pack("<HH", number, ident) + cmd.encode("latin-1")[:2].ljust(2, b"\0") + data
    body += b"\xff"
    return struct.pack("<H", len(body)) + body


class Recorder:
    """Appends records as JSON lines, each with what it records under "rec"."""

    def __init__(self, path):
        self.f = open(path, "a", buffering=1)

    def write(self, rec, **fields):
        fields["rec"] = rec
        self.f.write(json.dumps(fields) + "\n")

    def close(self):
        self.f.close()


class Generator:
    """terminals identifiers from first_id on; one passage every rate seconds each (with
    jitter); answer_timeout: how long a terminal waits for an answer before it gives up on
    the link; reconnect: the pause before it connects again."""

    def __init__(self, port, recorder, run_id, first_id, terminals, rate=1.0,
                 answer_timeout=10.0, reconnect=0.5, seed=1):
        self.port = port
        self.rec = recorder
        self.run_id = run_id
        self.ids = list(range(first_id, first_id + terminals))
        self.rate = rate
        self.answer_timeout = answer_timeout
        self.reconnect = reconnect
        self.random = random.Random(seed)
        self.stopping = False
        self.loop = None
        self.tasks = []
        # Connections left half-open by "rebooted" terminals: kept so that they stay open.
        self.abandoned = []
        self.reboot_requests = set()  # identifiers told to reboot at their next chance
        self.redial_requests = set()  # identifiers told to close and connect again
        self.twins = {}  # identifier -> number of extra terminals that claim it too
        self.counts = {"sent": 0, "ok": 0, "m": 0, "unanswered": 0, "sd": 0, "refused": 0}

    # ---------------------------------------------------------------- control (any thread)

    def reboot(self, idents):
        """These terminals reboot: each leaves its link half-open (no close, nothing read or
        sent on it any more) and connects anew."""
        self.reboot_requests.update(idents)

    def redial(self, idents):
        """These terminals close their links and connect again (through the balancer, which
        may send them elsewhere)."""
        self.redial_requests.update(idents)

    def add_twins(self, idents, count=1):
        """A second terminal that claims each of these identifiers too (two devices
        configured alike, or a reboot that overlaps its old link)."""
        for i in idents:
            self.twins[i] = self.twins.get(i, 0) + count
            asyncio.run_coroutine_threadsafe(self._start(i, twin=self.twins[i]), self.loop)

    async def _start(self, ident, twin=0):
        self.tasks.append(asyncio.ensure_future(self.terminal(ident, twin)))

    # ---------------------------------------------------------------- the terminal

    async def read_frame(self, reader, writer, ident, cid, link, deadline):
        """The next frame other than an echo request (answered at once) or what the server
        tells unasked (a planned event, a failed fetch of them: recorded): (cmd, text, number,
        identifier, count), ("closed", "") or None at the deadline. link["k"] counts the
        numbered frames received on the link: the server numbers its frames 1, 2, ... on each
        link, and an echo request carries the number of the last one."""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                head = await asyncio.wait_for(reader.readexactly(2), left)
                n = struct.unpack("<H", head)[0]
                body = await asyncio.wait_for(reader.readexactly(n), max(left, 1))
            except asyncio.TimeoutError:
                return None
            except (asyncio.IncompleteReadError, ConnectionError, OSError):
                return ("closed", "")
            number, fid = struct.unpack("<HH", body[:4])
            cmd = body[4:6].rstrip(b"\0").decode("latin-1")
            data = body[6:-1].decode("utf-8", "replace")
            if cmd == "EE":
                if number != link["k"] % 65536:
                    self.rec.write("echo", id=ident, conn=cid, fn=number, fk=link["k"],
                                   at=time.time())
                writer.write(frame(number, ident, "EO"))
                continue
            if cmd != "EO":
                link["k"] += 1
            if cmd == EVENT or (cmd == "M" and data.startswith(EVENT_OUTAGE)):
                self.rec.write("event" if cmd == EVENT else "event_outage", id=ident,
                               conn=cid, data=data, fn=number, fk=link["k"], fid=fid,
                               at=time.time())
                continue
            return (cmd, data, number, fid, link["k"])

    async def terminal(self, ident, twin=0):
        conn_no = 0
        await asyncio.sleep(self.random.random() * min(self.rate, 2.0))
        while not self.stopping:
            conn_no += 1
            cid = f"{ident}.{twin}.{conn_no}"
            try:
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection("127.0.0.1", self.port), 5)
            except (OSError, asyncio.TimeoutError) as e:
                self.rec.write("connect_failed", id=ident, conn=cid, at=time.time(), why=str(e))
                await asyncio.sleep(self.reconnect)
                continue
            local = writer.get_extra_info("sockname")[1]
            self.rec.write("open", id=ident, conn=cid, port=local, at=time.time(), twin=twin)
            why = await self.serve(reader, writer, ident, cid)
            if why == "rebooted":
                self.abandoned.append(writer)
            else:
                try:
                    writer.close()
                except Exception:
                    pass
            self.rec.write("close", id=ident, conn=cid, at=time.time(), why=why)
            # Refused: another terminal has the identifier; a real one waits a little longer
            # before it tries again.
            pause = 2.0 if why == "refused" else 0.5
            await asyncio.sleep(self.reconnect * pause * (1 + self.random.random()))

    async def serve(self, reader, writer, ident, cid):
        number = 0
        link = {"k": 0}
        while not self.stopping:
            if ident in self.reboot_requests:
                self.reboot_requests.discard(ident)
                return "rebooted"
            if ident in self.redial_requests:
                self.redial_requests.discard(ident)
                return "redialled"
            number += 1
            data = f"{self.run_id}:{cid}:{number}"
            sent = time.time()
            try:
                writer.write(frame(number, ident, "PR", data))
                await writer.drain()
            except (ConnectionError, OSError):
                self.rec.write("passage", id=ident, conn=cid, n=number, data=data, sent=sent,
                               answer=None, at=time.time(), why="send failed")
                return "send failed"
            self.counts["sent"] += 1
            got = await self.read_frame(reader, writer, ident, cid, link,
                                        time.monotonic() + self.answer_timeout)
            at = time.time()
            # A demand to go, or the end of the link, in place of the answer: none came.
            answered = got is not None and got[0] not in ("closed", "SD")
            why = "" if answered else ("timeout" if got is None else got[0])
            extra = {}
            if got is not None and got[0] != "closed":
                extra = dict(fn=got[2], fid=got[3], fk=got[4])
            self.rec.write("passage", id=ident, conn=cid, n=number, data=data, sent=sent,
                           answer=list(got[:2]) if answered else None, at=at, why=why, **extra)
            if got is None:
                self.counts["unanswered"] += 1
                return "gave up"
            cmd, text = got[:2]
            if cmd == "closed":
                self.counts["unanswered"] += 1
                return "closed"
            if cmd == "SD":
                # The demand came instead of an answer: this passage has none.
                self.counts["sd"] += 1
                return "SD"
            if cmd == "M" and text == DUPLICATE:
                self.counts["refused"] += 1
                return "refused"
            self.counts["ok" if cmd == "OK" else "m"] += 1
            # The pause before the next passage; a demand to go may come meanwhile.
            pause = self.rate * (0.5 + self.random.random())
            until = time.monotonic() + pause
            while not self.stopping:
                got = await self.read_frame(reader, writer, ident, cid, link, until)
                if got is None:
                    break
                if got[0] == "SD":
                    self.counts["sd"] += 1
                    self.rec.write("demand", id=ident, conn=cid, at=time.time(), fn=got[2],
                                   fid=got[3], fk=got[4])
                    return "SD"
                if got[0] == "closed":
                    return "closed"
                # Nothing was asked: an answer here is one too many, or another's.
                self.rec.write("unexpected", id=ident, conn=cid, frame=list(got[:2]),
                               fn=got[2], fid=got[3], fk=got[4], at=time.time())
        return "stopped"

    # ---------------------------------------------------------------- running

    def run(self, ready):
        """Runs the terminals until stop(); in a thread of its own."""
        self.loop = asyncio.new_event_loop()
        asyncio.set_event_loop(self.loop)

        async def main():
            for i in self.ids:
                await self._start(i)
            ready.set()
            while not self.stopping:
                await asyncio.sleep(0.2)
            # Answers still on their way: each terminal ends after its passage under way.
            await asyncio.wait(self.tasks, timeout=self.answer_timeout + 2 * self.rate + 2)
            for t in self.tasks:
                t.cancel()
            await asyncio.gather(*self.tasks, return_exceptions=True)
            for w in self.abandoned:
                w.close()

        self.loop.run_until_complete(main())
        self.loop.close()

    def stop(self):
        self.stopped_at = time.time()
        self.stopping = True
