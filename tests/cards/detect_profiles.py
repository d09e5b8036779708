"""Card profiles for the detection table: each answers what one detection probe looks
for (its ATR, the applications it selects, the files of the CNS file table) and nothing
else, so the probe chain names it exactly as that family.

A profile is a ProfileCard with
  atr       bytes
  files     paths from the MF as hex text ("3F0010001003"); inner levels become DFs
  apps      {AID hex: [child EF fids or (fid, sfi, data)]} application DFs under the MF
  data      GET DATA objects {(P1 << 8) | P2: bytes}
  exact     AIDs select only by their full name (no partial selection)

Use `pcscd_fixture.py ... --card 0=tests/cards/detect_profiles.py:<name>` or
`ctl insert 0 tests/cards/detect_profiles.py:<name>`; PROFILES lists the names.
"""

from simcore import DF, EF, Card, make_atr


def with_tck(atr_hex):
    """The ATR with its check byte recomputed (T=1 ATRs carry one)."""
    body = bytes.fromhex(atr_hex)[1:-1]
    tck = 0
    for b in body:
        tck ^= b
    return b"\x3B" + body + bytes((tck,))


class ProfileCard(Card):
    def __init__(self, atr=None, files=(), apps=None, data=None, exact=False):
        mf = DF(0x3F00)
        for path in files:
            fids = [int(path[i:i + 4], 16) for i in range(0, len(path), 4)]
            node = mf
            for i, fid in enumerate(fids[1:]):
                last = i == len(fids) - 2
                child = node.child(fid)
                if child is None:
                    child = node.add(EF(fid, b"\x00" * 16) if last else DF(fid))
                node = child
        for n, (aid, children) in enumerate((apps or {}).items()):
            df = DF(0x7A00 + n, name=bytes.fromhex(aid))
            for c in children:
                if isinstance(c, tuple):
                    fid, sfi, content = c
                    df.add(EF(fid, content, sfi=sfi))
                elif isinstance(c, str):
                    df.add(DF(int(c, 16)))
                else:
                    df.add(EF(c, b"\x00" * 16))
            mf.add(df)
        self.exact = exact
        super().__init__(mf=mf, atr=atr if atr is not None else make_atr(b"TAVOPROF"),
                         data_objects=data or {})

    def _aid_lookup(self, name, next_occurrence):
        if self.exact:
            for node in self.mf.walk():
                if isinstance(node, DF) and node.name == name:
                    return node
            return None
        return super()._aid_lookup(name, next_occurrence)


CNS_EF = "3F0010001003"
PLAIN_ATR = make_atr(b"TAVOPROF")
OBERTHUR_V1 = "A0000000770103000610000000000002"
OBERTHUR_V2 = "A000000077010800071000FE00000900"
# A 25-byte ATR whose 13th byte is 09 (PIN-pad readers' InCard cards).
PINPAD_ATR = with_tck("3BFF1800008131FE45006B05092000012101434E5310318000")

# AIDs the detection probes select through the card classes: the classes' own for the
# families whose class is in the build (SecureSIM, ACx CNS), otherwise what the detection
# spec's test doubles send.
GEMALTO_P15 = "E828BD080F0147656D20503135"
P15_AID = "A000000063504B43532D3135"
EIDA_P15 = "A000000063504B43532D3135"
ACX_CNS = "A000000530000B104001021A"
ACX_IAS = "A000000530455349474E"
ITTELECOM_AID = "F000005449FFF0FF3959480500202601"
COSMOX_MAIN = "E828BD080FD2500000044164617000"
COSMOX_GENERIC = "E828BD080FD25047656E65726963"


def _piv():
    import piv_card
    return piv_card


def _p(**kw):
    return lambda: ProfileCard(**kw)


PROFILES = {
    # CNS family, through the file table and the generic applets
    "cns": _p(files=[CNS_EF]),
    "cns_pinpad_atr": _p(atr=PINPAD_ATR, files=[CNS_EF]),
    "incard_legacy_applet": _p(apps={"A00000009501004D00000001": []}, exact=True),
    "incard_files": _p(files=[CNS_EF, "3F0014008100"]),
    "ds_incard": _p(files=["3F008100"]),
    "oberthur": _p(apps={OBERTHUR_V1: []}, files=[CNS_EF, "3F0014009002"]),
    "oberthur_postecom": _p(atr=bytes.fromhex("3BFF1800008131FE45006B05052000012101434E5310318079"),
                            apps={OBERTHUR_V2: []}, files=["3F0010001010", "3F0014009002"]),
    "cns_athena": _p(files=[CNS_EF, "3F0014007100"]),
    "cns_gemalto": _p(files=[CNS_EF, "3F0014009101"]),
    "cmd_milcard": _p(files=["3F0012001400C000", CNS_EF]),
    "cmg": _p(files=["3F0012001F073F01", "3F001400150124002401", CNS_EF]),
    "cardos44": _p(apps={"05040200": [0x0001]}),
    # other families
    # PIV cards: the simulator's plain card and the maker's (secure channel) card
    "piv": lambda: _piv().PivCard(),
    "piv_maker": lambda: _piv().PivCard(maker=True),
    "quilvane": _p(atr=make_atr(b"QVL1CARD"), data={0x0100: b"QVL1"}, files=["3F0050110001"]),
    "quilvane_foreign_data": _p(atr=make_atr(b"QVL1CARD"), data={0x0100: b"XXXX"},
                                files=["3F0050110001"]),
    "arjo": _p(apps={P15_AID: []}),
    "cie3": _p(apps={"A0000000308000000009816001": [(0x1001, 0x1C, b"\x30\x82\x01\x00" + b"\x00" * 60)]}),
    "iasecc": _p(atr=with_tck("3BBD96008131FE4580F9A00000007701080007900000")),
    "inside": _p(atr=bytes.fromhex("3B9F11108076656C6D6F7220312E303020202020")),
    "siae": _p(atr=bytes.fromhex("3BFB1100FF81318055006802001010534941450004")),
    "nxpias": _p(atr=bytes.fromhex("3BDC18FF8191FE1FC38073C821136605036351000250")),
    "nxpcdlite": _p(atr=bytes.fromhex("3BFF9400008131FE45006B150C0302010101434E53103180ED")),
    "gemalto_classic": _p(apps={GEMALTO_P15: [0x0001]}),
    "aet_startcos": _p(apps={P15_AID: [0x4601, 0x4400]}),
    "eida": _p(apps={EIDA_P15: [0x0003]}),
    # the SIM applet's third AID, then its DFs 7F30 and 5FFF
    "it_telecom": _p(apps={ITTELECOM_AID: ["7F30", "5FFF"]}, exact=True),
    "dni_peru": _p(files=["3F0050153402"]),
    "idacosmox": _p(atr=bytes.fromhex("3BDF96008131FE4580738421E0574D44415F415350810176"),
                    apps={COSMOX_MAIN: []}),
    "acxcns": _p(atr=bytes.fromhex("3B8580018073C821100E"), apps={ACX_CNS: [], ACX_IAS: []}),
    "unknown": _p(),
}

for _name, _make in PROFILES.items():
    globals()[_name] = _make


def make_card():
    return PROFILES["cns"]()
