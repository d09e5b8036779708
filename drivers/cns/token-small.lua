-- What the small token drivers (one card product each) have in common: the object list
-- under handles from 11001 with lazy attributes, search and template matching, the
-- checks and paddings of RSA signing and deciphering by the card's raw RSA, PIN results,
-- retry-counter flags and the cross-process change flag.
--
-- `M.class(name, card_field)` makes a driver class with these methods; the driver adds
-- `build_info` (the token information, built once), `add_objects` (fills the object
-- list) and its own operations. `card_field` names the instance field holding the card.
local utility = require("utility")
local CnsSmartcardCommon = require("CnsSmartcardCommon")
local der = require("der")

local logline = CnsSmartcardCommon.logline
local rep, floor = string.rep, math.floor

local M = { MIN_INDEX = 11001 }

local TRUE = eCK.BBOOL(true)

--- PIN command result (0 done, 1 wrong, 2 blocked) as a PKCS#11 code.
function M.map_code(code)
  if code == 0 then return CKR.OK end
  if code == 1 then return CKR.PIN_INCORRECT end
  if code == 2 then return CKR.PIN_LOCKED end
  return CKR.FUNCTION_FAILED
end

--- PKCS#1 type-1 block of `k` bytes around `data`; data of key length stay as they are.
function M.pkcs1_type1(data, k)
  if #data == k then return data end
  return "\0\1" .. rep("\255", k - 3 - #data) .. "\0" .. data
end

--- The payload of a PKCS#1 type-2 block, or nil (logged) when the block is not one.
function M.remove_type2(block)
  if block:sub(1, 2) ~= "\0\2" then
    logline("decrypt_buffer(): data decrypted, pkcs1 padding invalid, byte1:", block:byte(2))
    return nil
  end
  local sep = block:find("\0", 4, true)
  if sep == nil then
    logline("decrypt_buffer(): data decrypted, pkcs1 padding invalid, cannot find payload")
    return nil
  end
  return block:sub(sep + 1)
end

local PIN_FLAGS = { "USER_PIN_COUNT_LOW", "USER_PIN_FINAL_TRY", "USER_PIN_LOCKED", "SO_PIN_COUNT_LOW",
                    "SO_PIN_FINAL_TRY", "SO_PIN_LOCKED" }

local function counter_flag(tries, max, low, final, locked)
  if tries == 0 then return locked end
  if tries == 1 then return final end
  if tries < max then return low end
  return bin.flags(0)
end

--- `info` with its six counter flags and retry fields set from the counts given.
function M.set_counters(info, pin, pinmax, puk, pukmax)
  local f = info.flags
  for _, name in ipairs(PIN_FLAGS) do f = f - CKF[name] end
  f = f + counter_flag(pin, pinmax, CKF.USER_PIN_COUNT_LOW, CKF.USER_PIN_FINAL_TRY, CKF.USER_PIN_LOCKED)
  if puk then
    f = f + counter_flag(puk, pukmax, CKF.SO_PIN_COUNT_LOW, CKF.SO_PIN_FINAL_TRY, CKF.SO_PIN_LOCKED)
  end
  info.flags = f
  info.pinRetry, info.pinRetryMax, info.pukRetry, info.pukRetryMax = pin, pinmax, puk, pukmax
end

--- Token information with the fields every small driver shares.
function M.base_info(fields)
  local info = {
    label = "", manufacturerID = "", model = "", serialNumber = "0000000000000000",
    flags = CKF.RNG + CKF.LOGIN_REQUIRED + CKF.TOKEN_INITIALIZED + CKF.USER_PIN_INITIALIZED,
    ulMaxSessionCount = CK.EFFECTIVELY_INFINITE, ulSessionCount = CK.UNAVAILABLE_INFORMATION,
    ulMaxRwSessionCount = CK.EFFECTIVELY_INFINITE, ulRwSessionCount = CK.UNAVAILABLE_INFORMATION,
    ulMaxPinLen = 8, ulMinPinLen = 4,
    ulTotalPublicMemory = 31988, ulFreePublicMemory = CK.UNAVAILABLE_INFORMATION,
    ulTotalPrivateMemory = 780, ulFreePrivateMemory = CK.UNAVAILABLE_INFORMATION,
    hardwareVersion = { major = 0, minor = 0 }, firmwareVersion = { major = 0, minor = 0 },
    utcTime = "0000000000000000",
  }
  for k, v in pairs(fields or {}) do info[k] = v end
  return info
end

--- A copy of the configuration (`cfg`, else the installation's) whose `xproc` is the
--- first of the generic key and `alt` (a product's own key), lower-cased, default "true".
function M.config(cfg, alt)
  cfg = cfg or utility.parse_cfg() or {}
  local c = {}
  for k, v in pairs(cfg) do c[k] = v end
  local x = cfg.xproc
  if x == nil and alt then x = cfg[alt] end
  c.xproc = type(x) == "string" and x:lower() or "true"
  return c
end

--- `transmit` of a card class of its own: the hook `on_transmit` first, then the APDU;
--- keeps `last_sw`; a PC/SC failure raises the card error.
function M.card_transmit(self, apdu)
  if self.on_transmit then self.on_transmit(self, apdu) end
  local resp, code = self.card:transmit(apdu)
  if not resp or #resp < 2 then
    code = tonumber(code) or 0
    if code < 0 then code = code + 4294967296 end
    require("cardutil").raise(string.format("transmit error: 0x%x", code))
  end
  self.last_sw = resp:sub(-2)
  return resp
end

--- `valid` of a card class named `name`: the card answers its status and is powered.
function M.card_valid(name)
  return function(self)
    local st = self.card:status()
    if not st then
      logline(name .. ":valid(): status() error")
      return false
    end
    if st.protocol == 0 or st.atr == nil or st.atr == "" then
      logline(name .. ":valid(): card removed?")
      return false
    end
    return true
  end
end

--- `mread_binary` of a card class of its own: `read_binary` in pieces of at most
--- MAX_TRANSMIT_BUFFER_SIZE bytes, ending early at a short piece (the end of the file).
function M.card_mread_binary(self, offset, size)
  local parts = {}
  while size > 0 do
    local n = math.min(size, self.MAX_TRANSMIT_BUFFER_SIZE)
    local d = self:read_binary(offset, n)
    parts[#parts + 1] = d
    if #d < n then break end
    offset, size = offset + n, size - n
  end
  return table.concat(parts)
end

--- An RSA mechanism table: `list` of mechanisms with the same key sizes and flags.
function M.mechanisms(list, min, max, flags)
  local t = {}
  for _, m in ipairs(list) do t[m] = { ulMinKeySize = min, ulMaxKeySize = max, flags = flags } end
  return t
end

local function der_len(n)
  if n < 128 then return string.char(n) end
  if n < 256 then return "\129" .. string.char(n) end
  return "\130" .. string.char(floor(n / 256), n % 256)
end

--- A certificate object's value, subject, issuer and serial number (as a DER INTEGER)
--- from the certificate `raw`; false when it does not parse (the value is kept).
function M.set_certificate(obj, raw)
  obj[CKA.VALUE] = raw
  local ok, cert = pcall(der.parse_x509cer, raw)
  obj.populated = true
  if not ok or type(cert) ~= "table" then
    obj[CKA.SUBJECT], obj[CKA.ISSUER], obj[CKA.SERIAL_NUMBER] = "", "", ""
    return false
  end
  local sn = cert.serialNumber or ""
  obj[CKA.SUBJECT], obj[CKA.ISSUER] = cert.subject, cert.issuer
  obj[CKA.SERIAL_NUMBER] = "\2" .. der_len(#sn) .. sn
  return true
end

--- A key object's modulus and exponent; -2 (unreadable) for all three when one is missing.
function M.set_public_key(obj, m, e)
  obj.populated = true
  if m == nil or m == "" or e == nil or e == "" then
    obj[CKA.MODULUS], obj[CKA.PUBLIC_EXPONENT], obj[CKA.MODULUS_BITS] = -2, -2, -2
    return
  end
  obj[CKA.MODULUS], obj[CKA.PUBLIC_EXPONENT] = m, e
  obj[CKA.MODULUS_BITS] = eCK.ULONG(8 * #m)
end

local function is_private_key(obj)
  return obj[CKA.CLASS] == eCK.ULONG(CKO.PRIVATE_KEY)
end
M.is_private_key = is_private_key

function M.class(name, card_field)
  local C = { name = name }
  C.__index = C

  function C:card() return self[card_field] end

  function C:begin_transaction() self[card_field]:begin_transaction() end
  function C:end_transaction() self[card_field]:end_transaction() end

  function C:finalize()
    logline(self.log_prefix .. ":finalize()")
    self:unverify_pin()
  end

  function C:valid()
    local ok = self[card_field]:valid()
    if not ok then
      self:unverify_pin()
      utility.forget_token_changed(self, "cache")
    end
    return ok
  end

  function C:unverify_pin()
    self.cached_main_pin, self.userType, self.cached_ds_pin = nil, nil, nil
    self.contextual_pin_verified = false
  end

  function C:get_info()
    if self.info == nil then self.info = self:build_info() end
    if self._schedule_update_retry_counters and self._update_retry_counters then
      self._schedule_update_retry_counters = false
      self:_update_retry_counters(self.info)
    end
    local copy = {}
    for k, v in pairs(self.info) do copy[k] = v end
    return copy
  end

  function C:get_mechanisms()
    self:get_info()
    local m = {}
    for k, v in pairs(self.mechanisms) do
      m[k] = { ulMinKeySize = v.ulMinKeySize, ulMaxKeySize = v.ulMaxKeySize, flags = v.flags }
    end
    return m
  end

  -- Changes made by another process are seen through the change flag: the card
  -- information and the object list are then built again.
  function C:flush_cache()
    local changed, id = require("cardutil").token_changed_elsewhere(self)
    if changed then
      logline(self.log_prefix .. ":flush_cache(): token has changed!")
      self.info, self.attributes = nil, nil
      self:get_info()
      self:get_objects()
    end
    return changed, id
  end

  function C:invalidate_xproc_cache()
    require("cardutil").mark_token_changed(self)
  end

  ------------------------------------------------------------ the object list

  function C:alloc_object_handle()
    local a = self.attributes
    a.max_index = a.max_index + 1
    return a.max_index
  end

  function C:add_object(obj)
    local h = self:alloc_object_handle()
    self.attributes[h] = obj
    return h
  end

  function C:get_objects()
    self:get_info()
    if self.attributes then return self.attributes end
    self.attributes = { min_index = M.MIN_INDEX, max_index = M.MIN_INDEX - 1 }
    self:add_objects()
    return self.attributes
  end

  function C:object(h)
    return require("cardutil").object_at(self, h)
  end

  function C:get_attribute_value(hobj, attr, onlysize)
    local obj = self:object(hobj)
    if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
    if attr == -1 then
      if not obj.populated then
        for t = CKA.CLASS, CKA.ALWAYS_AUTHENTICATE do
          if type(obj[t]) == "function" then return obj[t](self, obj) end
        end
      end
      return CKR.OK
    end
    local v = obj[attr]
    if v == nil then return CKR.ATTRIBUTE_TYPE_INVALID end
    if type(v) == "function" then
      local rv = v(self, obj)
      if rv ~= CKR.OK then return rv end
      v = obj[attr]
    end
    if type(v) == "number" then return CKR.ATTRIBUTE_SENSITIVE end
    if type(v) ~= "string" then return CKR.ATTRIBUTE_TYPE_INVALID end
    if onlysize then return CKR.OK, #v end
    return CKR.OK, v
  end

  C.__base_get_attribute_value = C.get_attribute_value

  function C:verify_template(h, template)
    return require("cardutil").verify_template(self, self:object(h), h, template)
  end

  function C:get_item(search_state, showprivate, template)
    return require("cardutil").next_item(self, search_state, template or {}, function(_, obj)
      local p = obj[CKA.PRIVATE]
      return p ~= nil and (p ~= TRUE or showprivate)
    end)
  end

  ------------------------------------------------------------ signing and deciphering

  -- Key bytes of a private key (its bit length read first when that is lazy).
  function C:key_bytes(obj)
    if type(obj.key_bits) == "function" then obj.key_bits(self, obj) end
    local bits = tonumber(obj.key_bits)
    return bits and floor(bits / 8) or 128
  end

  -- The private key and its key bytes for a signature of `data`, or the result to give:
  -- unknown handle, not a private key, a length the card's padding cannot take, or the
  -- size query (no output buffer).
  function C:sign_checks(hKey, data, allocated_space, k)
    local obj = self:object(hKey)
    if obj == nil then
      logline("sign_buffer(): specified handle invalid: " .. tostring(hKey))
      return CKR.OBJECT_HANDLE_INVALID
    end
    if not is_private_key(obj) then
      logline("sign_buffer(): ERROR: non private key object!")
      return CKR.KEY_TYPE_INCONSISTENT
    end
    k = k or self:key_bytes(obj)
    local n = #data
    if n > k or (n >= k - 3 and n <= k - 1) then
      logline("sign_buffer(): specified data len invalid: " .. n)
      return CKR.DATA_LEN_RANGE
    end
    if allocated_space == nil then return CKR.OK, k end
    if type(obj.kid) == "function" then obj.kid(self, obj) end
    return nil, obj, k
  end

  -- The private key and its key bytes for deciphering `data`, or the result to give.
  function C:decrypt_checks(hKey, data, k)
    local obj = self:object(hKey)
    if obj == nil or not is_private_key(obj) then
      logline("decrypt_buffer(): ERROR: not a private key object!")
      return CKR.KEY_TYPE_INCONSISTENT
    end
    if not obj.pso_dec then
      logline("decrypt_buffer(): ERROR: decrypt not supported!")
      return CKR.KEY_TYPE_INCONSISTENT
    end
    k = k or self:key_bytes(obj)
    if #data ~= k then
      logline("decrypt_buffer(): specified data len invalid: " .. #data .. ", expected:" .. k)
      return CKR.ENCRYPTED_DATA_LEN_RANGE
    end
    return nil, obj, k
  end

  -- The result of deciphering: the raw block of key length, unpadded unless `raw`.
  function C:decrypt_result(block, k, raw, allocated_space)
    if block == nil or #block ~= k then
      logline("decrypt_buffer(): cannot decrypt specified data")
      return CKR.ENCRYPTED_DATA_INVALID
    end
    local out = block
    if not raw then
      out = M.remove_type2(block)
      if out == nil then return CKR.ENCRYPTED_DATA_INVALID end
    end
    if allocated_space == nil then return CKR.OK, #out end
    if allocated_space < #out then return CKR.BUFFER_TOO_SMALL, #out end
    return CKR.OK, out
  end

  return C
end

return M
