#!/usr/bin/env python3
"""The test phone: the phone side of vesk's sealed relay channel, written apart from the C++
code (python3-cryptography), driven through a control socket. See fake_relay.md.

Usage: fake_phone.py (--uri 'vesk://r?u=U&t=T&s=S' | --state state.json --device ID)
                     [--cafile test-ca.pem] [--crypto-header src/net/crypto.h]

Prints {"control": C} once it listens on 127.0.0.1:C for commands (one JSON object per line,
one answer per line). The six protocol constants are read out of the C++ header, so the two
sides cannot drift apart.
"""

import argparse
import base64
import hashlib
import json
import os
import queue
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

import wsproto
from wsproto import Closed, FrameSocket

HERE = os.path.dirname(os.path.abspath(__file__))


def read_constants(header):
    text = open(header, encoding="utf-8").read()
    found = dict(re.findall(r'inline constexpr std::string_view (k\w+) = "([^"]*)";', text))
    names = ["kChannelRootLabel", "kPairIdLabel", "kFrameAdPrefix", "kPhoneToHostLabel",
             "kHostToPhoneLabel", "kConfirmationLabel"]
    return {n: found[n].encode() for n in names}


def hkdf(salt, ikm, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt or None, info=info).derive(ikm)


class Channel:
    """The phone's channel of one hello."""

    def __init__(self, c, root, hello):
        self.c = c
        self.root = root
        self.hello = hello
        self.peer = None
        self.send_key = self.recv_key = None
        self.send_seq = 0

    def key(self, peer):
        self.peer = peer
        salt = self.hello + peer
        self.send_key = hkdf(salt, self.root, self.c["kPhoneToHostLabel"])
        self.recv_key = hkdf(salt, self.root, self.c["kHostToPhoneLabel"])

    def seal(self, plaintext, seq=None, flip=False):
        if seq is None:
            seq = self.send_seq
            self.send_seq += 1
        seq_bytes = seq.to_bytes(8, "big")
        sealed = ChaCha20Poly1305(self.send_key).encrypt(b"\0\0\0\0" + seq_bytes, plaintext,
                                                         self.c["kFrameAdPrefix"] + seq_bytes)
        frame = seq_bytes + sealed
        if flip:
            frame = frame[:-1] + bytes([frame[-1] ^ 1])
        return frame

    def open(self, frame):
        seq_bytes = frame[:8]
        plain = ChaCha20Poly1305(self.recv_key).decrypt(b"\0\0\0\0" + seq_bytes, frame[8:],
                                                        self.c["kFrameAdPrefix"] + seq_bytes)
        return int.from_bytes(seq_bytes, "big"), plain


def message(t, data):
    return json.dumps({"t": t, "d": base64.b64encode(data).decode()}, separators=(",", ":"))


def is_loopback(host):
    return host in ("localhost", "::1", "[::1]") or host.startswith("127.")


