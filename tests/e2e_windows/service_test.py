#!/usr/bin/python3
"""`vesk.exe install-service` and `uninstall-service` under Wine: against the forwarded fake
Task Scheduler (schtasks.exe and PowerShell planted in the prefix's System32, where vesk.exe
takes them from), and against Wine's own schtasks as far as it goes."""
import json
import os
import shutil
import signal

import winvesk
from winvesk import VeskTest

TASK = "VeskGateway"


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
