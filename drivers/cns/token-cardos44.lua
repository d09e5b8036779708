-- Token driver of CardOS 4.4 cards whose contents a DER main file (0001 of the
-- application 05 04 02 00) describes: the PIN and PUK credentials, the certificates of
-- DF 6000 (zlib streams in a SEQUENCE) and the keys of DF 4000 with their PKCS#11
-- attributes. Also the card class `CARDOSSmartcard`: the CNS card class with selection
-- from the current DF and unpadded PINs in local form.
local cardutil = require("cardutil")
local CnsSmartcard = require("CnsSmartcard")
local objects = require("token-cns-objects")
local small = require("token-small")
local zlib = require("zlib")

local u8, num = cardutil.u8, cardutil.num
local logline = CnsSmartcard.CnsSmartcardCommon.logline
local expect_ok = CnsSmartcard.CnsSmartcardCommon.expect_ok
local lc = CnsSmartcard.CnsSmartcardCommon.lc

---------------------------------------------------------------- card class

local CARDOSSmartcard = {}
for k, v in pairs(CnsSmartcard) do CARDOSSmartcard[k] = v end
CARDOSSmartcard.__index = CARDOSSmartcard

function CARDOSSmartcard.new(card)
  local o = { card = card }
  for _, k in ipairs({ "PIN_PADDING", "PUK_PADDING", "BSO_CNS_PIN", "BSO_DS_PIN", "BSO_CNS_PUK", "BSO_DS_PUK" }) do
    o[k] = CnsSmartcard[k]
  end
  return setmetatable(o, CARDOSSmartcard)
end

