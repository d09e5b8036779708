-- token-ts-ds: the signature (DS) application of the InCard/TS token driver: its
-- description and secure-messaging keys, the DS PIN change and the contextual DS PIN.
local TS = require("token-ts-class")
local cardutil = require("cardutil")
local CnsSmartcard = require("CnsSmartcard")
local rsa = require("rsa")

local H, U = cardutil.tohex, cardutil.fromhex
local logline = TS.logline
local TRUE = eCK.BBOOL(true)

-- The 48 secure-messaging key bytes of a DS application, enciphered for this
-- installation's DS key (settings ts_ds_key_modulus / ts_ds_key_private_exponent).
local function ds_block_keys(block)
  local n = modules.setting and modules.setting("ts_ds_key_modulus")
  local d = modules.setting and modules.setting("ts_ds_key_private_exponent")
  if n == nil or d == nil then
    logline("add_info_ds(): no DS key configured, enciphered SM keys ignored")
    return nil
  end
  local ok, plain = pcall(rsa.decrypt, block:sub(1, #n), H(n), nil, H(d))
  if not ok or plain == nil or #plain < 48 then
    logline("add_info_ds(): the enciphered SM key block does not decipher")
    return nil
  end
  return plain:sub(1, 24), plain:sub(25, 48)
end

local DS_MAIN_FILES = {
  { root = "3F001400", index = "8100" },
  { root = "3F00", index = "8100", explicit = true },
  { root = "3F00", index = "7F00", explicit = true },
}

function TS:add_info_ds(info)
  self.ds_info = nil
  local data, where
  for _, w in ipairs(DS_MAIN_FILES) do
    local ok, d = pcall(self.read_cached_file, self, U(w.root .. w.index), 0, -1, true)
    if ok and #d > 0 then
      data, where = d, w
      break
    end
  end
  if data == nil then
    logline("token-cns:get_info(): NO DS app found!")
    return
  end
  if where.explicit then
    logline("token-cns:get_info(): DS app on ROOT. Forcing explicit test on change_pin")
  end
  if #data < 12 then return end
  local version, st1, st2 = data:byte(1, 3)
  local n1024, n2048 = 3, 0
  if version >= TS.DS_FS_VERSION_2 then
    n1024, n2048 = math.floor(st2 / 16), st2 % 16
  end
  local total = n1024 + n2048
  if #data < 3 + 3 * total then return end
  local ds = {
    version = version, status1 = st1, status2 = st2, path_root = where.root, ds_index = where.index,
    ds_sig_path = where.root .. "8110", DS_MAX_INDEX = total - 1, n1024 = n1024, n2048 = n2048,
    use_sm = st1 % 2 == 1, alw_verify_pin = math.floor(st1 / 2) % 2 == 1,
    dsx = math.floor(st1 / 64) % 2 == 1, no_sm_on_pin = st1 >= 128,
    pin_initialized = true, changepin_explicit_test = where.explicit == true, slots = {},
  }
  for i = 0, total - 1 do
    local p = 4 + 3 * i
    ds.slots[i] = { priv = data:byte(p) == 1, pub = data:byte(p + 1) == 1, cert = data:byte(p + 2) == 1,
                    bits = i < n1024 and 1024 or 2048 }
  end
  if ds.use_sm then
    local enc, mac
    if #data >= 32 + 128 then
      enc, mac = ds_block_keys(data:sub(33))
    end
    if enc == nil then
      local ok, k = pcall(sm.sm_ask_keys, 0)
      if ok then enc, mac = k, k end
    end
    if enc == nil then
      -- Without keys the DS PIN would go to the card unprotected.
      logline("add_info_ds(): no secure-messaging key for the DS application: DS application ignored")
      return
    end
    ds.sm_enc, ds.sm_mac = enc, mac
  end
  self.ds_info = ds
  info.ulMaxPinLen = self.cns_hcard.PUK_PADDING
  info.ulMinPinLen = math.max(info.ulMinPinLen, 4)
  local hc = self.cns_hcard
  local ok, code = pcall(function()
    hc:select(U(ds.ds_sig_path))
    return hc:sm_verify(CnsSmartcard.BSO_DS_PIN, nil, true, self:ds_pin_keys())
  end)
  if not ok or (code ~= 0 and code ~= 1) then
    logline("add_info_ds(): DS PIN is NOT initialized")
    ds.pin_initialized = false
  end
end

function TS:ds_keys()
  local ds = self.ds_info
  if ds and ds.use_sm then return ds.sm_enc, ds.sm_mac end
  return nil, nil
end

-- Activates a DS PIN not yet initialised (the DS root selected, its PUK verified).
function TS:activate_ds_pin()
  return self.cns_hcard:transmit("\0\68\0\0\2\0\26")
end

-- The keys that protect the DS PIN itself (a variant driver may send it in plain).
function TS:ds_pin_keys()
  return self:ds_keys()
end

-- Changes the DS PIN (PUK with `ispuk`): 0, 1, 2 as the card class answers.
function TS:change_ds(old, new, ispuk)
  local hc, ds = self.cns_hcard, self.ds_info
  local enc, mac = self:ds_pin_keys()
  hc:select(U(ds.ds_sig_path))
  if ds.changepin_explicit_test then
    local c = hc:verify_pin_ds(old, enc, mac, ispuk)
    if c ~= 0 then return c end
    return hc:change_pin_ds(nil, new, enc, mac, ispuk)
  end
  return hc:change_pin_ds(old, new, enc, mac, ispuk)
end

--- The contextual DS PIN for `obj`: CKR_OK and the PIN (nil: none needed).
function TS:check_ask_ds_pin(obj)
  if obj[CKA.ALWAYS_AUTHENTICATE] ~= TRUE or self.contextual_pin_verified then return CKR.OK, nil end
  local cfg = self.cfg
  if self.request_plugin_valid and (cfg.dspinusegui == "true" or cfg.dspinusegui == "sign") then
    if self.cached_ds_pin then return CKR.OK, self.cached_ds_pin end
    local hc = self.cns_hcard
    while true do
      local r, pin, remember = self:gui_request_pin_ds(self.check_box_visible)
      if r ~= 1 then return CKR.FUNCTION_FAILED end
      if TS.pin_invalid(pin) then return CKR.PIN_INVALID end
      hc:select(U(obj.path))
      local code = hc:verify_pin_ds(pin, self:ds_pin_keys())
      if code == 0 then
        if remember then self.cached_ds_pin = pin end
        return CKR.OK, pin
      end
      if self:gui_show_pin_message(code, false) ~= 1 then return CKR.FUNCTION_FAILED end
    end
  end
  if cfg.dspiniscnspin == "true" and self.cached_main_pin ~= nil and self.userType == CKU.USER then
    return CKR.OK, self.cached_main_pin
  end
  return CKR.USER_NOT_LOGGED_IN
end

return TS
