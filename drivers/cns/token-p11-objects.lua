-- Default attribute sets of objects on the full-PKCS#11 file system: attribute
-- dictionaries (packed values) whose lazy attributes hold the reader the driver gives
-- (`populate`); a created object takes these for what its template leaves out.
local M = {}

local TRUE, FALSE = eCK.BBOOL(true), eCK.BBOOL(false)

local PRIVATE_PARTS = { "PRIVATE_EXPONENT", "PRIME_1", "PRIME_2", "EXPONENT_1", "EXPONENT_2", "COEFFICIENT" }

local function base(class, populate)
  return {
    [CKA.CLASS] = eCK.ULONG(class), [CKA.TOKEN] = TRUE, [CKA.START_DATE] = "", [CKA.END_DATE] = "",
    [CKA.PRIVATE] = FALSE, [CKA.MODIFIABLE] = TRUE, [CKA.LABEL] = populate,
  }
end

function M.GetP11CertTemplate(populate)
  local o = base(CKO.CERTIFICATE, populate)
  o[CKA.CERTIFICATE_TYPE] = eCK.ULONG(CKC and CKC.X_509 or 0)
  o[CKA.TRUSTED] = TRUE
  o[CKA.CERTIFICATE_CATEGORY] = eCK.ULONG(1)
  for _, a in ipairs({ "SUBJECT", "ID", "ISSUER", "SERIAL_NUMBER", "VALUE" }) do
    o[CKA[a]] = populate
  end
  o[CKA.URL], o[CKA.HASH_OF_SUBJECT_PUBLIC_KEY], o[CKA.HASH_OF_ISSUER_PUBLIC_KEY] = "", "", ""
  o[CKA.JAVA_MIDP_SECURITY_DOMAIN] = eCK.ULONG(0)
  return o
end

local function rsa_key(class, populate)
  local o = base(class, populate)
  o[CKA.ID] = populate
  o[CKA.KEY_TYPE] = eCK.ULONG(CKK.RSA)
  o[CKA.DERIVE] = FALSE
  o[CKA.KEY_GEN_MECHANISM] = eCK.ULONG(CKM.RSA_PKCS_KEY_PAIR_GEN)
  o[CKA.SUBJECT] = ""
  o[CKA.MODULUS], o[CKA.MODULUS_BITS], o[CKA.PUBLIC_EXPONENT] = populate, populate, populate
  return o
end

function M.GetP11PubKeyTemplate(populate)
  local o = rsa_key(CKO.PUBLIC_KEY, populate)
  o[CKA.LOCAL] = FALSE
  o[CKA.ENCRYPT], o[CKA.VERIFY], o[CKA.VERIFY_RECOVER], o[CKA.WRAP] = TRUE, TRUE, FALSE, FALSE
  o[CKA.TRUSTED] = TRUE
  return o
end

function M.GetP11PrivKeyTemplate(populate)
  local o = rsa_key(CKO.PRIVATE_KEY, populate)
  o[CKA.PRIVATE], o[CKA.LOCAL] = TRUE, TRUE
  o[CKA.SENSITIVE], o[CKA.DECRYPT], o[CKA.SIGN], o[CKA.SIGN_RECOVER] = TRUE, TRUE, TRUE, FALSE
  o[CKA.UNWRAP], o[CKA.EXTRACTABLE] = FALSE, FALSE
  o[CKA.ALWAYS_SENSITIVE], o[CKA.NEVER_EXTRACTABLE], o[CKA.WRAP_WITH_TRUSTED] = TRUE, TRUE, FALSE
  o[CKA.ALWAYS_AUTHENTICATE] = FALSE
  for _, name in ipairs(PRIVATE_PARTS) do
    o[CKA[name]] = -1
  end
  return o
end

function M.GetP11DataTemplate(populate)
  local o = base(CKO.DATA, populate)
  o[CKA.VALUE], o[CKA.APPLICATION], o[CKA.OBJECT_ID] = populate, populate, populate
  return o
end

return M