class Phone:
    def __init__(self, relay_url, token, secret, constants, cafile):
        self.c = constants
        self.relay_url = relay_url
        self.token = token
        self.root = hkdf(b"", secret, self.c["kChannelRootLabel"])
        self.pair = hashlib.sha256(self.root + self.c["kPairIdLabel"]).hexdigest()[:16]
        self.cafile = cafile
        self.frames = None
        self.inbox = queue.Queue()
        self.channel = None
        self.hellos = []  # the channels of the hellos sent, in order
        self.sent = []  # frames sent, for replays
        # Once "auto" is on, the reader opens every "f" itself and keeps its plaintext here.
        self.auto = False
        self.plains = []  # in order: {"kind": 1, "msg": ...} or {"kind": 2|3, "sid", "len"}
        self.data = {}  # sid (0: the main terminal) -> every output byte received, in order
        self.seqs_ok = True  # the host's frames came in sequence order
        self.next_seq = None
        self.plain_cv = threading.Condition()

    # ---- the relay connection ----

    def connect(self):
        url = urllib.parse.urlsplit(self.relay_url)
        host = url.hostname
        sock = socket.create_connection((host, url.port or (443 if url.scheme == "wss" else 80)))
        if url.scheme == "wss":
            context = ssl.create_default_context(cafile=self.cafile)
            sock = context.wrap_socket(sock, server_hostname=host)
        key = base64.b64encode(os.urandom(16)).decode()
        target = url.path or "/"
        if url.query:
            target += "?" + url.query
        host_line = ("[" + host + "]" if ":" in host else host) + (":" + str(url.port) if url.port else "")
        request = ("GET " + target + " HTTP/1.1\r\nHost: " + host_line +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                   "\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer " + self.token + "\r\n\r\n")
        sock.sendall(request.encode())
        head, rest = wsproto.read_head(sock)
        if b" 101 " not in head.split(b"\r\n")[0] + b" ":
            raise Closed("refused: " + head.split(b"\r\n")[0].decode("latin-1"))
        self.frames = FrameSocket(sock, rest, mask_outgoing=True)
        threading.Thread(target=self.read_loop, daemon=True).start()
        self.frames.send(json.dumps({"t": "join", "role": "phone", "pair": self.pair}, separators=(",", ":")))
        return {"ok": True, "pair": self.pair}

    def read_loop(self):
        try:
            while True:
                fin, opcode, masked, payload = self.frames.read_frame()
                if opcode == wsproto.OP_CLOSE:
                    code = int.from_bytes(payload[:2], "big") if len(payload) >= 2 else None
                    self.inbox.put({"closed": True, "code": code})
                    return
                if opcode in (wsproto.OP_TEXT, wsproto.OP_BINARY):
                    text = payload.decode("utf-8", "replace")
                    if self.auto and text.startswith('{"t":"f"'):
                        self.take_frame(text)
                    else:
                        self.inbox.put({"text": text})
        except (Closed, OSError, ssl.SSLError):
            self.inbox.put({"closed": True, "code": None})

    def next_message(self, timeout, want=None):
        """The next message from the relay (of type `want` when given; others are skipped)."""
        while True:
            try:
                item = self.inbox.get(timeout=timeout)
            except queue.Empty:
                return {"timeout": True}
            if "closed" in item:
                return item
            try:
                value = json.loads(item["text"])
            except ValueError:
                value = {}
            item["t"] = value.get("t") if isinstance(value, dict) else None
            if item["t"] == "hello":
                item["hello"] = base64.b64decode(value.get("d", "")).hex()
            if item["t"] == "f" and self.channel is not None:
                try:
                    seq, plain = self.channel.open(base64.b64decode(value["d"]))
                    item["seq"], item["plain"] = seq, plain.hex()
                except Exception as e:  # noqa: BLE001 - reported to the test
                    item["open_error"] = type(e).__name__
            if want is None or item["t"] == want:
                return item

    def take_frame(self, text):
        """An "f" opened on the reader thread, in auto mode."""
        try:
            seq, plain = self.channel.open(base64.b64decode(json.loads(text)["d"]))
        except Exception as e:  # noqa: BLE001 - kept for the test
            item = {"kind": -1, "error": type(e).__name__}
            seq, plain = None, b""
        else:
            item = {"kind": plain[0] if plain else 0, "at": time.monotonic()}
            if item["kind"] == 1:
                item["msg"] = json.loads(plain[1:].decode("utf-8"))
                item["raw"] = plain[1:].decode("ascii", "replace")
            elif item["kind"] == 2:
                item["sid"], body = 0, plain[1:]
            elif item["kind"] == 3:
                item["sid"], body = int.from_bytes(plain[1:3], "big"), plain[3:]
            if item["kind"] in (2, 3):
                item["len"] = len(body)
                if len(body) <= 256:
                    item["hex"] = body.hex()
        with self.plain_cv:
            if seq is not None:
                if self.next_seq is not None and seq != self.next_seq:
                    self.seqs_ok = False
                self.next_seq = seq + 1
            if item["kind"] in (2, 3):
                self.data.setdefault(item["sid"], bytearray()).extend(body)
            self.plains.append(item)
            self.plain_cv.notify_all()

    def plains_since(self, start, timeout, until_t=None, until_sid=None, until_bytes=None):
        """The plaintexts from index `start`, once one is a control message of type `until_t`,
        or `until_bytes` of output of `until_sid` have come (or the time is up)."""
        def done():
            if until_t is not None:
                return any(p.get("kind") == 1 and p["msg"].get("t") == until_t for p in self.plains[start:])
            if until_bytes is not None:
                return len(self.data.get(until_sid or 0, b"")) >= until_bytes
            return False
        with self.plain_cv:
            reached = self.plain_cv.wait_for(done, timeout)
            return {"ok": True, "reached": reached, "items": self.plains[start:], "next": len(self.plains),
                    "seqs_ok": self.seqs_ok}

    def api_answers(self, ids, timeout):
        """The "api_res" messages of these request ids, once all have come (or the time is up):
        each with its raw text and the monotonic time it arrived."""
        def found():
            got = {}
            for p in self.plains:
                if p.get("kind") == 1 and p["msg"].get("t") == "api_res" and p["msg"].get("id") in ids:
                    got.setdefault(p["msg"]["id"], {"msg": p["msg"], "raw": p["raw"], "at": p["at"]})
            return got
        with self.plain_cv:
            self.plain_cv.wait_for(lambda: len(found()) == len(ids), timeout)
            got = found()
        return {"ok": len(got) == len(ids), "answers": [got.get(i) for i in ids], "now": time.monotonic()}

    def counter_check(self, sid):
        """Whether the output of `sid` is the lines "0", "1", "2", ... (a counting program)
        from its first "0" line on, and how far it got."""
        with self.plain_cv:
            raw = bytes(self.data.get(sid, b""))
        text = raw.decode("latin-1").replace("\r\n", "\n")
        start = 0 if text.startswith("0\n") else text.find("\n0\n") + 1
        if start <= 0 and not text.startswith("0\n"):
            return {"ok": True, "consecutive": False, "lines": 0, "bytes": len(raw)}
        lines = text[start:].split("\n")[:-1]
        bad = next((i for i, line in enumerate(lines) if line != str(i)), None)
        return {"ok": True, "consecutive": bad is None, "lines": len(lines), "bytes": len(raw),
                "first_bad": None if bad is None else lines[bad][:40]}

    # ---- the handshake and frames ----

    def hello(self, length=16):
        channel = Channel(self.c, self.root, os.urandom(16))
        self.hellos.append(channel)
        self.frames.send(message("hello", channel.hello[:length] if length <= 16 else channel.hello + b"x"))
        return {"ok": True, "hello": channel.hello.hex(), "index": len(self.hellos) - 1}

    def confirm(self, host_hello_hex, fault=None, which=-1):
        channel = self.hellos[which]
        channel.key(bytes.fromhex(host_hello_hex))
        self.channel = channel
        plain = self.c["kConfirmationLabel"] + channel.hello + channel.peer
        if fault == "wrong_order":
            plain = self.c["kConfirmationLabel"] + channel.peer + channel.hello
        frame = channel.seal(plain, flip=(fault == "flip"))
        self.frames.send(message("confirm", frame))
        return {"ok": True}

    def handshake(self, timeout, fault=None):
        self.hello()
        answer = self.next_message(timeout, "hello")
        if "d" not in json.loads(answer.get("text", "{}")):
            return {"ok": False, "error": "no host hello", "got": answer}
        host_hello = base64.b64decode(json.loads(answer["text"])["d"])
        if len(host_hello) != 16:
            return {"ok": False, "error": "host hello of %d bytes" % len(host_hello)}
        self.confirm(host_hello.hex(), fault)
        if fault is not None:
            return {"ok": True}
        confirmation = self.next_message(timeout, "confirm")
        if "text" not in confirmation:
            return {"ok": False, "error": "no host confirmation", "got": confirmation}
        try:
            seq, plain = self.channel.open(base64.b64decode(json.loads(confirmation["text"])["d"]))
        except Exception as e:  # noqa: BLE001
            return {"ok": False, "error": "host confirmation does not open: " + type(e).__name__}
        expected = self.c["kConfirmationLabel"] + self.channel.peer + self.channel.hello
        return {"ok": seq == 0 and plain == expected, "seq": seq}

    def send_frame(self, plain, seq=None, flip=False, replay=None):
        if replay is not None:
            frame = self.sent[replay]
        else:
            frame = self.channel.seal(plain, seq=seq, flip=flip)
            self.sent.append(frame)
        self.frames.send(message("f", frame))
        return {"ok": True, "index": len(self.sent) - 1, "seq": int.from_bytes(frame[:8], "big")}

    def command(self, cmd):
        do = cmd.get("do")
        timeout = float(cmd.get("timeout", 10))
        if do == "connect":
            return self.connect()
        if do == "hello":
            return self.hello(int(cmd.get("length", 16)))
        if do == "await":
            return self.next_message(timeout, cmd.get("t"))
        if do == "confirm":
            return self.confirm(cmd["host_hello"], cmd.get("fault"), int(cmd.get("which", -1)))
        if do == "handshake":
            return self.handshake(timeout, cmd.get("fault"))
        if do == "send":
            plain = bytes([int(cmd.get("kind", 1))]) + bytes.fromhex(cmd.get("hex", ""))
            return self.send_frame(plain, cmd.get("seq"), bool(cmd.get("flip")), cmd.get("replay"))
        if do == "auto":
            self.auto = True
            return {"ok": True}
        if do == "control":
            plain = b"\x01" + json.dumps(cmd["msg"], separators=(",", ":")).encode()
            return self.send_frame(plain)
        if do == "api":
            # One request; its answer awaited unless "wait" is false.
            msg = {"t": "api", "id": cmd["id"], "path": cmd.get("path", "")}
            if "body" in cmd:
                msg["body"] = cmd["body"]
            sent_at = time.monotonic()
            self.send_frame(b"\x01" + json.dumps(msg, separators=(",", ":")).encode())
            if not cmd.get("wait", True):
                return {"ok": True, "sent_at": sent_at}
            got = self.api_answers([cmd["id"]], timeout)
            answer = got["answers"][0]
            return {"ok": answer is not None, "sent_at": sent_at, **(answer or {})}
        if do == "api_answers":
            return self.api_answers(cmd["ids"], timeout)
        if do == "now":
            return {"ok": True, "now": time.monotonic()}
        if do == "plains":
            return self.plains_since(int(cmd.get("from", 0)), timeout, cmd.get("until_t"), cmd.get("sid"),
                                     cmd.get("bytes"))
        if do == "data":
            with self.plain_cv:
                body = bytes(self.data.get(int(cmd.get("sid", 0)), b""))
            return {"ok": True, "len": len(body), "hex": body.hex() if cmd.get("hex", True) else ""}
        if do == "counter_check":
            return self.counter_check(int(cmd.get("sid", 0)))
        if do == "raw":
            self.frames.send(cmd["text"])
            return {"ok": True}
        if do == "close":
            self.frames.send_close(cmd.get("code", 1000))
            return {"ok": True}
        if do == "drop":
            self.frames.shutdown()
            return {"ok": True}
        if do == "info":
            return {"ok": True, "pair": self.pair}
        return {"ok": False, "error": "unknown command"}


