#!/usr/bin/python3
"""`vesk.exe install-service` and `uninstall-service` under Wine: against the forwarded fake
Task Scheduler (schtasks.exe and PowerShell planted in the prefix's System32, where vesk.exe
takes them from), with a gateway started by hand before the install named as left over and not
stopped, and against Wine's own schtasks as far as it goes."""
import json
import os
import re
import shutil
import signal
import subprocess

import winvesk
from winvesk import VeskTest

TASK = "VeskGateway"
LEFTOVER_LIMIT = 60  # s: install-service waits up to 10 s for a left-over process to go


class FakeSchedulerTest(VeskTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        system32 = os.path.join(cls.session.drive_c, "windows", "system32")
        shutil.copyfile(cls.session.forward_exe, os.path.join(system32, "schtasks.exe"))
        shutil.copyfile(cls.session.forward_exe,
                        os.path.join(system32, "WindowsPowerShell", "v1.0", "powershell.exe"))

    def setUp(self):
        super().setUp()
        self.store = os.path.join(self.home, "store")
        os.makedirs(self.store)
        # Wine runs its builtin schtasks.exe in System32 unless told to take the file there; the
        # copies find their configuration through VESK_FORWARD_CONFIG.
        self.env.update(WINEDLLOVERRIDES="schtasks.exe=n", VESK_FAKE_TASK_STORE=self.store,
                        VESK_FORWARD_CONFIG=self.session.bin_win + "\\vesk-forward.cfg")
        self.addCleanup(self.end_task_programs)

    def end_task_programs(self):
        # The fake starts the task's program in a session of its own, as the Task Scheduler does.
        for run in self.lines("program.jsonl"):
            try:
                os.kill(run["pid"], signal.SIGKILL)
            except ProcessLookupError:
                pass

    def lines(self, name):
        path = os.path.join(self.store, name)
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(l) for l in f]

    def task(self):
        path = os.path.join(self.store, "tasks", TASK + ".json")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)

    def test_install_and_uninstall_through_the_fake_task_scheduler(self):
        log = self.config_win + "\\vesk.log"
        status, out, err = self.vesk(["install-service", "--port", "18999"])
        self.assertEqual((status, out, err),
                         (0, "installed scheduled task: %s (runs at logon)\nlogs: %s\n" % (TASK, log), ""))
        task = self.task()
        self.assertEqual(task["arguments"], "serve --bind 127.0.0.1 --port 18999 --log-file " + log)
        self.assertEqual(task["command"].lower(), winvesk.win_path(winvesk.ARGS["vesk"]).lower())
        self.assertEqual(task["logon_type"], "InteractiveToken")
        self.assertEqual(task["policy"], "StopExisting")
        # The task file as the Task Scheduler got it: UTF-16LE behind FF FE, lines ended by LF.
        with open(os.path.join(self.store, "tasks", TASK + ".xml"), "rb") as f:
            xml = f.read()
        self.assertEqual(xml[:2], b"\xff\xfe")
        text = xml[2:].decode("utf-16-le")
        self.assertIn("\n", text)
        self.assertNotIn("\r", text)
        self.assertIn("<Command>", text)
        # The file was a temporary one of the configuration folder, gone once registered.
        self.assertEqual([n for n in os.listdir(self.config) if n.startswith("task-")], [])
        runs = self.lines("program.jsonl")
        self.assertEqual([r["args"] for r in runs],
                         [["serve", "--bind", "127.0.0.1", "--port", "18999", "--log-file", log]])
        verbs = [c["args"][0] for c in self.lines("calls.jsonl") if c["tool"] == "schtasks"]
        self.assertEqual(verbs, ["/Create", "/Run"])

        status, out, err = self.vesk(["uninstall-service"])
        self.assertEqual((status, out, err), (0, "removed scheduled task %s\n" % TASK, ""))
        self.assertIsNone(self.task())
        verbs = [c["args"][0] for c in self.lines("calls.jsonl") if c["tool"] == "schtasks"]
        self.assertEqual(verbs[2:], ["/Change", "/End", "/Delete"])


    def process_queries(self):
        return [c for c in self.lines("calls.jsonl") if c["tool"] == "powershell" and c["args"][0] == "process"]

    def leftover_report(self, gateway, port):
        """What install-service and uninstall-service say of the gateway started by hand."""
        program = winvesk.win_path(winvesk.ARGS["vesk"])
        return ("vesk: 1 process(es) may be left over from the scheduled task %s, or be another gateway in "
                "its way. None was stopped:\n  PID %d, started <created>: %s\n    %s serve --host 127.0.0.1 "
                "--port %d\n" % (TASK, gateway.proc.pid, program, program, port))

    def test_a_gateway_left_over_from_before_is_named_not_stopped(self):
        # A gateway started by hand on the port the task is to serve, before the install: the
        # process query (the fake reads Wine's processes from /proc) finds it, and it is named.
        port = winvesk.free_port()
        gateway = self.serve(port)
        log = self.config_win + "\\vesk.log"
        status, out, err = self.vesk(["install-service", "--port", str(port)], limit=LEFTOVER_LIMIT)
        print("install-service beside a gateway started by hand: %d %r" % (status, err))
        created = re.sub(r"started \d{4}-\d\d-\d\d \d\d:\d\d:\d\d:", "started <created>:", err)
        self.assertEqual((status, out, created),
                         (1, "installed scheduled task: %s (runs at logon)\nlogs: %s\n" % (TASK, log),
                          self.leftover_report(gateway, port)))
        self.assertIsNotNone(self.task())
        self.assertIsNone(gateway.proc.poll())  # named, not stopped
        # It stayed for the whole wait: passes a quarter of a second apart for 10 s.
        self.assertGreater(len(self.process_queries()), 2)
        self.assertEqual(self.process_queries()[0]["args"][1].lower(), winvesk.ARGS["vesk"].lower())

        status, out, err = self.vesk(["uninstall-service"], limit=LEFTOVER_LIMIT)
        created = re.sub(r"started \d{4}-\d\d-\d\d \d\d:\d\d:\d\d:", "started <created>:", err)
        self.assertEqual((status, out, created),
                         (1, "removed scheduled task %s\n" % TASK, self.leftover_report(gateway, port)))
        self.assertIsNone(self.task())
        self.assertIsNone(gateway.proc.poll())

        # One that ends while install-service waits for it is not named.
        queries = len(self.process_queries())
        install = self.session.wine([winvesk.ARGS["vesk"], "install-service", "--port", str(port)],
                                    env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
        try:
            # A second pass means the first one found the gateway (a pass that finds none ends the check).
            self.assertTrue(winvesk.wait_until(lambda: len(self.process_queries()) > queries + 1, LEFTOVER_LIMIT))
            gateway.proc.kill()
            gateway.proc.wait()
            out, err = install.communicate(timeout=LEFTOVER_LIMIT)
        finally:
            if install.poll() is None:
                install.kill()
                install.communicate()
        self.assertEqual((install.returncode, out.decode(), err.decode()),
                         (0, "installed scheduled task: %s (runs at logon)\nlogs: %s\n" % (TASK, log), ""))
        status, out, err = self.vesk(["uninstall-service"])
        self.assertEqual((status, out, err), (0, "removed scheduled task %s\n" % TASK, ""))


class WineSchedulerTest(VeskTest):
    def test_wines_own_task_scheduler(self):
        # Wine 8 has a schtasks of its own but no PowerShell: the task state cannot be read, so
        # nothing is registered.
        status, out, err = self.vesk(["install-service", "--port", "18999"])
        print("install-service against Wine's own tools: %d %r %r" % (status, out, err))
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("vesk: cannot read the scheduled task %s: " % TASK), err)
        self.assertEqual([n for n in os.listdir(self.config) if n.startswith("task-")], [])


if __name__ == "__main__":
    winvesk.main()
