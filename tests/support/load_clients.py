"""The clients of the gateway's load run: terminals, API clients, silent and resetting TCP
peers, a keystroke-echo probe, and the relay road's test phones, all on loopback.

    load_clients.py run CONFIG.json      the whole run (warm-up, rest, rounds), one JSON report
    load_clients.py bench CONFIG.json    keystroke echo and API rate, without and with the load
    load_clients.py ROLE CONFIG.json     one group of clients in a process of its own

A role process connects, prints "ready", waits for "go" on standard input, runs its
`seconds`, and prints its report as one JSON line. `run` starts the roles as such processes
(so no group's work slows another's reading), drives the test phones itself, and reads the
gateway's and the bridge's descriptors, threads, children and memory in /proc between rounds.
Only 127.0.0.1 is ever dialled."""

import asyncio
import base64
import json
import os
import re
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakes"))
import wsproto  # noqa: E402

HOST = "127.0.0.1"
MARKER_INTERVAL = 0.1  # seconds between two markers typed into one terminal
SLOW_READER_START = 10.0  # seconds into the load when the slow terminal stops reading
SLOW_READER_PAUSE = 10.0  # seconds it reads nothing
SPECIAL_RATE = 5.0  # /api/state and /api/keys requests per second, all clients together
SILENT_STOP_EARLY = 5.0  # seconds before the clients leave that the silent peers stop
SILENT_CLOSE_LIMIT = 90.0  # seconds a silent peer waits for the gateway to close it
LONGPOLL_WAIT = "20"  # seconds a long-poll may be held
LONGPOLL_LIMIT = 25.0  # seconds within which every long-poll must be answered
DRAIN_LIMIT = 60.0  # seconds for a terminal's output to catch up after the load
IO_LIMIT = 30.0  # seconds for one answer or one handshake


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


async def open_tls(port):
    return await asyncio.wait_for(
        asyncio.open_connection(HOST, port, ssl=tls_context(), server_hostname=None), IO_LIMIT)


def percentile(values, p):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


# ---- WebSocket over asyncio streams ----

async def ws_upgrade(reader, writer, target):
    key = base64.b64encode(os.urandom(16)).decode()
    writer.write(("GET " + target + " HTTP/1.1\r\nHost: " + HOST + "\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: " + key +
                  "\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    await writer.drain()
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), IO_LIMIT)
    if not head.startswith(b"HTTP/1.1 101 "):
        raise ConnectionError("upgrade refused: " + head.split(b"\r\n")[0].decode("latin-1"))


async def ws_read_frame(reader):
    """(opcode, payload) of the gateway's next frame (never masked, never fragmented here)."""
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", await reader.readexactly(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", await reader.readexactly(8))[0]
    return b0 & 0x0F, await reader.readexactly(n)


def ws_text(obj):
    return wsproto.encode_frame(json.dumps(obj), wsproto.OP_TEXT, mask=True)


# ---- one shell terminal over /ws ----

