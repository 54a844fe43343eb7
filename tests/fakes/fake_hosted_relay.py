#!/usr/bin/env python3
"""The test hosted relay service: the three calls of its HTTPS API as vesk uses them, on
loopback only, recording every request's bytes. See fake_hosted_relay.md.

Usage: fake_hosted_relay.py --cert PEM --key PEM

  POST   /v1/hosts        201 {"credential": "rc.<host>.<r>", "managementCredential":
                          "mc.<host>.<r>", "host", "plan", "limits"}
  GET    /v1/hosts/self   with the relay credential: 200 {"plan", "limits", "usage", "online"};
                          unknown 401; a revoked host 403 {"code": "revoked", ...}
  DELETE /v1/hosts/self   with the management credential: 204; unknown 401; revoked 403
Scripted answers (control "script") replace the next answers in order.
"""

import argparse
import json
import secrets
import threading

import fake_https

PLAN = {"plan": "free", "limits": {"devices": 1, "bytesPerMonth": 10737418240}}


class HostedRelay:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []   # every request: head and body as latin-1 text
        self.script = []     # answers for the next requests, in order
        self.hosts = {}      # host id -> {"credential", "management", "revoked"}
        self.credentials = None  # {"credential", "managementCredential"} forced on the next 201

    def command(self, c):
        cmd = c["cmd"]
        if cmd == "state":
            return {"ok": True, "requests": self.requests, "hosts": self.hosts}
        if cmd == "script":
            self.script.extend(c["answers"])
            return {"ok": True}
        if cmd == "revoke":
            self.hosts[c["host"]]["revoked"] = True
            return {"ok": True}
        if cmd == "credentials":
            self.credentials = c["value"]
            return {"ok": True}
        return {"ok": False, "error": "unknown command " + cmd}

    def handle(self, sock):
        head, body = fake_https.read_request(sock)
        with self.lock:
            self.requests.append({"head": head.decode("latin-1"), "body": body.decode("latin-1")})
            scripted = self.script.pop(0) if self.script else None
            answer = scripted or self.answer(head.decode("latin-1"))
        fake_https.send_scripted(sock, answer)

    def host_of(self, head, which):
        token = None
        for line in head.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "authorization" and value.strip().startswith("Bearer "):
                token = value.strip()[len("Bearer "):]
        for host, record in self.hosts.items():
            if token is not None and record[which] == token:
                return host, record
        return None, None

    def answer(self, head):
        method, path = head.split(" ")[0], head.split(" ")[1]
        if method == "POST" and path.endswith("/v1/hosts"):
            host = "h" + secrets.token_hex(4)
            made = {"credential": "rc.%s.%s" % (host, secrets.token_urlsafe(24)),
                    "managementCredential": "mc.%s.%s" % (host, secrets.token_urlsafe(24))}
            if self.credentials is not None:
                made, self.credentials = self.credentials, None
            self.hosts[host] = {"credential": made["credential"],
                                "management": made["managementCredential"], "revoked": False}
            return {"status": 201, "body": json.dumps(dict(made, host=host, **PLAN))}
        which = {"GET": "credential", "DELETE": "management"}.get(method)
        if which is None or not path.endswith("/v1/hosts/self"):
            return {"status": 404, "body": json.dumps({"error": "no such call"})}
        host, record = self.host_of(head, which)
        if record is None:
            return {"status": 401, "body": json.dumps({"error": "unknown credential"})}
        if record["revoked"]:
            return {"status": 403, "body": json.dumps({"code": "revoked", "revoked": "2024-05-01T10:00:00Z",
                                                       "deleteAt": "2024-06-01T00:00:00Z"})}
        if method == "DELETE":
            del self.hosts[host]
            return {"status": 204}
        return {"status": 200, "body": json.dumps(dict(PLAN, usage={"bytes": 1536, "month": "2024-05"},
                                                       online={"phones": 0}))}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    fake_https.serve(HostedRelay(), args.cert, args.key)


if __name__ == "__main__":
    main()
