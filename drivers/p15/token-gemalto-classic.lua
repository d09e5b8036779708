-- Token driver of Gemalto Classic cards with a PKCS#15 application: the card's
-- directories as PKCS#11 objects, the user PIN and the PUK (as the SO PIN), signing and
-- deciphering through the card's secure channel, and the cross-process cache. The
-- writing operations are in token-gemalto-classic-write. Instances are made by the
-- slot layer over a connected card (hcard).
local cardutil = require("cardutil")
local G = require("GemaltoSmartcard")
local p15 = require("p15util")
local utility = require("utility")
local rsa = require("rsa")
local der = require("der")
local zlib = require("zlib")

local H, U = cardutil.tohex, cardutil.fromhex
local byte, rep, format = string.byte, string.rep, string.format

local TRUE, FALSE = eCK.BBOOL(true), eCK.BBOOL(false)
local MIN_INDEX = 11001
local APP = U"3F005000"

local GC = {
  name = "gemalto_classic",
  capabilities = { private_attributes_readable = false, always_authenticate_on_cert = false },
  slow_card = false,
  messages = { OperationOk = 0, OperationFailed = 1, PinIncorrect = 8, PinLocked = 9, PinDeactivated = 10,
               PukIncorrect = 16, PukLocked = 17 },
  files = {
    OD = 0x5031, CIA = 0x5032, US = 0x5033, KeyContInfo = 0x5034, PrivKD = 0x5001, PubKD = 0x5002,
    CDF = 0x5003, DCODF_Priv = 0x5004, DCODF_Pub = 0x5005, AODF = 0x5006,
    PubValues = 0x5040, PrivValues = 0x5050,
  },
  PUB_VALUES = APP .. U"5040",
  PRIV_VALUES = APP .. U"5050",
}
GC.__index = GC

local M = { name = GC.name, mt = GC, class = GC }

local function logline(...)
  if log and log.output then log.output(...) end
end
GC.logline = logline

local function mechanisms()
  local function m(flags) return { ulMinKeySize = 1024, ulMaxKeySize = 2048, flags = flags } end
  return {
    [CKM.RSA_PKCS_KEY_PAIR_GEN] = m(CKF.HW + CKF.GENERATE_KEY_PAIR),
    [CKM.RSA_PKCS] = m(CKF.HW + CKF.DECRYPT + CKF.SIGN),
    -- the card pads every signature and unpads every cryptogram: raw RSA only where
    -- the input already is a PKCS#1 signature block
    [CKM.RSA_X_509] = m(CKF.HW + CKF.SIGN),
  }
end

function M.new(fields)
  return setmetatable(fields or {}, GC)
end

---------------------------------------------------------------- configuration

-- The driver-prefixed key ("gc" + key) wins unless `generic_wins`.
local pick = cardutil.pick_setting

