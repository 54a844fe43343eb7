#!/usr/bin/python3
"""Tests of the forwarded test doubles under Wine: forward.exe started as tavro.exe and
tavro-core.exe by a Windows parent (probe.exe), against forward_host.py and the Linux fakes.

    forward_test.py --forward FORWARD_EXE --probe PROBE_EXE --wine WINE64 [unittest args]

Each test has its own folder, Wine prefix and host; every Wine process of the prefix is ended
with `wineserver -k` at its end.
"""
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from wine_session import DOUBLES, WineSession, gone, prefix_processes, wait_until, win_path

ARGS = {}

STEP_LIMIT = 20  # s: any one exchange
# s: a fake whose Windows side was killed must be gone by then (it is in about 0.05 s; the
# margin is for a machine loaded by many Wine prefixes starting at once)
GONE_LIMIT = 10


class Stream:
    """Reads a pipe with deadlines."""

    def __init__(self, pipe):
        self.fd = pipe.fileno()
        self.data = b""

    def until(self, wanted, limit=STEP_LIMIT):
        deadline = time.monotonic() + limit
        while wanted not in self.data:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise AssertionError("timed out waiting for %r; have %r" % (wanted, self.data[-200:]))
            chunk = os.read(self.fd, 65536)
            if not chunk:
                raise AssertionError("end of output waiting for %r; have %r" % (wanted, self.data[-200:]))
            self.data += chunk
        at = self.data.index(wanted) + len(wanted)
        taken, self.data = self.data[:at], self.data[at:]
        return taken


