-- token-ts-pinpad: the InCard/TS token driver for readers with a PIN pad and for sites
-- that keep a card to one of its applications. It is the InCard/TS driver (token-ts)
-- with PIN entry on the reader's keypad (a missing PIN means "use the pad"), the
-- `dsmode` setting and the follow-up VERIFY of cards that take the DS PIN in plain;
-- the later additions of token-ts (PIN policy, second PIN, DSX, EC keys, product
-- information, parameters) are shadowed here so the engine sees them absent.
local cardutil = require("cardutil")
local CnsSmartcard = require("CnsSmartcard")
local ts = require("token-ts")

local TS = ts.class
local U = cardutil.fromhex
local logline = TS.logline
local format = string.format

local PP = setmetatable({ name = "incardtspinpad" }, { __index = TS })
PP.__index = PP

local M = { name = PP.name, mt = PP, class = PP }

M.PINPAD_CTL_VERIFY, M.PINPAD_CTL_CHANGE, M.PINPAD_CTL_RESET = 1, 2, 3
M.PINPAD_CTL_PIN, M.PINPAD_CTL_PUK, M.PINPAD_CTL_DSPIN, M.PINPAD_CTL_DSPUK = 256, 512, 768, 1024
local VERIFY, CHANGE, RESET = M.PINPAD_CTL_VERIFY, M.PINPAD_CTL_CHANGE, M.PINPAD_CTL_RESET
local PIN, PUK, DSPIN, DSPUK = M.PINPAD_CTL_PIN, M.PINPAD_CTL_PUK, M.PINPAD_CTL_DSPIN, M.PINPAD_CTL_DSPUK

M.PINPAD_PUK_MARK = "***pinpadPUK"
-- Totals the driver shows: a fixed figure, or public/private on cards with 2048-bit support.
M.TOTAL_MEMORY = 0x13880
M.TOTAL_PUBLIC_2048, M.TOTAL_PRIVATE_2048 = 0x10000, 0x8000

-- Field methods the engine looks up on the token: false hides token-ts's.
PP.set_param, PP.get_param, PP.change_pin2, PP.reset_pin2 = false, false, false, false
PP.get_product_infos, PP.read_cache_version = false, false

function M.new(fields)
  return setmetatable(fields or {}, PP)
end

local function map_code(code)
  if code == 0 then return CKR.OK end
  if code == 1 then return CKR.PIN_INCORRECT end
  if code == 2 then return CKR.PIN_LOCKED end
  return CKR.FUNCTION_FAILED
end

---------------------------------------------------------------- configuration

local function first(cfg, a, b)
  local v = cfg[a]
  if v == nil then v = cfg[b] end
  return v
end

function PP:normalise_cfg(cfg)
  local c = TS.normalise_cfg(self, cfg)
  local function on(v) return type(v) == "string" and v:lower() == "true" end
  c.pinpad = on(first(cfg, "ipinpad", "pinpad")) and "true" or "false"
  c.dspinusepinpad = (c.pinpad == "true" or on(first(cfg, "idspinusepinpad", "dspinusepinpad"))) and "true"
    or "false"
  -- exactly these two texts; any other value keeps both applications
  if cfg.dsmode == "dsonly" or cfg.dsmode == "authonly" then c.dsmode = cfg.dsmode end
  c.fastread = cfg.fastread == "true" and "true" or "false"
  self.dsmode = c.dsmode
  self._forcepinpolicy, self._mobile_enabled = false, false
  return c
end

---------------------------------------------------------------- card information

-- No card cache: the probes go to the card each time.
function PP:send_cached_apdu(apdu)
  return self.cns_hcard:transmit(apdu)
end

function PP:init_pin_policy() end

function PP:update_pin_history() end

function PP:check_pin_policy() return CKR.OK end

function PP:dsx_available() return false end

function PP:add_dsx_objects() end

function PP:add_info_ds(info)
  if self.dsmode == "authonly" then
    self.ds_info = nil
    return
  end
  TS.add_info_ds(self, info)
  local ds = self.ds_info
  if ds then
    ds.pin_pad_no_sm_on_pin = ds.no_sm_on_pin
    ds.dsx = false
  end
end

function PP:add_info_p11(info)
  if self.dsmode == "dsonly" then
    self.p11_info = nil
    return
  end
  return TS.add_info_p11(self, info)
end

