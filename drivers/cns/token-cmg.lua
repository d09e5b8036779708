-- Token driver of CMG cards: a CardOS card with a CNS-like application, a signature (DS)
-- application behind secure messaging whose key is derived from the card's serial
-- number, and a deciphering key. `token-cmd` is the same scheme without secure
-- messaging over other paths (`M.variant`).
local cardutil = require("cardutil")
local CnsSmartcard = require("CnsSmartcard")
local objects = require("token-cns-objects")
local small = require("token-small")
local utility = require("utility")
local zlib = require("zlib")
local der = require("der")

local U, H = cardutil.fromhex, cardutil.tohex
local logline = CnsSmartcard.CnsSmartcardCommon.logline
local TRUE, FALSE = eCK.BBOOL(true), eCK.BBOOL(false)

local M = {}

local MESSAGES = { OperationFailed = 1, PinIncorrect = 8, PinLocked = 9, PukIncorrect = 16, PukLocked = 17 }

local CMG_PATHS = {
  sig_cert = "140015011402", sig_df = "140015012400", sig_kid = 2, sig_pub = "1400150124002401",
  crypt_cert = "12001F072401", crypt_df = "12001F07", crypt_kid = 1, crypt_pub = "12001F073F01",
  cns_cert = "11001101", cns_pub = "3F01", cns_kid = 1,
  cns_id = "CNS0", ds_id = "DS0", crypt_id = "CMG1",
}

local function lower(v)
  return type(v) == "string" and v:lower() or v
end

