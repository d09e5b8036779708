"""The memory figures of C_GetTokenInfo for InCard/TS cards, through the library with
ctypes, under the PIN-pad driver (the default) and under the InCard/TS driver.

    pinpad_memory_test.py <libtavop11.so> <source dir>
Run under tests/cards/pcscd_fixture.py with, in readers 0 to 2, a TS2048 card, a
signature-applet card whose free memory is above every total, and a card of another
maker (ts_card.py:make_e2e_card_own_serial, ts_pinpad_card.py:make_signature_applet_card,
ts_card.py:make_plain_card).
"""
import ctypes
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ts_e2e"))
import ts_env  # noqa: E402  (puts tests/pkcs11_e2e on the path)
import fixture  # noqa: E402
from ts_env import Checks, TsInstallation, run  # noqa: E402

UL = ctypes.c_ulong
UNAVAILABLE = UL(-1).value
FREE = 0x01F800  # ts_pinpad_card.FREE_MEMORY, above every total of both drivers
MEMORY = ("ulTotalPublicMemory", "ulFreePublicMemory", "ulTotalPrivateMemory", "ulFreePrivateMemory")


class Version(ctypes.Structure):
    _fields_ = [("major", ctypes.c_ubyte), ("minor", ctypes.c_ubyte)]


class TokenInfo(ctypes.Structure):
    _fields_ = [("label", ctypes.c_char * 32), ("manufacturerID", ctypes.c_char * 32), ("model", ctypes.c_char * 16),
                ("serialNumber", ctypes.c_char * 16), ("flags", UL), ("ulMaxSessionCount", UL),
                ("ulSessionCount", UL), ("ulMaxRwSessionCount", UL), ("ulRwSessionCount", UL),
                ("ulMaxPinLen", UL), ("ulMinPinLen", UL)] + [(m, UL) for m in MEMORY] + [
                ("hardwareVersion", Version), ("firmwareVersion", Version), ("utcTime", ctypes.c_char * 16)]


def print_token_infos(module):
    """Child process: the model and memory figures of every token, as JSON."""
    import p11c
    lib = p11c.Library(module)
    lib.check("C_Initialize", None)
    out = []
    for slot in lib.slots():
        info = TokenInfo()
        lib.check("C_GetTokenInfo", UL(slot), ctypes.byref(info))
        out.append([info.model.decode().rstrip()] + [getattr(info, m) for m in MEMORY])
    lib.check("C_Finalize", None)
    print(json.dumps(out))


def token_infos(library, src, conf):
    saved = ts_env.CONF
    ts_env.CONF = fixture.CONF + conf
    try:
        inst = TsInstallation(library, src)
    finally:
        ts_env.CONF = saved
    with inst:
        rc, out = run(sys.executable, os.path.abspath(__file__), "--info", inst.module, env=inst.env)
    try:
        return json.loads(out.strip().splitlines()[-1]) if rc == 0 else out
    except (ValueError, IndexError):
        return out


def main(library, src):
    check = Checks()
    pad, ts = token_infos(library, src, ""), token_infos(library, src, "tokens=incardts\n")
    if not isinstance(pad, list) or not isinstance(ts, list) or len(pad) != 3 or len(ts) != 3:
        check("token information of the three cards under both drivers", False, repr(pad) + "\n" + repr(ts))
        return check.result()
    n = UNAVAILABLE
    # model, total public, free public, total private, free private
    cases = (
        ("PIN-pad driver, TS2048 card: 2048-bit totals, no free figure", pad[0], ["DS2048", 0x10000, n, 0x8000, n]),
        ("PIN-pad driver, signature applet: free memory from the card, totals not raised, no generation in "
         "the model", pad[1], ["VX2048", 0x10000, FREE, 0x8000, FREE]),
        ("PIN-pad driver, card of another maker: the driver's own totals", pad[2], ["", 0x13880, n, 0x13880, n]),
        ("InCard/TS driver, signature applet: the totals raised to hold the free memory", ts[1],
         ["VX3-2048", 0x20000, FREE, 0x20000, FREE]),
    )
    for what, got, want in cases:
        check(what, got == want, "got %r, want %r" % (got, want))
    return check.result()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--info":
        sys.exit(print_token_infos(sys.argv[2]))
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
