-- Token driver of SIAE cards: a CNS-class card whose keys and certificates are listed
-- in the record file 5F02 of the application 0000 1111. Private keys and certificates
-- only; signing and deciphering by the card's raw RSA; PIN 1 and PUK 2 (local form).
local cardutil = require("cardutil")
local CnsSmartcard = require("CnsSmartcard")
local objects = require("token-cns-objects")
local small = require("token-small")

local U, H = cardutil.fromhex, cardutil.tohex
local logline = CnsSmartcard.CnsSmartcardCommon.logline

local SIAE = small.class("siae", "siae_hcard")
SIAE.capabilities = { private_attributes_readable = true, always_authenticate_on_cert = false }
SIAE.log_prefix = "token-siae"

local M = { name = SIAE.name, mt = SIAE, class = SIAE }

local ROOT = "00001111"
local PIN_MAX, PUK_MAX = 5, 10
local KEY_BYTES = 128

function M.new(fields) return setmetatable(fields or {}, SIAE) end

function SIAE:initialize(cfg)
  self.root_path = ROOT
  local hc = CnsSmartcard.new(self.hcard)
  hc.BSO_CNS_PIN, hc.BSO_CNS_PUK = 1, 2
  self.siae_hcard = hc
  local plug = w32.request_plugin_valid and w32.request_plugin_valid()
  self.request_plugin_valid = plug == true or plug == 1
  self.cfg = small.config(cfg, "ixproc")
  self.mechanisms = small.mechanisms({ CKM.RSA_PKCS }, 1024, 1024, CKF.HW + CKF.DECRYPT + CKF.SIGN)
  logline("siae token initialize(): mechanisms=", CKM.RSA_PKCS)
  if self._cache_id == nil then self:flush_cache() end
  return CKR.OK
end

---------------------------------------------------------------- card information

-- Index records: state, then CKA_ID, public-key, certificate and attribute file ids.
local function parse_index(rec)
  local r = { state = rec:byte(1) }
  local pos, fields = 2, {}
  for i = 1, 5 do
    local n = rec:byte(pos)
    if n == nil then break end
    fields[i] = rec:sub(pos + 1, pos + n)
    pos = pos + 1 + n
  end
  r.id, r.pub, r.cert, r.pub_attr, r.priv_attr = fields[1], fields[2], fields[3], fields[4], fields[5]
  return r
end