class Terminal:
    def __init__(self, index, port, token, slow, echo_probe=False):
        self.index = index
        self.port = port
        self.token = token
        self.slow = slow
        self.echo_probe = echo_probe
        self.output = bytearray()
        self.texts = []
        self.close_code = None
        self.sent = 0
        self.error = None
        self.changed = asyncio.Event()
        self.echo_times = []

    async def connect(self):
        self.reader, self.writer = await open_tls(self.port)

    async def upgrade(self):
        await ws_upgrade(self.reader, self.writer, "/ws?session=shell&cols=200&rows=50&token=" + self.token)
        self.reading = asyncio.ensure_future(self.read_loop())

    async def read_loop(self):
        try:
            while True:
                opcode, payload = await ws_read_frame(self.reader)
                if opcode == wsproto.OP_BINARY:
                    self.output += payload
                elif opcode == wsproto.OP_TEXT:
                    self.texts.append(payload.decode("utf-8", "replace"))
                elif opcode == wsproto.OP_CLOSE:
                    self.close_code = int.from_bytes(payload[:2], "big") if len(payload) >= 2 else None
                    self.writer.write(wsproto.encode_frame(payload[:2], wsproto.OP_CLOSE, mask=True))
                    self.changed.set()
                    return
                self.changed.set()
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, OSError) as e:
            if self.close_code is None:
                self.error = self.error or "read: " + type(e).__name__
            self.changed.set()

    async def wait_output(self, needle, limit):
        until = time.monotonic() + limit
        while needle not in self.output:
            left = until - time.monotonic()
            if left <= 0 or self.reading.done():
                return needle in self.output
            self.changed.clear()
            try:
                await asyncio.wait_for(self.changed.wait(), left)
            except asyncio.TimeoutError:
                pass
        return True

    def type(self, text):
        self.writer.write(ws_text({"t": "i", "d": text}))

    async def run(self, seconds):
        try:
            # No echo of the typed lines: each marker then shows once, as the output of its echo.
            self.type("stty -echo; echo REA''DY\r")
            if not await self.wait_output(b"READY\r\n", IO_LIMIT):
                self.error = "the shell never answered"
                return
            start = time.monotonic()
            if self.slow:
                asyncio.ensure_future(self.pause_reading(start))
            while time.monotonic() - start < seconds:
                self.type("echo m%d-%d\r" % (self.index, self.sent))
                self.sent += 1
                await self.writer.drain()
                await asyncio.sleep(MARKER_INTERVAL)
            last = ("m%d-%d\r\n" % (self.index, self.sent - 1)).encode()
            if not await self.wait_output(last, DRAIN_LIMIT):
                self.error = self.error or "the last marker never came"
            self.type("exit\r")
            await self.writer.drain()
            await asyncio.wait_for(self.reading, IO_LIMIT)
        except (asyncio.TimeoutError, ConnectionError, ssl.SSLError, OSError) as e:
            self.error = self.error or type(e).__name__ + ": " + str(e)
        finally:
            self.writer.close()

    async def pause_reading(self, start):
        """The phone stops reading for a while: its socket fills, the gateway must wait."""
        await asyncio.sleep(max(0.0, start + SLOW_READER_START - time.monotonic()))
        transport = self.writer.transport
        transport.pause_reading()
        await asyncio.sleep(SLOW_READER_PAUSE)
        transport.resume_reading()

    def report(self):
        problems = []
        if self.error:
            problems.append(self.error)
        seen = [(int(a), int(b)) for a, b in re.findall(rb"(?<![\w-])m(\d+)-(\d+)\r\n", bytes(self.output))]
        wanted = [(self.index, n) for n in range(self.sent)]
        if seen != wanted:
            first = next((i for i, (s, w) in enumerate(zip(seen, wanted)) if s != w), min(len(seen), len(wanted)))
            problems.append("markers: %d of %d seen, first difference at %d: %s" % (
                len(seen), len(wanted), first, seen[first:first + 3]))
        if '{"t": "exit"}' not in self.texts:
            problems.append("no exit message: %s" % self.texts[-3:])
        if self.close_code != 1000:
            problems.append("close code %s" % self.close_code)
        return {"index": self.index, "sent": self.sent, "slow": self.slow, "problems": problems}


async def role_terminals(cfg):
    terms = [Terminal(i, cfg["port"], cfg["token"], slow=(i == 0 and cfg.get("slow", True)))
             for i in range(cfg["terminals"])]
    # Every connection is open (each holds a unit of the connection cap) before any upgrade.
    await asyncio.gather(*(t.connect() for t in terms))
    await ready_then_go()
    # The rest of the load starts once every terminal is a WebSocket: a newcomer at the full
    # cap may take the unit of a connection that has not sent its request yet.
    await asyncio.gather(*(t.upgrade() for t in terms))
    print(json.dumps({"upgraded": True}), flush=True)
    await asyncio.gather(*(t.run(cfg["seconds"]) for t in terms))
    reports = [t.report() for t in terms]
    return {"terminals": len(terms), "markers": sum(t.sent for t in terms),
            "problems": [dict(r) for r in reports if r["problems"]]}


