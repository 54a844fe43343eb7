#!/usr/bin/python3
"""The Windows-path mapping of forward_host.py against a made-up prefix (no Wine needed)."""
import os
import shutil
import tempfile
import unittest

import forward_host as fh


class MappingTest(unittest.TestCase):
    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="vesk-fwdmap-"))
        self.addCleanup(shutil.rmtree, self.tmp)
        prefix = os.path.join(self.tmp, "pfx")
        self.c = os.path.join(prefix, "drive_c")
        self.d = os.path.join(self.tmp, "elsewhere")
        for folder in ["users/Me/AppData", "Program Files", "Twin", "twin"]:
            os.makedirs(os.path.join(self.c, folder))
        os.makedirs(self.d)
        dosdevices = os.path.join(prefix, "dosdevices")
        os.makedirs(dosdevices)
        os.symlink("../drive_c", os.path.join(dosdevices, "c:"))
        os.symlink(self.d, os.path.join(dosdevices, "d:"))
        os.symlink("/", os.path.join(dosdevices, "z:"))
        os.symlink("/dev/null", os.path.join(dosdevices, "com1"))
        os.symlink(os.path.join(self.tmp, "missing"), os.path.join(dosdevices, "e:"))
        self.drives = fh.read_drives(prefix)

    def test_the_drives_are_the_prefixs_folder_links(self):
        self.assertEqual(self.drives, {"c": self.c, "d": self.d, "z": "/"})

    def test_paths(self):
        c, d = self.c, self.d
        cases = [  # Windows text, the Linux path (None: not mapped)
            (r"C:\users\Me\AppData\x.txt", c + "/users/Me/AppData/x.txt"),
            (r"c:\USERS\me\appdata", c + "/users/Me/AppData"),         # letter case as Windows ignores it
            ("C:/Program Files/vesk/vesk.exe", c + "/Program Files/vesk/vesk.exe"),
            (r"C:\Twin\a", c + "/Twin/a"),                               # the exact name first
            (r"C:\TWIN\a", c + "/TWIN/a"),                               # two candidates: kept as it is
            (r"C:\users\.\Me\..\Me", c + "/users/Me"),
            (r"C:\..\..", c),                                            # not above the drive
            ("C:", c),
            ("C:\\", c),
            (r"\\?\C:\users", c + "/users"),
            (r"\??\D:\x", d + "/x"),
            (r"Z:\tmp\a b", "/tmp/a b"),
            (r"E:\x", None),                                             # its folder is missing
            (r"Q:\x", None),                                             # no such drive
            ("C:relative", None),
            (r"\\server\share\x", None),
            (r"\\?\UNC\server\share", None),
            (r"\x", None),
            ("text", None),
            ("", None),
        ]
        for text, linux in cases:
            with self.subTest(text=text):
                self.assertEqual(fh.map_windows_path(text, self.drives), linux)

    def test_arguments_and_environment_values(self):
        c = self.c
        self.assertEqual([fh.map_argument(a, self.drives) for a in
                          [r"C:\users", r"--cert=C:\users\x.pem", r"/XML", r"-o=C:\Twin", r"key=C:\users", "--opt=text"]],
                         [c + "/users", "--cert=" + c + "/users/x.pem", "/XML", "-o=" + c + "/Twin", r"key=C:\users", "--opt=text"])
        self.assertEqual(fh.map_env_value("C:\\Twin\nplain\nZ:\\tmp", self.drives), c + "/Twin\nplain\n/tmp")
        env = fh.fake_environment([r"Path=C:\windows", r"USERPROFILE=C:\users\Me", "A=b=c", r"TEMP=C:\users\Me\Temp"], self.drives)
        self.assertEqual(env, {"USERPROFILE": c + "/users/Me", "A": "b=c", "TEMP": c + "/users/Me/Temp",
                               "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": c + "/users/Me"})
        self.assertEqual(fh.fake_environment(["HOME=/h", r"USERPROFILE=C:\users\Me"], self.drives)["HOME"], "/h")


if __name__ == "__main__":
    unittest.main()
