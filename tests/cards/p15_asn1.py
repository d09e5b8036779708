"""PKCS#15 directory files described in ASN.1 (ISO/IEC 7816-15 / PKCS #15 v1.1) on
pyasn1: builds the directory files of test cards and reads card files back, independently
of the host's codec.

    python3 p15_asn1.py fixtures     one "name hex" line per fixture directory file
    python3 p15_asn1.py dump HEX KIND  the decoded entries of one file as JSON
"""

import json
import sys

from pyasn1.codec.der import decoder, encoder
from pyasn1.type import char, namedtype, tag, univ, useful


def _ctx(n, constructed=False):
    fmt = tag.tagFormatConstructed if constructed else tag.tagFormatSimple
    return tag.Tag(tag.tagClassContext, fmt, n)


def implicit(t, n, **kw):
    return t.subtype(implicitTag=_ctx(n), **kw)


def explicit(t, n):
    return t.subtype(explicitTag=_ctx(n, True))


class Path(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("path", univ.OctetString()),
        namedtype.OptionalNamedType("index", univ.Integer()),
        namedtype.OptionalNamedType("length", implicit(univ.Integer(), 0)))


class CommonObjectAttributes(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.OptionalNamedType("label", char.UTF8String()),
        namedtype.OptionalNamedType("flags", univ.BitString()),
        namedtype.OptionalNamedType("authId", univ.OctetString()),
        namedtype.OptionalNamedType("userConsent", univ.Integer()),
        namedtype.OptionalNamedType("accessControlRules", univ.SequenceOf(componentType=univ.Any())))


class CommonKeyAttributes(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("iD", univ.OctetString()),
        namedtype.NamedType("usage", univ.BitString()),
        namedtype.DefaultedNamedType("native", univ.Boolean(True)),
        namedtype.OptionalNamedType("accessFlags", univ.BitString()),
        namedtype.OptionalNamedType("keyReference", univ.Integer()),
        namedtype.OptionalNamedType("startDate", useful.GeneralizedTime()),
        namedtype.OptionalNamedType("endDate", implicit(useful.GeneralizedTime(), 0)))


class RSAKeyAttributes(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("value", Path()),
        namedtype.NamedType("modulusLength", univ.Integer()))


class KeyObject(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("common", CommonObjectAttributes()),
        namedtype.NamedType("classAttributes", CommonKeyAttributes()),
        namedtype.OptionalNamedType("subClassAttributes", univ.SequenceOf(
            componentType=univ.Any()).subtype(implicitTag=_ctx(0, True))),
        namedtype.NamedType("typeAttributes", explicit(RSAKeyAttributes(), 1)))


class CommonCertificateAttributes(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("iD", univ.OctetString()),
        namedtype.DefaultedNamedType("authority", univ.Boolean(False)))


class X509CertificateAttributes(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("value", Path()),
        namedtype.OptionalNamedType("subject", univ.Any()),
        namedtype.OptionalNamedType("issuer", univ.Any().subtype(implicitTag=_ctx(0, True))),
        namedtype.OptionalNamedType("serialNumber", univ.Integer()))


class CertObject(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("common", CommonObjectAttributes()),
        namedtype.NamedType("classAttributes", CommonCertificateAttributes()),
        namedtype.OptionalNamedType("subClassAttributes", explicit(univ.Null(), 0)),
        namedtype.NamedType("typeAttributes", explicit(X509CertificateAttributes(), 1)))


class CommonDataObjectAttributes(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.OptionalNamedType("applicationName", char.UTF8String()),
        namedtype.OptionalNamedType("applicationOID", univ.ObjectIdentifier()))


class DataObject(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("common", CommonObjectAttributes()),
        namedtype.NamedType("classAttributes", CommonDataObjectAttributes()),
        namedtype.OptionalNamedType("subClassAttributes", explicit(univ.Null(), 0)),
        namedtype.NamedType("typeAttributes", explicit(Path(), 1)))


class CommonAuthenticationObjectAttributes(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("authId", univ.OctetString()))