async def role_echo(cfg):
    """One-byte keystrokes into a shell with echo on, one at a time: the time to its echo."""
    term = Terminal(0, cfg["port"], cfg["token"], slow=False)
    await ready_then_go()
    await term.connect()
    await term.upgrade()
    term.type("echo REA''DY\r")
    await term.wait_output(b"READY\r\n", IO_LIMIT)
    await asyncio.sleep(0.5)
    times = []
    start = time.monotonic()
    letters = b"abcdefghijklmnopqrstuvwxyz"
    while time.monotonic() - start < cfg["seconds"]:
        if len(times) % 60 == 59:
            term.type("\x15")  # Ctrl-U: the line never grows long
            await asyncio.sleep(0.05)
        letter = letters[len(times) % len(letters):][:1]
        seen = len(term.output)
        sent = time.perf_counter()
        term.type(letter.decode())
        while letter not in term.output[seen:]:
            term.changed.clear()
            await asyncio.wait_for(term.changed.wait(), IO_LIMIT)
        times.append((time.perf_counter() - sent) * 1000.0)
        await asyncio.sleep(0.01)
    term.type("\x15exit\r")
    try:
        await asyncio.wait_for(term.reading, IO_LIMIT)
    except asyncio.TimeoutError:
        pass
    return {"echoes": len(times), "p50_ms": percentile(times, 50), "p99_ms": percentile(times, 99),
            "max_ms": max(times) if times else None}


# ---- keep-alive API clients ----

class ApiClient:
    def __init__(self, index, cfg, specials):
        self.index = index
        self.port = cfg["port"]
        self.token = cfg["token"]
        self.specials = specials
        self.requests = 0
        self.problems = []
        self.keys = []
        self.reconnects = 0
        self.idle_closed = 0

    async def connect(self):
        self.reader, self.writer = await open_tls(self.port)

    async def exchange(self, method, path, body=b""):
        head = method + " " + path + " HTTP/1.1\r\nHost: " + HOST + "\r\nAuthorization: Bearer " + self.token
        if body:
            head += "\r\nContent-Type: application/json\r\nContent-Length: %d" % len(body)
        self.writer.write((head + "\r\n\r\n").encode() + body)
        await self.writer.drain()
        answer = await asyncio.wait_for(self.reader.readuntil(b"\r\n\r\n"), IO_LIMIT)
        status = int(answer[9:12])
        length = re.search(rb"\r\ncontent-length: *(\d+)", answer, re.I)
        if not length:
            raise ConnectionError("an answer without Content-Length")
        data = await asyncio.wait_for(self.reader.readexactly(int(length.group(1))), IO_LIMIT)
        return status, data

    def check(self, what, status, data, good):
        if status != 200 or not good(data):
            self.problems.append("%s: %d %s" % (what, status, data[:200].decode("utf-8", "replace")))

    async def one(self, index_body):
        if self.specials:
            kind = self.specials.pop(0)
            if kind == "keys":
                key = "k%d-%d" % (self.index, len(self.keys))
                self.keys.append(key)
                status, data = await self.exchange(
                    "POST", "/api/keys", json.dumps({"target": "p1", "keys": [key]}).encode())
                self.check("keys", status, data, lambda d: json.loads(d) == {"ok": True, "result": {"ok": True}})
            else:
                status, data = await self.exchange("GET", "/api/state")
                self.check("state", status, data, lambda d: "sessions" in json.loads(d))
        elif self.requests % 2 == 0:
            status, data = await self.exchange("GET", "/")
            self.check("index", status, data, lambda d: d == index_body)
        else:
            status, data = await self.exchange("GET", "/api/devices")
            self.check("devices", status, data, lambda d: device_ids(d) == self.devices)
        self.requests += 1

    async def run(self, seconds, index_body, devices):
        self.devices = devices
        start = time.monotonic()
        while time.monotonic() - start < seconds:
            try:
                await self.one(index_body)
            except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError, ssl.SSLError,
                    OSError, ValueError) as e:
                if self.requests == 0 and isinstance(e, (asyncio.IncompleteReadError, ConnectionError)):
                    # The first request after the wait for "go": the gateway may have closed the
                    # idle connection meanwhile (a newcomer at the full cap takes the unit that
                    # waited longest), as any HTTP client must expect; it asks again.
                    self.idle_closed += 1
                else:
                    self.problems.append("request %d: %s %s" % (self.requests, type(e).__name__, e))
                self.writer.close()
                self.reconnects += 1
                try:
                    await self.connect()
                except (asyncio.TimeoutError, OSError) as e:
                    self.problems.append("reconnect: %s" % type(e).__name__)
                    return
        self.writer.close()


