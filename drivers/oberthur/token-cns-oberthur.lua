-- token-cns-oberthur: token driver of Oberthur CNS cards with their signature (DS)
-- application: configuration, card information, the PIN operations, the DS object list
-- (key objects and operations: token-cns-oberthur-crypto; writing: token-cns-oberthur-write).
-- Instances are created over a connected card (hcard, reader_name, slotID).
local cardutil = require("cardutil")
local CnsSmartcard = require("CnsSmartcard")
local card = require("oberthur_card")
local util = require("oberthur_util")
local utility = require("utility")
local TS = require("token-ts").class
require("token-ts-pin-policy")

local U = cardutil.fromhex
local num = cardutil.num

local OT = {
  name = "oberthur",
  capabilities = { private_attributes_readable = false, always_authenticate_on_cert = false },
  CKO_PIN_POLICY = 0x80001000,
  CKM_CURVE25519_CRYPTO_BOX = CKM.CURVE25519_CRYPTO_BOX or 0x8000507A,
  PINPAD_CTL_VERIFY = 1, PINPAD_CTL_CHANGE = 2, PINPAD_CTL_RESET = 3, PINPAD_CTL_PIN = 256, PINPAD_CTL_PUK = 512,
  messages = { OperationOk = 0, OperationFailed = 1, PinIncorrect = 8, PinLocked = 9, PinDeactivated = 10,
               PukIncorrect = 16, PukLocked = 17 },
}
OT.__index = OT

cardutil.install_pin_dialogs(OT, { messages = OT.messages, card = function(self) return self.cns_hcard end })

-- The value cache, the PIN policy and history and the parameters are those of the
-- InCard/TS driver, over this card's files (the hooks below and in the cache section).
for _, name in ipairs({ "cache_enabled", "cache_read", "cache_write", "cache_wipe", "read_cached_file",
                        "send_cached_apdu", "check_clear_cache", "flush_cache", "init_pin_policy",
                        "pin_len_range", "pin_len_ok", "check_pin_policy", "manage_pin_history",
                        "update_pin_history", "set_param", "get_param" }) do
  OT[name] = TS[name]
end

local M = { name = OT.name, mt = OT, class = OT }

local DS_ROOT = "\63\0\20\0"
local ROOT_HEX = "3F001400"
local SW_OK = "\144\0"

local function logline(...)
  if log and log.output then
    log.output(...)
  end
end

local function mech(min, max, flags)
  return { ulMinKeySize = min, ulMaxKeySize = max, flags = flags }
end

local function default_mechanisms()
  return {
    [CKM.RSA_PKCS_KEY_PAIR_GEN] = mech(1024, 1024, CKF.HW + CKF.GENERATE_KEY_PAIR),
    [CKM.RSA_PKCS] = mech(1024, 1024, CKF.HW + CKF.DECRYPT + CKF.SIGN),
    [CKM.RSA_PKCS_PSS] = mech(1024, 1024, CKF.HW + CKF.SIGN),
    [CKM.RSA_X_509] = mech(1024, 1024, CKF.HW + CKF.DECRYPT + CKF.SIGN),
    [CKM.RSA_PKCS_OAEP] = mech(1024, 1024, CKF.HW + CKF.DECRYPT),
    [CKM.AES_KEY_GEN] = mech(16, 32, CKF.HW + CKF.GENERATE),
    [CKM.AES_CBC] = mech(16, 32, CKF.HW + CKF.ENCRYPT + CKF.DECRYPT),
    [CKM.AES_CBC_PAD] = mech(16, 32, CKF.HW + CKF.ENCRYPT + CKF.DECRYPT),
  }
end

function M.new(fields)
  return setmetatable(fields or {}, OT)
end

---------------------------------------------------------------- configuration

local lower = cardutil.lower

-- Generic and prefixed ("o" + key) keys: the prefixed one wins unless `generic_wins`.
local function pick(cfg, key, generic_wins)
  return cardutil.pick_setting(cfg, "o" .. key, key, generic_wins)
end

function OT:normalise_cfg(cfg)
  local c = {}
  for k, v in pairs(cfg) do
    c[k] = v
  end
  if pick(cfg, "pinpad") == "true" then
    c.dspiniscnspin, c.odspiniscnspin, c.dspinusegui, c.odspinusegui = "false", "false", "true", "true"
    c.oidsp = lower(cfg.oidsp) or "true"
    self._pinpad_setting = true
  end
  local dsis = pick(c, "dspiniscnspin")
  if dsis == nil and not self.request_plugin_valid then
    logline("Oberthur token initialize(): no plugin and dspiniscnspin unset: forcing dspiniscnspin=true")
  end
  c.dspiniscnspin = dsis or "true"
  c.dspinusegui = pick(c, "dspinusegui") or "false"
  c.hidecachedspincheck = pick(cfg, "hidecachedspincheck") or "true"
  self.check_box_visible = c.hidecachedspincheck ~= "true" and 0 or nil
  local cpr, cpr2 = pick(cfg, "fcpr", true), pick(cfg, "fcpr2", true)
  self.use_cpr_mode = cpr ~= "false"
  self.use_cpr_mode2 = cpr2 ~= nil and cpr2 ~= "false"
  if self.use_cpr_mode2 then self.use_cpr_mode = true end
  c.xproc = pick(cfg, "xproc", true) or "true"
  c.mobile = pick(cfg, "mobile") or "false"
  self._mobile_enabled = c.mobile == "true"
  self._uniquereadernames_cache_enabled =
    utility.cache_verify_unique_reader(cfg.uniquereadernames, self.reader_name) == true
  c.avoiduselastupdate = pick(cfg, "avoiduselastupdate") or "false"
  c.qvcachepath = pick(cfg, "qvcachepath")
  c.caching = pick(cfg, "caching") or "false"
  c.fastread = (lower(cfg.fastread) == "true" or lower(cfg.ofastread) == "true") and "true" or "false"
  if c.caching ~= "false" then
    c.avoiduselastupdate, c.fastread, self.use_cpr_mode = "true", "true", true
  end
  self._AvoidUseLastUpdate = c.avoiduselastupdate == "true"
  self._qvcachepath = c.qvcachepath
  c.oidsp, c.oids = lower(c.oidsp), lower(cfg.oids)
  return c
end