-- The model names no applet generation ("VX", not "VX3-"); the generation flags are
-- used for nothing else.
function PP:probe_card_kind(info)
  TS.probe_card_kind(self, info)
  self.vexon2, self.vexon3, self.vexon4 = false, false, false
end

-- Free memory as token-ts reads it (signature-applet cards, sent directly), but a free
-- figure above the totals leaves them as they are.
function PP:update_free_mem(info, force)
  local pub, priv = info.ulTotalPublicMemory, info.ulTotalPrivateMemory
  TS.update_free_mem(self, info, force)
  info.ulTotalPublicMemory, info.ulTotalPrivateMemory = pub, priv
end

-- Whether the token shows CKF_PROTECTED_AUTHENTICATION_PATH.
function PP:pad_shown()
  return self._pad_shown == true
end

function PP:build_info()
  local info = TS.build_info(self)
  info.supportsPinpolicy = nil
  if self.support2048new then
    info.ulTotalPublicMemory, info.ulTotalPrivateMemory = M.TOTAL_PUBLIC_2048, M.TOTAL_PRIVATE_2048
  else
    info.ulTotalPublicMemory, info.ulTotalPrivateMemory = M.TOTAL_MEMORY, M.TOTAL_MEMORY
  end
  self.mechanisms[CKM.EC_KEY_PAIR_GEN], self.mechanisms[CKM.ECDSA] = nil, nil
  for _, m in ipairs({ CKM.RSA_PKCS_PSS, CKM.RSA_PKCS_OAEP }) do
    local e = self.mechanisms[m]
    if e then e.flags = e.flags - CKF.HW end
  end
  if self.dsmode == "dsonly" then info.flags = info.flags - CKF.LOGIN_REQUIRED end
  if self.cfg.pinpad == "true" and pcsc.pinpad_reader and pcsc.pinpad_reader(self.reader_name, self.hcard) then
    logline("PROTECTED_AUTHENTICATION_PATH: active!")
    info.flags = info.flags + CKF.PROTECTED_AUTHENTICATION_PATH
    self._pad_shown = true
  end
  return info
end

---------------------------------------------------------------- PIN pad and PINs

--- One operation on the reader's pad: 0, 1, 2 or -1 (pcsc.pinpad_ctl).
function PP:pinpad(mode, ref)
  logline(format("token-ts-pinpad: pin pad operation mode=%d ref=0x%02X", mode, ref))
  local r = pcsc.pinpad_ctl(mode, self.hcard, self.reader_name, ref)
  logline("token-ts-pinpad: pin pad result:", r)
  return r
end

-- Fixed VERIFY to PIN object 9D after a DS verification on cards that take the DS
-- PIN in plain; its value is a setting of the installation. Failures are ignored.
function PP:followup_verify()
  local ds = self.ds_info
  if not (ds and ds.pin_pad_no_sm_on_pin) then return end
  local value = modules.setting and modules.setting("ts_pinpad_followup_pin")
  if type(value) ~= "string" or #value ~= 8 then
    logline("token-ts-pinpad: no follow-up PIN value configured")
    return
  end
  local hc = self.cns_hcard
  pcall(hc.sm_verify, hc, 0x1D, value, true, self:ds_keys())
end

-- DS keys, or none for cards that take the DS PIN in plain.
function PP:ds_pin_keys()
  local ds = self.ds_info
  if ds and ds.no_sm_on_pin then return nil, nil end
  return self:ds_keys()
end

function PP:verify_ds(pin, ispuk, path)
  local hc, ds = self.cns_hcard, self.ds_info
  hc:select(U(path or ds.ds_sig_path))
  local code
  if pin == nil then
    code = ispuk and self:pinpad(VERIFY + DSPUK, 0x80 + hc.BSO_DS_PUK) or self:pinpad(VERIFY + DSPIN, 0x80 + hc.BSO_DS_PIN)
  else
    local enc, mac = self:ds_pin_keys()
    code = hc:verify_pin_ds(pin, enc, mac, ispuk)
  end
  if code == 0 then self:followup_verify() end
  return code
end

function PP:verify_pin_dsmode(pin, userType)
  if not self.ds_info then return CKR.USER_TYPE_INVALID end
  local code = self:verify_ds(pin, userType == CKU.SO)
  if code ~= 0 then return map_code(code) end
  if userType ~= CKU.CONTEXT_SPECIFIC then self.userType = userType end
  self.contextual_pin_verified = true
  return CKR.OK
end

