#!/usr/bin/env python3
"""The layer check on small trees, against the project's layer table: the fixture tree
with its one back edge fails; without it the tree passes, and each kind of bad edge
added to it alone fails with its line."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TABLE = os.path.join(ROOT, "cmake", "layers.txt")
FIXTURE = os.path.join(HERE, "fixture")


def run(tree):
    p = subprocess.run([sys.executable, os.path.join(HERE, "layercheck.py"), TABLE, tree,
                        os.path.join(tree, "manifest.txt")], capture_output=True, text=True)
    return p.returncode, p.stdout.splitlines()


class LayerCheck(unittest.TestCase):
    def test_fixture_back_edge_fails(self):
        rc, out = run(FIXTURE)
        self.assertEqual(rc, 1, out)
        self.assertEqual(out, ["runtime/log.cpp:3: back edge: layer runtime includes crypto/cipher.h of layer crypto",
                               "layercheck: 1 violation"])

    def test_each_bad_edge_alone(self):
        cases = [
            # (file added, text, the violation reported)
            (None, None, None),
            ("platform/up.h", '#include "runtime/run.h"\n',
             "platform/up.h:1: back edge: layer platform includes runtime/run.h of layer runtime"),
            ("slots/up.lua", 'local x = require("drivers.card")\n',
             "slots/up.lua:1: back edge: layer slots requires drivers.card of layer drivers"),
            ("runtime/up.lua", 'local ok, m = pcall(require, "slot")\n',
             "runtime/up.lua:1: back edge: layer runtime requires slot of layer slots"),
            ("runtime/beside.cpp", '#include "../crypto/cipher.h"\n',
             "runtime/beside.cpp:1: back edge: layer runtime includes ../crypto/cipher.h of layer crypto"),
            ("runtime/uses_double.cpp", '#include "runtime/testing/double.h"\n',
             "runtime/uses_double.cpp:1: production code reaches test code runtime/testing/double.h"),
            ("platform/plat_test.cpp", '#include "runtime/testing/double.h"\n',
             "platform/plat_test.cpp:1: back edge: layer platform includes runtime/testing/double.h of layer runtime"),
        ]
        for added, text, want in cases:
            with self.subTest(added=added), tempfile.TemporaryDirectory() as tmp:
                tree = os.path.join(tmp, "tree")
                shutil.copytree(FIXTURE, tree)
                os.remove(os.path.join(tree, "runtime", "log.cpp"))
                if added:
                    with open(os.path.join(tree, added), "w") as f:
                        f.write(text)
                rc, out = run(tree)
                if want is None:
                    self.assertEqual((rc, out), (0, ["layercheck: 0 violations"]))
                else:
                    self.assertEqual((rc, out), (1, [want, "layercheck: 1 violation"]))


if __name__ == "__main__":
    unittest.main()