def device_ids(answer):
    return [d["id"] for d in json.loads(answer)["devices"]]


async def role_api(cfg):
    queues = [[] for _ in range(cfg["api_clients"])]
    clients = [ApiClient(i, cfg, queues[i]) for i in range(cfg["api_clients"])]
    await asyncio.gather(*(c.connect() for c in clients))
    # What every answer must repeat: the web client's page and the paired devices.
    status, index_body = await clients[0].exchange("GET", "/")
    _, devices = await clients[0].exchange("GET", "/api/devices")
    if status != 200 or b"<html" not in index_body.lower():
        raise SystemExit("GET / answers %d" % status)
    devices = device_ids(devices)
    # One answered request each: from now on a client may wait for its next request as long
    # as keep-alive allows, not only as long as a new connection may wait for its first.
    await asyncio.gather(*(c.exchange("GET", "/") for c in clients[1:]))
    await ready_then_go()
    stop = asyncio.Event()

    async def specials():
        n = 0
        while not stop.is_set():
            queues[n % len(queues)].append("keys" if n % 2 else "state")
            n += 1
            await asyncio.sleep(1.0 / SPECIAL_RATE)

    feeder = asyncio.ensure_future(specials())
    start = time.monotonic()
    await asyncio.gather(*(c.run(cfg["seconds"], index_body, devices) for c in clients))
    elapsed = time.monotonic() - start
    stop.set()
    await feeder
    total = sum(c.requests for c in clients)
    return {"clients": len(clients), "requests": total, "rps": total / elapsed, "devices": len(devices),
            "keys": [k for c in clients for k in c.keys],
            "reconnects": sum(c.reconnects for c in clients),
            "idle_closed": sum(c.idle_closed for c in clients),
            "problems": [p for c in clients for p in c.problems][:50]}


# ---- silent and resetting TCP peers ----

async def silent_peer(port, outcome):
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), IO_LIMIT)
    except (OSError, asyncio.TimeoutError):
        outcome["refused"] += 1
        return
    outcome["open"] += 1
    outcome["peak"] = max(outcome["peak"], outcome["open"])
    start = time.monotonic()
    try:
        got = await asyncio.wait_for(reader.read(1), SILENT_CLOSE_LIMIT)
        outcome["closed" if not got else "answered"] += 1
        outcome["longest"] = max(outcome["longest"], time.monotonic() - start)
    except (ConnectionResetError, BrokenPipeError):
        outcome["closed"] += 1
    except asyncio.TimeoutError:
        outcome["left_open"] += 1
    finally:
        outcome["open"] -= 1
        writer.close()


async def reset_peer(port, outcome):
    try:
        _, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), IO_LIMIT)
    except (OSError, asyncio.TimeoutError):
        outcome["reset_refused"] += 1
        return
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()  # closed with a reset
    outcome["resets"] += 1


