"""PyKCS11 against the library over the fake token: sessions and their info, login
states, logout, closing all sessions, slot events without blocking, finalize and
initialise again.

    pykcs11_test.py <libtavop11.so> <source dir>
"""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402

try:
    import PyKCS11
    from PyKCS11 import LowLevel
except ImportError:  # python3-pykcs11 missing
    PyKCS11 = None

LIBRARY, SRC = sys.argv[1:3] if len(sys.argv) >= 3 else (None, None)


def state_name(session):
    return PyKCS11.CKS[session.getSessionInfo().state]


@unittest.skipIf(PyKCS11 is None, "python3-pykcs11 is not installed")
class Client(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = fixture.Installation(LIBRARY, SRC)
        os.environ.clear()
        os.environ.update(cls.inst.env)  # the library reads its settings from our environment
        cls.lib = PyKCS11.PyKCS11Lib()
        cls.lib.load(cls.inst.module)

    @classmethod
    def tearDownClass(cls):
        cls.inst.__exit__(None, None, None)

    def slot(self):
        slots = self.lib.getSlotList(tokenPresent=True)
        self.assertEqual(len(slots), 1)
        return slots[0]

    def test_1_info_and_slots(self):
        info = self.lib.getInfo()
        self.assertEqual(info.manufacturerID.rstrip(), "Velmor")
        self.assertEqual(info.libraryDescription.rstrip(), "velmor PKCS#11")
        self.assertEqual(len(self.lib.getSlotList(tokenPresent=False)), 2)
        token = self.lib.getTokenInfo(self.slot())
        self.assertEqual(token.label.rstrip(), "Fake token")
        self.assertEqual(token.serialNumber.rstrip(), "0000000000000001")

    def test_2_sessions_and_login_states(self):
        slot = self.slot()
        ro = self.lib.openSession(slot)
        rw = self.lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
        self.assertEqual(state_name(ro), "CKS_RO_PUBLIC_SESSION")
        self.assertEqual(state_name(rw), "CKS_RW_PUBLIC_SESSION")
        self.assertEqual(ro.getSessionInfo().slotID, slot)
        self.assertIn("CKF_RW_SESSION", rw.getSessionInfo().flags2text())

        with self.assertRaises(PyKCS11.PyKCS11Error) as bad:
            ro.login("Bq1Vn5")
        self.assertEqual(bad.exception.value, PyKCS11.CKR_PIN_INCORRECT)
        ro.login(fixture.USER_PIN)
        self.assertEqual(state_name(ro), "CKS_RO_USER_FUNCTIONS")
        self.assertEqual(state_name(rw), "CKS_RW_USER_FUNCTIONS")  # the login is the slot's
        with self.assertRaises(PyKCS11.PyKCS11Error) as twice:
            rw.login(fixture.USER_PIN)
        self.assertEqual(twice.exception.value, PyKCS11.CKR_USER_ALREADY_LOGGED_IN)

        rw.logout()
        self.assertEqual(state_name(ro), "CKS_RO_PUBLIC_SESSION")
        ro.closeSession()
        with self.assertRaises(PyKCS11.PyKCS11Error) as closed:
            ro.getSessionInfo()
        self.assertIn(closed.exception.value, (PyKCS11.CKR_SESSION_HANDLE_INVALID, PyKCS11.CKR_SESSION_CLOSED))

        extra = self.lib.openSession(slot)
        self.lib.closeAllSessions(slot)
        for s in (rw, extra):
            with self.assertRaises(PyKCS11.PyKCS11Error):
                s.getSessionInfo()

    def test_3_slot_events_do_not_block(self):
        start = time.monotonic()
        seen = []
        for _ in range(5):  # the card put in at start is one event; then there are none
            try:
                seen.append(self.lib.waitForSlotEvent(PyKCS11.CKF_DONT_BLOCK))
            except PyKCS11.PyKCS11Error as e:
                self.assertEqual(e.value, PyKCS11.CKR_NO_EVENT)
                break
        else:
            self.fail("events without end: %r" % seen)
        # generous for a loaded machine; a call that blocks never returns at all
        self.assertLess(time.monotonic() - start, 60.0)
        self.assertTrue(all(s in (0, 1) for s in seen), seen)

    def test_4_finalize_and_initialize_again(self):
        low = self.lib.lib
        self.assertEqual(low.C_Finalize(), PyKCS11.CKR_OK)
        self.assertEqual(low.C_Finalize(), PyKCS11.CKR_CRYPTOKI_NOT_INITIALIZED)
        with self.assertRaises(PyKCS11.PyKCS11Error) as e:
            self.lib.getSlotList()
        self.assertEqual(e.exception.value, PyKCS11.CKR_CRYPTOKI_NOT_INITIALIZED)
        self.assertEqual(low.C_Initialize(), PyKCS11.CKR_OK)
        self.assertEqual(low.C_Initialize(), PyKCS11.CKR_OK)  # a second start answers OK
        session = self.lib.openSession(self.slot())
        self.assertEqual(state_name(session), "CKS_RO_PUBLIC_SESSION")
        session.login(fixture.USER_PIN)
        self.assertEqual(state_name(session), "CKS_RO_USER_FUNCTIONS")

    def test_5_no_pin_in_the_log(self):
        log = self.inst.log_text()
        self.assertIn('ENTER: "C_Login"', log)
        self.assertNotIn(fixture.USER_PIN, log)
        self.assertNotIn("Bq1Vn5", log)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
