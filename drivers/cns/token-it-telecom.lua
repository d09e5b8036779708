-- Token driver of SecureSIM cards: a SIM with a signature applet keeping up to five RSA
-- key pairs in a key store (1F12) and the certificates, compressed, in one store file
-- (1F11). The card class `ITTelecomSmartcard` is a field of the module (detection uses
-- its `select_aid`); the card may answer any command asynchronously (9201/9202).
local cardutil = require("cardutil")
local objects = require("token-cns-objects")
local small = require("token-small")
local utility = require("utility")
local der = require("der")
local zlib = require("zlib")

local U, H = cardutil.fromhex, cardutil.tohex
local u8, u16, num = cardutil.u8, cardutil.u16, cardutil.num
local raise = cardutil.raise
local logline = require("CnsSmartcardCommon").logline
local TRUE, FALSE = eCK.BBOOL(true), eCK.BBOOL(false)

---------------------------------------------------------------- card class

local IT = { MAX_TRANSMIT_BUFFER_SIZE = 128 }
IT.__index = IT

IT.AIDS = {
  "F000005449FFF0FF3959480400202501", "F006C000240100000100005959440101", "F000005449FFF0FF3959480500202601",
  "F000005449FFF0FF3959480600202701", "F000005449FFF0FF3959480700202801", "F000005449FFF0FF3959480800202901",
}
-- Asynchronous answers: the wait between tries, and how many tries before giving up
-- (a card that never finishes must not hold every caller of the process forever).
IT.ASYNC_WAIT_MS, IT.ASYNC_MAX_TRIES = 10000, 30

function IT.new(card)
  return setmetatable({ card = card, PIN_PADDING = 8, PUK_PADDING = 8, BSO_MAIN_PIN = 1, BSO_MAIN_PUK = 2,
                        PIN_MAX_RETRY_COUNTER = 3, _pin_status = bin.flags(0) }, IT)
end

function IT.ITTelecomSmartcardError(msg, sw) return cardutil.error_text(msg, sw) end

local SW_OK = "\144\0"
local plain_transmit = small.card_transmit

function IT:transmit(apdu)
  local resp = plain_transmit(self, apdu)
  local tries = 0
  while self.last_sw == "\146\1" or self.last_sw == "\146\2" do
    logline(self.last_sw == "\146\1" and "ITTelecomSmartcard.mt:transmit(): async APDU started..."
      or "ITTelecomSmartcard.mt:transmit(): async APDU continuing...")
    tries = tries + 1
    if tries > self.ASYNC_MAX_TRIES then raise("async APDU: no answer", self.last_sw) end
    if w32.sleep then w32.sleep(self.ASYNC_WAIT_MS) end
    logline("ITTelecomSmartcard.mt:transmit(): async APDU: retransmit...")
    resp = plain_transmit(self, apdu)
  end
  if self.last_sw == "\152\16" then logline("ITTelecomSmartcard.mt:transmit(): async APDU ERROR!") end
  return resp
end

function IT:begin_transaction()
  self.card:begintransaction()
  if self.on_begin_transaction then self.on_begin_transaction(self) end
end

function IT:end_transaction()
  if self.on_end_transaction then self.on_end_transaction(self) end
  self.card:endtransaction()
end

IT.valid = small.card_valid("ITTelecomSmartcard")

local function select_fid(self, fid)
  return self:transmit("\0\164\0\0\2" .. fid)
end

