"""The few PKCS#11 calls the thread tests make, through ctypes on the library's exports.

ctypes lets go of the interpreter lock during each call, so calls of several Python
threads really run in the library at the same time (PyKCS11 keeps the lock).
"""
import ctypes

CKR_OK = 0
CKR_CANCEL = 0x1
CKR_GENERAL_ERROR = 0x5
CKR_DEVICE_ERROR = 0x30
CKR_DEVICE_REMOVED = 0x32
CKR_TOKEN_NOT_PRESENT = 0xE0
CKR_SESSION_HANDLE_INVALID = 0xB3
CKR_CRYPTOKI_NOT_INITIALIZED = 0x190
CKF_SERIAL_SESSION, CKF_RW_SESSION = 0x4, 0x2
CKU_USER = 1
CKA_CLASS, CKA_ID = 0x0, 0x102
CKO_PRIVATE_KEY = 3
CKM_SHA256_RSA_PKCS = 0x40

ULONG = ctypes.c_ulong


class Attribute(ctypes.Structure):
    _fields_ = [("type", ULONG), ("pValue", ctypes.c_void_p), ("ulValueLen", ULONG)]


class Mechanism(ctypes.Structure):
    _fields_ = [("mechanism", ULONG), ("pParameter", ctypes.c_void_p), ("ulParameterLen", ULONG)]


class SessionInfo(ctypes.Structure):
    _fields_ = [("slotID", ULONG), ("state", ULONG), ("flags", ULONG), ("ulDeviceError", ULONG)]


class P11Error(Exception):
    def __init__(self, what, rv):
        super().__init__("%s: 0x%X" % (what, rv))
        self.rv = rv


class Library:
    def __init__(self, path):
        self.dll = ctypes.CDLL(path)

    def call(self, name, *args):
        f = getattr(self.dll, name)
        f.restype = ULONG
        return f(*args)

    def check(self, name, *args):
        rv = self.call(name, *args)
        if rv != CKR_OK:
            raise P11Error(name, rv)

    def slots(self, present=True):
        n = ULONG(0)
        self.check("C_GetSlotList", ctypes.c_ubyte(present), None, ctypes.byref(n))
        ids = (ULONG * max(n.value, 1))()
        self.check("C_GetSlotList", ctypes.c_ubyte(present), ids, ctypes.byref(n))
        return list(ids[:n.value])

    def open(self, slot):
        h = ULONG(0)
        self.check("C_OpenSession", ULONG(slot), ULONG(CKF_SERIAL_SESSION | CKF_RW_SESSION), None, None,
                   ctypes.byref(h))
        return h.value

    def login(self, session, pin):
        raw = pin.encode()
        self.check("C_Login", ULONG(session), ULONG(CKU_USER), raw, ULONG(len(raw)))

    def session_info(self, session):
        info = SessionInfo()
        return self.call("C_GetSessionInfo", ULONG(session), ctypes.byref(info))

    def find_key(self, session, key_id):
        """Handles of the private keys with this CKA_ID (bytes)."""
        cls = ULONG(CKO_PRIVATE_KEY)
        kid = ctypes.create_string_buffer(key_id, len(key_id))
        tmpl = (Attribute * 2)(Attribute(CKA_CLASS, ctypes.cast(ctypes.byref(cls), ctypes.c_void_p),
                                         ctypes.sizeof(cls)),
                               Attribute(CKA_ID, ctypes.cast(kid, ctypes.c_void_p), len(key_id)))
        self.check("C_FindObjectsInit", ULONG(session), tmpl, ULONG(2))
        found, n = (ULONG * 8)(), ULONG(0)
        try:
            self.check("C_FindObjects", ULONG(session), found, ULONG(8), ctypes.byref(n))
        finally:
            self.check("C_FindObjectsFinal", ULONG(session))
        return list(found[:n.value])

    def sign(self, session, key, data):
        """(rv, signature bytes or None) of CKM_SHA256_RSA_PKCS."""
        mech = Mechanism(CKM_SHA256_RSA_PKCS, None, 0)
        rv = self.call("C_SignInit", ULONG(session), ctypes.byref(mech), ULONG(key))
        if rv != CKR_OK:
            return rv, None
        out, n = ctypes.create_string_buffer(512), ULONG(512)
        rv = self.call("C_Sign", ULONG(session), data, ULONG(len(data)), out, ctypes.byref(n))
        return rv, (out.raw[:n.value] if rv == CKR_OK else None)
