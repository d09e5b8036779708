-- Token driver of CNS cards of the InCard/TS family and their signature (DS)
-- application: configuration, card information, PINs, the object list, attributes,
-- signing and deciphering; the value cache, the DS application and the PIN policy are
-- in modules of their own. Instances are created by the slot layer over a connected
-- card (hcard, reader_name, slotID, cns_only) and get this class as metatable.
local cardutil = require("cardutil")
local CnsSmartcard = require("CnsSmartcard")
local CnsSmartcardCommon = require("CnsSmartcardCommon")
local objects = require("token-cns-objects")
local utility = require("utility")
local rsa = require("rsa")
local der = require("der")
local zlib = require("zlib")

local H, U = cardutil.tohex, cardutil.fromhex
local num, u16 = cardutil.num, cardutil.u16
local byte, char, rep, format = string.byte, string.char, string.rep, string.format

local TS = require("token-ts-class")
-- The value cache, the DS application and the PIN policy: methods of their own modules.
require("token-ts-cache")
require("token-ts-ds")
require("token-ts-pin-policy")
require("token-ts-p11")
require("token-ts-classify")
require("token-ts-write")
require("token-ts-write-cns")
require("token-ts-write-ds")
require("token-ts-dsx")

local M = { name = TS.name, mt = TS, class = TS }

local TRUE, FALSE = eCK.BBOOL(true), eCK.BBOOL(false)
local SW_OK = TS.SW_OK
local MIN_INDEX = 11001

local logline, pin_invalid = TS.logline, TS.pin_invalid
local sw_bytes = CnsSmartcardCommon.sw_bytes_of_response

local function mech(flags)
  return { ulMinKeySize = 1024, ulMaxKeySize = 1024, flags = flags }
end

local function default_mechanisms()
  return {
    [CKM.RSA_PKCS_KEY_PAIR_GEN] = mech(CKF.HW + CKF.GENERATE_KEY_PAIR),
    [CKM.RSA_PKCS] = mech(CKF.HW + CKF.DECRYPT + CKF.SIGN),
    [CKM.RSA_PKCS_PSS] = mech(CKF.HW + CKF.SIGN),
    [CKM.RSA_X_509] = mech(CKF.HW + CKF.DECRYPT + CKF.SIGN),
    [CKM.RSA_PKCS_OAEP] = mech(CKF.HW + CKF.DECRYPT),
  }
end

local lower = cardutil.lower

local function flag_if(cond, f)
  return cond and f or bin.flags(0)
end

-- The status word a card error carries, as hexadecimal text: nil when it carries none.
local function sw_hex(err)
  local sw = cardutil.sw_bytes_of_error(err)
  return sw and H(sw) or nil
end

---------------------------------------------------------------- instances

--- A new instance over `fields` (hcard, reader_name, slotID, cns_only).
function M.new(fields)
  return setmetatable(fields or {}, TS)
end

---------------------------------------------------------------- configuration

-- Generic and prefixed keys: the prefixed one ("i" + key) wins unless `generic_wins`.
local function pick(cfg, key, generic_wins)
  return cardutil.pick_setting(cfg, "i" .. key, key, generic_wins)
end

function TS:normalise_cfg(cfg)
  local c = {}
  for k, v in pairs(cfg) do
    c[k] = v
  end
  local dsis = pick(cfg, "dspiniscnspin")
  if dsis == nil and not self.request_plugin_valid then
    logline("Incard TS token initialize(): no plugin and dspiniscnspin unset: forcing dspiniscnspin=true")
  end
  c.dspiniscnspin = dsis or "true"
  c.dspinusegui = pick(cfg, "dspinusegui") or "false"
  c.hidecachedspincheck = pick(cfg, "hidecachedspincheck") or "true"
  self.check_box_visible = c.hidecachedspincheck ~= "true" and 0 or nil
  local cpr = pick(cfg, "fcpr", true)
  self.use_cpr_mode = cpr == nil or cpr == "true"
  local cpr2 = pick(cfg, "fcpr2", true)
  self.use_cpr_mode2 = cpr2 == "true"
  if self.use_cpr_mode2 then
    self.use_cpr_mode = true
  end
  c.xproc = pick(cfg, "xproc", true) or "true"
  c.mobile = pick(cfg, "mobile") or "false"
  self._mobile_enabled = c.mobile == "true"
  self._forcepinpolicy = lower(cfg.iforcepinpolicy) == "true"
  self._uniquereadernames_cache_enabled =
    utility.cache_verify_unique_reader(cfg.uniquereadernames, self.reader_name) == true
  c.ihpc = lower(cfg.ihpc) or "true"
  c.fastread = lower(cfg.fastread) or "false"
  c.browsernotify = lower(cfg.browsernotify) or "false"
  if c.browsernotify == "true" and not utility.check_browser_process() then
    c.browsernotify = "false"
  end
  local pinpuklen = tonumber(pick(cfg, "pinpuklen"))
  if pinpuklen and pinpuklen > 8 then
    self.cns_hcard.PIN_PADDING, self.cns_hcard.PUK_PADDING = pinpuklen, pinpuklen
  end
  for _, bits in ipairs({ 1024, 2048 }) do
    local n = tonumber(cfg["maxretrycountifshortkey" .. bits])
    if n and n > 0 then
      self["keygenmaxtryonlow" .. bits] = n + 1
    end
  end
  local eisk = lower(cfg.errorifshortkey)
  self.keygenerroronlow = eisk == nil or eisk == "true" or eisk == "yes"
  c.avoiduselastupdate = pick(cfg, "avoiduselastupdate") or "false"
  c.qvcachepath = cfg.iqvcachepath or cfg.qvcachepath
  c.caching = pick(cfg, "caching") or "false"
  if c.caching ~= "false" then
    c.avoiduselastupdate, c.fastread = "true", "true"
  end
  self._AvoidUseLastUpdate = c.avoiduselastupdate == "true"
  self._qvcachepath = c.qvcachepath
  return c
end