class PasswordAttributes(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("pwdFlags", univ.BitString()),
        namedtype.NamedType("pwdType", univ.Enumerated()),
        namedtype.NamedType("minLength", univ.Integer()),
        namedtype.NamedType("storedLength", univ.Integer()),
        namedtype.OptionalNamedType("maxLength", univ.Integer()),
        namedtype.OptionalNamedType("pwdReference", implicit(univ.Integer(), 0)),
        namedtype.OptionalNamedType("padChar", univ.OctetString()),
        namedtype.OptionalNamedType("lastPasswordChange", useful.GeneralizedTime()),
        namedtype.OptionalNamedType("path", Path()))


class PinObject(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("common", CommonObjectAttributes()),
        namedtype.NamedType("classAttributes", CommonAuthenticationObjectAttributes()),
        namedtype.NamedType("typeAttributes", explicit(PasswordAttributes(), 1)))


class UnusedSpace(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("path", Path()),
        namedtype.OptionalNamedType("authId", univ.OctetString()),
        namedtype.OptionalNamedType("keyReference", univ.Integer()))


KINDS = {"prkdf": KeyObject, "pukdf": KeyObject, "kci": KeyObject, "cdf": CertObject,
         "dodf": DataObject, "aodf": PinObject, "us": UnusedSpace}

PIN_FLAGS = ["case_sensitive", "is_local", "change_disabled", "unblock_disabled", "initialized",
             "needs_padding", "unblockingPin", "soPin", "disable_allowed", "integrity_protected",
             "confidentiality_protected", "exchangeRefData"]
USAGE = ["encrypt", "decrypt", "sign", "signRecover", "wrap", "unwrap", "verify", "verifyRecover",
         "derive", "nonRepudiation"]
ACCESS = ["sensitive", "extractable", "alwaysSensitive", "neverExtractable", "local"]


def bits(names, order):
    """A DER bit string (minimal: trailing zero bits dropped) with the named bits."""
    pos = [order.index(n) for n in names]
    n = max(pos) + 1 if pos else 0
    return univ.BitString(tuple(1 if i in pos else 0 for i in range(n)))


def path(p, index=None, length=None):
    v = Path()
    v["path"] = p
    if index is not None:
        v["index"] = index
    if length is not None:
        v["length"] = length
    return v


def common(label=None, flags=(), auth_id=None, user_consent=None):
    c = CommonObjectAttributes()
    if label is not None:
        c["label"] = label
    c["flags"] = bits(flags, ["private", "modifiable"])
    if auth_id is not None:
        c["authId"] = auth_id
    if user_consent is not None:
        c["userConsent"] = user_consent
    return c


def key_entry(label, key_id, usage, key_ref, bits_len, private=True, auth_id=b"\x81",
              access=(), user_consent=None, efid=b""):
    o = KeyObject()
    o["common"] = common(label, ["private", "modifiable"] if private else ["modifiable"],
                         auth_id if private else None, user_consent)
    ka = CommonKeyAttributes()
    ka["iD"] = key_id
    ka["usage"] = bits(usage, USAGE)
    if access:
        ka["accessFlags"] = bits(access, ACCESS)
    ka["keyReference"] = key_ref
    o["classAttributes"] = ka
    t = o["typeAttributes"]
    t["value"] = path(efid)
    t["modulusLength"] = bits_len
    return encoder.encode(o)


def cert_entry(label, cert_id, efid, index, length, authority=False):
    o = CertObject()
    o["common"] = common(label, ["modifiable"])
    ca = CommonCertificateAttributes()
    ca["iD"] = cert_id
    if authority:
        ca["authority"] = True
    o["classAttributes"] = ca
    o["subClassAttributes"] = explicit(univ.Null(""), 0)
    o["typeAttributes"]["value"] = path(efid, index, length)
    return encoder.encode(o)


def data_entry(label, app, efid, index, length, private=False, auth_id=b"\x81"):
    o = DataObject()
    o["common"] = common(label, ["private", "modifiable"] if private else ["modifiable"],
                         auth_id if private else None)
    da = CommonDataObjectAttributes()
    da["applicationName"] = app
    o["classAttributes"] = da
    o["subClassAttributes"] = explicit(univ.Null(""), 0)
    t = o["typeAttributes"]
    t["path"] = efid
    t["index"] = index
    t["length"] = length
    return encoder.encode(o)