async def role_silent(cfg):
    outcome = {"open": 0, "peak": 0, "longest": 0.0, "closed": 0, "answered": 0, "left_open": 0, "refused": 0,
               "resets": 0, "reset_refused": 0, "started": 0}
    await ready_then_go()
    seconds = max(1.0, cfg["seconds"] - SILENT_STOP_EARLY)
    bursts = max(1, cfg["silent"] // cfg["silent_batch"])
    peers = []
    start = time.monotonic()

    async def resets():
        n = 0
        while time.monotonic() - start < seconds:
            n += 1
            await reset_peer(cfg["port"], outcome)
            await asyncio.sleep(max(0.0, start + n / cfg["resets_per_second"] - time.monotonic()))

    resetting = asyncio.ensure_future(resets()) if cfg["resets_per_second"] else None
    for burst in range(bursts):
        await asyncio.sleep(max(0.0, start + burst * seconds / bursts - time.monotonic()))
        for _ in range(cfg["silent_batch"]):
            peers.append(asyncio.ensure_future(silent_peer(cfg["port"], outcome)))
            outcome["started"] += 1
    if resetting:
        await resetting
    print(json.dumps({"stopped": True}), flush=True)
    await asyncio.gather(*peers)
    return outcome


async def ready_then_go():
    print("ready", flush=True)
    loop = asyncio.get_running_loop()
    line = await loop.run_in_executor(None, sys.stdin.readline)
    if line.strip() != "go":
        raise SystemExit("no go")


# ---- the relay road's test phones (tests/fakes/fake_phone.py) ----

class Phone:
    def __init__(self, spec):
        self.spec = spec
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "PYTHONDONTWRITEBYTECODE": "1"}
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "..", "fakes", "fake_phone.py"), "--state", spec["state"],
             "--device", spec["device"]], stdout=subprocess.PIPE, stderr=open(spec["log"], "wb"), env=env)
        ports = json.loads(self.proc.stdout.readline())
        self.sock = socket.create_connection((HOST, ports["control"]))
        self.stream = self.sock.makefile("rwb")

    def call(self, cmd):
        self.stream.write((json.dumps(cmd) + "\n").encode())
        self.stream.flush()
        return json.loads(self.stream.readline())

    def must(self, cmd):
        answer = self.call(cmd)
        if not answer.get("ok"):
            raise RuntimeError("%s -> %s" % (cmd, answer))
        return answer

    def start(self):
        self.must({"do": "connect"})
        until = time.monotonic() + IO_LIMIT
        while True:  # the host may not have joined this pair yet
            if self.call({"do": "handshake"}).get("ok"):
                break
            if time.monotonic() > until:
                raise RuntimeError("no handshake")
            time.sleep(0.5)
        self.must({"do": "auto"})
        self.next = 0

    def type(self, text):
        self.must({"do": "send", "kind": 2, "hex": text.encode().hex()})

    def until(self, t, limit=IO_LIMIT):
        got = self.must({"do": "plains", "from": self.next, "until_t": t, "timeout": limit})
        self.next = got["next"]
        return got

    def data(self):
        return bytes.fromhex(self.must({"do": "data", "sid": 0})["hex"])

    def run_round(self, index, seconds):
        problems = []
        polls = []
        try:
            self.must({"do": "control", "msg": {"t": "open", "session": "shell", "cols": 200, "rows": 50}})
            if not self.until("opened")["reached"]:
                raise RuntimeError("no opened")
            seen_before = len(self.data())
            self.type("stty -echo; echo REA''DY\r")
            self.wait_data(b"READY\r\n", seen_before)
            sent = 0
            poll_id = None
            poll_sent = 0.0
            version = ""
            start = time.monotonic()
            while time.monotonic() - start < seconds or poll_id is not None:
                now = time.monotonic()
                if now - start < seconds:
                    self.type("echo r%d-%d\r" % (index, sent))
                    sent += 1
                    if poll_id is None and now - poll_sent >= 1.0:
                        poll_id = "lp%d-%d" % (index, len(polls))
                        poll_sent = now
                        body = {"wait": LONGPOLL_WAIT, "v": version}
                        self.must({"do": "control", "msg": {"t": "api", "id": poll_id, "path": "/api/tui/state",
                                                            "body": body}})
                elif now - poll_sent > LONGPOLL_LIMIT + 5:
                    problems.append("long-poll %s never answered" % poll_id)
                    break
                got = self.must({"do": "plains", "from": self.next, "timeout": 0})
                self.next = got["next"]
                for item in got["items"]:
                    msg = item.get("msg") or {}
                    if item.get("kind") == 1 and msg.get("t") == "api_res" and msg.get("id") == poll_id:
                        took = time.monotonic() - poll_sent
                        polls.append({"status": msg.get("status"), "seconds": took})
                        body = msg.get("body")
                        if isinstance(body, dict) and isinstance(body.get("version"), str):
                            version = body["version"]
                        poll_id = None
                time.sleep(MARKER_INTERVAL)
            last = ("r%d-%d\r\n" % (index, sent - 1)).encode()
            self.wait_data(last, seen_before)
            self.type("exit\r")
            if not self.until("exit")["reached"]:
                problems.append("no exit")
            out = self.data()[seen_before:]
            seen = [int(n) for i, n in re.findall(rb"(?<![\w-])r(\d+)-(\d+)\r\n", out) if int(i) == index]
            if seen != list(range(sent)):
                problems.append("markers: %d of %d seen" % (len(seen), sent))
            if not self.must({"do": "plains", "from": 0, "timeout": 0})["seqs_ok"]:
                problems.append("frames out of sequence")
        except (RuntimeError, OSError, ValueError) as e:
            problems.append("%s: %s" % (type(e).__name__, e))
        late = [p for p in polls if p["seconds"] > LONGPOLL_LIMIT]
        if late:
            problems.append("long-polls over %ss: %s" % (LONGPOLL_LIMIT, late[:3]))
        bad = [p for p in polls if p["status"] != 200]
        if bad:
            problems.append("long-polls not answered 200: %s" % bad[:3])
        return {"phone": index, "longpolls": len(polls), "statuses": sorted({p["status"] for p in polls}),
                "problems": problems}

    def wait_data(self, needle, offset):
        until = time.monotonic() + DRAIN_LIMIT
        while needle not in self.data()[offset:]:
            if time.monotonic() > until:
                raise RuntimeError("never came: %r" % needle)
            time.sleep(0.2)

    def stop(self):
        self.sock.close()
        self.proc.kill()
        self.proc.wait()


