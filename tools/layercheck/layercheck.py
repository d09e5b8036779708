#!/usr/bin/env python3
"""Checks a tree against the layer table (cmake/layers.txt): a file reaches only its
own layer and the layers below it, and production code never reaches test code.

    layercheck.py TABLE ROOT [MANIFEST]
        every `#include "..."` and every script `require` under ROOT. MANIFEST
        (tools/chunkpack/manifest.txt) names the source of each registered script
        module; other module names resolve as dotted paths from ROOT
        ("slots.testing.x" is slots/testing/x.lua).
    layercheck.py --links TABLE LAYER=OBJ[:OBJ...]...
        the built objects of each layer: none uses a symbol that only a layer above
        it defines, except where the table's `uses` lines say so.

Prints one line per violation and exits 1 when there is any.
"""
import fnmatch
import os
import re
import subprocess
import sys

SOURCE_SUFFIXES = (".c", ".cpp", ".h", ".hpp")
SKIP_DIRS = {".git"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# require "m", require("m") and pcall(require, "m").
REQUIRE = re.compile(r'''\brequire\s*[(,]?\s*(["'])([^"']+)\1''')


class Table:
    def __init__(self, path):
        self.folder = {}  # layer -> folder
        self.below = {}   # layer -> every layer under it
        self.tests = []
        self.skip = []
        self.uses = []    # (layer, symbol pattern) it may take from a layer above
        with open(path) as f:
            for no, raw in enumerate(f, 1):
                words = raw.split("#", 1)[0].split()
                if not words:
                    continue
                where = "%s:%d" % (path, no)
                if words[0] == "test":
                    self.tests += words[1:]
                elif words[0] == "skip":
                    self.skip += [w.rstrip("/") for w in words[1:]]
                elif words[0] == "uses" and len(words) >= 3:
                    self.uses += [(words[1], w) for w in words[2:]]
                elif words[0] == "layer" and len(words) >= 3:
                    name, folder, rest = words[1], words[2].rstrip("/"), words[3:]
                    if rest and rest[0] != "on":
                        raise SystemExit("%s: expected 'layer NAME FOLDER [on LAYER...]'" % where)
                    below = set()
                    for lower in rest[1:]:
                        # Only layers defined above: the table cannot hold a cycle.
                        if lower not in self.below:
                            raise SystemExit("%s: layer %s is not defined above" % (where, lower))
                        below |= {lower} | self.below[lower]
                    if name in self.below:
                        raise SystemExit("%s: layer %s defined twice" % (where, name))
                    self.folder[name] = folder
                    self.below[name] = below
                else:
                    raise SystemExit("%s: cannot read %r" % (where, raw.strip()))

    def layer_of(self, rel):
        best = None
        for name, folder in self.folder.items():
            if rel.startswith(folder + "/") and (best is None or len(folder) > len(self.folder[best])):
                best = name
        return best

    def is_test(self, rel):
        base = os.path.basename(rel)
        return any(fnmatch.fnmatch(base, p) or fnmatch.fnmatch(rel, p) for p in self.tests)

    def allows(self, src_layer, dst_layer):
        return dst_layer == src_layer or dst_layer in self.below[src_layer]


def lua_code(line):
    """The line without its `--` comment (quotes respected)."""
    quote = None
    i = 0
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\":
                i += 1
            elif c == quote:
                quote = None
        elif c in "\"'":
            quote = c
        elif line.startswith("--", i):
            return line[:i]
        i += 1
    return line


def read_manifest(path):
    modules = {}
    if path:
        with open(path) as f:
            for raw in f:
                words = raw.split("#", 1)[0].split()
                if len(words) == 3:
                    modules.setdefault(words[1], words[2])
    return modules


def source_files(root, skip):
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        dirnames[:] = sorted(d for d in dirnames
                             if d not in SKIP_DIRS and not d.startswith("build")
                             and not os.path.exists(os.path.join(dirpath, d, "CMakeCache.txt"))
                             and os.path.normpath(os.path.join(rel_dir, d)) not in skip)
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES) or name.endswith(".lua"):
                yield os.path.relpath(os.path.join(dirpath, name), root)


