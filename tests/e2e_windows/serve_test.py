#!/usr/bin/python3
"""`vesk.exe serve --host 127.0.0.1` under Wine, as a user runs it and a phone reaches it: the
web client over TLS with the certificate it makes and keeps across a restart, pairing with the
code of `vesk.exe pair`, /api/state and /api/devices, a revocation by `vesk.exe devices
--revoke` closing an open socket, and Ctrl-C."""
import glob
import hashlib
import json
import os
import struct
import subprocess
import time

import winvesk
from winvesk import STEP_LIMIT, Https, VeskTest, api, free_port, wait_until

UNPAIRED = '{"t": "error", "m": "this device is no longer paired"}'
REVOCATION_LIMIT = 10  # s: a revocation saved by another process is seen within 5 s


class ServeTest(VeskTest):
    def test_the_gateway_pairs_answers_revokes_and_stops_on_ctrl_c(self):
        port = free_port()
        scenario = os.path.join(self.home, "tavro.json")
        with open(scenario, "w") as f:
            json.dump({"commands": {}, "control": {"steps": [{"frame": "pane up"}]}}, f)
        tavro_env = {"FAKE_TAVRO_SCENARIO": scenario, "FAKE_TAVRO_LOG": os.path.join(self.home, "tavro.jsonl")}
        server = self.serve(port, env=tavro_env)
        out = server.out.text()
        self.assertIn("using self-signed certificate for 127.0.0.1\n", out)
        self.assertIn("vesk listening on https://127.0.0.1:%d" % port, out)
        self.assertEqual(sorted(os.listdir(self.config)),
                         ["cert.pem", "key.pem", "key.pem.lock", "state.json", "state.json.lock"])
        with open(os.path.join(self.config, "key.pem"), "rb") as f:
            self.assertTrue(f.read().startswith(b"-----BEGIN PRIVATE KEY-----\r\n"))
        with open(os.path.join(self.config, "state.json")) as f:
            settings = json.load(f)["settings"]
        self.assertEqual(settings["public_host"], "127.0.0.1")
        # The certificate's path is the Windows one the program wrote.
        self.assertEqual(settings["cert_file"], self.config_win + "\\cert.pem")

        # The web client, over TLS with the certificate the start-up line fingerprinted.
        c = Https(port)
        status, head, body = c.request("GET", "/")
        first_cert = c.certificate()
        c.close()
        self.assertEqual(status, 200, head)
        self.assertIn(b"<html", body.lower())
        fingerprint = hashlib.sha256(first_cert).hexdigest()
        shown = [l for l in out.splitlines() if "sha256 fingerprint:" in l][0].split(":", 1)[1]
        self.assertEqual(shown.strip().replace(":", "").lower(), fingerprint)

        token, device = self.pair(port)
        status, state = api(port, "GET", "/api/state", token)
        self.assertEqual(status, 200, state)
        self.assertEqual(state["host"], self.computer_name())
        status, devices = api(port, "GET", "/api/devices", token)
        self.assertEqual(status, 200, devices)
        self.assertEqual([d["name"] for d in devices["devices"]], ["wine phone"])
        self.assertEqual(api(port, "GET", "/api/state", "not-a-token")[0], 401)

        # A pane's socket open while another process revokes the device: told so, closed with 1008.
        c = Https(port)
        head, ws = c.websocket("/ws?session=pane:p1&token=" + token)
        self.assertTrue(head.startswith("HTTP/1.1 101 "), head)
        c.sock.settimeout(STEP_LIMIT)
        frames = b""
        while b"pane up" not in frames:
            frames += ws.read_frame()[3]
        status, out_, err = self.vesk(["devices", "--revoke=" + device])
        self.assertEqual(status, 0, err)
        began = time.monotonic()
        c.sock.settimeout(REVOCATION_LIMIT)
        texts, close = [], None
        while close is None:
            _, opcode, _, payload = ws.read_frame()
            if opcode == winvesk.wsproto.OP_TEXT:
                texts.append(payload.decode())
            elif opcode == winvesk.wsproto.OP_CLOSE:
                close = struct.unpack(">H", payload[:2])[0]
        print("revoked by another process: the socket heard it after %.2f s" % (time.monotonic() - began))
        c.close()
        self.assertEqual(texts[-1], UNPAIRED)
        self.assertEqual(close, 1008)
        self.assertEqual(api(port, "GET", "/api/state", token)[0], 401)

        # The pane was released, not killed: its control child got the release and left by itself.
        def children_ended():
            ends = {e["conn"] for e in self.session.host_events() if e["event"] in ("exit", "dropped")}
            return all(r["conn"] in ends for r in self.session.host_events("run"))
        self.assertTrue(wait_until(children_ended, STEP_LIMIT), self.session.host_events())
        controls = [r for r in self.session.host_events("run") if r["argv"][:3] == ["terminal", "session", "control"]]
        self.assertEqual([r["argv"][3:5] for r in controls], [["p1", "--takeover"]])
        ended = {e["conn"]: e.get("status") for e in self.session.host_events("exit")}
        self.assertEqual(ended.get(controls[0]["conn"]), 0, self.session.host_events())

        # Ctrl-C: Wine turns SIGINT to its process into the console's CTRL_C_EVENT.
        self.assertEqual(server.interrupt(), 0, server.err.text())
        self.assertTrue(server.out.text().endswith("\nstopped\n"), server.out.text())

        # A second start keeps the certificate and its key.
        again = self.serve(port, tag="again")
        c = Https(port)
        c.request("GET", "/")
        self.assertEqual(c.certificate(), first_cert)
        c.close()
        self.assertIn("  sha256 fingerprint:%s\n" % shown, again.out.text())
        self.assertEqual(again.interrupt(), 0, again.err.text())

    def computer_name(self):
        """COMPUTERNAME as Wine gives it to Windows programs (from the Linux host name)."""
        p = self.session.wine(["cmd", "/c", "echo %COMPUTERNAME%"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE)
        return p.communicate(timeout=STEP_LIMIT)[0].decode().strip()


if __name__ == "__main__":
    winvesk.main()
