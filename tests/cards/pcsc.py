"""Minimal PC/SC client over libpcsclite (ctypes), for the bench's tests and checks.

libpcsclite reads PCSCLITE_CSOCK_NAME once per process: a process talks to the first
daemon it reached. The bench keeps the socket path of a process stable for that reason
(see pcscd_fixture.py).

Command line (with PCSCLITE_CSOCK_NAME set):
  pcsc.py list                       reader names, one a line
  pcsc.py wait READER... 0|1 SECONDS waits for the cards to be absent (0) or present (1)
  pcsc.py send READER APDU_HEX...    connects (T=0 or T=1) and prints each answer
  pcsc.py serve                      `wait` requests as JSON lines on stdin
                                     ({"readers": [...], "present": bool, "timeout": s}),
                                     one answer line each: "ok", "timeout" or "error ..."
"""

import ctypes
import json
import sys
import time

SCARD_S_SUCCESS = 0
SCARD_E_TIMEOUT = 0x8010000A
SCARD_E_NO_READERS_AVAILABLE = 0x8010002E
SCARD_SCOPE_SYSTEM = 2
SCARD_SHARE_SHARED = 2
SCARD_SHARE_EXCLUSIVE = 1
SCARD_PROTOCOL_T0 = 1
SCARD_PROTOCOL_T1 = 2
SCARD_LEAVE_CARD = 0
SCARD_RESET_CARD = 1
SCARD_UNPOWER_CARD = 2
SCARD_STATE_UNAWARE = 0
SCARD_STATE_CHANGED = 0x2
SCARD_STATE_EMPTY = 0x10
SCARD_STATE_PRESENT = 0x20

_ulong = ctypes.c_ulong
_long = ctypes.c_long


class PcscError(Exception):
    def __init__(self, fn, code):
        super().__init__("%s failed: 0x%08X" % (fn, code & 0xFFFFFFFF))
        self.code = code & 0xFFFFFFFF


class _IoRequest(ctypes.Structure):
    _fields_ = [("dwProtocol", _ulong), ("cbPciLength", _ulong)]


class _ReaderState(ctypes.Structure):
    _fields_ = [("szReader", ctypes.c_char_p), ("pvUserData", ctypes.c_void_p),
                ("dwCurrentState", _ulong), ("dwEventState", _ulong),
                ("cbAtr", _ulong), ("rgbAtr", ctypes.c_ubyte * 33)]


_lib = None


def _library():
    global _lib
    if _lib is None:
        _lib = ctypes.CDLL("libpcsclite.so.1")
        for name in ("SCardEstablishContext", "SCardReleaseContext", "SCardListReaders",
                     "SCardConnect", "SCardDisconnect", "SCardTransmit", "SCardStatus",
                     "SCardGetStatusChange", "SCardBeginTransaction", "SCardEndTransaction",
                     "SCardReconnect"):
            getattr(_lib, name).restype = _long
    return _lib


def _check(fn, rc):
    if rc != SCARD_S_SUCCESS:
        raise PcscError(fn, rc)


class CardHandle:
    def __init__(self, client, handle, protocol):
        self.client = client
        self.handle = handle
        self.protocol = protocol
        self._buf = (ctypes.c_ubyte * 65538)()

    def transmit(self, apdu):
        lib = _library()
        apdu = bytes(apdu)
        pci = _IoRequest(self.protocol, ctypes.sizeof(_IoRequest))
        n = _ulong(len(self._buf))
        rc = lib.SCardTransmit(self.handle, ctypes.byref(pci), apdu, _ulong(len(apdu)),
                               None, self._buf, ctypes.byref(n))
        _check("SCardTransmit", rc)
        return bytes(self._buf[:n.value])

    def status(self):
        """(reader name, state, protocol, ATR)."""
        lib = _library()
        name = ctypes.create_string_buffer(512)
        name_len, state, proto = _ulong(512), _ulong(), _ulong()
        atr = (ctypes.c_ubyte * 33)()
        atr_len = _ulong(33)
        rc = lib.SCardStatus(self.handle, name, ctypes.byref(name_len), ctypes.byref(state),
                             ctypes.byref(proto), atr, ctypes.byref(atr_len))
        _check("SCardStatus", rc)
        return name.value.decode(), state.value, proto.value, bytes(atr[:atr_len.value])

    def begin_transaction(self):
        _check("SCardBeginTransaction", _library().SCardBeginTransaction(self.handle))

    def end_transaction(self, disposition=SCARD_LEAVE_CARD):
        _check("SCardEndTransaction",
               _library().SCardEndTransaction(self.handle, _ulong(disposition)))

    def disconnect(self, disposition=SCARD_LEAVE_CARD):
        if self.handle is not None:
            rc = _library().SCardDisconnect(self.handle, _ulong(disposition))
            self.handle = None
            _check("SCardDisconnect", rc)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            self.disconnect()
        except PcscError:
            pass


