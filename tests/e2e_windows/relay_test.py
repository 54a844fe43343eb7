#!/usr/bin/python3
"""The relay road of vesk.exe under Wine: `relay configure`, `pair`, `relay run` against the
test relay and the test phone on the Linux side (loopback): the sealed handshake, /api/state through the
tunnel, and Ctrl-C."""
import json
import os
import socket
import subprocess
import sys
import time

import winvesk
from winvesk import STEP_LIMIT, Server, VeskTest, wait_until

FAKES = os.path.join(winvesk.HERE, "..", "fakes")
FIXTURES = os.path.join(winvesk.HERE, "..", "fixtures")
TOKEN = "wine-relay-token"


class Control:
    """A fake's control socket: one JSON object per line each way."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.stream = self.sock.makefile("rwb")

    def call(self, **command):
        self.stream.write((json.dumps(command) + "\n").encode())
        self.stream.flush()
        return json.loads(self.stream.readline())


class RelayTest(VeskTest):
    def fake(self, args):
        p = subprocess.Popen([sys.executable] + args, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: (p.kill(), p.wait(), p.stdout.close()))
        return json.loads(p.stdout.readline())

    def test_a_phone_reaches_the_gateway_through_the_relay(self):
        relay = self.fake([os.path.join(FAKES, "fake_relay.py"), "--token", TOKEN, "--host", "127.0.0.1",
                           "--cert", os.path.join(FIXTURES, "relay.pem"),
                           "--key", os.path.join(FIXTURES, "relay-key.pem")])
        url = "ws://127.0.0.1:%d" % relay["port"]
        status, out, err = self.vesk(["relay", "configure", "--url", url], env={"VESK_RELAY_TOKEN": TOKEN})
        self.assertEqual(status, 0, err)
        state_path = os.path.join(self.config, "state.json")
        with open(state_path) as f:
            state = json.load(f)
        state["settings"]["public_host"] = "127.0.0.1"  # pairing never looks for a host address
        with open(state_path, "w") as f:
            json.dump(state, f, indent=2)
        status, out, err = self.vesk(["pair", "--label", "wine phone", "--ascii"])
        self.assertEqual(status, 0, out + err)
        with open(state_path) as f:
            device = json.load(f)["devices"][-1]["id"]

        bridge = Server(self.session, ["relay", "run"], self.env, self.home, "run")
        self.servers.append(bridge)
        phone_ports = self.fake([os.path.join(FAKES, "fake_phone.py"), "--state", state_path, "--device", device])
        phone = Control(phone_ports["control"])
        relay_control = Control(relay["control"])

        def host_joined():
            pairs = relay_control.call(cmd="state").get("pairs", {})
            return "host" in pairs.get(phone_ports["pair"], [])
        self.assertTrue(wait_until(host_joined, STEP_LIMIT), bridge.out.text() + bridge.err.text())
        self.assertTrue(phone.call(do="connect").get("ok"))
        self.assertTrue(phone.call(do="handshake").get("ok"), bridge.err.text())
        self.assertTrue(phone.call(do="auto").get("ok"))

        answer = phone.call(do="api", id=1, path="/api/state", body={}, timeout=30)
        self.assertTrue(answer.get("ok"), answer)
        self.assertEqual(answer["msg"]["status"], 200, answer)
        self.assertEqual(answer["msg"]["body"]["tavro"].lower(),
                         (self.session.bin_win + "\\tavro.exe").lower())

        self.assertEqual(bridge.interrupt(), 0, bridge.err.text())


if __name__ == "__main__":
    winvesk.main()
