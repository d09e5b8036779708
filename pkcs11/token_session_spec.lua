-- Session token: object store, sensitivity rules, hardware-feature objects, AES, RSA and
-- EC key pairs.
local F = require "pkcs11.engine_fixture"
local fake = F.fake
local ts = require "token-session"

local U, TRUE, FALSE = eCK.ULONG, fake.TRUE, fake.FALSE

local function unhex(h) return (h:gsub("%x%x", function(x) return string.char(tonumber(x, 16)) end)) end
local function bytes(a, b)
  local t = {}
  for i = a, b do t[#t + 1] = string.char(i) end
  return table.concat(t)
end

local function aes_key(t, value, extra)
  local dict = { [CKA.CLASS] = U(CKO.SECRET_KEY), [CKA.KEY_TYPE] = U(CKK.AES), [CKA.VALUE] = value,
    [CKA.PRIVATE] = FALSE }
  for k, v in pairs(extra or {}) do dict[k] = v end
  local rv, h = t:create_object(dict)
  assert.are.equal(CKR.OK, rv)
  return h
end

describe("session token objects", function()
  it("number handles from 11001 and never reuse them", function()
    local t = ts.new_token()
    local data = { [CKA.CLASS] = U(CKO.DATA), [CKA.PRIVATE] = FALSE, [0x80000001] = "vendor" }
    assert.are.same({ CKR.OK, 11001 }, { t:create_object(data) })
    assert.are.same({ CKR.OK, 11002 }, { t:create_object(data) })
    assert.are.equal(CKR.OK, t:destroy_object(11001))
    assert.are.equal(CKR.OBJECT_HANDLE_INVALID, t:destroy_object(11001))
    assert.are.same({ CKR.OK, 11003 }, { t:create_object(data) })
    assert.are.equal(CKR.ATTRIBUTE_TYPE_INVALID, (t:get_attribute_value(11002, 0x80000001)))
    assert.are.same({ CKR.OK, -1 }, { t:get_object_size(11002) })
  end)

  it("lists public objects, objects made without CKA_PRIVATE among them, private ones when asked", function()
    local t = ts.new_token()
    local _, pub = t:create_object({ [CKA.CLASS] = U(CKO.DATA), [CKA.PRIVATE] = FALSE, [CKA.LABEL] = "a" })
    local _, priv = t:create_object({ [CKA.CLASS] = U(CKO.DATA), [CKA.PRIVATE] = TRUE, [CKA.LABEL] = "a" })
    local _, plain = t:create_object({ [CKA.CLASS] = U(CKO.DATA), [CKA.LABEL] = "a" })
    local function all(show, dict)
      local out, st = {}, {}
      while true do
        local h = t:get_item(st, show, dict)
        if h == 0 then return out end
        out[#out + 1] = h
      end
    end
    assert.are.same({ pub, plain }, all(false, {}))
    assert.are.same({ pub, priv, plain }, all(true, { [CKA.LABEL] = "a" }))
    assert.are.same({ pub, plain }, all(true, { [CKA.PRIVATE] = FALSE }))
    assert.are.same({ CKR.OK, FALSE }, { t:get_attribute_value(plain, CKA.PRIVATE) })
    assert.are.same({}, all(true, { [CKA.LABEL] = "b" }))
    -- Destroyed from the front, in the middle and at the end: the rest is still found.
    local more = {}
    for i = 1, 6 do more[i] = select(2, t:create_object({ [CKA.CLASS] = U(CKO.DATA), [CKA.LABEL] = "m" })) end
    for _, h in ipairs({ pub, priv, more[3], plain, more[6] }) do assert.are.equal(CKR.OK, t:destroy_object(h)) end
    assert.are.same({ more[1], more[2], more[4], more[5] }, all(true, {}))
    assert.are.same({ more[1], more[2], more[4], more[5] }, all(false, { [CKA.LABEL] = "m" }))
    for _, h in ipairs({ more[1], more[2], more[4], more[5] }) do t:destroy_object(h) end
    assert.are.same({}, all(true, {}))
    assert.are.same({ CKR.OK, more[6] + 1 }, { t:create_object({ [CKA.CLASS] = U(CKO.DATA) }) })
  end)

  it("keeps the value of sensitive or unextractable keys inside", function()
    local t = ts.new_token()
    local cases = {
      { {}, true },
      { { [CKA.SENSITIVE] = TRUE }, false },
      { { [CKA.EXTRACTABLE] = FALSE }, false },
      { { [CKA.SENSITIVE] = FALSE, [CKA.EXTRACTABLE] = TRUE }, true },
    }
    for i, c in ipairs(cases) do
      local h = aes_key(t, bytes(0, 15), c[1])
      local rv = t:get_attribute_value(h, CKA.VALUE, false)
      assert.are.equal(c[2] and CKR.OK or CKR.ATTRIBUTE_SENSITIVE, rv, "case " .. i)
      assert.are.equal(c[2] and CKR.OK or CKR.ATTRIBUTE_SENSITIVE, (t:get_attribute_value(h, CKA.VALUE, true)))
    end
    local rv, h = t:generate_key({ mechanism = CKM.AES_KEY_GEN }, { [CKA.VALUE_LEN] = U(32),
      [CKA.SENSITIVE] = TRUE, [CKA.PRIVATE] = TRUE })
    assert.are.equal(CKR.OK, rv)
    assert.are.equal(CKR.ATTRIBUTE_SENSITIVE, (t:get_attribute_value(h, CKA.VALUE)))
    -- nor does a template search reveal it
    assert.are.equal(0, t:get_item({}, true, { [CKA.VALUE] = "x" }))
  end)

  it("refuses attribute changes that weaken a key or change what it is", function()
    local t = ts.new_token()
    local h = aes_key(t, bytes(0, 15), { [CKA.SENSITIVE] = TRUE, [CKA.EXTRACTABLE] = FALSE })
    local refused = {
      { [CKA.SENSITIVE] = FALSE },
      { [CKA.EXTRACTABLE] = TRUE },
      { [CKA.CLASS] = U(CKO.DATA) },
      { [CKA.KEY_TYPE] = U(CKK.DES3) },
      { [CKA.LABEL] = "ok", [CKA.SENSITIVE] = FALSE },
    }
    for i, dict in ipairs(refused) do
      assert.are.equal(CKR.ATTRIBUTE_READ_ONLY, t:set_attribute_value(h, dict), "case " .. i)
    end
    assert.are.same({ CKR.OK, "" }, { t:get_attribute_value(h, CKA.LABEL) })  -- the default label
    assert.are.equal(CKR.OK, t:set_attribute_value(h, { [CKA.LABEL] = "key", [CKA.CLASS] = U(CKO.SECRET_KEY) }))
    assert.are.same({ CKR.OK, "key" }, { t:get_attribute_value(h, CKA.LABEL) })
    local plain = aes_key(t, bytes(0, 15), { [CKA.MODIFIABLE] = FALSE })
    assert.are.equal(CKR.ATTRIBUTE_READ_ONLY, t:set_attribute_value(plain, { [CKA.LABEL] = "x" }))
    local open = aes_key(t, bytes(0, 15))
    assert.are.equal(CKR.OK, t:set_attribute_value(open, { [CKA.SENSITIVE] = TRUE }))
    assert.are.equal(CKR.ATTRIBUTE_SENSITIVE, (t:get_attribute_value(open, CKA.VALUE)))
    assert.are.equal(CKR.OBJECT_HANDLE_INVALID, t:set_attribute_value(99, {}))
  end)

  it("generates AES keys of 16 or 32 bytes only", function()
    local t = ts.new_token()
    local gen = { mechanism = CKM.AES_KEY_GEN }
    assert.are.equal(CKR.TEMPLATE_INCOMPLETE, (t:generate_key(gen, {})))
    assert.are.equal(CKR.ATTRIBUTE_VALUE_INVALID, (t:generate_key(gen, { [CKA.VALUE_LEN] = U(24) })))
    assert.are.equal(CKR.MECHANISM_INVALID, (t:generate_key({ mechanism = CKM.DES3_KEY_GEN }, { [CKA.VALUE_LEN] = U(16) })))
    local rv, h = t:generate_key(gen, { [CKA.VALUE_LEN] = U(16), [CKA.PRIVATE] = FALSE })
    assert.are.equal(CKR.OK, rv)
    local _, v = t:get_attribute_value(h, CKA.VALUE)
    assert.are.equal(16, #v)
    assert.are.same({ CKR.OK, U(CKK.AES) }, { t:get_attribute_value(h, CKA.KEY_TYPE) })
  end)

  it("fixes its token information and refuses PIN changes", function()
    local t = ts.new_token()
    local info = t:get_info()
    assert.are.equal("velmor session token", info.label)
    assert.are.equal("0000000000000001", info.serialNumber)
    assert.are.same({ 1, 8 }, { info.ulMinPinLen, info.ulMaxPinLen })
    assert.are.equal(CKR.FUNCTION_FAILED, t:change_pin("1", "2"))
    assert.are.equal(CKR.FUNCTION_FAILED, t:reset_pin("1"))
    assert.are.equal(CKR.MECHANISM_INVALID, t:sign_buffer(1, {}, "x"))
    assert.is_true(t:get_mechanisms()[CKM.AES_CBC_PAD].flags[CKF.ENCRYPT])
    assert.are_not.equal(ts.new_token():get_mechanisms(), t:get_mechanisms())
  end)
end)

describe("hardware-feature objects", function()
  local HWC = U(CKO.HW_FEATURE)

  local function search(t, card, dict)
    local out, st = {}, {}
    while true do
      local h = t:get_hw_feature_item(st, dict, card)
      if h == 0 then return out end
      out[#out + 1] = h
    end
  end

  it("show the card's PIN counters, updated in the same object at each search", function()
    local card = fake.new { tries = 3 }
    card.pins.puk.tries, card.pins.puk.max = 10, 10
    local t = ts.new_token()
    local found = search(t, card, { [CKA.HW_FEATURE_TYPE] = U(CKH.PIN_INFO) })
    assert.are.equal(1, #found)
    assert.are.same({ CKR.OK, "\3\3\10\10" }, { t:get_attribute_value(found[1], CKA.VALUE) })
    card:verify_pin("0000", CKU.USER)
    local again = search(t, card, { [CKA.HW_FEATURE_TYPE] = U(CKH.PIN_INFO) })
    assert.are.same(found, again)
    assert.are.same({ CKR.OK, "\2\3\10\10" }, { t:get_attribute_value(found[1], CKA.VALUE) })
    -- ordinary searches skip them
    assert.are.equal(0, t:get_item({}, true, {}))
  end)

  it("publish every feature the card offers, computed ones read from the card", function()
    local card = fake.new()
    local t = ts.new_token()
    local all = search(t, card, { [CKA.CLASS] = HWC })
    local by_type = {}
    for _, h in ipairs(all) do
      local _, ty = t:get_attribute_value(h, CKA.HW_FEATURE_TYPE)
      by_type[ty] = h
    end
    for _, name in ipairs({ "PIN_INFO", "PIN_FORMAT_INFO", "MAX_FINGERPRINTS", "CACHE_VERSION", "DUAL_PIN",
      "PRODUCT_INFOS" }) do
      assert.is_not_nil(by_type[U(CKH[name])], name)
    end
    assert.is_nil(by_type[U(CKH.PSS_QSCD)])
    assert.are.same({ CKR.OK, "\4\8" }, { t:get_attribute_value(by_type[U(CKH.PIN_FORMAT_INFO)], CKA.VALUE) })
    assert.are.same({ CKR.OK, "\0\0\0\1" }, { t:get_attribute_value(by_type[U(CKH.CACHE_VERSION)], CKA.VALUE) })
    assert.are.same({ CKR.OK, 128 }, { t:get_attribute_value(by_type[U(CKH.CACHE_VERSION)], CKA.VALUE, true) })
    local _, infos = t:get_attribute_value(by_type[U(CKH.PRODUCT_INFOS)], CKA.VALUE)
    assert.are.same({ product = "Fake product", version = "1.0" }, require("json").decode(infos))
    -- the dual-PIN setting is written through to the card
    local dual = by_type[U(CKH.DUAL_PIN)]
    assert.are.equal(CKR.OK, t:set_attribute_value(dual, { [CKA.VALUE] = "\1" }))
    assert.are.equal("\1", card.dual_pin)
    card:raise("read_cache_version", "card gone")
    assert.are.equal(CKR.FUNCTION_FAILED, (t:get_attribute_value(by_type[U(CKH.CACHE_VERSION)], CKA.VALUE)))
    assert.are.equal(0, card.depth)
  end)
end)

-- Known answers from python3-cryptography (AES with modes.ECB / modes.CBC, PKCS7
-- padding), keys 00..0F and 00..1F, IV A0..AF, plaintext below.
local PT = "session token known answer test!"
local KAT = {
  { "ECB", CKM.AES_ECB, 16, PT, "89eb139945b9025008887f2dd08952f8d2604b1021d30c30220965a57ac6a3f4" },
  { "CBC", CKM.AES_CBC, 32, PT, "33895e274b5947f0729c7e8e95ae7231ea4af0bf9faa047bba16a323b2ee80e1" },
  { "CBC_PAD 20", CKM.AES_CBC_PAD, 16, PT:sub(1, 20), "1deef1a8b72812a0a5fec3b781fa0b44b9969a1d6dc0258a8ca264a3b2dc92a9" },
  { "CBC_PAD 32", CKM.AES_CBC_PAD, 32, PT,
    "33895e274b5947f0729c7e8e95ae7231ea4af0bf9faa047bba16a323b2ee80e16a6f84565305d1340123e75491caf1cb" },
}

describe("session token AES", function()
  local IV = bytes(0xA0, 0xAF)

  for _, c in ipairs(KAT) do
    it("enciphers and deciphers " .. c[1] .. " as the reference does", function()
      local t = ts.new_token()
      local h = aes_key(t, bytes(0, c[3] - 1))
      local mech = { mechanism = c[2], parameter = c[2] ~= CKM.AES_ECB and IV or nil }
      local rv, out, next_iv = t:encrypt_buffer(h, mech, c[4], 4096)
      assert.are.equal(CKR.OK, rv)
      assert.are.equal(unhex(c[5]), out)
      if c[2] ~= CKM.AES_ECB then assert.are.equal(out:sub(-16), next_iv) end
      local plain
      rv, plain = t:decrypt_buffer(h, mech, out, 4096)
      assert.are.equal(CKR.OK, rv)
      assert.are.equal(c[4], plain)
    end)
  end

  it("answers a CBC_PAD size query for 20 bytes with 48, then gives 32 bytes", function()
    local t = ts.new_token()
    local h = aes_key(t, bytes(0, 15))
    local mech = { mechanism = CKM.AES_CBC_PAD, parameter = IV }
    assert.are.same({ CKR.OK, 48 }, { t:encrypt_buffer(h, mech, PT:sub(1, 20), nil) })
    local _, out = t:encrypt_buffer(h, mech, PT:sub(1, 20), 48)
    assert.are.equal(32, #out)
  end)

  it("refuses short IVs, wrong keys, other mechanisms, bad lengths and bad padding", function()
    local t = ts.new_token()
    local h = aes_key(t, bytes(0, 15))
    local _, data = t:create_object({ [CKA.CLASS] = U(CKO.DATA), [CKA.VALUE] = bytes(0, 15) })
    local des = aes_key(t, bytes(0, 23), { [CKA.KEY_TYPE] = U(CKK.DES3) })
    local cbc = { mechanism = CKM.AES_CBC, parameter = IV }
    local cases = {
      { "encrypt", h, { mechanism = CKM.AES_CBC, parameter = IV:sub(1, 8) }, PT, CKR.MECHANISM_PARAM_INVALID },
      { "decrypt", h, { mechanism = CKM.AES_CBC_PAD }, PT, CKR.MECHANISM_PARAM_INVALID },
      { "encrypt", h, { mechanism = CKM.AES_CBC, parameter = IV:sub(1, 8) }, PT, CKR.MECHANISM_PARAM_INVALID, true },
      { "encrypt", 4242, cbc, PT, CKR.OBJECT_HANDLE_INVALID },
      { "encrypt", data, cbc, PT, CKR.KEY_TYPE_INCONSISTENT },
      { "decrypt", des, cbc, PT, CKR.KEY_TYPE_INCONSISTENT },
      { "encrypt", h, { mechanism = CKM.DES3_CBC, parameter = IV }, PT, CKR.MECHANISM_INVALID },
      { "encrypt", h, cbc, PT:sub(1, 20), CKR.DATA_LEN_RANGE },
      { "decrypt", h, { mechanism = CKM.AES_ECB }, PT:sub(1, 20), CKR.ENCRYPTED_DATA_LEN_RANGE },
      -- a block whose last byte is no valid pad
      { "decrypt", h, { mechanism = CKM.AES_CBC_PAD, parameter = IV }, PT:sub(1, 16), CKR.ENCRYPTED_DATA_INVALID },
    }
    for i, c in ipairs(cases) do
      local f = c[1] == "encrypt" and t.encrypt_buffer or t.decrypt_buffer
      assert.are.equal(c[5], (f(t, c[2], c[3], c[4], not c[6] and 4096 or nil)), "case " .. i)
    end
  end)
end)

describe("session token key pairs", function()
  local rsa = require "rsa"
  local ecdh = require "ecdhlib"
  local P256 = unhex("06082a8648ce3d030107")
  local function bn(b) return bignum.create(b, true) end
  local function get(t, h, a) return select(2, t:get_attribute_value(h, a)) end
  local OPEN = { [CKA.SENSITIVE] = FALSE, [CKA.EXTRACTABLE] = TRUE }

  it("RSA: consistent parts, the template's attributes, a signature and a decipherment", function()
    local t = ts.new_token()
    local rv, pub, priv = t:generate_key_pair({ mechanism = CKM.RSA_PKCS_KEY_PAIR_GEN },
      { [CKA.MODULUS_BITS] = U(1024), [CKA.LABEL] = "pair", [CKA.PUBLIC_EXPONENT] = "\0\1\0\1" },
      { [CKA.LABEL] = "pair", [CKA.SENSITIVE] = FALSE, [CKA.EXTRACTABLE] = TRUE })
    assert.are.equal(CKR.OK, rv)
    local n, e = get(t, pub, CKA.MODULUS), get(t, pub, CKA.PUBLIC_EXPONENT)
    assert.are.same({ 128, "\1\0\1", U(1024) }, { #n, e, get(t, pub, CKA.MODULUS_BITS) })
    assert.is_true(n:byte(1) >= 128)  -- exactly 1024 bits
    assert.are.same({ n, e }, { get(t, priv, CKA.MODULUS), get(t, priv, CKA.PUBLIC_EXPONENT) })
    local p, q = bn(get(t, priv, CKA.PRIME_1)), bn(get(t, priv, CKA.PRIME_2))
    local d = bn(get(t, priv, CKA.PRIVATE_EXPONENT))
    local one = bignum.create(1)
    assert.is_true(p * q == bn(n))
    assert.is_true(bignum.mod(d, p - one) == bn(get(t, priv, CKA.EXPONENT_1)))
    assert.is_true(bignum.mod(d, q - one) == bn(get(t, priv, CKA.EXPONENT_2)))
    assert.is_true(bignum.mod(bn(get(t, priv, CKA.COEFFICIENT)) * q, p) == one)
    for h, class in pairs({ [pub] = CKO.PUBLIC_KEY, [priv] = CKO.PRIVATE_KEY }) do
      assert.are.same({ U(class), U(CKK.RSA), "pair", TRUE, U(CKM.RSA_PKCS_KEY_PAIR_GEN) },
        { get(t, h, CKA.CLASS), get(t, h, CKA.KEY_TYPE), get(t, h, CKA.LABEL), get(t, h, CKA.LOCAL),
          get(t, h, CKA.KEY_GEN_MECHANISM) })
    end
    -- made readable: never sensitive, not never extractable
    assert.are.same({ FALSE, FALSE }, { get(t, priv, CKA.ALWAYS_SENSITIVE), get(t, priv, CKA.NEVER_EXTRACTABLE) })

    local msg = "session token message"
    assert.are.same({ CKR.OK, 128 }, { t:sign_buffer(priv, { mechanism = CKM.RSA_PKCS }, msg, nil) })
    local _, sig = t:sign_buffer(priv, { mechanism = CKM.RSA_PKCS }, msg, 4096)
    assert.is_true(rsa.verify(msg, sig, bn(n), bn(e)))
    local ct = rsa.encrypt(msg, bn(n), bn(e))
    assert.are.same({ CKR.OK, msg }, { t:decrypt_buffer(priv, { mechanism = CKM.RSA_PKCS }, ct, 4096) })
    -- the signature block opened is type 1, not a ciphertext
    assert.are.equal(CKR.ENCRYPTED_DATA_INVALID, (t:decrypt_buffer(priv, { mechanism = CKM.RSA_PKCS },
      rsa.encrypt(msg, bn(n), nil, d), 4096)))
    local _, aes = t:generate_key({ mechanism = CKM.AES_KEY_GEN }, { [CKA.VALUE_LEN] = U(16) })
    local refused = {
      { "sign", priv, CKM.RSA_PKCS, string.rep("x", 118), CKR.DATA_LEN_RANGE },
      { "sign", pub, CKM.RSA_PKCS, msg, CKR.KEY_TYPE_INCONSISTENT },
      { "sign", aes, CKM.RSA_PKCS, msg, CKR.KEY_TYPE_INCONSISTENT },
      { "sign", priv, CKM.ECDSA, msg, CKR.KEY_TYPE_INCONSISTENT },
      { "sign", priv, CKM.RSA_PKCS_PSS, msg, CKR.MECHANISM_INVALID },
      { "sign", 4242, CKM.RSA_PKCS, msg, CKR.OBJECT_HANDLE_INVALID },
      { "decrypt", priv, CKM.RSA_PKCS, ct:sub(2), CKR.ENCRYPTED_DATA_LEN_RANGE },
      { "decrypt", priv, CKM.RSA_PKCS, string.rep("\255", 128), CKR.ENCRYPTED_DATA_INVALID },
      { "decrypt", pub, CKM.RSA_PKCS, ct, CKR.KEY_TYPE_INCONSISTENT },
    }
    for i, c in ipairs(refused) do
      local f = c[1] == "sign" and t.sign_buffer or t.decrypt_buffer
      assert.are.equal(c[5], (f(t, c[2], { mechanism = c[3] }, c[4], 4096)), "case " .. i)
    end
  end)

  it("EC: a point on the curve, the private value hidden, ECDSA signatures that verify", function()
    local t = ts.new_token()
    local rv, pub, priv = t:generate_key_pair({ mechanism = CKM.EC_KEY_PAIR_GEN }, { [CKA.EC_PARAMS] = P256 }, {})
    assert.are.equal(CKR.OK, rv)
    local point = get(t, pub, CKA.EC_POINT)
    assert.are.same({ "\4\65\4", 67 }, { point:sub(1, 3), #point })
    local curve = ecdh.get_curve("secp256r1")
    local Q = curve.g:decode_point(point:sub(3), true)
    assert.are.same({ P256, P256 }, { get(t, pub, CKA.EC_PARAMS), get(t, priv, CKA.EC_PARAMS) })
    assert.are.equal(CKR.ATTRIBUTE_SENSITIVE, (t:get_attribute_value(priv, CKA.VALUE)))
    assert.are.same({ TRUE, TRUE }, { get(t, priv, CKA.ALWAYS_SENSITIVE), get(t, priv, CKA.NEVER_EXTRACTABLE) })
    local hash = md.sha256()
    hash:update("ec message")
    hash = hash:final()
    assert.are.same({ CKR.OK, 64 }, { t:sign_buffer(priv, { mechanism = CKM.ECDSA }, hash, nil) })
    local _, s1 = t:sign_buffer(priv, { mechanism = CKM.ECDSA }, hash, 4096)
    local _, s2 = t:sign_buffer(priv, { mechanism = CKM.ECDSA }, hash, 4096)
    assert.are_not.equal(s1, s2)  -- a fresh k each time
    assert.is_true(Q:ecdsa_verifies(hash, s1))
    assert.is_true(Q:ecdsa_verifies(hash, s2))
    assert.is_false(Q:ecdsa_verifies(hash:sub(2) .. "\0", s1))

    -- the private value matches the point, once readable; a point of 133 bytes takes
    -- the long DER length
    local _, pub2, priv2 = t:generate_key_pair({ mechanism = CKM.EC_KEY_PAIR_GEN },
      { [CKA.EC_PARAMS] = unhex("06052b81040023") }, OPEN)
    local p521 = ecdh.get_curve("secp521r1")
    local d = get(t, priv2, CKA.VALUE)
    assert.are.equal(66, #d)
    assert.are.equal("\4\129\133\4", get(t, pub2, CKA.EC_POINT):sub(1, 4))
    assert.are.equal(get(t, pub2, CKA.EC_POINT):sub(4), p521.g:scalar_mult(bn(d)):encode_point(true))
  end)

  it("refuses what it cannot generate, making nothing", function()
    local t = ts.new_token()
    local RSA, EC = { mechanism = CKM.RSA_PKCS_KEY_PAIR_GEN }, { mechanism = CKM.EC_KEY_PAIR_GEN }
    local cases = {
      { RSA, {}, {}, CKR.TEMPLATE_INCOMPLETE },
      { RSA, { [CKA.MODULUS_BITS] = U(512) }, {}, CKR.KEY_SIZE_RANGE },
      { RSA, { [CKA.MODULUS_BITS] = U(8192) }, {}, CKR.KEY_SIZE_RANGE },
      { RSA, { [CKA.MODULUS_BITS] = U(1024), [CKA.PUBLIC_EXPONENT] = "\1\0\0" }, {}, CKR.ATTRIBUTE_VALUE_INVALID },
      { RSA, { [CKA.MODULUS_BITS] = U(1024), [CKA.PUBLIC_EXPONENT] = "\1" }, {}, CKR.ATTRIBUTE_VALUE_INVALID },
      { RSA, { [CKA.MODULUS_BITS] = U(1024), [CKA.PUBLIC_EXPONENT] = "\1\0\0\0\1" }, {},
        CKR.ATTRIBUTE_VALUE_INVALID },
      { RSA, { [CKA.MODULUS_BITS] = U(1024), [CKA.CLASS] = U(CKO.PRIVATE_KEY) }, {}, CKR.TEMPLATE_INCONSISTENT },
      { EC, { [CKA.EC_PARAMS] = P256 }, { [CKA.KEY_TYPE] = U(CKK.RSA) }, CKR.TEMPLATE_INCONSISTENT },
      { EC, {}, {}, CKR.TEMPLATE_INCOMPLETE },
      { EC, { [CKA.EC_PARAMS] = unhex("06032b0601") }, {}, CKR.DOMAIN_PARAMS_INVALID },
      { EC, { [CKA.EC_PARAMS] = "not der" }, {}, CKR.DOMAIN_PARAMS_INVALID },
      { { mechanism = CKM.DSA_KEY_PAIR_GEN }, {}, {}, CKR.MECHANISM_INVALID },
    }
    for i, c in ipairs(cases) do
      assert.are.equal(c[4], (t:generate_key_pair(c[1], c[2], c[3])), "case " .. i)
    end
    assert.are.equal(0, t:get_item({}, true, {}))
  end)
end)
