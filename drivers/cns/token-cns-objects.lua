-- Object templates of the CNS and DS applications: attribute dictionaries (packed
-- values) plus the driver's private fields. `populate` is the reader the driver
-- gives for the lazy attributes: it fills them on first use.
local M = {}

local TRUE, FALSE = eCK.BBOOL(true), eCK.BBOOL(false)

-- Attributes that hold key material: never readable (-1).
local PRIVATE_PARTS = { "PRIVATE_EXPONENT", "PRIME_1", "PRIME_2", "EXPONENT_1", "EXPONENT_2", "COEFFICIENT" }

local function base(class, label, id)
  return {
    [CKA.CLASS] = eCK.ULONG(class), [CKA.TOKEN] = TRUE, [CKA.START_DATE] = "", [CKA.END_DATE] = "",
    [CKA.LABEL] = label, [CKA.ID] = id,
  }
end

local function cert(populate, label, id, always_auth)
  local o = base(CKO.CERTIFICATE, label, id)
  o[CKA.PRIVATE], o[CKA.MODIFIABLE] = FALSE, FALSE
  o[CKA.CERTIFICATE_TYPE] = eCK.ULONG(CKC and CKC.X_509 or 0)
  o[CKA.TRUSTED] = TRUE
  o[CKA.CERTIFICATE_CATEGORY] = eCK.ULONG(1)
  o[CKA.SUBJECT], o[CKA.ISSUER], o[CKA.SERIAL_NUMBER], o[CKA.VALUE] = populate, populate, populate, populate
  o[CKA.URL], o[CKA.HASH_OF_SUBJECT_PUBLIC_KEY], o[CKA.HASH_OF_ISSUER_PUBLIC_KEY] = "", "", ""
  o[CKA.JAVA_MIDP_SECURITY_DOMAIN] = eCK.ULONG(0)
  o[CKA.ALWAYS_AUTHENTICATE] = always_auth and TRUE or FALSE
  return o
end

local function pubkey(populate, label, id, always_auth)
  local o = base(CKO.PUBLIC_KEY, label, id)
  o[CKA.PRIVATE], o[CKA.MODIFIABLE] = FALSE, FALSE
  o[CKA.KEY_TYPE] = eCK.ULONG(CKK.RSA)
  o[CKA.DERIVE], o[CKA.LOCAL] = FALSE, FALSE
  o[CKA.KEY_GEN_MECHANISM] = eCK.ULONG(CKM.RSA_PKCS_KEY_PAIR_GEN)
  o[CKA.SUBJECT] = ""
  o[CKA.ENCRYPT], o[CKA.VERIFY], o[CKA.VERIFY_RECOVER], o[CKA.WRAP] = TRUE, TRUE, FALSE, FALSE
  o[CKA.TRUSTED] = TRUE
  o[CKA.MODULUS], o[CKA.MODULUS_BITS], o[CKA.PUBLIC_EXPONENT] = populate, populate, populate
  o[CKA.ALWAYS_AUTHENTICATE] = always_auth and TRUE or FALSE
  return o
end

local function privkey(populate, label, id, always_auth)
  local o = base(CKO.PRIVATE_KEY, label, id)
  o[CKA.PRIVATE], o[CKA.MODIFIABLE] = TRUE, FALSE
  o[CKA.KEY_TYPE] = eCK.ULONG(CKK.RSA)
  o[CKA.DERIVE], o[CKA.LOCAL] = FALSE, FALSE
  o[CKA.KEY_GEN_MECHANISM] = eCK.ULONG(CKM.RSA_PKCS_KEY_PAIR_GEN)
  o[CKA.SUBJECT] = ""
  o[CKA.SENSITIVE], o[CKA.DECRYPT], o[CKA.SIGN], o[CKA.SIGN_RECOVER] = TRUE, TRUE, TRUE, FALSE
  o[CKA.UNWRAP], o[CKA.EXTRACTABLE] = FALSE, FALSE
  o[CKA.ALWAYS_SENSITIVE], o[CKA.NEVER_EXTRACTABLE], o[CKA.WRAP_WITH_TRUSTED] = TRUE, TRUE, FALSE
  o[CKA.ALWAYS_AUTHENTICATE] = always_auth and TRUE or FALSE
  o[CKA.MODULUS], o[CKA.PUBLIC_EXPONENT] = populate, populate
  for _, name in ipairs(PRIVATE_PARTS) do
    o[CKA[name]] = -1
  end
  return o
end

function M.GetCNSCertTemplate(populate)
  local o = cert(populate, "CNS0", "CNS0", false)
  o.path = "11001101"
  return o
end

function M.GetCNSPubKeyTemplate(populate)
  local o = pubkey(populate, "CNS0", "CNS0", false)
  o.path = "3F01"
  return o
end

function M.GetCNSPrivKeyTemplate(populate)
  local o = privkey(populate, "CNS0", "CNS0", false)
  o.path, o.kid, o.pso_dec, o.related_public_key, o.key_bits = "", 1, true, "3F01", 1024
  o.broadcast_sign_message = "WM_CNS_SIGN"
  return o
end

function M.GetCNSPDATATemplate(populate)
  local o = base(CKO.DATA, "PDATA", nil)
  o[CKA.ID] = nil
  o[CKA.PRIVATE], o[CKA.MODIFIABLE] = FALSE, TRUE
  o[CKA.APPLICATION], o[CKA.OBJECT_ID] = "PDATA", "PDATA"
  o[CKA.VALUE] = populate
  o.path = "11001102"
  return o
end

function M.GetDSCertTemplate(populate, i)
  return cert(populate, "DS User Certificate" .. i, "DS" .. i, true)
end

function M.GetDSPubKeyTemplate(populate, i)
  return pubkey(populate, "DS User Public Key" .. i, "DS" .. i, true)
end

function M.GetDSPrivKeyTemplate(populate, i)
  local o = privkey(populate, "DS User Private Key " .. i, "DS" .. i, true)
  o[CKA.LOCAL], o[CKA.DECRYPT] = TRUE, FALSE
  return o
end

return M
