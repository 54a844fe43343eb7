#!/usr/bin/python3
"""`vesk.exe stop-snapshot` under Wine as a Stop hook runs it: the hook's input on standard
input, the pane from TAVRO_PANE_ID, its files in VESK_STOP_SNAPSHOT_DIR (a Windows path), or
else under the home folder's .local\\state\\vesk\\stop-snapshots."""
import json
import os
import subprocess

import winvesk
from winvesk import VeskTest, win_path


class StopSnapshotTest(VeskTest):
    def test_the_hook_records_the_session_and_the_pane(self):
        # Below a folder anyone may take over (Z:\\tmp is the Linux /tmp, mode 1777, which Wine
        # reads as full access for Everyone) the hook writes nothing, and still answers 0.
        exposed = os.path.join(self.home, "snapshots")
        status, out, err = self.vesk(["stop-snapshot"], stdin=b'{"session_id": "s1"}',
                                     env={"TAVRO_PANE_ID": "p1", "VESK_STOP_SNAPSHOT_DIR": win_path(exposed)})
        self.assertEqual((status, out, err), (0, "", ""))
        self.assertEqual([f for _, _, f in os.walk(exposed) if f], [])

        folder = os.path.join(os.path.dirname(os.path.dirname(self.roaming)), "snapshots")
        env = {"TAVRO_PANE_ID": "w1:p2/x",
               "VESK_STOP_SNAPSHOT_DIR": "C:\\users\\%s\\snapshots" % self.windows_user}
        for _ in range(2):
            status, out, err = self.vesk(["stop-snapshot"], env=env, stdin=b'{"session_id": "s1"}')
            self.assertEqual((status, out, err), (0, "", ""))
        names = sorted(os.listdir(folder))
        self.addCleanup(subprocess.run, ["rm", "-rf", folder])
        self.assertIn("p-w1_p2_x.json", names)
        self.assertIn("p-w1_p2_x.json.prev", names)
        with open(os.path.join(folder, "p-w1_p2_x.json")) as f:
            record = json.load(f)
        self.assertEqual(record["pane_id"], "w1:p2/x")
        self.assertEqual(record["agent"], "claude")

        # Without the folder variable: the home folder's own (USERPROFILE, as Wine gives it).
        status, out, err = self.vesk(["stop-snapshot"], env={"TAVRO_PANE_ID": "p1"},
                                     stdin=b'{"session_id": "s1"}')
        self.assertEqual((status, out, err), (0, "", ""))
        base = os.path.join(os.path.dirname(os.path.dirname(self.roaming)), ".local", "state", "vesk",
                            "stop-snapshots")
        self.assertTrue(os.path.isdir(base), base)
        self.assertTrue(any("p-p1.json" in files for _, _, files in os.walk(base)))


if __name__ == "__main__":
    winvesk.main()
