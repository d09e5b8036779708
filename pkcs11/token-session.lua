-- token-session: the in-memory token behind session objects (CKA_TOKEN false). One
-- instance serves each group of sessions that share a login. It keeps objects,
-- generates and uses AES keys and RSA and EC key pairs, and publishes the vendor
-- hardware-feature objects through which a host reads a card's PIN counters and other
-- properties.
--
-- Dependencies: the native libraries log, sm, bin, bignum and p11 (CK tables, eCK,
-- CKF); aes, rsa, ecdhlib; json (first use of the product information).
local aes = require "aes"
local bignum = bignum
local rsa = require "rsa"
local ecdh = require "ecdhlib"

local error, getmetatable, ipairs, pairs, pcall, setmetatable, tostring, type =
  error, getmetatable, ipairs, pairs, pcall, setmetatable, tostring, type
local string_char, string_byte, string_format, string_rep = string.char, string.byte, string.format, string.rep
local floor = math.floor

local function logv(...) log.output(...) end
local function logf(fmt, ...) log.output(string_format(fmt, ...)) end

CKH = CKH or {}
local VENDOR = 0x80000000
local HW = {
  { "PIN_INFO", VENDOR + 0x10000001 },
  { "PIN_POLICY_SUPPORT", VENDOR + 0x10000002 },
  { "PSS_QSCD", VENDOR + 0x10000004 },
  { "CACHE_VERSION", VENDOR + 0x10000005 },
  { "DUAL_PIN", VENDOR + 0x10000006 },
  { "PIN_FORMAT_INFO", VENDOR + 0x10000007 },
  { "MAX_FINGERPRINTS", VENDOR + 0x10000008 },
  { "HAS_FP_HARDWARE", VENDOR + 0x10000009 },
  { "PRODUCT_INFOS", VENDOR + 0x1000000A },
}
for _, row in ipairs(HW) do
  if CKH[row[1]] == nil then CKH[row[1]] = row[2] end
end

local TRUE, FALSE = eCK.BBOOL(true), eCK.BBOOL(false)
local BLOCK = 16

local function ulong(s)
  if type(s) ~= "string" or #s ~= 4 then return nil end
  local a, b, c, d = string_byte(s, 1, 4)
  return a + b * 256 + c * 65536 + d * 16777216
end

local function is_true(v) return type(v) == "string" and v ~= "" and v ~= FALSE end

local token_session = { name = "token_session" }
token_session.mt = { __index = token_session }
-- RSA moduli the session token generates, in bits.
local RSA_MIN_BITS, RSA_MAX_BITS = 1024, 4096

token_session.mechanisms = {
  [CKM.RSA_PKCS] = { flags = CKF.DECRYPT + CKF.SIGN },
  [CKM.RSA_PKCS_KEY_PAIR_GEN] = { ulMinKeySize = RSA_MIN_BITS, ulMaxKeySize = RSA_MAX_BITS,
    flags = CKF.GENERATE_KEY_PAIR },
  [CKM.EC_KEY_PAIR_GEN] = { ulMinKeySize = 192, ulMaxKeySize = 521, flags = CKF.GENERATE_KEY_PAIR },
  [CKM.ECDSA] = { ulMinKeySize = 192, ulMaxKeySize = 521, flags = CKF.SIGN },
  [CKM.AES_KEY_GEN] = { ulMinKeySize = 16, ulMaxKeySize = 32, flags = CKF.GENERATE },
  [CKM.AES_CBC] = { ulMinKeySize = 16, ulMaxKeySize = 32, flags = CKF.DECRYPT + CKF.ENCRYPT },
  [CKM.AES_ECB] = { ulMinKeySize = 16, ulMaxKeySize = 32, flags = CKF.DECRYPT + CKF.ENCRYPT },
  [CKM.AES_CBC_PAD] = { ulMinKeySize = 16, ulMaxKeySize = 32, flags = CKF.DECRYPT + CKF.ENCRYPT },
}

function token_session.new_token()
  local mechs = {}
  for m, row in pairs(token_session.mechanisms) do
    local copy = {}
    for k, v in pairs(row) do copy[k] = v end
    mechs[m] = copy
  end
  return setmetatable({ mechanisms = mechs }, token_session.mt)
end

-- ---- plain token methods ---------------------------------------------------------------

function token_session:valid() return true end
function token_session:begin_transaction() end
function token_session:end_transaction() end

