-- Token driver of "CNS ACx2025" cards: one certificate and its 2048-bit signature key in
-- the IAS application, read and sign only. The card pads: PKCS#1 v1.5 through
-- INTERNAL AUTHENTICATE, PSS (SHA-256) through PSO HASH and PSO COMPUTE DIGITAL
-- SIGNATURE. The card class `Smartcard` is a field of the module (detection uses it).
local cardutil = require("cardutil")
local objects = require("token-cns-objects")
local small = require("token-small")
local utility = require("utility")
local rsa = require("rsa")
local der = require("der")

local U, H = cardutil.fromhex, cardutil.tohex
local u8, u16 = cardutil.u8, cardutil.u16
local logline = require("CnsSmartcardCommon").logline

---------------------------------------------------------------- card class

local Smartcard = {
  MAX_TRANSMIT_BUFFER_SIZE = 120,
  _select_aid_CNS = U("00A404000CA000000530000B104001021AE7"),
  _select_aid_IAS = U("00A404000AA000000530455349474EE7"),
}
Smartcard.__index = Smartcard

function Smartcard.new(card) return setmetatable({ card = card }, Smartcard) end

--- The card error text of the family.
function Smartcard.SmartcardError(msg, sw) return cardutil.error_text(msg, sw) end

Smartcard.transmit = small.card_transmit

function Smartcard:begin_transaction() self.card:begintransaction() end
function Smartcard:end_transaction() self.card:endtransaction() end

Smartcard.valid = small.card_valid("Smartcard")

-- Sends `apdu`; anything but 9000 raises the card error `what`.
local function must(self, apdu, what)
  local resp = self:transmit(apdu)
  if resp:sub(-2) ~= "\144\0" then cardutil.raise(what, resp:sub(-2)) end
  return resp:sub(1, -3)
end

function Smartcard:select_aid_CNS() must(self, self._select_aid_CNS, "select CNS application error") end
function Smartcard:select_aid_IAS() must(self, self._select_aid_IAS, "select IAS application error") end
function Smartcard:select_MF() must(self, U("00A4000000"), "select MF error") end
function Smartcard:select_DA01() must(self, U("00A4010C02DA01"), "select DA01 error") end

function Smartcard:get_sn()
  self:select_aid_IAS()
  if self:transmit(U("00A4090002D00300")):sub(-2) ~= "\144\0" then return nil end
  local resp = self:transmit(U("00B0000208"))
  if resp:sub(-2) ~= "\144\0" then return nil end
  return H(resp:sub(1, -3))
end

function Smartcard:read_binary(offset, size)
  local resp = self:transmit("\0\176" .. u16(offset) .. u8(size))
  local sw = resp:sub(-2)
  if sw ~= "\144\0" and sw ~= "\98\130" and sw ~= "\107\0" then cardutil.raise("read_binary Error", sw) end
  return resp:sub(1, -3)
end

