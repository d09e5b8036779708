"""InCard/TS cards as the PIN-pad driver meets them (ts_card.TsCard, extended).

  no_sm_on_pin   DS status 1 gets bit 0x80: the DS PIN (9A) is taken only in plain (a
                 protected VERIFY of it answers 6982), and PIN object 9D holds the
                 installation's 8-digit follow-up value (setting ts_pinpad_followup_pin of
                 TAVO_KEYS_FILE), with three tries
  fail_ds_change a CHANGE REFERENCE DATA of the DS PIN answers 63C2 (the card's PIN stays),
                 so a host that changed the CNS PIN first must put it back
  product        GET DATA 01 80 answers this applet-family name (a signature-applet card,
                 e.g. b"Vexon3"); only such a card answers GET DATA 00 CA 01 8A 03 with
                 its free memory (3 bytes, big-endian), chosen above every total the
                 driver shows so that a driver raising its totals shows
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ts_card  # noqa: E402
from simcore import CardError, EF, NEVER, Pin  # noqa: E402
from ts_card import E2E_PIN, E2E_PUK, TsCard, ds_key_block  # noqa: E402

FREE_MEMORY = 0x01F800
FOLLOWUP_SETTING = "ts_pinpad_followup_pin"


class TsPinpadCard(TsCard):
    def __init__(self, no_sm_on_pin=False, fail_ds_change=False, product=None, **kw):
        super().__init__(**kw)
        self.no_sm_on_pin, self.fail_ds_change = no_sm_on_pin, fail_ds_change
        if product is not None:
            self.data_objects[0x0180] = product.ljust(10, b"\x00")
            self.data_objects[0x018A] = FREE_MEMORY.to_bytes(3, "big")
        if no_sm_on_pin:
            value = ts_card.settings().get(FOLLOWUP_SETTING, "")
            if len(value) != 8 or not value.isdigit():
                raise ValueError("%s: 8 digits expected in the settings file" % FOLLOWUP_SETTING)
            self.mf.add_pin(Pin(0x9D, value.encode(), 3))
            df1400 = self.mf.child(0x1400)
            main = df1400.child(0x8100)
            df1400.children.remove(main)
            data = bytes([0x20, 0x03 | 0x80, 0x01, 1, 1, 1]).ljust(32, b"\x00") + ds_key_block()
            df1400.add(EF(0x8100, data, update=NEVER))

    def cmd_verify(self, a):
        if self.no_sm_on_pin and a.p2 == 0x9A and a.secure:
            raise CardError(0x6982)
        return super().cmd_verify(a)

    def cmd_change_reference_data(self, a):
        if self.fail_ds_change and a.p2 == 0x9A:
            raise CardError(0x63C2)
        return super().cmd_change_reference_data(a)


def make_no_sm_pin_card():
    return TsPinpadCard(no_sm_on_pin=True, pin=E2E_PIN, puk=E2E_PUK)


def make_failing_ds_change_card():
    return TsPinpadCard(fail_ds_change=True, pin=E2E_PIN, puk=E2E_PUK)


def make_signature_applet_card():
    return TsPinpadCard(product=b"Vexon3", pin=E2E_PIN, puk=E2E_PUK)


if __name__ == "__main__":
    sys.exit(ts_card.main(sys.argv[1:]))