-- The card master key and its key number: the enciphered `gcm` value (key 2) or the
-- installation setting (key 1).
function GC:master_key(cfg)
  if cfg.gcm then
    local ok, k = pcall(function()
      local plain = sm.des3_dec(sm.sm_ask_keys(10), U(cfg.gcm), true)
      assert(#plain >= 16)
      return plain:sub(1, 16)
    end)
    if not ok then error("error: unable to decode gcm value", 0) end
    return k, 2
  end
  local k = modules.setting and modules.setting("gemalto_master_key")
  if k == nil then
    logline("Gemalto classic token initialize(): no card master key (installation setting gemalto_master_key)")
    return nil, 1
  end
  return k, 1
end

function GC:initialize(cfg)
  self.capabilities = utility.clone_table(GC.capabilities)
  self.mechanisms = mechanisms()
  self.gemalto_hcard = G.new(self.hcard)
  cfg = cfg or utility.parse_cfg() or {}
  local plug = w32 and w32.request_plugin_valid and w32.request_plugin_valid()
  self.request_plugin_valid = plug == true or plug == 1
  local ok, key, number = pcall(self.master_key, self, cfg)
  if not ok then error("error:" .. tostring(key), 0) end
  local hc = self.gemalto_hcard
  if key then
    hc.default_master_key1, hc.default_master_key2 = key:sub(1, 8), key:sub(9, 16)
  end
  hc.default_master_key_number = number
  local c = {}
  for k, v in pairs(cfg) do c[k] = v end
  c.dspiniscnspin = pick(cfg, "gcdspiniscnspin", "dspiniscnspin")
  if c.dspiniscnspin == nil then
    if not self.request_plugin_valid then
      logline("Gemalto classic token initialize(): no plugin and dspiniscnspin unset: forcing dspiniscnspin=true")
      c.dspiniscnspin = "true"
    else
      c.dspiniscnspin = "false"
    end
  end
  c.dspinusegui = pick(cfg, "gcdspinusegui", "dspinusegui") or "true"
  c.hidecachedspincheck = pick(cfg, "gchidecachedspincheck", "hidecachedspincheck") or "false"
  c.fcpr = pick(cfg, "gcfcpr", "fcpr", true)
  c.xproc = pick(cfg, "gcxproc", "xproc", true) or "true"
  self.use_cpr_mode = c.fcpr == "true"
  self.check_box_visible = c.hidecachedspincheck ~= "true" and 0 or nil
  self.cfg = c
  if self._cache_id == nil then self:flush_cache() end
  return CKR.OK
end

function GC:forget_pins()
  self.cached_main_pin, self.userType, self.cached_ds_pin = nil, nil, nil
  self.contextual_pin_verified = false
end

function GC:finalize()
  self:forget_pins()
  utility.forget_token_changed(self, "cache")
end

function GC:valid()
  local ok = self.gemalto_hcard:valid()
  if not ok then utility.forget_token_changed(self, "cache") end
  return ok
end

function GC:begin_transaction() self.gemalto_hcard:begin_transaction() end
function GC:end_transaction() self.gemalto_hcard:end_transaction() end
function GC:_call_on_end_transaction() self.gemalto_hcard:on_end_transaction() end

-- The channel, opened when a master key is known (a card without one still lists).
function GC:open_channel()
  self.gemalto_hcard:auto_perform_mutual_authenticate()
end

---------------------------------------------------------------- directory files

--- A file of the application, read whole (plain).
function GC:read_file(fid)
  local hc = self.gemalto_hcard
  hc:select_p15()
  local fci = hc:select(fid, true)
  local size = fci and fci.size or 0
  return hc:mread_binary(0, size)
end

local function try_read(self, fid, what)
  local ok, data = pcall(self.read_file, self, fid)
  if ok then return data end
  logline("error reading " .. what .. " file", tostring(data))
  return ""
end

-- The PIN objects of the AODF: the PUK (soPin, else the first unblockingPin) and the
-- user PIN (the last other one); their references, lengths and pad characters go to
-- the card class.
function GC:_read_token_info_indexes()
  local ix = self._indexes
  if ix._auth_objects_bin == nil then
    ix._auth_objects_bin = self:read_file(self.files.AODF)
  end
  local user, puk
  for _, ao in ipairs(p15.parseAuthObjects(ix._auth_objects_bin)) do
    local t = ao.typeAttributes
    if t and t.pwdFlags then
      local f = p15.decode_PinFlags_new(t.pwdFlags)
      if f.soPin then puk = ao
      elseif f.unblockingPin then puk = puk or ao
      else user = ao end
    end
  end
  local hc = self.gemalto_hcard
  local function apply(ao, bso, len, padchar)
    if not ao then return end
    local id = ao.classAttributes and ao.classAttributes.authId
    if id and #id > 0 then hc[bso] = byte(id, 1) end
    local t = ao.typeAttributes
    if t.storedLength then hc[len] = t.storedLength end
    if t.padChar and #t.padChar > 0 then hc[padchar] = t.padChar:sub(1, 1) end
  end
  apply(puk, "BSO_PUK", "PUK_PADDING", "PUK_PADDING_CHAR")
  apply(user, "BSO_PIN", "PIN_PADDING", "PIN_PADDING_CHAR")
  self.userPinInitialized = user ~= nil and p15.decode_PinFlags_new(user.typeAttributes.pwdFlags).initialized == true
end

-- Key references of the key-container file by modulus length and user consent.
function GC:_parse_key_references()
  self._keys_1024, self._keys_1024_uc, self._keys_2048, self._keys_2048_uc = {}, {}, {}, {}
  for _, kc in ipairs(p15.parseKeyContainers(self._indexes._key_container_info_bin or "")) do
    local bits = kc.typeAttributes and kc.typeAttributes.modulusLength
    local ref = kc.classAttributes and kc.classAttributes.keyReference
    local uc = kc.commonObjectAttributes and kc.commonObjectAttributes.userConsent
    if ref and (bits == 1024 or bits == 2048) then
      local list = self["_keys_" .. bits .. ((uc and uc > 0) and "_uc" or "")]
      list[#list + 1] = ref
    end
  end
end

function GC:_read_indexes()
  local ix = self._indexes
  self:_read_token_info_indexes()
  if self.userType == CKU.USER then
    if ix._private_keys_bin == nil then ix._private_keys_bin = self:read_file(self.files.PrivKD) end
    if ix._private_data_objects_bin == nil then
      ix._private_data_objects_bin = try_read(self, self.files.DCODF_Priv, "DCODF_Priv")
    end
  end
  if ix._unused_space_bin == nil then ix._unused_space_bin = try_read(self, self.files.US, "US") end
  if ix._key_container_info_bin == nil then
    ix._key_container_info_bin = try_read(self, self.files.KeyContInfo, "KeyContInfo")
  end
  self:_parse_key_references()
  if ix._public_keys_bin == nil then ix._public_keys_bin = self:read_file(self.files.PubKD) end
  if ix._certificates_bin == nil then ix._certificates_bin = self:read_file(self.files.CDF) end
  if ix._data_objects_bin == nil then ix._data_objects_bin = try_read(self, self.files.DCODF_Pub, "DCODF_Pub") end
end

local function contains(list, v)
  for _, x in ipairs(list or {}) do
    if x == v then return true end
  end
  return false
end

function GC:is_user_consent_key(kid)
  return contains(self._keys_1024_uc, kid) or contains(self._keys_2048_uc, kid)
end

---------------------------------------------------------------- objects

local function strip_zeros(s) return (s:gsub("^%z+", "")) end

local function get_key(self, obj)
  local ok, m, e = pcall(function()
    self:open_channel()
    return self.gemalto_hcard:read_public_key(obj.kid, true)
  end)
  if not ok then
    logline("get_key(): error reading public key", tostring(m))
    return CKR.FUNCTION_FAILED
  end
  obj[CKA.MODULUS], obj[CKA.PUBLIC_EXPONENT] = m, strip_zeros(e)
  obj[CKA.MODULUS_BITS] = eCK.ULONG(8 * #m)
  obj.populated = true
  return CKR.OK
end

-- The bytes of a value block (certificate or data object) named by its path record.
function GC:read_value(path)
  local hc = self.gemalto_hcard
  self:open_channel()
  hc:select(path.efidOrPath)
  return hc:mread_binary(path.index or 0, path.length or 0)
end

local function der_integer(v)
  if v == nil then return "" end
  return der.build(der.INTEGER, v)
end

local function get_certificate(self, obj)
  local ok, raw = pcall(self.read_value, self, obj.path)
  if not ok then
    logline("get_certificate(): read error", tostring(raw))
    return CKR.FUNCTION_FAILED
  end
  if raw:sub(1, 2) == "\90\130" then
    local iok, plain = pcall(zlib.decompress, raw:sub(5), true)
    raw = iok and plain or raw
  end
  obj[CKA.VALUE] = raw
  local pok, cert = pcall(der.parse_x509cer, raw)
  if pok and type(cert) == "table" then
    obj[CKA.SUBJECT], obj[CKA.ISSUER] = cert.subject or "", cert.issuer or ""
    obj[CKA.SERIAL_NUMBER] = der_integer(cert.serialNumber)
  else
    obj[CKA.SUBJECT], obj[CKA.ISSUER], obj[CKA.SERIAL_NUMBER] = "", "", ""
  end
  obj.populated = true
  return CKR.OK
end

local function get_data_object(self, obj)
  local ok, raw = pcall(self.read_value, self, obj.path)
  if not ok then return CKR.FUNCTION_FAILED end
  obj[CKA.VALUE] = raw
  obj.populated = true
  return CKR.OK
end
GC.get_privkey, GC.get_pubkey, GC.get_certificate, GC.get_data_object = get_key, get_key, get_certificate, get_data_object

local SENSITIVE = { "PRIVATE_EXPONENT", "PRIME_1", "PRIME_2", "EXPONENT_1", "EXPONENT_2", "COEFFICIENT" }

function GC.template(class)
  local o = { [CKA.CLASS] = eCK.ULONG(class), [CKA.TOKEN] = TRUE, [CKA.LABEL] = "", [CKA.MODIFIABLE] = FALSE }
  if class == CKO.PRIVATE_KEY or class == CKO.PUBLIC_KEY then
    o[CKA.ID], o[CKA.START_DATE], o[CKA.END_DATE], o[CKA.SUBJECT] = "", "", "", ""
    o[CKA.KEY_TYPE], o[CKA.DERIVE] = eCK.ULONG(CKK.RSA), FALSE
    o[CKA.KEY_GEN_MECHANISM] = eCK.ULONG(CKM.RSA_PKCS_KEY_PAIR_GEN)
    o[CKA.MODULUS], o[CKA.PUBLIC_EXPONENT] = get_key, get_key
  end
  if class == CKO.PRIVATE_KEY then
    o[CKA.PRIVATE], o[CKA.LOCAL], o[CKA.SENSITIVE], o[CKA.DECRYPT], o[CKA.SIGN] = TRUE, TRUE, TRUE, FALSE, TRUE
    o[CKA.SIGN_RECOVER], o[CKA.UNWRAP], o[CKA.EXTRACTABLE] = FALSE, FALSE, FALSE
    o[CKA.ALWAYS_SENSITIVE], o[CKA.NEVER_EXTRACTABLE], o[CKA.WRAP_WITH_TRUSTED] = TRUE, TRUE, FALSE
    o[CKA.ALWAYS_AUTHENTICATE] = TRUE
    for _, n in ipairs(SENSITIVE) do o[CKA[n]] = -1 end
  elseif class == CKO.PUBLIC_KEY then
    o[CKA.PRIVATE], o[CKA.LOCAL] = FALSE, FALSE
    o[CKA.ENCRYPT], o[CKA.VERIFY], o[CKA.VERIFY_RECOVER], o[CKA.WRAP], o[CKA.TRUSTED] = TRUE, TRUE, FALSE, FALSE, TRUE
    o[CKA.MODULUS_BITS] = get_key
  elseif class == CKO.CERTIFICATE then
    o[CKA.PRIVATE], o[CKA.ID], o[CKA.START_DATE], o[CKA.END_DATE], o[CKA.URL] = FALSE, "", "", "", ""
    o[CKA.CERTIFICATE_TYPE], o[CKA.TRUSTED] = eCK.ULONG(CKC and CKC.X_509 or 0), TRUE
    o[CKA.CERTIFICATE_CATEGORY], o[CKA.JAVA_MIDP_SECURITY_DOMAIN] = eCK.ULONG(1), eCK.ULONG(0)
    o[CKA.HASH_OF_SUBJECT_PUBLIC_KEY], o[CKA.HASH_OF_ISSUER_PUBLIC_KEY] = "", ""
    o[CKA.SUBJECT], o[CKA.ISSUER], o[CKA.SERIAL_NUMBER], o[CKA.VALUE] =
      get_certificate, get_certificate, get_certificate, get_certificate
  else
    o[CKA.PRIVATE], o[CKA.MODIFIABLE], o[CKA.APPLICATION], o[CKA.VALUE] = FALSE, TRUE, "", get_data_object
  end
  return o
end

function GC:add_object(obj)
  local a = self.attributes
  a.max_index = a.max_index + 1
  a[a.max_index] = obj
  logline(format("add_object(): num=%s kid=%s size=%s handle=%d", tostring(obj.num), tostring(obj.kid),
                 tostring(obj.key_bits or (obj.path and obj.path.length)), a.max_index))
  return a.max_index
end

--- The object of one directory entry; `pos` is its position in the file.
function GC:object_of(class, entry, pos, private)
  local o = GC.template(class)
  local common = entry.commonObjectAttributes or {}
  local ca = entry.classAttributes or {}
  local ta = entry.typeAttributes or {}
  o[CKA.LABEL] = common.label or ""
  o.num, o.private = pos, private == true
  if class == CKO.DATA then
    o[CKA.APPLICATION] = ca.applicationName or ""
    o.path = ta.path
    if private then o[CKA.PRIVATE] = TRUE end
  else
    o[CKA.ID] = ca.iD or ""
  end
  if class == CKO.CERTIFICATE then o.path = ta.path end
  if class == CKO.PRIVATE_KEY or class == CKO.PUBLIC_KEY then
    o.kid, o.key_bits = ca.keyReference, ta.modulusLength
    if ca.usage then p15.decode_KeyUsageFlags(ca.usage, o) end
    if ca.accessFlags then p15.decode_KeyAccessFlags(ca.accessFlags, o) end
    if class == CKO.PRIVATE_KEY then
      -- after the usage bits: a user-consent key always asks for its PIN
      if self:is_user_consent_key(o.kid) then o[CKA.ALWAYS_AUTHENTICATE] = TRUE end
      o[CKA.ENCRYPT], o[CKA.VERIFY], o[CKA.VERIFY_RECOVER], o[CKA.WRAP] = nil, nil, nil, nil
    else
      o[CKA.DECRYPT], o[CKA.SIGN], o[CKA.SIGN_RECOVER], o[CKA.UNWRAP], o[CKA.ALWAYS_AUTHENTICATE] = nil, nil, nil, nil, nil
      o[CKA.SENSITIVE], o[CKA.ALWAYS_SENSITIVE], o[CKA.NEVER_EXTRACTABLE] = nil, nil, nil
    end
  end
  return o
end

local function add_entries(self, class, list, private)
  for i, e in ipairs(list) do self:add_object(self:object_of(class, e, i, private)) end
end

function GC:add_private_objects()
  local ix = self._indexes
  if self._private_objects_added or ix._private_keys_bin == nil or ix._private_data_objects_bin == nil then return end
  add_entries(self, CKO.PRIVATE_KEY, p15.parsePubPrivKD(ix._private_keys_bin), true)
  add_entries(self, CKO.DATA, p15.parsePubPrivDataD(ix._private_data_objects_bin), true)
  self._private_objects_added = true
end

function GC:get_objects()
  if self.attributes then return self.attributes end
  self:get_info()
  pcall(self.open_channel, self)
  self._indexes = self._indexes or {}
  self:_read_indexes()
  self.attributes = { min_index = MIN_INDEX, max_index = MIN_INDEX - 1 }
  self:add_private_objects()
  local ix = self._indexes
  add_entries(self, CKO.PUBLIC_KEY, p15.parsePubPrivKD(ix._public_keys_bin), false)
  add_entries(self, CKO.CERTIFICATE, p15.parseCertDF(ix._certificates_bin), false)
  add_entries(self, CKO.DATA, p15.parsePubPrivDataD(ix._data_objects_bin), false)
  return self.attributes
end

-- After a user login: the private files, and their objects once.
function GC:add_private_after_login()
  if self.attributes == nil then return self:get_objects() end
  self:_read_indexes()
  self:add_private_objects()
end

function GC:object(h)
  local a = self:get_objects()
  if type(h) ~= "number" or h < a.min_index or h > a.max_index then return nil end
  return a[h]
end

function GC:get_attribute_value(h, attr, onlysize)
  local obj = self:object(h)
  if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
  local v = obj[attr]
  if v == nil then
    logline("get_attribute_value(): object", h, "doesn't define sepcified attribute", attr)
    return CKR.ATTRIBUTE_TYPE_INVALID
  end
  if type(v) == "function" then
    local rv = v(self, obj)
    if rv ~= CKR.OK then return rv end
    v = obj[attr]
  end
  if v == -1 then return CKR.ATTRIBUTE_SENSITIVE end
  if type(v) ~= "string" then return CKR.ATTRIBUTE_TYPE_INVALID end
  if onlysize then return CKR.OK, #v end
  return CKR.OK, v
end

function GC:verify_template(h, template)
  return cardutil.verify_template(self, self:object(h), h, template)
end

function GC:get_item(state, showprivate, template)
  local a = self:get_objects()
  template = template or {}
  local pos = state.lastobj or a.min_index
  while pos <= a.max_index do
    local h, obj = pos, a[pos]
    pos = pos + 1
    if obj then
      local p = obj[CKA.PRIVATE]
      if type(p) == "function" then p(self, obj); p = obj[CKA.PRIVATE] end
      if (p ~= TRUE or showprivate) and self:verify_template(h, template) then
        state.lastobj = pos
        return h
      end
    end
  end
  state.lastobj = a.max_index + 1
  return 0
end

function GC:get_object_size(h)
  local obj = self:object(h)
  if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
  local class = obj[CKA.CLASS]
  if class == eCK.ULONG(CKO.PRIVATE_KEY) or class == eCK.ULONG(CKO.PUBLIC_KEY) then return CKR.OK, 520 end
  if obj.path and obj.path.length then return CKR.OK, obj.path.length end
  return CKR.OK, -1
end

function GC:get_special_ids(kind)
  if kind ~= "DS" then return {} end
  local ids = {}
  for i = 0, 11 do ids[#ids + 1] = "DS" .. i end
  return ids
end

---------------------------------------------------------------- token information

local function counter_flags(tries, max, locked, final, low)
  if tries == 0 then return locked end
  if tries == 1 then return final end
  if tries < max then return low end
  return bin.flags(0)
end

function GC:_update_retry_counters(info)
  local ok, pin, pinmax, puk, pukmax = pcall(self.gemalto_hcard.get_pin_puk_status, self.gemalto_hcard)
  if not ok then
    logline("_update_retry_counters():", tostring(pin))
    return
  end
  local f = info.flags
  for _, flag in ipairs({ CKF.USER_PIN_LOCKED, CKF.USER_PIN_FINAL_TRY, CKF.USER_PIN_COUNT_LOW,
                          CKF.SO_PIN_LOCKED, CKF.SO_PIN_FINAL_TRY, CKF.SO_PIN_COUNT_LOW }) do
    f = f - flag
  end
  f = f + counter_flags(pin, pinmax, CKF.USER_PIN_LOCKED, CKF.USER_PIN_FINAL_TRY, CKF.USER_PIN_COUNT_LOW)
  f = f + counter_flags(puk, pukmax, CKF.SO_PIN_LOCKED, CKF.SO_PIN_FINAL_TRY, CKF.SO_PIN_COUNT_LOW)
  info.flags = f
  info.pinRetry, info.pinRetryMax, info.pukRetry, info.pukRetryMax = pin, pinmax, puk, pukmax
end

local function file_size(self, fid)
  local ok, fci = pcall(function()
    self.gemalto_hcard:select_p15()
    return self.gemalto_hcard:select(fid, true)
  end)
  return ok and fci and fci.size or nil
end

function GC:update_free_mem(info)
  info = info or self.info
  if not info then return end
  local us = p15.parseUnusedSpace((self._indexes or {})._unused_space_bin or "")
  info.ulFreePublicMemory = p15.get_free_space(us, self.PUB_VALUES)
  info.ulFreePrivateMemory = p15.get_free_space(us, self.PRIV_VALUES)
end

function GC:add_info(info)
  pcall(self.open_channel, self)
  info.serialNumber = H(self.gemalto_hcard:read_serial_number())
  self._indexes = self._indexes or {}
  self:_read_token_info_indexes()
  info.ulTotalPublicMemory = file_size(self, self.files.PubValues) or info.ulTotalPublicMemory
  info.ulTotalPrivateMemory = file_size(self, self.files.PrivValues) or info.ulTotalPrivateMemory
  info.flags = info.flags - CKF.USER_PIN_INITIALIZED
  if self.userPinInitialized then info.flags = info.flags + CKF.USER_PIN_INITIALIZED end
  self:_update_retry_counters(info)
end

function GC:get_info()
  if self.info == nil then
    local info = {
      label = "Velmor Gemalto Classic", manufacturerID = "Gemalto", model = "Gemalto Classic",
      serialNumber = rep("0", 16),
      flags = CKF.RNG + CKF.LOGIN_REQUIRED + CKF.USER_PIN_INITIALIZED + CKF.TOKEN_INITIALIZED,
      ulMaxSessionCount = CK.EFFECTIVELY_INFINITE, ulSessionCount = 0,
      ulMaxRwSessionCount = CK.EFFECTIVELY_INFINITE, ulRwSessionCount = CK.UNAVAILABLE_INFORMATION,
      ulMaxPinLen = 16, ulMinPinLen = 5,
      ulTotalPublicMemory = 30000, ulFreePublicMemory = CK.UNAVAILABLE_INFORMATION,
      ulTotalPrivateMemory = 768, ulFreePrivateMemory = CK.UNAVAILABLE_INFORMATION,
      hardwareVersion = { major = 3, minor = 0 }, firmwareVersion = { major = 3, minor = 0 },
      utcTime = rep("0", 16),
    }
    self.info = info
    self:add_info(info)
    self._indexes._unused_space_bin = self._indexes._unused_space_bin or try_read(self, self.files.US, "US")
    self:update_free_mem(info)
    if self.cfg and self.cfg.gdefaultlabel then info.label = self.cfg.gdefaultlabel:sub(1, 32) end
  elseif self._schedule_update_retry_counters then
    self._schedule_update_retry_counters = false
    self:_update_retry_counters(self.info)
  end
  local out = {}
  for k, v in pairs(self.info) do out[k] = v end
  return out
end

function GC:get_mechanisms()
  self:get_info()
  return utility.clone_table(self.mechanisms)
end

---------------------------------------------------------------- PINs

local function pin_rv(code)
  if code == 0 then return CKR.OK end
  if code == 1 then return CKR.PIN_INCORRECT end
  if code == 2 then return CKR.PIN_LOCKED end
  return CKR.FUNCTION_FAILED
end

-- A card PIN result from a protected call; a card error counts as failure.
local function pin_call(self, fn, ...)
  local hc = self.gemalto_hcard
  local ok, code = pcall(function(...)
    self:open_channel()
    return fn(hc, ...)
  end, ...)
  if not ok then
    logline("PIN operation failed:", tostring(code))
    return -1
  end
  return code
end

function GC:verify_pin(pin, userType)
  self:get_info()
  if pin == nil then return CKR.ARGUMENTS_BAD end
  local hc = self.gemalto_hcard
  local ispuk = userType == CKU.SO
  -- the card cuts a longer PIN to its field, which would then verify by its start
  if #pin > (ispuk and hc.PUK_PADDING or hc.PIN_PADDING) then return CKR.PIN_LEN_RANGE end
  self._schedule_update_retry_counters = true
  if userType == CKU.CONTEXT_SPECIFIC then
    local code = pin_call(self, hc.verify_pin_main, pin, false, false, true)
    if code == 0 then self.contextual_pin_verified = true end
    return pin_rv(code)
  end
  if userType ~= CKU.USER and userType ~= CKU.SO then return CKR.USER_TYPE_INVALID end
  local code = pin_call(self, hc.verify_pin_main, pin, ispuk, false, true)
  if code ~= 0 then return pin_rv(code) end
  self.cached_main_pin, self.userType, self.cached_ds_pin = pin, userType, nil
  if userType == CKU.USER then self:add_private_after_login() end
  return CKR.OK
end

function GC:unverify_pin()
  self:forget_pins()
end

function GC:change_pin(old, new)
  if old == nil or new == nil then return CKR.ARGUMENTS_BAD end
  if #new < 5 or #new > 16 then return CKR.PIN_LEN_RANGE end
  local hc = self.gemalto_hcard
  local ispuk = self.userType == CKU.SO
  if #old > (ispuk and hc.PUK_PADDING or hc.PIN_PADDING) then return CKR.PIN_INCORRECT end
  self._schedule_update_retry_counters = true
  local code = pin_call(self, hc.change_pin_main, old, new, ispuk, true)
  if code ~= 0 then return pin_rv(code) end
  if self.cached_main_pin ~= nil then self.cached_main_pin = new end
  pin_call(self, hc.verify_pin_main, new, ispuk, false, true)
  return CKR.OK
end

function GC:reset_pin(new)
  if self.userType ~= CKU.SO then return CKR.USER_TYPE_INVALID end
  if new == nil or #new < 5 or #new > 16 then return CKR.PIN_LEN_RANGE end
  local hc = self.gemalto_hcard
  self._schedule_update_retry_counters = true
  local code = pin_call(self, hc.reset_pin_main, self.cached_main_pin, new, true)
  if code ~= 0 then return pin_rv(code) end
  pin_call(self, hc.verify_pin_main, new, false, false, true)
  if not self.userPinInitialized then
    local ok, err = pcall(self.mark_user_pin_initialized, self)
    if not ok then
      logline("reset_pin(): AODF update failed", tostring(err))
      return CKR.FUNCTION_FAILED
    end
  end
  return CKR.OK
end

-- Sets the initialized flag of the first user PIN object of the AODF and writes it.
function GC:mark_user_pin_initialized()
  local bin_ = self._indexes._auth_objects_bin
  local list = p15.parseAuthObjects(bin_)
  for _, ao in ipairs(list) do
    local t = ao.typeAttributes
    if t and t.pwdFlags then
      local f = p15.decode_PinFlags(t.pwdFlags)
      if not f.soPin and not f.unblockingPin then
        f.initialized = true
        t.pwdFlags = p15.encode_PinFlags_new(f)
        local data = p15.pad_to(p15.buildAuthObjects(list), #bin_)
        if data == nil then error("no more space left in the AODF file", 0) end
        self:_write_file(data, self.files.AODF)
        self._indexes._auth_objects_bin = data
        self.userPinInitialized = true
        if self.info then self.info.flags = self.info.flags - CKF.USER_PIN_INITIALIZED + CKF.USER_PIN_INITIALIZED end
        return
      end
    end
  end
end

--- Writes a whole file (or from offset) under secure messaging, after telling other
-- processes the token changes.
function GC:_write_file(data, file, offset)
  local hc = self.gemalto_hcard
  self:invalidate_xproc_cache()
  self:open_channel()
  if type(file) == "number" then
    hc:select_p15()
    hc:select(file, true, true)
  else
    hc:select(file, false, true)
  end
  hc:mupdate_binary(offset or 0, data, true)
end

---------------------------------------------------------------- signing and deciphering

local function is_private_key(obj)
  return obj and obj[CKA.CLASS] == eCK.ULONG(CKO.PRIVATE_KEY)
end

local function key_bytes(obj)
  return math.floor((tonumber(obj.key_bits) or 1024) / 8)
end

-- Refreshes the login PIN on the card when its verification has lapsed.
function GC:reverify_login_pin()
  if self.cached_main_pin == nil or self.userType ~= CKU.USER then return end
  local hc = self.gemalto_hcard
  local ok, st = pcall(hc.verify_pin_main, hc, "", false, true, false)
  if ok and st == 0 then return end
  pcall(hc.verify_pin_main, hc, self.cached_main_pin, false, false, true)
end

-- The signature PIN of a user-consent key: nil to go on, or an error code.
function GC:ensure_signature_pin()
  if self.contextual_pin_verified then return nil end
  if self.cfg.dspiniscnspin == "true" and self.cached_main_pin ~= nil then
    local rv = self:verify_pin(self.cached_main_pin, CKU.CONTEXT_SPECIFIC)
    if rv ~= CKR.OK then return rv end
    return nil
  end
  if self.cfg.dspinusegui ~= "false" and self.request_plugin_valid and self.cached_ds_pin ~= nil then
    local rv = self:verify_pin(self.cached_ds_pin, CKU.CONTEXT_SPECIFIC)
    if rv ~= CKR.OK then
      self.cached_ds_pin = nil
      return rv
    end
    return nil
  end
  return CKR.USER_NOT_LOGGED_IN
end

function GC:sign_buffer(h, mechanism, data, allocated)
  local obj = self:object(h)
  if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
  if not is_private_key(obj) then return CKR.KEY_TYPE_INCONSISTENT end
  local k = key_bytes(obj)
  local n = #data
  if not (n <= k - 4 or n == k) then return CKR.DATA_LEN_RANGE end
  local m = mechanism and mechanism.mechanism
  if n == k then
    -- a full block is accepted only as a PKCS#1 signature block the card can rebuild
    local ok, inner = pcall(rsa.pkcs1_unpad, data)
    if not ok or inner == nil or data:sub(1, 2) ~= "\0\1" then return CKR.DATA_INVALID end
    data = inner
  elseif m == CKM.RSA_X_509 then
    return CKR.DATA_INVALID
  end
  if allocated == nil then return CKR.OK, k end
  local ok, err = pcall(self.open_channel, self)
  if not ok then
    logline("sign_buffer(): no channel", tostring(err))
    return CKR.FUNCTION_FAILED
  end
  if self:is_user_consent_key(obj.kid) then
    local rv = self:ensure_signature_pin()
    if rv ~= nil then return rv end
  else
    self:reverify_login_pin()
  end
  local hc = self.gemalto_hcard
  local sok, sig = pcall(hc.pso_cds, hc, data, obj.kid, nil, true)
  self.contextual_pin_verified = false
  if sok then return CKR.OK, sig end
  local sw = cardutil.sw_bytes_of_error(sig)
  logline("sign_buffer(): failed:", tostring(sig))
  if sw == "\105\130" then return CKR.USER_NOT_LOGGED_IN end
  return CKR.FUNCTION_FAILED
end

function GC:decrypt_buffer(h, mechanism, data, allocated)
  local obj = self:object(h)
  if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
  if not is_private_key(obj) then return CKR.KEY_TYPE_INCONSISTENT end
  local m = mechanism and mechanism.mechanism
  if m ~= nil and m ~= CKM.RSA_PKCS then
    logline("decrypt_buffer(): the card gives only PKCS#1 plaintext")
    return CKR.MECHANISM_INVALID
  end
  if #data ~= key_bytes(obj) then return CKR.ENCRYPTED_DATA_LEN_RANGE end
  local ok, out = pcall(function()
    self:open_channel()
    self:reverify_login_pin()
    return self.gemalto_hcard:pso_decrypt(data, obj.kid, true)
  end)
  if not ok then
    logline("decrypt_buffer(): failed:", tostring(out))
    if cardutil.sw_bytes_of_error(out) == "\105\130" then return CKR.USER_NOT_LOGGED_IN end
    return CKR.ENCRYPTED_DATA_INVALID
  end
  if allocated ~= nil and allocated < #out then return CKR.BUFFER_TOO_SMALL, #out end
  if allocated == nil then return CKR.OK, #out end
  return CKR.OK, out
end

---------------------------------------------------------------- cross-process cache

function GC:drop_state()
  self.info, self._indexes, self._private_objects_added, self.attributes = nil, nil, nil, nil
end

function GC:flush_cache()
  local changed, id = cardutil.token_changed_elsewhere(self)
  if changed then
    logline("token has changed!")
    self:drop_state()
  end
  return changed, id
end

function GC:invalidate_xproc_cache()
  cardutil.mark_token_changed(self)
end

require("token-gemalto-classic-write")(GC)

return M