def edges(root, rel, modules):
    """(line number, what is named, path reached relative to root) for each edge of a file."""
    path = os.path.join(root, rel)
    with open(path, errors="replace") as f:
        lines = f.read().splitlines()
    if rel.endswith(".lua"):
        for no, line in enumerate(lines, 1):
            for m in REQUIRE.finditer(lua_code(line)):
                name = m.group(2)
                target = modules.get(name, name.replace(".", "/") + ".lua")
                if not os.path.isabs(target) and os.path.isfile(os.path.join(root, target)):
                    yield no, name, os.path.normpath(target)
    else:
        for no, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            name = m.group(1)
            # A quoted include looks beside the including file first, then from the root.
            for base in (os.path.dirname(rel), ""):
                target = os.path.normpath(os.path.join(base, name))
                if os.path.isfile(os.path.join(root, target)):
                    yield no, name, target
                    break


def check(table, root, modules):
    problems = []
    for rel in source_files(root, table.skip):
        src_layer = table.layer_of(rel)
        if src_layer is None:
            continue
        src_test = table.is_test(rel)
        for no, name, target in edges(root, rel, modules):
            dst_layer = table.layer_of(target)
            if dst_layer is None:
                continue
            if not table.allows(src_layer, dst_layer):
                problems.append("%s:%d: back edge: layer %s %s %s of layer %s"
                                % (rel, no, src_layer, "requires" if rel.endswith(".lua") else "includes",
                                   name, dst_layer))
            elif table.is_test(target) and not src_test:
                problems.append("%s:%d: production code reaches test code %s" % (rel, no, name))
    return problems


def symbols(obj):
    """(defined, undefined) external symbols of an object file, demangled."""
    def nm(*opts):
        out = subprocess.run(["nm", "-C", "-g", *opts, obj], capture_output=True, text=True, check=True)
        return out.stdout.splitlines()
    # "ADDRESS TYPE NAME" and "         U NAME"; names may hold spaces.
    defined = {line.split(" ", 2)[2] for line in nm("--defined-only") if line.count(" ") >= 2}
    undefined = {line.split(" U ", 1)[1].strip() for line in nm("-u") if " U " in line}
    return defined, undefined


def check_links(table, layer_objects):
    problems = []
    owner = {}  # symbol -> (layer, object)
    undefined = []
    for layer, objects in layer_objects:
        if layer not in table.below:
            raise SystemExit("layercheck: no layer %s in the table" % layer)
        for obj in objects:
            defined, used = symbols(obj)
            for sym in defined:
                owner.setdefault(sym, (layer, obj))
            undefined += [(layer, obj, sym) for sym in sorted(used)]
    for layer, obj, sym in undefined:
        if sym not in owner:
            continue
        dst_layer, dst_obj = owner[sym]
        if table.allows(layer, dst_layer):
            continue
        if any(l == layer and fnmatch.fnmatchcase(sym, p) for l, p in table.uses):
            continue
        problems.append("%s: back edge: layer %s uses %s of layer %s (%s)"
                        % (os.path.basename(obj), layer, sym, dst_layer, os.path.basename(dst_obj)))
    return problems


def main(argv):
    if len(argv) >= 3 and argv[1] == "--links":
        table = Table(argv[2])
        layer_objects = []
        for arg in argv[3:]:
            layer, _, objects = arg.partition("=")
            layer_objects.append((layer, [o for o in objects.split(":") if o]))
        problems = check_links(table, layer_objects)
    elif len(argv) in (3, 4):
        table = Table(argv[1])
        problems = check(table, argv[2], read_manifest(argv[3] if len(argv) == 4 else None))
    else:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    for p in problems:
        print(p)
    print("layercheck: %d violation%s" % (len(problems), "" if len(problems) == 1 else "s"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