function SIAE:add_info_siae(info)
  local hc = self.siae_hcard
  local ok, err = pcall(function()
    hc:select(U("3F002F02"))
    local sn = hc:read_binary(18, 8)
    info.label = "SIAE-" .. sn
    info.serialNumber = string.rep("0", 16 - #sn) .. sn
  end)
  if not ok then logline("add_info_siae(): serial number not read:", tostring(err)) end
  self._5f02 = {}
  ok = pcall(hc.select, hc, U(ROOT .. "5F02"))
  if not ok then
    logline("add_info_cns(): SIAE main file not found...")
    return
  end
  local rec = 1
  while true do
    local rok, r = pcall(hc.read_record, hc, rec, 4, 0)
    if not rok then
      logline("reading 5f02 index file: error:", tostring(r))
      break
    end
    self._5f02[rec] = parse_index(r)
    rec = rec + 1
  end
end

function SIAE:build_info()
  local info = small.base_info {
    label = "SIAE", manufacturerID = "Velmor", model = "SIAE",
    ulMinPinLen = 4, ulMaxPinLen = self.siae_hcard.PUK_PADDING,
    ulTotalPublicMemory = 0x10000, ulTotalPrivateMemory = 0x10000,
  }
  self:add_info_siae(info)
  self:_update_retry_counters(info)
  return info
end

-- A status VERIFY per reference: 9000 gives the maximum, 6983/6984 none left, 63Cx x.
function SIAE:get_pin_puk_status(pinRetryMax, pukRetryMax)
  local hc = self.siae_hcard
  hc:select(U(ROOT))
  local function tries(ref, max)
    hc:sm_verify(ref, nil, true)
    local sw = hc.last_sw
    if sw == "\144\0" then return max end
    if sw == "\105\131" or sw == "\105\132" then return 0 end
    return sw:byte(2) % 16
  end
  local pin = tries(hc.BSO_CNS_PIN, pinRetryMax)
  local puk = tries(hc.BSO_CNS_PUK, pukRetryMax)
  return pin, math.max(pinRetryMax, pin), puk, math.max(pukRetryMax, puk)
end

function SIAE:_update_retry_counters(info)
  info = info or self.info
  if not info then return end
  local ok, err = pcall(function()
    small.set_counters(info, self:get_pin_puk_status(PIN_MAX, PUK_MAX))
  end)
  if not ok then logline("_update_retry_counters error:", tostring(err)) end
end

---------------------------------------------------------------- objects

function SIAE:get_privkey(obj)
  if not small.is_private_key(obj) then
    logline("get_privkey(): ERROR! not a private key object!")
    return CKR.ATTRIBUTE_TYPE_INVALID
  end
  local ok, m, e = pcall(self.siae_hcard.read_public_key, self.siae_hcard, U(obj.pubpath))
  if not ok then m, e = nil, nil end
  obj[CKA.MODULUS], obj[CKA.PUBLIC_EXPONENT] = m or "", e or "\1\0\1"
  obj[CKA.MODULUS_BITS] = eCK.ULONG(1024)
  obj.populated = true
  return CKR.OK
end

function SIAE:get_certificate(obj)
  if obj[CKA.CLASS] ~= eCK.ULONG(CKO.CERTIFICATE) then
    logline("get_certificate(): WARNING: function called on a non certificate object!")
    return CKR.ATTRIBUTE_TYPE_INVALID
  end
  local ok, raw = pcall(self.siae_hcard.read_x509_certificate, self.siae_hcard, U(obj.path), 2)
  if not ok then return CKR.FUNCTION_FAILED end
  small.set_certificate(obj, raw)
  return CKR.OK
end

function SIAE:add_objects()
  for i, r in ipairs(self._5f02 or {}) do
    if (r.state == 1 or r.state == 2) and r.id and r.pub and r.cert then
      local k = objects.GetCNSPrivKeyTemplate(SIAE.get_privkey)
      k[CKA.LABEL], k[CKA.ID] = "KEY_" .. i, r.id
      k.num, k.kid, k.path, k.pubpath, k.key_bits = i, i, ROOT, ROOT .. H(r.pub), 1024
      k.broadcast_sign_message, k.related_public_key = nil, nil
      k[CKA.ALWAYS_AUTHENTICATE] = eCK.BBOOL(false)
      self:add_object(k)
      logline("token-siae:add_siae_objects(): added priv key:", i)
      local c = objects.GetCNSCertTemplate(SIAE.get_certificate)
      c[CKA.LABEL], c[CKA.ID] = "CERT_" .. i, r.id
      c.num, c.path = i, ROOT .. H(r.cert)
      self:add_object(c)
      logline("token-siae:add_siae_objects(): added cert:", i)
    end
  end
end

function SIAE:get_object_size()
  return CKR.OK, 1
end

---------------------------------------------------------------- PINs

local function padded(hc, pin, ispuk)
  local n = ispuk and hc.PUK_PADDING or hc.PIN_PADDING
  pin = pin:sub(1, n)
  return pin .. string.rep("\255", n - #pin)
end

function SIAE:verify_pin(pin, userType)
  self:get_info()
  if pin == nil then return CKR.ARGUMENTS_BAD end
  if CnsSmartcard.holds_pin_padding(pin) then return CKR.PIN_INVALID end
  local hc, so = self.siae_hcard, userType == CKU.SO
  self._schedule_update_retry_counters = true
  local value = padded(hc, pin, so)
  hc:select(U(ROOT))
  local code = hc:sm_verify(so and hc.BSO_CNS_PUK or hc.BSO_CNS_PIN, value, true)
  if code == 0 then
    self.cached_main_pin, self.userType, self.cached_ds_pin = value, userType, nil
  end
  return small.map_code(code)
end

local function len_ok(self, pin)
  local info = self.info
  return #pin >= info.ulMinPinLen and #pin <= info.ulMaxPinLen
end

function SIAE:change_pin(oldPin, newPin)
  self:get_info()
  if oldPin == nil or newPin == nil then return CKR.ARGUMENTS_BAD end
  if CnsSmartcard.holds_pin_padding(oldPin) or CnsSmartcard.holds_pin_padding(newPin) then
    return CKR.PIN_INVALID
  end
  local hc, so = self.siae_hcard, self.userType == CKU.SO
  self._schedule_update_retry_counters = true
  if not len_ok(self, newPin) then
    logline("token-siae change_pin(): invalid pin len")
    return CKR.PIN_LEN_RANGE
  end
  if #newPin > (so and hc.PUK_PADDING or hc.PIN_PADDING) then
    error("CnsSmartcard change_pin_cns Error: wrong PIN size", 0)
  end
  local old, new = padded(hc, oldPin, so), padded(hc, newPin, so)
  pcall(hc.select, hc, U(ROOT))
  local ok, code
  if so then
    ok, code = pcall(hc.sm_change, hc, hc.BSO_CNS_PUK, nil, new, true)
  else
    ok, code = pcall(hc.sm_change, hc, hc.BSO_CNS_PIN, old, new, true)
  end
  if not ok then
    logline("token-siae change_pin(): error:", tostring(code))
    return CKR.FUNCTION_FAILED
  end
  if code == 0 then self.cached_main_pin = new end
  return small.map_code(code)
end

function SIAE:reset_pin(newPin)
  self:get_info()
  if newPin == nil then return CKR.ARGUMENTS_BAD end
  if self.userType ~= CKU.SO or self.cached_main_pin == nil then
    logline("token-siae reset_pin(): user not SO!")
    return CKR.FUNCTION_FAILED
  end
  if CnsSmartcard.holds_pin_padding(newPin) then return CKR.PIN_INVALID end
  if not len_ok(self, newPin) then
    logline("token-siae reset_pin(): invalid pin len")
    return CKR.PIN_LEN_RANGE
  end
  self._schedule_update_retry_counters = true
  local hc = self.siae_hcard
  if #newPin > hc.PIN_PADDING then error("CnsSmartcard reset_pin_cns Error: wrong PIN size", 0) end
  local puk = self.cached_main_pin:sub(1, hc.PUK_PADDING)
  pcall(hc.select, hc, U(ROOT))
  local ok, code = pcall(hc.sm_reset_retry_counter, hc, hc.BSO_CNS_PIN, puk, padded(hc, newPin, false), true)
  if not ok then
    logline("token-siae reset_pin(): error:", tostring(code))
    return CKR.FUNCTION_FAILED
  end
  return small.map_code(code)
end

---------------------------------------------------------------- signing and deciphering

-- The card's raw RSA on `block`; a first refusal for want of the PIN (6982) verifies
-- the user's cached PIN again and tries once more (that error reaches the engine).
function SIAE:rsa_with_retry(obj, block)
  local hc = self.siae_hcard
  logline("sign_buffer(): using RSA-Decrypt mode on " .. tostring(obj.path) .. "/" .. tostring(obj.kid))
  local ok, res = pcall(hc.rsa_cns, hc, block, obj.path, obj.kid)
  if ok then return res end
  -- only a user's own PIN goes to the card again: an SO login caches the PUK
  if hc.last_sw == "\105\130" and self.userType == CKU.USER and self.cached_main_pin then
    hc:select(U(ROOT))
    hc:sm_verify(hc.BSO_CNS_PIN, self.cached_main_pin, true)
    return hc:rsa_cns(block, obj.path, obj.kid)
  end
  logline("sign_buffer(): rsa_cns error:", tostring(res))
  return nil
end

function SIAE:sign_buffer(hKey, pMechanism, pData, allocated_space)
  local rv, obj, k = self:sign_checks(hKey, pData, allocated_space, KEY_BYTES)
  if rv ~= nil then return rv, obj end
  local sig = self:rsa_with_retry(obj, small.pkcs1_type1(pData, k))
  if sig == nil then return CKR.FUNCTION_FAILED end
  return CKR.OK, sig
end

function SIAE:decrypt_buffer(hKey, pMechanism, pData, allocated_space)
  local rv, obj, k = self:decrypt_checks(hKey, pData, KEY_BYTES)
  if rv ~= nil then return rv end
  local block = self:rsa_with_retry(obj, pData)
  local m = pMechanism and pMechanism.mechanism
  return self:decrypt_result(block, k, not (m == nil or m == CKM.RSA_PKCS), allocated_space)
end

return M
