#!/usr/bin/env python3
"""The test relay: what a relay service must do for vesk's relay bridge (and the test phone),
on loopback only, with faults on command. See fake_relay.md.

Usage: fake_relay.py --token TOKEN [--host 127.0.0.1|::1] [--cert PEM --key PEM]

Prints one line {"port": P, "control": C} on standard output once it listens, then serves
until killed. ws:// and wss:// share the port (TLS when the first byte is 0x16).
"""

import argparse
import json
import socket
import ssl
import struct
import sys
import threading
import time

import control_socket
import wsproto
from wsproto import Closed, FrameSocket

MAX_MESSAGE = 131072  # larger messages close the connection with 1009


class Conn:
    def __init__(self, relay, index, sock, frames, head):
        self.relay = relay
        self.index = index
        self.sock = sock
        self.frames = frames
        self.head = head
        self.role = None
        self.pair = None
        self.silent = False
        self.received = []   # texts received after the join (while the relay records)
        self.count = 0       # messages received
        self.close_code = "none"  # the code of the peer's Close frame; "none" until one came
        self.close_masked = None
        self.ended = False

    def send_text(self, text):
        if self.silent or self.ended:
            return
        try:
            self.frames.send(text)
        except OSError:
            pass

    def describe(self):
        return {"index": self.index, "role": self.role, "pair": self.pair, "head": self.head,
                "received": self.received, "count": self.count, "close_code": self.close_code,
                "close_masked": self.close_masked, "ended": self.ended}