function IT:select_aid(force)
  if not force and select_fid(self, "\95\255"):sub(-2) == SW_OK then return end
  local resp
  for _, aid in ipairs(IT.AIDS) do
    local a = U(aid)
    resp = self:transmit("\0\164\4\0" .. u8(#a) .. a)
    if resp:sub(-2) == SW_OK then
      resp = select_fid(self, "\127\48")
      break
    end
  end
  if resp:sub(-2) ~= SW_OK then raise("select AID/7f30 Error", resp:sub(-2)) end
  resp = select_fid(self, "\95\255")
  if resp:sub(-2) ~= SW_OK then raise("select 5FFF Error", resp:sub(-2)) end
end

--- Selects a file id (3F00 when absent); the FCP's size (tag 80 or 81) when given.
function IT:select(fid)
  if fid == nil then fid = "\63\0" elseif type(fid) == "number" then fid = u16(fid) end
  local resp = select_fid(self, fid)
  if resp:byte(-2) ~= 0x90 then raise("select Error", resp:sub(-2)) end
  local body = resp:sub(1, -3)
  if body:byte(1) == 0x62 or body:byte(1) == 0x6F then
    local p = 3
    while p + 1 <= #body do
      local tag, n = body:byte(p), body:byte(p + 1)
      if tag == 0x80 or tag == 0x81 then return num(body:sub(p + 2, p + 1 + n)) end
      p = p + 2 + n
    end
  end
end

function IT:read_binary(offset, size)
  local resp = self:transmit("\0\176" .. u16(offset) .. u8(size))
  if resp:sub(-2) ~= SW_OK and resp:sub(-2) ~= "\98\130" then raise("read_binary Error", resp:sub(-2)) end
  return resp:sub(1, -3)
end

IT.mread_binary = small.card_mread_binary

function IT:update_binary(offset, data)
  local resp = self:transmit("\0\214" .. u16(offset) .. u8(#data) .. data)
  if resp:sub(-2) ~= SW_OK then raise("update_binary Error", resp:sub(-2)) end
end

function IT:mupdate_binary(offset, data)
  local n = self.MAX_TRANSMIT_BUFFER_SIZE
  for i = 1, #data, n do self:update_binary(offset + i - 1, data:sub(i, i + n - 1)) end
end

-- The counter state of the PIN reference after a PIN command answered `code`.
function IT:_update_retry_counter_info(ref, code, sw)
  if ref % 128 ~= self.BSO_MAIN_PIN then
    logline("_update_retry_counter_info(): not PIN")
    return
  end
  local n
  if code == 0 then n = self.PIN_MAX_RETRY_COUNTER
  elseif code == 2 then n = 0
  elseif code == 1 and sw:byte(2) >= 0xC0 then n = sw:byte(2) - 0xC0 end
  if n == nil then return end
  local f = self._pin_status - CKF.USER_PIN_LOCKED - CKF.USER_PIN_FINAL_TRY - CKF.USER_PIN_COUNT_LOW
  if n == 0 then f = f + CKF.USER_PIN_LOCKED
  elseif n == 1 then f = f + CKF.USER_PIN_FINAL_TRY
  elseif n < self.PIN_MAX_RETRY_COUNTER then f = f + CKF.USER_PIN_COUNT_LOW end
  self._pin_status = f
end

local function pin_code(self, name, ref, sw)
  local code
  if sw == "\111\6" then code = 3
  elseif sw == "\105\131" then code = 2
  elseif sw:byte(1) == 0x63 then code = 1
  elseif sw == SW_OK then code = 0
  else raise(name .. " Error", sw) end
  self:_update_retry_counter_info(ref, code, sw)
  return code
end

local function ref_of(name, bso, backtracking)
  if type(bso) ~= "number" or bso < 0 or bso > 127 then raise("ITTelecomSmartcard " .. name .. " Error: bad BSO number") end
  return backtracking and bso + 0x80 or bso
end

function IT:verify(bso, pin, backtracking)
  local ref = ref_of("verify", bso, backtracking)
  local apdu = "\0\33\0" .. u8(ref) .. u8(#pin) .. pin
  local sw = self:transmit(apdu):sub(-2)
  if sw == "\106\134" or sw == "\109\0" or sw == "\110\0" then
    self:select_aid()
    sw = self:transmit(apdu):sub(-2)
  end
  return pin_code(self, "verify", ref, sw)
end

function IT:change_pin(bso, oldPin, newPin, backtracking)
  local ref = ref_of("change_pin", bso, backtracking)
  local p1, data = 0, (oldPin or "") .. newPin
  if oldPin == nil or oldPin == "" then p1, data = 1, newPin end
  return pin_code(self, "change_pin", ref, self:transmit("\0\36" .. u8(p1) .. u8(ref) .. u8(#data) .. data):sub(-2))
end

function IT:reset_retry_counter(bso, Puk, newPin, backtracking)
  local ref = ref_of("sm_reset_retry_counter", bso, backtracking)
  local p1, data = 3, ""
  if newPin and newPin ~= "" then p1, data = 0, (Puk or "") .. newPin
  elseif Puk and Puk ~= "" then p1, data = 1, Puk end
  local apdu = "\0\44" .. u8(p1) .. u8(ref) .. (data ~= "" and (u8(#data) .. data) or "")
  return pin_code(self, "sm_reset_retry_counter", ref, self:transmit(apdu):sub(-2))
end

local function padded(value, n)
  value = value:sub(1, n)
  return value .. string.rep("\255", n - #value)
end

function IT:verify_pin_main(pin, ispuk)
  local n = ispuk and self.PUK_PADDING or self.PIN_PADDING
  return self:verify(ispuk and self.BSO_MAIN_PUK or self.BSO_MAIN_PIN, padded(pin, n))
end

function IT:change_pin_main(oldPin, newPin, ispuk)
  local n = ispuk and self.PUK_PADDING or self.PIN_PADDING
  return self:change_pin(ispuk and self.BSO_MAIN_PUK or self.BSO_MAIN_PIN, padded(oldPin, n), padded(newPin, n))
end

function IT:reset_pin_main(Puk, newPin)
  if #newPin > self.PIN_PADDING then raise("ITTelecomSmartcard reset_pin_cns Error: wrong PIN size") end
  return self:reset_retry_counter(self.BSO_MAIN_PIN, padded(Puk, self.PUK_PADDING),
                                  padded(newPin, self.PIN_PADDING))
end

local function must(self, apdu, what)
  local resp = self:transmit(apdu)
  if resp:sub(-2) ~= SW_OK then raise(what, resp:sub(-2)) end
  return resp:sub(1, -3)
end

function IT:get_free_kid()
  return must(self, U("0080010001"), "get_free_kid Error"):byte(1)
end

function IT:generate_key_pair(key_bits)
  return must(self, key_bits == 1024 and U("0046000200") or U("0046000400"), "generate_key_pair Error"):byte(1)
end

local function strip(s) return (s:gsub("^%z+", "")) end
local function all_ff(s) return s ~= "" and not s:find("[^\255]") end

--- Modulus and exponent of a 512-byte key slot; nil for an empty slot.
function IT.decode_slot(slot)
  if #slot < 8 or all_ff(slot:sub(1, 8)) then return nil end
  local m, e
  if all_ff(slot:sub(129, 256)) then
    m, e = slot:sub(1, 128), slot:sub(257, 384)
  else
    m, e = slot:sub(1, 256), slot:sub(257, 512)
  end
  m, e = strip(m), strip(e)
  if m == "" or all_ff(m) then return nil end
  return m, e
end

function IT:read_public_key(kid)
  self:select("\31\18")
  return IT.decode_slot(self:mread_binary(512 * (kid - 1), 512))
end

function IT:delete_key_pair(kid)
  must(self, "\0\128\4" .. u8(kid) .. "\1", "set delete_key_pair kid Error")
  must(self, U("0030000000"), "delete_key_pair Error")
end

function IT:rsa_it_telecom(data, id)
  must(self, "\0\128\3" .. u8(id or 1) .. "\1", "MSE set Error")
  if #data <= 128 then
    must(self, "\0\58\0\0" .. u8(#data) .. data, "rsa_it_telecom error")
    return must(self, U("0028000280"), "rsa_it_telecom error")
  end
  must(self, "\0\58\0\1" .. u8(128) .. data:sub(1, 128), "rsa_it_telecom error")
  local rest = data:sub(129)
  must(self, "\0\58\0\2" .. u8(#rest) .. rest, "rsa_it_telecom error")
  return must(self, U("0028000200"), "rsa_it_telecom error")
end

---------------------------------------------------------------- the certificate store

local HEADER, MAX_CERTS = 100, 48

--- The n + 1 offsets of a store's header; {} for a blank store or a header that is not one.
function IT.offsets(data)
  if #data < 2 or data:sub(1, 2) == "\255\255" then return {} end
  local used = num(data:sub(1, 2))
  local n = (used - 2) / 2 - 1
  if n < 1 or n ~= math.floor(n) or used > HEADER or #data < used then return {} end
  local out = {}
  for i = 0, n do out[#out + 1] = num(data:sub(3 + 2 * i, 4 + 2 * i)) end
  return out
end

--- The certificates (compressed, as stored) of a store's contents; {} for a blank store.
function IT.parse_store(data)
  local out, offs = {}, IT.offsets(data)
  for i = 1, #offs - 1 do
    out[#out + 1] = { start = offs[i], data = data:sub(offs[i] + 1, offs[i + 1]) }
  end
  return out
end

--- The store's contents for the compressed certificates `list`, or nil when more than
--- the header can hold.
function IT.build_store(list)
  if #list > MAX_CERTS then return nil end
  local offsets, pos = {}, HEADER + 1
  for _, c in ipairs(list) do
    offsets[#offsets + 1] = u16(pos)
    pos = pos + #c
  end
  offsets[#offsets + 1] = u16(pos)
  local head = u16(2 + 2 * (#list + 1)) .. table.concat(offsets)
  return head .. string.rep("\0", HEADER - #head) .. "{" .. table.concat(list) .. "\0"
end

local function inflate(c)
  local ok, v = pcall(zlib.decompress, c)
  if ok and v and pcall(der.parse_x509cer, v) then return v end
  ok, v = pcall(zlib.decompresscer, c)
  if ok and v and pcall(der.parse_x509cer, v) then return v end
  return nil
end

---------------------------------------------------------------- the driver

local D = small.class("it_telecom", "it_telecom_hcard")
D.capabilities = { private_attributes_readable = true, always_authenticate_on_cert = true }
D.log_prefix = "token-it-telecom"

local M = { name = D.name, mt = D, class = D, ITTelecomSmartcard = IT }

function M.new(fields) return setmetatable(fields or {}, D) end

function D:initialize(cfg)
  local hc = IT.new(self.hcard)
  self.it_telecom_hcard = hc
  self.cfg = small.config(cfg, "exproc")
  self.cfg.fastread = type(self.cfg.fastread) == "string" and self.cfg.fastread:lower() or "false"
  local wait = tonumber(self.cfg.itasyncwaitms)
  if wait and wait >= 0 then hc.ASYNC_WAIT_MS = wait end
  self.default_container_data_obj = "RARIvoziRidad"
  self.mechanisms = small.mechanisms({ CKM.RSA_PKCS, CKM.RSA_X_509 }, 1024, 2048, CKF.HW + CKF.DECRYPT + CKF.SIGN)
  self.mechanisms[CKM.RSA_PKCS_KEY_PAIR_GEN] = { ulMinKeySize = 1024, ulMaxKeySize = 2048,
                                                 flags = CKF.HW + CKF.GENERATE_KEY_PAIR }
  if self._cache_id == nil then self:flush_cache() end
  return CKR.OK
end

local function two_byte_text(v)
  local t = {}
  for i = 2, #v, 2 do t[#t + 1] = v:sub(i, i) end
  return table.concat(t)
end

function D:add_info_it_telecom(info)
  local hc = self.it_telecom_hcard
  if not pcall(hc.select, hc, "\31\17") then
    hc:select_aid()
    hc:select("\31\17")
  end
  pcall(function()
    hc:select("\31\21")
    local head = hc:read_binary(0, 4)
    if head:sub(1, 2) ~= "\127\31" then return end
    local n, skip = head:byte(3), 3
    if n > 127 then n, skip = head:byte(4), 4 end
    local body = hc:mread_binary(skip, n)
    local p = 1
    while p + 1 <= #body do
      local tag, l = body:byte(p), body:byte(p + 1)
      local v = body:sub(p + 2, p + 1 + l)
      if tag == 0x87 then info.label = two_byte_text(v); logline("Found Label:", info.label)
      elseif tag == 0x88 then info.manufacturerID = two_byte_text(v); logline("Found manufacturerID:", info.manufacturerID)
      elseif tag == 0x89 then info.model = two_byte_text(v); logline("Found Model:", info.model)
      elseif tag == 0x8A then info.serialNumber = H(v); self.serial = info.serialNumber
        logline("Found serialNumber:", info.serialNumber) end
      p = p + 2 + l
    end
  end)
  self.store_size = hc:select("\31\17")
  local header = hc:read_binary(0, HEADER)
  header = header .. string.rep("\0", HEADER - #header)
  self:add_info_it_telecom_certs(header, info)
  if self.cfg.fastread == "true" then
    logline("add_info_it_telecom_certs(): read only token detected")
    if #self.certs == 0 then
      logline("add_info_it_telecom_certs(): empty token: setting uninitialized")
      info.flags = info.flags - CKF.TOKEN_INITIALIZED
    end
    logline("Assuming keys exists: reading public key value from each certificate")
    self.keys = {}
    for i, c in ipairs(self.certs) do
      local ok, cert = pcall(der.parse_x509cer, c.value or "")
      self.keys[i] = ok and { modulus = cert.modulus, exponent = cert.pubexp } or {}
    end
  else
    self:add_info_it_telecom_keys()
  end
  info.flags = info.flags - CKF.USER_PIN_INITIALIZED
  if info.flags[CKF.TOKEN_INITIALIZED] then info.flags = info.flags + CKF.USER_PIN_INITIALIZED end
end

-- The certificates of the store: compressed as stored and inflated; the derived serial.
function D:add_info_it_telecom_certs(header, info)
  local hc = self.it_telecom_hcard
  local offs = IT.offsets(header)
  local data = header
  if #offs > 1 and offs[#offs] > HEADER then data = header .. hc:mread_binary(HEADER, offs[#offs] - HEADER) end
  self:set_certs(IT.parse_store(data))
  if not self.serial then
    local ctx = md.sha1()
    for _, c in ipairs(self.certs) do ctx:update(c.data) end
    info.serialNumber = H(ctx:final():sub(1, 8))
  end
end

function D:set_certs(entries)
  self.certs = {}
  for _, e in ipairs(entries) do
    local v = inflate(e.data)
    if v == nil then logline(string.format("add_info_it_telecom_certs(): certificate starting @ %d invalid", e.start or 0)) end
    self.certs[#self.certs + 1] = { data = e.data, value = v }
  end
end

function D:add_info_it_telecom_keys()
  local hc = self.it_telecom_hcard
  self.keys = {}
  hc:select("\31\18")
  for k = 1, 5 do
    local base = 512 * (k - 1)
    local first = hc:read_binary(base, 8)
    local slot
    if all_ff(first) then
      logline("R/W: detected empty key:", k)
    else
      local at128 = hc:read_binary(base + 128, 8)
      if all_ff(at128) then
        logline("R/W: detected 1024 bit key:", k)
        slot = first .. hc:mread_binary(base + 8, 120) .. string.rep("\255", 128) .. hc:mread_binary(base + 256, 128)
        slot = slot .. string.rep("\255", 128)
      else
        slot = first .. hc:mread_binary(base + 8, 504)
      end
    end
    local m, e
    if slot then m, e = IT.decode_slot(slot) end
    if slot and not m then logline("add_info_it_telecom_keys(): FOUND A Blank key slot", k) end
    self.keys[k] = { modulus = m, exponent = e }
  end
end

function D:build_info()
  local info = small.base_info { label = "TI SecureSIM", manufacturerID = "Telecom Italia", model = "SecureSIM",
                                 ulMinPinLen = 1, ulMaxPinLen = 8 }
  info.serialNumber = nil
  self:add_info_it_telecom(info)
  self:update_pin_status(info)
  return info
end

function D:update_pin_status(info)
  info = info or self.info
  if not info then return end
  local f = info.flags - CKF.USER_PIN_LOCKED - CKF.USER_PIN_FINAL_TRY - CKF.USER_PIN_COUNT_LOW
  local s = self.it_telecom_hcard._pin_status
  for _, name in ipairs({ "USER_PIN_LOCKED", "USER_PIN_FINAL_TRY", "USER_PIN_COUNT_LOW" }) do
    if s[CKF[name]] then f = f + CKF[name] end
  end
  info.flags = f
end

function D:get_special_ids() return nil end

---------------------------------------------------------------- objects

function D:get_certificate(obj)
  if obj.value == nil then return CKR.FUNCTION_FAILED end
  small.set_certificate(obj, obj.value)
  return CKR.OK
end

function D:get_public_key(obj)
  small.set_public_key(obj, obj.modulus, obj.exponent)
  return CKR.OK
end

-- The key slot whose modulus is the certificate's public key: certificates and keys are
-- paired by their key, so removing a certificate cannot pair another with a wrong key.
local function slot_of(self, value)
  local ok, cert = pcall(der.parse_x509cer, value or "")
  if not ok or not cert.modulus then return nil end
  for k, key in pairs(self.keys or {}) do
    if key.modulus == cert.modulus then return k end
  end
end

local function cert_object(self, i, c)
  local o = objects.GetCNSCertTemplate(D.get_certificate)
  local id = slot_of(self, c.value) or i
  o[CKA.ID], o[CKA.LABEL], o[CKA.ALWAYS_AUTHENTICATE] = "OBJECT" .. id, "CERTIFICATE" .. i, FALSE
  o.value, o.num, o.path = c.value, i, nil
  return o
end

local function key_objects(k, m, e)
  local pub = objects.GetCNSPubKeyTemplate(D.get_public_key)
  pub[CKA.ID], pub[CKA.LABEL], pub.num, pub.key_bits, pub.modulus, pub.exponent, pub.path =
    "OBJECT" .. k, "PUBLIC" .. k, k, 8 * #m, m, e, nil
  local priv = objects.GetCNSPrivKeyTemplate(D.get_public_key)
  priv[CKA.ID], priv[CKA.LABEL], priv.num, priv.kid, priv.key_bits, priv.modulus, priv.exponent =
    "OBJECT" .. k, "PRIVATE" .. k, k, k, 8 * #m, m, e
  priv.path, priv.related_public_key, priv.broadcast_sign_message, priv.pso_dec = nil, nil, nil, true
  priv[CKA.ALWAYS_AUTHENTICATE], priv[CKA.PRIVATE], priv[CKA.DECRYPT], priv[CKA.SIGN] = FALSE, TRUE, TRUE, TRUE
  return pub, priv
end

function D:add_objects()
  for i, c in ipairs(self.certs or {}) do self:add_object(cert_object(self, i, c)) end
  for k = 1, 5 do
    local key = (self.keys or {})[k]
    if key and key.modulus and key.exponent then
      local pub, priv = key_objects(k, key.modulus, key.exponent)
      self:add_object(pub)
      self:add_object(priv)
    elseif key then
      logline("token-it-telecom:add_it_telecom_objects(): key invalid:", k)
    end
  end
end

function D:get_object_size(hobj)
  local obj = self:object(hobj)
  if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
  local class = obj[CKA.CLASS]
  if class == eCK.ULONG(CKO.CERTIFICATE) or class == eCK.ULONG(CKO.DATA) then
    local v = obj[CKA.VALUE]
    return CKR.OK, type(v) == "string" and #v or -1
  end
  if class == eCK.ULONG(CKO.PRIVATE_KEY) then return CKR.OK, 260 end
  if class == eCK.ULONG(CKO.PUBLIC_KEY) then return CKR.OK, 300 end
  return CKR.OK, -1
end

---------------------------------------------------------------- PINs

local PIN_RESULT = { [0] = CKR.OK, CKR.PIN_INCORRECT, CKR.PIN_LOCKED, CKR.PIN_LEN_RANGE }

function D:verify_pin(pin, userType)
  self:get_info()
  if userType ~= CKU.USER and userType ~= CKU.SO then return CKR.USER_TYPE_INVALID end
  if pin == nil then return CKR.ARGUMENTS_BAD end
  local code = self.it_telecom_hcard:verify_pin_main(pin, userType == CKU.SO)
  self:update_pin_status()
  if code == 0 then self.cached_main_pin, self.userType = pin, userType end
  return PIN_RESULT[code] or CKR.FUNCTION_FAILED
end

function D:change_pin(oldPin, newPin)
  self:get_info()
  if oldPin == nil or newPin == nil then return CKR.ARGUMENTS_BAD end
  local hc = self.it_telecom_hcard
  hc:select_aid()
  local code = hc:change_pin_main(oldPin, newPin, self.userType == CKU.SO)
  self:update_pin_status()
  if code == 0 then self.cached_main_pin = newPin end
  return PIN_RESULT[code] or CKR.FUNCTION_FAILED
end

function D:reset_pin(newPin)
  self:get_info()
  if self.userType ~= CKU.SO or self.cached_main_pin == nil then
    logline("token-it-telecom reset_pin(): user not SO!")
    return CKR.FUNCTION_FAILED
  end
  if newPin == nil then return CKR.ARGUMENTS_BAD end
  local hc = self.it_telecom_hcard
  hc:select_aid()
  local code = hc:reset_pin_main(self.cached_main_pin, newPin)
  self:update_pin_status()
  return PIN_RESULT[code] or CKR.FUNCTION_FAILED
end

function D:reverify()
  if self.cached_main_pin and self.userType == CKU.USER then
    self.it_telecom_hcard:verify_pin_main(self.cached_main_pin, false)
  end
end

---------------------------------------------------------------- signing and deciphering

function D:sign_buffer(hKey, pMechanism, pData, allocated_space)
  local rv, obj, k = self:sign_checks(hKey, pData, allocated_space)
  if rv ~= nil then return rv, obj end
  self:reverify()
  logline("sign_buffer(): using RSA-Decrypt mode on " .. tostring(obj.kid))
  return CKR.OK, self.it_telecom_hcard:rsa_it_telecom(small.pkcs1_type1(pData, k), obj.kid)
end

function D:decrypt_buffer(hKey, pMechanism, pData, allocated_space)
  local rv, obj, k = self:decrypt_checks(hKey, pData)
  if rv ~= nil then return rv end
  self:reverify()
  local ok, block = pcall(self.it_telecom_hcard.rsa_it_telecom, self.it_telecom_hcard, pData, obj.kid)
  return self:decrypt_result(ok and block or nil, k, false, allocated_space)
end

---------------------------------------------------------------- writing

local PRIVATE_PARTS = {}
for _, n in ipairs({ "PRIVATE_EXPONENT", "PRIME_1", "PRIME_2", "EXPONENT_1", "EXPONENT_2", "COEFFICIENT",
                     "PRIME", "SUBPRIME", "BASE" }) do
  if CKA[n] then PRIVATE_PARTS[CKA[n]] = true end
end

local function copy_attributes(obj, template)
  for t, v in pairs(template) do
    if type(t) == "number" and t >= CKA.CLASS and t <= CKA.ALWAYS_AUTHENTICATE and not PRIVATE_PARTS[t] then
      obj[t] = v
    end
  end
end

local function logged_in(self)
  if self.userType ~= CKU.USER then return false end
  return true
end

-- Rewrites the store with the compressed certificates `list`; fails before touching the
-- card when the new contents do not fit the header or the file.
function D:rebuild_certificates_file(list)
  local data = IT.build_store(list)
  if data == nil or (self.store_size and #data > self.store_size) then
    logline("rebuild_certificates_file(): the certificate store is full")
    return CKR.DEVICE_MEMORY
  end
  local hc = self.it_telecom_hcard
  hc:select_aid()
  self:reverify()
  hc:select("\31\17")
  hc:mupdate_binary(0, data)
  self:set_certs(IT.parse_store(data))
  return CKR.OK
end

local function stored(self)
  local list = {}
  for _, c in ipairs(self.certs) do list[#list + 1] = c.data end
  return list
end

function D:create_object_certificate(template)
  local value = template[CKA.VALUE]
  if value == nil then
    logline("create_object_certificate(): VALUE not specified!")
    return CKR.TEMPLATE_INCOMPLETE
  end
  if not pcall(der.parse_x509cer, value) then return CKR.ATTRIBUTE_VALUE_INVALID end
  local list = stored(self)
  list[#list + 1] = zlib.compress(value)
  local rv = self:rebuild_certificates_file(list)
  if rv ~= CKR.OK then return rv end
  local o = cert_object(self, #self.certs, self.certs[#self.certs])
  copy_attributes(o, template)
  small.set_certificate(o, value)
  for _, t in ipairs({ CKA.SUBJECT, CKA.ISSUER, CKA.SERIAL_NUMBER }) do
    if template[t] then o[t] = template[t] end
  end
  return CKR.OK, self:add_object(o)
end

function D:create_object(template)
  self:get_objects()
  if not logged_in(self) then return CKR.USER_NOT_LOGGED_IN end
  self:reverify()
  self:invalidate_xproc_cache()
  if template[CKA.CLASS] ~= eCK.ULONG(CKO.CERTIFICATE) then
    logline("create_object(): unsupported object class:")
    return CKR.ATTRIBUTE_VALUE_INVALID
  end
  return self:create_object_certificate(template)
end

local function ulong_of(v)
  if type(v) ~= "string" then return nil end
  local n = 0
  for i = #v, 1, -1 do n = n * 256 + v:byte(i) end
  return n
end

function D:generate_key_pair(mechanism, pub, priv)
  self:get_objects()
  pub, priv = pub or {}, priv or {}
  if not logged_in(self) then
    logline("generate_key_pair(): not loggen in, userType", tostring(self.userType))
    return CKR.USER_NOT_LOGGED_IN
  end
  if priv[CKA.SIGN] == nil then priv[CKA.SIGN] = TRUE end
  if priv[CKA.DECRYPT] == nil then priv[CKA.DECRYPT] = TRUE end
  if pub[CKA.ID] then priv[CKA.ID] = pub[CKA.ID] elseif priv[CKA.ID] then pub[CKA.ID] = priv[CKA.ID] end
  local bits = ulong_of(pub[CKA.MODULUS_BITS]) or ulong_of(priv[CKA.MODULUS_BITS]) or 1024
  if bits ~= 1024 and bits ~= 2048 then
    logline("generate_key_pair(): key size invalid:", bits)
    return CKR.ATTRIBUTE_VALUE_INVALID
  end
  self:invalidate_xproc_cache()
  local hc = self.it_telecom_hcard
  self:reverify()
  local kid = hc:get_free_kid()
  if kid == nil or kid < 1 or kid > 5 then
    logline("generate_key_pair(): no free key slot:", tostring(kid))
    return CKR.DEVICE_MEMORY
  end
  hc:generate_key_pair(bits)
  local m, e = hc:read_public_key(kid)
  if m == nil then return CKR.FUNCTION_FAILED end
  self.keys[kid] = { modulus = m, exponent = e }
  -- objects only for a key the card made
  local opub, opriv = key_objects(kid, m, e)
  copy_attributes(opub, pub)
  copy_attributes(opriv, priv)
  for _, o in ipairs({ opub, opriv }) do
    o[CKA.MODULUS], o[CKA.PUBLIC_EXPONENT] = m, e
    o.populated = true
  end
  opub[CKA.MODULUS_BITS] = eCK.ULONG(8 * #m)
  local hpriv = self:add_object(opriv)
  local hpub = self:add_object(opub)
  return CKR.OK, hpub, hpriv
end

function D:destroy_object(h)
  if self.cns_only then
    logline("destroy_object(): CNS only Token, cannot destroy objects")
    return CKR.TOKEN_WRITE_PROTECTED
  end
  local obj = self:object(h)
  if not logged_in(self) then return CKR.USER_NOT_LOGGED_IN end
  if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
  self:reverify()
  self:invalidate_xproc_cache()
  local class, hc = obj[CKA.CLASS], self.it_telecom_hcard
  if class == eCK.ULONG(CKO.CERTIFICATE) then
    local list = stored(self)
    table.remove(list, obj.num)
    local rv = self:rebuild_certificates_file(list)
    if rv ~= CKR.OK then return rv end
    for _, o in pairs(self.attributes) do
      if type(o) == "table" and o[CKA.CLASS] == eCK.ULONG(CKO.CERTIFICATE) and o.num and o.num > obj.num then
        o.num = o.num - 1
      end
    end
  elseif class == eCK.ULONG(CKO.PUBLIC_KEY) then
    logline("destroy_object(): PUBLIC_KEY: doing nothing!")
  elseif class == eCK.ULONG(CKO.PRIVATE_KEY) then
    hc:select_aid()
    hc:select("\31\18")
    hc:delete_key_pair(obj.kid)
    self.keys[obj.kid] = {}
  else
    logline("destroy_object(): WARNING! Unsupported object class!")
    return CKR.FUNCTION_FAILED
  end
  self.attributes[h] = nil
  return CKR.OK
end

function D:set_attribute_value(h, template)
  local obj = self:object(h)
  if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
  if obj[CKA.PRIVATE] == TRUE and self.userType ~= CKU.USER then return CKR.USER_NOT_LOGGED_IN end
  copy_attributes(obj, template)
  return CKR.OK
end

return M