function OT:initialize(cfg)
  self.capabilities = { private_attributes_readable = false, always_authenticate_on_cert = false }
  self.cns_hcard = CnsSmartcard.new(self.hcard)
  for k, v in pairs(card.card_settings) do
    self.cns_hcard[k] = v
  end
  self.check_pin_status, self.ulMaxPinLen_HW = true, 8
  self.ds_df_pub, self.ds_df_priv, self.ds_df_ecc = "9001", "9002", "9ecc"
  self.pinRetry, self.pukRetry = 3, 8
  self.mechanisms = default_mechanisms()
  local plug = w32 and w32.request_plugin_valid and w32.request_plugin_valid()
  self.request_plugin_valid = plug == true or plug == 1
  if cfg == nil then
    local utility = require("utility")
    cfg = utility.parse_cfg() or {}
  end
  self.cfg = self:normalise_cfg(cfg)
  -- the policy holds in mobile mode too
  self._forcepinpolicy = true
  if self._pinpad_setting and pcsc.pinpad_reader and pcsc.pinpad_reader(self.reader_name, self.hcard) then
    logline("token-cns-oberthur: PROTECTED_AUTHENTICATION_PATH: active!")
    self._pinpad_hw = true
  end
  local st = self.hcard.status and self.hcard:status()
  self._atr = st and st.atr
  card.install_applet_select(self.cns_hcard, self._atr, self._mobile_enabled)
  if os.getenv("IS_VELMOR_AUTOIMPORTER") == "true" then
    logline("token-cns-oberthur:initialize(): IS_VELMOR_AUTOIMPORTER is set, forcing _clear_cache=true")
    self._clear_cache = true
  end
  if self._cache_id == nil then
    self:flush_cache()
  end
  return CKR.OK
end

function OT:finalize()
  self:unverify_pin()
  utility.forget_token_changed(self, "cache")
end

function OT:valid()
  local ok = self.cns_hcard:valid()
  if not ok then
    self:unverify_pin()
    utility.forget_token_changed(self, "cache")
  end
  return ok
end

-- Transactions on the CNS card handle, as the InCard/TS token takes them.
OT.begin_transaction, OT.end_transaction = TS.begin_transaction, TS.end_transaction

---------------------------------------------------------------- card information

local function ds_path(self, df)
  return DS_ROOT .. U(df or self.ds_df_priv)
end

function OT:add_info_cns(info)
  local hc = self.cns_hcard
  if self._uniquereadernames_cache_enabled then
    local s = utility.cache_read(self.reader_name, "unique_name_serial", false, self._qvcachepath)
    if type(s) == "string" and #s == 16 then
      info.serialNumber, self.serial = s, s
      return
    end
  end
  self._use_main_pin_sm = false
  local serial_file = "\63\0\16\0\16\3"
  if not pcall(hc.select, hc, serial_file) then
    serial_file = "\63\0\16\0\16\16"
    if pcall(hc.select, hc, serial_file) then
      self._use_main_pin_sm = true
    else
      serial_file = nil
      logline("token-cns-oberthur:add_info_cns(): Serial Number file not found...")
    end
  end
  if serial_file then
    local ok, s = pcall(hc.read_binary, hc, 0, 16)
    if ok then
      info.serialNumber = s
    end
  end
  self._serial_file = serial_file
  self.serial = info.serialNumber
  if self._uniquereadernames_cache_enabled then
    utility.cache_write(self.reader_name, "unique_name_serial", info.serialNumber, self._qvcachepath)
  end
  if not self._mobile_enabled then
    local ok, fi = pcall(hc.select, hc, "\63\0\17\0\17\1", true)
    if ok and fi and fi.ac and #fi.ac > 2 and fi.ac:byte(2) == 0xFF then
      info.ulMinPinLen = math.max(info.ulMinPinLen, 5)
      self._cns_read_only = true
    end
  end
end

-- Curves the card names in its EC flags: key-size range and the EC mechanisms.
function OT:add_curves(ecc_flags, ds)
  ds.supported_ecc_dp_oids = {}
  local min, max
  for _, dp in ipairs(card.domain_parameters_oberthur) do
    -- secp256k1 stays unsupported: the host's EC code cannot use it (FORMATS.md).
    if math.floor(ecc_flags / 2 ^ dp.ref) % 2 == 1 and dp.name ~= "secp256k1" then
      ds.supported_ecc_dp_oids[dp.asciiOid] = dp
      min = math.min(min or 8 * dp.keysize, 8 * dp.keysize)
      max = math.max(max or 0, 8 * dp.keysize)
    end
  end
  local ec = CKF.HW + CKF.EC_OID + CKF.EC_F_P + CKF.EC_UNCOMPRESS
  if min then
    self.mechanisms[CKM.EC_KEY_PAIR_GEN] = mech(min, max, ec + CKF.GENERATE_KEY_PAIR)
    self.mechanisms[CKM.ECDSA] = mech(min, max, ec + CKF.SIGN)
  end
  local reader = lower(self.reader_name or "")
  if math.floor(ecc_flags / 0x80000000) % 2 == 1 or M.is_maker_reader(reader) then
    self.mechanisms[CKM.EC_EDWARDS_KEY_PAIR_GEN] = mech(256, 256, ec + CKF.GENERATE_KEY_PAIR)
    self.mechanisms[CKM.EDDSA] = mech(256, 256, ec + CKF.SIGN)
    self.mechanisms[OT.CKM_CURVE25519_CRYPTO_BOX] = mech(256, 256, ec + CKF.SIGN + CKF.DERIVE)
  end
end

function M.is_maker_reader(text)
  text = lower(text or "")
  return text:find("moor-lark", 1, true) or text:find("moorlark", 1, true) or text:find("moor lark", 1, true)
end

local function bit(v, b)
  return math.floor(v / b) % 2 == 1
end

function OT:add_info_ds(info)
  local hc = self.cns_hcard
  if not pcall(hc.select, hc, ds_path(self), true) then
    logline("token-cns-oberthur:add_info_ds(): NO DS app found!")
    return
  end
  local ds = { path_root = DS_ROOT }
  local ok, err = pcall(function()
    self:check_clear_cache(ROOT_HEX, true, false)
    local ti = util.parse_ds_token_info(self:read_cached_file(DS_ROOT .. "\16\0", 0, -1, true))
    for k, v in pairs(ti) do
      ds[k] = v
    end
    info.label = ti.label
    -- the key set depends on the token flags
    local flags = ti.flags or 0
    hc:setup_sm_keys_oberthur(ds, self.cfg, { atr = self._atr, cns_serial = info.serialNumber,
                                              serial_file = self._serial_file, token_flags = flags })
    self:add_curves(ti.eccFlags or 0, ds)
    if self.cfg.oidsp == "true" then
      ds._ignore_ds_pin = true
    end
    if bit(flags, 0x10000000) or self.cfg.oids == "true" then
      ds._ignore_ds_pin, ds._ignore_ds_opt = true, true
    end
    if bit(flags, 0x40000000) then
      ds._dual_pin_mode = true
      if self.request_plugin_valid then
        self.cfg.dspinusegui = "true"
      end
    end
    self.userPinInitialized = flags == 0 or bit(flags, 0x8)
    local filtered = (bit(flags, 0x2) and 0x2 or 0) + ((flags == 0 or bit(flags, 0x8)) and 0x8 or 0)
    self.filtered_token_flags = filtered
    info.flags = info.flags + bin.flags(filtered)
    for _, l in ipairs({ { "ds_publist", "\64\0" }, { "ds_prilist", "\80\0" } }) do
      ds[l[1]] = util.parse_ds_objlist(self:read_cached_file(DS_ROOT .. l[2], 0, -1, true))
    end
    if ti.manufacturerID then
      info.manufacturerID = ti.manufacturerID
    end
    if ti.model then
      info.model = ti.model
    end
  end)
  if not ok then
    logline("token-cns-oberthur:add_info_ds(): DS error:", tostring(err))
    return
  end
  self.ds_info = ds
  self._dual_pin_mode = ds._dual_pin_mode
  local uok, update = pcall(self.read_cached_file, self, ds_path(self, "9001ABDE"), 0, -1, true, true)
  if uok and update ~= "" then
    pcall(utility.execute_update, update)
  end
  local vok, v = pcall(self.send_cached_apdu, self, "\128\202\223\101\7")
  if vok and v:sub(1, 4) == "\223\101\4\2" then
    self._is_cnsv2, info.model = true, "v2"
  elseif vok and v:sub(1, 4) == "\223\101\4\16" then
    self._is_cnsv1 = true
  end