def pairing_from_uri(uri):
    query = urllib.parse.urlsplit(uri).query
    fields = dict(part.split("=", 1) for part in query.split("&"))
    u, t, s = fields["u"], fields["t"], fields["s"]
    host = urllib.parse.urlsplit("//" + u).hostname or ""
    url = ("ws://" if is_loopback(host) else "wss://") + u
    secret = base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))
    return url, t, secret


def pairing_from_state(path, device_id):
    state = json.load(open(path, encoding="utf-8"))
    settings = state.get("settings", {})
    device = next(d for d in state["devices"] if d.get("id") == device_id)
    secret = base64.b64decode(device["root_secret"])
    return settings["relay_url"], settings["relay_token"], secret


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--uri")
    parser.add_argument("--state")
    parser.add_argument("--device")
    parser.add_argument("--relay-url", help="dial this URL instead of the pairing's")
    parser.add_argument("--cafile", default=os.path.join(HERE, "..", "fixtures", "test-ca.pem"))
    parser.add_argument("--crypto-header", default=os.path.join(HERE, "..", "..", "src", "net", "crypto.h"))
    args = parser.parse_args()
    if args.uri:
        url, token, secret = pairing_from_uri(args.uri)
    else:
        url, token, secret = pairing_from_state(args.state, args.device)
    if args.relay_url:
        url = args.relay_url
    host = urllib.parse.urlsplit(url).hostname or ""
    if not is_loopback(host):
        sys.exit("fake_phone: loopback only, not " + host)
    phone = Phone(url, token, secret, read_constants(args.crypto_header), args.cafile)

    control = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    control.bind(("127.0.0.1", 0))
    control.listen(4)
    print(json.dumps({"control": control.getsockname()[1], "pair": phone.pair}), flush=True)
    while True:
        sock, _ = control.accept()
        stream = sock.makefile("rwb")
        try:
            for line in stream:
                try:
                    answer = phone.command(json.loads(line))
                except Exception as e:  # noqa: BLE001 - the test sees what went wrong
                    answer = {"ok": False, "error": type(e).__name__ + ": " + str(e)}
                stream.write((json.dumps(answer) + "\n").encode())
                stream.flush()
        except OSError:
            pass
        sock.close()


if __name__ == "__main__":
    main()
