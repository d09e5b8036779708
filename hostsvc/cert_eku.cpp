// The extended-key-usage list of an X.509 certificate, read from its DER.
//
// RFC 5280 4.1: Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm,
// signatureValue }; TBSCertificate ::= SEQUENCE { [0] version OPTIONAL, serialNumber,
// signature, issuer, validity, subject, subjectPublicKeyInfo, [1] issuerUniqueID
// OPTIONAL, [2] subjectUniqueID OPTIONAL, [3] extensions OPTIONAL }.
// RFC 5280 4.2.1.12: id-ce-extKeyUsage (2.5.29.37), ExtKeyUsageSyntax ::= SEQUENCE
// SIZE (1..MAX) OF KeyPurposeId.
#include <cstring>

#include "hostsvc/w32_internal.h"

namespace w32 {
namespace {

struct Tlv {
  unsigned tag = 0;
  const unsigned char* body = nullptr;
  size_t len = 0;
};

// Reads one TLV (single-byte tags, definite lengths) from [*p, end).
bool next(const unsigned char** p, const unsigned char* end, Tlv* out) {
  const unsigned char* q = *p;
  if (end - q < 2) return false;
  out->tag = *q++;
  if ((out->tag & 0x1F) == 0x1F) return false;
  size_t len = *q++;
  if (len & 0x80) {
    size_t k = len & 0x7F;
    if (k == 0 || k > 4 || static_cast<size_t>(end - q) < k) return false;
    len = 0;
    while (k--) len = len << 8 | *q++;
  }
  if (static_cast<size_t>(end - q) < len) return false;
  out->body = q;
  out->len = len;
  *p = q + len;
  return true;
}

const unsigned char kEkuOid[] = {0x55, 0x1D, 0x25};  // 2.5.29.37

}  // namespace

bool cert_lists_usage(const unsigned char* der, size_t len, const unsigned char* oid, size_t oid_len,
                      bool* has_list) {
  *has_list = false;
  const unsigned char* p = der;
  Tlv cert, tbs, t;
  if (!next(&p, der + len, &cert) || cert.tag != 0x30) return false;
  p = cert.body;
  if (!next(&p, cert.body + cert.len, &tbs) || tbs.tag != 0x30) return false;
  p = tbs.body;
  const unsigned char* end = tbs.body + tbs.len;
  Tlv exts;
  bool found_exts = false;
  while (p < end) {
    if (!next(&p, end, &t)) return false;
    if (t.tag == 0xA3) {
      exts = t;
      found_exts = true;
    }
  }
  if (!found_exts) return false;
  p = exts.body;
  Tlv seq;
  if (!next(&p, exts.body + exts.len, &seq) || seq.tag != 0x30) return false;
  p = seq.body;
  end = seq.body + seq.len;
  while (p < end) {
    Tlv ext, id, v;
    if (!next(&p, end, &ext) || ext.tag != 0x30) return false;
    const unsigned char* q = ext.body;
    const unsigned char* qend = ext.body + ext.len;
    if (!next(&q, qend, &id) || id.tag != 0x06) return false;
    if (id.len != sizeof kEkuOid || std::memcmp(id.body, kEkuOid, sizeof kEkuOid) != 0) continue;
    if (!next(&q, qend, &v)) return false;
    if (v.tag == 0x01 && !next(&q, qend, &v)) return false;  // critical flag
    if (v.tag != 0x04) return false;
    const unsigned char* r = v.body;
    Tlv list, purpose;
    if (!next(&r, v.body + v.len, &list) || list.tag != 0x30) return false;
    *has_list = true;
    r = list.body;
    while (r < list.body + list.len) {
      if (!next(&r, list.body + list.len, &purpose)) return false;
      if (purpose.tag == 0x06 && purpose.len == oid_len && std::memcmp(purpose.body, oid, oid_len) == 0)
        return true;
    }
    return false;
  }
  return false;
}

}  // namespace w32
