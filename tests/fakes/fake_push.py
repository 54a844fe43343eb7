#!/usr/bin/env python3
"""The test push service: POST /v1/registrations/{id}/notifications as vesk sends it, on
loopback only. It records every request's bytes and opens each sealed `ct` with the key the
test gave for its registration (python3-cryptography), so a test sees what the phone would
read. See fake_push.md.

Usage: fake_push.py --cert PEM --key PEM

Control: {"cmd": "key", "id": ID, "key": BASE64URL} the sealing key of a registration;
{"cmd": "answer", "status": N} or {"cmd": "answer", "silence": true} how to answer from now on
(default 204); {"cmd": "state"} the requests so far, each with "opened" (the payload text, or
"error: ...").
"""

import argparse
import base64
import json
import threading

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

import fake_https


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class Push:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.keys = {}
        self.reply = {"status": 204}

    def command(self, c):
        cmd = c["cmd"]
        if cmd == "state":
            return {"ok": True, "requests": self.requests}
        if cmd == "key":
            self.keys[c["id"]] = b64url_decode(c["key"])
            return {"ok": True}
        if cmd == "answer":
            self.reply = {k: v for k, v in c.items() if k != "cmd"}
            return {"ok": True}
        if cmd == "clear":
            self.requests = []
            return {"ok": True}
        return {"ok": False, "error": "unknown command " + cmd}

    def open_ct(self, registration, body):
        try:
            ct = json.loads(body)["ct"]
            sealed = b64url_decode(ct)
            if sealed[0] != 1:
                return "error: version %d" % sealed[0]
            key = self.keys[registration]
            plain = ChaCha20Poly1305(key).decrypt(sealed[1:13], sealed[13:], registration.encode())
            return plain.decode("utf-8")
        except Exception as e:  # every failure is the test's finding
            return "error: %r" % (e,)

    def handle(self, sock):
        head, body = fake_https.read_request(sock)
        text = head.decode("latin-1")
        path = text.split(" ")[1] if " " in text else ""
        parts = path.split("/")
        registration = parts[-2] if len(parts) >= 3 else ""
        with self.lock:
            record = {"head": text, "body": body.decode("latin-1"),
                      "opened": self.open_ct(registration, body.decode("latin-1"))}
            self.requests.append(record)
            reply = dict(self.reply)
        fake_https.send_scripted(sock, reply)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    fake_https.serve(Push(), args.cert, args.key)


if __name__ == "__main__":
    main()