function token_session:get_info()
  if not self.info then
    self.info = {
      label = "velmor session token", manufacturerID = "velmor", model = "",
      serialNumber = "0000000000000001",
      flags = CKF.TOKEN_INITIALIZED + CKF.USER_PIN_INITIALIZED,
      ulMaxSessionCount = CK.EFFECTIVELY_INFINITE, ulMaxRwSessionCount = CK.EFFECTIVELY_INFINITE,
      ulSessionCount = -1, ulRwSessionCount = -1,
      ulTotalPublicMemory = -1, ulFreePublicMemory = -1, ulTotalPrivateMemory = -1, ulFreePrivateMemory = -1,
      ulMaxPinLen = 8, ulMinPinLen = 1,
      hardwareVersion = { major = 0, minor = 0 }, firmwareVersion = { major = 0, minor = 0 },
      utcTime = "0000000000000000",
    }
  end
  return self.info
end

function token_session:get_mechanisms() return self.mechanisms end

-- The PIN itself is not kept: nothing here needs it.
function token_session:verify_pin(pin, user_type)
  self.user_type = user_type
  return CKR.OK
end

function token_session:unverify_pin() self.user_type = nil end

function token_session:change_pin()
  logv("token-session:change_pin(): unsupported!")
  return CKR.FUNCTION_FAILED
end

function token_session:reset_pin()
  logv("token-session:reset_pin(): unsupported!")
  return CKR.FUNCTION_FAILED
end

-- ---- the object store ---------------------------------------------------------------------

local function store(self)
  local a = self.attributes
  if not a then
    a = { min_index = 11001, max_index = 11000, objects = {} }
    self.attributes = a
  end
  return a
end

-- The secret parts of a key created sensitive or unextractable never leave the token.
local SECRET_PARTS = { [CKA.VALUE] = true, [CKA.PRIVATE_EXPONENT] = true, [CKA.PRIME_1] = true,
  [CKA.PRIME_2] = true, [CKA.EXPONENT_1] = true, [CKA.EXPONENT_2] = true, [CKA.COEFFICIENT] = true }
local function value_hidden(o)
  return is_true(o[CKA.SENSITIVE]) or o[CKA.EXTRACTABLE] == FALSE
end

-- Every attribute PKCS#11 2.20 gives a key of each class, with the value a key takes
-- when its template leaves the attribute out. Usage flags default to true: what the
-- engine can do with a key stays allowed.
local KEY_ATTRIBUTES = {
  [CKO.SECRET_KEY] = { [CKA.SENSITIVE] = FALSE, [CKA.ENCRYPT] = TRUE, [CKA.DECRYPT] = TRUE, [CKA.SIGN] = TRUE,
    [CKA.VERIFY] = TRUE, [CKA.WRAP] = TRUE, [CKA.UNWRAP] = TRUE, [CKA.EXTRACTABLE] = TRUE,
    [CKA.WRAP_WITH_TRUSTED] = FALSE, [CKA.TRUSTED] = FALSE, [CKA.WRAP_TEMPLATE] = "", [CKA.UNWRAP_TEMPLATE] = "" },
  [CKO.PUBLIC_KEY] = { [CKA.SUBJECT] = "", [CKA.ENCRYPT] = TRUE, [CKA.VERIFY] = TRUE, [CKA.VERIFY_RECOVER] = TRUE,
    [CKA.WRAP] = TRUE, [CKA.TRUSTED] = FALSE, [CKA.WRAP_TEMPLATE] = "" },
  [CKO.PRIVATE_KEY] = { [CKA.SUBJECT] = "", [CKA.SENSITIVE] = TRUE, [CKA.DECRYPT] = TRUE, [CKA.SIGN] = TRUE,
    [CKA.SIGN_RECOVER] = TRUE, [CKA.UNWRAP] = TRUE, [CKA.EXTRACTABLE] = FALSE, [CKA.WRAP_WITH_TRUSTED] = FALSE,
    [CKA.UNWRAP_TEMPLATE] = "", [CKA.ALWAYS_AUTHENTICATE] = FALSE },
}
local COMMON_KEY_ATTRIBUTES = { [CKA.TOKEN] = FALSE, [CKA.PRIVATE] = FALSE, [CKA.MODIFIABLE] = TRUE,
  [CKA.LABEL] = "", [CKA.ID] = "", [CKA.START_DATE] = "", [CKA.END_DATE] = "", [CKA.DERIVE] = FALSE,
  [CKA.ALLOWED_MECHANISMS] = "" }

