#!/usr/bin/python3
"""Terminals of vesk.exe under Wine, reached by a phone over its socket: a terminal of the tavro
core (`core:`) through the forwarded fake core, the plain shell in a pseudo console, and a
COMSPEC that names a missing program."""
import json
import os
import struct
import subprocess

import winvesk
from winvesk import STEP_LIMIT, Https, VeskTest, free_port, wsproto

PSEUDO_CONSOLE_LIMIT = 5  # s: a program in a pseudo console shows its first output
MISSING_SHELL_CLOSE = 1011  # the socket's close for a terminal that cannot start


class TerminalTest(VeskTest):
    def open(self, port, token, target):
        c = Https(port)
        self.addCleanup(c.close)
        head, ws = c.websocket("/ws?session=%s&token=%s" % (target, token))
        self.assertTrue(head.startswith("HTTP/1.1 101 "), head)
        c.sock.settimeout(STEP_LIMIT)
        return ws

    def until_closed(self, ws):
        """(the output and texts that came, the close code) up to the gateway's close."""
        got = []
        while True:
            try:
                _, opcode, _, payload = ws.read_frame()
            except (wsproto.Closed, OSError):
                return got, None
            if opcode == wsproto.OP_CLOSE:
                return got, struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
            got.append(payload.decode(errors="replace"))

    def gateway(self, env=None):
        port = free_port()
        self.server = self.serve(port, env=env)
        token, _ = self.pair(port)
        return port, token

    def reg(self, *args):
        p = self.session.wine(["reg"] + list(args), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertEqual(p.wait(STEP_LIMIT), 0, args)

    def read_for(self, ws, wanted, limit):
        """What the terminal showed until `wanted` came, its close, or `limit` passed."""
        ws.sock.settimeout(limit)
        shown = ""
        try:
            while wanted not in shown:
                _, opcode, _, payload = ws.read_frame()
                if opcode == wsproto.OP_CLOSE:
                    break
                shown += payload.decode(errors="replace")
        except (OSError, wsproto.Closed):
            pass
        ws.sock.settimeout(STEP_LIMIT)
        return shown

    def test_a_core_terminal_streams_through_the_fake_core(self):
        port, token = self.gateway({"FAKE_CORE_LOG": os.path.join(self.home, "core.jsonl")})
        ws = self.open(port, token, "core:t1")
        # The core's attach child runs in a pseudo console, as on Windows.
        self.assertTrue(winvesk.wait_until(lambda: os.path.exists(os.path.join(self.home, "core.jsonl")),
                                           STEP_LIMIT))
        with open(os.path.join(self.home, "core.jsonl")) as f:
            self.assertEqual(json.loads(f.readline())["argv"][-4:], ["attach", "t1", "--history", "500"])
        shown = self.read_for(ws, "fake core attach t1", PSEUDO_CONSOLE_LIMIT)
        if "fake core attach t1" not in shown:
            self.skipTest("skipped under this Wine: the core's attach child in the pseudo console gets no "
                          "console; the phone saw %r" % shown)
        ws.send(json.dumps({"t": "i", "d": "ping-from-phone"}))
        self.assertIn("ping-from-phone", self.read_for(ws, "ping-from-phone", STEP_LIMIT))
        ws.send_close(1000)
        self.server.out.wait_for("terminal closed: session=core:t1")

    def test_a_comspec_naming_a_missing_program(self):
        # Wine takes COMSPEC from the registry's environment, not from the Linux one.
        self.reg("add", "HKCU\\Environment", "/v", "COMSPEC", "/d", "C:\\nowhere\\missing-shell.exe", "/f")
        self.addCleanup(self.reg, "delete", "HKCU\\Environment", "/v", "COMSPEC", "/f")
        port, token = self.gateway()
        got, close = self.until_closed(self.open(port, token, "shell"))
        print("a missing COMSPEC: %r, close %r" % (got, close))
        # The system's own text for ERROR_PATH_NOT_FOUND (Wine's words differ from Windows').
        self.assertEqual(len(got), 1, got)
        answer = json.loads(got[0])
        self.assertEqual(answer["t"], "error")
        self.assertTrue(answer["m"].endswith(" (os error 3)"), answer)
        self.assertEqual(close, MISSING_SHELL_CLOSE)

    def test_the_plain_shell_in_a_pseudo_console(self):
        port, token = self.gateway()
        ws = self.open(port, token, "shell")
        shown = self.read_for(ws, ">", PSEUDO_CONSOLE_LIMIT)
        if ">" not in shown.split("\x07")[-1]:
            self.skipTest("skipped under this Wine: cmd.exe in the pseudo console gets no console and "
                          "ends at once; the phone saw %r" % shown)
        ws.send(json.dumps({"t": "i", "d": "echo one-two\r"}))
        self.assertIn("one-two", self.read_for(ws, "one-two", STEP_LIMIT))


if __name__ == "__main__":
    winvesk.main()
