#!/usr/bin/env python3
"""The layer checker on small fixture trees, through its command line: what it reports, with
which file and line, and its exit status; and the repository itself passing."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
CHECKER = REPO / "tools" / "check_layers.py"

TABLE = """\
# bottom to top
base:
low:    base      # a comment after a row
mid:    low
top:    mid
side:   low
"""


def run_checker(root):
    done = subprocess.run([sys.executable, str(CHECKER), "--root", str(root)],
                          capture_output=True, text=True, timeout=60)
    return done.returncode, done.stderr.splitlines()


class CheckLayers(unittest.TestCase):
    def tree(self, files, table=TABLE):
        """A fixture root with layers.txt and the given files of src/ (path -> text)."""
        temp = tempfile.TemporaryDirectory(prefix="vesk-layers-")
        self.addCleanup(temp.cleanup)
        root = Path(temp.name)
        (root / "layers.txt").write_text(table, encoding="utf-8")
        for path, text in files.items():
            target = root / "src" / path
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(text, encoding="utf-8")
        return root

    def assert_reports(self, files, expected, table=TABLE):
        """Exit status 1 and exactly the expected report lines (each a list of fragments that
        one line must hold), or 0 and nothing when `expected` is empty."""
        status, lines = run_checker(self.tree(files, table))
        self.assertEqual(status, 1 if expected else 0, lines)
        self.assertEqual(len(lines), len(expected), lines)
        for fragments in expected:
            self.assertTrue(any(all(f in line for f in fragments) for line in lines),
                            f"no line holds {fragments}: {lines}")

    def test_includes_that_point_down_pass(self):
        self.assert_reports({
            "base/a.h": "#pragma once\n",
            "low/b.h": '#include "base/a.h"\n#include "low/c.h"\n#include <string>\n',
            "low/c.h": "#pragma once\n",
            # top builds on low through mid; the include goes past a layer
            "top/d.cpp": '#include "low/b.h"\n  #  include "base/a.h"\n',
            "side/e.cpp": '#include "low/b.h"\n',
        }, [])

    def test_each_fault_is_reported_with_its_file_and_line(self):
        cases = [
            # an include that runs up
            ({"base/a.h": '#pragma once\n\n#include "low/b.h"\n', "low/b.h": ""},
             [["src/base/a.h:3", '"low/b.h"', "base may not use low"]]),
            # beside, not below: side and mid both build on low only
            ({"side/a.cpp": '#include "mid/b.h"\n', "mid/b.h": ""},
             [["src/side/a.cpp:1", "side may not use mid"]]),
            ({"low/a.cpp": '#include "a.h"\n', "low/a.h": ""},
             [["src/low/a.cpp:1", '"a.h"', "write includes from src/"]]),
            ({"low/a.cpp": "#include <base/b.h>\n", "base/b.h": ""},
             [["src/low/a.cpp:1", "<base/b.h>", "take quotes"]]),
            ({"low/a.cpp": '\n#include "base/missing.h"\n'},
             [["src/low/a.cpp:2", '"base/missing.h"', "src/ does not have"]]),
            ({"main.cpp": "int main() {}\n"}, [["src/main.cpp", "directly in src/"]]),
            ({"extra/a.cpp": ""}, [["src/extra/a.cpp", "extra has no row"]]),
        ]
        for files, expected in cases:
            with self.subTest(files=sorted(files)):
                self.assert_reports(files, expected)

    def test_a_cycle_of_folders_is_named_with_an_include_of_each_step(self):
        self.assert_reports({
            "low/a.h": '#pragma once\n#include "mid/b.h"\n',
            "mid/b.h": '#pragma once\n\n\n#include "low/a.h"\n',
        }, [
            ["src/low/a.h:2", "low may not use mid"],
            ["cycle of folders", "low -> mid (src/low/a.h:2)", "mid -> low (src/mid/b.h:4)"],
        ])

    def test_a_table_that_is_not_a_layering_is_refused(self):
        cases = [
            ("base:\nlow: base top\ntop: low\n", [["cycle", "low -> top -> low"]]),
            ("base:\nlow: base nowhere\n", [["layers.txt:2", "nowhere, which has no row"]]),
            ("base:\nbase:\n", [["layers.txt:2", "second row"]]),
            ("base:\nlow base\n", [["layers.txt:2", "not a row"]]),
        ]
        for table, expected in cases:
            with self.subTest(table=table):
                self.assert_reports({"base/a.h": ""}, expected, table)

    def test_the_repository_passes(self):
        status, lines = run_checker(REPO)
        self.assertEqual((status, lines), (0, []))


if __name__ == "__main__":
    unittest.main()
