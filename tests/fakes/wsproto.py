"""A small WebSocket (RFC 6455) framing layer over blocking sockets, shared by the test relay
and the test phone: frames are read and written by hand so that the fakes can break the
protocol on purpose. Loopback only; no extensions."""

import base64
import hashlib
import os
import socket
import struct
import threading
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10


def accept_key(key):
    return base64.b64encode(hashlib.sha1((key.strip() + GUID).encode()).digest()).decode()


def xor_mask(payload, key):
    n = len(payload)
    if n == 0:
        return b""
    stream = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(stream, "big")).to_bytes(n, "big")


def encode_frame(payload, opcode=OP_TEXT, mask=False, fin=True):
    if isinstance(payload, str):
        payload = payload.encode()
    head = bytearray([(0x80 if fin else 0) | opcode])
    n = len(payload)
    mask_bit = 0x80 if mask else 0
    if n < 126:
        head.append(mask_bit | n)
    elif n < 65536:
        head.append(mask_bit | 126)
        head += struct.pack(">H", n)
    else:
        head.append(mask_bit | 127)
        head += struct.pack(">Q", n)
    if mask:
        key = os.urandom(4)
        head += key
        payload = xor_mask(payload, key)
    return bytes(head) + payload


class Closed(Exception):
    pass


class FrameSocket:
    """One side of a WebSocket connection: whole frames in, whole frames out (sends are
    serialised by a lock, so several threads may send)."""

    def __init__(self, sock, buffered=b"", mask_outgoing=False):
        self.sock = sock
        self.buffer = bytearray(buffered)
        self.mask_outgoing = mask_outgoing
        self.send_lock = threading.Lock()
        self.closed = False
        self.rate = None  # bytes per second read at most (a slow reader), None: no limit

    def _fill(self, n):
        while len(self.buffer) < n:
            rate = self.rate
            chunk = self.sock.recv(65536 if rate is None else 16384)
            if not chunk:
                raise Closed("connection closed")
            self.buffer += chunk
            if rate:
                time.sleep(len(chunk) / rate)

    def read_frame(self):
        """(fin, opcode, masked, payload)."""
        self._fill(2)
        b0, b1 = self.buffer[0], self.buffer[1]
        fin, opcode, masked, n = bool(b0 & 0x80), b0 & 0x0F, bool(b1 & 0x80), b1 & 0x7F
        at = 2
        if n == 126:
            self._fill(4)
            n = struct.unpack(">H", self.buffer[2:4])[0]
            at = 4
        elif n == 127:
            self._fill(10)
            n = struct.unpack(">Q", self.buffer[2:10])[0]
            at = 10
        key = b""
        if masked:
            self._fill(at + 4)
            key = bytes(self.buffer[at:at + 4])
            at += 4
        self._fill(at + n)
        payload = bytes(self.buffer[at:at + n])
        del self.buffer[:at + n]
        if masked:
            payload = xor_mask(payload, key)
        return fin, opcode, masked, payload

    def send_raw(self, data):
        with self.send_lock:
            self.sock.sendall(data)

    def send(self, payload, opcode=OP_TEXT):
        self.send_raw(encode_frame(payload, opcode, self.mask_outgoing))

    def send_close(self, code=None):
        payload = b"" if code is None else struct.pack(">H", code)
        try:
            self.send(payload, OP_CLOSE)
        except OSError:
            pass

    def shutdown(self):
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass


def read_head(sock, limit=65536):
    """The bytes up to and including the blank line, and what followed in the same reads."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise Closed("closed before the head ended")
        data += chunk
        if len(data) > limit and b"\r\n\r\n" not in data:
            raise Closed("head too long")
    end = data.index(b"\r\n\r\n") + 4
    return data[:end], data[end:]
