#!/usr/bin/python3
"""The relay road of vesk.exe under Wine: `relay configure`, `pair`, `relay run` against the
test relay and the test phone on the Linux side (loopback): the sealed handshake, /api/state
through the tunnel, a pane terminal through the tunnel (output, input, a resize, the close
ending its control child), pane streams beside it (their own output, input and scroll, their
end, a detach), a long-poll through the tunnel answered when an action changes the state or
tavro's event stream announces a change, and Ctrl-C."""
import base64
import json
import os
import socket
import subprocess
import sys
import time

import winvesk
from tavro_answers import CONFIRM, PUSH_REGISTRATION, event, snapshot, subscribe_line
from winvesk import STEP_LIMIT, Server, VeskTest, wait_until

FAKES = os.path.join(winvesk.HERE, "..", "fakes")
FIXTURES = os.path.join(winvesk.HERE, "..", "fixtures")
TOKEN = "wine-relay-token"
PARKED_FOR = 3  # s: a parked long-poll stays unanswered while nothing changes
WAKE_LIMIT = 10  # s: a change ends a parked long-poll (it re-checks every 2 s at the latest)
EVENTS_LIMIT = 40  # s: the watcher reads the device list every 5 s, then subscribes


class Control:
    """A fake's control socket: one JSON object per line each way."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.stream = self.sock.makefile("rwb")

    def call(self, **command):
        self.stream.write((json.dumps(command) + "\n").encode())
        self.stream.flush()
        return json.loads(self.stream.readline())

    def close(self):
        self.stream.close()
        self.sock.close()


class RelayTest(VeskTest):
    def fake(self, args):
        p = subprocess.Popen([sys.executable] + args, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: (p.kill(), p.wait(), p.stdout.close()))
        return json.loads(p.stdout.readline())

    def script(self, scenario):
        """The fake tavro's answers (read afresh at every call)."""
        path = os.path.join(self.home, "tavro.json")
        with open(path + ".tmp", "w") as f:
            json.dump(scenario, f)
        os.rename(path + ".tmp", path)
        self.env.update(FAKE_TAVRO_SCENARIO=path, FAKE_TAVRO_LOG=os.path.join(self.home, "tavro.jsonl"))

    def tavro_calls(self):
        path = os.path.join(self.home, "tavro.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(l) for l in f]

    def bridge_with_phone(self):
        """`relay configure`, `pair` and `relay run` against the test relay; the test phone's
        channel confirmed, its frames opened by the phone from then on: (phone, bridge)."""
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
        self.addCleanup(phone.close)
        self.addCleanup(relay_control.close)

        def host_joined():
            pairs = relay_control.call(cmd="state").get("pairs", {})
            return "host" in pairs.get(phone_ports["pair"], [])
        self.assertTrue(wait_until(host_joined, STEP_LIMIT), bridge.out.text() + bridge.err.text())
        self.assertTrue(phone.call(do="connect").get("ok"))
        self.assertTrue(phone.call(do="handshake").get("ok"), bridge.err.text())
        self.assertTrue(phone.call(do="auto").get("ok"))
        return phone, bridge

    def test_a_phone_reaches_the_gateway_through_the_relay(self):
        phone, bridge = self.bridge_with_phone()
        answer = phone.call(do="api", id=1, path="/api/state", body={}, timeout=30)
        self.assertTrue(answer.get("ok"), answer)
        self.assertEqual(answer["msg"]["status"], 200, answer)
        self.assertEqual(answer["msg"]["body"]["tavro"].lower(),
                         (self.session.bin_win + "\\tavro.exe").lower())

        self.assertEqual(bridge.interrupt(), 0, bridge.err.text())

    def test_a_pane_terminal_through_the_tunnel(self):
        control_log = os.path.join(self.home, "control.jsonl")
        self.script({"commands": {}, "control": {
            "log": control_log,
            "steps": [{"frame": "pane up"}, {"wait_type": "terminal.resize"}, {"frame": "resized"}]}})
        phone, bridge = self.bridge_with_phone()

        def plains_until(t, start=0, timeout=STEP_LIMIT):
            return phone.call(**{"do": "plains", "from": start, "until_t": t, "timeout": timeout})

        def shown():
            return bytes.fromhex(phone.call(do="data", sid=0)["hex"]).decode(errors="replace")

        def inputs():
            lines = []
            if os.path.exists(control_log):
                with open(control_log) as f:
                    lines = [json.loads(l) for l in f]
            return [json.loads(e["line"]) for e in lines if e.get("event") == "input"]

        self.assertTrue(phone.call(do="control", msg={"t": "open", "session": "pane:p1", "cols": 100, "rows": 30})["ok"])
        opened = plains_until("opened")
        self.assertTrue(opened.get("reached"), (opened, bridge.out.text()))
        self.assertEqual(opened["items"][0]["raw"], '{"t":"opened"}')
        # The pane's control child, started through the forwarder, streams to the phone.
        self.assertTrue(wait_until(lambda: "pane up" in shown(), STEP_LIMIT), (shown(), bridge.out.text()))
        controls = [r for r in self.session.host_events("run") if r["argv"][:3] == ["terminal", "session", "control"]]
        self.assertEqual([r["argv"][3:] for r in controls], [["p1", "--takeover", "--cols", "100", "--rows", "30"]])

        # Input typed on the phone reaches the pane as the child's terminal input.
        typed = "ls -la\r"
        self.assertTrue(phone.call(do="send", kind=2, hex=typed.encode().hex())["ok"])
        wanted = base64.b64encode(typed.encode()).decode()
        self.assertTrue(wait_until(lambda: any(m.get("bytes") == wanted for m in inputs()), STEP_LIMIT), inputs())
        # A resize reaches it too; the child answers with a frame of its own.
        self.assertTrue(phone.call(do="control", msg={"t": "resize", "cols": 120, "rows": 40})["ok"])
        self.assertTrue(wait_until(lambda: "resized" in shown(), STEP_LIMIT), (shown(), inputs()))
        resizes = [m for m in inputs() if m["type"] == "terminal.resize"]
        self.assertEqual([(m["cols"], m["rows"]) for m in resizes], [(120, 40)])

        # The close releases the pane: the child gets the release and ends by itself, and no
        # end of the terminal is sent for a terminal the phone closed.
        mark = plains_until("no such message", timeout=0)["next"]
        self.assertTrue(phone.call(do="control", msg={"t": "close"})["ok"])
        conn = controls[0]["conn"]
        ended = lambda: {e["conn"]: e.get("status") for e in self.session.host_events("exit")}
        self.assertTrue(wait_until(lambda: conn in ended(), STEP_LIMIT), self.session.host_events())
        self.assertEqual(ended()[conn], 0, self.session.host_events())
        self.assertEqual(inputs()[-1], {"type": "terminal.release"})
        self.assertFalse(plains_until("exit", start=mark, timeout=1).get("reached"))

        self.assertEqual(bridge.interrupt(), 0, bridge.err.text())

    def test_streams_beside_the_main_terminal_through_the_tunnel(self):
        control_log = os.path.join(self.home, "control.jsonl")
        self.script({"commands": {}, "control": {"log": control_log, "panes": {
            # The main terminal's pane ends by itself after the phone's first input.
            "p1": {"steps": [{"frame": "main up"}, {"wait_lines": 2}, {"closed": "pane exited"}], "then": "exit"},
            # A stream that scrolls and is detached by the phone.
            "p2": {"steps": [{"frame": "stream up"}, {"wait_type": "terminal.scroll"}, {"frame": "scrolled"}]},
            # A stream whose pane ends by itself.
            "p3": {"steps": [{"frame": "three up"}, {"sleep": 1}, {"closed": "shell ended"}], "then": "exit"}}}})
        phone, bridge = self.bridge_with_phone()

        def plains():
            return phone.call(**{"do": "plains", "from": 0, "timeout": 0})["items"]

        def control_messages(t):
            return [p["msg"] for p in plains() if p.get("kind") == 1 and p["msg"].get("t") == t]

        def shown(sid):
            return bytes.fromhex(phone.call(do="data", sid=sid)["hex"]).decode(errors="replace")

        def inputs(pane):
            with open(control_log) as f:
                events = [json.loads(l) for l in f]
            pids = {e["pid"] for e in events if e["event"] == "start" and e["argv"][0] == pane}
            return [json.loads(e["line"]) for e in events if e["event"] == "input" and e["pid"] in pids]

        self.assertTrue(phone.call(do="control", msg={"t": "open", "session": "pane:p1"})["ok"])
        self.assertTrue(wait_until(lambda: "main up" in shown(0), STEP_LIMIT), bridge.out.text())
        for sid, pane in ((7, "p2"), (8, "p3")):
            self.assertTrue(phone.call(do="control", msg={"t": "sattach", "sid": sid, "terminal": pane,
                                                           "kind": "pane", "cols": 90, "rows": 20})["ok"])
        self.assertTrue(wait_until(lambda: len(control_messages("sopened")) == 2, STEP_LIMIT), plains())
        self.assertEqual(control_messages("sopened"), [{"t": "sopened", "sid": 7}, {"t": "sopened", "sid": 8}])
        self.assertTrue(wait_until(lambda: "stream up" in shown(7) and "three up" in shown(8), STEP_LIMIT),
                        (shown(7), shown(8)))
        self.assertNotIn("stream up", shown(0))

        # Input for a stream goes to its pane alone; its scroll too.
        typed = "to-the-stream"
        self.assertTrue(phone.call(do="send", kind=3, hex="0007" + typed.encode().hex())["ok"])
        wanted = base64.b64encode(typed.encode()).decode()
        self.assertTrue(wait_until(lambda: any(m.get("bytes") == wanted for m in inputs("p2")), STEP_LIMIT),
                        inputs("p2"))
        self.assertFalse(any(m.get("bytes") == wanted for m in inputs("p1") + inputs("p3")))
        self.assertTrue(phone.call(do="control", msg={"t": "sscroll", "sid": 7, "up": True, "lines": 4})["ok"])
        self.assertTrue(wait_until(lambda: "scrolled" in shown(7), STEP_LIMIT), inputs("p2"))
        self.assertEqual([m for m in inputs("p2") if m["type"] == "terminal.scroll"],
                         [{"type": "terminal.scroll", "direction": "up", "lines": 4}])

        # The pane of stream 8 ends: the phone is told with the stream's id.
        self.assertTrue(wait_until(lambda: control_messages("sexit"), STEP_LIMIT), plains())
        ended = control_messages("sexit")
        print("a stream whose pane ended: %r" % ended)
        self.assertEqual([(m["sid"], m["reason"]) for m in ended], [(8, "shell ended")])

        # The main terminal's pane ends after the phone's input: the phone gets its end.
        self.assertTrue(phone.call(do="send", kind=2, hex=b"x".hex())["ok"])
        self.assertTrue(wait_until(lambda: control_messages("exit"), STEP_LIMIT), plains())
        self.assertEqual(control_messages("exit"), [{"t": "exit"}])

        # Detached: stream 7's child is released and ends by itself, and no end is sent for it.
        self.assertTrue(phone.call(do="control", msg={"t": "sdetach", "sid": 7})["ok"])
        controls = {r["argv"][3]: r["conn"] for r in self.session.host_events("run")
                    if r["argv"][:3] == ["terminal", "session", "control"]}
        exits = lambda: {e["conn"]: e.get("status") for e in self.session.host_events("exit")}
        self.assertTrue(wait_until(lambda: controls["p2"] in exits(), STEP_LIMIT), self.session.host_events())
        self.assertEqual({pane: exits().get(conn) for pane, conn in controls.items()}, {"p1": 0, "p2": 0, "p3": 0})
        self.assertEqual(inputs("p2")[-1], {"type": "terminal.release"})
        time.sleep(1)
        self.assertEqual(len(control_messages("sexit")), 1, plains())

        self.assertEqual(bridge.interrupt(), 0, bridge.err.text())

    def test_tavro_events_end_a_long_poll_through_the_tunnel(self):
        # relay run follows tavro's event stream too, once a relay device can be notified.
        self.script({"commands": {"api snapshot": snapshot("one", ["p1"])}})
        first_proc = len(self.session.procs)
        self.addCleanup(lambda: [p.kill() for p in self.session.procs[first_proc:] if p.poll() is None])
        go = os.path.join(self.home, "go")
        socket_path = "C:\\users\\%s\\AppData\\Roaming\\tavro\\tavro.sock" % self.windows_user
        log = self.session.serve_events(socket_path, {"connections": [
            {"reply": CONFIRM, "steps": [{"wait_file": go}, event("pane.created", "p2")], "end": "silent"},
            {"reply": CONFIRM, "end": "silent"}], "after": "silent"})
        phone, bridge = self.bridge_with_phone()
        registered = phone.call(do="api", id=1, path="/api/push/register", body=PUSH_REGISTRATION, timeout=STEP_LIMIT)
        self.assertEqual(registered["msg"]["status"], 200, registered)
        bridge.out.wait_for("agent events: subscribed to 1 pane(s)\n", EVENTS_LIMIT)

        first = phone.call(do="api", id=2, path="/api/tui/state", body={}, timeout=STEP_LIMIT)
        version = first["msg"]["body"]["version"]
        self.assertTrue(phone.call(do="api", id=3, path="/api/tui/state", body={"wait": 20, "v": version},
                                   wait=False)["ok"])
        parked = phone.call(do="api_answers", ids=[3], timeout=PARKED_FOR)
        self.assertIsNone(parked["answers"][0], parked)
        self.script({"commands": {"api snapshot": snapshot("two", ["p1", "p2"])}})
        open(go, "w").close()
        woke = phone.call(do="api_answers", ids=[3], timeout=WAKE_LIMIT)
        answer = woke["answers"][0]
        self.assertIsNotNone(answer, woke)
        self.assertNotEqual(answer["msg"]["body"]["version"], version)
        self.assertEqual(answer["msg"]["body"]["result"]["spaces"][0]["tabs"][0]["name"], "two")
        # The created pane renewed the subscription with the new pane list.
        def requests():
            with open(log) as f:
                return {r["connection"]: r["request"] for r in map(json.loads, f) if "request" in r}
        self.assertTrue(wait_until(lambda: 1 in requests(), WAKE_LIMIT), requests())
        self.assertEqual(requests()[1], subscribe_line(["p1", "p2"]))

        self.assertEqual(bridge.interrupt(), 0, bridge.err.text())

    def test_a_long_poll_through_the_tunnel_answers_the_change(self):
        self.script({"commands": {"api snapshot": snapshot("one")}})
        phone, bridge = self.bridge_with_phone()
        first = phone.call(do="api", id=1, path="/api/tui/state", body={}, timeout=STEP_LIMIT)
        self.assertEqual(first["msg"]["status"], 200, first)
        version = first["msg"]["body"]["version"]
        self.assertEqual(first["msg"]["body"]["result"]["spaces"][0]["tabs"][0]["name"], "one")

        # Parked: nothing changes, so no answer while the state stays the same.
        self.assertTrue(phone.call(do="api", id=2, path="/api/tui/state", body={"wait": 20, "v": version},
                                   wait=False)["ok"])
        parked = phone.call(do="api_answers", ids=[2], timeout=PARKED_FOR)
        self.assertIsNone(parked["answers"][0], parked)

        # An action through the tunnel changes tavro's layout: the wait is answered with it.
        self.script({"commands": {"api snapshot": snapshot("two")}})
        done = phone.call(do="api", id=3, path="/api/tui/do", body={"command": "tab.new"}, timeout=STEP_LIMIT)
        self.assertEqual(done["msg"]["body"]["ok"], True, done)
        woke = phone.call(do="api_answers", ids=[2], timeout=WAKE_LIMIT)
        answer = woke["answers"][0]
        self.assertIsNotNone(answer, woke)
        body = answer["msg"]["body"]
        self.assertEqual(answer["msg"]["status"], 200, answer)
        self.assertNotEqual(body["version"], version)
        self.assertEqual(body["waited"], True)
        self.assertEqual(body["result"]["spaces"][0]["tabs"][0]["name"], "two")
        print("the long-poll answered %.2f s after the action was sent" % (answer["at"] - done["sent_at"]))

        self.assertEqual(bridge.interrupt(), 0, bridge.err.text())


if __name__ == "__main__":
    winvesk.main()
