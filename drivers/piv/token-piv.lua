-- Token driver of PIV cards: the 24 key/certificate containers (four standard, twenty
-- retired) as PKCS#11 objects, PINs (the PUK as SO), signing and deciphering, and card
-- management (certificates, key generation and import, the label). Each container
-- also carries the token's attribute record (tag 73). Instances are created by the
-- slot layer over a connected card and get this class as metatable.
local cardutil = require("cardutil")
local Smartcard = require("token-piv-card")
local utility = require("utility")
local rsa = require("rsa")
local der = require("der")

local tohex, fromhex, u16, num = cardutil.tohex, cardutil.fromhex, cardutil.u16, cardutil.num
local byte, char, rep, format = string.byte, string.char, string.rep, string.format
local logline = Smartcard.logline

local PIV = {
  name = "piv",
  capabilities = { private_attributes_readable = false, always_authenticate_on_cert = false },
}
PIV.__index = PIV

local M = { name = PIV.name, mt = PIV, class = PIV, Smartcard = Smartcard }

local TRUE, FALSE = eCK.BBOOL(true), eCK.BBOOL(false)
local MIN_INDEX = 11001
local SW_NOT_LOGGED_IN = "\105\130"

local function mech(flags) return { ulMinKeySize = 1024, ulMaxKeySize = 2048, flags = flags } end

local function default_mechanisms()
  return {
    [CKM.RSA_PKCS_KEY_PAIR_GEN] = mech(CKF.HW + CKF.GENERATE_KEY_PAIR),
    [CKM.RSA_PKCS] = mech(CKF.HW + CKF.DECRYPT + CKF.SIGN),
    [CKM.RSA_X_509] = mech(CKF.HW + CKF.DECRYPT + CKF.SIGN),
  }
end

-- The containers: key reference, data object, key label, certificate label, sign only.
-- Retired key 82 + x lives in 5FC10D + x (5FC10C is the key history object).
local function container_table()
  local t = {
    { keyref = 0x9E, path = "5FC101", key_label = "CARDAUTH", cert_label = "CERT_CARDAUTH" },
    { keyref = 0x9A, path = "5FC105", key_label = "PIVAUTH", cert_label = "CERT_PIVAUTH" },
    { keyref = 0x9C, path = "5FC10A", key_label = "DIGSIG", cert_label = "CERT_DIGSIG", sign_only = true },
    { keyref = 0x9D, path = "5FC10B", key_label = "KEYMANAGE", cert_label = "CERT_KEYMANAGE" },
  }
  for x = 0, 19 do
    t[#t + 1] = { keyref = 0x82 + x, path = format("5FC1%02X", 0x0D + x), key_label = format("KEY-%02X", 0x82 + x),
                  cert_label = format("CERT-%02X", 0x0D + x), retired = true }
  end
  for _, row in ipairs(t) do
    row.id = row.retired and row.key_label or row.cert_label
    row.bpath = fromhex(row.path)
  end
  return t
end
M.container_table = container_table

function M.new(fields)
  return setmetatable(fields or {}, PIV)
end

---------------------------------------------------------------- attribute records

