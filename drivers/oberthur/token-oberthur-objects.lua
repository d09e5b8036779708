-- Object templates of the DS objects of Oberthur cards: attribute dictionaries (packed
-- values); `populate` is the driver's reader for the lazy attributes, -1 marks an
-- attribute that can never be read. Each call gives a new table.
local M = {}

local TRUE, FALSE = eCK.BBOOL(true), eCK.BBOOL(false)

local function with(o, populate, names)
  for _, name in ipairs(names) do
    o[CKA[name]] = populate
  end
  return o
end
M.with_lazy = with

function M.GetDSCertTemplate(populate)
  return with({
    [CKA.CLASS] = eCK.ULONG(CKO.CERTIFICATE), [CKA.TOKEN] = TRUE, [CKA.PRIVATE] = FALSE,
    [CKA.CERTIFICATE_TYPE] = eCK.ULONG(CKC and CKC.X_509 or 0), [CKA.CERTIFICATE_CATEGORY] = eCK.ULONG(1),
    [CKA.START_DATE] = "", [CKA.END_DATE] = "", [CKA.URL] = "", [CKA.HASH_OF_SUBJECT_PUBLIC_KEY] = "",
    [CKA.HASH_OF_ISSUER_PUBLIC_KEY] = "", [CKA.JAVA_MIDP_SECURITY_DOMAIN] = eCK.ULONG(0),
  }, populate, { "MODIFIABLE", "DESTROYABLE", "LABEL", "TRUSTED", "SUBJECT", "ID", "ISSUER", "SERIAL_NUMBER",
                 "VALUE" })
end

function M.GetDSPubKeyTemplate(populate)
  return with({
    [CKA.CLASS] = eCK.ULONG(CKO.PUBLIC_KEY), [CKA.TOKEN] = TRUE, [CKA.PRIVATE] = FALSE,
    [CKA.KEY_TYPE] = eCK.ULONG(CKK.RSA), [CKA.DERIVE] = FALSE,
    [CKA.KEY_GEN_MECHANISM] = eCK.ULONG(CKM.RSA_PKCS_KEY_PAIR_GEN),
  }, populate, { "MODIFIABLE", "DESTROYABLE", "LABEL", "ID", "START_DATE", "END_DATE", "LOCAL", "SUBJECT",
                 "ENCRYPT", "VERIFY", "VERIFY_RECOVER", "WRAP", "TRUSTED", "MODULUS", "MODULUS_BITS",
                 "PUBLIC_EXPONENT" })
end

function M.GetDSPrivKeyTemplate(populate)
  local o = with({
    [CKA.CLASS] = eCK.ULONG(CKO.PRIVATE_KEY), [CKA.TOKEN] = TRUE, [CKA.PRIVATE] = TRUE,
    [CKA.KEY_TYPE] = eCK.ULONG(CKK.RSA), [CKA.DERIVE] = FALSE,
    [CKA.KEY_GEN_MECHANISM] = eCK.ULONG(CKM.RSA_PKCS_KEY_PAIR_GEN), [CKA.SENSITIVE] = TRUE,
    [CKA.EXTRACTABLE] = FALSE, [CKA.ALWAYS_SENSITIVE] = TRUE, [CKA.NEVER_EXTRACTABLE] = TRUE,
    [CKA.WRAP_WITH_TRUSTED] = FALSE, [CKA.ALWAYS_AUTHENTICATE] = FALSE,
  }, populate, { "MODIFIABLE", "DESTROYABLE", "LABEL", "ID", "START_DATE", "END_DATE", "LOCAL", "SUBJECT",
                 "DECRYPT", "SIGN", "SIGN_RECOVER", "UNWRAP", "MODULUS", "PUBLIC_EXPONENT" })
  for _, name in ipairs({ "PRIVATE_EXPONENT", "PRIME_1", "PRIME_2", "EXPONENT_1", "EXPONENT_2", "COEFFICIENT" }) do
    o[CKA[name]] = -1
  end
  return o
end

function M.GetDSDataTemplate(populate)
  return with({ [CKA.CLASS] = eCK.ULONG(CKO.DATA), [CKA.TOKEN] = TRUE }, populate,
              { "PRIVATE", "MODIFIABLE", "DESTROYABLE", "LABEL", "APPLICATION", "OBJECT_ID", "VALUE" })
end

return M
