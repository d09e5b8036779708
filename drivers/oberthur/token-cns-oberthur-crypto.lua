-- token-cns-oberthur-crypto: the key objects and key operations of the Oberthur token:
-- EC, Ed25519 and AES key objects, RSA signing in its three card modes (deciphering,
-- signature, and the secure deciphering of DSX keys), ECDSA on the card, Ed25519 and
-- the Curve25519 crypto box in software with a secret kept enciphered on the card, RSA
-- deciphering and AES-CBC with keys kept enciphered in their attribute files.
-- `install` (class, helpers) adds the methods to the token class; key values, PINs and
-- plain secrets never reach the log.
local cardutil = require("cardutil")
local objects = require("token-oberthur-objects")
local util = require("oberthur_util")
local aes = require("aes")
local rsa = require("rsa")
local ecdhlib = require("ecdhlib")

local M = {}

local TRUE, FALSE = eCK.BBOOL(true), eCK.BBOOL(false)
local SW_NOT_LOGGED = "\105\130"
local AES_CHECK = "00000001"              -- FORMATS.md: eight ASCII characters
local SENSITIVE_CHECK = "\0\0\0\0\0\0\0\1"
local DSX_AUTH_BSO = 0x1E

local logline = cardutil.logline

local function setting(name)
  local v = modules and modules.setting and modules.setting(name)
  if type(v) == "string" and v ~= "" then return v end
end

local function sha256(s)
  return cardutil.digest(md.sha256, s)
end

---------------------------------------------------------------- templates

local with = objects.with_lazy

-- The secret value of a private key is never an attribute (-1: sensitive).
local function ecc_privkey_template(populate, key_type)
  return with({
    [CKA.CLASS] = eCK.ULONG(CKO.PRIVATE_KEY), [CKA.TOKEN] = TRUE, [CKA.PRIVATE] = TRUE,
    [CKA.KEY_TYPE] = eCK.ULONG(key_type or CKK.ECDSA), [CKA.SENSITIVE] = TRUE, [CKA.EXTRACTABLE] = FALSE,
    [CKA.ALWAYS_SENSITIVE] = TRUE, [CKA.NEVER_EXTRACTABLE] = TRUE, [CKA.WRAP_WITH_TRUSTED] = FALSE,
    [CKA.VALUE] = -1,
  }, populate, { "MODIFIABLE", "DESTROYABLE", "LABEL", "ID", "START_DATE", "END_DATE", "DERIVE", "LOCAL",
                 "SUBJECT", "DECRYPT", "SIGN", "SIGN_RECOVER", "UNWRAP", "ALWAYS_AUTHENTICATE", "EC_PARAMS",
                 "EC_POINT" })
end

local function ecc_pubkey_template(populate, key_type)
  return with({
    [CKA.CLASS] = eCK.ULONG(CKO.PUBLIC_KEY), [CKA.TOKEN] = TRUE, [CKA.PRIVATE] = FALSE,
    [CKA.KEY_TYPE] = eCK.ULONG(key_type or CKK.ECDSA),
  }, populate, { "MODIFIABLE", "DESTROYABLE", "LABEL", "ID", "START_DATE", "END_DATE", "DERIVE", "LOCAL",
                 "SUBJECT", "ENCRYPT", "VERIFY", "VERIFY_RECOVER", "WRAP", "TRUSTED", "EC_PARAMS", "EC_POINT" })
end

function M.GetSecretKeyTemplate(populate, key_type)
  return with({
    [CKA.CLASS] = eCK.ULONG(CKO.SECRET_KEY), [CKA.TOKEN] = TRUE, [CKA.PRIVATE] = TRUE, [CKA.MODIFIABLE] = TRUE,
    [CKA.KEY_TYPE] = eCK.ULONG(key_type or CKK.AES), [CKA.DERIVE] = FALSE,
    [CKA.KEY_GEN_MECHANISM] = eCK.ULONG(CKM.AES_KEY_GEN), [CKA.SENSITIVE] = TRUE, [CKA.SIGN] = FALSE,
    [CKA.SIGN_RECOVER] = FALSE, [CKA.UNWRAP] = FALSE, [CKA.EXTRACTABLE] = FALSE, [CKA.ALWAYS_SENSITIVE] = TRUE,
    [CKA.NEVER_EXTRACTABLE] = TRUE, [CKA.WRAP_WITH_TRUSTED] = FALSE, [CKA.ALWAYS_AUTHENTICATE] = FALSE,
    [CKA.VALUE] = -1,
  }, populate, { "LABEL", "ID", "START_DATE", "END_DATE", "LOCAL", "SUBJECT", "DECRYPT", "ENCRYPT" })