# ---- the whole run ----

# AddressSanitizer's shadow memory on x86-64 (low shadow, gap and high shadow): the sanitizer's
# own bookkeeping, one byte for every eight the program ever touched, which it gives back to the
# system only now and then. An optimised build has nothing mapped there.
SANITIZER_SHADOW = (0x00007FFF8000, 0x10007FFF8000)


def resident_bytes(base):
    """The resident memory of the program itself: every mapping's Rss outside the shadow."""
    total = 0
    inside = False
    for line in open(base + "/smaps"):
        head = re.match(r"([0-9a-f]+)-([0-9a-f]+) ", line)
        if head:
            start = int(head.group(1), 16)
            inside = SANITIZER_SHADOW[0] <= start < SANITIZER_SHADOW[1]
        elif line.startswith("Rss:") and not inside:
            total += int(line.split()[1]) * 1024
    return total


def proc_facts(pid):
    base = "/proc/%d" % pid
    children = []
    for task in os.listdir(base + "/task"):
        try:
            children += open("%s/task/%s/children" % (base, task)).read().split()
        except OSError:
            pass
    rss = re.search(r"VmRSS:\s+(\d+)", open(base + "/status").read())
    return {"fds": len(os.listdir(base + "/fd")), "threads": len(os.listdir(base + "/task")),
            "children": [int(c) for c in children], "rss": resident_bytes(base),
            "rss_with_shadow": int(rss.group(1)) * 1024}


def facts(cfg):
    return {"serve": proc_facts(cfg["serve_pid"]), "relay": proc_facts(cfg["relay_pid"])}


class Role:
    def __init__(self, name, cfg):
        path = cfg["scratch"] + "/role-%s.json" % name
        with open(path, "w") as f:
            json.dump(cfg, f)
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), name, path],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(cfg["scratch"] + "/role-%s.err" % name, "ab"))
        self.name = name

    def wait_ready(self):
        line = self.proc.stdout.readline()
        if line.strip() != b"ready":
            raise RuntimeError("%s not ready: %r" % (self.name, line))

    def go(self):
        self.proc.stdin.write(b"go\n")
        self.proc.stdin.flush()

    def next_line(self):
        line = self.proc.stdout.readline()
        return json.loads(line) if line.strip() else {"problems": ["%s ended without a report" % self.name]}

    def report(self):
        out = self.next_line()
        self.proc.wait()
        return out


def new_client_served(port):
    """One new client right after the silent peers stop: whether GET / is answered, and when."""
    start = time.monotonic()
    sock = tls_context().wrap_socket(socket.create_connection((HOST, port), timeout=IO_LIMIT))
    sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(65536)
        if not chunk:
            break
        head += chunk
    sock.close()
    return {"status": head[9:12].decode("latin-1"), "seconds": time.monotonic() - start}


