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
                    self.inbox.put({"text": payload.decode("utf-8", "replace")})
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
