"""Simulated ISO 7816-4 card that card families personalise.

A personalisation gives the file tree (DF/EF/Pin objects), the ATR and, when the family
needs them, extra command handlers and a secure-messaging object; it subclasses Card
or passes those to its constructor. Everything a family does not override behaves as
a plain ISO card:

  transport   61xx/GET RESPONSE when an answer is longer than the command allows, or
              always for case-4 commands when `protocol` is "T=0"
  SM hook     `sm` (a SecureMessaging) unwraps commands before dispatch and wraps
              the answers after it
  dispatch    INS (or (CLA, INS)) to a handler; handlers return bytes, a Response or
              None, and raise CardError for a status word
  log         every command with its answer, for tests to count and inspect
"""

import os
import sys
import threading
import traceback

# Status words used by the core; families add their own.
SW_OK = 0x9000
SW_END_OF_FILE = 0x6282           # fewer bytes than asked: end of file reached
SW_WRONG_LENGTH = 0x6700
SW_SM_NOT_SUPPORTED = 0x6882
SW_INCOMPATIBLE_FILE = 0x6981
SW_SECURITY_NOT_SATISFIED = 0x6982
SW_AUTH_BLOCKED = 0x6983
SW_CONDITIONS_NOT_SATISFIED = 0x6985
SW_NO_CURRENT_EF = 0x6986
SW_SM_WRONG = 0x6988
SW_WRONG_DATA = 0x6A80
SW_FUNC_NOT_SUPPORTED = 0x6A81
SW_FILE_NOT_FOUND = 0x6A82
SW_NOT_ENOUGH_MEMORY = 0x6A84
SW_INCORRECT_P1P2 = 0x6A86
SW_REF_NOT_FOUND = 0x6A88
SW_WRONG_P1P2 = 0x6B00
SW_INS_NOT_SUPPORTED = 0x6D00
SW_CLA_NOT_SUPPORTED = 0x6E00
SW_UNKNOWN = 0x6F00

ALWAYS = "always"
NEVER = "never"


def sw_bytes(sw):
    return bytes(((sw >> 8) & 0xFF, sw & 0xFF))


def sw_more(remaining):
    """61xx: xx more bytes wait for GET RESPONSE (00 when 256 or more)."""
    return 0x6100 | (remaining if remaining < 256 else 0)


def sw_tries(tries):
    """63Cx: x tries left."""
    return 0x63C0 | min(tries, 15)


def split_sw(resp):
    """(data, sw) of a response APDU."""
    if len(resp) < 2:
        raise ValueError("response shorter than a status word")
    return bytes(resp[:-2]), (resp[-2] << 8) | resp[-1]


def ber_length(n):
    if n < 0x80:
        return bytes((n,))
    if n < 0x100:
        return bytes((0x81, n))
    return bytes((0x82, n >> 8, n & 0xFF))