class Client:
    def __init__(self):
        self.ctx = _long()
        _check("SCardEstablishContext",
               _library().SCardEstablishContext(_ulong(SCARD_SCOPE_SYSTEM), None, None,
                                                ctypes.byref(self.ctx)))

    def release(self):
        if self.ctx is not None:
            _library().SCardReleaseContext(self.ctx)
            self.ctx = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()

    def list_readers(self):
        lib = _library()
        n = _ulong(0)
        rc = lib.SCardListReaders(self.ctx, None, None, ctypes.byref(n))
        if rc == SCARD_E_NO_READERS_AVAILABLE:
            return []
        _check("SCardListReaders", rc)
        buf = ctypes.create_string_buffer(n.value)
        _check("SCardListReaders", lib.SCardListReaders(self.ctx, None, buf, ctypes.byref(n)))
        return [r.decode() for r in buf.raw[:n.value].split(b"\0") if r]

    def reader_state(self, reader):
        """Event state bits of a reader and the ATR of its card (b"" when none)."""
        rs = _ReaderState(reader.encode(), None, SCARD_STATE_UNAWARE, 0, 0)
        _check("SCardGetStatusChange",
               _library().SCardGetStatusChange(self.ctx, _ulong(0), ctypes.byref(rs), _ulong(1)))
        return rs.dwEventState, bytes(rs.rgbAtr[:rs.cbAtr])

    def wait_presence(self, readers, present=True, timeout=10.0):
        """Waits until the daemon reports a card in each of `readers` (a name or a list),
        or none; True on success."""
        if isinstance(readers, str):
            readers = [readers]
        deadline = time.monotonic() + timeout
        lib = _library()
        names = [r.encode() for r in readers]   # kept alive for the calls below
        states = (_ReaderState * len(readers))()
        for rs, name in zip(states, names):
            rs.szReader = name
            rs.dwCurrentState = SCARD_STATE_UNAWARE
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            rc = lib.SCardGetStatusChange(self.ctx, _ulong(int(min(left, 1.0) * 1000)),
                                          states, _ulong(len(readers)))
            if rc not in (SCARD_S_SUCCESS, SCARD_E_TIMEOUT):
                raise PcscError("SCardGetStatusChange", rc)
            if rc == SCARD_S_SUCCESS:
                if all(bool(rs.dwEventState & SCARD_STATE_PRESENT) == present for rs in states):
                    return True
                for rs in states:
                    rs.dwCurrentState = rs.dwEventState & ~SCARD_STATE_CHANGED

    def connect(self, reader, protocols=SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                share=SCARD_SHARE_SHARED):
        handle, active = _long(), _ulong()
        _check("SCardConnect",
               _library().SCardConnect(self.ctx, reader.encode(), _ulong(share),
                                       _ulong(protocols), ctypes.byref(handle),
                                       ctypes.byref(active)))
        return CardHandle(self, handle, active.value)


def main(argv):
    if len(argv) >= 1 and argv[0] == "list":
        with Client() as c:
            for r in c.list_readers():
                print(r)
        return 0
    if len(argv) >= 4 and argv[0] == "wait":
        with Client() as c:
            return 0 if c.wait_presence(argv[1:-2], argv[-2] == "1", float(argv[-1])) else 1
    if len(argv) >= 2 and argv[0] == "send":
        with Client() as c:
            readers = c.list_readers()
            reader = readers[int(argv[1])] if argv[1].isdigit() else argv[1]
            with c.connect(reader) as card:
                for hexstr in argv[2:]:
                    print(card.transmit(bytes.fromhex(hexstr)).hex().upper())
        return 0
    if argv == ["serve"]:
        for line in sys.stdin:
            try:
                req = json.loads(line)
                with Client() as c:
                    ok = c.wait_presence(req["readers"], req["present"], req["timeout"])
                answer = "ok" if ok else "timeout"
            except (PcscError, ValueError, KeyError, TypeError) as e:
                answer = "error %s" % e
            sys.stdout.write(answer + "\n")
            sys.stdout.flush()
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except PcscError as e:
        sys.stderr.write("pcsc: %s\n" % e)
        sys.exit(1)