-- Re-selects the CNS applet once per card transaction, before its first APDU.
local function install_hooks(self)
  local hc = self.cns_hcard
  hc.on_begin_transaction = function()
    self._vexon_applet_selected = false
  end
  hc.on_transmit = function(card)
    if self._vexon_applet_selected then
      return
    end
    self._vexon_applet_selected = true
    logline("checking CNS applet...")
    local r = card.card:transmit("\0\202\1\128\10")
    if r and sw_bytes(r) == SW_OK then
      return
    end
    logline("(re)selecting CNS (generic) applet...")
    r = card.card:transmit(U("00A4040009A00000009501004D00"))
    if r and sw_bytes(r) == "\106\130" then
      logline("(re)selecting CNS (legacy) applet...")
      card.card:transmit(U("00A404000CA00000009501004D00000001"))
    end
  end
end

local function remove_hooks(self)
  self.cns_hcard.on_begin_transaction, self.cns_hcard.on_transmit = nil, nil
end

function TS:initialize(cfg)
  self.keygenmaxtryonlow1024, self.keygenmaxtryonlow2048, self.keygenerroronlow = 20, 20, true
  self.default_container_data_obj = "RARIvoziRidad"
  self.capabilities = utility.clone_table(TS.capabilities)
  self.mechanisms = default_mechanisms()
  self.cns_hcard = CnsSmartcard.new(self.hcard)
  local plug = w32.request_plugin_valid and w32.request_plugin_valid()
  self.request_plugin_valid = plug == true or plug == 1
  cfg = cfg or utility.parse_cfg() or {}
  self.cfg = self:normalise_cfg(cfg)
  if self.cfg.browsernotify == "true" and w32.notify_reader_attach then
    w32.notify_reader_attach(self.reader_name)
  end
  if not self._mobile_enabled then
    install_hooks(self)
  end
  if os.getenv("IS_VELMOR_AUTOIMPORTER") == "true" then
    logline("token-ts:initialize(): IS_VELMOR_AUTOIMPORTER is set, forcing _clear_cache=true")
    self._clear_cache = true
  end
  if self._cache_id == nil then
    self:flush_cache()
  end
  return CKR.OK
end

function TS:finalize()
  logline("token-ts:finalize()")
  self:forget_pins()
  utility.forget_token_changed(self, "cache")
  if self.cfg and self.cfg.browsernotify == "true" and w32.notify_reader_detach then
    w32.notify_reader_detach(self.reader_name)
  end
end

function TS:valid()
  local ok = self.cns_hcard:valid()
  if not ok then
    self:forget_pins()
    utility.forget_token_changed(self, "cache")
  end
  return ok
end

function TS:begin_transaction()
  self.cns_hcard:begin_transaction()
end

function TS:end_transaction()
  self.cns_hcard:end_transaction()
end

-- PINs live in the instance from login to logout only.
function TS:forget_pins()
  self.cached_main_pin, self.userType, self.cached_ds_pin = nil, nil, nil
  self.contextual_pin_verified = false
end

---------------------------------------------------------------- card information

local function trim_zeros(s)
  return (s:gsub("%z+$", ""))
end