class Relay:
    def __init__(self, token, tls_context):
        self.token = token
        self.tls_context = tls_context
        self.lock = threading.Lock()
        self.conns = []
        self.pairs = {}          # pair -> {"host": Conn, "phone": Conn}
        self.upgrade_modes = []  # answers for the next upgrades, in order
        self.rules = []          # faults on the next "f" messages of a direction
        self.heads = []          # every request head, in order of arrival
        self.close_with = None   # (code or None) for the next join
        self.record = True       # keep every message received, for "state"

    # ---- connections ----

    def serve_connection(self, sock):
        try:
            first = sock.recv(1, socket.MSG_PEEK)
            if first == b"\x16":
                sock = self.tls_context.wrap_socket(sock, server_side=True)
            head, rest = wsproto.read_head(sock)
        except (OSError, Closed, ssl.SSLError):
            sock.close()
            return
        text = head.decode("latin-1")
        with self.lock:
            self.heads.append(text)
            mode = self.upgrade_modes.pop(0) if self.upgrade_modes else None
        if not self.answer(sock, text, mode):
            return
        frames = FrameSocket(sock, rest)
        with self.lock:
            conn = Conn(self, len(self.conns), sock, frames, text)
            self.conns.append(conn)
        self.run(conn)

    def answer(self, sock, head, mode):
        lines = head.split("\r\n")
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        refusals = {"401": b"HTTP/1.1 401 Unauthorized\r\n\r\n", "403": b"HTTP/1.1 403 Forbidden\r\n\r\n",
                    "404": b"HTTP/1.1 404 Not Found\r\n\r\n", "empty": b"\r\nX: y\r\n\r\n"}
        if mode in refusals:
            sock.sendall(refusals[mode])
            sock.close()
            return False
        if mode == "huge":
            sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nX: " + b"a" * 65537)
            time.sleep(5)
            sock.close()
            return False
        if mode == "silent":
            time.sleep(3600)
            return False
        if headers.get("authorization") != "Bearer " + self.token:
            sock.sendall(b"HTTP/1.1 401 Unauthorized\r\n\r\n")
            sock.close()
            return False
        accept = wsproto.accept_key(headers.get("sec-websocket-key", ""))
        accept_line = "Sec-WebSocket-Accept: " + accept + "\r\n"
        if mode == "bad_accept":
            accept_line = "Sec-WebSocket-Accept: AAAA" + accept[4:] + "\r\n"
        elif mode == "no_accept":
            accept_line = ""
        elif mode == "spaced_accept":
            accept_line = "SEC-WEBSOCKET-ACCEPT :  " + accept + "  \r\n"
        answer = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                  accept_line + "\r\n").encode("latin-1")
        if mode == "frame_after":
            answer += wsproto.encode_frame('{"t":"$error","m":"sent with the answer"}')
        sock.sendall(answer)
        if mode in ("bad_accept", "no_accept"):
            time.sleep(1)
            sock.close()
            return False
        return True

    def run(self, conn):
        try:
            self.read_messages(conn)
        except (Closed, OSError, ssl.SSLError):
            pass
        finally:
            self.leave(conn)

    def read_messages(self, conn):
        parts = []
        size = 0
        while True:
            fin, opcode, masked, payload = conn.frames.read_frame()
            if not masked:
                conn.frames.send_close(1002)
                raise Closed("unmasked frame")
            if opcode == wsproto.OP_CLOSE:
                conn.close_code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else "none"
                conn.close_masked = masked
                conn.frames.send_close(conn.close_code if isinstance(conn.close_code, int) else None)
                raise Closed("closed by the peer")
            if opcode == wsproto.OP_PING:
                conn.frames.send(payload, wsproto.OP_PONG)
                continue
            if opcode == wsproto.OP_PONG:
                continue
            parts.append(payload)
            size += len(payload)
            if size > MAX_MESSAGE:
                conn.frames.send_close(1009)
                raise Closed("message too large")
            if not fin:
                continue
            message = b"".join(parts).decode("utf-8", "replace")
            parts, size = [], 0
            self.on_message(conn, message)

    def on_message(self, conn, text):
        with self.lock:
            conn.count += 1
            if self.record:
                conn.received.append(text)
        try:
            value = json.loads(text)
        except ValueError:
            value = None
        t = value.get("t") if isinstance(value, dict) else None
        if conn.role is None:
            if t == "join" and value.get("role") in ("host", "phone"):
                self.join(conn, value["role"], str(value.get("pair")))
            return
        if t == "ping":
            conn.send_text('{"t":"$pong"}')
            return
        self.forward(conn, text, t)

    def join(self, conn, role, pair):
        displaced = None
        with self.lock:
            conn.role, conn.pair = role, pair
            slot = self.pairs.setdefault(pair, {})
            displaced = slot.get(role)
            slot[role] = conn
            other = slot.get("phone" if role == "host" else "host")
            close_with = self.close_with
            self.close_with = None
        if displaced is not None and displaced is not conn:
            displaced.frames.send_close(1001)
            displaced.frames.shutdown()
        if other is not None:
            other.send_text(json.dumps({"t": "$peer", "online": True}, separators=(",", ":")))
            conn.send_text(json.dumps({"t": "$peer", "online": True}, separators=(",", ":")))
        if close_with is not None:
            code = close_with.get("code")
            conn.frames.send_close(code)
            time.sleep(0.2)
            conn.frames.shutdown()

    def leave(self, conn):
        with self.lock:
            conn.ended = True
            slot = self.pairs.get(conn.pair, {}) if conn.pair else {}
            if slot.get(conn.role) is conn:
                del slot[conn.role]
            other = slot.get("phone" if conn.role == "host" else "host")
        conn.frames.shutdown()
        if other is not None:
            other.send_text('{"t":"$peer","online":false}')

    # ---- forwarding with faults ----

    def forward(self, conn, text, t):
        with self.lock:
            slot = self.pairs.get(conn.pair, {})
            target = slot.get("phone" if conn.role == "host" else "host")
            direction = "to_phone" if conn.role == "host" else "to_host"
            rule = None
            if t == "f":
                for r in self.rules:
                    if r["dir"] == direction and r["left"] > 0:
                        rule = r
                        break
                if rule is not None:
                    rule["left"] -= 1
        if target is None:
            return
        if rule is None:
            target.send_text(text)
            return
        action = rule["action"]
        if action == "drop":
            return
        if action == "dup":
            target.send_text(text)
            target.send_text(text)
        elif action == "delay":
            threading.Timer(rule.get("seconds", 1.0), target.send_text, args=(text,)).start()
        elif action == "reorder":
            with self.lock:
                held = rule.get("held")
                rule["held"] = None if held is not None else text
            if held is not None:
                target.send_text(text)
                target.send_text(held)
        elif action == "cut":
            frame = wsproto.encode_frame(text)
            try:
                target.frames.send_raw(frame[: max(2, len(frame) // 2)])
            except OSError:
                pass
            target.frames.shutdown()

    # ---- control ----

    def find(self, pair, role):
        with self.lock:
            return self.pairs.get(pair, {}).get(role)

    def command(self, cmd):
        kind = cmd.get("cmd")
        if kind == "upgrade":
            with self.lock:
                self.upgrade_modes.extend([cmd["mode"]] * int(cmd.get("count", 1)))
            return {"ok": True}
        if kind == "frames":
            rule = {"dir": cmd["dir"], "action": cmd["action"], "left": int(cmd.get("n", 1)),
                    "seconds": float(cmd.get("seconds", 1.0))}
            if rule["action"] == "reorder":
                rule["left"] = 2 * int(cmd.get("n", 1))
            with self.lock:
                self.rules.append(rule)
            return {"ok": True}
        if kind == "close_next_join":
            with self.lock:
                self.close_with = {"code": cmd.get("code")}
            return {"ok": True}
        if kind == "record":
            with self.lock:
                self.record = bool(cmd.get("on", True))
            return {"ok": True}
        if kind in ("inject", "silent", "cut", "close", "throttle"):
            conn = self.find(cmd["pair"], cmd.get("role", "host"))
            if conn is None:
                return {"ok": False, "error": "no such connection"}
            if kind == "inject":
                conn.send_text(cmd["text"])
            elif kind == "silent":
                conn.silent = bool(cmd.get("on", True))
            elif kind == "throttle":
                rate = cmd.get("rate")
                conn.frames.rate = float(rate) if rate else None
            elif kind == "cut":
                frame = wsproto.encode_frame(cmd.get("text", '{"t":"$peer","online":true}'))
                try:
                    conn.frames.send_raw(frame[: max(2, len(frame) // 2)])
                except OSError:
                    pass
                conn.frames.shutdown()
            elif kind == "close":
                code = cmd.get("code")
                conn.frames.send_close(code)
                time.sleep(0.2)
                conn.frames.shutdown()
            return {"ok": True}
        if kind == "state":
            with self.lock:
                return {"ok": True, "heads": list(self.heads),
                        "conns": [c.describe() for c in self.conns],
                        "pairs": {p: sorted(s.keys()) for p, s in self.pairs.items() if s}}
        return {"ok": False, "error": "unknown command"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--token", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    if args.host not in ("127.0.0.1", "::1"):
        sys.exit("fake_relay: loopback only")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if args.cert:
        context.load_cert_chain(args.cert, args.key)
    relay = Relay(args.token, context)

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    server = socket.socket(family, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.host, 0))
    server.listen(128)
    control = control_socket.listen()
    control_socket.serve_in_background(control, relay.command)
    print(json.dumps({"port": server.getsockname()[1], "control": control.getsockname()[1]}), flush=True)
    while True:
        sock, _ = server.accept()
        threading.Thread(target=relay.serve_connection, args=(sock,), daemon=True).start()


if __name__ == "__main__":
    main()