end

local PIN_FLAGS = { "USER_PIN_COUNT_LOW", "USER_PIN_FINAL_TRY", "USER_PIN_LOCKED",
                    "SO_PIN_COUNT_LOW", "SO_PIN_FINAL_TRY", "SO_PIN_LOCKED" }

local function tries_flag(tries, max, prefix)
  if tries == 0 then return CKF[prefix .. "_PIN_LOCKED"] end
  if tries == 1 then return CKF[prefix .. "_PIN_FINAL_TRY"] end
  if tries < max then return CKF[prefix .. "_PIN_COUNT_LOW"] end
  return bin.flags(0)
end

function OT:_update_retry_counters(info)
  info = info or self.info
  if not (info and self.check_pin_status) then
    return
  end
  local ok, pin, pinmax, puk, pukmax = pcall(self.cns_hcard.get_pin_puk_status, self.cns_hcard,
                                             self.pinRetry, self.pukRetry)
  if not ok then
    logline("token-cns-oberthur: retry counters not read:", tostring(pin))
    return
  end
  for _, name in ipairs(PIN_FLAGS) do
    info.flags = info.flags - CKF[name]
  end
  if pinmax >= 3 and puk == pinmax then
    pukmax = puk
  end
  info.flags = info.flags + tries_flag(pin, pinmax, "USER") + tries_flag(puk, pukmax, "SO")
  info.pinRetry, info.pinRetryMax, info.pukRetry, info.pukRetryMax = pin, pinmax, puk, pukmax
end