end

objects.GetECCPrivKeyTemplate = objects.GetECCPrivKeyTemplate or ecc_privkey_template
objects.GetECCPubKeyTemplate = objects.GetECCPubKeyTemplate or ecc_pubkey_template

---------------------------------------------------------------- sensitive data

-- Ed25519 secrets on the card: AES under SHA-256 (key 10 || seed), seed = the card's
-- serial number. nil when the data do not decipher under that key.
function M._enc_dec_sensitive_data(data, seed, encipher)
  local ok, out = pcall(function()
    local key = sha256(sm.sm_ask_keys(10) .. (seed or ""))
    if encipher then return aes.aes_encrypt_check(key, data, SENSITIVE_CHECK) end
    return aes.aes_decrypt_check(key, data, SENSITIVE_CHECK)
  end)
  if not ok then
    logline("token-cns-oberthur: sensitive data not processed")
    return nil
  end
  return out
end

function M.install(OT, I)
  local object, ds_path, attr_path, read_attr = I.object, I.ds_path, I.attr_path, I.read_attr
  local set_fields, set_bools, finish, is_class, hex4 = I.set_fields, I.set_bools, I.finish, I.is_class, I.hex4
  local KEY_BOOLS, PRIV_BOOLS, PUB_BOOLS, KEY_FIELDS = I.KEY_BOOLS, I.PRIV_BOOLS, I.PUB_BOOLS, I.KEY_FIELDS
  local guarded, on_main = I.guarded, I.on_main

  OT._enc_dec_sensitive_data = M._enc_dec_sensitive_data
  OT.GetSecretKeyTemplate = M.GetSecretKeyTemplate

  local function serial(self)
    return (self.info and self.info.serialNumber) or "0000000000000000"
  end

  -- An installation setting the operation cannot do without: nil (logged) when missing.
  local function needed_setting(name, consequence)
    local v = setting(name)
    if not v then logline("token-cns-oberthur: no " .. name .. " setting: " .. consequence) end
    return v
  end

  -- Per-card key of the AES key values: SHA-256 (serial || the installation's text).
  function OT:secret_key_mk()
    if self._mk == nil then
      local text = needed_setting("oberthur_secret_key_text", "AES key values cannot be read")
      self._mk = text and sha256(serial(self) .. text)
    end
    return self._mk
  end

  -- Per-card authentication key of the DSX keys (24-byte two-key triple-DES).
  function OT:dsx_auth_key()
    if self.DSX_DERIVED_KEY_AUTH == nil then
      local master = needed_setting("oberthur_dsx_master_key", "DSX keys cannot be authenticated")
      if not master then return nil end
      local hmac = require("hmac")
      self.DSX_DERIVED_KEY = self.DSX_DERIVED_KEY or hmac.derive_keys(master, serial(self))
      local h = hmac.hmac_sha256(self.DSX_DERIVED_KEY, "\0\0\0\1")
      self.DSX_DERIVED_KEY_AUTH = h:sub(1, 16) .. h:sub(1, 8)
    end
    return self.DSX_DERIVED_KEY_AUTH
  end

  local function use_keys(self)
    local ds = self.ds_info or {}
    return ds.sm_use_enc, ds.sm_use_sig
  end

  local function keypair(self)
    local enc, mac = use_keys(self)
    return { enc = enc, mac = mac }
  end

  local function class_of(obj)
    local id = tonumber(obj.ds_id or "0", 16) or 0
    return id - id % 0x1000
  end

  ---------------------------------------------------------------- object kinds

  local function ec_offered(self)
    local m = self.mechanisms or {}
    return m[CKM.EC_KEY_PAIR_GEN] ~= nil or m[CKM.EC_EDWARDS_KEY_PAIR_GEN] ~= nil
  end

  local function ec_private(key_type)
    return function(self, o, e, df)
      if not ec_offered(self) then return nil end
      local obj = objects.GetECCPrivKeyTemplate(OT.get_ecc_privkey_ds, key_type)
      local bits = e.infos
      if bits >= 0x8000 then
        bits = bits - 0x8000
        obj[CKA.ALWAYS_AUTHENTICATE] = TRUE
      else
        df = self.ds_df_ecc:upper()
        obj[CKA.ALWAYS_AUTHENTICATE] = FALSE
      end
      o.ds_parent_path = df
      obj.path, obj.kid, obj.key_bits, obj.ecc = ds_path(self, df), o.num, bits, true
      return obj
    end
  end

  local function ec_public(key_type)
    return function(self, o, e, df)
      if not ec_offered(self) then return nil end
      local obj = objects.GetECCPubKeyTemplate(OT.get_ecc_pubkey_ds, key_type)
      obj.key_bits, obj.path, obj.ecc = e.infos, ds_path(self, df .. o.ds_id), true
      return obj
    end
  end

  local K = I.KINDS
  K[util.objFIDS.ePrivECC], K[util.objFIDS.ePubECC] = ec_private(CKK.ECDSA), ec_public(CKK.ECDSA)
  K[util.objFIDS.ePrivEdDSA], K[util.objFIDS.ePubEdDSA] = ec_private(CKK.EC_EDWARDS), ec_public(CKK.EC_EDWARDS)
  K[util.objFIDS.eAESKey] = function(self, o, e, df)
    local obj = M.GetSecretKeyTemplate(OT.get_secret_key_ds)
    obj.path, obj.kid, obj.key_bits = ds_path(self, df), o.num, e.infos
    return obj
  end

  ---------------------------------------------------------------- populate functions

  local function is_ec_type(obj)
    return obj[CKA.KEY_TYPE] == eCK.ULONG(CKK.ECDSA) or obj[CKA.KEY_TYPE] == eCK.ULONG(CKK.EC_EDWARDS)
  end

  -- Secret key files are read from the card, never through the value cache.
  function OT.get_secret_key_ds(self, obj, attr, onlysize)
    if not is_class(obj, CKO.SECRET_KEY) or obj[CKA.KEY_TYPE] ~= eCK.ULONG(CKK.AES) then
      return CKR.ATTRIBUTE_TYPE_INVALID
    end
    local t = read_attr(self, util.parse_ds_secretkey_attribute, attr_path(self, obj, 0xD100), nil, true)
    if not t then return CKR.ATTRIBUTE_TYPE_INVALID end
    local mk = self:secret_key_mk()
    if mk and t.value and t.value ~= "" then
      local ok, v = pcall(aes.aes_decrypt_check, mk, t.value, AES_CHECK)
      obj.value = ok and v or nil
      if not obj.value then logline("token-cns-oberthur:get_secret_key_ds(): key value does not decipher") end
    end
    t.value = nil
    obj[CKA.KEY_TYPE] = eCK.ULONG(CKK.AES)
    set_fields(obj, t, KEY_FIELDS)
    set_bools(obj, t.flags or 0, { "MODIFIABLE", "LOCAL", "ENCRYPT", "DECRYPT", "DERIVE", "COPYABLE", "DESTROYABLE" })
    for _, name in ipairs({ "SIGN", "SIGN_RECOVER", "VERIFY", "VERIFY_RECOVER", "UNWRAP", "WRAP",
                            "ALWAYS_AUTHENTICATE" }) do
      obj[CKA[name]] = FALSE
    end
    return finish(obj, attr, onlysize)
  end

  -- The enciphered Ed25519 secret from its value file (read from the card, not cached).
  local function read_sk(self, obj)
    local path = ds_path(self, obj.ds_parent_path .. hex4(class_of(obj) + obj.num))
    local ok, v = pcall(function()
      local hc = self.cns_hcard
      local info = hc:select(path, true) or {}
      return hc:mread_binary(0, info.size or 0)
    end)
    if not ok or v == "" then
      logline("token-cns-oberthur:get_ecc_privkey_ds(): secret not read:", tostring(v ~= "" and v or "empty"))
      return nil
    end
    obj.sk = v
    return v
  end

  local EC_FIELDS = { "LABEL", "ID", "EC_POINT", "EC_PARAMS", "START_DATE", "END_DATE", "SUBJECT" }

  function OT.get_ecc_privkey_ds(self, obj, attr, onlysize)
    if not is_class(obj, CKO.PRIVATE_KEY) or not is_ec_type(obj) then return CKR.ATTRIBUTE_TYPE_INVALID end
    local class = class_of(obj)
    if class == util.objFIDS.ePrivEdDSA and not obj.sk then read_sk(self, obj) end
    local t = read_attr(self, util.parse_ecc_ds_priv_pub_key_attribute, attr_path(self, obj, class + 0x100))
    if not t then return CKR.ATTRIBUTE_TYPE_INVALID end
    set_fields(obj, t, EC_FIELDS)
    set_bools(obj, t.flags or 0, KEY_BOOLS)
    set_bools(obj, t.flags or 0, PRIV_BOOLS)
    obj.kid = obj.num
    return finish(obj, attr, onlysize)
  end

  function OT.get_ecc_pubkey_ds(self, obj, attr, onlysize)
    if not is_class(obj, CKO.PUBLIC_KEY) or not is_ec_type(obj) then return CKR.ATTRIBUTE_TYPE_INVALID end
    if not obj.obj_attributes then
      local t = read_attr(self, util.parse_ecc_ds_priv_pub_key_attribute,
                          attr_path(self, obj, class_of(obj) + 0x100))
      if not t then return CKR.ATTRIBUTE_TYPE_INVALID end
      obj.obj_attributes = t
      set_fields(obj, t, EC_FIELDS)
      set_bools(obj, t.flags or 0, KEY_BOOLS)
      set_bools(obj, t.flags or 0, PUB_BOOLS)
    end
    return finish(obj, attr, onlysize)
  end

  function OT.get_privkey_fn(self, obj, ...)
    if is_ec_type(obj) then return OT.get_ecc_privkey_ds(self, obj, ...) end
    return OT.get_privkey_ds(self, obj, ...)
  end

  function OT.get_pubkey_fn(self, obj, ...)
    if is_ec_type(obj) then return OT.get_ecc_pubkey_ds(self, obj, ...) end
    return OT.get_pubkey_ds(self, obj, ...)
  end

  -- A lazy attribute read through the object's populate function: the value or nil.
  local function lazy(self, h, attr)
    local rv, v = self:get_attribute_value(h, attr, false)
    if rv == CKR.OK then return v end
  end

  ---------------------------------------------------------------- PIN helpers

  local function sw_of(err)
    return cardutil.sw_bytes_of_error(err)
  end

  local function verify_main_plain(self)
    if self.cached_main_pin and self.userType then
      guarded(function()
        self.cns_hcard:select("\63\0")
        return self.cns_hcard:verify_pin_cns(self.cached_main_pin, self.userType == CKU.SO, false)
      end)
    end
  end

  local function verify_main_use2(self)
    if self.cached_main_pin and self.userType then
      on_main(self, function(c, enc, mac)
        return c:verify_pin_cns(self.cached_main_pin, self.userType == CKU.SO, false, enc, mac)
      end)
    end
  end

  -- The DS PIN on the key's DF under the use keys and, for DSX keys, the external
  -- authentication with the card's DSX key: the PIN's code (nil after a card error).
  local function verify_ds_on_key(self, obj, pin, dsx)
    return guarded(function()
      local hc = self.cns_hcard
      hc:select(obj.path)
      local code = hc:verify_pin_ds(pin, use_keys(self))
      if code == 0 and dsx then
        local key = self:dsx_auth_key()
        local ok, auth = pcall(hc.des3_ext_auth, hc, DSX_AUTH_BSO, key, true, 8)
        if not (key and ok and auth == 0) then
          logline("token-cns-oberthur: DSX authentication failed:", tostring(ok and auth or "card error"))
        end
      end
      return code
    end)
  end

  local function pin_result(code)
    if code == 1 then return CKR.PIN_INCORRECT end
    if code == 2 then return CKR.PIN_LOCKED end
    return CKR.FUNCTION_FAILED
  end

  -- The contextual DS PIN of a signature with `obj`: CKR_OK, the PIN (nil: none) and
  -- whether the dialog has verified it on the key's DF already.
  function OT:contextual_ds_pin(obj, dsx)
    if self.contextual_pin_verified then return CKR.OK end
    local cfg = self.cfg or {}
    if self.request_plugin_valid and (cfg.dspinusegui == "true" or cfg.dspinusegui == "sign") then
      if self.cached_ds_pin then return CKR.OK, self.cached_ds_pin end
      while true do
        local r, typed, keep = self:gui_request_pin_ds(self.check_box_visible)
        if r ~= 1 then return CKR.FUNCTION_FAILED end
        local rv, pin = self:check_pin_value(typed or "", false)
        typed = nil
        if rv ~= CKR.OK then return rv end
        verify_main_plain(self)
        local code = verify_ds_on_key(self, obj, pin, dsx)
        if code == 0 then
          if keep == true or keep == 1 then self.cached_ds_pin = pin end
          return CKR.OK, pin, true
        end
        if self:gui_show_pin_message(code, false) ~= 1 then return pin_result(code) end
      end
    end
    if cfg.dspiniscnspin == "true" then return CKR.OK, self.cached_main_pin end
    if obj[CKA.ALWAYS_AUTHENTICATE] == TRUE then return CKR.USER_NOT_LOGGED_IN end
    return CKR.OK
  end

  -- The rule, then the PIN of the last context-specific login (once) when it found none.
  local function signature_pin(self, obj, dsx)
    local contextual = self.contextual_pin_verified
    local rv, pin, dialog = self:contextual_ds_pin(obj, dsx)
    if rv ~= CKR.OK then return rv end
    self.contextual_pin_verified = false
    if pin == nil and self.contextual_pin_verified_cache then
      pin, self.contextual_pin_verified_cache = self.contextual_pin_verified_cache, nil
    end
    return CKR.OK, pin, dialog, contextual
  end

  local function pin_failure(self, pin, sw)
    if pin ~= nil and sw and (sw:byte(1) == 0x63 or sw == "\105\131") then
      self.cached_ds_pin = nil
      return sw == "\105\131" and CKR.PIN_LOCKED or CKR.PIN_INCORRECT
    end
  end

  ---------------------------------------------------------------- signing

  local function pkcs1_type1(data, k)
    if #data == k then return data end
    return "\0\1" .. string.rep("\255", k - 3 - #data) .. "\0" .. data
  end

  -- Runs a card operation; on 6982 the cached main PIN is verified again and it runs once more.
  local function with_retry(self, op)
    local ok, res = pcall(op)
    if not ok and sw_of(res) == SW_NOT_LOGGED then
      verify_main_plain(self)
      ok, res = pcall(op)
    end
    return ok, res
  end

  -- The private key of a handle (of `key_type` when given), or the refusal's code.
  local function private_key(self, hKey, what, key_type)
    local obj = object(self, hKey)
    if obj == nil then
      logline(what .. "(): specified handle invalid: " .. tostring(hKey))
      return CKR.OBJECT_HANDLE_INVALID
    end
    if not is_class(obj, CKO.PRIVATE_KEY) then
      logline(what .. "(): ERROR: non private key object!")
      return CKR.KEY_TYPE_INCONSISTENT
    end
    if key_type and obj[CKA.KEY_TYPE] ~= eCK.ULONG(key_type) then
      logline(what .. "(): ERROR: not an " .. (key_type == CKK.RSA and "RSA" or "Ed25519") .. " private key object!")
      return CKR.KEY_TYPE_INCONSISTENT
    end
    return nil, obj
  end

  function OT:sign_buffer(hKey, pMechanism, pData, allocated_space)
    local m = pMechanism and pMechanism.mechanism
    if m == CKM.ECDSA then return self:sign_buffer_ecc(hKey, pMechanism, pData, allocated_space) end
    if m == CKM.EDDSA then return self:sign_buffer_eddsa(hKey, pMechanism, pData, allocated_space) end
    return self:sign_buffer_rsa(hKey, pMechanism, pData, allocated_space)
  end

  -- DSX keys: raw deciphering under secure messaging after the DS PIN and the card's
  -- external authentication.
  local function sign_dsx(self, obj, data)
    local hc = self.cns_hcard
    local rv, pin, dialog = signature_pin(self, obj, true)
    if rv ~= CKR.OK then return rv end
    local code
    local function pin_steps()
      verify_main_plain(self)
      if self.userType then code = verify_ds_on_key(self, obj, pin, true) end
    end
    if pin ~= nil and not dialog then pin_steps() end
    local op = function() return hc:rsa_oberthur_sm(data, obj.path, obj.kid, keypair(self)) end
    local ok, res = pcall(op)
    if not ok and sw_of(res) == SW_NOT_LOGGED and pin ~= nil then
      pin_steps()
      ok, res = pcall(op)
    end
    if ok then return CKR.OK, res end
    if sw_of(res) == SW_NOT_LOGGED then return CKR.USER_NOT_LOGGED_IN end
    if pin ~= nil and (code == 1 or code == 2) then
      self.cached_ds_pin = nil
      return pin_result(code)
    end
    logline("token-cns-oberthur:sign_buffer_rsa(): DSX mode failed:", tostring(res))
    return CKR.FUNCTION_FAILED
  end

  function OT:sign_buffer_rsa(hKey, pMechanism, pData, allocated_space)
    local rv, obj = private_key(self, hKey, "sign_buffer_rsa", CKK.RSA)
    if rv then return rv end
    local k = math.floor(obj.key_bits / 8)
    local n = #pData
    if n > k or (n >= k - 3 and n <= k - 1) then return CKR.DATA_LEN_RANGE end
    if allocated_space == nil then return CKR.OK, k end
    local hc = self.cns_hcard
    if obj.pso_dec_sm then return sign_dsx(self, obj, pkcs1_type1(pData, k)) end
    if obj.pso_dec or obj[CKA.ALWAYS_AUTHENTICATE] ~= TRUE then
      local ok, res = with_retry(self, function()
        return hc:rsa_oberthur(pkcs1_type1(pData, k), obj.path, obj.kid)
      end)
      if ok then
        obj.pso_dec = true
        return CKR.OK, res
      end
      if sw_of(res) == SW_NOT_LOGGED then return CKR.USER_NOT_LOGGED_IN end
      logline("token-cns-oberthur:sign_buffer_rsa(): deciphering mode failed, signature mode next")
    end
    local pin, dialog, contextual
    rv, pin, dialog, contextual = signature_pin(self, obj, false)
    if rv ~= CKR.OK then return rv end
    if pin and not dialog then verify_main_plain(self) end
    local data = pData
    if n == k then
      data = rsa.pkcs1_unpad(pData)
      if not data then return CKR.DATA_LEN_RANGE end
    end
    local enc, mac = use_keys(self)
    local ok, res = pcall(hc.cds_cns, hc, data, not dialog and obj.path or nil, obj.kid, enc, mac,
                          not dialog and pin or nil)
    if ok then
      obj.pso_dec = nil
      return CKR.OK, res
    end
    local sw = sw_of(res)
    local failed = pin_failure(self, pin, sw)
    if failed then return failed end
    if sw == SW_NOT_LOGGED and self.cfg.dspiniscnspin ~= "true" and not contextual then
      obj[CKA.ALWAYS_AUTHENTICATE] = TRUE
      return CKR.USER_NOT_LOGGED_IN
    end
    logline("token-cns-oberthur:sign_buffer_rsa(): failed:", tostring(res))
    return CKR.FUNCTION_FAILED
  end

  function OT:sign_buffer_ecc(hKey, pMechanism, pData, allocated_space)
    local rv, obj = private_key(self, hKey, "sign_buffer_ecc")
    if rv then return rv end
    local params = lazy(self, hKey, CKA.EC_PARAMS)
    local curve = type(params) == "string" and ecdhlib.get_curve_by_deroid(params) or nil
    if not curve then
      logline("sign_buffer_ecc(): unsupported curve type!")
      return CKR.KEY_FUNCTION_NOT_PERMITTED
    end
    local data = ecdhlib.trunk_to_curve_order(curve, pData)
    if allocated_space == nil then return CKR.OK, 2 * curve.keysize end
    local hc = self.cns_hcard
    local is_ds = lazy(self, hKey, CKA.ALWAYS_AUTHENTICATE) == TRUE
    local pin, dialog
    if is_ds then
      -- a context-specific login serves this one signature, as in the RSA paths
      rv, pin, dialog = signature_pin(self, obj, false)
      if rv ~= CKR.OK then return rv end
    end
    local keys = is_ds and keypair(self) or nil
    local op = function() return hc:ecdsa_oberthur(data, obj.path, obj.kid, keys) end
    local ok, res = pcall(op)
    if not ok and sw_of(res) == SW_NOT_LOGGED then
      verify_main_plain(self)
      if is_ds and pin ~= nil then verify_ds_on_key(self, obj, pin, false) end
      ok, res = pcall(op)
    end
    pin = nil
    if ok then return CKR.OK, res end
    if sw_of(res) == SW_NOT_LOGGED then return CKR.USER_NOT_LOGGED_IN end
    logline("sign_buffer_ecc(): unexpected!", tostring(res))
    return CKR.FUNCTION_FAILED
  end

  -- The plain Ed25519 secret (64 bytes) of a key: deciphered from `sk`, the seed
  -- expanded. The caller drops it as soon as it is used.
  local function ed25519_secret(self, hKey, obj)
    if obj.sk == nil then
      if not obj.populated then lazy(self, hKey, CKA.LABEL) end
      if obj.sk == nil then read_sk(self, obj) end
    end
    if obj.sk == nil then return nil end
    local sk = M._enc_dec_sensitive_data(obj.sk, serial(self), false)
    if sk and #sk == 32 then
      local ok, _, full = pcall(sm.crypto_sign_ed25519_keypair, sk)
      sk = ok and full or nil
    end
    if sk == nil or #sk ~= 64 then
      logline("token-cns-oberthur: the Ed25519 secret does not decipher")
      return nil
    end
    return sk
  end

  -- In software: no card command; the signature is always 64 bytes.
  function OT:sign_buffer_eddsa(hKey, pMechanism, pData, allocated_space)
    local rv, obj = private_key(self, hKey, "sign_buffer_eddsa", CKK.EC_EDWARDS)
    if rv then return rv end
    if allocated_space == nil then return CKR.OK, 64 end
    local sk = ed25519_secret(self, hKey, obj)
    if not sk then return CKR.FUNCTION_FAILED end
    local ok, sig = pcall(sm.crypto_sign_ed25519_detached, pData, sk)
    sk = nil
    if not ok then
      logline("sign_buffer_eddsa(): signing failed")
      return CKR.FUNCTION_FAILED
    end
    return CKR.OK, sig
  end

  ---------------------------------------------------------------- deciphering

  local function is_aes_mech(m)
    return m == CKM.AES_CBC or m == CKM.AES_CBC_PAD
  end

  function OT:decrypt_buffer(hKey, pMechanism, pData, allocated_space)
    local m = pMechanism and pMechanism.mechanism
    if is_aes_mech(m) then return self:decrypt_buffer_aes(hKey, pMechanism, pData, allocated_space) end
    if m == OT.CKM_CURVE25519_CRYPTO_BOX then
      return self:decrypt_buffer_cryptobox(hKey, pMechanism, pData, allocated_space)
    end
    return self:decrypt_buffer_rsa(hKey, pMechanism, pData, allocated_space)
  end

  function OT:decrypt_buffer_rsa(hKey, pMechanism, pData, allocated_space)
    local rv, obj = private_key(self, hKey, "decrypt_buffer_rsa", CKK.RSA)
    if rv then return rv end
    local k = math.floor(obj.key_bits / 8)
    if #pData ~= k then return CKR.ENCRYPTED_DATA_LEN_RANGE end
    if allocated_space == nil then return CKR.OK, k end
    local hc = self.cns_hcard
    verify_main_use2(self)
    local ok, block = with_retry(self, function()
      return hc:rsa_oberthur(pData, obj.path, obj.kid)
    end)
    if not ok or type(block) ~= "string" or #block ~= k then
      logline("decrypt_buffer_rsa(): cannot decrypt specified data")
      return CKR.ENCRYPTED_DATA_INVALID
    end
    local m = pMechanism and pMechanism.mechanism
    if m == nil or m == CKM.RSA_PKCS then
      local sep = block:find("\0", 4, true)
      if block:sub(1, 2) ~= "\0\2" or sep == nil then return CKR.ENCRYPTED_DATA_INVALID end
      return CKR.OK, block:sub(sep + 1)
    end
    return CKR.OK, block
  end

  -- Parameter: the sender's Ed25519 public key, optionally followed by the nonce; without
  -- it the data begin with the nonce.
  function OT:decrypt_buffer_cryptobox(hKey, pMechanism, pData, allocated_space)
    local rv, obj = private_key(self, hKey, "decrypt_buffer_cryptobox", CKK.EC_EDWARDS)
    if rv then return rv end
    if not (pMechanism and pMechanism.mechanism == OT.CKM_CURVE25519_CRYPTO_BOX) then
      return CKR.MECHANISM_INVALID
    end
    local p = pMechanism.parameter
    if type(p) ~= "string" or (#p ~= 32 and #p ~= 56) then
      logline("decrypt_buffer_cryptobox(): the parameter must be a 32-byte key, optionally with a 24-byte nonce")
      return CKR.MECHANISM_PARAM_INVALID
    end
    local nonce, box = p:sub(33), pData
    if nonce == "" then nonce, box = pData:sub(1, 24), pData:sub(25) end
    if #nonce ~= 24 or #box < 16 then return CKR.ENCRYPTED_DATA_LEN_RANGE end
    if allocated_space == nil then return CKR.OK, #box - 16 end
    local okp, sender = pcall(sm.crypto_sign_ed25519_pk_to_curve25519, p:sub(1, 32))
    if not okp then
      logline("decrypt_buffer_cryptobox(): the sender's key is not an Ed25519 point")
      return CKR.MECHANISM_PARAM_INVALID
    end
    local sk = ed25519_secret(self, hKey, obj)
    if not sk then return CKR.FUNCTION_FAILED end
    local okx, own = pcall(sm.crypto_sign_ed25519_sk_to_curve25519, sk)
    sk = nil
    if not okx then return CKR.FUNCTION_FAILED end
    local ok, plain = pcall(sm.crypto_box_open_easy, box, nonce, sender, own)
    own = nil
    if not ok then
      logline("decrypt_buffer_cryptobox(): the box does not open")
      return CKR.ENCRYPTED_DATA_INVALID
    end
    return CKR.OK, plain
  end

  ---------------------------------------------------------------- AES

  -- PKCS #7 padding of a deciphered block run: the data without it, nil when malformed.
  local function unpad(data)
    local n = data:byte(-1)
    if not n or n < 1 or n > 16 or n > #data or data:sub(-n) ~= string.rep(string.char(n), n) then
      return nil
    end
    return aes.pkcs5_unpad(data)
  end

  local function aes_cbc(self, name, encrypting, hKey, pMechanism, pData, allocated_space)
    local obj = object(self, hKey)
    if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
    if not is_class(obj, CKO.SECRET_KEY) or obj[CKA.KEY_TYPE] ~= eCK.ULONG(CKK.AES) then
      return CKR.KEY_TYPE_INCONSISTENT
    end
    local m = pMechanism and pMechanism.mechanism
    if not is_aes_mech(m) then return CKR.MECHANISM_INVALID end
    if obj.value == nil then OT.get_secret_key_ds(self, obj, CKA.LABEL, false) end
    local key = obj.value
    if key == nil then
      logline(name .. "(): UNABLE TO READ KEY VALUE!")
      return CKR.FUNCTION_FAILED
    end
    if allocated_space == nil then return CKR.OK, math.floor((#pData + 31) / 16) * 16 end
    -- A missing or short IV is refused, never replaced by zeros.
    local iv = pMechanism.parameter
    if type(iv) ~= "string" or #iv < 16 then
      logline(name .. "(): the IV must be 16 bytes")
      return CKR.MECHANISM_PARAM_INVALID
    end
    iv = iv:sub(1, 16)
    local data = pData
    if encrypting then
      if m == CKM.AES_CBC_PAD then data = aes.pkcs5_padding2(16, data) end
      if #data % 16 ~= 0 then return CKR.DATA_LEN_RANGE end
    elseif #data % 16 ~= 0 or (m == CKM.AES_CBC_PAD and #data == 0) then
      return CKR.ENCRYPTED_DATA_LEN_RANGE
    end
    verify_main_use2(self)
    self:update_free_mem(self.info)
    local out, next_iv = aes.AES_CBC2(key, data, encrypting, iv)
    key = nil
    if not encrypting and m == CKM.AES_CBC_PAD then
      out = unpad(out)
      if out == nil then
        logline(name .. "(): bad padding")
        return CKR.ENCRYPTED_DATA_INVALID
      end
    end
    return CKR.OK, out, next_iv
  end

  function OT:encrypt_buffer_aes(...)
    return aes_cbc(self, "encrypt_buffer_aes", true, ...)
  end

  function OT:decrypt_buffer_aes(...)
    return aes_cbc(self, "decrypt_buffer_aes", false, ...)
  end

  function OT:encrypt_buffer(...)
    return self:encrypt_buffer_aes(...)
  end
end

return M
