--- Fake token: every token method of the driver interface (see
-- pkcs11/driver_contract.lua), with objects, PINs, mechanisms, software keys,
-- call recording and injectable results. The reference token for engine,
-- minidriver and token-interface specs.
--
-- Crypto is a deterministic stand-in (no big-number library yet): a signature is
-- an HMAC-SHA256 keyed with the key's secret over the mechanism number and the data,
-- stretched to the key's signature length (fake.signature); "RSA" decryption undoes
-- fake.seal (a PKCS#1 v1.5 type-2 block masked with the key's stream); secret keys
-- use a keyed stream in CFB shape whose last block is the IV of the next part.
--
-- Real-key mode: keys handed in as hexadecimal parts (fake.standard { keys = ... },
-- add_rsa_pair { key = ... }, add_ec_pair { key = ... }, add_secret_key { real = true })
-- sign, decrypt and cipher for real, so that outside oracles can check the results:
-- RSA over bignum (CRT when the primes are given) with the rsa paddings, ECDSA over
-- ecdhlib (r || s), AES CBC over sm. OAEP comes back as the raw block, as from a card
-- that leaves the decoding to the host.
--
-- Usage:
--   local fake = require "pkcs11.testing.fake_token"
--   local token = fake.new { user_pin = "1234" }          -- fake.Token class
--   local pub, priv = token:add_rsa_pair { id = "\1", label = "auth", bits = 1024 }
--   token:answer("get_info", CKR.GENERAL_ERROR)            -- next call answers that
--   token:raise("get_attribute_value", "card fell out")    -- next call raises
--   local cls = fake.class { without = { "create_object" } } -- a class lacking methods
--
-- Dependencies: the p11 library (CKA, CKF, CKK, CKM, CKO, CKR, CKU, eCK), bin, md.
local fake = {}

local byte, char, concat, floor = string.byte, string.char, table.concat, math.floor
local error, ipairs, pairs, select, setmetatable, type, unpack =
  error, ipairs, pairs, select, setmetatable, type, unpack

-- ---- byte helpers ----------------------------------------------------------------

local function bxor(a, b)
  local r, bit = 0, 1
  while a > 0 or b > 0 do
    local x, y = a % 2, b % 2
    if x ~= y then r = r + bit end
    a, b, bit = (a - x) / 2, (b - y) / 2, bit * 2
  end
  return r
end

local function xor_bytes(s, k)
  local out = {}
  for i = 1, #s do out[i] = char(bxor(byte(s, i), byte(k, i))) end
  return concat(out)
end

local function sha256(s)
  local c = md.sha256()
  c:update(s)
  return c:final()
end

--- HMAC-SHA256 (RFC 2104).
function fake.hmac(key, msg)
  if #key > 64 then key = sha256(key) end
  key = key .. string.rep("\0", 64 - #key)
  local ipad, opad = {}, {}
  for i = 1, 64 do
    ipad[i] = char(bxor(byte(key, i), 0x36))
    opad[i] = char(bxor(byte(key, i), 0x5C))
  end
  return sha256(concat(opad) .. sha256(concat(ipad) .. msg))
end

--- n bytes from a seed: SHA-256 of seed and a counter, block after block.
function fake.stretch(seed, n)
  local out, i = {}, 0
  while #concat(out) < n do
    out[#out + 1] = sha256(seed .. eCK.ULONG(i))
    i = i + 1
  end
  return concat(out):sub(1, n)
end

--- The 4-byte little-endian script form of a CK_ULONG, read back.
function fake.ulong(s)
  if type(s) ~= "string" or #s ~= 4 then return nil end
  local a, b, c, d = byte(s, 1, 4)
  return a + b * 256 + c * 65536 + d * 16777216
end

local TRUE, FALSE = eCK.BBOOL(true), eCK.BBOOL(false)

local function unhex(h)
  if h == nil then return nil end
  h = h:gsub("%s", "")
  if #h % 2 == 1 then h = "0" .. h end
  return (h:gsub("%x%x", function(x) return char(tonumber(x, 16)) end))
end
fake.unhex = unhex

-- ---- the stand-in crypto ----------------------------------------------------------

--- The signature a key with `secret` makes over `data` with `mechanism`.
function fake.signature(secret, mechanism, data, len)
  return fake.stretch(fake.hmac(secret, eCK.ULONG(mechanism) .. data), len)
end

--- Keyed stream over 16-byte blocks; returns the output and the next IV.
function fake.stream(secret, iv, data, decrypt)
  local out, prev = {}, iv
  for i = 1, #data, 16 do
    local block = data:sub(i, i + 15)
    local o = xor_bytes(block, sha256(secret .. prev))
    out[#out + 1] = o
    prev = decrypt and block or o
  end
  return concat(out), prev
end

local RSA_SIGN = {}
local EC_SIGN = {}

local function init_mechanism_kinds()
  for _, m in ipairs({ "RSA_PKCS", "RSA_X_509", "RSA_PKCS_PSS", "SHA1_RSA_PKCS", "SHA256_RSA_PKCS",
      "SHA384_RSA_PKCS", "SHA512_RSA_PKCS", "SHA1_RSA_PKCS_PSS", "SHA256_RSA_PKCS_PSS",
      "SHA384_RSA_PKCS_PSS", "SHA512_RSA_PKCS_PSS", "SHA224_RSA_PKCS_PSS" }) do
    RSA_SIGN[CKM[m]] = true
  end
  for _, m in ipairs({ "ECDSA", "ECDSA_SHA1", "ECDSA_SHA256", "ECDSA_SHA384", "ECDSA_SHA512" }) do
    if CKM[m] then EC_SIGN[CKM[m]] = true end
  end
end
init_mechanism_kinds()

-- ---- the real crypto (real-key mode) ----------------------------------------------------

local real = {}
fake.real = real

local function bn(bytes) return bignum.create(bytes, true) end
local function raw(n) return bignum.add(n, "", true) end  -- minimal big-endian bytes
local function left_pad(s, n) return string.rep("\0", n - #s) .. s end

--- The bignum form of an RSA key given as hexadecimal parts {n, e, d[, p, q, dp, dq, qinv]}.
function real.rsa_key(parts)
  local n = unhex(parts.n):gsub("^%z+", "")
  local key = { k = #n, n = n, e = unhex(parts.e or "010001"), N = bn(n), D = bn(unhex(parts.d)) }
  if parts.p and parts.q and parts.dp and parts.dq and parts.qinv then
    key.P, key.Q = bn(unhex(parts.p)), bn(unhex(parts.q))
    key.DP, key.DQ, key.QI = bn(unhex(parts.dp)), bn(unhex(parts.dq)), bn(unhex(parts.qinv))
  end
  return key
end

--- The private operation on a k-byte block below the modulus.
function real.rsa_private(key, block)
  if not key.P then return left_pad(bignum.powmod(block, key.D, key.N, true), key.k) end
  local c = bn(block)
  local m1 = bignum.powmod(c, key.DP, key.P)
  local m2 = bignum.powmod(c, key.DQ, key.Q)
  local h = bignum.mod(key.QI * bignum.mod(m1 - m2, key.P), key.P)
  return left_pad(raw(m2 + h * key.Q), key.k)
end

local function below_modulus(key, block) return bn(block) < key.N end

function real.rsa_sign(key, mechanism, data)
  local k = key.k
  if mechanism == CKM.RSA_PKCS then
    if #data > k - 11 then return CKR.DATA_LEN_RANGE end
    return CKR.OK, real.rsa_private(key, "\0\1" .. string.rep("\255", k - 3 - #data) .. "\0" .. data)
  end
  -- RSA_X_509, and PSS as the block the host encoded
  if #data > k then return CKR.DATA_LEN_RANGE end
  local block = left_pad(data, k)
  if not below_modulus(key, block) then return CKR.DATA_LEN_RANGE end
  return CKR.OK, real.rsa_private(key, block)
end

function real.rsa_decrypt(key, mechanism, data)
  local k = key.k
  if #data ~= k then return CKR.ENCRYPTED_DATA_LEN_RANGE end
  if not below_modulus(key, data) then return CKR.ENCRYPTED_DATA_INVALID end
  local block = real.rsa_private(key, data)
  if mechanism ~= CKM.RSA_PKCS then return CKR.OK, block end
  local sep = block:find("\0", 3, true)
  if block:sub(1, 2) ~= "\0\2" or not sep or sep < 11 then return CKR.ENCRYPTED_DATA_INVALID end
  return CKR.OK, block:sub(sep + 1)
end

--- An EC key {d, params, point} (hexadecimal) on a curve ecdhlib knows.
function real.ec_key(parts)
  local ecdh = require "ecdhlib"
  local params = unhex(parts.params)
  local curve = ecdh.get_curve_by_deroid(params)
  assert(curve, "fake token: unknown curve")
  return { curve = curve, params = params, point = unhex(parts.point), D = bn(unhex(parts.d)) }
end

-- ECDSA (SEC 1) over the hash `data`, as r || s of the curve's size each.
function real.ecdsa_sign(key, data)
  local ecdh = require "ecdhlib"
  local c = key.curve
  local n, ks = c.n, c.keysize
  local e = bn(ecdh.trunk_to_curve_order(c, data))
  local one = bignum.create(1)
  while true do
    local k = bn(sm.gen_random(ks))
    if not (k < one) and k < n then
      local r = bignum.mod(c.g:scalar_mult(k).x, n)
      local s = bignum.mod(bignum.invmod(k, n) * (e + r * key.D), n)
      if not (r < one) and not (s < one) then
        return CKR.OK, ecdh.trim_pad_bn(raw(r), ks) .. ecdh.trim_pad_bn(raw(s), ks)
      end
    end
  end
end

--- AES CBC without padding; returns the output and the next IV.
function real.aes_cbc(value, iv, data, decrypt)
  if #data == 0 then return "", iv end
  if decrypt then return sm.aes_dec_cbc(value, data, iv, true), data:sub(-16) end
  local out = sm.aes_enc_cbc(value, data, iv, true)
  return out, out:sub(-16)
end

-- ---- defaults -----------------------------------------------------------------------

local function mech(min, max, flags) return { ulMinKeySize = min, ulMaxKeySize = max, flags = flags } end

--- The default mechanism table (a fresh one per call, so tests may change it).
function fake.mechanisms()
  return {
    [CKM.RSA_PKCS_KEY_PAIR_GEN] = mech(1024, 4096, CKF.HW + CKF.GENERATE_KEY_PAIR),
    [CKM.RSA_PKCS] = mech(1024, 4096, CKF.HW + CKF.SIGN + CKF.DECRYPT),
    [CKM.RSA_X_509] = mech(1024, 4096, CKF.HW + CKF.SIGN + CKF.DECRYPT),
    [CKM.RSA_PKCS_OAEP] = mech(1024, 4096, CKF.HW + CKF.DECRYPT),
    [CKM.RSA_PKCS_PSS] = mech(1024, 4096, CKF.HW + CKF.SIGN),
    [CKM.EC_KEY_PAIR_GEN] = mech(256, 384, CKF.HW + CKF.GENERATE_KEY_PAIR),
    [CKM.ECDSA] = mech(256, 384, CKF.HW + CKF.SIGN),
    [CKM.ECDH1_DERIVE] = mech(256, 384, CKF.HW + CKF.DERIVE),
    [CKM.AES_KEY_GEN] = mech(16, 32, CKF.HW + CKF.GENERATE),
    [CKM.AES_CBC] = mech(16, 32, CKF.HW + CKF.ENCRYPT + CKF.DECRYPT),
    [CKM.SHA256_HMAC] = mech(16, 64, CKF.HW + CKF.SIGN + CKF.VERIFY),
  }
end

local SENSITIVE = {}
for _, a in ipairs({ "VALUE", "PRIVATE_EXPONENT", "PRIME_1", "PRIME_2", "EXPONENT_1", "EXPONENT_2",
    "COEFFICIENT" }) do
  SENSITIVE[CKA[a]] = true
end

-- ---- the class ------------------------------------------------------------------------

local Token = { name = "fake token", read_cache_version_max_size = 128,
  capabilities = { change_pin1 = true, change_pin2 = true } }
Token.__index = Token
fake.Token = Token

local function pack(...) return { n = select("#", ...), ... } end

--- The call log keeps the last fake.calls_kept calls (at most twice as many between
-- trims), so that a long run costs the same per call as a short one.
fake.calls_kept = 1000

--- Records one call ({name, depth, args}) in the token's call log.
function fake.record(token, name, ...)
  local calls = token.calls
  local n = #calls
  local keep = fake.calls_kept
  if n >= 2 * keep then
    -- Dropping the older half at once keeps the cost per call constant.
    local recent = {}
    for i = 1, keep do recent[i] = calls[n - keep + i] end
    calls, n = recent, keep
    token.calls = recent
  end
  calls[n + 1] = { name = name, depth = token.depth, args = pack(...) }
end

-- Every interface method records its call, then answers an injected result if one
-- is pending, else does its work.
local function def(name, fn)
  Token[name] = function(self, ...)
    fake.record(self, name, ...)
    local inj = self.injected[name]
    if inj then
      if inj.times ~= true then
        inj.times = inj.times - 1
        if inj.times <= 0 then self.injected[name] = nil end
      end
      if inj.raise then error(inj.raise, 0) end
      return unpack(inj.results, 1, inj.results.n)
    end
    return fn(self, ...)
  end
end

-- Answers with the value, its length for a size query (space nil), or
-- CKR_BUFFER_TOO_SMALL and the length when it does not fit; `...` follow the value.
local function sized(self, value, space, ...)
  if space == nil then
    if self.sign_on_size_query then return CKR.OK, value end
    return CKR.OK, #value
  end
  if space < #value then return CKR.BUFFER_TOO_SMALL, #value end
  return CKR.OK, value, ...
end

local function pin_check(p, pin, min, max)
  if p.tries == 0 then return CKR.PIN_LOCKED end
  if type(pin) ~= "string" or #pin < min or #pin > max then return CKR.PIN_LEN_RANGE end
  if pin ~= p.value then
    p.tries = p.tries - 1
    return CKR.PIN_INCORRECT
  end
  p.tries = p.max
  return CKR.OK
end

local function pin_set(self, p, new)
  if type(new) ~= "string" or #new < self.min_len or #new > self.max_len then return CKR.PIN_LEN_RANGE end
  p.value, p.tries = new, p.max
  return CKR.OK
end

local function matches(attrs, dict)
  for t, v in pairs(dict or {}) do
    if attrs[t] == nil or (type(v) == "string" and attrs[t] ~= v) then return false end
  end
  return true
end

local function allowed(self, mechanism, flag)
  if self.mechanisms.p11wrap then return true end
  local m = self.mechanisms[mechanism]
  return m ~= nil and m.flags[flag]
end

def("valid", function(self) return self.present end)
def("begin_transaction", function(self)
  self.depth = self.depth + 1
  self.transactions = self.transactions + 1
end)
def("end_transaction", function(self)
  if self.depth == 0 then
    self.unbalanced = self.unbalanced + 1
  else
    self.depth = self.depth - 1
  end
end)

local function pin_flags(p, low, final, locked)
  if p.tries == 0 then return locked end
  if p.tries == 1 then return low + final end
  if p.tries < p.max then return low end
  return bin.flags(0)
end

def("get_info", function(self)
  local user, so = self.pins.user, self.pins.so
  local flags = CKF.RNG + CKF.LOGIN_REQUIRED + CKF.USER_PIN_INITIALIZED + CKF.TOKEN_INITIALIZED
    + pin_flags(user, CKF.USER_PIN_COUNT_LOW, CKF.USER_PIN_FINAL_TRY, CKF.USER_PIN_LOCKED)
    + pin_flags(so, CKF.SO_PIN_COUNT_LOW, CKF.SO_PIN_FINAL_TRY, CKF.SO_PIN_LOCKED)
  if self.protected_path then flags = flags + CKF.PROTECTED_AUTHENTICATION_PATH end
  if self.write_protected then flags = flags + CKF.WRITE_PROTECTED end
  return {
    label = self.label, manufacturerID = "Fake maker", model = "Fake model", serialNumber = self.serial,
    flags = flags, ulMaxSessionCount = 0, ulSessionCount = -1, ulMaxRwSessionCount = 0,
    ulRwSessionCount = -1, ulMaxPinLen = self.max_len, ulMinPinLen = self.min_len,
    ulTotalPublicMemory = -1, ulFreePublicMemory = -1, ulTotalPrivateMemory = -1,
    ulFreePrivateMemory = -1, hardwareVersion = { major = 1, minor = 0 },
    firmwareVersion = { major = 2, minor = 1 }, utcTime = "",
    pinRetry = user.tries, pinRetryMax = user.max, pukRetry = self.pins.puk.tries,
    pukRetryMax = self.pins.puk.max, pinMinLen = self.min_len, pinMaxLen = self.max_len,
    supportsPinpolicy = false, has_pss_qscd = false, has_fp_hardware = false, maxFingerprints = 0,
  }
end)
def("get_mechanisms", function(self) return self.mechanisms end)
def("flush_cache", function(self)
  local changed = self.changed
  self.changed = false
  return changed
end)

-- ---- PINs ------------------------------------------------------------------------------

def("verify_pin", function(self, pin, user_type)
  if user_type ~= CKU.USER and user_type ~= CKU.SO and user_type ~= CKU.CONTEXT_SPECIFIC then
    return CKR.USER_TYPE_INVALID
  end
  if user_type == CKU.CONTEXT_SPECIFIC and self.logged_in ~= CKU.USER then return CKR.USER_NOT_LOGGED_IN end
  if pin == nil then  -- protected authentication path: what the reader's pad delivers
    if not self.protected_path then return CKR.ARGUMENTS_BAD end
    pin = self.pinpad_entry
    if pin == nil then return CKR.FUNCTION_CANCELED end
  end
  local rv = pin_check(user_type == CKU.SO and self.pins.so or self.pins.user, pin, self.min_len, self.max_len)
  if rv == CKR.OK then
    if user_type == CKU.CONTEXT_SPECIFIC then self.context_ok = true else self.logged_in = user_type end
  end
  return rv
end)
def("unverify_pin", function(self)
  self.logged_in, self.context_ok = nil, false
end)
def("change_pin", function(self, old, new)
  local p = self.logged_in == CKU.SO and self.pins.so or self.pins.user
  local rv = pin_check(p, old, self.min_len, self.max_len)
  if rv ~= CKR.OK then return rv end
  return pin_set(self, p, new)
end)
def("reset_pin", function(self, new)
  if self.logged_in ~= CKU.SO then return CKR.USER_NOT_LOGGED_IN end
  return pin_set(self, self.pins.user, new)
end)
def("change_pin1", function(self, old, new)
  local rv = pin_check(self.pins.user, old, self.min_len, self.max_len)
  if rv ~= CKR.OK then return rv end
  return pin_set(self, self.pins.user, new)
end)
def("change_pin2", function(self, old, new)
  local rv = pin_check(self.pins.pin2, old, self.min_len, self.max_len)
  if rv ~= CKR.OK then return rv end
  return pin_set(self, self.pins.pin2, new)
end)
def("reset_pin2", function(self, puk, pin)
  local rv = pin_check(self.pins.puk, puk, self.min_len, #self.pins.puk.value)
  if rv ~= CKR.OK then return rv end
  return pin_set(self, self.pins.user, pin)
end)
def("set_label", function(self, pin, label)
  if pin ~= self.pins.so.value then error("set_label: SO PIN incorrect", 0) end
  self.label = label
end)
def("set_param", function(self, name, value)
  if type(name) ~= "string" then return CKR.ARGUMENTS_BAD end
  self.params[name] = value
  return CKR.OK
end)
def("get_param", function(self, name)
  local v = self.params[name]
  if v == nil then return CKR.ARGUMENTS_BAD end
  return CKR.OK, v
end)

-- ---- objects ---------------------------------------------------------------------------

--- Adds an object (attribute dictionary, copied) and returns its internal handle.
-- `secret` is the key material the stand-in crypto uses; `kind` "rsa", "ec" or "secret".
function Token:add_object(dict, secret, kind, siglen, real_key)
  local attrs = {}
  for t, v in pairs(dict) do attrs[t] = v end
  local h = self.next_handle
  self.next_handle = h + 1
  self.objects[h] = { attrs = attrs, secret = secret, kind = kind, siglen = siglen, real = real_key }
  return h
end

local function key_attrs(class, key_type, opts, extra)
  local a = { [CKA.CLASS] = eCK.ULONG(class), [CKA.KEY_TYPE] = eCK.ULONG(key_type), [CKA.TOKEN] = TRUE,
    [CKA.ID] = opts.id or "\1", [CKA.LABEL] = opts.label or "key" }
  for t, v in pairs(extra) do a[t] = v end
  for t, v in pairs(opts.attrs or {}) do a[t] = v end
  return a
end

--- An RSA key pair ({id, label, bits, attrs, key}); returns the public and private
-- handles. With `key` (hexadecimal parts, see real.rsa_key) the pair is that real key.
function Token:add_rsa_pair(opts)
  opts = opts or {}
  local bytes = floor((opts.bits or 1024) / 8)
  local secret = self:material("rsa", 32)
  local modulus = "\192" .. fake.stretch(secret .. "n", bytes - 1)
  local exponent, private_exponent = "\1\0\1", fake.stretch(secret .. "d", bytes)
  local rk = opts.key and real.rsa_key(opts.key)
  if rk then
    bytes, modulus, exponent, private_exponent = rk.k, rk.n, rk.e, raw(rk.D)
  end
  local common = { [CKA.MODULUS] = modulus, [CKA.MODULUS_BITS] = eCK.ULONG(bytes * 8),
    [CKA.PUBLIC_EXPONENT] = exponent }
  common[CKA.VERIFY], common[CKA.ENCRYPT] = TRUE, TRUE
  local priv_extra = { [CKA.PRIVATE] = TRUE, [CKA.SENSITIVE] = TRUE, [CKA.SIGN] = TRUE,
    [CKA.DECRYPT] = TRUE, [CKA.PRIVATE_EXPONENT] = private_exponent }
  for t, v in pairs(common) do priv_extra[t] = priv_extra[t] or v end
  priv_extra[CKA.VERIFY], priv_extra[CKA.ENCRYPT] = nil, nil
  local pub = self:add_object(key_attrs(CKO.PUBLIC_KEY, CKK.RSA, opts, common), secret, "rsa", bytes, rk)
  local priv = self:add_object(key_attrs(CKO.PRIVATE_KEY, CKK.RSA, opts, priv_extra), secret, "rsa", bytes, rk)
  return pub, priv
end

--- An EC key pair on P-256 ({id, label, attrs, key}); returns the public and private
-- handles. With `key` ({d, params, point} in hexadecimal; the point as DER OCTET STRING
-- or bare) the pair is that real key.
function Token:add_ec_pair(opts)
  opts = opts or {}
  local secret = self:material("ec", 32)
  local params = opts.params or "\6\8\42\134\72\206\61\3\1\7"  -- prime256v1
  local point = "\4\65\4" .. fake.stretch(secret .. "q", 64)
  local value, siglen = secret, 64
  local ek = opts.key and real.ec_key(opts.key)
  if ek then
    params, value, siglen = ek.params, raw(ek.D), 2 * ek.curve.keysize
    point = ek.point
    if #point == siglen + 1 then point = "\4" .. char(#point) .. point end
  end
  local pub = self:add_object(key_attrs(CKO.PUBLIC_KEY, CKK.EC, opts,
    { [CKA.EC_PARAMS] = params, [CKA.EC_POINT] = point, [CKA.VERIFY] = TRUE }), secret, "ec", siglen, ek)
  local priv = self:add_object(key_attrs(CKO.PRIVATE_KEY, CKK.EC, opts,
    { [CKA.EC_PARAMS] = params, [CKA.PRIVATE] = TRUE, [CKA.SENSITIVE] = TRUE, [CKA.SIGN] = TRUE,
      [CKA.DERIVE] = TRUE, [CKA.VALUE] = value }), secret, "ec", siglen, ek)
  return pub, priv
end

--- A secret key ({key_type = CKK.AES, value = bytes or len = n, id, label, attrs,
-- real}); a `real` AES key ciphers with AES itself.
function Token:add_secret_key(opts)
  opts = opts or {}
  local value = opts.value or self:material("secret", opts.len or 16)
  return self:add_object(key_attrs(CKO.SECRET_KEY, opts.key_type or CKK.AES, opts,
    { [CKA.VALUE] = value, [CKA.VALUE_LEN] = eCK.ULONG(#value), [CKA.PRIVATE] = TRUE,
      [CKA.SENSITIVE] = TRUE, [CKA.ENCRYPT] = TRUE, [CKA.DECRYPT] = TRUE, [CKA.SIGN] = TRUE,
      [CKA.VERIFY] = TRUE }), value, "secret", 32, opts.real and { aes = value } or nil)
end

--- Deterministic key material, fresh per call.
function Token:material(what, n)
  self.seed = self.seed + 1
  return fake.stretch(self.serial .. what .. eCK.ULONG(self.seed), n)
end

def("get_item", function(self, search, show_private, dict)
  for h = (search.last or 0) + 1, self.next_handle - 1 do
    local o = self.objects[h]
    if o and (show_private or o.attrs[CKA.PRIVATE] ~= TRUE) and matches(o.attrs, dict) then
      search.last = h
      return h
    end
  end
  search.last = self.next_handle
  return 0
end)
def("get_attribute_value", function(self, h, t, only_size)
  local o = self.objects[h]
  if not o then return CKR.OBJECT_HANDLE_INVALID end
  local v = o.attrs[t]
  if v == nil then return CKR.ATTRIBUTE_TYPE_INVALID end
  if SENSITIVE[t] and o.attrs[CKA.SENSITIVE] == TRUE then return CKR.ATTRIBUTE_SENSITIVE end
  if only_size then return CKR.OK, #v end
  return CKR.OK, v
end)
def("get_object_size", function(self, h)
  local o = self.objects[h]
  if not o then return CKR.OBJECT_HANDLE_INVALID end
  local n = 0
  for _, v in pairs(o.attrs) do n = n + #v end
  return CKR.OK, n
end)
def("create_object", function(self, dict)
  if self.write_protected then return CKR.TOKEN_WRITE_PROTECTED end
  if dict[CKA.CLASS] == nil then return CKR.TEMPLATE_INCOMPLETE end
  if dict[CKA.PRIVATE] == TRUE and self.logged_in ~= CKU.USER then return CKR.USER_NOT_LOGGED_IN end
  local value = dict[CKA.VALUE]
  local class = fake.ulong(dict[CKA.CLASS])
  local secret = (class == CKO.SECRET_KEY or class == CKO.PRIVATE_KEY) and value or nil
  return CKR.OK, self:add_object(dict, secret, secret and "secret" or nil, 32)
end)
def("destroy_object", function(self, h)
  if self.write_protected then return CKR.TOKEN_WRITE_PROTECTED end
  if not self.objects[h] then return CKR.OBJECT_HANDLE_INVALID end
  self.objects[h] = nil
  return CKR.OK
end)
def("set_attribute_value", function(self, h, dict)
  local o = self.objects[h]
  if not o then return CKR.OBJECT_HANDLE_INVALID end
  if self.write_protected then return CKR.TOKEN_WRITE_PROTECTED end
  for _, t in ipairs({ CKA.CLASS, CKA.KEY_TYPE }) do
    if dict[t] ~= nil and dict[t] ~= o.attrs[t] then return CKR.ATTRIBUTE_READ_ONLY end
  end
  for t, v in pairs(dict) do o.attrs[t] = v end
  return CKR.OK
end)

-- ---- key generation and derivation ----------------------------------------------------------

def("generate_key", function(self, m, dict)
  local key_type = ({ [CKM.AES_KEY_GEN] = CKK.AES, [CKM.GENERIC_SECRET_KEY_GEN] = CKK.GENERIC_SECRET })[m.mechanism]
  if not key_type then return CKR.MECHANISM_INVALID end
  local len = fake.ulong(dict[CKA.VALUE_LEN]) or 16
  if key_type == CKK.AES and len ~= 16 and len ~= 24 and len ~= 32 then return CKR.KEY_SIZE_RANGE end
  return CKR.OK, self:add_secret_key({ key_type = key_type, len = len, id = dict[CKA.ID],
    label = dict[CKA.LABEL], attrs = dict })
end)
def("generate_key_pair", function(self, m, pub, priv)
  local opts = { id = priv[CKA.ID] or pub[CKA.ID], label = priv[CKA.LABEL] or pub[CKA.LABEL], attrs = priv }
  if m.mechanism == CKM.RSA_PKCS_KEY_PAIR_GEN then
    opts.bits = fake.ulong(pub[CKA.MODULUS_BITS]) or 1024
    local p, q = self:add_rsa_pair(opts)
    return CKR.OK, p, q
  elseif m.mechanism == CKM.EC_KEY_PAIR_GEN then
    if pub[CKA.EC_PARAMS] == nil then return CKR.TEMPLATE_INCOMPLETE end
    opts.params = pub[CKA.EC_PARAMS]
    local p, q = self:add_ec_pair(opts)
    return CKR.OK, p, q
  end
  return CKR.MECHANISM_INVALID
end)
def("derive_key", function(self, m, base, dict)
  local o = self.objects[base]
  if not o or not o.secret then return CKR.KEY_HANDLE_INVALID end
  if m.mechanism ~= CKM.ECDH1_DERIVE then return CKR.MECHANISM_INVALID end
  local len = fake.ulong(dict[CKA.VALUE_LEN]) or 32
  local value = fake.stretch(fake.hmac(o.secret, m.parameter or ""), len)
  return CKR.OK, self:add_secret_key({ key_type = CKK.GENERIC_SECRET, value = value, attrs = dict })
end)

-- ---- signing and ciphers ---------------------------------------------------------------------

local function usable_key(self, h)
  local o = self.objects[h]
  if not o or not o.secret then return nil, CKR.KEY_HANDLE_INVALID end
  if o.attrs[CKA.PRIVATE] == TRUE and self.logged_in ~= CKU.USER then return nil, CKR.USER_NOT_LOGGED_IN end
  return o
end

local function key_fits(o, mechanism)
  if RSA_SIGN[mechanism] or mechanism == CKM.RSA_PKCS_OAEP then return o.kind == "rsa" end
  if EC_SIGN[mechanism] or mechanism == CKM.ECDH1_DERIVE then return o.kind == "ec" end
  return o.kind == "secret"
end

def("sign_buffer", function(self, h, m, data, space)
  local o, rv = usable_key(self, h)
  if not o then return rv end
  if not allowed(self, m.mechanism, CKF.SIGN) then return CKR.MECHANISM_INVALID end
  if not key_fits(o, m.mechanism) then return CKR.KEY_TYPE_INCONSISTENT end
  if o.real and o.kind ~= "secret" then
    local rv2, out
    if o.kind == "rsa" then
      rv2, out = real.rsa_sign(o.real, m.mechanism, data)
    else
      rv2, out = real.ecdsa_sign(o.real, data)
    end
    if rv2 ~= CKR.OK then return rv2 end
    return sized(self, out, space)
  end
  return sized(self, fake.signature(o.secret, m.mechanism, data, o.siglen), space)
end)
def("verify_buffer", function(self, h, m, data)
  local o, rv = usable_key(self, h)
  if not o then return rv end
  if o.kind ~= "secret" then return CKR.KEY_FUNCTION_NOT_PERMITTED end
  return CKR.OK, fake.signature(o.secret, m.mechanism, data, o.siglen)
end)

local function secret_cipher(self, o, m, data, space, decrypt)
  if m.mechanism ~= CKM.AES_CBC then return CKR.MECHANISM_INVALID end
  if type(m.parameter) ~= "string" or #m.parameter ~= 16 then return CKR.MECHANISM_PARAM_INVALID end
  if #data % 16 ~= 0 then return decrypt and CKR.ENCRYPTED_DATA_LEN_RANGE or CKR.DATA_LEN_RANGE end
  local out, iv
  if o.real then
    out, iv = real.aes_cbc(o.real.aes, m.parameter, data, decrypt)
  else
    out, iv = fake.stream(o.secret, m.parameter, data, decrypt)
  end
  return sized(self, out, space, iv)
end

def("encrypt_buffer", function(self, h, m, data, space)
  local o, rv = usable_key(self, h)
  if not o then return rv end
  if o.kind ~= "secret" then return CKR.KEY_FUNCTION_NOT_PERMITTED end
  return secret_cipher(self, o, m, data, space, false)
end)
def("decrypt_buffer", function(self, h, m, data, space)
  local o, rv = usable_key(self, h)
  if not o then return rv end
  if not allowed(self, m.mechanism, CKF.DECRYPT) then return CKR.MECHANISM_INVALID end
  if o.kind == "secret" then return secret_cipher(self, o, m, data, space, true) end
  if o.kind ~= "rsa" then return CKR.KEY_TYPE_INCONSISTENT end
  if o.real then
    local rv2, out = real.rsa_decrypt(o.real, m.mechanism, data)
    if rv2 ~= CKR.OK then return rv2 end
    return sized(self, out, space)
  end
  if #data ~= o.siglen then return CKR.ENCRYPTED_DATA_LEN_RANGE end
  local block = xor_bytes(data, fake.stretch(o.secret .. "seal", o.siglen))
  if m.mechanism == CKM.RSA_X_509 or (m.mechanism == CKM.RSA_PKCS_OAEP and self.oaep_raw) then
    return sized(self, block, space)
  end
  local sep = block:find("\0", 3, true)
  if block:sub(1, 2) ~= "\0\2" or not sep or sep < 11 then return CKR.ENCRYPTED_DATA_INVALID end
  return sized(self, block:sub(sep + 1), space)
end)

--- What decrypt_buffer of the RSA key `h` (either half of the pair) turns into `msg`.
function Token:seal(h, msg)
  local o = self.objects[h]
  assert(o and o.kind == "rsa", "seal needs an RSA key")
  assert(#msg <= o.siglen - 11, "message too long for the key")
  local block = "\0\2" .. string.rep("\255", o.siglen - 3 - #msg) .. "\0" .. msg
  return xor_bytes(block, fake.stretch(o.secret .. "seal", o.siglen))
end

--- The signature sign_buffer of key `h` gives for `data` with `mechanism`.
function Token:signature_of(h, mechanism, data)
  local o = self.objects[h]
  return fake.signature(o.secret, mechanism, data, o.siglen)
end

-- ---- hardware features and the other fronts ---------------------------------------------------

def("read_cache_version", function(self) return self.cache_version end)
def("get_dual_pin", function(self) return self.dual_pin end)
def("set_dual_pin", function(self, v) self.dual_pin = v end)
def("get_product_infos", function(self) return { product = "Fake product", version = "1.0" } end)
def("get_special_ids", function(self)
  local ids = {}
  for h = 1, self.next_handle - 1 do
    local o = self.objects[h]
    if o and o.attrs[CKA.CLASS] == eCK.ULONG(CKO.PRIVATE_KEY) then ids[#ids + 1] = o.attrs[CKA.ID] end
  end
  return ids
end)
def("_delete_by_id", function(self, id)
  local found = false
  for h, o in pairs(self.objects) do
    if o.attrs[CKA.ID] == id then
      self.objects[h] = nil
      found = true
    end
  end
  return found and CKR.OK or CKR.OBJECT_HANDLE_INVALID
end)
def("_call_on_begin_transaction", function() end)
def("_call_on_end_transaction", function() end)

-- ---- test controls (not part of the interface; not recorded) -----------------------------------

local function inject(self, name, times, entry)
  entry.times = times
  self.injected[name] = entry
end

--- The next call of `name` answers these values instead of working.
function Token:answer(name, ...) inject(self, name, 1, { results = pack(...) }) end
--- Every call of `name` answers these values until clear(name).
function Token:always(name, ...) inject(self, name, true, { results = pack(...) }) end
--- The next call of `name` raises `message`.
function Token:raise(name, message) inject(self, name, 1, { raise = message }) end
function Token:clear(name) self.injected[name] = nil end

--- Records of the calls of `name` ({name, depth, args}), in order.
function Token:calls_to(name)
  local out = {}
  for _, c in ipairs(self.calls) do
    if c.name == name then out[#out + 1] = c end
  end
  return out
end

--- Names of all recorded calls, in order.
function Token:call_names()
  local out = {}
  for i, c in ipairs(self.calls) do out[i] = c.name end
  return out
end

--- Names of calls made outside a transaction (begin and end themselves excluded).
function Token:unbracketed()
  local out = {}
  for _, c in ipairs(self.calls) do
    if c.depth == 0 and c.name ~= "begin_transaction" and c.name ~= "end_transaction" then
      out[#out + 1] = c.name
    end
  end
  return out
end

function Token:reset_calls() self.calls = {} end

-- ---- construction ------------------------------------------------------------------------------

local Card = {}
Card.__index = Card
function Card:disconnectdisabled() return self.disabled end
function Card:disconnect() self.disconnects = self.disconnects + 1 end

--- A class with every method of fake.Token except those in opts.without; opts.name.
function fake.class(opts)
  opts = opts or {}
  local cls = {}
  for k, v in pairs(Token) do cls[k] = v end
  cls.__index = cls
  cls.name = opts.name or Token.name
  for _, m in ipairs(opts.without or {}) do cls[m] = nil end
  return cls
end

--- A new token. opts: class, label, serial, user_pin, so_pin, puk, pin2, tries,
-- min_len, max_len, protected_path, pinpad_entry, write_protected, mechanisms,
-- sign_on_size_query, oaep_raw, cache_version.
function fake.new(opts)
  opts = opts or {}
  local tries = opts.tries or 3
  local function pin(v) return { value = v, tries = tries, max = tries } end
  local token = {
    label = opts.label or "Fake token", serial = opts.serial or "0000000000000001",
    min_len = opts.min_len or 4, max_len = opts.max_len or 8,
    pins = { user = pin(opts.user_pin or "1234"), so = pin(opts.so_pin or "87654321"),
      puk = pin(opts.puk or "12345678"), pin2 = pin(opts.pin2 or "4321") },
    protected_path = opts.protected_path, pinpad_entry = opts.pinpad_entry,
    write_protected = opts.write_protected, mechanisms = opts.mechanisms or fake.mechanisms(),
    sign_on_size_query = opts.sign_on_size_query, oaep_raw = opts.oaep_raw,
    cache_version = opts.cache_version or "\0\0\0\1",
    present = true, changed = false, params = {}, objects = {}, next_handle = 1, seed = 0,
    calls = {}, injected = {}, depth = 0, transactions = 0, unbalanced = 0,
    hcard = setmetatable({ disabled = false, disconnects = 0 }, Card),
    default_container_data_obj = opts.default_container_data_obj,
  }
  return setmetatable(token, opts.class or Token)
end

--- A token with a typical content: an RSA pair (id 01), an EC pair (id 02), an AES key
-- (id 03), a public data object and a certificate for the RSA key. opts.keys ({rsa, ec,
-- aes} in hexadecimal, each optional) makes those keys real.
function fake.standard(opts)
  local token = fake.new(opts)
  local keys = opts and opts.keys or {}
  local k = {}
  k.rsa_pub, k.rsa_priv = token:add_rsa_pair({ id = "\1", label = "Authentication", key = keys.rsa })
  k.ec_pub, k.ec_priv = token:add_ec_pair({ id = "\2", label = "Signature", key = keys.ec })
  k.aes = token:add_secret_key({ id = "\3", label = "Secret", value = unhex(keys.aes), real = keys.aes ~= nil })
  k.data = token:add_object({ [CKA.CLASS] = eCK.ULONG(CKO.DATA), [CKA.TOKEN] = TRUE,
    [CKA.PRIVATE] = FALSE, [CKA.LABEL] = "data", [CKA.VALUE] = "public data" })
  k.cert = token:add_object({ [CKA.CLASS] = eCK.ULONG(CKO.CERTIFICATE), [CKA.TOKEN] = TRUE,
    [CKA.PRIVATE] = FALSE, [CKA.CERTIFICATE_TYPE] = eCK.ULONG(CKC.X_509), [CKA.ID] = "\1",
    [CKA.LABEL] = "Authentication", [CKA.VALUE] = "\48\3\2\1\0" })
  token.keys = k
  return token
end

fake.TRUE, fake.FALSE = TRUE, FALSE

return fake
