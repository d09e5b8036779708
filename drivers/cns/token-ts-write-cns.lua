-- token-ts-write-cns: writing the CNS application of the InCard/TS token driver: the
-- CNS key (key object 1, public key records in 3F01), its certificate file and the
-- personal-data file.
local TS = require("token-ts-class")
local cardutil = require("cardutil")

local U = cardutil.fromhex
local char, rep = string.char, string.rep
local logline = TS.logline

local CERT_FILE, PDATA_FILE = "3F0011001101", "3F0011001102"

local function key_path(self)
  return self.cns_info.cns_key_prefix .. "3F01"
end

-- The public key records of the CNS key (record 1 modulus, record 2 exponent).
local function write_key_records(self, modulus, exponent)
  local hc = self.cns_hcard
  hc:select(U(key_path(self)))
  hc:update_record(1, 4, char(0x10, #modulus + 2, #modulus + 1, 0) .. modulus)
  hc:update_record(2, 4, char(0x11, #exponent + 2, #exponent + 1, 0) .. exponent)
end

local function key_known(self, modulus, exponent)
  local cns = self.cns_info
  cns.modulus, cns.pubexp, cns.key_valid, cns.cns_fs_valid = modulus, exponent, true, true
  self:cache_write(key_path(self) .. "rmod", modulus)
  self:cache_write(key_path(self) .. "rexp", exponent)
end

function TS:create_cns_pubkey()
  local cns = self.cns_info
  if self.userType ~= CKU.USER then return CKR.USER_NOT_LOGGED_IN end
  if cns.key_valid and cns.pub_handle then return CKR.OK, cns.pub_handle end
  logline("create_object_pubkey(): CNS Public Key cannot be imported before private key")
  return CKR.DEVICE_MEMORY
end

function TS:create_cns_privkey(template, values)
  if self.cns_info.key_valid then return CKR.DEVICE_MEMORY end
  local hc = self.cns_hcard
  local modulus = template[CKA.MODULUS]:gsub("^%z+", "")
  if #modulus ~= 128 then return CKR.ATTRIBUTE_VALUE_INVALID end
  hc:select(U(self.cns_info.cns_key_prefix))
  hc:change_rsa_bso(1, values.modulus, values.d)
  local e = template[CKA.PUBLIC_EXPONENT]:gsub("^%z+", "")
  write_key_records(self, modulus, e)
  key_known(self, modulus, e)
  local hpub, hpriv = self:add_cns_keys()
  if template[CKA.ID] then self.attributes[hpub][CKA.ID] = template[CKA.ID] end
  return CKR.OK, hpriv
end

function TS:create_cns_certificate(value)
  if self.userType ~= CKU.USER then return CKR.USER_NOT_LOGGED_IN end
  local hc = self.cns_hcard
  hc:select(U(CERT_FILE))
  hc:mupdate_binary(0, value)
  self.cns_info.cert_valid = true
  return CKR.OK, self:add_cns_cert()
end

function TS:create_cns_pdata(template)
  if self.userType ~= CKU.USER then return CKR.USER_NOT_LOGGED_IN end
  if self.cns_info.pdata_valid then return CKR.DEVICE_MEMORY end
  local value = template[CKA.VALUE]
  if type(value) ~= "string" or value == "" then value = "0\0" end
  local hc = self.cns_hcard
  hc:select(U(PDATA_FILE))
  hc:mupdate_binary(0, value)
  self.cns_info.pdata_valid = true
  return CKR.OK, self:add_cns_pdata()
end

--- On-card generation of the CNS key; (rv, modulus, exponent).
function TS:generate_cns_key(limit)
  if self.cns_info.key_valid then return CKR.DEVICE_MEMORY end
  local hc = self.cns_hcard
  local path = U(key_path(self))
  local rv, m, e = self:generate_until_long(limit, "CNS ", function()
    hc:select(path)
    hc:generate_key_pair(1, "\63\1", 0)
    return hc:read_public_key(path)
  end)
  if rv ~= CKR.OK then return rv end
  key_known(self, m, e)
  return CKR.OK, m, e
end

--- Destroys a CNS object: the certificate and personal data are blanked, the key's
--- public records overwritten; the public key alone stays.
function TS:destroy_cns_object(obj)
  local hc, class = self.cns_hcard, TS.class_of(obj)
  local cns = self.cns_info
  if class == CKO.CERTIFICATE then
    hc:select(U(CERT_FILE))
    hc:update_binary(0, rep("\0", 16))
    cns.cert_valid = false
  elseif class == CKO.DATA then
    hc:select(U(PDATA_FILE))
    hc:update_binary(0, "\0")
    cns.pdata_valid = false
  elseif class == CKO.PRIVATE_KEY then
    hc:select(U(key_path(self)))
    hc:update_record(1, 4, "\16\130" .. rep("\255", 130))
    hc:update_record(2, 4, "\17\5" .. rep("\255", 5))
    cns.key_valid, cns.modulus, cns.pubexp = false, nil, nil
  elseif class ~= CKO.PUBLIC_KEY then
    return CKR.FUNCTION_FAILED
  end
  return CKR.OK
end

return TS