--- A driver class for one variant: name, card field, prefix of its settings, paths...
function M.variant(v)
  local C = small.class(v.name, v.card_field)
  C.capabilities = { private_attributes_readable = true, always_authenticate_on_cert = true }
  C.log_prefix = v.log_prefix
  C.paths = v.paths
  C.uses_sm = v.uses_sm
  local mod = { name = C.name, mt = C, class = C }
  function mod.new(fields) return setmetatable(fields or {}, C) end

  function C:hc() return self[v.card_field] end

  function C:normalise_cfg(cfg)
    local c = {}
    for k, val in pairs(cfg) do c[k] = val end
    local function pick(key)
      local pre = lower(cfg[v.prefix .. key])
      if pre ~= nil then return pre end
      return lower(cfg[key])
    end
    local dsis = pick("dspiniscnspin")
    if dsis == nil and not self.request_plugin_valid then
      logline("Incard TS token initialize(): no plugin and dspiniscnspin unset: forcing dspiniscnspin=true")
      dsis = "true"
    end
    c.dspiniscnspin = dsis or "false"
    c.dspinusegui = pick("dspinusegui") or "true"
    c.hidecachedspincheck = pick("hidecachedspincheck") or v.hidecachedspincheck
    self.check_box_visible = c.hidecachedspincheck ~= "true" and 0 or nil
    c.xproc = lower(cfg.xproc) or "true"
    c.browsernotify = lower(cfg.browsernotify) or "false"
    if cfg.dsmode == "dsonly" or cfg.dsmode == "authonly" then self.dsmode = cfg.dsmode end
    return c
  end

  function C:initialize(cfg)
    local hc = CnsSmartcard.new(self.hcard)
    hc._mse_seid, hc.BSO_DS_PIN, hc.BSO_DS_PUK = "30", 1, 10
    self[v.card_field] = hc
    local plug = w32.request_plugin_valid and w32.request_plugin_valid()
    self.request_plugin_valid = plug == true or plug == 1
    self.default_container_data_obj = "RARIvoziRidad"
    self.cfg = self:normalise_cfg(cfg or utility.parse_cfg() or {})
    self.mechanisms = small.mechanisms({ CKM.RSA_PKCS, CKM.RSA_X_509 }, 1024, 1024, CKF.HW + CKF.DECRYPT + CKF.SIGN)
    if v.setup then v.setup(self, cfg or {}) end
    if v.flush_at_start and self._cache_id == nil then self:flush_cache() end
    return CKR.OK
  end

  ---------------------------------------------------------------- card information

  -- Whether the file at `path` begins with a DER SEQUENCE (one byte read).
  local function probe(hc, path)
    return pcall(function()
      hc:select(U(path))
      if hc:read_binary(0, 1) ~= "\48" then error("no certificate", 0) end
    end)
  end

  function C:add_info(info)
    local hc, p = self:hc(), C.paths
    local ok, serial = pcall(function()
      hc:select(U("3F0010001003"))
      return hc:read_binary(0, 16)
    end)
    local ci = { paths = p }
    self.card_info, self.cns_info = ci, {}
    if ok and #serial == 16 then
      ci.serial = serial
      if v.derive_key then ci.ds_smkey = v.derive_key(self, serial) end
    else
      logline("add_info_" .. v.name .. "(): error reading " .. v.label .. " Serial Number file...")
    end
    ci.cert_valid = probe(hc, p.sig_cert)
    ci.key_valid = ci.cert_valid
    ci.crypt_cert_valid = probe(hc, p.crypt_cert)
    self.cns_info.cert_valid = probe(hc, p.cns_cert)
    self.cns_info.key_valid = pcall(function()
      hc:select(U(p.cns_pub))
      local r = hc:read_record(1, 4, 3)
      if not ((r:byte(1) == 0x10 or r:byte(1) == 0x11) and r:byte(3) ~= 0xFF) then error("no key", 0) end
    end)
    -- Without its key the signature application would get its PIN in clear: left out.
    if C.uses_sm and ci.ds_smkey == nil then
      logline(self.log_prefix .. ": no secure-messaging key, signature application left out")
      ci.cert_valid, ci.key_valid = false, false
    end
  end

  function C:build_info()
    local info = small.base_info { label = v.label, manufacturerID = v.manufacturer, model = v.model(self),
                                   ulMinPinLen = 1, ulMaxPinLen = self:hc().PUK_PADDING }
    self:add_info(info)
    if self.dsmode == "dsonly" then info.flags = info.flags - CKF.LOGIN_REQUIRED end
    if v.update_free_mem then v.update_free_mem(self, info) end
    return info
  end

  function C:get_special_ids(kind)
    if kind == "CNS" then return { C.paths.cns_id } end
    if kind == "DS" and C.uses_sm then return { C.paths.ds_id } end
    return {}
  end

  ---------------------------------------------------------------- objects

  function C:ds_keys(obj)
    local ci = self.card_info
    if obj.isds and ci and ci.ds_smkey then return ci.ds_smkey, ci.ds_smkey end
  end

  function C:get_certificate(obj)
    if obj[CKA.CLASS] ~= eCK.ULONG(CKO.CERTIFICATE) then
      logline("get_certificate(): WARNING: function called on a non certificate object!")
      return CKR.ATTRIBUTE_TYPE_INVALID
    end
    local hc = self:hc()
    local ok, raw = pcall(hc.read_x509_certificate, hc, U(obj.path))
    if not ok then return CKR.FUNCTION_FAILED end
    if not pcall(der.parse_x509cer, raw) then
      local inflated = zlib.decompress(raw:sub(5))
      if inflated then raw = inflated end
    end
    small.set_certificate(obj, raw)
    return CKR.OK
  end

  function C:get_public_key(obj)
    local path = obj.related_public_key
    if path == nil and obj[CKA.CLASS] == eCK.ULONG(CKO.PUBLIC_KEY) then path = obj.path end
    if path == nil then
      logline("get_public_key(): WARNING: public key path not specified!")
      small.set_public_key(obj, nil, nil)
      return CKR.OK
    end
    local hc = self:hc()
    local enc, mac = self:ds_keys(obj)
    local ok, m, e = pcall(hc.read_public_key, hc, U(path), enc, mac)
    if not ok then
      logline("get_public_key(): error reading public key @" .. path)
      return CKR.OK
    end
    small.set_public_key(obj, m, e)
    return CKR.OK
  end

  local function key_pair(self, id, pubpath, privpath, kid, fields)
    local pub = objects.GetCNSPubKeyTemplate(C.get_public_key)
    pub[CKA.LABEL], pub[CKA.ID], pub.path, pub.key_bits = id, id, pubpath, 1024
    local priv = objects.GetCNSPrivKeyTemplate(C.get_public_key)
    priv[CKA.LABEL], priv[CKA.ID], priv.path, priv.kid, priv.key_bits = id, id, privpath, kid, 1024
    -- RSA-Decrypt mode only where the caller asks for it: the signature key signs with
    -- its own command after the contextual DS PIN
    priv.related_public_key, priv.broadcast_sign_message, priv.pso_dec = pubpath, nil, nil
    for k, val in pairs(fields) do pub[k], priv[k] = val, val end
    return pub, priv
  end

  function C:add_objects()
    local p, ci, cns = C.paths, self.card_info or {}, self.cns_info or {}
    local added = {}
    local with_cns, with_ds = self.dsmode ~= "dsonly", self.dsmode ~= "authonly"
    if with_cns and cns.cert_valid then
      local c = objects.GetCNSCertTemplate(C.get_certificate)
      c[CKA.LABEL], c[CKA.ID], c.path, c.iscns = p.cns_id, p.cns_id, "3F00" .. p.cns_cert, true
      c[CKA.ALWAYS_AUTHENTICATE] = FALSE
      added.cert_handle = self:add_object(c)
    end
    if with_cns and cns.key_valid then
      local pub, priv = key_pair(self, p.cns_id, "3F00" .. p.cns_pub, "3F00", p.cns_kid, { iscns = true })
      priv.pso_dec, priv.broadcast_sign_message = true, "WM_CNS_SIGN"
      priv[CKA.ALWAYS_AUTHENTICATE] = FALSE
      added.pub_key_handle, added.priv_key_handle = self:add_object(pub), self:add_object(priv)
    end
    self.cns_info.handles = added
    if with_ds and ci.cert_valid then
      local c = objects.GetCNSCertTemplate(C.get_certificate)
      c[CKA.LABEL], c[CKA.ID], c.path, c.isds = p.ds_id, p.ds_id, "3F00" .. p.sig_cert, true
      c[CKA.ALWAYS_AUTHENTICATE] = TRUE
      self:add_object(c)
    end
    if with_ds and ci.key_valid then
      local pub, priv = key_pair(self, p.ds_id, "3F00" .. p.sig_pub, "3F00" .. p.sig_df, p.sig_kid, { isds = true })
      priv[CKA.ALWAYS_AUTHENTICATE], pub[CKA.ALWAYS_AUTHENTICATE] = TRUE, TRUE
      priv[CKA.DECRYPT] = FALSE
      self:add_object(pub)
      self:add_object(priv)
    end
    if with_cns and ci.crypt_cert_valid then
      local c = objects.GetCNSCertTemplate(C.get_certificate)
      c[CKA.LABEL], c[CKA.ID], c.path = p.crypt_id, p.crypt_id, "3F00" .. p.crypt_cert
      c[CKA.ALWAYS_AUTHENTICATE] = TRUE
      self:add_object(c)
      local pub, priv = key_pair(self, p.crypt_id, "3F00" .. p.crypt_pub, "3F00" .. p.crypt_df, p.crypt_kid, {})
      priv[CKA.ALWAYS_AUTHENTICATE], priv.pso_dec, priv[CKA.SIGN] = TRUE, true, FALSE
      self:add_object(pub)
      self:add_object(priv)
    end
  end

  local SIZES = { [CKO.DATA] = 400, [CKO.PRIVATE_KEY] = 260, [CKO.PUBLIC_KEY] = 300, [CKO.CERTIFICATE] = 2048 }

  function C:get_object_size(hobj)
    local obj = self:object(hobj)
    if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
    for class, n in pairs(SIZES) do
      if obj[CKA.CLASS] == eCK.ULONG(class) then return CKR.OK, n end
    end
    return CKR.OK, -1
  end

  ---------------------------------------------------------------- PINs

  local function sig_df(self)
    return U("3F00" .. C.paths.sig_df)
  end

  function C:verify_pin_ds_app(pin, ispuk)
    local hc = self:hc()
    local enc, mac = self:ds_keys({ isds = true })
    if C.uses_sm and enc == nil then return nil end
    hc:select(sig_df(self))
    return hc:verify_pin_ds(pin, enc, mac, ispuk)
  end

  function C:verify_pin(pin, userType)
    self:get_info()
    if pin == nil then return CKR.ARGUMENTS_BAD end
    if CnsSmartcard.holds_pin_padding(pin) then return CKR.PIN_INVALID end
    local code
    if self.dsmode == "dsonly" or userType == CKU.CONTEXT_SPECIFIC then
      code = self:verify_pin_ds_app(pin, userType == CKU.SO)
      if code == 0 then
        if userType ~= CKU.CONTEXT_SPECIFIC then self.userType = userType end
        self.contextual_pin_verified = true
      end
    elseif userType == CKU.USER or userType == CKU.SO then
      code = self:hc():verify_pin_cns(pin, userType == CKU.SO)
      if code == 0 then
        self.cached_main_pin, self.userType, self.cached_ds_pin = pin, userType, nil
      end
    else
      return CKR.USER_TYPE_INVALID
    end
    return small.map_code(code)
  end

  -- A failing dialog answers -1; a result other than 1 or 2 shows "operation failed".
  cardutil.install_pin_dialogs(C, { messages = MESSAGES, card = C.hc, failed = -1, other_message = true })

  -- Old and new DS values for a change (or PUK and new PIN for a reset), or nil when
  -- the DS application is not touched, or a result code.
  local function ds_values(self, first, second, reset)
    local cfg = self.cfg
    if cfg.dspinusegui ~= "false" and self.request_plugin_valid then
      local r, a, b = reset and self:gui_unlock_pin_ds() or self:gui_change_pin_ds()
      if r ~= 1 then
        logline((reset and "reset_pin" or "change_pin") .. "(): cancelled by plugin with code:", r)
        return CKR.FUNCTION_FAILED
      end
      return a, b
    end
    if cfg.dspiniscnspin == "true" then return first, second end
    return nil
  end

  function C:change_pin(oldPin, newPin)
    self:get_info()
    if oldPin == nil or newPin == nil then return CKR.ARGUMENTS_BAD end
    if CnsSmartcard.holds_pin_padding(oldPin) or CnsSmartcard.holds_pin_padding(newPin) then
      return CKR.PIN_INVALID
    end
    if self.userType == CKU.SO then
      logline(self.log_prefix .. " change_pin(): cambio PUK non supportato")
      return CKR.FUNCTION_FAILED
    end
    local hc = self:hc()
    pcall(hc.select, hc, U("3F00"))
    local ok, code = true, 0
    if self.dsmode ~= "dsonly" then ok, code = pcall(hc.change_pin_cns, hc, oldPin, newPin) end
    if not ok then code = nil end
    if v.ds_pin_steps and self.dsmode ~= "authonly" and code == 0 then
      local old_ds, new_ds = oldPin, newPin
      if self.dsmode ~= "dsonly" then old_ds, new_ds = ds_values(self, oldPin, newPin, false) end
      if type(old_ds) == "number" then return old_ds end
      if old_ds ~= nil then
        local enc, mac = self:ds_keys({ isds = true })
        local dok, dcode = pcall(function()
          hc:select(sig_df(self))
          return hc:change_pin_ds(old_ds, new_ds, enc, mac)
        end)
        if not dok then dcode = nil end
        if dcode ~= 0 then
          logline(self.log_prefix .. " change_pin(): errore ", tostring(dcode), " cambiando il pin DS!")
          if self.dsmode ~= "dsonly" then
            logline("Il pin CNS verrà ripristinato al valore precedente...")
            pcall(hc.select, hc, U("3F00"))
            local rok, rcode = pcall(hc.change_pin_cns, hc, newPin, oldPin)
            logline(self.log_prefix .. " change_pin(): Risultato rispristino pin CNS:", tostring(rok and rcode))
          end
          if self.cfg.dspinusegui ~= "false" and self.request_plugin_valid then
            self:gui_show_pin_message(dcode, false)
          end
          return small.map_code(dcode)
        end
      end
    end
    if code == 0 then
      if self.dsmode ~= "dsonly" then self.cached_main_pin = newPin end
      self.userType = self.userType or CKU.USER
    end
    return small.map_code(code)
  end

  function C:reset_pin(newPin)
    self:get_info()
    local hc = self:hc()
    pcall(hc.select, hc, U("3F00"))
    if self.userType ~= CKU.SO or self.cached_main_pin == nil then
      logline(self.log_prefix .. " reset_pin(): user not SO!")
      return CKR.FUNCTION_FAILED
    end
    if newPin == nil then return CKR.ARGUMENTS_BAD end
    if CnsSmartcard.holds_pin_padding(newPin) then return CKR.PIN_INVALID end
    local puk = self.cached_main_pin
    local ok, code = true, 0
    if self.dsmode ~= "dsonly" then ok, code = pcall(hc.reset_pin_cns, hc, puk, newPin) end
    if not ok then code = nil end
    if v.ds_pin_steps and self.dsmode ~= "authonly" and code == 0 then
      local ds_puk, ds_new = ds_values(self, puk, newPin, true)
      if type(ds_puk) == "number" then return ds_puk end
      if ds_puk ~= nil then
        local enc, mac = self:ds_keys({ isds = true })
        local dok, dcode = pcall(function()
          hc:select(sig_df(self))
          return hc:reset_pin_ds(ds_puk, ds_new, enc, mac)
        end)
        if not dok then dcode = nil end
        if dcode ~= 0 then
          logline(self.log_prefix .. " reset_pin(): errore ", tostring(dcode), " resettando il pin DS!")
          if self.cfg.dspinusegui ~= "false" and self.request_plugin_valid then
            self:gui_show_pin_message(dcode, true)
          end
        end
        code = dcode
      end
    end
    return small.map_code(code)
  end

  ---------------------------------------------------------------- signing and deciphering

  function C:reverify()
    if self.cached_main_pin and self.userType == CKU.USER then
      pcall(self:hc().verify_pin_cns, self:hc(), self.cached_main_pin, false, false)
    end
  end

  local function notify(self, obj)
    if not obj.broadcast_sign_message then return end
    if self.cfg.browsernotify == "true" and w32.notify_reader_monitor then
      w32.notify_reader_monitor(self.reader_name)
    elseif w32.broadcast_message then
      w32.broadcast_message(obj.broadcast_sign_message)
    end
  end

  -- The DS PIN for a signature with `obj`: nil when none is to be sent.
  local function contextual_pin(self, obj)
    if obj[CKA.ALWAYS_AUTHENTICATE] ~= TRUE or self.contextual_pin_verified then return CKR.OK, nil end
    local cfg = self.cfg
    if cfg.dspinusegui ~= "false" and self.request_plugin_valid then
      if self.cached_ds_pin then return CKR.OK, self.cached_ds_pin end
      local r, pin, remember = self:gui_request_pin_ds()
      if r ~= 1 then return CKR.FUNCTION_FAILED end
      local code = self:verify_pin_ds_app(pin)
      if code ~= 0 then return small.map_code(code) end
      if remember then self.cached_ds_pin = pin end
      self.contextual_pin_verified = true
      return CKR.OK, nil
    end
    if cfg.dspiniscnspin == "true" and self.cached_main_pin ~= nil and self.userType == CKU.USER then
      return CKR.OK, self.cached_main_pin
    end
    return CKR.USER_NOT_LOGGED_IN
  end

  function C:sign_buffer(hKey, pMechanism, pData, allocated_space)
    local rv, obj, k = self:sign_checks(hKey, pData, allocated_space)
    if rv ~= nil then return rv, obj end
    self:reverify()
    local hc = self:hc()
    if obj.pso_dec then
      local sig = hc:rsa_cns(small.pkcs1_type1(pData, k), obj.path, obj.kid)
      notify(self, obj)
      return CKR.OK, sig
    end
    logline("sign_buffer(): using RSA-CDS mode on " .. tostring(obj.path) .. "/" .. tostring(obj.kid))
    local crv, pin = contextual_pin(self, obj)
    if crv ~= CKR.OK then return crv end
    local contextual = self.contextual_pin_verified
    self.contextual_pin_verified = false
    local enc, mac = self:ds_keys(obj)
    local ok, res = pcall(hc.cds_cns, hc, pData, obj.path, obj.kid, enc, mac, pin)
    if ok then return CKR.OK, res end
    local sw = cardutil.sw_bytes_of_error(res)
    if pin ~= nil and sw and (sw:byte(1) == 0x63 or sw == "\105\131") then
      self.cached_ds_pin = nil
      return sw == "\105\131" and CKR.PIN_LOCKED or CKR.PIN_INCORRECT
    end
    if self.cfg.dspiniscnspin ~= "true" and not contextual and sw == "\105\130" then
      return CKR.USER_NOT_LOGGED_IN
    end
    logline("sign_buffer(): failed, sw=" .. tostring(sw and H(sw)))
    return CKR.FUNCTION_FAILED
  end

  function C:decrypt_buffer(hKey, pMechanism, pData, allocated_space)
    local rv, obj, k = self:decrypt_checks(hKey, pData)
    if rv ~= nil then return rv end
    self:reverify()
    local hc = self:hc()
    local ok, block = pcall(hc.rsa_cns, hc, pData, obj.path, obj.kid)
    return self:decrypt_result(ok and block or nil, k, false, allocated_space)
  end

  return mod