local function bit_length(bytes)
  bytes = bytes:gsub("^%z+", "")
  if bytes == "" then return 0 end
  local top, bits = string_byte(bytes, 1), 0
  while top > 0 do top, bits = floor(top / 2), bits + 1 end
  return (#bytes - 1) * 8 + bits
end

-- Completes a key's attributes. `mechanism`: the one that generated it (nil for a key
-- created from a template); the attributes only the token sets follow from it.
local function complete_key(o, mechanism)
  local class = ulong(o[CKA.CLASS])
  local own = KEY_ATTRIBUTES[class]
  if not own then return end
  for t, v in pairs(COMMON_KEY_ATTRIBUTES) do
    if o[t] == nil then o[t] = v end
  end
  for t, v in pairs(own) do
    if o[t] == nil then o[t] = v end
  end
  o[CKA.LOCAL] = mechanism and TRUE or FALSE
  o[CKA.KEY_GEN_MECHANISM] = eCK.ULONG(mechanism or CK.UNAVAILABLE_INFORMATION)
  if class ~= CKO.PUBLIC_KEY then
    o[CKA.ALWAYS_SENSITIVE] = mechanism and o[CKA.SENSITIVE] or FALSE
    o[CKA.NEVER_EXTRACTABLE] = mechanism and (o[CKA.EXTRACTABLE] == FALSE and TRUE or FALSE) or FALSE
  end
  if class == CKO.SECRET_KEY and o[CKA.VALUE_LEN] == nil and type(o[CKA.VALUE]) == "string" then
    o[CKA.VALUE_LEN] = eCK.ULONG(#o[CKA.VALUE])
  end
  if class == CKO.PUBLIC_KEY and o[CKA.MODULUS_BITS] == nil and type(o[CKA.MODULUS]) == "string" then
    o[CKA.MODULUS_BITS] = eCK.ULONG(bit_length(o[CKA.MODULUS]))
  end
end

function token_session:create_object(dict, mechanism)
  local a = store(self)
  local o = {}
  for t, v in pairs(dict or {}) do
    if type(t) == "number" and t >= CKA.CLASS and t <= CKA.PROFILE_ID then o[t] = v end
  end
  -- A boolean the template leaves out takes its default: a public object.
  if o[CKA.PRIVATE] == nil then o[CKA.PRIVATE] = FALSE end
  o.private = is_true(o[CKA.PRIVATE])
  complete_key(o, mechanism)
  local h = a.max_index + 1
  a.max_index = h
  a.objects[h] = o
  return CKR.OK, h
end

function token_session:destroy_object(h)
  logv("token-session:destroy_object(): ", tostring(h))
  local a = store(self)
  if h == nil or not a.objects[h] then
    logv("destroy_object(): invalid handle!")
    return CKR.OBJECT_HANDLE_INVALID
  end
  a.objects[h] = nil
  -- Searches start at min_index: past the destroyed handles at the front, a search
  -- walks only handles that may still be in use.
  while a.min_index <= a.max_index and a.objects[a.min_index] == nil do a.min_index = a.min_index + 1 end
  return CKR.OK
end

-- Attribute changes that would weaken a key or change what an object is.
local function change_refused(o, dict)
  if o[CKA.MODIFIABLE] == FALSE then return true end
  for t, v in pairs(dict) do
    if (t == CKA.CLASS or t == CKA.KEY_TYPE) and o[t] ~= nil and v ~= o[t] then return true end
    if t == CKA.SENSITIVE and is_true(o[t]) and not is_true(v) then return true end
    if t == CKA.EXTRACTABLE and o[t] == FALSE and v ~= FALSE then return true end
  end
  return false
end

function token_session:set_attribute_value(h, dict)
  local o = h ~= nil and store(self).objects[h] or nil
  if not o then
    logv("set_attribute_value(): specified handle invalid: " .. tostring(h))
    return CKR.OBJECT_HANDLE_INVALID
  end
  dict = dict or {}
  if o.set_dual_pin_fun and dict[CKA.VALUE] ~= nil then
    local rv = o.set_dual_pin_fun(dict[CKA.VALUE])
    if type(rv) == "number" then return rv end
    return CKR.OK
  end
  if change_refused(o, dict) then return CKR.ATTRIBUTE_READ_ONLY end
  for t, v in pairs(dict) do
    if type(t) == "number" and t >= CKA.CLASS and t <= CKA.ALWAYS_AUTHENTICATE then o[t] = v end
  end
  o.private = is_true(o[CKA.PRIVATE])
  return CKR.OK
end

function token_session:get_attribute_value(h, t, only_size)
  local o = h ~= nil and store(self).objects[h] or nil
  if not o then return CKR.OBJECT_HANDLE_INVALID end
  local v = o[t]
  if v == nil then
    logv("get_attribute_value(): object", tostring(h), "doesn't define sepcified attribute", tostring(t))
    return CKR.ATTRIBUTE_TYPE_INVALID
  end
  if SECRET_PARTS[t] and value_hidden(o) then return CKR.ATTRIBUTE_SENSITIVE end
  if type(v) == "function" then
    local rv
    rv, v = v(only_size)
    if rv ~= CKR.OK then return rv end
  end
  if type(v) == "number" then
    if only_size then return CKR.OK, v end
    return CKR.ATTRIBUTE_SENSITIVE
  end
  if only_size then return CKR.OK, #v end
  return CKR.OK, v
end

function token_session:get_object_size(h)
  if h == nil or not store(self).objects[h] then return CKR.OBJECT_HANDLE_INVALID end
  return CKR.OK, -1
end

local function strip_zeros(s) return (s:gsub("^%z+", "")) end

local function matches(self, h, dict)
  for t, want in pairs(dict or {}) do
    local rv, have = self:get_attribute_value(h, t, false)
    if rv ~= CKR.OK then return false end
    if t == CKA.SERIAL_NUMBER and type(have) == "string" and type(want) == "string" then
      have, want = strip_zeros(have), strip_zeros(want)
    end
    if have ~= want then return false end
  end
  return true
end
token_session.matches = matches

local HW_CLASS = eCK.ULONG(CKO.HW_FEATURE)

function token_session:get_item(state, show_private, dict)
  local a = store(self)
  local pos = state.pos or a.min_index
  while pos <= a.max_index do
    local o = a.objects[pos]
    local h = pos
    pos = pos + 1
    if o then
      if o[CKA.CLASS] == HW_CLASS then
        logv("get_item: skipping HW_FEATURE")
      else
        local p = o[CKA.PRIVATE]
        local visible = not is_true(p) or show_private
        if visible and matches(self, h, dict) then
          state.pos = pos
          return h
        end
      end
    end
  end
  state.pos = a.max_index + 1
  return 0
end

-- ---- hardware-feature objects ----------------------------------------------------------------

local function in_card(card, what, f, ...)
  card:begin_transaction()
  local r = { pcall(f, card, ...) }
  card:end_transaction()
  if not r[1] then logv(what, tostring(r[2])) end
  return r[1], r[2]
end

local function byte_of(n) return string_char(floor(n) % 256) end

local function computed(name, card, method, size, read)
  return function(only_size)
    local f = card[method]
    if type(f) ~= "function" then
      logv(name .. "(): object", "inconsistent!")
      return CKR.FUNCTION_FAILED
    end
    if only_size then return CKR.OK, size() end
    local ok, v = in_card(card, name .. "(): card read failed:", f)
    if not ok or v == nil then return CKR.FUNCTION_FAILED end
    return CKR.OK, read(v)
  end
end

-- The features a card offers, in search order: name -> value (bytes or function).
local function features(info, card)
  local list = {}
  local function add(name, value) list[#list + 1] = { name, value } end
  if info.pinRetry and info.pinRetryMax and info.pukRetry and info.pukRetryMax then
    add("PIN_INFO", byte_of(info.pinRetry) .. byte_of(info.pinRetryMax) .. byte_of(info.pukRetry)
      .. byte_of(info.pukRetryMax))
  end
  if info.pinMinLen and info.pinMaxLen then
    add("PIN_FORMAT_INFO", byte_of(info.pinMinLen) .. byte_of(info.pinMaxLen))
  end
  if info.supportsPinpolicy then add("PIN_POLICY_SUPPORT", "\1") end
  if type(info.maxFingerprints) == "number" then add("MAX_FINGERPRINTS", byte_of(info.maxFingerprints)) end
  if info.has_fp_hardware then add("HAS_FP_HARDWARE", "\1") end
  if info.has_pss_qscd then add("PSS_QSCD", "\1") end
  if type(card.read_cache_version) == "function" then
    add("CACHE_VERSION", computed("get_cache_version_fun", card, "read_cache_version",
      function() return card.read_cache_version_max_size or 128 end,
      function(v) return v end))
  end
  if type(card.get_dual_pin) == "function" then
    add("DUAL_PIN", computed("get_dual_pin_fun", card, "get_dual_pin", function() return 1 end,
      function(v)
        if type(v) == "boolean" then return v and "\1" or "\0" end
        if type(v) == "number" then return byte_of(v) end
        return v
      end))
  end
  if type(card.get_product_infos) == "function" then
    add("PRODUCT_INFOS", computed("get_product_infos_fun", card, "get_product_infos",
      function() return 1024 end,
      function(v) return require("json").encode(v) end))
  end
  return list
end

function token_session:get_hw_feature_item(state, dict, card)
  local a = store(self)
  if state.hw_pos == nil then
    self.hw_objects = self.hw_objects or {}
    local info
    if card then
      local ok, i = in_card(card, "get_hw_feature_item(): get_info error:", card.get_info)
      if ok and type(i) == "table" then info = i end
    end
    for _, f in ipairs(info and features(info, card) or {}) do
      local name, value = f[1], f[2]
      local h = self.hw_objects[name]
      if h and a.objects[h] then
        a.objects[h][CKA.VALUE] = value
      else
        local _
        _, h = self:create_object({ [CKA.CLASS] = HW_CLASS, [CKA.HW_FEATURE_TYPE] = eCK.ULONG(CKH[name]),
          [CKA.VALUE] = value })
        self.hw_objects[name] = h
        a.objects[h].token = card
        if name == "DUAL_PIN" and type(card.set_dual_pin) == "function" then
          a.objects[h].set_dual_pin_fun = function(v)
            local ok, rv = in_card(card, "set_dual_pin(): error:", card.set_dual_pin, v)
            if not ok then return CKR.FUNCTION_FAILED end
            return rv
          end
        end
      end
    end
    state.hw_pos = a.min_index
  end
  local pos = state.hw_pos
  while pos <= a.max_index do
    local h = pos
    pos = pos + 1
    if a.objects[h] and matches(self, h, dict) then
      state.hw_pos = pos
      return h
    end
  end
  state.hw_pos = a.max_index + 1
  return 0
end

-- ---- keys --------------------------------------------------------------------------------

function token_session:generate_key(mechanism, dict)
  dict = dict or {}
  local len = dict[CKA.VALUE_LEN]
  if len == nil then
    logv("generate_key(): no key len specified")
    return CKR.TEMPLATE_INCOMPLETE
  end
  local m = type(mechanism) == "table" and mechanism.mechanism or mechanism
  if m ~= CKM.AES_KEY_GEN then
    logv("generate_key(): unsupported mechanism:", tostring(m))
    return CKR.MECHANISM_INVALID
  end
  local n = ulong(len)
  if n ~= 16 and n ~= 32 then
    logv("generate_key(): key len not supported:", tostring(n))
    return CKR.ATTRIBUTE_VALUE_INVALID
  end
  local key = {}
  for t, v in pairs(dict) do key[t] = v end
  key[CKA.VALUE] = sm.gen_random(n)
  key[CKA.CLASS] = eCK.ULONG(CKO.SECRET_KEY)
  key[CKA.KEY_TYPE] = eCK.ULONG(CKK.AES)
  key[CKA.ENCRYPT] = TRUE
  key[CKA.DECRYPT] = TRUE
  local rv, h = self:create_object(key, m)
  logf("generate_key(): returning rv=0x%08X, hobj=%d", rv, h or 0)
  return rv, h
end

-- ---- key pairs -----------------------------------------------------------------------------

local PUBLIC_CLASS, PRIVATE_CLASS = eCK.ULONG(CKO.PUBLIC_KEY), eCK.ULONG(CKO.PRIVATE_KEY)

-- Big-endian bytes of a bignum number, without leading zeros.
local function bytes_of(n) return bignum.add(n, "", true) end

-- A template's CK_ULONG, or nil when it is absent or not 4 bytes.
local function template_ulong(dict, t)
  local v = dict[t]
  return v ~= nil and ulong(v) or nil
end

-- The key of a pair: the caller's template with what the generation fixes. A class or
-- key type the template names otherwise is an inconsistent template.
local function pair_key(dict, class, key_type, values)
  local key = {}
  for t, v in pairs(dict) do key[t] = v end
  for t, v in pairs({ [CKA.CLASS] = class, [CKA.KEY_TYPE] = eCK.ULONG(key_type) }) do
    if key[t] ~= nil and key[t] ~= v then return nil end
    key[t] = v
  end
  for t, v in pairs(values) do key[t] = v end
  return key
end

-- A public exponent the generator takes: odd, at least 3, at most 32 bits.
local function public_exponent(bytes)
  if bytes == nil then return 65537 end
  bytes = bytes:gsub("^%z+", "")
  if #bytes == 0 or #bytes > 4 then return nil end
  local e = 0
  for i = 1, #bytes do e = e * 256 + string_byte(bytes, i) end
  if e < 3 or e % 2 == 0 then return nil end
  return e
end

local function rsa_pair(pub, priv)
  local bits = template_ulong(pub, CKA.MODULUS_BITS)
  if bits == nil then
    logv("generate_key_pair(): no modulus bits specified")
    return CKR.TEMPLATE_INCOMPLETE
  end
  if bits < RSA_MIN_BITS or bits > RSA_MAX_BITS then
    logv("generate_key_pair(): modulus bits not supported:", tostring(bits))
    return CKR.KEY_SIZE_RANGE
  end
  local e = public_exponent(pub[CKA.PUBLIC_EXPONENT])
  if e == nil then
    logv("generate_key_pair(): public exponent not supported")
    return CKR.ATTRIBUTE_VALUE_INVALID
  end
  local N, E, D, P, Q, DP, DQ, QP = bignum.rsa_gen_key(bits, e)
  local n, ebytes = bytes_of(N), bytes_of(E)
  local public = { [CKA.MODULUS] = n, [CKA.PUBLIC_EXPONENT] = ebytes, [CKA.MODULUS_BITS] = eCK.ULONG(bits) }
  local private = { [CKA.MODULUS] = n, [CKA.PUBLIC_EXPONENT] = ebytes, [CKA.PRIVATE_EXPONENT] = bytes_of(D),
    [CKA.PRIME_1] = bytes_of(P), [CKA.PRIME_2] = bytes_of(Q), [CKA.EXPONENT_1] = bytes_of(DP),
    [CKA.EXPONENT_2] = bytes_of(DQ), [CKA.COEFFICIENT] = bytes_of(QP) }
  return CKR.OK, pair_key(pub, PUBLIC_CLASS, CKK.RSA, public), pair_key(priv, PRIVATE_CLASS, CKK.RSA, private)
end

-- DER OCTET STRING around an encoded point (CKA_EC_POINT).
local function octet_string(v)
  local n = #v
  if n < 128 then return "\4" .. string_char(n) .. v end
  if n < 256 then return "\4\129" .. string_char(n) .. v end
  return "\4\130" .. string_char(floor(n / 256), n % 256) .. v
end

local function curve_of(params)
  if type(params) ~= "string" then return nil end
  local ok, curve = pcall(ecdh.get_curve_by_deroid, params)
  return ok and curve or nil
end

local function ec_pair(pub, priv)
  local params = pub[CKA.EC_PARAMS] or priv[CKA.EC_PARAMS]
  if params == nil then
    logv("generate_key_pair(): no curve specified")
    return CKR.TEMPLATE_INCOMPLETE
  end
  local curve = curve_of(params)
  if not curve then
    logv("generate_key_pair(): curve not supported")
    return CKR.DOMAIN_PARAMS_INVALID
  end
  local d, Q = curve.g:make_keypair()
  local public = { [CKA.EC_PARAMS] = params, [CKA.EC_POINT] = octet_string(Q:encode_point(true)) }
  local private = { [CKA.EC_PARAMS] = params, [CKA.VALUE] = ecdh.trim_pad_bn(bytes_of(d), curve.keysize) }
  return CKR.OK, pair_key(pub, PUBLIC_CLASS, CKK.EC, public), pair_key(priv, PRIVATE_CLASS, CKK.EC, private)
end

local PAIR_GENERATORS = { [CKM.RSA_PKCS_KEY_PAIR_GEN] = rsa_pair, [CKM.EC_KEY_PAIR_GEN] = ec_pair }

function token_session:generate_key_pair(mechanism, pub, priv)
  local m = type(mechanism) == "table" and mechanism.mechanism or mechanism
  local gen = PAIR_GENERATORS[m]
  if not gen then
    logv("generate_key_pair(): unsupported mechanism:", tostring(m))
    return CKR.MECHANISM_INVALID
  end
  local rv, public, private = gen(pub or {}, priv or {})
  if rv ~= CKR.OK then return rv end
  if not public or not private then
    logv("generate_key_pair(): template class or key type inconsistent")
    return CKR.TEMPLATE_INCONSISTENT
  end
  local _, hpub = self:create_object(public, m)
  local _, hpriv = self:create_object(private, m)
  logf("generate_key_pair(): returning public=%d, private=%d", hpub, hpriv)
  return CKR.OK, hpub, hpriv
end

-- The private key of a signature or decipherment: the object, or an rv.
local function private_key(self, h, key_type, what)
  local o = h ~= nil and store(self).objects[h] or nil
  if not o then
    logv(what .. "(): specified handle invalid: " .. tostring(h))
    return CKR.OBJECT_HANDLE_INVALID
  end
  if o[CKA.CLASS] ~= PRIVATE_CLASS or (key_type and o[CKA.KEY_TYPE] ~= eCK.ULONG(key_type)) then
    logv(what .. "(): ERROR: not a matching private key object!")
    return CKR.KEY_TYPE_INCONSISTENT
  end
  return CKR.OK, o
end

local function rsa_parts(o)
  local n, d = o[CKA.MODULUS], o[CKA.PRIVATE_EXPONENT]
  if type(n) ~= "string" or type(d) ~= "string" then return nil end
  n = n:gsub("^%z+", "")
  return bignum.create(n, true), bignum.create(d, true), #n
end

-- RFC 6979 is not needed: k comes from the sm library's generator, fresh per signature.
local function ecdsa_sign(curve, d, hash)
  local n = curve.n
  local e = bignum.create(ecdh.trunk_to_curve_order(curve, hash), true)
  local zero = bignum.create(0)
  while true do
    local k, R = curve.g:make_keypair()
    local r = bignum.mod(R.x, n)
    if not (r == zero) then
      local s = bignum.mod(bignum.invmod(k, n) * bignum.mod(e + r * d, n), n)
      if not (s == zero) then
        return ecdh.trim_pad_bn(bytes_of(r), curve.keysize) .. ecdh.trim_pad_bn(bytes_of(s), curve.keysize)
      end
    end
  end
end

function token_session:sign_buffer(hKey, mechanism, data, space)
  local m = type(mechanism) == "table" and mechanism.mechanism or nil
  logv("sign_buffer(): key:", tostring(hKey), "mechanism:", tostring(m), "space:", tostring(space))
  data = data or ""
  if m == CKM.RSA_PKCS then
    local rv, o = private_key(self, hKey, CKK.RSA, "sign_buffer")
    if rv ~= CKR.OK then return rv end
    local N, D, k = rsa_parts(o)
    if not N then return CKR.KEY_TYPE_INCONSISTENT end
    if #data > k - 11 then return CKR.DATA_LEN_RANGE end
    if space == nil then return CKR.OK, k end
    return CKR.OK, rsa.encrypt(data, N, nil, D)
  elseif m == CKM.ECDSA then
    local rv, o = private_key(self, hKey, CKK.EC, "sign_buffer")
    if rv ~= CKR.OK then return rv end
    local curve = curve_of(o[CKA.EC_PARAMS])
    if not curve or type(o[CKA.VALUE]) ~= "string" then return CKR.KEY_TYPE_INCONSISTENT end
    if space == nil then return CKR.OK, 2 * curve.keysize end
    return CKR.OK, ecdsa_sign(curve, bignum.create(o[CKA.VALUE], true), data)
  end
  logv("sign_buffer(): unsupported mechanism:", tostring(m))
  return CKR.MECHANISM_INVALID
end

-- PKCS #1 v1.5 decipherment with a session RSA key.
local function rsa_decrypt(self, hKey, data, space)
  local rv, o = private_key(self, hKey, CKK.RSA, "decrypt_buffer")
  if rv ~= CKR.OK then return rv end
  local N, D, k = rsa_parts(o)
  if not N then return CKR.KEY_TYPE_INCONSISTENT end
  if #data ~= k then return CKR.ENCRYPTED_DATA_LEN_RANGE end
  if not (bignum.create(data, true) < N) then return CKR.ENCRYPTED_DATA_INVALID end
  if space == nil then return CKR.OK, k end
  local block = rsa.decrypt_raw(data, N, nil, D)
  -- block type 2 with at least 8 bytes of padding
  local out = string_byte(block, 2) == 2 and rsa.pkcs1_unpad(block) or nil
  if out == nil or #out > k - 11 then return CKR.ENCRYPTED_DATA_INVALID end
  return CKR.OK, out
end

-- PKCS #5 padding removal that checks every pad byte.
local function unpad(data)
  local n = string_byte(data, -1)
  if not n or n < 1 or n > BLOCK or n > #data then return nil end
  if data:sub(-n) ~= string_rep(string_char(n), n) then return nil end
  return data:sub(1, #data - n)
end

local AES_MODES = { [CKM.AES_ECB] = "ECB", [CKM.AES_CBC] = "CBC", [CKM.AES_CBC_PAD] = "CBC_PAD" }

local function aes_buffer(self, enc, hKey, mechanism, data, space)
  local fn = enc and "encrypt_buffer_aes" or "decrypt_buffer_aes"
  local m = mechanism.mechanism
  local mode = AES_MODES[m]
  local param = mechanism.parameter
  logv(fn .. "(): key:", tostring(hKey), "space:", tostring(space), "mechanism:", tostring(m),
    "parameter length:", tostring(type(param) == "string" and #param or nil))
  local o = hKey ~= nil and store(self).objects[hKey] or nil
  if not o then
    logv(fn .. "(): specified handle invalid: " .. tostring(hKey))
    return CKR.OBJECT_HANDLE_INVALID
  end
  if o[CKA.CLASS] ~= eCK.ULONG(CKO.SECRET_KEY) then
    logv(fn .. "(): ERROR: not SECRET_KEY object!")
    return CKR.KEY_TYPE_INCONSISTENT
  end
  if o[CKA.KEY_TYPE] ~= eCK.ULONG(CKK.AES) then
    logv(fn .. "(): ERROR: not a AES key object!")
    return CKR.KEY_TYPE_INCONSISTENT
  end
  local key = o[CKA.VALUE]
  if type(key) ~= "string" or (#key ~= 16 and #key ~= 24 and #key ~= 32) then return CKR.KEY_SIZE_RANGE end
  local iv
  if mode ~= "ECB" then
    if type(param) ~= "string" or #param < BLOCK then
      logv(fn .. "(): invalid IV specified")
      return CKR.MECHANISM_PARAM_INVALID
    end
    iv = param:sub(1, BLOCK)
  end
  data = data or ""
  if enc and mode == "CBC_PAD" then data = aes.pkcs5_padding2(BLOCK, data) end
  if #data % BLOCK ~= 0 or (not enc and mode == "CBC_PAD" and #data == 0) then
    return enc and CKR.DATA_LEN_RANGE or CKR.ENCRYPTED_DATA_LEN_RANGE
  end
  if space == nil then
    local n = BLOCK * floor((#data + 31) / BLOCK)
    logv(fn .. "(): returning (guessed) " .. (enc and "encrypted" or "decrypted") .. " data length:", n)
    return CKR.OK, n
  end
  local out, next_iv
  if mode == "ECB" then
    out = aes.AES_ECB(key, data, enc)
  else
    out, next_iv = aes.AES_CBC2(key, data, enc, iv)
  end
  if not enc and mode == "CBC_PAD" then
    out = unpad(out)
    if not out then return CKR.ENCRYPTED_DATA_INVALID end
  end
  if enc then logv(fn .. "(): encrypted length:", #out) end
  collectgarbage("collect")
  return CKR.OK, out, next_iv
end

local function aes_dispatch(enc)
  return function(self, hKey, mechanism, data, space)
    local m = type(mechanism) == "table" and mechanism.mechanism or nil
    if not AES_MODES[m] then return CKR.MECHANISM_INVALID end
    return aes_buffer(self, enc, hKey, mechanism, data, space)
  end
end
token_session.encrypt_buffer = aes_dispatch(true)
local aes_decrypt = aes_dispatch(false)

function token_session:decrypt_buffer(hKey, mechanism, data, space)
  if type(mechanism) == "table" and mechanism.mechanism == CKM.RSA_PKCS then
    return rsa_decrypt(self, hKey, data or "", space)
  end
  return aes_decrypt(self, hKey, mechanism, data, space)
end

return token_session