--- `size` bytes from `offset` in pieces; size -1 reads until an empty answer.
function Smartcard:mread_binary(offset, size)
  local parts, chunk = {}, self.MAX_TRANSMIT_BUFFER_SIZE
  while size ~= 0 do
    local n = size < 0 and chunk or math.min(size, chunk)
    local d = self:read_binary(offset, n)
    if d == "" then break end
    parts[#parts + 1] = d
    offset = offset + #d
    if size > 0 then size = size - #d end
  end
  return table.concat(parts)
end

function Smartcard:get_certificate()
  self:select_aid_IAS()
  if self:transmit(U("00A4090004DA01C00100")):sub(-2) ~= "\144\0" then return nil end
  return self:mread_binary(0, -1)
end

function Smartcard:get_pin_puk_status(max)
  max = max or 3
  local sw = self:transmit(U("0020008100")):sub(-2)
  local n = max
  if sw:byte(1) == 0x63 and sw:byte(2) >= 0xC0 then n = sw:byte(2) - 0xC0
  elseif sw == "\105\131" or sw == "\105\132" then n = 0 end
  return n, max, n, max
end

function Smartcard.pad_pin(pin)
  return (pin .. string.rep("\255", 8)):sub(1, 8)
end

function Smartcard:verify_pin(pin)
  local sw = self:transmit(U("0020008108") .. Smartcard.pad_pin(pin)):sub(-2)
  if sw == "\144\0" then return 0 end
  if sw:byte(1) == 0x63 then return 1 end
  if sw == "\105\131" then return 2 end
  cardutil.raise("verify PIN error", sw)
end

local function key_path(self)
  self:select_aid_IAS()
  self:select_MF()
  self:select_DA01()
end

function Smartcard:rsa_internal_auth(data)
  key_path(self)
  must(self, U("002241A406800102840181"), "MSE SET error")
  return must(self, "\0\136\0\0" .. u8(#data) .. data .. "\0", "internal authenticate error")
end

function Smartcard:rsa_pss(hash)
  key_path(self)
  must(self, U("002241AA03800140"), "MSE SET error")
  must(self, U("002241B606800145840181"), "MSE SET error")
  must(self, U("002A90A0229020") .. hash .. "\0", "PSO HASH error")
  return must(self, U("002A9E9A00"), "PSO CDS error")
end

function Smartcard:change_pin()
  logline("change_pin unsupported")
  return CKR.FUNCTION_FAILED
end

function Smartcard:unlock_card()
  logline("unlock_card unsupported")
  return CKR.FUNCTION_FAILED
end

---------------------------------------------------------------- the driver

local ACX = small.class("acxcns", "cns_hcard")
ACX.capabilities = { private_attributes_readable = false, always_authenticate_on_cert = false }
ACX.log_prefix = "token-acx-cns"

local M = { name = ACX.name, mt = ACX, class = ACX, Smartcard = Smartcard }

function M.new(fields) return setmetatable(fields or {}, ACX) end

local PREFIX = "token-acx-cns:sign_buffer(): "

function ACX:initialize(cfg)
  self.cns_hcard = Smartcard.new(self.hcard)
  local mech = CKF.HW
  self.mechanisms = {
    [CKM.RSA_PKCS_KEY_PAIR_GEN] = { ulMinKeySize = 2048, ulMaxKeySize = 2048, flags = mech + CKF.GENERATE_KEY_PAIR },
    [CKM.RSA_PKCS] = { ulMinKeySize = 2048, ulMaxKeySize = 2048, flags = mech + CKF.DECRYPT + CKF.SIGN },
    [CKM.RSA_PKCS_PSS] = { ulMinKeySize = 2048, ulMaxKeySize = 2048, flags = mech + CKF.SIGN + CKF.EXTENSION },
    [CKM.RSA_X_509] = { ulMinKeySize = 2048, ulMaxKeySize = 2048, flags = mech + CKF.DECRYPT + CKF.SIGN },
  }
  self.cfg = small.config(cfg, "acxproc")
  self.cns_hcard:select_aid_IAS()
  self:get_info()
  if self._cache_id == nil then self:flush_cache() end
  return CKR.OK
end

function ACX:finalize()
  logline("token-acx-cns:finalize()")
  self:unverify_pin()
  utility.forget_token_changed(self, "cache")
end

function ACX:build_info()
  local info = small.base_info {
    label = "CNS ACx2025", manufacturerID = "NXP", model = "CNS ACx2025", ulMinPinLen = 6, ulMaxPinLen = 8,
    ulTotalPublicMemory = 0x1F400, ulTotalPrivateMemory = 0x1F400,
  }
  local ok, sn = pcall(self.cns_hcard.get_sn, self.cns_hcard)
  if ok and sn then info.serialNumber, info.label = sn, "CNS-" .. sn end
  self:_update_retry_counters(info)
  return info
end

function ACX:_update_retry_counters(info)
  info = info or self.info
  if not info then return end
  local ok, err = pcall(function()
    local pin, max = self.cns_hcard:get_pin_puk_status(3)
    small.set_counters(info, pin, max)
    info.pukRetry, info.pukRetryMax = pin, max
  end)
  if not ok then logline("get_pin_puk_status() error:", tostring(err)) end
end

function ACX:add_objects()
  local ok, raw = pcall(self.cns_hcard.get_certificate, self.cns_hcard)
  if not ok or raw == nil then return end
  if raw:sub(1, 2) == "\48\130" and #raw >= 4 then raw = raw:sub(1, 4 + cardutil.num(raw:sub(3, 4))) end
  local pok, cert = pcall(der.parse_x509cer, raw)
  if not pok or type(cert) ~= "table" then
    logline("token-acx-cns: the certificate does not parse, no objects")
    return
  end
  local c = objects.GetCNSCertTemplate(nil)
  c[CKA.LABEL], c[CKA.ID], c.path = "CNS1", "CNS1", nil
  small.set_certificate(c, raw)
  local m, e = cert.modulus, cert.pubexp
  local k = objects.GetCNSPrivKeyTemplate(nil)
  k[CKA.LABEL], k[CKA.ID], k.path, k.kid, k.pso_dec, k.related_public_key = "CNS1", "CNS1", nil, 0x81, false, nil
  k.broadcast_sign_message = nil
  k[CKA.LOCAL], k[CKA.ALWAYS_AUTHENTICATE] = eCK.BBOOL(true), eCK.BBOOL(true)
  k[CKA.SIGN], k[CKA.DECRYPT] = eCK.BBOOL(true), eCK.BBOOL(false)
  k[CKA.MODULUS], k[CKA.PUBLIC_EXPONENT] = m or "", e or ""
  local bits = m and 8 * #m or 2048
  c.key_bits, k.key_bits = bits, bits
  self:add_object(c)
  self:add_object(k)
end

-- The key is marked always-authenticate, so clients log in for each signature
-- (CKU_CONTEXT_SPECIFIC): that verifies the PIN and keeps nothing.
function ACX:verify_pin(pin, userType)
  self:get_info()
  if userType ~= CKU.USER and userType ~= CKU.CONTEXT_SPECIFIC then return CKR.USER_TYPE_INVALID end
  if pin == nil then return CKR.ARGUMENTS_BAD end
  self._schedule_update_retry_counters = true
  local hc = self.cns_hcard
  hc:select_aid_IAS()
  hc:select_MF()
  local code = hc:verify_pin(pin)
  if code == 0 and userType == CKU.USER then self.cached_main_pin, self.userType = pin, userType end
  return small.map_code(code)
end

function ACX:change_pin()
  logline("change_pin()...")
  return CKR.FUNCTION_FAILED
end
ACX.reset_pin = ACX.change_pin

local function pss_params_ok(p)
  if type(p) ~= "table" then return true end
  if p.hashAlg ~= nil and p.hashAlg ~= CKM.SHA256 then
    logline(PREFIX .. "RSA-PSS unsupported hashAlg:", p.hashAlg)
    return false
  end
  if p.mgf ~= nil and p.mgf ~= 2 then
    logline(PREFIX .. "RSA-PSS unsupported mgf:", p.mgf)
    return false
  end
  if p.sLen ~= nil and p.sLen ~= 32 then
    logline(PREFIX .. "RSA-PSS unsupported sLen:", p.sLen)
    return false
  end
  return true
end

function ACX:sign_buffer(hKey, pMechanism, pData, allocated_space)
  local obj = self:object(hKey)
  if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
  if not small.is_private_key(obj) then return CKR.KEY_TYPE_INCONSISTENT end
  local k = self:key_bytes(obj)
  local pss = pMechanism and pMechanism.mechanism == CKM.RSA_PKCS_PSS
  local data = pData
  if #data == k and not pss then
    logline(PREFIX .. "detected RAW signature, try to unpad...")
    data = rsa.pkcs1_unpad(data)
    if data == nil then return CKR.DATA_LEN_RANGE end
  end
  if #data > k or (#data >= k - 3 and #data <= k - 1) then return CKR.DATA_LEN_RANGE end
  -- the card hashes nothing: a PSS input is the 32-byte SHA-256 value
  if pss and #data ~= 32 then return CKR.DATA_LEN_RANGE end
  if allocated_space == nil then
    logline(PREFIX .. "returning signature length:", k)
    return CKR.OK, k
  end
  local hc = self.cns_hcard
  hc:select_aid_IAS()
  hc:select_MF()
  if self.cached_main_pin then hc:verify_pin(self.cached_main_pin) end
  local ok, sig
  if pss then
    if not pss_params_ok(pMechanism.parameter_decoded) then return CKR.FUNCTION_NOT_SUPPORTED end
    logline(PREFIX .. "using RSA-PSS mode on id:", obj.kid)
    ok, sig = pcall(hc.rsa_pss, hc, data)
  else
    logline(PREFIX .. "using RSA INTERNAL AUTH mode on id:", obj.kid)
    ok, sig = pcall(hc.rsa_internal_auth, hc, data)
  end
  if not ok then
    logline(PREFIX .. "error:", tostring(sig))
    return CKR.FUNCTION_FAILED
  end
  return CKR.OK, sig
end

function ACX:decrypt_buffer(hKey, pMechanism, pData)
  local obj = self:object(hKey)
  if obj == nil or not small.is_private_key(obj) then return CKR.KEY_TYPE_INCONSISTENT end
  if #pData ~= self:key_bytes(obj) then return CKR.ENCRYPTED_DATA_LEN_RANGE end
  if self.cached_main_pin and self.userType == CKU.USER then
    pcall(self.cns_hcard.verify_pin, self.cns_hcard, self.cached_main_pin)
  end
  logline("decrypt_buffer(): error: the card has no deciphering key")
  return CKR.FUNCTION_FAILED
end

return M