function TS:add_info_cns(info)
  local hc, cns = self.cns_hcard, { cns_key_prefix = "3F00" }
  self.cns_info = cns
  local serial
  if self._uniquereadernames_cache_enabled then
    serial = utility.cache_read("unique_name_serial", self.reader_name, true, self._qvcachepath)
  end
  if serial == nil then
    local ok, s = pcall(function()
      hc:select(U("3F0010001003"))
      return hc:read_binary(0, 16)
    end)
    if not ok and not self.cns_only then
      ok, s = pcall(function()
        hc:select(U("3F002F02"))
        logline("get_info(): trying GDO serial Number...")
        return H(hc:read_binary(18, 8))
      end)
    end
    serial = ok and s or "0000000000000000"
    if ok and self._uniquereadernames_cache_enabled then
      utility.cache_write("unique_name_serial", self.reader_name, serial, self._qvcachepath)
    end
  end
  serial = serial:sub(1, 16)
  serial = rep("0", 16 - #serial) .. serial
  info.serialNumber, self.serial = serial, serial
  if not self.cns_only then
    self:check_clear_cache("2FFF", true)
  end
  if self.cfg.ihpc ~= "false" and pcall(self.select_with_cache, self, U("3F001700")) then
    cns.cns_key_prefix = "3F001700"
    info.label = "CNS-HPC"
  end
  local whole = self:cache_enabled()
  local function first_byte(path)
    local ok, data = pcall(self.read_cached_file, self, U(path), 0, whole and -1 or 1, true)
    return ok and data:byte(1) or nil
  end
  cns.cert_valid = first_byte("3F0011001101") == 0x30
  local pb = first_byte("3F0011001102")
  cns.pdata_valid = pb ~= nil and pb ~= 0xFF and pb ~= 0
  local kpath = cns.cns_key_prefix .. "3F01"
  local m, e = self:cache_read(kpath .. "rmod"), self:cache_read(kpath .. "rexp")
  if m == nil or #m < 128 then
    local ok, mm, ee = pcall(hc.read_public_key, hc, U(kpath))
    if ok then
      m, e = mm, ee
      self:cache_write(kpath .. "rmod", m)
      self:cache_write(kpath .. "rexp", e)
    else
      m, e = nil, nil
    end
  end
  cns.key_valid = m ~= nil and #m > 0 and m:byte(1) ~= 0xFF and m:byte(1) ~= 0
  cns.modulus, cns.pubexp = m, e
  cns.cns_fs_valid = cns.cert_valid or cns.key_valid
end

function TS:add_info_p11(info)
  self.p11_info = nil
  for _, root in ipairs({ "2FFF", "4FFF" }) do
    local ok, d = pcall(self.read_cached_file, self, U(root .. "0000"), 0, -1, true)
    if ok and #d >= 64 then
      local p = { root = root, major = d:byte(1), minor = d:byte(2), main = d, fsflags = d:byte(63),
                  label = trim_zeros(d:sub(15, 47)), tables = TS.parse_p11_tables(d) }
      if #d > 64 then
        p.manufacturer = trim_zeros(d:sub(65, 96))
        p.model = trim_zeros(d:sub(97, 112))
      end
      self.p11_info = p
      return
    end
  end
end

local function copy_info(info)
  local c = {}
  for k, v in pairs(info) do c[k] = v end
  return c
end

local PIN_FLAGS = { "USER_PIN_COUNT_LOW", "USER_PIN_FINAL_TRY", "USER_PIN_LOCKED", "SO_PIN_COUNT_LOW",
                    "SO_PIN_FINAL_TRY", "SO_PIN_LOCKED" }

local function counter_flags(tries, max, low, final, locked)
  if tries == 0 then return locked end
  if tries == 1 then return final end
  if tries < max then return low end
  return bin.flags(0)
end

function TS:_update_retry_counters(info)
  info = info or self.info
  if not info or not self.check_pin_status then return end
  local f = info.flags
  for _, name in ipairs(PIN_FLAGS) do
    f = f - CKF[name]
  end
  local pin, pinmax, puk, pukmax = self.cns_hcard:get_pin_puk_status(3, 3)
  f = f + counter_flags(pin, pinmax, CKF.USER_PIN_COUNT_LOW, CKF.USER_PIN_FINAL_TRY, CKF.USER_PIN_LOCKED)
  f = f + counter_flags(puk, pukmax, CKF.SO_PIN_COUNT_LOW, CKF.SO_PIN_FINAL_TRY, CKF.SO_PIN_LOCKED)
  info.flags = f
  info.pinRetry, info.pinRetryMax, info.pukRetry, info.pukRetryMax = pin, pinmax, puk, pukmax
end

function TS:update_free_mem(info, force)
  if not self.vexon_product_name then return end
  local resp = force and self.cns_hcard:transmit("\0\202\1\138\3") or self:send_cached_apdu("\0\202\1\138\3", true)
  if sw_bytes(resp) == SW_OK and #resp >= 5 then
    local free = num(resp:sub(1, 3))
    info.ulFreePublicMemory, info.ulFreePrivateMemory = free, free
    if free > info.ulTotalPublicMemory then
      info.ulTotalPublicMemory, info.ulTotalPrivateMemory = 0x20000, 0x20000
    end
  end
end

-- Card-kind probes (InCard, Vexon, NXP) after the file systems.
function TS:probe_card_kind(info)
  local hc = self.cns_hcard
  local resp = self:send_cached_apdu("\176\253\0\0\81", true)
  if sw_bytes(resp) == SW_OK then
    hc.is_incard = true
    self.check_pin_status = not self.cns_only
    local v = self:send_cached_apdu("\0\202\1\128\10", true)
    local text = v:sub(1, -3)
    if sw_bytes(v) == SW_OK and (text:sub(1, 5) == "Vexon" or text:sub(1, 6) == "V-exon") then
      logline("get_info(): GET DATA: found  V-exon product")
      local p = text:sub(1, 6)
      self.vexon_product_name, self.vexon_2048, self.support2048new = p, true, true
      self.vexon2, self.vexon3, self.vexon4 = p == "Vexon2", p == "Vexon3", p == "Vexon4"
      self.vexon3plus = self.vexon3 or self.vexon4
    elseif sw_bytes(v) == SW_OK then
      self.support2048new = true
    end
  elseif self.cns_only then
    info.ulMinPinLen = 5
    logline(format("get_info(): cns_only, ulMinPinLen set to %d", info.ulMinPinLen))
    pcall(function()
      local a = self:send_cached_apdu("\0\202\1\17\0", true)
      local b = self:send_cached_apdu("\0\202\1\22\0", true)
      local c = self:send_cached_apdu("\0\202\1\23\0", true)
      for _, r in ipairs({ a, b, c }) do
        if sw_bytes(r) ~= SW_OK or #r < 4 then return end
      end
      info.manufacturerID, info.label = "NXP", "Carta Nazionale dei Servizi"
      info.model = format("%x.%04x", num(b:sub(1, 2)), num(c:sub(1, 2)))
      info.ulTotalPublicMemory, info.ulTotalPrivateMemory = 0x1F400, 0x1F400
      local free = num(a:sub(1, -3))
      info.ulFreePublicMemory, info.ulFreePrivateMemory = free, free
      self.check_pin_status, self.is_nxp = true, true
      local fci = self:send_cached_apdu("\0\164\0\0\0", true)
      local pos = fci:find("\135\4", 1, true)
      if pos then
        local total = num(fci:sub(pos + 2, pos + 5))
        info.ulTotalPublicMemory, info.ulTotalPrivateMemory = total, total
      end
    end)
  end
end

function TS:build_info()
  local hc = self.cns_hcard
  local info = {
    label = "CNS", manufacturerID = "Velmor", model = "", serialNumber = "0000000000000000",
    flags = CKF.RNG + CKF.LOGIN_REQUIRED + CKF.TOKEN_INITIALIZED,
    ulMaxSessionCount = CK.EFFECTIVELY_INFINITE, ulSessionCount = CK.UNAVAILABLE_INFORMATION,
    ulMaxRwSessionCount = CK.EFFECTIVELY_INFINITE, ulRwSessionCount = CK.UNAVAILABLE_INFORMATION,
    ulMaxPinLen = hc.PUK_PADDING, ulMinPinLen = 4,
    ulTotalPublicMemory = 0x1F400, ulFreePublicMemory = CK.UNAVAILABLE_INFORMATION,
    ulTotalPrivateMemory = 0x1F400, ulFreePrivateMemory = CK.UNAVAILABLE_INFORMATION,
    hardwareVersion = { major = 0, minor = 0 }, firmwareVersion = { major = 0, minor = 0 },
    utcTime = "0000000000000000", supportsPinpolicy = true,
  }
  self:add_info_cns(info)
  if not self.cns_only then
    self:add_info_ds(info)
    self:add_info_p11(info)
  end
  self:init_pin_policy()
  info.card_min_pin_len, info.card_max_pin_len = info.ulMinPinLen, info.ulMaxPinLen
  info.ulMinPinLen, info.ulMaxPinLen = self:pin_len_range(info)
  local p11i = self.p11_info
  if p11i and p11i.label ~= "" then info.label = p11i.label end
  self:probe_card_kind(info)
  local ds = self.ds_info
  if self.vexon3plus and self:dsx_available() then
    local ec = CKF.HW + CKF.EC_OID + CKF.EC_F_P + CKF.EC_UNCOMPRESS
    self.mechanisms[CKM.EC_KEY_PAIR_GEN] = { ulMinKeySize = 256, ulMaxKeySize = 521, flags = ec + CKF.GENERATE_KEY_PAIR }
    self.mechanisms[CKM.ECDSA] = { ulMinKeySize = 256, ulMaxKeySize = 521, flags = ec + CKF.SIGN }
  end
  if not self.vexon_product_name then
    logline("get_info(): disabling CNS applet selection for non Vexon cards...")
    remove_hooks(self)
  elseif p11i and p11i.major < 2 then
    p11i.major = 2
  end
  if self.support2048new then
    local prefix = self.vexon4 and "VX4-" or self.vexon3 and "VX3-" or self.vexon2 and "VX2-"
      or self.vexon_product_name and "VX" or "DS"
    if not self.vexon_product_name then
      info.ulTotalPublicMemory, info.ulTotalPrivateMemory = 0x10000, 0x10000
    end
    local model = prefix
    if ds and ds.n2048 > 0 then
      model = prefix .. "2048"
    elseif ds and ds.n1024 > 0 then
      model = prefix .. "1024"
    end
    info.model = model
    for _, m in pairs(self.mechanisms) do
      if m.ulMaxKeySize >= 1024 then m.ulMaxKeySize = math.max(m.ulMaxKeySize, 2048) end
    end
  end
  if p11i and p11i.manufacturer and p11i.manufacturer ~= "" then info.manufacturerID = p11i.manufacturer end
  if p11i and p11i.model and p11i.model ~= "" then info.model = p11i.model end
  if self.cfg.idefaultlabel then info.label = self.cfg.idefaultlabel:sub(1, 32) end
  if self.cfg.idefaultvendor then info.manufacturerID = self.cfg.idefaultvendor:sub(1, 32) end
  if self.cfg.idefaultmodel then info.model = self.cfg.idefaultmodel:sub(1, 16) end
  if info.serialNumber:sub(1, 6) == "120511" then
    logline("get_info(): 120511..: THE PUK IS 12 digits")
    hc.PUK_PADDING, info.ulMaxPinLen = 12, 12
  end
  self:_update_retry_counters(info)
  self:update_free_mem(info)
  info.has_pss_qscd = true
  return info
end

-- After a policy change: the new policy's PIN lengths over the card's own.
function TS:apply_pin_policy_lengths()
  local info = self.info
  if not info then return end
  info.ulMinPinLen, info.ulMaxPinLen = self:pin_len_range({ ulMinPinLen = info.card_min_pin_len,
                                                            ulMaxPinLen = info.card_max_pin_len })
end

function TS:get_info()
  if self.info == nil then
    self.info = self:build_info()
  end
  local info = self.info
  local f = info.flags - CKF.USER_PIN_INITIALIZED
  if not (self.ds_info and not self.ds_info.pin_initialized) then
    f = f + CKF.USER_PIN_INITIALIZED
  end
  info.flags = f
  if self._schedule_update_retry_counters then
    self._schedule_update_retry_counters = false
    self:_update_retry_counters(info)
  end
  return copy_info(info)
end

function TS:get_mechanisms()
  self:get_info()
  local m = utility.clone_table(self.mechanisms)
  for k, v in pairs(self.mechanisms) do m[k] = { ulMinKeySize = v.ulMinKeySize, ulMaxKeySize = v.ulMaxKeySize, flags = v.flags } end
  -- Key pairs are generated into the full-PKCS#11 file system, a DS slot or the CNS key
  -- while it is absent; without any of these the mechanism is not offered.
  local cns = self.cns_info
  local target = self.p11_info ~= nil or self.ds_info ~= nil or (cns ~= nil and not cns.key_valid)
  if self.cns_only or not target then m[CKM.RSA_PKCS_KEY_PAIR_GEN] = nil end
  return m
end

function TS:get_product_infos()
  self:get_info()
  local name, version = "TS2048", "1"
  if self.vexon_product_name then
    name = self.vexon_product_name == "V-exon" and "Vexon1" or self.vexon_product_name
    local last = name:sub(-1)
    version = last:find("%d") and last or version
  elseif self.is_nxp then
    name, version = "NXP Chipdoc", self.info.model
  end
  return { manufacturer = "ST", platform_id = name, platform_name = name, app_id = name, app_name = name,
           platform_version = version, app_version = version }
end

function TS:get_special_ids(kind)
  if kind == "CNS" then return { "CNS0" } end
  if kind == "DS" then
    local ids = {}
    if self.ds_info then
      for i = 0, self.ds_info.DS_MAX_INDEX do ids[#ids + 1] = "DS" .. i end
    end
    return ids
  end
  return {}
end

local PARAMS = { dspinusegui = true, dspiniscnspin = true, hidecachedspincheck = true }

function TS:set_param(name, value)
  if type(name) ~= "string" or not PARAMS[name] then
    logline("set_param(): unknown param name")
    return CKR.ATTRIBUTE_TYPE_INVALID
  end
  self.cfg[name] = lower(value)
  return CKR.OK
end

function TS:get_param(name)
  name = lower(name)
  if type(name) ~= "string" or not PARAMS[name] then
    logline("get_param(): unknown param name")
    return CKR.ATTRIBUTE_TYPE_INVALID
  end
  return CKR.OK, self.cfg[name]
end

---------------------------------------------------------------- dialogs

-- Failing dialogs raise their error once the card is taken back.
cardutil.install_pin_dialogs(TS, { messages = TS.messages, card = function(self) return self.cns_hcard end })

---------------------------------------------------------------- login and PINs

local function map_code(code)
  if code == 0 then return CKR.OK end
  if code == 1 then return CKR.PIN_INCORRECT end
  if code == 2 then return CKR.PIN_LOCKED end
  return CKR.FUNCTION_FAILED
end

function TS:verify_pin(pin, userType)
  local hc = self.cns_hcard
  self:get_info()
  if pin == nil then return CKR.ARGUMENTS_BAD end
  if pin_invalid(pin) then return CKR.PIN_INVALID end
  -- the card's PIN field would cut a longer PIN, which would then verify by its start
  if #pin > (userType == CKU.SO and hc.PUK_PADDING or hc.PIN_PADDING) then return CKR.PIN_LEN_RANGE end
  local code
  if userType == CKU.CONTEXT_SPECIFIC then
    if not self.ds_info then return CKR.USER_TYPE_INVALID end
    hc:select(U(self.ds_info.ds_sig_path))
    code = hc:verify_pin_ds(pin, self:ds_keys())
    if code == 0 then
      self.contextual_pin_verified = true
      return CKR.OK
    end
  elseif userType == CKU.USER or userType == CKU.SO then
    code = hc:verify_pin_cns(pin, userType == CKU.SO)
    if code == 0 then
      self.cached_main_pin, self.userType, self.cached_ds_pin = pin, userType, nil
      local info = self.info
      if info then
        if userType == CKU.SO then
          info.flags = info.flags - CKF.SO_PIN_COUNT_LOW - CKF.SO_PIN_FINAL_TRY - CKF.SO_PIN_LOCKED
          info.pukRetry = info.pukRetryMax
        else
          info.flags = info.flags - CKF.USER_PIN_COUNT_LOW - CKF.USER_PIN_FINAL_TRY - CKF.USER_PIN_LOCKED
          info.pinRetry = info.pinRetryMax
        end
      end
      return CKR.OK
    end
  else
    return CKR.USER_TYPE_INVALID
  end
  self._schedule_update_retry_counters = true
  if not self._mobile_enabled and self.p11_info then
    self:check_clear_cache(self.p11_info.root, false, true)
  end
  return map_code(code)
end

function TS:unverify_pin()
  self:forget_pins()
end

function TS:change_pin1(old, new)
  local hc = self.cns_hcard
  if pin_invalid(old, new) then return CKR.PIN_INVALID end
  if not self:pin_len_ok(new) then return CKR.PIN_LEN_RANGE end
  hc:select("\63\0")
  return map_code(hc:change_pin_cns(old, new, self.userType == CKU.SO))
end

function TS:change_pin2(old, new)
  local hc = self.cns_hcard
  if pin_invalid(old, new) then return CKR.PIN_INVALID end
  if not self:pin_len_ok(new) then return CKR.PIN_LEN_RANGE end
  local ds = self.ds_info
  if not ds then
    logline("token-cns change_pin2(): DS app not found!")
    return CKR.FUNCTION_FAILED
  end
  return map_code(self:change_ds(old, new, self.userType == CKU.SO))
end

function TS:change_pin(old, new)
  local hc = self.cns_hcard
  if pin_invalid(old, new) then return CKR.PIN_INVALID end
  self:get_info()
  self:init_pin_policy()
  local is_so = self.userType == CKU.SO
  if not is_so and self.pinUnchangable then return CKR.TOKEN_WRITE_PROTECTED end
  if not self:pin_len_ok(new) then return CKR.PIN_LEN_RANGE end
  if not is_so then
    local rv = self:check_pin_policy(new)
    if rv ~= CKR.OK then return rv end
  end
  hc:select("\63\0")
  local changed, code = pcall(hc.change_pin_cns, hc, old, new, is_so)
  if not changed then
    -- A CNS-only card whose PUK cannot be changed refuses the command outright.
    if is_so and self.cns_only then
      logline("change_pin(): the card refuses to change the PUK, sw=" .. tostring(sw_hex(code)))
      return CKR.TOKEN_WRITE_PROTECTED
    end
    error(code, 0)
  end
  if code ~= 0 then
    self._schedule_update_retry_counters = true
    return map_code(code)
  end
  local ds, cfg = self.ds_info, self.cfg
  if ds then
    local dsold, dsnew, failed
    if self.request_plugin_valid and cfg.dspinusegui == "true" then
      local r, o, n = self:gui_change_pin_ds()
      if r ~= 1 then
        failed = CKR.FUNCTION_FAILED
      else
        dsold, dsnew = o, n
      end
    elseif cfg.dspiniscnspin == "true" or cfg.dspinusegui == "sign" then
      dsold, dsnew = old, new
    end
    local c = 0
    if dsold ~= nil then
      local ok, res = pcall(self.change_ds, self, dsold, dsnew, is_so)
      c = ok and res or 3
    end
    if failed or c ~= 0 then
      -- The two PINs stay in step: put the CNS PIN back before reporting.
      local ok, back = pcall(function()
        hc:select("\63\0")
        return hc:change_pin_cns(new, old, is_so)
      end)
      if not ok or back ~= 0 then
        logline("change_pin(): DS PIN change failed and the CNS PIN could not be restored")
        return CKR.DEVICE_ERROR
      end
      if cfg.dspinusegui ~= "false" and cfg.dspinusegui ~= "sign" then
        self:gui_show_pin_message(c, is_so)
      end
      self._schedule_update_retry_counters = true
      return failed or map_code(c)
    end
  end
  self.cached_main_pin = new
  if not is_so then
    hc:verify_pin_cns(new, false)
    self:update_pin_history(old, new)
  end
  return CKR.OK
end

function TS:reset_pin(newPin)
  local hc = self.cns_hcard
  if pin_invalid(newPin) then return CKR.PIN_INVALID end
  if self.userType ~= CKU.SO or self.cached_main_pin == nil then return CKR.FUNCTION_FAILED end
  self:get_info()
  self:init_pin_policy()
  if self.pinNotUnlockable then return CKR.TOKEN_WRITE_PROTECTED end
  if not self:pin_len_ok(newPin) then return CKR.PIN_LEN_RANGE end
  local puk = self.cached_main_pin
  hc:select("\63\0")
  local code = hc:reset_pin_cns(puk, newPin)
  -- the card's counters changed (the PIN's on success, the PUK's on failure)
  self._schedule_update_retry_counters = true
  if code ~= 0 then return map_code(code) end
  local ds, cfg = self.ds_info, self.cfg
  if not ds then return CKR.OK end
  local dspuk, dsnew
  if self.request_plugin_valid and cfg.dspinusegui == "true" then
    local r, p, n = self:gui_unlock_pin_ds()
    if r ~= 1 then return CKR.FUNCTION_FAILED end
    dspuk, dsnew = p, n
  elseif cfg.dspiniscnspin == "true" or cfg.dspinusegui == "sign" then
    dspuk, dsnew = puk, newPin
  else
    return CKR.OK
  end
  local enc, mac = self:ds_keys()
  if not ds.pin_initialized then
    hc:select(U(ds.path_root))
    local c = hc:verify_pin_ds(dspuk, enc, mac, true)
    if c ~= 0 then return map_code(c) end
    local resp = self:activate_ds_pin()
    if sw_bytes(resp) ~= SW_OK then return CKR.DEVICE_ERROR end
    ds.pin_initialized = true
    self:invalidate_xproc_cache()
  end
  hc:select(U(ds.ds_sig_path))
  local c = hc:reset_pin_ds(dspuk, dsnew, enc, mac)
  if c ~= 0 and cfg.dspinusegui ~= "false" and cfg.dspinusegui ~= "sign" then
    self:gui_show_pin_message(c, true)
  end
  return map_code(c)
end

function TS:reset_pin2(Puk, newPin)
  local hc = self.cns_hcard
  if pin_invalid(Puk, newPin) then return CKR.PIN_INVALID end
  self:get_info()
  self:init_pin_policy()
  if self.pinNotUnlockable then return CKR.TOKEN_WRITE_PROTECTED end
  if not self:pin_len_ok(newPin) then return CKR.PIN_LEN_RANGE end
  local ds = self.ds_info
  if not ds then return CKR.FUNCTION_FAILED end
  hc:select(U(ds.ds_sig_path))
  local enc, mac = self:ds_keys()
  return map_code(hc:reset_pin_ds(Puk, newPin, enc, mac))
end

function TS:set_label(Puk, label)
  local hc = self.cns_hcard
  if pin_invalid(Puk) then return CKR.PIN_INVALID end
  self:get_info()
  -- Renaming the token needs the SO: the PUK is checked first.
  local code = hc:verify_pin_cns(Puk or "", true)
  if code ~= 0 then
    self._schedule_update_retry_counters = true
    return map_code(code)
  end
  local p11i = self.p11_info
  if not p11i then return CKR.OK end
  label = (tostring(label or "") .. rep(" ", 32)):sub(1, 32)
  local ok = pcall(function()
    hc:select(U(p11i.root .. "0000"))
    hc:update_binary(14, label)
  end)
  if not ok then return CKR.FUNCTION_FAILED end
  p11i.label = label
  self.info.label = label
  self:update_cache_id(p11i.root)
  return CKR.OK
end

function TS:auto_verify_pin_main()
  if self.cached_main_pin == nil or self.userType == nil then return end
  local hc, ispuk = self.cns_hcard, self.userType == CKU.SO
  if self.check_pin_status then
    local ok, code = pcall(hc.verify_pin_cns, hc, nil, ispuk, true)
    if ok and code == 0 then return end
  end
  hc:verify_pin_cns(self.cached_main_pin, ispuk)
end

---------------------------------------------------------------- objects

local function der_len(v)
  local n = #v
  if n < 128 then return char(n) end
  if n < 256 then return "\129" .. char(n) end
  return "\130" .. u16(n)
end

local function der_integer(v)
  if v == nil then return "" end
  return "\2" .. der_len(v) .. v
end

--- The DER certificate in a certificate file's content: inflated when compressed (5A 82
--- or 7A 82), cut to its DER length; nil when it is neither.
function TS.decode_certificate(raw)
  local head = raw:sub(1, 2)
  if head == "\90\130" or head == "\122\130" then
    local ok, der_cert = pcall(head == "\122\130" and zlib.decompress2 or zlib.decompress, raw:sub(5))
    if ok and type(der_cert) == "string" and der_cert ~= "" then return der_cert end
  elseif head == "\48\130" and #raw >= 4 then
    return raw:sub(1, 4 + num(raw:sub(3, 4)))
  end
  logline("extract_x509_certificate Error: bad certificate")
  return nil
end

--- SUBJECT, ISSUER and SERIAL_NUMBER of a certificate object from its DER value (empty
--- when it does not parse).
function TS.set_certificate_fields(obj, value)
  local ok, cert = false, nil
  if value then ok, cert = pcall(der.parse_x509cer, value) end
  if ok and cert then
    obj[CKA.SUBJECT], obj[CKA.ISSUER] = cert.subject, cert.issuer
    obj[CKA.SERIAL_NUMBER] = der_integer(cert.serialNumber)
  else
    obj[CKA.SUBJECT], obj[CKA.ISSUER], obj[CKA.SERIAL_NUMBER] = "", "", ""
  end
end

-- Certificate attributes from the card (CNS and DS).
local function get_certificate(self, obj)
  local path = obj.path
  local full = path:sub(1, 4) == "3F00" and path or "3F00" .. path
  local raw = self:cache_read(full)
  if raw == nil then
    local ok, c = pcall(self.cns_hcard.read_x509_certificate, self.cns_hcard, U(full))
    if not ok then return CKR.FUNCTION_FAILED end
    raw = c
    self:cache_write(full, raw)
  end
  local value = TS.decode_certificate(raw)
  if value == nil then return CKR.FUNCTION_FAILED end
  obj[CKA.VALUE] = value
  TS.set_certificate_fields(obj, value)
  obj.populated = true
  return CKR.OK
end

local function strip_leading_zeros(s)
  return (s:gsub("^%z+", ""))
end

local function get_public_key(self, obj)
  local path = obj.related_public_key or obj.path
  if path == nil or path == "" then
    obj[CKA.MODULUS], obj[CKA.PUBLIC_EXPONENT], obj[CKA.MODULUS_BITS] = -2, -2, -2
    obj.populated = true
    return CKR.OK
  end
  local bits = obj.key_bits or 1024
  local m, e = self:cache_read(path .. "rmod"), self:cache_read(path .. "rexp")
  if m == nil or #m ~= bits / 8 then
    local hc = self.cns_hcard
    local ok, mm, ee = pcall(function()
      if bits > 1024 then
        hc:select(U(path))
        local d = hc:mread_binary(0, 264)
        return d:sub(1, 256), strip_leading_zeros(d:sub(257, 264))
      end
      return hc:read_public_key(U(path))
    end)
    if not ok then
      obj[CKA.MODULUS], obj[CKA.PUBLIC_EXPONENT], obj[CKA.MODULUS_BITS] = -2, -2, -2
      obj.populated = true
      return CKR.OK
    end
    m, e = mm, ee
    self:cache_write(path .. "rmod", m)
    self:cache_write(path .. "rexp", e)
  end
  obj[CKA.MODULUS], obj[CKA.PUBLIC_EXPONENT] = m, e
  if obj[CKA.CLASS] == eCK.ULONG(CKO.PUBLIC_KEY) then obj[CKA.MODULUS_BITS] = eCK.ULONG(8 * #m) end
  obj.populated = true
  return CKR.OK
end

local function get_pdata(self, obj)
  local ok, d = pcall(self.read_cached_file, self, U("3F00" .. obj.path), 0, -1, true)
  if not ok then return CKR.FUNCTION_FAILED end
  obj[CKA.VALUE] = d:sub(1, 400)
  obj.populated = true
  return CKR.OK
end

TS.get_certificate, TS.get_public_key, TS.get_pdata = get_certificate, get_public_key, get_pdata

function TS:alloc_object_handle()
  local a = self.attributes
  a.max_index = a.max_index + 1
  return a.max_index
end

local function add(self, obj)
  local h = self:alloc_object_handle()
  self.attributes[h] = obj
  return h
end
TS.add_object = add

function TS:add_cns_cert()
  local o = objects.GetCNSCertTemplate(get_certificate)
  o.iscns = true
  return add(self, o)
end

function TS:add_cns_pdata()
  local o = objects.GetCNSPDATATemplate(get_pdata)
  o.iscns = true
  return add(self, o)
end

--- The CNS key pair's objects (public key first) from what `cns_info` knows of the key.
function TS:add_cns_keys()
  local cns = self.cns_info
  local kpath = cns.cns_key_prefix .. "3F01"
  local bits = cns.modulus and 8 * #cns.modulus or 1024
  local pub = objects.GetCNSPubKeyTemplate(get_public_key)
  pub.path, pub.key_bits, pub.iscns = kpath, bits, true
  local priv = objects.GetCNSPrivKeyTemplate(get_public_key)
  priv.path, priv.related_public_key, priv.key_bits, priv.iscns = cns.cns_key_prefix, kpath, bits, true
  if cns.modulus then
    for _, o in ipairs({ pub, priv }) do
      o[CKA.MODULUS], o[CKA.PUBLIC_EXPONENT] = cns.modulus, cns.pubexp
    end
    pub[CKA.MODULUS_BITS] = eCK.ULONG(bits)
  end
  cns.pub_handle, cns.priv_handle = add(self, pub), add(self, priv)
  return cns.pub_handle, cns.priv_handle
end

function TS:add_cns_objects()
  local cns = self.cns_info
  if not cns then return end
  if cns.cert_valid then self:add_cns_cert() end
  if cns.pdata_valid then self:add_cns_pdata() end
  if cns.key_valid then self:add_cns_keys() end
end

function TS:add_ds_objects()
  local ds = self.ds_info
  if not ds then return end
  local first = self.attributes.max_index + 1
  for i = 0, ds.DS_MAX_INDEX do
    local s = ds.slots[i]
    local base = first + 3 * i
    local pubpath = ds.ds_sig_path .. format("80%02X", 0x10 + i)
    if s.cert then
      local c = objects.GetDSCertTemplate(get_certificate, i)
      c.path, c.num = ds.path_root .. format("90%02X", 0x10 + i), i
      self.attributes[base] = c
    end
    if s.priv then
      local k = objects.GetDSPrivKeyTemplate(get_public_key, i)
      k.path, k.kid, k.pso_dec, k.num, k.key_bits = ds.ds_sig_path, format("%02X", 0x10 + i), false, i, s.bits
      k.related_public_key = pubpath
      k[CKA.ALWAYS_AUTHENTICATE] = ds.alw_verify_pin and TRUE or FALSE
      self.attributes[base + 1] = k
    end
    if s.pub then
      local p = objects.GetDSPubKeyTemplate(get_public_key, i)
      p.path, p.num, p.key_bits = pubpath, i, s.bits
      self.attributes[base + 2] = p
    end
    for j = 0, 2 do
      if self.attributes[base + j] then self.attributes.max_index = base + j end
    end
  end
end

function TS:get_objects()
  self:get_info()
  if self.attributes then return self.attributes end
  self.attributes = { min_index = MIN_INDEX, max_index = MIN_INDEX - 1 }
  self:add_cns_objects()
  self:add_ds_objects()
  self:add_dsx_objects()
  self:add_p11_objects()
  return self.attributes
end

local object = cardutil.object_at

function TS:get_attribute_value(hobj, attr, onlysize)
  local obj = object(self, hobj)
  if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
  if attr == -1 then
    if not obj.populated then
      for t = CKA.CLASS, CKA.ALWAYS_AUTHENTICATE do
        if type(obj[t]) == "function" then return obj[t](self, obj) end
      end
    end
    return CKR.OK
  end
  return cardutil.attribute_value(self, obj, hobj, attr, onlysize)
end

function TS:verify_template(h, template)
  return cardutil.verify_template(self, object(self, h), h, template)
end

function TS:get_item(search_state, showprivate, template)
  self:get_objects()
  template = template or {}
  if template[CKA.CLASS] == eCK.ULONG(TS.CKO_PIN_POLICY) then
    if not search_state.policy_done then self:init_pin_policy() end
    return cardutil.pin_policy_item(self, search_state, TS.CKO_PIN_POLICY)
  end
  return cardutil.next_item(self, search_state, template, function(_, obj)
    local p = obj[CKA.PRIVATE]
    return p ~= nil and (p ~= TRUE or showprivate)
  end)
end

local CNS_SIZES = { [CKO.DATA] = 400, [CKO.PRIVATE_KEY] = 260, [CKO.PUBLIC_KEY] = 300, [CKO.CERTIFICATE] = 2048 }

function TS:get_object_size(hobj)
  local obj = object(self, hobj)
  if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
  if obj.iscns or obj.path == "11001101" or obj.path == "11001102" then
    for class, n in pairs(CNS_SIZES) do
      if obj[CKA.CLASS] == eCK.ULONG(class) then return CKR.OK, n end
    end
  end
  return CKR.OK, self:p11_object_size(hobj, obj) or -1
end

---------------------------------------------------------------- signing and deciphering

local function key_bytes(self, obj)
  if type(obj.key_bits) == "function" then obj.key_bits(self, obj) end
  local bits = tonumber(obj.key_bits)
  return bits and math.floor(bits / 8) or 128
end

local function is_private_key(obj)
  return obj[CKA.CLASS] == eCK.ULONG(CKO.PRIVATE_KEY)
end

-- Private-key operation of a deciphering key (CNS and full-P11 keys).
function TS:rsa_decrypt_mode(obj, block)
  local hc, k = self.cns_hcard, key_bytes(self, obj)
  if type(obj.kid) == "function" then obj.kid(self, obj) end
  logline("sign_buffer(): using RSA-Decrypt mode on " .. tostring(obj.path) .. "/" .. tostring(obj.kid))
  local kid = type(obj.kid) == "number" and obj.kid or tonumber(obj.kid) or 1
  if k > 128 then
    if self.vexon_product_name then
      return hc:rsa_extended(block, obj.path, kid, self:ds_keys())
    end
    local path = obj.path
    if path == nil or path == "" or path == "3F00" then
      return hc:rsa_2048(block, path, kid, "\129\31", false)
    end
    return hc:rsa_2048(block, path, kid, "\127\15", true)
  end
  return hc:rsa_cns(block, obj.path, kid)
end

function TS:sign_buffer(hKey, pMechanism, pData, allocated_space)
  local obj = object(self, hKey)
  if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
  if not is_private_key(obj) then return CKR.KEY_TYPE_INCONSISTENT end
  if obj.dsx and obj.curve then return self:sign_buffer_ecdsa_dsx(obj, pData, allocated_space) end
  if obj.dsx then return self:sign_buffer_dsx(obj, pData, allocated_space) end
  local k = key_bytes(self, obj)
  local n = #pData
  if n > k or (n >= k - 3 and n <= k - 1) then return CKR.DATA_LEN_RANGE end
  if allocated_space == nil then return CKR.OK, k end
  self:auto_verify_pin_main()
  local hc = self.cns_hcard
  if obj.pso_dec then
    local block = pData
    if n ~= k then block = "\0\1" .. rep("\255", k - 3 - n) .. "\0" .. pData end
    local sig = self:rsa_decrypt_mode(obj, block)
    if obj.broadcast_sign_message then
      if self.cfg.browsernotify == "true" and w32.notify_reader_monitor then
        w32.notify_reader_monitor(self.reader_name)
      elseif w32.broadcast_message then
        w32.broadcast_message(obj.broadcast_sign_message)
      end
    end
    return CKR.OK, sig
  end
  logline("sign_buffer(): using RSA-CDS mode on " .. tostring(obj.path) .. "/" .. tostring(obj.kid))
  local data = pData
  if n == k then data = rsa.pkcs1_unpad(pData) or pData end
  local ds = self.ds_info
  local enc, mac = self:ds_keys()
  if enc and #data > k - 11 then return CKR.DATA_LEN_RANGE end
  local rv, pin = self:check_ask_ds_pin(obj)
  if rv ~= CKR.OK then return rv end
  local contextual = self.contextual_pin_verified
  self.contextual_pin_verified = false
  local no_sm_on_pin = ds and ds.no_sm_on_pin
  local ok, res = pcall(function()
    if k > 128 and self.vexon_product_name then
      return hc:cds_extended(data, obj.path, obj.kid, enc, mac, pin, no_sm_on_pin)
    elseif k > 128 then
      return hc:cds_2048(data, obj.path, obj.kid, "\129\31", false, enc, mac, pin, true, no_sm_on_pin)
    end
    return hc:cds_cns(data, obj.path, obj.kid, enc, mac, pin, no_sm_on_pin)
  end)
  if ok then return CKR.OK, res end
  local sw = cardutil.sw_bytes_of_error(res)
  if pin ~= nil and sw and (sw:byte(1) == 0x63 or sw == "\105\131") then
    self.cached_ds_pin = nil
    return sw == "\105\131" and CKR.PIN_LOCKED or CKR.PIN_INCORRECT
  end
  if self.cfg.dspiniscnspin ~= "true" and not contextual and sw == "\105\130" then
    logline("sign_buffer(): requesting contextual login...")
    return CKR.USER_NOT_LOGGED_IN
  end
  logline("sign_buffer(): failed, sw=" .. tostring(sw_hex(res)))
  return CKR.FUNCTION_FAILED
end

function TS:decrypt_buffer(hKey, pMechanism, pData, allocated_space)
  local obj = object(self, hKey)
  if obj == nil or not is_private_key(obj) or not obj.pso_dec then
    logline("decrypt_buffer(): ERROR: decrypt not supported!")
    return CKR.KEY_TYPE_INCONSISTENT
  end
  local k = key_bytes(self, obj)
  if #pData ~= k then return CKR.ENCRYPTED_DATA_LEN_RANGE end
  self:auto_verify_pin_main()
  local block = self:rsa_decrypt_mode(obj, pData)
  if #block ~= k then return CKR.ENCRYPTED_DATA_INVALID end
  local m = pMechanism and pMechanism.mechanism
  local out = block
  if m == nil or m == CKM.RSA_PKCS then
    local sep = block:find("\0", 4, true)
    if block:sub(1, 2) ~= "\0\2" or sep == nil then return CKR.ENCRYPTED_DATA_INVALID end
    out = block:sub(sep + 1)
  end
  if allocated_space ~= nil and allocated_space < #out then return CKR.BUFFER_TOO_SMALL, #out end
  if allocated_space == nil then return CKR.OK, #out end
  return CKR.OK, out
end

return M
