"""Which functions of the script table C the embedded engine defines, read from the
engine sources the library embeds, so that client checks needing engine parts still
being written are reported as not yet checked rather than failed."""
import os
import re


def defined(src):
    names = set()
    manifest = os.path.join(src, "tools", "chunkpack", "manifest.txt")
    with open(manifest) as f:
        for line in f:
            fields = line.split("#")[0].split()
            if len(fields) == 3 and fields[2].startswith("pkcs11/"):
                with open(os.path.join(src, fields[2])) as m:
                    names.update(re.findall(r"^function C\.(\w+)", m.read(), re.M))
    return names