-- A sequence of (2-byte length, value); an absent value has length 0.
local function build_record(...)
  local out = {}
  for i = 1, select("#", ...) do
    local v = select(i, ...) or ""
    out[#out + 1] = u16(#v) .. v
  end
  return table.concat(out)
end
M.build_record = build_record

local function parse_record(s)
  local out, pos = {}, 1
  while s and pos + 1 <= #s do
    local n = num(s:sub(pos, pos + 1))
    out[#out + 1] = s:sub(pos + 2, pos + 1 + n)
    pos = pos + 2 + n
  end
  return out
end
M.parse_record = parse_record

---------------------------------------------------------------- configuration

local function lower(v) return type(v) == "string" and v:lower() or v end

function PIV:initialize(cfg)
  local first = self.piv_hcard == nil
  self.capabilities = utility.clone_table(PIV.capabilities)
  self.mechanisms = default_mechanisms()
  self.cert_templates = container_table()
  self.piv_hcard = Smartcard.new(self.hcard)
  self.cfg = cfg or utility.parse_cfg() or {}
  -- the prefixed key wins over the generic one
  self.xproc = lower(self.cfg.pxproc) or lower(self.cfg.xproc) or "true"
  if lower(self.cfg.ptk) == "true" then self.piv_hcard:use_test_admin_key(true) end
  if first then
    self.piv_hcard:select_aid()
    self:flush_cache()
  end
  return CKR.OK
end

function PIV:forget_pins()
  self.cached_main_pin, self.userType = nil, nil
  if self.piv_hcard then self.piv_hcard.cached_main_pin = nil end
end

function PIV:finalize()
  self:forget_pins()
  utility.forget_token_changed(self, "piv")
end

function PIV:valid()
  local ok = self.piv_hcard:valid()
  if not ok then self:forget_pins() end
  return ok
end

function PIV:begin_transaction() self.piv_hcard:begin_transaction() end
function PIV:end_transaction() self.piv_hcard:end_transaction() end
function PIV:_call_on_begin_transaction() self.piv_hcard:on_begin_transaction() end
function PIV:_call_on_end_transaction() self.piv_hcard:on_end_transaction() end

---------------------------------------------------------------- card information

local COUNTER_FLAGS = { "USER_PIN_COUNT_LOW", "USER_PIN_FINAL_TRY", "USER_PIN_LOCKED", "SO_PIN_COUNT_LOW",
                        "SO_PIN_FINAL_TRY", "SO_PIN_LOCKED" }

function PIV:_update_retry_counters(info)
  local ok, tries, max = pcall(self.piv_hcard.get_pin_puk_status, self.piv_hcard, 10)
  if not ok then
    logline("token-piv: PIN status not read:", tostring(tries))
    return
  end
  local f = info.flags
  for _, name in ipairs(COUNTER_FLAGS) do f = f - CKF[name] end
  if tries == 0 then
    f = f + CKF.USER_PIN_LOCKED
  elseif tries == 1 then
    f = f + CKF.USER_PIN_FINAL_TRY
  elseif tries < max then
    f = f + CKF.USER_PIN_COUNT_LOW
  end
  info.flags, info.pinRetry, info.pinRetryMax = f, tries, max
end

function PIV:add_info(info)
  local hc = self.piv_hcard
  local sw = hc:transmit(fromhex("0020008000")):sub(-2)
  if sw == SW_NOT_LOGGED_IN or sw == "\110\0" then
    logline("token-piv:add_info(): SM required (CLESS interface in use?)")
    hc:create_secure_channel()
  end
  local major, minor = hc:get_PIV_Version()
  if major and major * 100 + minor >= 240 then
    hc._external_auth_use_aes = true
    info.model = "P-2.40"
  end
  local serial, label, flag = hc:get_sn_label_license()
  if flag == 1 and not hc._sm_active then hc:use_test_admin_key(true) end
  if serial and serial ~= "" then
    info.serialNumber = serial:sub(1, 16)
    info.label = (label and label ~= "") and label:sub(1, 32) or ("P-" .. serial)
  else
    local _, s = hc:get_CIN()
    if s and s ~= "" then info.serialNumber = s:sub(1, 16) end
    info.label = "P-" .. info.serialNumber
  end
  info.flags = info.flags + CKF.USER_PIN_INITIALIZED
  self:_update_retry_counters(info)
end

local function copy(t)
  local c = {}
  for k, v in pairs(t) do c[k] = v end
  return c
end

function PIV:get_info()
  if self.info == nil then
    local info = {
      label = "PIV", manufacturerID = "Velmor", model = "PIV", serialNumber = "0000000000000000",
      flags = CKF.RNG + CKF.LOGIN_REQUIRED + CKF.TOKEN_INITIALIZED,
      ulMaxSessionCount = CK.EFFECTIVELY_INFINITE, ulMaxRwSessionCount = CK.EFFECTIVELY_INFINITE,
      ulSessionCount = 0, ulRwSessionCount = CK.UNAVAILABLE_INFORMATION,
      ulFreePublicMemory = CK.UNAVAILABLE_INFORMATION, ulFreePrivateMemory = CK.UNAVAILABLE_INFORMATION,
      ulMaxPinLen = 8, ulMinPinLen = 6, ulTotalPublicMemory = 65535, ulTotalPrivateMemory = 65535,
      hardwareVersion = { major = 1, minor = 0 }, firmwareVersion = { major = 2, minor = 40 },
      utcTime = "0000000000000000",
    }
    self:add_info(info)
    if self.cfg.pdefaultlabel then info.label = self.cfg.pdefaultlabel:sub(1, 32) end
    self.info = info
  end
  if self._schedule_update_retry_counters then
    self._schedule_update_retry_counters = false
    self:_update_retry_counters(self.info)
  end
  return copy(self.info)
end

function PIV:get_mechanisms()
  return utility.clone_table(self.mechanisms)
end

---------------------------------------------------------------- cross-process cache

function PIV:flush_cache()
  if self.xproc ~= "true" then
    if self._cache_id == nil then self._cache_id = 0 end
    return false
  end
  local changed, id = utility.has_token_changed(self, "piv", self._cache_id or -1)
  local first = self._cache_id == nil
  self._cache_id = id
  if changed and not first then
    logline("token-piv: changed by another process: reading the card again")
    self.attributes = nil
    self._schedule_update_retry_counters = true
  end
  return changed and not first, id
end

function PIV:invalidate_xproc_cache()
  if self.xproc == "true" then self._cache_id = utility.set_token_changed(self, "piv") end
end

---------------------------------------------------------------- PINs

local function map_code(code)
  if code == 0 then return CKR.OK end
  if code == 1 then return CKR.PIN_INCORRECT end
  if code == 2 then return CKR.PIN_LOCKED end
  return CKR.FUNCTION_FAILED
end

local function pin_call(fn, ...)
  local ok, code = pcall(fn, ...)
  if not ok then
    logline("token-piv: PIN command failed:", tostring(code))
    return 3
  end
  return code
end

function PIV:verify_pin(pin, userType)
  if pin == nil then return CKR.ARGUMENTS_BAD end
  self:get_info()
  local hc = self.piv_hcard
  local code
  if userType == CKU.SO then
    code = pin_call(hc.verify_puk, hc, pin)
  else
    code = pin_call(hc.verify_pin, hc, pin)
    if code ~= 0 then hc.cached_main_pin = nil end
  end
  self._schedule_update_retry_counters = true
  if code == 0 then
    -- a context-specific login confirms the PIN; the session's user stays
    if userType ~= CKU.CONTEXT_SPECIFIC or self.userType == nil then
      self.userType = userType == CKU.CONTEXT_SPECIFIC and CKU.USER or userType
    end
    self.cached_main_pin = pin
  end
  return map_code(code)
end

function PIV:unverify_pin()
  self:forget_pins()
end

local function len_ok(info, pin)
  return #pin >= info.ulMinPinLen and #pin <= info.ulMaxPinLen
end

function PIV:change_pin(old, new)
  local info = self:get_info()
  if old == nil or new == nil then return CKR.ARGUMENTS_BAD end
  if not len_ok(info, new) then return CKR.PIN_LEN_RANGE end
  local hc, is_puk = self.piv_hcard, self.userType == CKU.SO
  local code = pin_call(hc.change_pin, hc, old, new, is_puk)
  self._schedule_update_retry_counters = true
  if code == 0 then
    self.cached_main_pin = new
    if is_puk then
      code = pin_call(hc.verify_puk, hc, new)
    else
      code = pin_call(hc.verify_pin, hc, new)
    end
  end
  return map_code(code)
end

function PIV:reset_pin(new)
  if self.userType ~= CKU.SO then return CKR.USER_TYPE_INVALID end
  local info = self:get_info()
  if new == nil then return CKR.ARGUMENTS_BAD end
  if not len_ok(info, new) then return CKR.PIN_LEN_RANGE end
  local hc = self.piv_hcard
  local code = pin_call(hc.unlock_card, hc, self.cached_main_pin or "", new)
  self._schedule_update_retry_counters = true
  if code == 0 then
    code = pin_call(hc.verify_pin, hc, new)
  end
  return map_code(code)
end

-- The remembered PIN again before key use (the card may want it right before).
function PIV:auto_verify_pin()
  if self.userType == CKU.USER and self.cached_main_pin then
    local code = self.piv_hcard:verify_pin(self.cached_main_pin)
    if code ~= 0 then
      self._schedule_update_retry_counters = true
      return map_code(code)
    end
  end
  return CKR.OK
end

---------------------------------------------------------------- objects

local function der_len(n)
  if n < 128 then return char(n) end
  if n < 256 then return "\129" .. char(n) end
  return "\130" .. u16(n)
end

local function strip_zeros(s) return (s:gsub("^%z+", "")) end

-- Certificate facts, or nil when the bytes are no certificate.
local function parse_certificate(value)
  if not value or value == "" then return nil end
  local ok, cert = pcall(der.parse_x509cer, value)
  if not ok or not cert.modulus then return nil end
  return cert
end
M.parse_certificate = parse_certificate

local function cert_object(row, cert, value)
  return {
    [CKA.CLASS] = eCK.ULONG(CKO.CERTIFICATE), [CKA.TOKEN] = TRUE, [CKA.PRIVATE] = FALSE,
    [CKA.MODIFIABLE] = FALSE, [CKA.CERTIFICATE_TYPE] = eCK.ULONG(CKC and CKC.X_509 or 0),
    [CKA.TRUSTED] = TRUE, [CKA.CERTIFICATE_CATEGORY] = eCK.ULONG(1), [CKA.JAVA_MIDP_SECURITY_DOMAIN] = eCK.ULONG(0),
    [CKA.LABEL] = row.label_cert, [CKA.START_DATE] = "", [CKA.END_DATE] = "", [CKA.SUBJECT] = cert.subject,
    [CKA.ID] = row.obj_id, [CKA.ISSUER] = cert.issuer,
    [CKA.SERIAL_NUMBER] = "\2" .. der_len(#cert.serialNumber) .. cert.serialNumber,
    [CKA.VALUE] = value, [CKA.URL] = "", [CKA.HASH_OF_SUBJECT_PUBLIC_KEY] = "", [CKA.HASH_OF_ISSUER_PUBLIC_KEY] = "",
    path = row.path, row = row,
  }
end

local function public_object(label, id, modulus, pubexp, can_encrypt)
  return {
    [CKA.CLASS] = eCK.ULONG(CKO.PUBLIC_KEY), [CKA.TOKEN] = TRUE, [CKA.PRIVATE] = FALSE, [CKA.MODIFIABLE] = FALSE,
    [CKA.KEY_TYPE] = eCK.ULONG(CKK.RSA), [CKA.DERIVE] = FALSE, [CKA.LOCAL] = FALSE,
    [CKA.KEY_GEN_MECHANISM] = eCK.ULONG(CKM.RSA_PKCS_KEY_PAIR_GEN), [CKA.ENCRYPT] = can_encrypt and TRUE or FALSE,
    [CKA.VERIFY] = TRUE, [CKA.VERIFY_RECOVER] = FALSE, [CKA.WRAP] = FALSE, [CKA.TRUSTED] = TRUE,
    [CKA.LABEL] = label or "", [CKA.ID] = id or "", [CKA.START_DATE] = "", [CKA.END_DATE] = "", [CKA.SUBJECT] = "",
    [CKA.MODULUS] = modulus or "", [CKA.MODULUS_BITS] = eCK.ULONG(8 * #(modulus or "")),
    [CKA.PUBLIC_EXPONENT] = pubexp or "",
  }
end

local PRIVATE_PARTS = { "PRIVATE_EXPONENT", "PRIME_1", "PRIME_2", "EXPONENT_1", "EXPONENT_2", "COEFFICIENT" }

local function private_object(label, id, modulus, pubexp, can_decrypt)
  local o = {
    [CKA.CLASS] = eCK.ULONG(CKO.PRIVATE_KEY), [CKA.TOKEN] = TRUE, [CKA.PRIVATE] = TRUE, [CKA.MODIFIABLE] = FALSE,
    [CKA.KEY_TYPE] = eCK.ULONG(CKK.RSA), [CKA.DERIVE] = FALSE, [CKA.LOCAL] = TRUE,
    [CKA.KEY_GEN_MECHANISM] = eCK.ULONG(CKM.RSA_PKCS_KEY_PAIR_GEN), [CKA.SENSITIVE] = TRUE,
    [CKA.DECRYPT] = can_decrypt and TRUE or FALSE, [CKA.SIGN] = TRUE, [CKA.SIGN_RECOVER] = FALSE,
    [CKA.UNWRAP] = FALSE, [CKA.EXTRACTABLE] = FALSE, [CKA.ALWAYS_SENSITIVE] = TRUE,
    [CKA.NEVER_EXTRACTABLE] = TRUE, [CKA.WRAP_WITH_TRUSTED] = FALSE, [CKA.ALWAYS_AUTHENTICATE] = TRUE,
    [CKA.LABEL] = label or "", [CKA.ID] = id or "", [CKA.START_DATE] = "", [CKA.END_DATE] = "", [CKA.SUBJECT] = "",
    [CKA.MODULUS] = modulus or "", [CKA.PUBLIC_EXPONENT] = pubexp or "",
  }
  for _, name in ipairs(PRIVATE_PARTS) do o[CKA[name]] = -1 end
  return o
end

function PIV:alloc_object_handle()
  local a = self.attributes
  a.max_index = a.max_index + 1
  return a.max_index
end

local function add(self, obj)
  local h = self:alloc_object_handle()
  self.attributes[h] = obj
  return h
end

-- Fills row from its container on the card (empty on errors).
function PIV:read_container(row)
  row.value, row.certInfo, row.MSCUID, row.objInfo, row.modulus, row.pubexp = nil, nil, nil, nil, nil, nil
  row.cert_valid, row.key_valid, row.label_cert, row.label_key, row.obj_id = false, false, nil, nil, nil
  local ok, value, info, mscuid, record = pcall(self.piv_hcard.get_certificate, self.piv_hcard, row.bpath)
  if not ok then
    logline("token-piv: container " .. row.path .. " not read:", tostring(value))
    return
  end
  row.value, row.certInfo, row.MSCUID, row.objInfo = value, info, mscuid, record
  local rec = record and parse_record(record) or {}
  local function nonempty(v) return v ~= nil and v ~= "" and v or nil end
  row.label_cert = nonempty(rec[1]) or row.cert_label
  row.label_key = nonempty(rec[1]) or row.key_label
  row.obj_id = nonempty(rec[2]) or row.id
  if info == 1 and record then
    row.modulus, row.pubexp = nonempty(rec[3]), nonempty(rec[4])
    row.key_valid = row.modulus ~= nil and row.pubexp ~= nil
    return
  end
  local cert = parse_certificate(value)
  if cert then
    row.cert, row.cert_valid = cert, true
    row.modulus, row.pubexp = strip_zeros(cert.modulus), cert.pubexp
    row.key_valid = info == nil or info == 0
  end
end

-- The row's objects under the handles they had (a new handle for a new object), so a
-- write does not invalidate handles the application holds.
function PIV:add_row_objects(row)
  local function put(field, obj)
    local h = row[field]
    if obj == nil then
      if h then self.attributes[h] = nil end
      row[field] = nil
      return
    end
    if h then
      self.attributes[h] = obj
    else
      row[field] = add(self, obj)
    end
  end
  put("cert_handle", row.cert_valid and cert_object(row, row.cert, row.value) or nil)
  local priv, pub
  if row.key_valid then
    priv = private_object(row.label_key, row.obj_id, row.modulus, row.pubexp, not row.sign_only)
    priv.keyref, priv.path, priv.row, priv.key_bits = row.keyref, row.path, row, 8 * #row.modulus
    pub = public_object(row.label_key, row.obj_id, row.modulus, row.pubexp, not row.sign_only)
    pub.path, pub.row = row.path, row
  end
  put("priv_handle", priv)
  -- a public key leaves memory only when destroyed itself (its handle stays valid)
  if pub or not row.pub_handle then put("pub_handle", pub) end
end

function PIV:get_objects()
  self:get_info()
  if self.attributes then return self.attributes end
  self.attributes = { min_index = MIN_INDEX, max_index = MIN_INDEX - 1 }
  for _, row in ipairs(self.cert_templates) do
    self:read_container(row)
    self:add_row_objects(row)
  end
  return self.attributes
end

local object = cardutil.object_at

function PIV:get_attribute_value(hobj, attr, onlysize)
  local obj = object(self, hobj)
  if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
  if attr == -1 then return CKR.OK end
  local v = obj[attr]
  if v == nil then return CKR.ATTRIBUTE_TYPE_INVALID end
  if type(v) == "number" then return CKR.ATTRIBUTE_SENSITIVE end
  if onlysize then return CKR.OK, #v end
  return CKR.OK, v
end

function PIV:verify_template(h, template)
  return cardutil.verify_template(self, object(self, h), h, template)
end

function PIV:get_item(search_state, showprivate, template)
  return cardutil.next_item(self, search_state, template or {}, function(_, obj)
    return obj[CKA.PRIVATE] ~= TRUE or showprivate
  end)
end

---------------------------------------------------------------- signing and deciphering

local function private_key(self, hKey)
  local obj = object(self, hKey)
  if obj == nil then return nil, CKR.OBJECT_HANDLE_INVALID end
  if obj[CKA.CLASS] ~= eCK.ULONG(CKO.PRIVATE_KEY) or not obj.keyref then return nil, CKR.KEY_TYPE_INCONSISTENT end
  return obj
end

local function card_failure(what, err)
  logline("token-piv: " .. what .. " failed:", tostring(err))
  if cardutil.sw_bytes_of_error(err) == SW_NOT_LOGGED_IN then return CKR.USER_NOT_LOGGED_IN end
  return CKR.FUNCTION_FAILED
end

local function mechanism_of(pMechanism)
  return type(pMechanism) == "table" and pMechanism.mechanism or pMechanism
end

function PIV:sign_buffer(hKey, pMechanism, pData, allocated_space)
  local obj, rv = private_key(self, hKey)
  if not obj then return rv end
  local k, n = obj.key_bits / 8, #pData
  local raw = mechanism_of(pMechanism) == CKM.RSA_X_509
  if n > k or (not raw and n > k - 4 and n < k) then return CKR.DATA_LEN_RANGE end
  if allocated_space == nil then return CKR.OK, k end
  rv = self:auto_verify_pin()
  if rv ~= CKR.OK then return rv end
  local block = pData
  if n < k then
    block = raw and (rep("\0", k - n) .. pData) or rsa.pkcs1_bt01_pad(pData, k)
  end
  local ok, sig = pcall(self.piv_hcard.rsa, self.piv_hcard, obj.keyref, block)
  if not ok then return card_failure("sign_buffer()", sig) end
  return CKR.OK, sig
end

function PIV:decrypt_buffer(hKey, pMechanism, pData, allocated_space)
  local obj, rv = private_key(self, hKey)
  if not obj then return rv end
  local k = obj.key_bits / 8
  if #pData ~= k then return CKR.ENCRYPTED_DATA_LEN_RANGE end
  rv = self:auto_verify_pin()
  if rv ~= CKR.OK then return rv end
  local ok, block = pcall(self.piv_hcard.rsa, self.piv_hcard, obj.keyref, pData)
  if not ok then
    rv = card_failure("decrypt_buffer()", block)
    return rv == CKR.FUNCTION_FAILED and CKR.ENCRYPTED_DATA_INVALID or rv
  end
  local out = block
  if mechanism_of(pMechanism) ~= CKM.RSA_X_509 then
    local sep = block:find("\0", 3, true)
    if block:sub(1, 2) ~= "\0\2" or sep == nil or sep < 11 then return CKR.ENCRYPTED_DATA_INVALID end
    out = block:sub(sep + 1)
  end
  if allocated_space == nil then return CKR.OK, #out end
  if allocated_space < #out then return CKR.BUFFER_TOO_SMALL, #out end
  return CKR.OK, out
end

---------------------------------------------------------------- card management

local STANDARD_IDS = { CERT_CARDAUTH = 1, CERT_PIVAUTH = 2, CERT_DIGSIG = 3, CERT_KEYMANAGE = 4 }

local function standard_row(self, ...)
  for i = 1, select("#", ...) do
    local v = select(i, ...)
    local idx = v and STANDARD_IDS[v]
    if idx then return self.cert_templates[idx] end
  end
  return nil
end

-- A retired row: the last one whose key has modulus, else the first empty one.
local function retired_row(self, modulus)
  local match, empty
  for i = 5, #self.cert_templates do
    local row = self.cert_templates[i]
    if modulus and row.modulus == modulus then match = row end
    if not empty and not row.cert_valid and not row.key_valid and (row.value or "") == "" then empty = row end
  end
  return match, empty
end

local function written(self)
  self:invalidate_xproc_cache()
end

-- Card management: authenticate, write, and keep the row as the card now has it.
function PIV:write_container(row, cert, certInfo, record)
  local hc = self.piv_hcard
  hc:external_auth()
  hc:write_certificate(cert, row.bpath, certInfo, row.MSCUID, record)
  written(self)
end

local function attr(template, t) return template[t] end

-- Objects of a row rebuilt after a write.
function PIV:refresh_row(row)
  self:read_container(row)
  self:add_row_objects(row)
end

function PIV:create_certificate(template)
  local value = attr(template, CKA.VALUE)
  if not value then return CKR.TEMPLATE_INCOMPLETE end
  local cert = parse_certificate(value)
  if not cert then return CKR.ATTRIBUTE_VALUE_INVALID end
  local label, id = attr(template, CKA.LABEL), attr(template, CKA.ID)
  local modulus = strip_zeros(cert.modulus)
  local row = standard_row(self, id, label)
  local matching
  if row then
    matching = row.key_valid and row.modulus == modulus
  else
    local m, empty = retired_row(self, modulus)
    row, matching = m or empty, m ~= nil
  end
  if not row then return CKR.DEVICE_MEMORY end
  self:write_container(row, value, matching and 0 or 2, build_record(label, id))
  self:refresh_row(row)
  return CKR.OK, row.cert_handle
end

function PIV:create_private_key(template)
  if self.userType ~= CKU.USER then return CKR.USER_NOT_LOGGED_IN end
  local parts = {}
  for _, t in ipairs({ "MODULUS", "PUBLIC_EXPONENT", "PRIME_1", "PRIME_2", "EXPONENT_1", "EXPONENT_2", "COEFFICIENT" }) do
    parts[t] = attr(template, CKA[t])
    if not parts[t] then return CKR.TEMPLATE_INCOMPLETE end
  end
  local m = strip_zeros(parts.MODULUS)
  if #m ~= 128 and #m ~= 256 then return CKR.ATTRIBUTE_VALUE_INVALID end
  local label, id = attr(template, CKA.LABEL), attr(template, CKA.ID)
  local row = standard_row(self, id, label)
  local matching
  if row then
    matching = row.cert_valid and row.modulus == m
  else
    local mr, empty = retired_row(self, m)
    row, matching = mr or empty, mr ~= nil
  end
  if not row then return CKR.DEVICE_MEMORY end
  local hc = self.piv_hcard
  hc:external_auth()
  hc:import_private_key(row.keyref, m, parts.PUBLIC_EXPONENT, parts.PRIME_1, parts.PRIME_2, parts.COEFFICIENT,
                        parts.EXPONENT_1, parts.EXPONENT_2)
  if matching then
    self:write_container(row, row.value, 0, build_record(label, id))
  else
    self:write_container(row, "", 1, build_record(label, id, m, strip_zeros(parts.PUBLIC_EXPONENT)))
  end
  self:refresh_row(row)
  return CKR.OK, row.priv_handle
end

function PIV:create_object(template)
  self:get_objects()
  local rv = self:auto_verify_pin()
  if rv ~= CKR.OK then return rv end
  local class = template[CKA.CLASS]
  if class == eCK.ULONG(CKO.CERTIFICATE) then return self:create_certificate(template) end
  if class == eCK.ULONG(CKO.PRIVATE_KEY) then return self:create_private_key(template) end
  if class == eCK.ULONG(CKO.PUBLIC_KEY) or class == eCK.ULONG(CKO.DATA) then
    -- the card has no place for them: a token object would vanish at the next reload
    logline("token-piv:create_object(): public keys and data objects cannot be stored on the card")
    return CKR.TEMPLATE_INCONSISTENT
  end
  return CKR.ATTRIBUTE_VALUE_INVALID
end

function PIV:generate_key_pair(pMechanism, pub_template, priv_template)
  if self.userType ~= CKU.USER then return CKR.USER_NOT_LOGGED_IN end
  self:get_objects()
  pub_template, priv_template = pub_template or {}, priv_template or {}
  local bits_v = pub_template[CKA.MODULUS_BITS] or priv_template[CKA.MODULUS_BITS]
  local bits = 1024
  if bits_v ~= nil then
    bits = (bits_v == eCK.ULONG(1024) and 1024) or (bits_v == eCK.ULONG(2048) and 2048) or nil
    if not bits then return CKR.ATTRIBUTE_VALUE_INVALID end
  end
  local id = priv_template[CKA.ID] or pub_template[CKA.ID]
  local label = priv_template[CKA.LABEL] or pub_template[CKA.LABEL]
  local row = standard_row(self, priv_template[CKA.ID], priv_template[CKA.LABEL], pub_template[CKA.LABEL])
  if not row then
    local _, empty = retired_row(self, nil)
    row = empty
  end
  if not row then return CKR.DEVICE_MEMORY end
  local rv = self:auto_verify_pin()
  if rv ~= CKR.OK then return rv end
  local hc = self.piv_hcard
  local ok, m, e = pcall(function()
    hc:external_auth()
    return hc:new_generate_keypair(row.keyref, bits)
  end)
  if not ok then return card_failure("generate_key_pair()", m) end
  m = strip_zeros(m)
  self:write_container(row, "", 1, build_record(label or row.key_label, id or row.id, m, e))
  self:refresh_row(row)
  return CKR.OK, row.pub_handle, row.priv_handle
end

function PIV:destroy_object(h)
  local obj = object(self, h)
  if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
  local class, row = obj[CKA.CLASS], obj.row
  if class == eCK.ULONG(CKO.PUBLIC_KEY) then
    self.attributes[h] = nil
    if row then row.pub_handle = nil end
    return CKR.OK
  end
  if not row or (class ~= eCK.ULONG(CKO.CERTIFICATE) and class ~= eCK.ULONG(CKO.PRIVATE_KEY)) then
    return CKR.FUNCTION_FAILED
  end
  if class == eCK.ULONG(CKO.PRIVATE_KEY) and row.cert_valid then
    -- the certificate stays; the key object comes back with the next reload
    self.attributes[h] = nil
    row.priv_handle = nil
    return CKR.OK
  end
  if class == eCK.ULONG(CKO.CERTIFICATE) and row.key_valid then
    -- keep the key listed: the container becomes key-only with its record
    local rec = parse_record(row.objInfo)
    self:write_container(row, "", 1, build_record(rec[1] or row.label_key, rec[2] or row.obj_id, row.modulus, row.pubexp))
  else
    self:write_container(row, "", nil, nil)
  end
  self:refresh_row(row)
  return CKR.OK
end

function PIV:set_attribute_value(h)
  if object(self, h) == nil then return CKR.OBJECT_HANDLE_INVALID end
  -- values live on the card; a change only in memory would be lost at the next reload
  return CKR.ATTRIBUTE_READ_ONLY
end

function PIV:set_label(puk, label)
  self:get_info()
  label = (tostring(label or "") .. rep(" ", 32)):sub(1, 32)
  local hc = self.piv_hcard
  local ok, err = pcall(function()
    local data, sw = hc:transmit_collect(fromhex("00CB3FFF055C035FC10700"))
    local content = ""
    if sw == "\144\0" then
      local outer = Smartcard.parse_tlv_ber(data)
      content = outer[0x53] or ""
    end
    local parts, pos = {}, 1
    -- rebuild the container in its order, C1 replaced (or added)
    local replaced = false
    while pos <= #content do
      local tag = byte(content, pos)
      local tagbytes = content:sub(pos, pos)
      local p = pos + 1
      if tag == 0x7F then
        tagbytes, p = content:sub(pos, pos + 1), pos + 2
      end
      local len = byte(content, p)
      p = p + 1
      if len > 0x7F then
        local k = len % 16
        len = num(content:sub(p, p + k - 1))
        p = p + k
      end
      local value = content:sub(p, p + len - 1)
      if tag == 0xC1 then
        value, replaced = label, true
      end
      parts[#parts + 1] = tagbytes .. Smartcard.ber_len(#value) .. value
      pos = p + len
    end
    if not replaced then table.insert(parts, 1, "\193" .. Smartcard.ber_len(#label) .. label) end
    hc:external_auth()
    hc:put_data_chained("\92\3\95\193\7" .. Smartcard.make_tlv_ber(0x53, table.concat(parts)))
  end)
  if not ok then
    logline("token-piv:set_label() failed:", tostring(err))
    return CKR.FUNCTION_FAILED
  end
  if self.info then self.info.label = label end
  written(self)
  return CKR.OK
end

return M
