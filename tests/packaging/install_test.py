#!/usr/bin/env python3
"""`cmake --install` of a build into temporary prefixes: the installed program runs, and each
systemd user unit starts its own prefix's program, one prefix holding characters systemd would
otherwise split or expand. The units pass `systemd-analyze verify` where systemd is installed;
elsewhere their keys are checked as written.

usage: install_test.py --build-dir <build> --cmake <cmake>"""

import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ARGS = None
UNITS = {
    "vesk.service": ["serve", "$VESK_SERVE_ARGS"],
    "vesk-relay.service": ["relay", "run"],
}


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=120, **kwargs)


def unit_keys(text):
    """(section, key) -> list of values, as systemd reads a unit without line continuations."""
    keys = {}
    section = None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1]
            continue
        key, _, value = line.partition("=")
        keys.setdefault((section, key.strip()), []).append(value.strip())
    return keys


def unescape_specifiers(word):
    """A word with systemd's `%%` read back as `%`; None when it holds any other specifier."""
    out, i = [], 0
    while i < len(word):
        if word[i] == "%":
            if word[i + 1:i + 2] != "%":
                return None
            i += 1
        out.append(word[i])
        i += 1
    return "".join(out)


def exec_words(value):
    """The words of an ExecStart line, unquoted, the program's `%%` read back (systemd's double
    quotes read as a POSIX shell reads them, for the characters a path here holds)."""
    words = shlex.split(value)
    return [unescape_specifiers(words[0])] + words[1:]


class Install(unittest.TestCase):
    def install(self, name):
        temp = tempfile.TemporaryDirectory(prefix="vesk-install-")
        self.addCleanup(temp.cleanup)
        prefix = Path(temp.name) / name
        done = run([ARGS.cmake, "--install", ARGS.build_dir, "--prefix", str(prefix)])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return prefix

    def check_prefix(self, prefix):
        program = prefix / "bin" / "vesk"
        version = run([str(program), "--version"])
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertRegex(version.stdout, r"^vesk \d+\.\d+\.\d+\n$")
        for unit, arguments in UNITS.items():
            path = prefix / "share" / "systemd" / "user" / unit
            keys = unit_keys(path.read_text(encoding="utf-8"))
            (exec_start,) = keys[("Service", "ExecStart")]
            words = exec_words(exec_start)
            self.assertEqual(words[0], str(program), unit)
            self.assertEqual(words[1:], arguments, unit)
            self.assertEqual(keys[("Service", "Restart")], ["on-failure"], unit)
            self.assertEqual(keys[("Install", "WantedBy")], ["default.target"], unit)
            self.assertEqual(keys[("Service", "EnvironmentFile")], ["-%E/tavro-mobile/vesk.env"], unit)
            self.verify(path)

    def verify(self, unit):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            return
        # `--user` needs a running user manager (there is none in a container); the system
        # manager's view checks the same lines: known keys and a program that exists.
        done = run([analyze, "verify", "--man=no", str(unit)],
                   env={**os.environ, "SYSTEMD_LOG_LEVEL": "notice"})
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stdout + done.stderr, "", unit)

    def test_two_prefixes_each_name_their_own_program(self):
        plain = self.install("plain")
        odd = self.install("second prefix, 100% $HOME")
        self.check_prefix(plain)
        self.check_prefix(odd)
        # A path without blanks is written as it is.
        text = (plain / "share" / "systemd" / "user" / "vesk-relay.service").read_text(encoding="utf-8")
        self.assertIn(f"\nExecStart={plain}/bin/vesk relay run\n", text)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cmake", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