def pin_entry(label, auth_id, flags, ref, stored=16, min_len=5, max_len=16, pad=b"\x00",
              extra_path=None):
    o = PinObject()
    o["common"] = common(label, ["private"])
    o["classAttributes"]["authId"] = auth_id
    t = o["typeAttributes"]
    t["pwdFlags"] = bits(flags, PIN_FLAGS)
    t["pwdType"] = 1
    t["minLength"] = min_len
    t["storedLength"] = stored
    t["maxLength"] = max_len
    t["pwdReference"] = ref
    t["padChar"] = pad
    if extra_path is not None:
        t["path"] = path(extra_path)
    return encoder.encode(o)


def us_block(efid, index, length, auth_id=b"\x81"):
    u = UnusedSpace()
    u["path"] = path(efid, index, length)
    u["authId"] = auth_id
    return encoder.encode(u)


def us_key(ref, auth_id=b"\x81"):
    u = UnusedSpace()
    u["path"] = path(b"")
    u["authId"] = auth_id
    u["keyReference"] = ref
    return encoder.encode(u)


def _field(v):
    if not v.isValue:
        return None
    if isinstance(v, char.UTF8String):
        return str(v)
    if isinstance(v, univ.BitString):
        return "".join(str(b) for b in v)
    if isinstance(v, (univ.Integer, univ.Boolean)):
        return int(v)
    if isinstance(v, univ.OctetString):
        return bytes(v).hex()
    if isinstance(v, univ.Any):
        return bytes(v).hex()
    if isinstance(v, univ.Null):
        return "null"
    if isinstance(v, (univ.Sequence, univ.SequenceOf)):
        if isinstance(v, univ.SequenceOf):
            return [_field(x) for x in v]
        return {k: _field(v[k]) for k in v.keys() if v[k].isValue}
    return str(v)


def decode_file(data, kind):
    """The entries of a directory file (zero tail ignored) as plain dicts; raises when
    the file holds anything that is not a valid entry of its kind."""
    out = []
    rest = bytes(data)
    while rest and rest[0] != 0:
        obj, rest = decoder.decode(rest, asn1Spec=KINDS[kind]())
        out.append(_field(obj))
    if any(rest):
        raise ValueError("%s: bytes after the zero tail" % kind)
    return out


def fixtures():
    """Directory files of a Gemalto Classic test card, and cases the codec must keep."""
    f = {}
    f["prkdf"] = (key_entry("Auth key", b"\x45\x01", ["decrypt", "sign", "signRecover", "unwrap"], 3, 1024,
                            access=["sensitive", "alwaysSensitive", "neverExtractable", "local"])
                  + key_entry("DS key", b"\x45\x02", ["sign", "nonRepudiation"], 5, 2048, user_consent=1))
    f["pukdf"] = (key_entry("Auth key", b"\x45\x01", ["encrypt", "wrap", "verify", "verifyRecover"], 3, 1024,
                            private=False, access=["extractable"])
                  + key_entry("DS key", b"\x45\x02", ["verify"], 5, 2048, private=False))
    f["cdf"] = (cert_entry("Auth cert", b"\x45\x01", b"\x3f\x00\x50\x00\x50\x40", 0, 700)
                + cert_entry("CA cert", b"\x45\x09", b"\x3f\x00\x50\x00\x50\x40", 700, 1300, authority=True))
    f["dodf"] = data_entry("note", "app", b"\x3f\x00\x50\x00\x50\x40", 2000, 40)
    f["aodf"] = (pin_entry("User PIN", b"\x81", ["initialized", "needs_padding", "is_local"], 0x81)
                 + pin_entry("PUK", b"\x82", ["initialized", "unblockingPin", "soPin"], 0x82,
                             extra_path=b"\x3f\x00\x50\x00"))
    f["us"] = (us_block(b"\x3f\x00\x50\x00\x50\x40", 2040, 1000)
               + us_block(b"\x3f\x00\x50\x00\x50\x50", 0, 768) + us_key(4) + us_key(6))
    f["kci"] = (key_entry("Auth key", b"\x45\x01", ["sign"], 3, 1024)
                + key_entry("DS key", b"\x45\x02", ["sign"], 5, 2048, user_consent=1))
    return f


if __name__ == "__main__":
    if sys.argv[1] == "fixtures":
        for name, data in fixtures().items():
            print(name, data.hex().upper())
    elif sys.argv[1] == "dump":
        print(json.dumps(decode_file(bytes.fromhex(sys.argv[2]), sys.argv[3])))
