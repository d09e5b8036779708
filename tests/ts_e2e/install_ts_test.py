"""`cmake --install` into a staging folder, then p11-kit finding the module through the
staged module file and listing the InCard/TS simulator's token.

    install_ts_test.py <build dir> <libtavop11.so>
Run under tests/cards/pcscd_fixture.py with tests/cards/ts_card.py:make_e2e_card.
p11-kit reads only the staged module folder: as root it is bound over the system's in
a private mount namespace (p11-kit ignores per-user files for root), otherwise it is
the user's module folder with the user configuration alone in force.
"""
import glob
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ts_env import Checks, run  # noqa: E402

check = Checks()
SYSTEM_MODULES = "/usr/share/p11-kit/modules"


def list_modules(modules, home, env):
    if os.getuid() == 0:
        script = 'mount --bind "$1" %s && exec p11-kit list-modules' % SYSTEM_MODULES
        return run("unshare", "-m", "sh", "-c", script, "sh", modules, env=env)
    conf = os.path.join(home, ".config", "pkcs11")
    os.makedirs(conf, exist_ok=True)
    with open(os.path.join(conf, "pkcs11.conf"), "w") as f:
        f.write("user-config: only\n")
    link = os.path.join(conf, "modules")
    if not os.path.islink(link):
        os.symlink(modules, link)
    return run("p11-kit", "list-modules", env=env)


def main(build, library):
    if shutil.which("p11-kit") is None or (os.getuid() == 0 and (shutil.which("unshare") is None
                                                                  or not os.path.isdir(SYSTEM_MODULES))):
        print("p11-kit (or unshare, or its module folder) is not installed")
        return 77
    work = tempfile.mkdtemp(prefix="tavo-install-")
    stage, home = os.path.join(work, "stage"), os.path.join(work, "home")
    os.makedirs(home)
    rc, out = run("cmake", "--install", build, "--prefix", stage)
    installed = glob.glob(os.path.join(stage, "lib*", "**", "pkcs11", "libtavop11.so"), recursive=True)
    check("cmake --install puts the module in a pkcs11 folder of the library folder",
          rc == 0 and len(installed) == 1, out)
    if not installed:
        return check.result()
    module = installed[0]
    with open(module, "rb") as a, open(library, "rb") as b:
        check("the installed module is the built one, byte for byte (scripts at its end kept)",
              a.read() == b.read())
    modules = os.path.join(stage, "share", "p11-kit", "modules")
    with open(os.path.join(modules, "tavop11.module")) as f:
        text = f.read()
    check("the p11-kit module file names the installed module", "module: %s\n" % module in text, text)
    examples = os.path.join(stage, "share", "doc", "tavop11", "examples")
    check("example settings files are installed, none beside the module",
          sorted(os.listdir(examples)) == ["libtavop11.so.conf", "libtavop11.so.keys"]
          and sorted(os.listdir(os.path.dirname(module))) == ["libtavop11.so"], str(os.listdir(examples)))

    if os.environ.get("TAVO_CLIENT_PRELOAD"):
        # libp11-kit deadlocks on the C library's locale lock under the sanitizer
        # runtime: the release build runs p11-kit
        print("p11-kit does not run with the sanitizer runtime preloaded: its checks are left out")
        shutil.rmtree(work, ignore_errors=True)
        return check.result()
    env = dict(os.environ, HOME=home, TAVO_REGISTRY_ROOT=os.path.join(work, "registry"))
    env.pop("P11_MAINLUA", None)
    rc, out = list_modules(modules, home, env)
    check("p11-kit list-modules finds the module through its file and shows the token",
          rc == 0 and "tavop11: %s" % module in out and "token: TS TEST TOKEN" in out
          and "serial-number: 1234567890ABCDEF" in out and "opensc" not in out, out)

    shutil.copyfile(os.path.join(examples, "libtavop11.so.conf"), module + ".conf")
    rc, out = list_modules(modules, home, env)
    check("with the example .conf beside it the token is still listed",
          rc == 0 and "token: TS TEST TOKEN" in out, out)
    shutil.rmtree(work, ignore_errors=True)
    return check.result()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
