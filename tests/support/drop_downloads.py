"""Phones that give up on their downloads: CLIENTS threads, each over and over for SECONDS,
open a TLS connection to the gateway on 127.0.0.1:PORT, ask for PATH of pane p1 from a
random byte on, read between 0.1 and 4 MB of the answer and drop the connection, every
other time with a reset (SO_LINGER 0) and else with a plain close; no TLS closing alert
either way. Prints one JSON line: the answers by status, the bytes read, the failures.

    drop_downloads.py PORT TOKEN PATH SIZE CLIENTS SECONDS
"""

import json
import random
import socket
import ssl
import struct
import sys
import threading
import time

HOST = "127.0.0.1"
IO_LIMIT = 30.0  # seconds for one handshake or one read
LEAST = 100_000
MOST = 4_000_000


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def one_download(ctx, port, token, path, size, rnd, reset, report):
    raw = socket.create_connection((HOST, port), timeout=IO_LIMIT)
    sock = raw  # the TLS socket takes the descriptor over once it is made
    try:
        tls = sock = ctx.wrap_socket(raw)
        first = rnd.randrange(0, size // 2)
        tls.sendall(("GET /api/fs/download?pane=p1&path=" + path + "&limit=" + str(size) +
                     " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                     "\r\nRange: bytes=" + str(first) + "-\r\n\r\n").encode())
        want = rnd.randrange(LEAST, MOST)
        got = b""
        while b"\r\n\r\n" not in got:
            more = tls.recv(65536)
            if not more:
                break
            got += more
        status = got.split(b" ", 2)[1].decode() if got.startswith(b"HTTP/1.1 ") else "none"
        report["answers"][status] = report["answers"].get(status, 0) + 1
        body = len(got) - got.find(b"\r\n\r\n") - 4 if b"\r\n\r\n" in got else 0
        while status == "206" and body < want:
            more = tls.recv(65536)
            if not more:
                report["cut_short"] += 1
                break
            body += len(more)
        report["bytes"] += body
    finally:
        if reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()  # the descriptor only: no TLS closing alert


def client(index, args, report, lock):
    port, token, path, size, until = args
    rnd = random.Random(index)
    ctx = tls_context()
    mine = {"answers": {}, "bytes": 0, "cut_short": 0, "failures": []}
    n = 0
    while time.monotonic() < until:
        try:
            one_download(ctx, port, token, path, size, rnd, n % 2 == 0, mine)
        except (OSError, ssl.SSLError) as e:
            mine["failures"].append(type(e).__name__ + ": " + str(e))
        n += 1
    with lock:
        for status, count in mine["answers"].items():
            report["answers"][status] = report["answers"].get(status, 0) + count
        report["bytes"] += mine["bytes"]
        report["cut_short"] += mine["cut_short"]
        report["failures"] += mine["failures"][:5]
        report["failure_count"] += len(mine["failures"])
        report["downloads"] += n


def main():
    port, token, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    size, clients, seconds = int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
    report = {"answers": {}, "bytes": 0, "cut_short": 0, "failures": [], "failure_count": 0,
              "downloads": 0}
    lock = threading.Lock()
    args = (port, token, path, size, time.monotonic() + seconds)
    threads = [threading.Thread(target=client, args=(i, args, report, lock)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps(report), flush=True)


if __name__ == "__main__":
    main()