function PP:verify_pin(pin, userType)
  local hc = self.cns_hcard
  self:get_info()
  if pin ~= nil then
    if TS.pin_invalid(pin) then return CKR.PIN_INVALID end
    if #pin > (userType == CKU.SO and hc.PUK_PADDING or hc.PIN_PADDING) then return CKR.PIN_LEN_RANGE end
  end
  if userType ~= CKU.USER and userType ~= CKU.SO and userType ~= CKU.CONTEXT_SPECIFIC then
    return CKR.USER_TYPE_INVALID
  end
  if self.dsmode == "dsonly" then return self:verify_pin_dsmode(pin, userType) end
  self._schedule_update_retry_counters = true
  local code
  if userType == CKU.CONTEXT_SPECIFIC then
    if not self.ds_info then return CKR.USER_TYPE_INVALID end
    code = self:verify_ds(pin, false)
    if code == 0 then
      self.contextual_pin_verified = true
      return CKR.OK
    end
    return map_code(code)
  end
  local so = userType == CKU.SO
  if pin == nil then
    code = so and self:pinpad(VERIFY + PUK, hc.BSO_CNS_PUK) or self:pinpad(VERIFY + PIN, hc.BSO_CNS_PIN)
  else
    code = hc:verify_pin_cns(pin, so)
  end
  if code == 0 then
    self.cached_main_pin, self.userType, self.cached_ds_pin = pin, userType, nil
    return CKR.OK
  end
  return map_code(code)
end

-- Main-PIN refresh before a private-key operation: the typed PIN again, or the pad
-- when there is none and the token shows the protected path.
function PP:auto_verify_pin_main()
  if self.userType ~= CKU.USER then return end
  local hc = self.cns_hcard
  if self.check_pin_status then
    local ok, code = pcall(hc.verify_pin_cns, hc, nil, false, true)
    if ok and code == 0 then return end
  end
  if self.cached_main_pin ~= nil then
    hc:verify_pin_cns(self.cached_main_pin, false)
  elseif self.cfg.dspinusepinpad == "true" and self:pad_shown() then
    repeat
      local r = self:pinpad(VERIFY + PIN, hc.BSO_CNS_PIN)
    until r == 0 or self:gui_show_pin_message(r, false) ~= 1
  end
end

function PP:check_ask_ds_pin(obj)
  if obj[CKA.ALWAYS_AUTHENTICATE] ~= eCK.BBOOL(true) or self.contextual_pin_verified then
    return CKR.OK, nil
  end
  if self.cfg.dspinusepinpad == "true" and self:pad_shown() then
    local hc = self.cns_hcard
    while true do
      local r = self:verify_ds(nil, false, obj.path)
      if r == 0 then
        self.contextual_pin_verified = true
        return CKR.OK, nil
      end
      if self:gui_show_pin_message(r, false) ~= 1 then return map_code(r) end
      hc:select(U(obj.path))
    end
  end
  local rv, pin = TS.check_ask_ds_pin(self, obj)
  local ds = self.ds_info
  if rv ~= CKR.OK or pin == nil or not (ds and ds.pin_pad_no_sm_on_pin) then return rv, pin end
  -- verified here, in plain, so that the follow-up VERIFY comes between it and the signature
  local hc = self.cns_hcard
  hc:select(U(obj.path))
  local code = hc:verify_pin_ds(pin)
  if code ~= 0 then
    self.cached_ds_pin = nil
    return map_code(code)
  end
  self:followup_verify()
  return CKR.OK, nil
end

local function len_ok(self, pin)
  if pin == nil then return true end
  local info = self.info
  return #pin >= info.ulMinPinLen and #pin <= info.ulMaxPinLen
end