def load_round(cfg, phones, seconds, quiet=False):
    """One round: the connection cap filled by the terminals and the API clients, then every
    client at once for `seconds`. The report of each group."""
    round_cfg = dict(cfg, seconds=seconds)
    if quiet:
        round_cfg.update(terminals=cfg["warmup_terminals"], silent=0, resets_per_second=0)
    api = Role("api", round_cfg)
    api.wait_ready()
    silent = Role("silent", round_cfg) if round_cfg["silent"] or round_cfg["resets_per_second"] else None
    if silent:
        silent.wait_ready()
    # The terminals' connections wait for their first request only while the others open.
    terminals = Role("terminals", round_cfg)
    terminals.wait_ready()
    terminals.go()
    terminals.next_line()  # every terminal is a WebSocket now
    api.go()
    if silent:
        silent.go()
    results = [None] * len(phones)

    def drive(i):
        results[i] = phones[i].run_round(i, seconds)

    threads = [threading.Thread(target=drive, args=(i,)) for i in range(len(phones))]
    for t in threads:
        t.start()
    report = {}
    if silent:
        silent.next_line()  # the silent peers have stopped
        report["new_client"] = new_client_served(cfg["port"])
    report["terminals"] = terminals.report()
    report["api"] = api.report()
    for t in threads:
        t.join()
    report["phones"] = results
    if silent:
        report["silent"] = silent.report()
    return report


def run(cfg):
    phones = [Phone(spec) for spec in cfg["phones"]]
    for p in phones:
        p.start()
    out = {"warmup": load_round(cfg, phones, cfg["warmup_seconds"], quiet=True)}
    time.sleep(cfg["rest_seconds"])
    out["baseline"] = facts(cfg)
    out["rounds"] = []
    for _ in range(cfg["rounds"]):
        report = load_round(cfg, phones, cfg["seconds"])
        time.sleep(cfg["rest_seconds"])
        report["after"] = facts(cfg)
        out["rounds"].append(report)
    for p in phones:
        p.stop()
    return out


def bench_phase(cfg, phones, loaded):
    """The keystroke echo and the API clients' rate, alone or beside the whole load."""
    roles = [Role("echo", cfg), Role("api", cfg)]
    if loaded:
        roles.append(Role("silent", cfg))
        roles.append(Role("terminals", cfg))
    for role in roles:
        role.wait_ready()
    for role in reversed(roles):
        role.go()
        if role.name == "terminals":
            role.next_line()  # every terminal is a WebSocket before the silent peers come
    results = [None] * len(phones)
    threads = []
    if loaded:
        def drive(i):
            results[i] = phones[i].run_round(i, cfg["seconds"])
        threads = [threading.Thread(target=drive, args=(i,)) for i in range(len(phones))]
        for t in threads:
            t.start()
    out = {}
    for role in roles:
        if role.name == "silent":
            role.next_line()
        out[role.name] = role.report()
    for t in threads:
        t.join()
    return {"echo": out["echo"], "rps": out["api"]["rps"], "api_problems": len(out["api"]["problems"]),
            "phones": results if loaded else []}


def bench(cfg):
    phones = [Phone(spec) for spec in cfg["phones"]]
    for p in phones:
        p.start()
    phases = []
    for _ in range(cfg["rounds"]):
        quiet = bench_phase(cfg, phones, False)
        loaded = bench_phase(cfg, phones, True)
        phases.append({"quiet": quiet, "load": loaded,
                       "echo_p99_ratio": loaded["echo"]["p99_ms"] / quiet["echo"]["p99_ms"],
                       "rps_ratio": loaded["rps"] / quiet["rps"]})
    for p in phones:
        p.stop()
    return phases


def main():
    what, path = sys.argv[1], sys.argv[2]
    cfg = json.load(open(path))
    if what in ("run", "bench"):
        print(json.dumps(run(cfg) if what == "run" else bench(cfg)), flush=True)
        return
    role = {"terminals": role_terminals, "api": role_api, "silent": role_silent, "echo": role_echo}[what]
    print(json.dumps(asyncio.run(role(cfg))), flush=True)


if __name__ == "__main__":
    main()
