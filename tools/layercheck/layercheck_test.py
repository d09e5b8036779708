#!/usr/bin/env python3
"""The layer check on small trees, against the project's layer table: the fixture tree
with its one back edge fails; without it the tree passes, and each kind of bad edge
added to it alone fails with its line. The link check on objects compiled here."""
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

    def test_links(self):
        sources = {
            "plat.c": "int plat(void) { return 1; }\n",
            "run.c": "int plat(void); int run(void) { return plat(); }\n",
            "plat_up.c": "int run(void); int plat_up(void) { return run(); }\n",
            "lib.c": "int luaopen_lib(void) { return 0; }\n",
            "opens.c": "int luaopen_lib(void); int opens(void) { return luaopen_lib(); }\n",
        }
        cases = [
            # (layer=objects..., the violations reported)
            (["platform=plat.o", "runtime=run.o"], []),
            (["platform=plat.o:plat_up.o", "runtime=run.o"],
             ["plat_up.o: back edge: layer platform uses run of layer runtime (run.o)"]),
            # the table lets runtime's native library list open every layer's library
            (["runtime=opens.o", "slots=lib.o"], []),
            (["crypto=opens.o", "slots=lib.o"],
             ["opens.o: back edge: layer crypto uses luaopen_lib of layer slots (lib.o)"]),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for name, text in sources.items():
                with open(os.path.join(tmp, name), "w") as f:
                    f.write(text)
                subprocess.run(["cc", "-c", "-o", os.path.join(tmp, name[:-2] + ".o"), os.path.join(tmp, name)],
                               check=True)
            for args, want in cases:
                with self.subTest(args=args):
                    full = [a.split("=")[0] + "=" + ":".join(os.path.join(tmp, o) for o in a.split("=")[1].split(":"))
                            for a in args]
                    p = subprocess.run([sys.executable, os.path.join(HERE, "layercheck.py"), "--links", TABLE, *full],
                                       capture_output=True, text=True)
                    n = len(want)
                    self.assertEqual((p.returncode, p.stdout.splitlines()),
                                     (1 if want else 0,
                                      want + ["layercheck: %d violation%s" % (n, "" if n == 1 else "s")]))


if __name__ == "__main__":
    unittest.main()