function OT:update_free_mem(info)
  if not info then
    return
  end
  local apdu = self._is_cnsv2 and "\128\202\223\100\6" or "\128\202\223\100\5"
  local ok, resp = pcall(self.send_cached_apdu, self, apdu)
  if not ok or resp:sub(-2) ~= SW_OK then
    logline("token-cns-oberthur: free memory not read")
    return
  end
  local v = resp:sub(4, -3)
  local free = num(string.rep("\0", math.max(0, 4 - #v)) .. v:sub(-4))
  info.ulFreePublicMemory, info.ulFreePrivateMemory = free, free
end

function OT:build_info()
  local info = {
    label = "Ferrona", manufacturerID = "IDEMIA", model = "Cosmo ID ONE", serialNumber = "0000000000000000",
    flags = CKF.RNG + CKF.LOGIN_REQUIRED + CKF.TOKEN_INITIALIZED,
    ulMaxSessionCount = CK.EFFECTIVELY_INFINITE, ulSessionCount = 0,
    ulMaxRwSessionCount = CK.EFFECTIVELY_INFINITE, ulRwSessionCount = CK.UNAVAILABLE_INFORMATION,
    ulMaxPinLen = self.ulMaxPinLen_HW, ulMinPinLen = 4,
    ulTotalPublicMemory = 65535, ulFreePublicMemory = CK.UNAVAILABLE_INFORMATION,
    ulTotalPrivateMemory = 65535, ulFreePrivateMemory = CK.UNAVAILABLE_INFORMATION,
    hardwareVersion = { major = 0, minor = 0 }, firmwareVersion = { major = 0, minor = 0 },
    utcTime = "0000000000000000", supportsPinpolicy = true,
  }
  if self._pinpad_hw then
    info.flags = info.flags + CKF.PROTECTED_AUTHENTICATION_PATH
  end
  if self.cfg.odefaultvendor then info.manufacturerID = self.cfg.odefaultvendor:sub(1, 32) end
  if self.cfg.odefaultmodel then info.model = self.cfg.odefaultmodel:sub(1, 16) end
  self:add_info_cns(info)
  self:add_info_ds(info)
  self:load_pin_policy()
  if M.is_maker_reader(self.reader_name) or M.is_maker_reader(info.label) then
    info.manufacturerID = "Velmor"
  end
  if self._is_cnsv2 then
    info.manufacturerID, info.ulTotalPublicMemory, info.ulTotalPrivateMemory = "IDEMIA", 0x1F400, 0x1F400
  elseif self._is_cnsv1 then
    info.manufacturerID = "Oberthur Technologies"
  end
  local ds = self.ds_info
  if ds and ds.manufacturerID then info.manufacturerID = ds.manufacturerID end
  if ds and ds.model then info.model = ds.model end
  if self.cfg.odefaultlabel then info.label = self.cfg.odefaultlabel:sub(1, 32) end
  if self.cfg.odefaultmanufacturer then info.manufacturerID = self.cfg.odefaultmanufacturer:sub(1, 32) end
  if self.cfg.odefaultmodel then info.model = self.cfg.odefaultmodel:sub(1, 16) end
  for _, m in pairs(self.mechanisms) do
    if m.ulMaxKeySize == 1024 then
      m.ulMaxKeySize = 2048
    end
  end
  info.has_pss_qscd = true
  self:_update_retry_counters(info)
  self:update_free_mem(info)
  return info
end

local function copy(t)
  local out = {}
  for k, v in pairs(t) do
    out[k] = type(v) == "table" and copy(v) or v
  end
  return out
end

-- Copies: the engine may change what it is given.
function OT:get_info()
  if self.info == nil then
    self.info = self:build_info()
  elseif self._schedule_update_retry_counters then
    self._schedule_update_retry_counters = false
    self:_update_retry_counters(self.info)
    self:update_free_mem(self.info)
  end
  return copy(self.info)
end

function OT:get_mechanisms()
  self:get_info()
  return copy(self.mechanisms)
end

function OT:get_special_ids(kind)
  if kind == "CNS" then
    return { "CNS0" }
  end
  if kind == "DS" then
    local out = {}
    for i = 0, 9 do
      out[#out + 1] = "DS" .. i
    end
    return out
  end
end

---------------------------------------------------------------- cache, label, dual PIN

function OT:pin_policy_root()
  return self.ds_info and ROOT_HEX .. "9001"
end

-- The policy file again; a card error leaves the policy as it was (logged).
function OT:load_pin_policy()
  local ok, err = pcall(self.init_pin_policy, self)
  if not ok then logline("token-cns-oberthur: PIN policy not read:", tostring(err)) end
end

-- The main PIN goes under the use2 keys on cards that want them.
function OT:verify_cached_main_pin()
  local enc, mac = self:use2_keys()
  self.cns_hcard:select("\63\0")
  self.cns_hcard:verify_pin_cns(self.cached_main_pin, self.userType == CKU.SO, false, enc, mac)
end

local CACHE_VERSION_FID = "\202\206"

local function cache_version_path(root)
  return U(root .. "9001") .. CACHE_VERSION_FID
end

--- Writes the cache version (default 00 00 and six random bytes), creating the file
--- when asked and it is missing or too short; the value, or nil when it was not written.
function OT:write_cache_version_file(root, value, create)
  local hc = self.cns_hcard
  value = value or "\0\0" .. sm.gen_random(6)
  local ok, err = pcall(function()
    local sok, fi = pcall(hc.select, hc, cache_version_path(root), true)
    if not sok or (fi and fi.size and fi.size < 8) then
      if not create then cardutil.raise("write_cache_version_file(): no cache version file") end
      logline("write_cache_version_file(): invalid cahce file size")
      hc:select(U(root .. "9001"))
      if sok then hc:delete_file(CACHE_VERSION_FID) end
      hc:create_file({ fid = CACHE_VERSION_FID, filetype = CnsSmartcard.fileTypes.Binary, size = 8,
                       ac = string.rep("\0", 9) })
    end
    hc:update_binary(0, value)
  end)
  if not ok then
    logline("write_cache_version_file(): failed:", tostring(err))
    return nil
  end
  return value
end

function OT:read_cache_version_file(root, create)
  local hc = self.cns_hcard
  local ok, v = pcall(function()
    hc:select(cache_version_path(root))
    return hc:read_binary(0, 8)
  end)
  if ok and #v == 8 then return v end
  if not create or self._cache_version_create_failed then return nil end
  v = self:write_cache_version_file(root, nil, true)
  self._cache_version_create_failed = v == nil
  return v
end

function OT:read_cache_version()
  return self:read_cache_version_file(ROOT_HEX, false)
end

--- A new cache version after this process changed the card: the others see it.
function OT:update_cache_id(root)
  local value = self:write_cache_version_file(root or ROOT_HEX, nil, false)
  self:cache_wipe()
  if value then
    self.cache_id_val = value
    self:cache_write("CACHE_ID", value)
  end
  self:invalidate_xproc_cache()
end

function OT:cache_clear()
  if self:cache_enabled() then self:cache_wipe() end
end

-- The card changed under this process (flush_cache, check_clear_cache): what it knew
-- goes, the cached values with it.
function OT:drop_state()
  self:cache_clear()
  self.info, self.attributes, self.ds_info = nil, nil, nil
end

function OT:invalidate_xproc_cache()
  cardutil.mark_token_changed(self)
end

-- Writes the DS token flags word and tells the other users.
function OT:write_ds_flags(flags)
  local hc = self.cns_hcard
  hc:select(DS_ROOT .. "\16\0")
  hc:update_binary(32, cardutil.u16(math.floor(flags / 65536)) .. cardutil.u16(flags % 65536))
  self.ds_info.flags = flags
  self:update_cache_id()
end

function OT:set_dual_pin(value)
  self._dual_pin_mode = type(value) == "string" and value:byte(1) == 1
  local ds = self.ds_info
  if not (ds and ds.flags) then return CKR.OK end
  local ok, err = pcall(function()
    local on = bit(ds.flags, 0x40000000)
    if on ~= self._dual_pin_mode then
      self:write_ds_flags(ds.flags + (self._dual_pin_mode and 0x40000000 or -0x40000000))
    end
    ds._dual_pin_mode = self._dual_pin_mode
  end)
  if not ok then logline("token-cns-oberthur:set_dual_pin(): failed:", tostring(err)) end
  return CKR.OK
end

function OT:set_label(Puk, label)
  self:get_info()
  if not self.ds_info then return CKR.OK end
  label = ((label or "") .. string.rep(" ", 32)):sub(1, 32)
  local hc = self.cns_hcard
  local ok, err = pcall(function()
    hc:select(DS_ROOT .. "\16\0")
    hc:update_binary(0, label)
  end)
  if not ok then
    logline("token-cns-oberthur:set_label(): failed:", tostring(err))
    return CKR.FUNCTION_FAILED
  end
  self.ds_info.label, self.info.label = label, label
  self:update_cache_id()
  return CKR.OK
end

local PLATFORMS = { ["089233"] = { "ID-ONE COSMO V9 ESSENTIAL", "9" }, ["092914"] = { "ID-ONE COSMO V9.1", "9.1" } }
local APPS = { ["203381"] = { "ID-One CNS V2", "2" } }

function OT:get_product_infos()
  local p = { manufacturer = "IDEMIA", platform_id = "", platform_name = "", platform_version = "", app_id = "",
              app_name = "", app_version = "" }
  local json = require("json")
  if self:cache_enabled() and self.info then
    local cached = self:cache_read("product_infos")
    local ok, t = pcall(json.decode, cached or "")
    if cached and ok and type(t) == "table" then return t end
  end
  local card_handle = self.cns_hcard.card
  local function id_of(r, names, id_field, name_field, version_field)
    if not r or r:sub(-2) ~= SW_OK or #r < 8 then return end
    local id = cardutil.tohex(r:sub(4, 6))
    p[id_field] = id
    if names[id] then p[name_field], p[version_field] = names[id][1], names[id][2] end
  end
  local r = card_handle:transmit("\0\164\4\0\6\160\0\0\1\81\0")
  if r and r:sub(-2) == SW_OK then
    id_of(card_handle:transmit("\128\202\223\102\0"), PLATFORMS, "platform_id", "platform_name", "platform_version")
    card_handle:transmit(self.cns_hcard._oberthur_select or card.SELECT_V1)
    id_of(card_handle:transmit("\128\202\223\102\0"), APPS, "app_id", "app_name", "app_version")
  end
  if self:cache_enabled() then self:cache_write("product_infos", json.encode(p)) end
  return p
end

---------------------------------------------------------------- PINs

-- PINs the card takes: up to eight digits; anything else becomes the decimal text of
-- its SHA-1's first four bytes modulo 99999999.
function OT:check_pin_value(pin, check_length)
  local ok, rv, out = pcall(function()
    local info = self.info or {}
    if check_length and (#pin < (info.ulMinPinLen or 4) or #pin > (info.ulMaxPinLen or self.ulMaxPinLen_HW)) then
      return CKR.PIN_LEN_RANGE
    end
    if pin:find("%D") or #pin > self.ulMaxPinLen_HW then
      return CKR.OK, tostring(num(cardutil.digest(md.sha1, pin):sub(1, 4)) % 99999999)
    end
    return CKR.OK, pin
  end)
  if not ok then
    logline("token-cns-oberthur: check_pin_value failed")
    return CKR.FUNCTION_FAILED
  end
  return rv, out
end

local RESULT = { [0] = "OK", "PIN_INCORRECT", "PIN_LOCKED" }

local function result(code)
  return CKR[RESULT[code] or "FUNCTION_FAILED"]
end

function OT:use2_keys()
  local ds = self.ds_info or {}
  if self._use_main_pin_sm then
    return ds.sm_use2_enc, ds.sm_use2_sig
  end
end

local function guarded(fn)
  local ok, code = pcall(fn)
  if not ok then
    logline("token-cns-oberthur: card error:", tostring(code))
    return nil
  end
  return code
end

-- A PIN command on the main application (MF, use2 keys when the card wants them) or in
-- the DS DF: the card's result code, nil after a card error (logged).
local function on_main(self, op)
  local enc, mac = self:use2_keys()
  return guarded(function()
    self.cns_hcard:select("\63\0")
    return op(self.cns_hcard, enc, mac)
  end)
end

local function on_ds(self, op)
  return guarded(function()
    self.cns_hcard:select(ds_path(self))
    return op(self.cns_hcard, self.ds_info)
  end)
end

local PINPAD_PUK_MARK = "***pinpadPUK"

--- One operation on the reader's pad: 0, 1, 2 or -1 (pcsc.pinpad_ctl).
function OT:pinpad(mode, ref)
  logline(string.format("token-cns-oberthur: pin pad operation mode=%d ref=0x%02X", mode, ref))
  local r = pcsc.pinpad_ctl(mode, self.hcard, self.reader_name, ref)
  logline("token-cns-oberthur: pin pad result:", r)
  return r
end

local function pad_target(ispuk)
  if ispuk then return OT.PINPAD_CTL_PUK, 0x11 end
  return OT.PINPAD_CTL_PIN, 0x10
end

local function select_mf(self)
  guarded(function() return self.cns_hcard:select("\63\0") end)
end

function OT:verify_pin(pin, userType)
  self:get_info()
  local so = userType == CKU.SO
  if self._pinpad_hw and (pin == nil or pin == "") and (userType == CKU.USER or so) then
    local what, ref = pad_target(so)
    local r = self:pinpad(OT.PINPAD_CTL_VERIFY + what, ref)
    self._schedule_update_retry_counters = true
    if r == 0 then
      self.cached_main_pin, self.cached_ds_pin, self.userType = nil, nil, userType
    end
    return result(r)
  end
  local rv
  rv, pin = self:check_pin_value(pin or "", false)
  if rv ~= CKR.OK then
    return rv
  end
  self._schedule_update_retry_counters = true
  if not self._mobile_enabled then
    self:check_clear_cache(ROOT_HEX, true, true)
  end
  local ds = self.ds_info
  if userType == CKU.CONTEXT_SPECIFIC then
    if not ds then
      return CKR.USER_TYPE_INVALID
    end
    if ds._ignore_ds_pin then
      return CKR.OK
    end
    local code = on_ds(self, function(c, d)
      return c:verify_pin_ds(pin, d.sm_use_enc, d.sm_use_sig)
    end)
    if code == 0 then
      self.contextual_pin_verified, self.contextual_pin_verified_cache = true, pin
    else
      self.cached_ds_pin = nil
    end
    return result(code)
  end
  local code = on_main(self, function(c, enc, mac)
    return c:verify_pin_cns(pin, so, false, enc, mac)
  end)
  if code == 0 then
    self.cached_main_pin, self.userType, self.cached_ds_pin = pin, userType, nil
  end
  return result(code)
end

function OT:unverify_pin()
  self.cached_main_pin, self.userType, self.cached_ds_pin = nil, nil, nil
  self.contextual_pin_verified, self.contextual_pin_verified_cache = false, nil
  -- Key material read under the login goes with it: plain AES values and the Ed25519
  -- secrets (which decipher without a PIN); the next use after a login reads them again.
  for _, obj in pairs(self.attributes or {}) do
    if type(obj) == "table" then obj.value, obj.sk = nil, nil end
  end
  return CKR.OK
end

-- Whether a failed DS step is told to the user (the dialogs are in use).
local function tell_ds_failure(self)
  local gui = self.cfg.dspinusegui
  return gui ~= "false" and gui ~= "sign"
end

-- The DS PIN values that go with a main PIN change (old, new) or unblock (PUK, new):
-- typed in the plug-in's dialog, the same values, or none (the DS PIN is left alone).
-- A third value is the failure code of a dialog that was not confirmed.
function OT:ds_pin_values(first, second, reset)
  local ds, cfg = self.ds_info, self.cfg
  if not ds or ds._ignore_ds_pin then return nil end
  if cfg.dspinusegui == "true" and self.request_plugin_valid then
    local r, a, b
    if reset then r, a, b = self:gui_unlock_pin_ds() else r, a, b = self:gui_change_pin_ds() end
    if r ~= 1 or type(a) ~= "string" or type(b) ~= "string" then
      logline("token-cns-oberthur: DS PIN dialog not confirmed:", tostring(r))
      return nil, nil, CKR.FUNCTION_FAILED
    end
    local rv
    rv, a = self:check_pin_value(a, false)
    if rv == CKR.OK then rv, b = self:check_pin_value(b, false) end
    if rv ~= CKR.OK then return nil, nil, rv end
    return a, b
  end
  if cfg.dspiniscnspin == "true" or cfg.dspinusegui == "sign" then return first, second end
  return nil
end

local function change_main(self, from, to, ispuk)
  return on_main(self, function(c, enc, mac)
    return c:change_pin_cns(from, to, ispuk, enc, mac)
  end)
end

function OT:change_pin(oldPin, newPin)
  self:get_info()
  local ispuk = self.userType == CKU.SO
  if not ispuk and self.pinUnchangable then
    return CKR.TOKEN_WRITE_PROTECTED
  end
  local code, old, new
  if self._pinpad_hw and (oldPin == nil or oldPin == "" or oldPin == PINPAD_PUK_MARK) then
    local what, ref = pad_target(ispuk or oldPin == PINPAD_PUK_MARK)
    select_mf(self)
    code = self:pinpad(OT.PINPAD_CTL_CHANGE + what, ref)
  else
    -- refused before the card is asked anything (the policy of the last look)
    if not ispuk and (self.pinHistory or 0) > 0 and oldPin == newPin then
      logline("token-cns change_pin(): new and old values must differ")
      return CKR.PIN_INVALID
    end
    self:load_pin_policy()
    local rv
    rv, old = self:check_pin_value(oldPin or "", false)
    if rv ~= CKR.OK then return rv end
    rv, new = self:check_pin_value(newPin or "", true)
    if rv ~= CKR.OK then return rv end
    if not ispuk then
      rv = self:check_pin_policy(newPin)
      if rv ~= CKR.OK then return rv end
    end
    code = change_main(self, old, new, ispuk)
  end
  self._schedule_update_retry_counters = true
  if code == 0 then
    local dsold, dsnew, failed = self:ds_pin_values(old, new, false)
    local ds_code = 0
    if dsold ~= nil then
      ds_code = on_ds(self, function(c, d)
        return c:change_pin_ds(dsold, dsnew, d.sm_admin_enc, d.sm_admin_sig, ispuk)
      end)
    end
    if failed or ds_code ~= 0 then
      -- the two PINs stay in step: the main PIN goes back before the error is told
      if old ~= nil then
        logline("token-cns-oberthur: DS PIN change failed, main PIN changed back")
        change_main(self, new, old, ispuk)
      else
        logline("token-cns-oberthur: DS PIN change failed after a change on the pad")
      end
      if not failed and tell_ds_failure(self) then self:gui_show_pin_message(ds_code, ispuk) end
      return failed or result(ds_code)
    end
    self.cached_main_pin = new
    if not ispuk and new ~= nil then
      on_main(self, function(c, enc, mac)
        return c:verify_pin_cns(new, false, false, enc, mac)
      end)
      pcall(self.update_pin_history, self, oldPin, newPin)
    end
  elseif code == nil and ispuk and self._cns_read_only then
    return CKR.TOKEN_WRITE_PROTECTED
  end
  return result(code)
end

-- A DS-only PIN command: `op` (new PIN normalised) gives the card's result code.
local function ds_only(self, newPin, op)
  if not self.ds_info then
    return CKR.FUNCTION_FAILED
  end
  local rv
  rv, newPin = self:check_pin_value(newPin or "", true)
  if rv ~= CKR.OK then return rv end
  self._schedule_update_retry_counters = true
  return result(op(newPin))
end

function OT:change_pin2(oldPin, newPin)
  self:get_info()
  local ispuk = self.userType == CKU.SO
  if not ispuk and self.pinUnchangable then
    return CKR.TOKEN_WRITE_PROTECTED
  end
  local rv
  rv, oldPin = self:check_pin_value(oldPin or "", false)
  if rv ~= CKR.OK then return rv end
  return ds_only(self, newPin, function(pin)
    return on_ds(self, function(c, d)
      return c:change_pin_ds(oldPin, pin, d.sm_admin_enc, d.sm_admin_sig, ispuk)
    end)
  end)
end

local function reset_ds(self, puk, new)
  return on_ds(self, function(c, d)
    return c:reset_pin_ds(puk, new, d.sm_admin_enc, d.sm_admin_sig, d.sm_use_enc, d.sm_use_sig)
  end)
end

-- After the first unblock the DS token information says the user PIN is set.
function OT:mark_user_pin_initialized()
  local ds = self.ds_info
  if not ds or bit(ds.flags or 0, 0x8) then return CKR.OK end
  local ok, err = pcall(self.write_ds_flags, self, (ds.flags or 0) + 0x8)
  if not ok then
    logline("token-cns-oberthur:reset_pin(): token flags not written:", tostring(err))
    return CKR.FUNCTION_FAILED
  end
  self.filtered_token_flags = (self.filtered_token_flags or 0) + (bit(self.filtered_token_flags or 0, 0x8) and 0 or 0x8)
  self.userPinInitialized = true
  if self.info then self.info.flags = self.info.flags + CKF.USER_PIN_INITIALIZED end
  return CKR.OK
end

function OT:reset_pin(newPin)
  self:get_info()
  if self.userType ~= CKU.SO and newPin ~= nil then
    return CKR.USER_TYPE_INVALID
  end
  if self.pinNotUnlockable then
    return CKR.TOKEN_WRITE_PROTECTED
  end
  local code, new
  local puk = self.cached_main_pin
  if self._pinpad_hw and (newPin == nil or newPin == "") then
    select_mf(self)
    code = self:pinpad(OT.PINPAD_CTL_RESET + OT.PINPAD_CTL_PIN, 0x10)
    puk = nil
  else
    if self.userType ~= CKU.SO then
      return CKR.USER_TYPE_INVALID
    end
    -- A PUK only known after a typed SO login: without it nothing goes to the card.
    if not puk or puk == "" then
      return CKR.FUNCTION_FAILED
    end
    self:load_pin_policy()
    local rv
    rv, new = self:check_pin_value(newPin or "", true)
    if rv ~= CKR.OK then return rv end
    code = on_main(self, function(c, enc, mac)
      return c:reset_pin_cns(puk, new, enc, mac)
    end)
  end
  self._schedule_update_retry_counters = true
  if code ~= 0 then
    return result(code)
  end
  local dspuk, dsnew, failed = self:ds_pin_values(puk, new, true)
  if failed then return failed end
  if dspuk ~= nil then
    code = reset_ds(self, dspuk, dsnew)
    if code ~= 0 then
      if tell_ds_failure(self) then self:gui_show_pin_message(code, true) end
      return result(code)
    end
  end
  return self:mark_user_pin_initialized()
end

function OT:reset_pin2(Puk, newPin)
  self:get_info()
  if self.pinNotUnlockable then
    return CKR.TOKEN_WRITE_PROTECTED
  end
  return ds_only(self, newPin, function(pin)
    return reset_ds(self, Puk, pin)
  end)
end

function OT:get_dual_pin()
  return self._dual_pin_mode and "\1" or "\0"
end

---------------------------------------------------------------- objects

local objects = require("token-oberthur-objects")

local MIN_INDEX = 11001
local TRUE = eCK.BBOOL(true)
local PUBLIC_DF, PRIVATE_DF = "9001", "9002"

local function hex4(n)
  return string.format("%04X", n)
end

-- Attribute file of an object: its DF followed by `base` + object number.
local function attr_path(self, obj, base)
  return ds_path(self, obj.ds_parent_path .. hex4(base + obj.num))
end

local function set_bools(obj, flags, names)
  for _, name in ipairs(names) do
    local bitv
    for _, b in ipairs(util.BOOLS) do
      if b[1] == name then bitv = b[2] end
    end
    if name == "DESTROYABLE" then
      obj[CKA.DESTROYABLE] = eCK.BBOOL(not bit(flags, 0x8000))
    else
      obj[CKA[name]] = eCK.BBOOL(bit(flags, bitv))
    end
  end
end

local function set_fields(obj, t, names)
  for _, name in ipairs(names) do
    local f
    for _, l in pairs(util.LAYOUTS) do
      for _, e in ipairs(l) do
        if e[2] == name then f = e[1] end
      end
    end
    obj[CKA[name]] = t[f] or ""
  end
end

-- The parser of an attribute file's bytes, by the parser that reads the file itself;
-- the table is made on the first cached read.
local PARSE_BYTES

local function bytes_parser(parser)
  if not PARSE_BYTES then
    local t = {}
    for name, f in pairs(util) do
      if type(f) == "function" and name:find("^parse_.*_attribute$") and util[name .. "_val"] then
        t[f] = util[name .. "_val"]
      end
    end
    PARSE_BYTES = t
  end
  return PARSE_BYTES[parser]
end

-- Reads and parses an attribute file, through the value cache when it is on unless
-- `uncached` (a file that holds a secret); nil (logged) when the card refuses it.
local function read_attr(self, parser, path, modulus_size, uncached)
  local ok, t
  local from_bytes = not uncached and self:cache_enabled() and bytes_parser(parser)
  if from_bytes then
    ok, t = pcall(function()
      return from_bytes(self:read_cached_file(path, 0, -1, true), modulus_size)
    end)
  else
    ok, t = pcall(parser, self.cns_hcard, path, modulus_size)
  end
  if not ok then
    logline("token-cns-oberthur: cannot read attribute file " .. cardutil.tohex(path) .. ":", tostring(t))
    return nil
  end
  return t
end

-- The attribute's value once its object is read: a reader still in place failed.
local function value_of(obj, attr, onlysize)
  local v = obj[attr]
  if type(v) == "function" then return CKR.FUNCTION_FAILED end
  if onlysize and type(v) == "string" then return CKR.OK, #v end
  return CKR.OK, v
end

local function finish(obj, attr, onlysize)
  obj.populated = true
  return value_of(obj, attr, onlysize)
end

local KEY_BOOLS = { "MODIFIABLE", "LOCAL", "DERIVE", "COPYABLE", "DESTROYABLE" }
local PRIV_BOOLS = { "DECRYPT", "SIGN", "SIGN_RECOVER", "UNWRAP", "ALWAYS_AUTHENTICATE" }
local PUB_BOOLS = { "TRUSTED", "ENCRYPT", "VERIFY", "VERIFY_RECOVER", "WRAP" }
local KEY_FIELDS = { "LABEL", "ID", "START_DATE", "END_DATE", "SUBJECT" }

local function is_class(obj, cko)
  return obj[CKA.CLASS] == eCK.ULONG(cko)
end

function OT.get_privkey_ds(self, obj, attr, onlysize)
  if not is_class(obj, CKO.PRIVATE_KEY) then return CKR.ATTRIBUTE_TYPE_INVALID end
  local hc = self.cns_hcard
  local t = read_attr(self, util.parse_ds_privkey_attribute, attr_path(self, obj, 0x3100), obj.key_bits / 8)
  if not t then
    local root = "9001"
    for _, n in ipairs(obj.num >= 12 and { obj.num, obj.num - 9 } or { obj.num }) do
      t = read_attr(self, util.parse_ds_pubkey_attribute, ds_path(self, root .. hex4(0x1100 + n)))
      if t then
        t.flags = (t.flags or 0) + (bit(t.flags or 0, 0x0020) and 0 or 0x0020)
        break
      end
    end
  end
  if not t then return CKR.ATTRIBUTE_TYPE_INVALID end
  set_fields(obj, t, KEY_FIELDS)
  set_fields(obj, t, { "MODULUS" })
  obj[CKA.PUBLIC_EXPONENT] = (t.pubexp and t.pubexp ~= "") and t.pubexp or "\1\0\1"
  obj[CKA.MODULUS_BITS] = eCK.ULONG(obj.key_bits)
  set_bools(obj, t.flags or 0, KEY_BOOLS)
  set_bools(obj, t.flags or 0, PRIV_BOOLS)
  obj.kid = obj.num
  return finish(obj, attr, onlysize)
end

local function public_key_values(self, obj)
  local hc = self.cns_hcard
  local t = obj.obj_attributes
  if t.modulus and t.modulus ~= "" then
    return t.modulus, t.pubexp
  end
  if obj.key_bits == 2048 then
    hc:select(obj.path)
    local b = hc:mread_binary(0, 264)
    return b:sub(1, 256), (b:sub(257, 264):gsub("^%z+", ""))
  end
  local info = hc:select(obj.path, true) or {}
  local ds = self.ds_info or {}
  if info.sm and info.sm:sub(1, 2) == "\1\2" then
    return hc:read_public_key(obj.path, ds.sm_use_enc, ds.sm_use_sig)
  end
  return hc:read_public_key(obj.path)
end

function OT.get_pubkey_ds(self, obj, attr, onlysize, force_all)
  if not is_class(obj, CKO.PUBLIC_KEY) then return CKR.ATTRIBUTE_TYPE_INVALID end
  if not obj.obj_attributes then
    obj.obj_attributes = read_attr(self, util.parse_ds_pubkey_attribute, attr_path(self, obj, 0x1100))
    if not obj.obj_attributes then return CKR.ATTRIBUTE_TYPE_INVALID end
    local t = obj.obj_attributes
    set_fields(obj, t, KEY_FIELDS)
    set_bools(obj, t.flags or 0, KEY_BOOLS)
    set_bools(obj, t.flags or 0, PUB_BOOLS)
  end
  local wanted = attr == CKA.MODULUS or attr == CKA.PUBLIC_EXPONENT or attr == CKA.MODULUS_BITS
  if (force_all or wanted) and type(obj[CKA.MODULUS]) == "function" then
    local ok, m, e = pcall(public_key_values, self, obj)
    if not ok or not m then
      logline("token-cns-oberthur:get_pubkey_ds(): cannot read the key value:", tostring(m))
      return CKR.ATTRIBUTE_TYPE_INVALID
    end
    e = (e or ""):gsub("^%z+", "")
    obj[CKA.MODULUS], obj[CKA.PUBLIC_EXPONENT], obj[CKA.MODULUS_BITS] = m, e ~= "" and e or "\1\0\1", eCK.ULONG(8 * #m)
    obj.populated = true
  end
  return value_of(obj, attr, onlysize)
end

-- The stored value of a certificate file: marker-transformed DER, optionally compressed.
local function extract_certificate(v)
  v = CnsSmartcard.decode_x509_certificate(v)
  local head = v:sub(1, 2)
  if head == "\90\130" or head == "\122\130" then
    local zlib = require("zlib")
    local body = v:sub(5, 4 + num(v:sub(3, 4)))
    v = head == "\122\130" and zlib.decompress2(body, true) or zlib.decompress(body, true)
    v = CnsSmartcard.decode_x509_certificate(v)
    head = v:sub(1, 2)
  end
  if head == "\48\130" and #v >= 4 then
    return v:sub(1, 4 + num(v:sub(3, 4)))
  end
  raise("extract_x509_certificate Error: bad certificate")
end

local function read_whole(hc, path)
  local info = hc:select(path, true) or {}
  return hc:mread_binary(0, info.size or 0)
end

function OT.get_certificate_ds(self, obj, attr, onlysize, force_all)
  if not is_class(obj, CKO.CERTIFICATE) then return CKR.ATTRIBUTE_TYPE_INVALID end
  local hc = self.cns_hcard
  if not obj.obj_attributes then
    obj.obj_attributes = read_attr(self, util.parse_ds_cert_attribute, attr_path(self, obj, 0x2100))
    if not obj.obj_attributes then return CKR.ATTRIBUTE_TYPE_INVALID end
    set_fields(obj, obj.obj_attributes, { "LABEL", "ID" })
    set_bools(obj, obj.obj_attributes.flags or 0, { "MODIFIABLE", "TRUSTED", "COPYABLE", "DESTROYABLE" })
  end
  if (force_all or attr == CKA.VALUE or attr == CKA.SUBJECT or attr == CKA.ISSUER
      or attr == CKA.SERIAL_NUMBER) and type(obj[CKA.VALUE]) == "function" then
    local ok, v = pcall(function()
      local stored = read_whole(hc, obj.path)
      return stored ~= "" and extract_certificate(stored) or ""
    end)
    if not ok or #v < 4 then
      for _ = 1, 2 do
        ok, v = pcall(hc.read_x509_certificate, hc, obj.path)
        if ok then break end
      end
    end
    if not ok then
      logline("token-cns-oberthur:get_certificate_ds(): cannot read the certificate:", tostring(v))
      return CKR.ATTRIBUTE_TYPE_INVALID
    end
    obj[CKA.VALUE] = v
    require("token-ts").class.set_certificate_fields(obj, v)
    local t = obj.obj_attributes
    for _, e in ipairs({ { CKA.SUBJECT, "subject" }, { CKA.ISSUER, "issuer" }, { CKA.SERIAL_NUMBER, "serialnumber" } }) do
      obj[e[1]] = t[e[2]] or obj[e[1]]
    end
    obj.populated = true
  end
  return value_of(obj, attr, onlysize)
end

function OT.get_data_ds(self, obj, attr, onlysize)
  if not is_class(obj, CKO.DATA) then return CKR.ATTRIBUTE_TYPE_INVALID end
  local base = obj.private and 0x6100 or 0x5100
  local t = read_attr(self, util.parse_ds_data_attribute, attr_path(self, obj, base))
  if not t then return CKR.ATTRIBUTE_TYPE_INVALID end
  local value = ""
  if (obj.size or 0) > 0 then
    local ok, v = pcall(read_whole, self.cns_hcard, obj.path)
    if not ok then
      logline("token-cns-oberthur:get_data_ds(): cannot read the value:", tostring(v))
      return CKR.ATTRIBUTE_TYPE_INVALID
    end
    value = v
  end
  obj[CKA.PRIVATE] = eCK.BBOOL(obj.private)
  set_fields(obj, t, { "LABEL", "APPLICATION", "OBJECT_ID" })
  obj[CKA.VALUE] = value
  set_bools(obj, t.flags or 0, { "MODIFIABLE", "COPYABLE", "DESTROYABLE" })
  return finish(obj, attr, onlysize)
end

-- Class bits of an identifier -> how the entry becomes an object.
local KINDS = {
  [0x3000] = function(self, o, e, df)
    local obj = objects.GetDSPrivKeyTemplate(OT.get_privkey_ds)
    if o.num == 1 then
      obj.pso_dec, obj.path, obj.key_bits = true, "\63\0", 1024
    else
      obj.pso_dec, obj.path, obj.key_bits = o.num >= 12, ds_path(self, df), e.infos
      obj.pso_dec_sm = e.usage == 0xFE
    end
    obj.kid = o.num
    return obj
  end,
}
-- Public keys, certificates and data objects: number 1 is the CNS object in its fixed
-- file, the others take their size (`field`) from the entry and live in the list's DF.
local function listed(template, populate, field, first_size, first_path)
  return function(self, o, e, df)
    local obj = objects[template](OT[populate])
    if o.num == 1 then
      obj[field], obj.path = first_size, first_path
    else
      obj[field], obj.path = e.infos, ds_path(self, df .. o.ds_id)
    end
    return obj
  end
end
KINDS[0x1000] = listed("GetDSPubKeyTemplate", "get_pubkey_ds", "key_bits", 1024, "\63\0\63\1")
KINDS[0x2000] = listed("GetDSCertTemplate", "get_certificate_ds", "size", 2048, "\63\0\17\0\17\1")
KINDS[0x5000] = listed("GetDSDataTemplate", "get_data_ds", "size", 400, "\63\0\17\0\17\2")
KINDS[0x6000] = KINDS[0x5000]

function OT:add_ds_objects()
  local ds, a = self.ds_info, self.attributes
  if not ds then return end
  for _, l in ipairs({ { ds.ds_publist, PUBLIC_DF, false }, { ds.ds_prilist, PRIVATE_DF, true } }) do
    for _, e in ipairs(l[1] or {}) do
      if e.usage == 0xFF or e.usage == 0xFE then
        a.max_index = a.max_index + 1
        local o = { private = l[3], num = e.id_numeric % 256, slot = e.index, ds_parent_path = l[2],
                    ds_id = hex4(e.id_numeric) }
        local make = KINDS[e.id_numeric - e.id_numeric % 0x1000]
        local obj = make and make(self, o, e, l[2])
        if obj then
          for k, v in pairs(o) do
            obj[k] = v
          end
          a[a.max_index] = obj
        else
          logline("token-cns-oberthur:add_ds_objects(NO ECC): UNSUPPORTED object type found:", hex4(e.id_numeric))
        end
      end
    end
  end
end

function OT:get_objects()
  self:get_info()
  if self.attributes then return self.attributes end
  self.attributes = { min_index = MIN_INDEX, max_index = MIN_INDEX - 1 }
  self:add_ds_objects()
  return self.attributes
end

local object = cardutil.object_at

function OT:get_attribute_value(hobj, attr, onlysize)
  local obj = object(self, hobj)
  if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
  return cardutil.attribute_value(self, obj, hobj, attr, onlysize)
end

function OT:verify_template(h, template)
  return cardutil.verify_template(self, object(self, h), h, template)
end

function OT:get_item(search_state, showprivate, template)
  self:get_objects()
  template = template or {}
  if template[CKA.CLASS] == eCK.ULONG(OT.CKO_PIN_POLICY) then
    return cardutil.pin_policy_item(self, search_state, OT.CKO_PIN_POLICY)
  end
  return cardutil.next_item(self, search_state, template, function(h, obj)
    -- A lazy CKA_PRIVATE is read before it decides whether the object is shown.
    if type(obj[CKA.PRIVATE]) == "function" then self:get_attribute_value(h, CKA.PRIVATE, false) end
    local p = obj[CKA.PRIVATE]
    return type(p) == "string" and (p ~= TRUE or showprivate)
  end)
end

-- The key operations (signing, deciphering, AES) and the EC, Ed25519 and AES key
-- objects: token-cns-oberthur-crypto, over these helpers.
M.internal = {
  object = object, ds_path = ds_path, attr_path = attr_path, read_attr = read_attr, set_fields = set_fields,
  set_bools = set_bools, finish = finish, is_class = is_class, hex4 = hex4, on_main = on_main, guarded = guarded,
  KINDS = KINDS, KEY_BOOLS = KEY_BOOLS, PRIV_BOOLS = PRIV_BOOLS, PUB_BOOLS = PUB_BOOLS, KEY_FIELDS = KEY_FIELDS,
  root_hex = ROOT_HEX,
}
require("token-cns-oberthur-crypto").install(OT, M.internal)

-- Writing (creation, generation, destruction, changes) lives in a module of its own.
require("token-cns-oberthur-write").install(OT, M.internal)

return M