function PP:change_pin(old, new)
  local hc = self.cns_hcard
  if TS.pin_invalid(new) or (old ~= M.PINPAD_PUK_MARK and TS.pin_invalid(old)) then return CKR.PIN_INVALID end
  self:get_info()
  local is_so = self.userType == CKU.SO
  self._schedule_update_retry_counters = true
  if not len_ok(self, new) then return CKR.PIN_LEN_RANGE end
  hc:select("\63\0")
  local mode, ds = self.dsmode, self.ds_info
  local code = 0
  if old == nil or old == M.PINPAD_PUK_MARK then
    local puk = is_so or old == M.PINPAD_PUK_MARK
    if mode ~= "dsonly" then
      code = puk and self:pinpad(CHANGE + PUK, hc.BSO_CNS_PUK) or self:pinpad(CHANGE + PIN, hc.BSO_CNS_PIN)
    end
    if code == 0 and mode ~= "authonly" and ds then
      hc:select(U(ds.ds_sig_path))
      code = puk and self:pinpad(CHANGE + DSPUK, 0x80 + hc.BSO_DS_PUK)
        or self:pinpad(CHANGE + DSPIN, 0x80 + hc.BSO_DS_PIN)
    end
    return map_code(code)
  end
  if mode ~= "dsonly" then code = hc:change_pin_cns(old, new, is_so) end
  if code ~= 0 then return map_code(code) end
  if mode ~= "authonly" and ds then
    local cfg, dsold, dsnew, failed = self.cfg, nil, nil, nil
    if self.request_plugin_valid and cfg.dspinusegui == "true" then
      local r, o, n = self:gui_change_pin_ds()
      if r ~= 1 then
        logline("change_pin(): cancelled by plugin with code:", r)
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
      if mode ~= "dsonly" then
        -- the two PINs stay in step: the CNS PIN goes back before the failure is told
        local ok, back = pcall(function()
          hc:select("\63\0")
          return hc:change_pin_cns(new, old, is_so)
        end)
        if not ok or back ~= 0 then
          logline("change_pin(): DS PIN change failed and the CNS PIN could not be restored")
          return CKR.DEVICE_ERROR
        end
      end
      if cfg.dspinusegui ~= "false" and cfg.dspinusegui ~= "sign" then self:gui_show_pin_message(c, is_so) end
      return failed or map_code(c)
    end
  end
  -- a change outside a login leaves no one logged in: only a logged-in user's PIN is kept
  if mode ~= "dsonly" and self.userType ~= nil then self.cached_main_pin = new end
  return CKR.OK
end

function PP:reset_pin(newPin)
  local hc = self.cns_hcard
  if TS.pin_invalid(newPin) then return CKR.PIN_INVALID end
  self:get_info()
  local mode, ds = self.dsmode, self.ds_info
  if newPin ~= nil and self.userType ~= CKU.SO then
    logline("token-cns reset_pin(): user not SO!")
    return CKR.FUNCTION_FAILED
  end
  hc:select("\63\0")
  self._schedule_update_retry_counters = true
  if not len_ok(self, newPin) then return CKR.PIN_LEN_RANGE end
  local code = 0
  if newPin == nil then
    if mode ~= "dsonly" then code = self:pinpad(RESET + PIN, hc.BSO_CNS_PIN) end
    if code == 0 and mode ~= "authonly" and ds then
      hc:select(U(ds.path_root))
      code = self:pinpad(RESET + DSPIN, 0x80 + hc.BSO_DS_PIN)
    end
    return map_code(code)
  end
  local puk = self.cached_main_pin
  if puk == nil then
    -- an SO login on the pad leaves no PUK to send: refuse before the card counts a try
    logline("token-cns reset_pin(): no typed PUK from the SO login")
    return CKR.FUNCTION_FAILED
  end
  if mode ~= "dsonly" then code = hc:reset_pin_cns(puk, newPin) end
  if code ~= 0 or mode == "authonly" or not ds then return map_code(code) end
  local cfg = self.cfg
  local dspuk, dsnew
  if self.request_plugin_valid and cfg.dspinusegui == "true" then
    local r, p, n = self:gui_unlock_pin_ds()
    if r ~= 1 then
      logline("reset_pin(): cancelled by plugin with code:", r)
      return CKR.FUNCTION_FAILED
    end
    dspuk, dsnew = p, n
  elseif cfg.dspiniscnspin == "true" or cfg.dspinusegui == "sign" then
    dspuk, dsnew = puk, newPin
  else
    return CKR.OK
  end
  local enc, mac = self:ds_pin_keys()
  if not ds.pin_initialized then
    hc:select(U(ds.path_root))
    local c = hc:verify_pin_ds(dspuk, enc, mac, true)
    if c ~= 0 then return map_code(c) end
    local resp = hc:transmit("\0\68\0\0\2\0\26")
    if TS.SW_OK ~= resp:sub(-2) then
      logline("token-cns reset_pin(): ReactivateRadSigPIN error")
    else
      ds.pin_initialized = true
    end
  end
  hc:select(U(ds.ds_sig_path))
  local c = hc:reset_pin_ds(dspuk, dsnew, enc, mac)
  if c ~= 0 and cfg.dspinusegui ~= "false" and cfg.dspinusegui ~= "sign" then self:gui_show_pin_message(c, true) end
  return map_code(c)
end

return M