--- SELECT with P1 `mode` of `rpath`; with `getinfos` the FCI, parsed.
function CARDOSSmartcard:select_ex(rpath, mode, getinfos)
  local apdu = "\0\164" .. u8(mode) .. (getinfos and "\0" or "\12") .. lc(#rpath) .. rpath
  if getinfos then apdu = apdu .. "\0" end
  local resp = self:transmit(apdu)
  expect_ok(resp, "select Error")
  if getinfos and #resp > 2 then return CnsSmartcard.parse_fci(resp) end
end

local function cut(value, n)
  return (value or ""):sub(1, n)
end

function CARDOSSmartcard:verify_pin_main(pin, ispuk)
  local ref = ispuk and self.BSO_CNS_PUK or self.BSO_CNS_PIN
  return self:sm_verify(ref, cut(pin, ispuk and self.PUK_PADDING or self.PIN_PADDING), true)
end

function CARDOSSmartcard:change_pin_main(oldPin, newPin, ispuk)
  local n = ispuk and self.PUK_PADDING or self.PIN_PADDING
  if newPin == nil or #newPin > n then cardutil.raise("CnsSmartcard change_pin_main Error: wrong PIN size") end
  local code, text = self:verify_pin_main(oldPin, ispuk)
  if code ~= 0 then return code, text end
  return self:sm_change(ispuk and self.BSO_CNS_PUK or self.BSO_CNS_PIN, nil, newPin, true)
end

function CARDOSSmartcard:reset_pin_main(Puk, newPin)
  if newPin == nil or #newPin > self.PIN_PADDING then
    cardutil.raise("CnsSmartcard reset_pin_main Error: wrong PIN size")
  end
  local code, text = self:verify_pin_main(Puk, true)
  if code ~= 0 then return code, text end
  return self:sm_change(self.BSO_CNS_PIN, nil, newPin, true)
end

---------------------------------------------------------------- the main file

-- One level of DER elements as a list of {tag, value}; nil when the data are not DER.
local function elements(d)
  local out, p, n = {}, 1, #d
  while p <= n do
    local tag, l = d:byte(p), d:byte(p + 1)
    if l == nil then return nil end
    p = p + 2
    if l >= 128 then
      local k = l - 128
      if k < 1 or k > 3 or p + k - 1 > n then return nil end
      l = num(d:sub(p, p + k - 1))
      p = p + k
    end
    if p + l - 1 > n then return nil end
    out[#out + 1] = { tag = tag, value = d:sub(p, p + l - 1) }
    p = p + l
  end
  return out
end

local SEQUENCE, SET, INTEGER, OCTETS, OID = 0x30, 0x31, 0x02, 0x04, 0x06
local NUMERIC, PRINTABLE = 0x12, 0x13

local function need(cond, what)
  if not cond then error("token-cardos44: invalid main file: " .. what, 0) end
end

local function le32(s)
  local v = 0
  for i = #s, 1, -1 do v = v * 256 + s:byte(i) end
  return v
end

-- An object SEQUENCE: {type, algo, kid or path, attributes}; nil when it is not one.
local function parse_object(d)
  local e = elements(d)
  if not e or not e[1] or e[1].tag ~= INTEGER then return nil end
  local o = { type = num(e[1].value), attributes = {} }
  local rest
  if o.type == 4 then
    if not (e[2] and e[3] and e[4]) then return nil end
    o.algo, o.kid, rest = num(e[2].value), num(e[4].value), 5
  elseif o.type == 3 then
    if not e[2] then return nil end
    o.path, rest = e[2].value, 3
  else
    return nil
  end
  local set = e[rest]
  local attrs = set and set.tag == SET and elements(set.value) or {}
  for _, a in ipairs(attrs or {}) do
    local parts = a.tag == SEQUENCE and elements(a.value)
    if parts and #parts == 2 and parts[1].tag == OID and #parts[1].value == 4 and parts[2].tag == OCTETS then
      o.attributes[#o.attributes + 1] = { ckatype = le32(parts[1].value), ckaval = parts[2].value }
    end
  end
  return o
end

local function parse_credential(d)
  local e = elements(d)
  need(e and #e >= 4 and e[1].tag == NUMERIC, "credential")
  local name = e[1].value
  need(name == "PIN" or name == "PUK", "credential name")
  return name, { ref = e[2].value:byte(1), min = e[3].value:byte(1), max = e[4].value:byte(1),
                 unblock = e[5] and e[5].value }
end

local function parse_card_infos(d)
  local top = elements(d)
  need(top and #top == 1 and top[1].tag == SEQUENCE, "not a sequence")
  local e = elements(top[1].value)
  need(e and #e >= 4, "too short")
  need(e[1].tag == INTEGER and e[1].value == "\2", "version")
  need(e[2].tag == PRINTABLE and e[2].value == "\5\4\2\0", "application")
  need(e[3].tag == PRINTABLE, "serial number")
  need(e[4].tag == SEQUENCE, "credentials")
  local cs = elements(e[4].value)
  need(cs and cs[1] and cs[1].tag == SET, "credential set")
  local creds = elements(cs[1].value)
  need(creds and #creds == 2 and creds[1].tag == SEQUENCE and creds[2].tag == SEQUENCE, "two credentials")
  local info = { serial = e[3].value, lists = {} }
  for _, c in ipairs(creds) do
    local name, cred = parse_credential(c.value)
    info[name] = cred
  end
  need(info.PIN and info.PUK, "PIN and PUK")
  for i = 5, #e do
    local list = e[i]
    if list.tag ~= SEQUENCE then
      logline("invalid object list: not a sequence")
    else
      local le = elements(list.value)
      if not le or not le[1] or le[1].tag ~= OCTETS then
        logline("invalid object list contents: not a table")
      else
        local objs = {}
        local set = le[2] and le[2].tag == SET and elements(le[2].value) or {}
        for _, o in ipairs(set or {}) do
          local parsed = o.tag == SEQUENCE and parse_object(o.value)
          if parsed then objs[#objs + 1] = parsed else logline("invalid object: not a sequence") end
        end
        info.lists[le[1].value] = objs
      end
    end
  end
  return info
end

---------------------------------------------------------------- the driver

local CARDOS = small.class("cardos44", "cardos_hcard")
CARDOS.capabilities = { private_attributes_readable = true, always_authenticate_on_cert = true }
CARDOS.log_prefix = "token-cardos44"
CARDOS.DF_CERTS, CARDOS.DF_KEYS = "\96\0", "\64\0"

local M = { name = CARDOS.name, mt = CARDOS, class = CARDOS, CARDOSSmartcard = CARDOSSmartcard,
            parse_card_infos = parse_card_infos, parse_object = parse_object }

function M.new(fields) return setmetatable(fields or {}, CARDOS) end

function CARDOS:initialize(cfg)
  local hc = CARDOSSmartcard.new(self.hcard)
  hc._mse_seid = "40"
  self.cardos_hcard = hc
  self.cfg = small.config(cfg)
  self.default_container_data_obj = "RARIvoziRidad"
  self.mechanisms = small.mechanisms({ CKM.RSA_PKCS, CKM.RSA_X_509 }, 1024, 2048, CKF.HW + CKF.DECRYPT + CKF.SIGN)
  if self._cache_id == nil then self:flush_cache() end
  return CKR.OK
end

function CARDOS:cardos_root_select(rpath)
  local hc = self.cardos_hcard
  hc:select_ex("\5\4\2\0", 4, false)
  return hc:select_ex(rpath, 9, true)
end

-- The whole of a file selected from the application.
local function read_file(self, rpath)
  local fci = self:cardos_root_select(rpath) or {}
  return self.cardos_hcard:mread_binary(0, fci.size or 0)
end

function CARDOS:add_info_cardos(info)
  info.serialNumber = "0000000000000001"
  local d = parse_card_infos(read_file(self, "\0\1"))
  self.cardos_info = d
  local sn = d.serial:sub(1, 16)
  info.serialNumber = sn .. string.rep(" ", 16 - #sn)
  logline(string.format("TOKEN SN: '%s'", info.serialNumber))
  local hc = self.cardos_hcard
  info.ulMinPinLen, info.ulMaxPinLen = d.PIN.min, d.PIN.max
  hc.PIN_PADDING, hc.PUK_PADDING = d.PIN.max, d.PUK.max
  hc.BSO_CNS_PIN, hc.BSO_CNS_PUK = d.PIN.ref, d.PUK.ref
end

function CARDOS:build_info()
  local info = small.base_info { label = "Firma Sicura Telecom Italia", manufacturerID = "Siemens",
                                 model = "CardOS 4.4" }
  self:add_info_cardos(info)
  return info
end

function CARDOS:get_special_ids()
  return {}
end

local function set_attributes(obj, attrs)
  for _, a in ipairs(attrs) do obj[a.ckatype] = a.ckaval end
end

function CARDOS:get_certificate(obj)
  if type(obj.value) ~= "string" then return CKR.FUNCTION_FAILED end
  if not small.set_certificate(obj, obj.value) then return CKR.FUNCTION_FAILED end
  return CKR.OK
end

function CARDOS:get_public_key(obj)
  small.set_public_key(obj, obj.modulus, obj.exponent)
  if not (obj[CKA.CLASS] == eCK.ULONG(CKO.PUBLIC_KEY)) and obj[CKA.MODULUS_BITS] ~= -2 then
    obj[CKA.MODULUS_BITS] = nil
  end
  return CKR.OK
end

local function read_key(self, path)
  local hc = self.cardos_hcard
  self:cardos_root_select(path)
  local m, e
  for rec = 1, 2 do
    local ok, r = pcall(hc.read_record, hc, rec, 4, 0)
    if ok and r:byte(1) == 0x10 then m = r:sub(5) elseif ok and r:byte(1) == 0x11 then e = r:sub(5) end
  end
  return m, e
end

function CARDOS:add_objects()
  local d = self.cardos_info
  if not d then return end
  for n, o in ipairs(d.lists[self.DF_CERTS] or {}) do
    if o.type == 3 then
      local c = objects.GetCNSCertTemplate(CARDOS.get_certificate)
      c[CKA.LABEL], c[CKA.ID], c[CKA.ALWAYS_AUTHENTICATE] = "", "", eCK.BBOOL(false)
      c.path, c.num = o.path, n
      set_attributes(c, o.attributes)
      local ok, raw = pcall(read_file, self, self.DF_CERTS .. o.path)
      local e = ok and elements(raw)
      if e and e[1] and e[1].tag == SEQUENCE then c.value = zlib.decompress(e[1].value) end
      self:add_object(c)
    end
  end
  for n, o in ipairs(d.lists[self.DF_KEYS] or {}) do
    if o.type == 4 then
      local path = self.DF_KEYS .. "\0" .. u8(o.kid) .. "\0" .. u8(o.kid)
      local ok, m, e = pcall(read_key, self, path)
      if not ok then m, e = nil, nil end
      local pub = objects.GetCNSPubKeyTemplate(CARDOS.get_public_key)
      pub[CKA.LABEL], pub[CKA.ID] = "", ""
      pub.num, pub.kid, pub.path, pub.modulus, pub.exponent = n, o.kid, path, m, e
      pub.key_bits = m and 8 * #m or nil
      set_attributes(pub, o.attributes)
      self:add_object(pub)
      local priv = objects.GetCNSPrivKeyTemplate(CARDOS.get_public_key)
      priv[CKA.LABEL], priv[CKA.ID] = "", ""
      priv.num, priv.kid, priv.path, priv.modulus, priv.exponent = n, o.kid, path, m, e
      priv.key_bits, priv.pso_dec, priv.related_public_key = pub.key_bits, o.algo == 0x0C, nil
      priv[CKA.ALWAYS_AUTHENTICATE] = pub[CKA.ALWAYS_AUTHENTICATE]
      priv[CKA.PRIVATE], priv[CKA.DECRYPT], priv[CKA.SIGN] = eCK.BBOOL(true), eCK.BBOOL(true), eCK.BBOOL(true)
      set_attributes(priv, o.attributes)
      self:add_object(priv)
    end
  end
end

function CARDOS:get_object_size(hobj)
  local obj = self:object(hobj)
  if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
  if obj[CKA.CLASS] == eCK.ULONG(CKO.CERTIFICATE) or obj[CKA.CLASS] == eCK.ULONG(CKO.DATA) then
    local v = obj.value or obj[CKA.VALUE]
    return CKR.OK, type(v) == "string" and #v or -1
  end
  if obj.modulus then return CKR.OK, 2 * #obj.modulus end
  return CKR.OK, -1
end

---------------------------------------------------------------- PINs

function CARDOS:verify_pin(pin, userType)
  self:get_info()
  if userType ~= CKU.USER and userType ~= CKU.SO then return CKR.USER_TYPE_INVALID end
  if pin == nil then return CKR.ARGUMENTS_BAD end
  local code = self.cardos_hcard:verify_pin_main(pin, userType == CKU.SO)
  if code == 0 then
    self.cached_main_pin, self.userType, self.cached_ds_pin = pin, userType, nil
  end
  return small.map_code(code)
end

local function limits(self, so)
  local cred = self.cardos_info[so and "PUK" or "PIN"]
  return cred.min, cred.max
end

function CARDOS:change_pin(oldPin, newPin)
  self:get_info()
  if oldPin == nil or newPin == nil then return CKR.ARGUMENTS_BAD end
  local so = self.userType == CKU.SO
  local min, max = limits(self, so)
  if #newPin < min or #newPin > max then
    logline("token-cardos44 change_pin(): len Invalid")
    return CKR.PIN_LEN_RANGE
  end
  self:cardos_root_select(self.DF_KEYS)
  local ok, code = pcall(self.cardos_hcard.change_pin_main, self.cardos_hcard, oldPin, newPin, so)
  if not ok then
    logline("token-cardos44 change_pin(): error:", tostring(code))
    return CKR.FUNCTION_FAILED
  end
  if code == 0 then self.cached_main_pin = newPin end
  return small.map_code(code)
end

function CARDOS:reset_pin(newPin)
  self:get_info()
  if self.userType ~= CKU.SO or self.cached_main_pin == nil then
    logline("token-cardos44 reset_pin(): user not SO!")
    return CKR.FUNCTION_FAILED
  end
  if newPin == nil then return CKR.ARGUMENTS_BAD end
  local min, max = limits(self, false)
  if #newPin < min or #newPin > max then
    logline("token-cardos44 reset_pin(): len Invalid")
    return CKR.PIN_LEN_RANGE
  end
  self:cardos_root_select(self.DF_KEYS)
  local ok, code = pcall(self.cardos_hcard.reset_pin_main, self.cardos_hcard, self.cached_main_pin, newPin)
  if not ok then
    logline("token-cardos44 reset_pin(): error:", tostring(code))
    return CKR.FUNCTION_FAILED
  end
  return small.map_code(code)
end

-- The user's cached PIN again before a key operation (the card may have dropped it).
function CARDOS:reverify()
  if self.cached_main_pin and self.userType == CKU.USER then
    pcall(self.cardos_hcard.verify_pin_main, self.cardos_hcard, self.cached_main_pin, false)
  end
end

---------------------------------------------------------------- signing and deciphering

local function rsa(self, obj, block)
  self:cardos_root_select(obj.path)
  return self.cardos_hcard:rsa_cns(block, nil, obj.kid)
end

function CARDOS:sign_buffer(hKey, pMechanism, pData, allocated_space)
  local rv, obj, k = self:sign_checks(hKey, pData, allocated_space)
  if rv ~= nil then return rv, obj end
  self:reverify()
  if not obj.pso_dec then
    logline("sign_buffer(): unexpected!")
    return CKR.FUNCTION_FAILED
  end
  logline("sign_buffer(): using RSA-Decrypt mode on " .. tostring(obj.kid))
  local sig = rsa(self, obj, small.pkcs1_type1(pData, k))
  if w32.broadcast_message then w32.broadcast_message("WM_CNS_SIGN") end
  return CKR.OK, sig
end

function CARDOS:decrypt_buffer(hKey, pMechanism, pData, allocated_space)
  local rv, obj, k = self:decrypt_checks(hKey, pData)
  if rv ~= nil then return rv end
  self:reverify()
  local ok, block = pcall(rsa, self, obj, pData)
  return self:decrypt_result(ok and block or nil, k, false, allocated_space)
end

return M
