#!/usr/bin/python3
"""Test double of a cloud instance-metadata service (the token protocol), byte-exact.

Run alone it listens on --listen HOST:PORT (port 0: any), prints the port it got on one line
and serves until killed. netns_discovery.py imports it to serve inside a network namespace.

Every request head received is appended to --log as one JSON line {"head": "..."}.

Modes (what the service answers):
  hostname        token, then public-hostname "ip-10-0-0-5.ec2.example\\n"
  ipv4            public-hostname 404, public-ipv4 "203.0.113.7\\n"
  blank-hostname  public-hostname 200 with a blank body, public-ipv4 "203.0.113.7"
  chunked         public-hostname in a chunked reply with a chunk extension
  token-401       the token request gets 401
  token-bad-utf8  the token body is not UTF-8
  token-slow      the token request is never answered
  hostname-slow   public-hostname is never answered
  oversized       public-hostname with a body of 70000 bytes
  bad-host        public-hostname "evil.example/#x", public-ipv4 "203.0.113.7"
  raw:FILE        every request gets the bytes of FILE, then the connection closes
  hang            nothing is ever answered
"""
import argparse
import json
import socket
import sys
import threading

TOKEN = b"tok-AQAEA_123=="
HOSTNAME = b"ip-10-0-0-5.ec2.example\n"
IPV4 = b"203.0.113.7\n"
NEVER = object()


def reply(status, body, extra=b""):
    reason = {200: b"OK", 401: b"Unauthorized", 404: b"Not Found"}[status]
    return (b"HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\n%sContent-Length: %d\r\n\r\n%s"
            % (status, reason, extra, len(body), body))


def answer(mode, method, path, headers):
    if mode.startswith("raw:"):
        with open(mode[4:], "rb") as f:
            return f.read()
    if mode == "hang":
        return NEVER
    if path == "/latest/api/token":
        if method != "PUT":
            return reply(404, b"")
        if mode == "token-401":
            return reply(401, b"")
        if mode == "token-slow":
            return NEVER
        if mode == "token-bad-utf8":
            return reply(200, b"\xff\xfe")
        return reply(200, TOKEN)
    if method != "GET" or headers.get("x-aws-ec2-metadata-token") != TOKEN.decode():
        return reply(401, b"")
    key = path.rsplit("/", 1)[-1]
    if key == "public-hostname":
        if mode == "hostname":
            return reply(200, HOSTNAME)
        if mode == "blank-hostname":
            return reply(200, b" \t\n ")
        if mode == "chunked":
            return (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
                    b"5\r\nip-10\r\n12;name=value\r\n-0-0-5.ec2.example\r\n0\r\n\r\n")
        if mode == "hostname-slow":
            return NEVER
        if mode == "oversized":
            return reply(200, b"a" * 70000)
        if mode == "bad-host":
            return reply(200, b"evil.example/#x")
        return reply(404, b"")
    if key == "public-ipv4":
        return reply(200, IPV4)
    return reply(404, b"")


def handle(conn, mode, log, lock):
    with conn:
        data = b""
        while b"\r\n\r\n" not in data:
            piece = conn.recv(65536)
            if not piece:
                return
            data += piece
        head = data.split(b"\r\n\r\n", 1)[0].decode("utf-8", "replace")
        if log:
            with lock, open(log, "a") as f:
                f.write(json.dumps({"head": head}) + "\n")
        lines = head.split("\r\n")
        method, path = lines[0].split(" ")[:2]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        out = answer(mode, method, path, headers)
        if out is NEVER:
            # Hold the connection until the client gives up.
            while conn.recv(65536):
                pass
            return
        conn.sendall(out)


def serve(sock, mode, log):
    lock = threading.Lock()
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=handle, args=(conn, mode, log, lock), daemon=True).start()


def listen(host, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    sock.listen(16)
    return sock


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--mode", required=True)
    parser.add_argument("--log")
    opts = parser.parse_args()
    host, _, port = opts.listen.rpartition(":")
    if host not in ("127.0.0.1", "localhost"):
        sys.exit("fake_metadata: run alone it serves on loopback only")
    sock = listen(host, int(port))
    print(sock.getsockname()[1], flush=True)
    serve(sock, opts.mode, opts.log)


if __name__ == "__main__":
    main()
