#!/usr/bin/python3
"""tavro's event stream as `vesk.exe serve` follows it under Wine: the named pipe is served
inside Wine by forward.exe in front of the fake stream server (tests/fakes/win/README.md).
Events wake the agent watcher and end a parked long-poll; a pane created renews the
subscription with the new pane list; the end of the pipe is an outage, reported once and
followed by a new subscription; a missing pipe is reported once and followed as soon as it
comes; a busy pipe is waited for, not reported. And tavro's socket file, whose new change
time during a listing means tavro restarted."""
import json
import os
import threading
import time

import winvesk
from tavro_answers import CONFIRM, PUSH_REGISTRATION, event, snapshot, subscribe_line
from winvesk import STEP_LIMIT, VeskTest, api, free_port, wait_until

# The watcher reads the device list every 5 s and backs off 1, 2, 4, 8 s between failed
# subscriptions: what it does on its own clock is seen within this.
WATCHER_LIMIT = 40  # s
WAKE_LIMIT = 10  # s: an event is acted on (the watcher's own next round is 30 s away)
UNAVAILABLE_END = "); polling every few seconds instead"


class EventsTest(VeskTest):
    def setUp(self):
        super().setUp()
        # tavro's own socket path, which names the pipe: under %APPDATA% of the prefix's user.
        self.socket_path = "C:\\users\\%s\\AppData\\Roaming\\tavro\\tavro.sock" % self.windows_user
        self.pipe = "\\\\.\\pipe\\" + self.socket_path
        self.scenario = os.path.join(self.home, "tavro.json")
        self.tavro_log = os.path.join(self.home, "tavro.jsonl")
        self.env.update(FAKE_TAVRO_SCENARIO=self.scenario, FAKE_TAVRO_LOG=self.tavro_log)
        # The pipe's server and its clients end with the test.
        first = len(self.session.procs)
        self.addCleanup(lambda: [p.kill() for p in self.session.procs[first:] if p.poll() is None])

    def script(self, scenario):
        with open(self.scenario + ".tmp", "w") as f:
            json.dump(scenario, f)
        os.rename(self.scenario + ".tmp", self.scenario)

    def calls(self, *words):
        if not os.path.exists(self.tavro_log):
            return 0
        with open(self.tavro_log) as f:
            return sum(1 for l in f if json.loads(l)[:len(words)] == list(words))

    def requests(self, log):
        """The request lines the stream server read, by connection (counted from 0)."""
        if not os.path.exists(log):
            return {}
        with open(log) as f:
            return {r["connection"]: r["request"] for r in map(json.loads, f) if "request" in r}

    def file(self, name):
        return os.path.join(self.home, name)

    def touch(self, name):
        open(self.file(name), "w").close()

    def gateway_with_push_device(self):
        """serve, a paired phone, and its push registration: the watcher follows tavro's
        events only while a device can be notified."""
        port = free_port()
        server = self.serve(port)
        token, _ = self.pair(port)
        status, answer = api(port, "POST", "/api/push/register", token, PUSH_REGISTRATION)
        self.assertEqual(status, 200, answer)
        return port, token, server

    def test_events_wake_the_watcher_end_a_long_poll_and_renew_the_subscription(self):
        self.script({"commands": {"api snapshot": snapshot("one", ["p1"])}})
        log = self.session.serve_events(self.socket_path, {"connections": [
            {"reply": CONFIRM, "steps": [{"wait_file": self.file("go-1")}, event("pane.agent_status_changed"),
                                         {"wait_file": self.file("go-2")}, event("pane.created", "p2")],
             "end": "silent"},
            {"reply": CONFIRM, "end": "silent"}], "after": "silent"})
        port, token, server = self.gateway_with_push_device()
        server.out.wait_for("agent events: subscribed to 1 pane(s)\n", WATCHER_LIMIT)
        self.assertEqual(self.requests(log).get(0), subscribe_line(["p1"]))

        # A status change wakes the watcher at once for a round of its own (`agent list`).
        time.sleep(2)  # the rounds the start and the confirmation asked for
        rounds = self.calls("agent", "list")
        self.touch("go-1")
        self.assertTrue(wait_until(lambda: self.calls("agent", "list") > rounds, WAKE_LIMIT),
                        (rounds, server.out.text()))

        # A parked long-poll is answered with the change the next event announces.
        status, first = api(port, "GET", "/api/tui/state", token)
        self.assertEqual(status, 200, first)
        version = first["version"]
        answers = []
        waiting = threading.Thread(target=lambda: answers.append(
            api(port, "GET", "/api/tui/state?wait=20&v=" + version, token)))
        waiting.start()
        time.sleep(1)
        self.script({"commands": {"api snapshot": snapshot("two", ["p1", "p2"])}})
        self.touch("go-2")
        sent = time.monotonic()
        waiting.join(WAKE_LIMIT)
        self.assertFalse(waiting.is_alive(), "the long-poll was not answered")
        print("the long-poll answered %.2f s after the event was released" % (time.monotonic() - sent))
        status, changed = answers[0]
        self.assertEqual(status, 200, changed)
        self.assertNotEqual(changed["version"], version)
        self.assertEqual(changed["result"]["spaces"][0]["tabs"][0]["name"], "two")

        # The created pane ends the subscription: a new one covers the new pane list, and a
        # renewal while events flow logs nothing.
        self.assertTrue(wait_until(lambda: 1 in self.requests(log), WAKE_LIMIT), self.requests(log))
        self.assertEqual(self.requests(log)[1], subscribe_line(["p1", "p2"]))
        time.sleep(1)
        self.assertEqual(server.out.text().count("agent events: "), 1, server.out.text())
        self.assertEqual(server.interrupt(), 0, server.err.text())

    def test_a_missing_pipe_is_reported_once_and_followed_once_it_comes(self):
        self.script({"commands": {"api snapshot": snapshot("one", ["p1"])}})
        port, token, server = self.gateway_with_push_device()
        server.out.wait_for("agent events: unavailable (", WATCHER_LIMIT)
        # Tries 1 and 2 s later fail the same way, and write nothing more.
        self.assertTrue(wait_until(lambda: self.calls("api", "snapshot") >= 3, STEP_LIMIT), server.out.text())
        lines = [l for l in server.out.text().splitlines() if l.startswith("agent events: ")]
        print("without the pipe: %r" % lines)
        self.assertEqual(len(lines), 1, lines)
        # No pipe of that name: ERROR_FILE_NOT_FOUND in the system's own words (Wine 8 says "File
        # not found.", Windows "The system cannot find the file specified.").
        self.assertTrue(lines[0].startswith("agent events: unavailable ([Errno 2] "), lines)
        self.assertTrue(lines[0].endswith(UNAVAILABLE_END), lines)
        self.assertNotIn("(os error", lines[0])

        self.session.serve_events(self.socket_path, {"connections": [{"reply": CONFIRM, "end": "silent"}],
                                                     "after": "silent"})
        server.out.wait_for("agent events: subscribed to 1 pane(s)\n", WATCHER_LIMIT)
        self.assertEqual(server.interrupt(), 0, server.err.text())

    def test_the_end_of_the_pipe_is_an_outage_followed_by_a_new_subscription(self):
        self.script({"commands": {"api snapshot": snapshot("one", ["p1"])}})
        # The first subscription's server closes its end after an event; the next one is kept.
        log = self.session.serve_events(self.socket_path, {"connections": [
            {"reply": CONFIRM, "steps": [event("pane.agent_status_changed")], "end": "close"},
            {"reply": CONFIRM, "end": "silent"}], "after": "silent"})
        port, token, server = self.gateway_with_push_device()
        self.assertTrue(wait_until(lambda: server.out.text().count("agent events: ") >= 3, WATCHER_LIMIT),
                        server.out.text())
        lines = [l for l in server.out.text().splitlines() if l.startswith("agent events: ")]
        self.assertEqual(lines, ["agent events: subscribed to 1 pane(s)",
                                 "agent events: unavailable (tavro closed the event stream" + UNAVAILABLE_END,
                                 "agent events: subscribed to 1 pane(s)"])
        self.assertEqual(sorted(self.requests(log)), [0, 1])
        self.assertEqual(server.interrupt(), 0, server.err.text())

    def test_a_tavro_restart_during_the_agent_list_lists_again(self):
        # tavro's socket file is made during the first listing and gets a new change time
        # during the second (tavro restarted each time): /api/state lists again until the
        # file stays the same, and answers the third listing.
        def agents(pane):
            return {"pane_id": pane, "agent": "codex", "agent_status": "working", "cwd": "/home/u/proj/"}
        self.script({"commands": {"agent list": [
            {"json": {"result": {"agents": [agents("p-before")]}}, "touch_socket": True},
            {"json": {"result": {"agents": [agents("p-again")]}}, "touch_socket": True},
            {"json": {"result": {"agents": [agents("p-after")]}}}]}})
        port = free_port()
        server = self.serve(port)
        token, _ = self.pair(port)
        socket_file = os.path.join(self.roaming, "tavro", "tavro.sock")
        self.assertFalse(os.path.exists(socket_file))
        status, state = api(port, "GET", "/api/state", token)
        self.assertEqual(status, 200, state)
        self.assertTrue(os.path.exists(socket_file))  # the file vesk.exe reads as tavro's socket
        self.assertEqual([a["pane_id"] for a in state["agents"]], ["p-after"])
        self.assertEqual(self.calls("agent", "list"), 3)
        self.assertEqual(server.interrupt(), 0, server.err.text())

    def test_a_busy_pipe_is_waited_for(self):
        self.script({"commands": {"api snapshot": snapshot("one", ["p1", "p2"])}})
        # One instance, taken by another client until the test lets it go.
        log = self.session.serve_events(self.socket_path, {"connections": [
            {"steps": [{"wait_file": self.file("let-go")}], "end": "close"},
            {"reply": CONFIRM, "end": "silent"}], "after": "silent"}, instances=1)
        probe = os.path.join(os.path.dirname(winvesk.ARGS["forward"]), "probe.exe")
        holder = self.session.wine([probe, "pipe", self.pipe, "holder\n"], stdin=winvesk.subprocess.DEVNULL,
                                   stdout=winvesk.subprocess.PIPE, stderr=winvesk.subprocess.PIPE)
        self.assertTrue(wait_until(lambda: self.requests(log).get(0) == "holder\n", STEP_LIMIT))

        port, token, server = self.gateway_with_push_device()
        # The subscription has its snapshot and finds every instance taken.
        self.assertTrue(wait_until(lambda: self.calls("api", "snapshot") >= 1, WATCHER_LIMIT), server.out.text())
        time.sleep(2)
        self.assertNotIn("agent events: ", server.out.text())
        self.touch("let-go")
        self.assertEqual(holder.wait(STEP_LIMIT), 0)
        holder.stdout.close()
        holder.stderr.close()
        server.out.wait_for("agent events: subscribed to 2 pane(s)\n", STEP_LIMIT)
        self.assertEqual(self.requests(log).get(1), subscribe_line(["p1", "p2"]))
        self.assertNotIn("agent events: unavailable", server.out.text())
        self.assertEqual(self.calls("api", "snapshot"), 1)
        self.assertEqual(server.interrupt(), 0, server.err.text())


if __name__ == "__main__":
    winvesk.main()
