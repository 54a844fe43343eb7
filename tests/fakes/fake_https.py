"""What the two HTTPS test services share (fake_hosted_relay.py, fake_push.py): a TLS listener
on loopback with a certificate of the test authority, a JSON-lines control socket, reading one
request, and sending a scripted answer.

A scripted answer is a JSON object, one of:
  {"status": N, "headers": {...}, "body": "text"}   a whole answer with Content-Length
  {"raw": "text", "notify": true|false}              these bytes (latin-1), then a close with
                                                     (notify true, the default) or without the
                                                     TLS closing alert
  {"silence": true}                                  reads the request, then never answers
"""

import json
import socket
import ssl
import sys
import threading
import time

import control_socket

SILENCE_SECONDS = 120


def read_request(sock):
    """The request's head (through the blank line) and body (Content-Length bytes), as bytes."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return data, b""
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n", rest


def answer_bytes(status, headers, body):
    reason = {200: "OK", 201: "Created", 204: "No Content", 401: "Unauthorized", 403: "Forbidden",
              404: "Not Found", 410: "Gone", 429: "Too Many Requests", 503: "Service Unavailable"}
    text = "HTTP/1.1 %d %s\r\n" % (status, reason.get(status, "Status"))
    body_bytes = body.encode("utf-8")
    for name, value in headers.items():
        text += "%s: %s\r\n" % (name, value)
    if status not in (204, 304):
        text += "Content-Length: %d\r\n" % len(body_bytes)
    text += "Connection: close\r\n\r\n"
    return text.encode("latin-1") + (b"" if status in (204, 304) else body_bytes)


def send_scripted(sock, answer):
    """Sends a scripted answer and ends the connection as it says."""
    if answer.get("silence"):
        time.sleep(SILENCE_SECONDS)
        return
    if "raw" in answer:
        sock.sendall(answer["raw"].encode("latin-1"))
        if answer.get("notify", True):
            try:
                sock.unwrap()
            except (OSError, ssl.SSLError):
                pass
        return
    sock.sendall(answer_bytes(answer["status"], answer.get("headers", {}), answer.get("body", "")))
    try:
        sock.unwrap()
    except (OSError, ssl.SSLError):
        pass


def serve(service, cert, key, host="127.0.0.1"):
    """Listens on host (loopback only), prints {"port": P, "control": C}, serves forever.
    `service.handle(tls_socket)` serves one connection; `service.command(obj)` one control
    command, under `service.lock`."""
    if host not in ("127.0.0.1", "::1"):
        sys.exit("fake https service: loopback only")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    server = socket.socket(family, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((host, 0))
    server.listen(256)
    control = control_socket.listen()

    def command(obj):
        with service.lock:
            return service.command(obj)

    def connection(raw):
        try:
            tls = context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        try:
            service.handle(tls)
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            tls.close()

    control_socket.serve_in_background(control, command)
    print(json.dumps({"port": server.getsockname()[1], "control": control.getsockname()[1]}), flush=True)
    while True:
        raw, _ = server.accept()
        threading.Thread(target=connection, args=(raw,), daemon=True).start()