def tlv(tag, value):
    tag_bytes = tag.to_bytes((tag.bit_length() + 7) // 8 or 1, "big")
    return tag_bytes + ber_length(len(value)) + bytes(value)


def make_atr(historical=b"", protocol="T=1"):
    """An ATR offering T=1 only (with its check byte) or T=0 only."""
    historical = bytes(historical)
    if len(historical) > 15:
        raise ValueError("at most 15 historical bytes")
    if protocol == "T=0":
        return bytes((0x3B, len(historical))) + historical
    body = bytes((0x80 | len(historical), 0x01)) + historical
    tck = 0
    for b in body:
        tck ^= b
    return b"\x3B" + body + bytes((tck,))


class CardError(Exception):
    """Raised by a handler: the card answers `sw`, with `data` when given."""

    def __init__(self, sw, data=b""):
        super().__init__("sw=%04X" % sw)
        self.sw = sw
        self.data = bytes(data)


class Response:
    def __init__(self, data=b"", sw=SW_OK):
        self.data = bytes(data)
        self.sw = sw

    def to_bytes(self):
        return self.data + sw_bytes(self.sw)

    def __repr__(self):
        return "Response(%s, %04X)" % (self.data.hex().upper(), self.sw)


class Apdu:
    """A parsed command. `ne` is None when the command has no Le field, else the
    number of bytes expected (256 or 65536 for Le 00 / 0000); `le_max` is true then."""

    def __init__(self, cla, ins, p1, p2, data=b"", ne=None, extended=False, le_max=False,
                 raw=None, secure=False):
        self.cla, self.ins, self.p1, self.p2 = cla, ins, p1, p2
        self.data = bytes(data)
        self.ne = ne
        self.extended = extended
        self.le_max = le_max
        self.secure = secure           # true once a SecureMessaging has unwrapped it
        self.raw = bytes(raw) if raw is not None else self.to_bytes()

    @property
    def header(self):
        return bytes((self.cla, self.ins, self.p1, self.p2))

    @property
    def lc(self):
        return len(self.data)

    @property
    def case(self):
        return 1 + (self.ne is not None) + 2 * bool(self.data)

    @classmethod
    def parse(cls, raw):
        raw = bytes(raw)
        if len(raw) < 4:
            raise CardError(SW_WRONG_LENGTH)
        cla, ins, p1, p2 = raw[:4]
        body = raw[4:]
        n = len(body)
        if n == 0:
            return cls(cla, ins, p1, p2, raw=raw)
        if n == 1:                                   # case 2 short
            return cls(cla, ins, p1, p2, ne=body[0] or 256, le_max=body[0] == 0, raw=raw)
        if body[0] != 0:                             # case 3/4 short
            lc = body[0]
            if n == 1 + lc:
                return cls(cla, ins, p1, p2, body[1:], raw=raw)
            if n == 2 + lc:
                le = body[-1]
                return cls(cla, ins, p1, p2, body[1:1 + lc], ne=le or 256, le_max=le == 0, raw=raw)
            raise CardError(SW_WRONG_LENGTH)
        if n == 3:                                   # case 2 extended
            le = (body[1] << 8) | body[2]
            return cls(cla, ins, p1, p2, ne=le or 65536, extended=True, le_max=le == 0, raw=raw)
        if n < 3:
            raise CardError(SW_WRONG_LENGTH)
        lc = (body[1] << 8) | body[2]
        if lc == 0:
            raise CardError(SW_WRONG_LENGTH)
        if n == 3 + lc:                              # case 3 extended
            return cls(cla, ins, p1, p2, body[3:], extended=True, raw=raw)
        if n == 5 + lc:                              # case 4 extended
            le = (body[-2] << 8) | body[-1]
            return cls(cla, ins, p1, p2, body[3:3 + lc], ne=le or 65536, extended=True,
                       le_max=le == 0, raw=raw)
        raise CardError(SW_WRONG_LENGTH)

    def to_bytes(self):
        out = bytearray(self.header)
        ext = self.extended or len(self.data) > 255 or (self.ne or 0) > 256
        if self.data:
            out += (b"\x00" + len(self.data).to_bytes(2, "big")) if ext else bytes((len(self.data),))
            out += self.data
        if self.ne is not None:
            if ext:
                le = (0 if self.ne >= 65536 else self.ne).to_bytes(2, "big")
                out += le if self.data else b"\x00" + le
            else:
                out.append(0 if self.ne >= 256 else self.ne)
        return bytes(out)

    def __repr__(self):
        return "Apdu(%s)" % self.raw.hex().upper()


def apdu(hexstr_or_cla, ins=None, p1=0, p2=0, data=b"", le=None, extended=False):
    """Command bytes for tests: apdu("00A4000C023F00") or apdu(0, 0xA4, 0, 0x0C, b"?", le=0)."""
    if ins is None:
        return bytes.fromhex(hexstr_or_cla.replace(" ", ""))
    ne = None if le is None else (le or (65536 if extended else 256))
    return Apdu(hexstr_or_cla, ins, p1, p2, data, ne, extended).to_bytes()


# ---------------------------------------------------------------- file system

class Node:
    def __init__(self, fid, name=None, sfi=None, fci=None):
        self.fid = fid
        self.name = bytes(name) if name is not None else None   # DF name (AID)
        self.sfi = sfi
        self.fci_override = fci     # bytes answered to SELECT instead of the built FCI/FCP
        self.parent = None

    @property
    def path(self):
        node, fids = self, []
        while node is not None:
            fids.append(node.fid)
            node = node.parent
        return list(reversed(fids))


class EF(Node):
    """Transparent EF. `size` fixes its length (content padded with `fill`); reads and
    writes stay inside it. Access conditions: ALWAYS, NEVER or a PIN reference."""

    def __init__(self, fid, data=b"", size=None, sfi=None, read=ALWAYS, update=ALWAYS,
                 fill=0x00, name=None, fci=None):
        super().__init__(fid, name, sfi, fci)
        data = bytes(data)
        if size is not None:
            if len(data) > size:
                raise ValueError("EF %04X: data longer than its size" % fid)
            data += bytes((fill,)) * (size - len(data))
        self.data = bytearray(data)
        self.read = read
        self.update = update

    @property
    def size(self):
        return len(self.data)


class RecordEF(Node):
    """Linear record EF: records numbered from 1, appended up to `size` bytes in all
    (each record counts its own length); same access conditions as EF, plus `append`."""

    def __init__(self, fid, records=(), size=None, read=ALWAYS, update=ALWAYS, append=None,
                 tlv=False, name=None, fci=None):
        super().__init__(fid, name, None, fci)
        self.records = [bytearray(r) for r in records]
        self.capacity = size
        self.read, self.update = read, update
        self.append = update if append is None else append
        self.tlv = tlv

    @property
    def size(self):
        if self.capacity is not None:
            return self.capacity
        return sum(len(r) for r in self.records)


class DF(Node):
    def __init__(self, fid, children=(), name=None, pins=(), fci=None):
        super().__init__(fid, name, None, fci)
        self.children = []
        self.pins = {}
        for child in children:
            self.add(child)
        for pin in pins:
            self.add_pin(pin)

    def add(self, node):
        node.parent = self
        self.children.append(node)
        return node

    def add_pin(self, pin):
        self.pins[pin.ref] = pin
        return pin

    def child(self, fid, kind=None):
        for c in self.children:
            if c.fid == fid and (kind is None or isinstance(c, kind)):
                return c
        return None

    def walk(self):
        yield self
        for c in self.children:
            if isinstance(c, DF):
                yield from c.walk()
            else:
                yield c


class Pin:
    """A PIN (or PUK) with its retry counter. `value` is compared byte for byte, so a
    family that pads gives the padded value. `puk` is the reference of the PIN that
    unblocks this one through RESET RETRY COUNTER."""

    def __init__(self, ref, value, max_tries=3, tries=None, puk=None, lengths=None):
        self.ref = ref
        self.value = bytes(value)
        self.max_tries = max_tries
        self.tries = max_tries if tries is None else tries
        self.puk = puk
        self.lengths = lengths      # (min, max) accepted value lengths, or None
        self.verified = False

    @property
    def blocked(self):
        return self.tries == 0

    def check(self, value):
        """Consumes a try on a wrong value; raises CardError with the answer to give."""
        if self.blocked:
            raise CardError(SW_AUTH_BLOCKED)
        if self.lengths and not (self.lengths[0] <= len(value) <= self.lengths[1]):
            raise CardError(SW_WRONG_LENGTH)
        if bytes(value) != self.value:
            self.tries -= 1
            self.verified = False
            raise CardError(sw_tries(self.tries))
        self.tries = self.max_tries
        self.verified = True


# ---------------------------------------------------------------- secure messaging

class SecureMessaging:
    """Hook for a family's secure messaging (the format itself lives elsewhere).
    `unwrap` turns a protected command into the plain Apdu to execute (raise CardError,
    e.g. 6988, to refuse it); `wrap` protects the plain Response to it."""

    def applies(self, card, cmd):
        return (cmd.cla & 0x80) == 0 and (cmd.cla & 0x0C) != 0

    def unwrap(self, card, cmd):
        raise CardError(SW_SM_NOT_SUPPORTED)

    def wrap(self, card, cmd, plain, response):
        return response

    def reset(self, card):
        pass


# ---------------------------------------------------------------- the card

class LogEntry:
    def __init__(self, raw, cmd, plain, response):
        self.raw = raw              # command bytes as received
        self.cmd = cmd              # parsed command, or None when it did not parse
        self.plain = plain          # command after SM unwrap (the same when no SM)
        self.response = response    # answer bytes as sent

    @property
    def header(self):
        return self.raw[:4].hex().upper()

    @property
    def ins(self):
        return self.raw[1] if len(self.raw) > 1 else None

    @property
    def sw(self):
        return split_sw(self.response)[1]

    def __repr__(self):
        return "%s -> %04X" % (self.raw.hex().upper(), self.sw)


class Card:
    atr = make_atr(b"SIMCARD")
    protocol = "T=1"

    # INS (or (CLA, INS)) -> method name; subclasses add their own table, merged with these.
    handlers = {
        0xA4: "cmd_select",
        0xB0: "cmd_read_binary",
        0xD6: "cmd_update_binary",
        0x20: "cmd_verify",
        0x24: "cmd_change_reference_data",
        0x2C: "cmd_reset_retry_counter",
        0xCA: "cmd_get_data",
        0x84: "cmd_get_challenge",
        0xB2: "cmd_read_record",
        0xDC: "cmd_update_record",
        0xE2: "cmd_append_record",
    }

    def __init__(self, mf=None, atr=None, protocol=None, sm=None, handlers=None,
                 data_objects=None):
        self.mf = mf if mf is not None else DF(0x3F00)
        if atr is not None:
            self.atr = bytes(atr)
        if protocol is not None:
            self.protocol = protocol
        self.sm = sm
        self.data_objects = dict(data_objects or {})   # GET DATA: (P1 << 8 | P2) -> bytes
        self._table = {}
        for klass in reversed(type(self).__mro__):
            for key, name in vars(klass).get("handlers", {}).items():
                self._table[key] = getattr(self, name)
        for key, fn in (handlers or {}).items():
            self._table[key] = (lambda f: lambda a: f(self, a))(fn)
        self.log = []
        self.log_path = None        # when set, each command is appended as "CMDHEX RESPHEX"
        self.errors = []            # tracebacks of handlers that crashed (answered 6F00)
        self.powered = False
        self.challenge = None
        self._lock = threading.Lock()
        self._pending = None
        self._last_plain = None
        self.reset_state()

    # --- power and security state

    def reset_state(self):
        self.current_df = self.mf
        self.current_ef = None
        self._pending = None
        self.challenge = None
        for node in self.mf.walk():
            if isinstance(node, DF):
                for pin in node.pins.values():
                    pin.verified = False
        if self.sm is not None:
            self.sm.reset(self)

    def power_on(self):
        self.powered = True
        self.reset_state()

    def power_off(self):
        self.powered = False
        self.reset_state()

    def reset(self):
        self.powered = True
        self.reset_state()

    # --- log

    def clear_log(self):
        with self._lock:
            self.log = []

    def commands(self, ins=None):
        with self._lock:
            return [e for e in self.log if ins is None or e.ins == ins]

    def count(self, ins=None):
        return len(self.commands(ins))

    # --- transport

    def process_apdu(self, raw):
        raw = bytes(raw)
        cmd = None
        self._last_plain = None
        try:
            cmd = Apdu.parse(raw)
            if cmd.ins == 0xC0 and (cmd.cla & 0x80) == 0:
                out = self._get_response(cmd)
            else:
                self._pending = None
                out = self._shape(cmd, self._protected(cmd))
        except CardError as e:
            out = e.data + sw_bytes(e.sw)
        with self._lock:
            self.log.append(LogEntry(raw, cmd, self._last_plain or cmd, out))
            if self.log_path:
                with open(self.log_path, "a") as f:
                    f.write("%s %s\n" % (raw.hex().upper(), out.hex().upper()))
        return out

    def _protected(self, cmd):
        self._last_plain = cmd
        if self.sm is not None and self.sm.applies(self, cmd):
            plain = self.sm.unwrap(self, cmd)
            plain.secure = True
            self._last_plain = plain
            return self.sm.wrap(self, cmd, plain, self._execute(plain))
        if (cmd.cla & 0x80) == 0 and (cmd.cla & 0x0C) != 0:
            raise CardError(SW_SM_NOT_SUPPORTED)
        return self._execute(cmd)

    def _execute(self, cmd):
        try:
            return self.dispatch(cmd)
        except CardError as e:
            return Response(e.data, e.sw)
        except Exception:
            self.errors.append(traceback.format_exc())
            sys.stderr.write("simulator handler failed on %s:\n%s" % (cmd, self.errors[-1]))
            return Response(b"", SW_UNKNOWN)

    def _shape(self, cmd, resp):
        """Fits the answer into what the command allows; the rest waits for GET RESPONSE."""
        data = resp.data
        if not data:
            return sw_bytes(resp.sw)
        if self.protocol == "T=0" and cmd.data:
            self._pending = (data, resp.sw)
            return sw_bytes(sw_more(len(data)))
        limit = cmd.ne if cmd.ne is not None else (65536 if cmd.extended else 256)
        if len(data) <= limit:
            return data + sw_bytes(resp.sw)
        self._pending = (data[limit:], resp.sw)
        return data[:limit] + sw_bytes(sw_more(len(data) - limit))

    def _get_response(self, cmd):
        if self._pending is None:
            raise CardError(SW_CONDITIONS_NOT_SATISFIED)
        if cmd.p1 or cmd.p2:
            raise CardError(SW_INCORRECT_P1P2)
        data, sw = self._pending
        n = cmd.ne or 256
        chunk, rest = data[:n], data[n:]
        if rest:
            self._pending = (rest, sw)
            return chunk + sw_bytes(sw_more(len(rest)))
        self._pending = None
        return chunk + sw_bytes(sw)

    def dispatch(self, cmd):
        if cmd.cla == 0xFF:
            raise CardError(SW_CLA_NOT_SUPPORTED)
        fn = self._table.get((cmd.cla, cmd.ins)) or self._table.get(cmd.ins)
        if fn is None:
            raise CardError(SW_INS_NOT_SUPPORTED)
        out = fn(cmd)
        if out is None:
            return Response()
        if isinstance(out, Response):
            return out
        return Response(out)

    # --- file system helpers

    def find_pin(self, ref, df=None):
        node = df or self.current_df
        while node is not None:
            if ref in node.pins:
                return node.pins[ref]
            node = node.parent
        raise CardError(SW_REF_NOT_FOUND)

    def check_access(self, node, condition):
        if condition == ALWAYS:
            return
        if condition == NEVER:
            raise CardError(SW_CONDITIONS_NOT_SATISFIED)
        if not self.find_pin(condition, node.parent).verified:
            raise CardError(SW_SECURITY_NOT_SATISFIED)

    def _fid_lookup(self, fid):
        """SELECT P1=00: the MF, the current DF, a child of it, its parent, or a sibling."""
        df = self.current_df
        if fid == 0x3F00:
            return self.mf
        if fid == df.fid:
            return df
        found = df.child(fid)
        if found is None and df.parent is not None:
            if df.parent.fid == fid:
                return df.parent
            found = df.parent.child(fid)
        return found

    @staticmethod
    def _fids(data):
        if len(data) % 2 or not data:
            raise CardError(SW_WRONG_LENGTH)
        return [(data[i] << 8) | data[i + 1] for i in range(0, len(data), 2)]

    def _walk_path(self, start, fids):
        node = start
        for i, fid in enumerate(fids):
            if not isinstance(node, DF):
                return None
            node = node.child(fid)
            if node is None:
                return None
        return node

    def _aid_lookup(self, name, next_occurrence):
        dfs = [n for n in self.mf.walk() if isinstance(n, DF) and n.name]
        matches = [d for d in dfs if d.name == name] + \
                  [d for d in dfs if d.name != name and d.name.startswith(name)]
        if next_occurrence and self.current_df in matches:
            rest = matches[matches.index(self.current_df) + 1:]
            return rest[0] if rest else None
        return matches[0] if matches else None

    def fcp(self, node):
        """FCP objects of a file (without the 62/6F template)."""
        body = b""
        if isinstance(node, RecordEF):
            body += tlv(0x80, node.size.to_bytes(2, "big"))
            body += tlv(0x82, b"\x05" if node.tlv else b"\x02")
        elif isinstance(node, EF):
            body += tlv(0x80, node.size.to_bytes(2, "big"))
            body += tlv(0x82, b"\x01")
        else:
            body += tlv(0x82, b"\x38")
        body += tlv(0x83, node.fid.to_bytes(2, "big"))
        if node.name:
            body += tlv(0x84, node.name)
        if isinstance(node, EF) and node.sfi is not None:
            body += tlv(0x88, bytes((node.sfi << 3,)))
        body += tlv(0x8A, b"\x05")
        return body

    def select_answer(self, node, p2):
        if node.fci_override is not None:
            return node.fci_override
        what = p2 & 0x0C
        if what == 0x0C:
            return b""
        if what == 0x04:
            return tlv(0x62, self.fcp(node))
        if what == 0x08:
            return tlv(0x64, b"")
        return tlv(0x6F, self.fcp(node))

    def select_node(self, node):
        if isinstance(node, DF):
            self.current_df, self.current_ef = node, None
        else:
            self.current_df, self.current_ef = node.parent, node

    # --- commands

    def cmd_select(self, a):
        p1, p2 = a.p1, a.p2
        if p2 & 0xF0 or (p2 & 0x03) not in (0, 2):
            raise CardError(SW_INCORRECT_P1P2)
        if p1 in (0x00, 0x01, 0x02) and len(a.data) not in ((0, 2) if p1 == 0 else (2,)):
            raise CardError(SW_WRONG_LENGTH)
        if p1 == 0x00:
            node = self._fid_lookup(self._fids(a.data)[0]) if a.data else self.mf
        elif p1 == 0x01:
            node = self.current_df.child(self._fids(a.data)[0], DF)
        elif p1 == 0x02:
            node = self.current_df.child(self._fids(a.data)[0])
            node = None if isinstance(node, DF) else node
        elif p1 == 0x03:
            node = self.current_df.parent
        elif p1 == 0x04:
            if not a.data:
                raise CardError(SW_WRONG_LENGTH)
            node = self._aid_lookup(a.data, p2 & 0x03 == 2)
        elif p1 == 0x08:
            fids = self._fids(a.data)
            if fids[0] == 0x3F00:
                fids = fids[1:]
            node = self._walk_path(self.mf, fids) if fids else self.mf
        elif p1 == 0x09:
            node = self._walk_path(self.current_df, self._fids(a.data))
        else:
            raise CardError(SW_INCORRECT_P1P2)
        if node is None:
            raise CardError(SW_FILE_NOT_FOUND)
        self.select_node(node)
        return self.select_answer(node, p2)

    def _binary_target(self, a):
        """EF and offset of READ/UPDATE BINARY: P1 b8 set means SFI in P1, offset in P2."""
        if a.p1 & 0x80:
            if a.p1 & 0x60:
                raise CardError(SW_INCORRECT_P1P2)
            sfi = a.p1 & 0x1F
            ef = next((c for c in self.current_df.children
                       if isinstance(c, EF) and c.sfi == sfi), None)
            if ef is None:
                raise CardError(SW_FILE_NOT_FOUND)
            self.select_node(ef)
            return ef, a.p2
        if self.current_ef is None:
            raise CardError(SW_NO_CURRENT_EF)
        if not isinstance(self.current_ef, EF):
            raise CardError(SW_INCOMPATIBLE_FILE)
        return self.current_ef, (a.p1 << 8) | a.p2

    def cmd_read_binary(self, a):
        ef, offset = self._binary_target(a)
        self.check_access(ef, ef.read)
        if offset >= ef.size:
            raise CardError(SW_WRONG_P1P2)
        want = a.ne if a.ne is not None else 256
        data = bytes(ef.data[offset:offset + want])
        if len(data) < want and not a.le_max:
            return Response(data, SW_END_OF_FILE)
        return data

    def cmd_update_binary(self, a):
        ef, offset = self._binary_target(a)
        self.check_access(ef, ef.update)
        if not a.data:
            raise CardError(SW_WRONG_LENGTH)
        if offset >= ef.size:
            raise CardError(SW_WRONG_P1P2)
        if offset + len(a.data) > ef.size:
            raise CardError(SW_NOT_ENOUGH_MEMORY)
        ef.data[offset:offset + len(a.data)] = a.data
        return None

    def _record_target(self):
        ef = self.current_ef
        if ef is None:
            raise CardError(SW_NO_CURRENT_EF)
        if not isinstance(ef, RecordEF):
            raise CardError(SW_INCOMPATIBLE_FILE)
        return ef

    def _record_number(self, ef, a):
        # P2 04: record number in P1 (the only addressing families here use)
        if (a.p2 & 0x07) != 0x04 or a.p1 == 0:
            raise CardError(SW_INCORRECT_P1P2)
        if a.p1 > len(ef.records):
            raise CardError(0x6A83)
        return a.p1 - 1

    def cmd_read_record(self, a):
        ef = self._record_target()
        self.check_access(ef, ef.read)
        rec = bytes(ef.records[self._record_number(ef, a)])
        if a.ne is not None and not a.le_max and a.ne < len(rec):
            return rec[:a.ne]
        return rec

    def _fits(self, ef, delta):
        if ef.capacity is not None and sum(len(r) for r in ef.records) + delta > ef.capacity:
            raise CardError(SW_NOT_ENOUGH_MEMORY)

    def cmd_update_record(self, a):
        ef = self._record_target()
        self.check_access(ef, ef.update)
        i = self._record_number(ef, a)
        if not a.data:
            raise CardError(SW_WRONG_LENGTH)
        self._fits(ef, len(a.data) - len(ef.records[i]))
        ef.records[i] = bytearray(a.data)
        return None

    def cmd_append_record(self, a):
        ef = self._record_target()
        self.check_access(ef, ef.append)
        if a.p1 or (a.p2 & 0x07):
            raise CardError(SW_INCORRECT_P1P2)
        if not a.data:
            raise CardError(SW_WRONG_LENGTH)
        self._fits(ef, len(a.data))
        ef.records.append(bytearray(a.data))
        return None

    def cmd_verify(self, a):
        if a.p1 not in (0x00, 0xFF):
            raise CardError(SW_INCORRECT_P1P2)
        pin = self.find_pin(a.p2)
        if a.p1 == 0xFF:
            pin.verified = False
            return None
        if not a.data:
            if pin.blocked:
                raise CardError(SW_AUTH_BLOCKED)
            if pin.verified:
                return None
            raise CardError(sw_tries(pin.tries))
        pin.check(a.data)
        return None

    def cmd_change_reference_data(self, a):
        pin = self.find_pin(a.p2)
        if a.p1 == 0x00:
            old = len(pin.value)
            if len(a.data) <= old:
                raise CardError(SW_WRONG_LENGTH)
            pin.check(a.data[:old])
            new = a.data[old:]
        elif a.p1 == 0x01:
            if not a.data:
                raise CardError(SW_WRONG_LENGTH)
            if pin.blocked:
                raise CardError(SW_AUTH_BLOCKED)
            if not pin.verified:
                raise CardError(SW_SECURITY_NOT_SATISFIED)
            new = a.data
        else:
            raise CardError(SW_INCORRECT_P1P2)
        if pin.lengths and not (pin.lengths[0] <= len(new) <= pin.lengths[1]):
            raise CardError(SW_WRONG_LENGTH)
        pin.value = bytes(new)
        pin.tries = pin.max_tries
        pin.verified = True
        return None

    def cmd_reset_retry_counter(self, a):
        pin = self.find_pin(a.p2)
        if pin.puk is None:
            raise CardError(SW_CONDITIONS_NOT_SATISFIED)
        puk = self.find_pin(pin.puk)
        new = None
        if a.p1 == 0x00:                         # PUK || new PIN
            n = len(puk.value)
            if len(a.data) <= n:
                raise CardError(SW_WRONG_LENGTH)
            puk.check(a.data[:n])
            new = a.data[n:]
        elif a.p1 == 0x01:                       # PUK only
            if not a.data:
                raise CardError(SW_WRONG_LENGTH)
            puk.check(a.data)
        elif a.p1 in (0x02, 0x03):               # PUK verified before; new PIN or none
            if (a.p1 == 0x02) != bool(a.data):
                raise CardError(SW_WRONG_LENGTH)
            if not puk.verified:
                raise CardError(SW_SECURITY_NOT_SATISFIED)
            new = a.data or None
        else:
            raise CardError(SW_INCORRECT_P1P2)
        if new is not None:
            if pin.lengths and not (pin.lengths[0] <= len(new) <= pin.lengths[1]):
                raise CardError(SW_WRONG_LENGTH)
            pin.value = bytes(new)
        pin.tries = pin.max_tries
        pin.verified = False
        return None

    def cmd_get_data(self, a):
        key = (a.p1 << 8) | a.p2
        if key not in self.data_objects:
            raise CardError(SW_REF_NOT_FOUND)
        return self.data_objects[key]

    def cmd_get_challenge(self, a):
        if a.p1 or a.p2:
            raise CardError(SW_INCORRECT_P1P2)
        n = 8 if a.ne is None or a.le_max else a.ne
        self.challenge = os.urandom(n)
        return self.challenge