class WineTest(unittest.TestCase):
    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="vesk-winfwd-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        # A folder with a blank in its name: the parent must quote the program's path.
        self.session = WineSession(ARGS["wine"], ARGS["forward"], self.tmp, bin_name="bin dir",
                                   names=DOUBLES + ["nosuchfake", "TAVRO"])
        self.bin = self.session.bin
        self.drive_c = self.session.drive_c
        self.probe = os.path.join(self.tmp, "probe.exe")
        shutil.copyfile(ARGS["probe"], self.probe)
        os.makedirs(os.path.join(self.drive_c, "vesk-test"))

    def tearDown(self):
        self.session.close()
        self.assertTrue(wait_until(lambda: not prefix_processes(self.session.prefix), STEP_LIMIT),
                        prefix_processes(self.session.prefix))

    def wine(self, args, env=None, **kw):
        return self.session.wine(args, env=env, **kw)

    def host_events(self, event):
        return self.session.host_events(event)

    def exe(self, name):
        return '"%s"' % win_path(os.path.join(self.bin, name + ".exe"))

    def spawn(self, command_line, *options, env=None):
        """probe.exe starting command_line as a Windows parent does, pipes on all three streams."""
        return self.wine([self.probe, "spawn", *options, command_line], env=env,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def scenario(self, doc):
        path = os.path.join(self.tmp, "scenario-%d.json" % time.monotonic_ns())
        with open(path, "w") as f:
            json.dump(doc, f)
        return path


class ForwardTest(WineTest):
    def test_command_line_environment_folder_and_exit_reach_the_fake(self):
        calls = os.path.join(self.drive_c, "vesk-test", "calls.jsonl")
        scenario = self.scenario({"commands": {"": {
            "echo": True, "exit": 7, "stderr": "it failed\n",
            "echo_env": ["FAKE_WIN_PATHS", "FAKE_PLAIN", "HOME", "PATH"]}}})
        env = {"FAKE_TAVRO_SCENARIO": win_path(scenario),
               # letter case as Windows ignores it: the mapping finds drive_c/vesk-test
               "FAKE_TAVRO_LOG": r"C:\VESK-TEST\calls.jsonl",
               "FAKE_WIN_PATHS": "C:\\vesk-test\\a b\n" + win_path(self.tmp),
               "FAKE_PLAIN": "not C:\\a path"}
        vt = os.path.join(self.drive_c, "vesk-test")
        cases = [  # the command line after the program, the arguments the fake must get
            (r'"a b" c', ["a b", "c"]),
            (r'"say \"hi\"" x\"y', ['say "hi"', 'x"y']),
            (r'a\\b "c d\\" e\\\"f', ["a\\\\b", "c d\\", 'e\\"f']),
            (r'"" "tab	inside"', ["", "tab\tinside"]),
            ('"é ✓ 雪"', ["é ✓ 雪"]),
            (r'C:\VESK-TEST\task.xml --cert=c:/vesk-test/cert.pem \\?\C:\vesk-test "%s\x y"' % win_path(self.tmp),
             [vt + "/task.xml", "--cert=" + vt + "/cert.pem", vt, self.tmp + "/x y"]),
            (r'C:relative Q:\no-such-drive --opt=text \\server\share', ["C:relative", r"Q:\no-such-drive", "--opt=text", r"\\server\share"]),
        ]
        logged = []
        for tail, expected in cases:
            with self.subTest(tail=tail):
                p = self.spawn(self.exe("tavro") + " " + tail, env=env)
                out, err = p.communicate(timeout=STEP_LIMIT)
                self.assertEqual(p.returncode, 7, err)
                self.assertEqual(err, b"it failed\n")
                echoed = json.loads(out)
                self.assertEqual(echoed["argv"], expected)
                self.assertEqual(echoed["cwd"], self.tmp)
                self.assertEqual(echoed["env"], {
                    "FAKE_WIN_PATHS": vt + "/a b\n" + self.tmp, "FAKE_PLAIN": "not C:\\a path",
                    "HOME": os.path.join(self.drive_c, "users", self.windows_user()),
                    "PATH": os.environ.get("PATH", "/usr/bin:/bin")})
                logged.append(expected)
        with open(calls) as f:
            self.assertEqual([json.loads(line) for line in f], logged)
        # The host keeps what the Windows side gave, before the mapping.
        paths_run = self.host_events("run")[-2]
        self.assertEqual(paths_run["argv"][:2], [r"C:\VESK-TEST\task.xml", "--cert=c:/vesk-test/cert.pem"])
        self.assertEqual(paths_run["mapped"], cases[-2][1])

    def windows_user(self):
        users = [u for u in os.listdir(os.path.join(self.drive_c, "users")) if u not in ("Public",)]
        self.assertEqual(len(users), 1, users)
        return users[0]

    def test_a_pane_conversation_streams_line_by_line_both_ways(self):
        for pipes in [[], ["--overlapped"]]:  # the parent's pipes: anonymous, or overlapped on both ends
            with self.subTest(pipes=pipes):
                p = self.spawn(self.exe("tavro") + " session attach s1", *pipes)
                out = Stream(p.stdout)
                self.assertEqual(out.until(b"\r\n"), b"fake tavro session s1\r\n")
                for i in range(20):
                    line = b"line %d\n" % i
                    p.stdin.write(line)
                    p.stdin.flush()
                    self.assertEqual(out.until(b"\n"), line)  # each answer before the next line is sent
                blob = bytes(range(256)) * 64 + b"\r\n\x1a\x00end"
                p.stdin.write(blob)
                p.stdin.flush()
                self.assertEqual(out.until(b"\x00end"), blob)
                p.stdin.close()
                self.assertEqual(p.wait(STEP_LIMIT), 0)
                self.assertEqual(os.read(p.stdout.fileno(), 100), b"")

    def test_core_connect_answers_each_request_before_the_next(self):
        core_log = os.path.join(self.tmp, "core.jsonl")
        p = self.spawn(self.exe("tavro-core") + " connect", "--overlapped", env={"FAKE_CORE_LOG": win_path(core_log)})
        out = Stream(p.stdout)
        for i, method in enumerate(["hello", "terminal.list", "machine.list", "hello"], start=1):
            p.stdin.write(json.dumps({"jsonrpc": "2.0", "id": i, "method": method}).encode() + b"\n")
            p.stdin.flush()
            reply = json.loads(out.until(b"\n"))
            self.assertEqual(reply["id"], i)
            self.assertIn("result", reply)
        p.stdin.close()
        self.assertEqual(p.wait(STEP_LIMIT), 0)
        with open(core_log) as f:
            entries = [json.loads(line) for line in f]
        self.assertEqual(entries[0]["argv"], ["connect"])
        self.assertEqual(len([e for e in entries if "line" in e]), 4)

    def test_the_fakes_end_ends_the_windows_side_after_all_its_output(self):
        cases = [  # scripted answer, exit status seen on Windows, standard output
            ({}, 0, b""),
            ({"exit": 3, "stdout": "three\n"}, 3, b"three\n"),
            ({"exit": 255}, 255, b""),
            ({"signal": 15}, 128 + 15, b""),
            ({"stdout_hex": "00ff80c3280a", "stdout_fill": 3 << 20, "exit": 4}, 4, b"\x00\xff\x80\xc3\x28\x0a" + b"x" * (3 << 20)),
        ]
        for answer, status, stdout in cases:
            with self.subTest(answer=answer):
                scenario = self.scenario({"commands": {"pane read": answer}})
                p = self.spawn(self.exe("tavro") + " pane read p1", env={"FAKE_TAVRO_SCENARIO": scenario})
                out, err = p.communicate(timeout=STEP_LIMIT)
                self.assertEqual(p.returncode, status, err)
                self.assertEqual(len(out), len(stdout))
                self.assertEqual(out, stdout)

    def test_killing_the_windows_side_ends_the_linux_fake(self):
        for road in ["TerminateProcess by the parent", "the parent's job closed", "SIGKILL to the Wine process"]:
            with self.subTest(road=road):
                pid_file = os.path.join(self.tmp, "fake-%d.pid" % time.monotonic_ns())
                scenario = self.scenario({"commands": {"pane read": {"pid_file": pid_file, "delay": 600}}})
                env = {"FAKE_TAVRO_SCENARIO": scenario}
                if road.startswith("SIGKILL"):
                    p = self.wine([os.path.join(self.bin, "tavro.exe"), "pane", "read", "p1"], env=env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                else:
                    options = ["--on-eof", "kill"] if road.startswith("Terminate") else ["--job", "--on-eof", "exit"]
                    p = self.spawn(self.exe("tavro") + " pane read p1", *options, env=env)
                self.assertTrue(wait_until(lambda: os.path.exists(pid_file), STEP_LIMIT))
                with open(pid_file) as f:
                    pid = int(f.read())
                self.assertFalse(gone(pid))
                dropped_before = len(self.host_events("dropped"))
                if road.startswith("SIGKILL"):
                    p.kill()
                else:
                    p.stdin.close()
                killed = time.monotonic()
                self.assertTrue(wait_until(lambda: gone(pid), GONE_LIMIT),
                                "the fake outlived its Windows side by %.1f s; the host's log: %r" % (
                                    time.monotonic() - killed, self.session.host_events()))
                p.wait(STEP_LIMIT)
                self.assertTrue(wait_until(lambda: len(self.host_events("dropped")) == dropped_before + 1, STEP_LIMIT))

    def test_the_task_scheduler_doubles_read_the_task_file_through_its_windows_path(self):
        store = os.path.join(self.drive_c, "vesk-test", "store")
        os.makedirs(os.path.join(store, "tasks"))
        xml = ('<?xml version="1.0" encoding="UTF-16"?>\n'
               '<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">\n'
               '<Actions Context="Author"><Exec><Command>C:\\Program Files\\vesk\\vesk.exe</Command>'
               '<Arguments>serve --host 127.0.0.1</Arguments></Exec></Actions>\n</Task>\n')
        data = b"\xff\xfe" + xml.encode("utf-16-le")
        with open(os.path.join(self.drive_c, "vesk-test", "vesk task.xml"), "wb") as f:
            f.write(data)
        env = {"VESK_FAKE_TASK_STORE": r"C:\vesk-test\store"}
        state = self.exe("powershell") + """ -NoProfile -NonInteractive -Command "(Get-ScheduledTask -TaskName 'vesk').State\""""
        steps = [  # command line, exit status, standard output, standard error
            (self.exe("schtasks") + r' /Create /F /TN vesk /XML "C:\vesk-test\vesk task.xml"', 0,
             'SUCCESS: The scheduled task "vesk" has successfully been created.\r\n', ""),
            (state, 0, "Ready\r\n", ""),
            (self.exe("schtasks") + " /Delete /F /TN vesk", 0, 'SUCCESS: The scheduled task "vesk" was successfully deleted.\r\n', ""),
            (self.exe("schtasks") + " /Query /TN vesk", 1, "", "ERROR: The system cannot find the file specified.\r\n"),
        ]
        for command_line, status, stdout, stderr in steps:
            with self.subTest(command_line=command_line):
                p = self.spawn(command_line, env=env)
                out, err = p.communicate(timeout=STEP_LIMIT)
                self.assertEqual((p.returncode, out.decode(), err.decode()), (status, stdout, stderr))
                if command_line.endswith('task.xml"'):
                    with open(os.path.join(store, "tasks", "vesk.xml"), "rb") as f:
                        self.assertEqual(f.read(), data)
        with open(os.path.join(store, "calls.jsonl")) as f:
            calls = [json.loads(line) for line in f]
        self.assertEqual(calls[0]["args"], ["/Create", "/F", "/TN", "vesk", "/XML",
                                            os.path.join(self.drive_c, "vesk-test", "vesk task.xml")])
        self.assertEqual([c["tool"] for c in calls], ["schtasks", "powershell", "schtasks", "schtasks"])

    def test_names_and_failures_of_the_forwarder_itself(self):
        wrong = os.path.join(self.tmp, "wrong.cfg")
        with open(os.path.join(self.bin, "vesk-forward.cfg")) as f:
            port = f.read().split("\n")[0]
        with open(wrong, "w") as f:
            f.write(port + "\ntoken=not-the-token\n")
        cases = [  # program, extra environment, exit status, standard error
            ("TAVRO", {}, 0, b""),  # Windows names ignore letter case
            ("nosuchfake", {}, 127, b"vesk-forward: no fake named 'nosuchfake'\n"),
            ("tavro", {"VESK_FORWARD_CONFIG": win_path(wrong)}, 252, b"vesk-forward: the host went away before tavro ended\n"),
            ("tavro", {"VESK_FORWARD_CONFIG": win_path(self.tmp + "/none.cfg")}, 251, None),
        ]
        for name, env, status, stderr in cases:
            with self.subTest(name=name, env=env):
                p = self.spawn(self.exe(name) + " session list", env=env)
                _, err = p.communicate(timeout=STEP_LIMIT)
                self.assertEqual(p.returncode, status, err)
                if stderr is not None:
                    self.assertEqual(err, stderr)
        self.assertEqual([e["reason"] for e in self.host_events("refused")],
                         ["no fake named 'nosuchfake'", "token"])


class PipeTest(WineTest):
    SOCKET = r"C:\users\u\AppData\Roaming\tavro\tavro.sock"
    PIPE = "\\\\.\\pipe\\" + SOCKET
    REQUEST = '{"id": "vesk-events", "method": "events.subscribe", "params": {"subscriptions": []}}\n'

    def serve(self, scenario, instances):
        self.events_log = self.session.serve_events(self.SOCKET, scenario, instances)

    def client(self, text, pipe=None, pause_ms=0):
        return self.wine([self.probe, "pipe", pipe or self.PIPE, text, str(pause_ms)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def requests(self):
        if not os.path.exists(self.events_log):
            return []
        with open(self.events_log) as f:
            return [r for r in map(json.loads, f)]

    def test_the_event_stream_is_served_on_the_named_pipe(self):
        started = {"result": {"type": "subscription_started"}}
        self.serve({"connections": [
            {"reply": started, "steps": [{"event": {"event": "pane.created", "pane_id": "p1"}}, {"sleep": 0.2},
                                         {"raw": "{\"event\": \"pane.closed\"}\n"}]},
            {"reply": {"error": {"message": "subscription refused"}}},
        ]}, instances=4)
        out, err = self.client(self.REQUEST).communicate(timeout=STEP_LIMIT)
        self.assertEqual(err, b"")
        self.assertEqual(out.decode().split("\n"), [json.dumps(started), json.dumps({"event": "pane.created", "pane_id": "p1"}),
                                                    '{"event": "pane.closed"}', ""])
        # A slow reader still gets every line the server wrote before it closed.
        out, _ = self.client("second\n", pause_ms=1000).communicate(timeout=STEP_LIMIT)
        self.assertEqual(out, b'{"error": {"message": "subscription refused"}}\n')
        self.assertEqual(self.requests(), [{"connection": 0, "request": self.REQUEST},
                                           {"connection": 1, "request": "second\n"}])
        # The stream's server has gone (its connections used up): a client gets the end at once,
        # and the instance serves the next one the same way.
        self.assertTrue(wait_until(lambda: self.session.events_server.poll() is not None, STEP_LIMIT))
        for _ in range(2):
            p = self.client(self.REQUEST)
            out, err = p.communicate(timeout=STEP_LIMIT)
            self.assertEqual((p.returncode, out, err), (0, b"", b""))
        self.assertEqual([e["ok"] for e in self.session.host_events("unix")], [True, True, False, False])
        # No pipe of that name: what a client sees while tavro is not running.
        p = self.client("x", pipe=self.PIPE + ".other")
        _, err = p.communicate(timeout=STEP_LIMIT)
        self.assertEqual((p.returncode, err), (2, b"open failed: error 2\n"))

    def test_a_busy_pipe_lets_the_next_client_in_once_the_first_is_served(self):
        release = os.path.join(self.tmp, "release")
        self.serve({"connections": [
            {"reply": {"n": 1}, "steps": [{"wait_file": release}, {"event": {"event": "last"}}]},
            {"reply": {"n": 2}},
        ]}, instances=1)
        first = self.client("one\n")
        self.assertTrue(wait_until(lambda: len(self.requests()) == 1, STEP_LIMIT))
        second = self.client("two\n")
        self.assertEqual(Stream(second.stderr).until(b"busy\n"), b"busy\n")
        with open(release, "w"):
            pass
        out, _ = first.communicate(timeout=STEP_LIMIT)
        self.assertEqual(out, b'{"n": 1}\n{"event": "last"}\n')
        out, _ = second.communicate(timeout=STEP_LIMIT)
        self.assertEqual(out, b'{"n": 2}\n')
        self.assertEqual(second.returncode, 0)
        self.assertEqual([r["request"] for r in self.requests()], ["one\n", "two\n"])


class SessionCliTest(unittest.TestCase):
    def test_the_session_for_another_harness_ends_everything_with_its_input(self):
        tmp = os.path.realpath(tempfile.mkdtemp(prefix="vesk-winfwd-"))
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        cli = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "wine_session.py"),
                                "--wine", ARGS["wine"], "--forward", ARGS["forward"], "--folder", tmp, "--name", "tavro"],
                               stdin=subprocess.PIPE)
        self.addCleanup(cli.kill)
        info_path = os.path.join(tmp, "session.json")
        self.assertTrue(wait_until(lambda: os.path.exists(info_path), 120))
        with open(info_path) as f:
            info = json.load(f)
        self.assertEqual(sorted(os.listdir(info["bin"])), ["tavro.exe", "vesk-forward.cfg"])
        pid_file = os.path.join(tmp, "fake.pid")
        scenario = os.path.join(tmp, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"commands": {"pane read": {"pid_file": pid_file, "delay": 600}}}, f)
        env = dict(os.environ, FAKE_TAVRO_SCENARIO=scenario, **info["env"])
        windows = subprocess.Popen([ARGS["wine"], os.path.join(info["bin"], "tavro.exe"), "pane", "read", "p1"],
                                   env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.addCleanup(windows.kill)
        self.assertTrue(wait_until(lambda: os.path.exists(pid_file), STEP_LIMIT))
        with open(pid_file) as f:
            fake = int(f.read())
        cli.stdin.close()
        self.assertEqual(cli.wait(STEP_LIMIT), 0)
        # The Windows program, its fake and the prefix's wineserver are gone with the session.
        windows.wait(STEP_LIMIT)
        self.assertTrue(gone(fake))
        self.assertTrue(wait_until(lambda: not prefix_processes(info["prefix"]), STEP_LIMIT),
                        prefix_processes(info["prefix"]))


def main():
    argv = sys.argv[1:]
    rest = [sys.argv[0]]
    i = 0
    while i < len(argv):
        if argv[i] in ("--forward", "--probe", "--wine"):
            ARGS[argv[i][2:]] = os.path.abspath(argv[i + 1])
            i += 2
        else:
            rest.append(argv[i])
            i += 1
    unittest.main(argv=rest)


if __name__ == "__main__":
    main()
