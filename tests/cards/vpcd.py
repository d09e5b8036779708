"""vpcd client: puts a simulated card into a virtual reader of pcscd.

The reader driver listens on a TCP port per reader; a simulator that connects is a
card inserted, one that disconnects is a card removed. Frames are a 2-byte big-endian
length and the payload. A 1-byte payload is a control code, anything longer an APDU.

A card is any object with `atr` (bytes), `power_on()`, `power_off()`, `reset()` and
`process_apdu(bytes) -> bytes`; simcore.Card is the usual one.

Faults of the link (`arm`): the next command, or the next with a given INS byte, is
left unanswered for a while (a stalled reader) or ends the link unanswered (the card
pulled while it works on that command).
"""

import socket
import struct
import threading
import time

POWER_OFF = 0
POWER_ON = 1
RESET = 2
GET_ATR = 4


class Disconnected(Exception):
    pass


def _quickack(sock):
    # The driver writes the length and the payload separately, so with Nagle on its
    # side the payload waits for our ACK of the length. Linux drops TCP_QUICKACK again
    # after a while: it is set anew after every receive, or each APDU costs ~40 ms.
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
    except (OSError, AttributeError):
        pass


def _recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise Disconnected()
        _quickack(sock)
        buf += chunk
    return buf


class VpcdConnection:
    """One card in one reader: the TCP link to the reader driver."""

    def __init__(self, card, port, host="127.0.0.1", connect_timeout=10.0):
        self.card = card
        self.port = port
        self.host = host
        self.atr_requested = threading.Event()  # pcscd has powered the card and read the ATR
        self.frames = 0
        self.trap_fired = threading.Event()
        self._trap = None
        self._closing = threading.Event()
        self._sock = self._connect(connect_timeout)
        self._closed = False

    def arm(self, ins=None, pull=False, stall=0.0):
        """The next command whose INS byte is `ins` (any command when None) ends the
        link unanswered with `pull`, else is answered only after `stall` seconds."""
        self.trap_fired.clear()
        self._trap = (ins, pull, stall)

    def _sprung(self, payload):
        """True when the armed trap ends the link at this command."""
        trap = self._trap
        if trap is None or (trap[0] is not None and payload[1] != trap[0]):
            return False
        self._trap = None
        self.trap_fired.set()
        return trap[1] or self._closing.wait(trap[2])

    def _connect(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            try:
                sock = socket.create_connection((self.host, self.port), timeout=2.0)
                break
            except OSError:
                # The daemon may still be opening its readers.
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.05)
        sock.settimeout(None)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        _quickack(sock)
        return sock

    def _send(self, payload):
        self._sock.sendall(struct.pack(">H", len(payload)) + payload)

    def serve(self):
        """Answers frames until the reader side or close() ends the link."""
        try:
            while True:
                (length,) = struct.unpack(">H", _recv_exact(self._sock, 2))
                payload = _recv_exact(self._sock, length) if length else b""
                self.frames += 1
                if len(payload) == 1:
                    code = payload[0]
                    if code == POWER_OFF:
                        self.card.power_off()
                    elif code == POWER_ON:
                        self.card.power_on()
                    elif code == RESET:
                        self.card.reset()
                    elif code == GET_ATR:
                        self._send(bytes(self.card.atr))
                        self.atr_requested.set()
                    continue
                if self._sprung(payload):
                    break
                self._send(bytes(self.card.process_apdu(payload)))
        except (Disconnected, OSError):
            pass
        finally:
            self.close()

    def close(self):
        self._closing.set()
        if self._closed:
            return
        self._closed = True
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()


class SimulatorThread:
    """A card served from a thread of the test process: start() inserts, stop() removes."""

    def __init__(self, card, port, host="127.0.0.1"):
        self.card = card
        self.port = port
        self.host = host
        self._conn = None
        self._thread = None

    def start(self, wait_powered=True, timeout=10.0):
        self._conn = VpcdConnection(self.card, self.port, self.host)
        self._thread = threading.Thread(target=self._conn.serve, daemon=True,
                                        name="vpcd-%d" % self.port)
        self._thread.start()
        if wait_powered:
            self.wait_powered(timeout)
        return self

    def wait_powered(self, timeout=10.0):
        """Returns once pcscd has read the card's ATR (the card stays out on a timeout)."""
        if not self._conn.atr_requested.wait(timeout):
            self.stop()
            raise TimeoutError("pcscd did not power the card on port %d" % self.port)

    def arm(self, ins=None, pull=False, stall=0.0):
        self._conn.arm(ins, pull, stall)

    @property
    def running(self):
        return self._thread is not None and self._thread.is_alive()

    def stop(self, timeout=5.0):
        if self._conn is not None:
            self._conn.close()
        if self._thread is not None:
            self._thread.join(timeout)
        self._conn = None
        self._thread = None


def serve_forever(card, port, host="127.0.0.1"):
    """Process form: the card stays inserted until the process ends."""
    VpcdConnection(card, port, host).serve()