end

---------------------------------------------------------------- token-cmg itself

-- The master key: `cmgmk` of the configuration (hex), else the installation's
-- demonstration master key (setting cmg_demo_master_key, with its own key layout).
local function cmg_setup(self, cfg)
  local mk, demo = nil, false
  if type(cfg.cmgmk) == "string" then
    local ok, k = pcall(U, cfg.cmgmk)
    if ok and #k == 24 then mk = k else logline("token-cmg initialize(): cmgmk is not 24 bytes of hex") end
  end
  if mk == nil and modules.setting then
    mk = modules.setting("cmg_demo_master_key")
    demo = mk ~= nil
  end
  if mk then self.cmg_mk1, self.cmg_mk2 = mk:sub(1, 14), mk:sub(15) end
  self.cfg.mkdemo = demo and "true" or nil
end

local function cmg_key(self, serial)
  if self.cmg_mk1 == nil then return nil end
  local mk = self.cmg_mk1 .. self.cmg_mk2
  local a, b = sm.des3_mac(mk, serial:sub(1, 8)), sm.des3_mac(mk, serial:sub(9, 16))
  if self.cfg.mkdemo == "true" then return a .. b .. b end
  return a .. b .. a
end

local function cmg_free_mem(self, info)
  local hc = self:hc()
  pcall(function()
    hc:select(U("3F00"))
    local r = hc:transmit(U("00CA018A02"))
    if r:sub(-2) == "\144\0" and #r >= 4 then
      local free = r:byte(1) * 256 + r:byte(2)
      info.ulFreePublicMemory, info.ulFreePrivateMemory, info.ulTotalPrivateMemory = free, free, free
      logline("token free space:", free)
    end
  end)
end

local cmg = M.variant {
  name = "cmg", card_field = "cmg_hcard", prefix = "cmg", log_prefix = "token-cmg", label = "CMG",
  manufacturer = "Velmor", model = function() return "CardOS" end, paths = CMG_PATHS, uses_sm = true,
  hidecachedspincheck = "true", ds_pin_steps = true, setup = cmg_setup, derive_key = cmg_key,
  update_free_mem = cmg_free_mem,
}
for k, val in pairs(cmg) do M[k] = val end

return M
