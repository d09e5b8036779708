-- The PIV token over a stand-in card object: how signing and deciphering treat the
-- mechanism, what destroying a certificate leaves on the card, and what cannot be stored.
local cardutil = require("cardutil")
local piv = require("token-piv")

local U = cardutil.fromhex
local rep = string.rep

local function cert_der(bits)
  local f = assert(io.popen("/usr/bin/python3 -c \"import sys; sys.path.insert(0, 'tests/cards');"
    .. " import piv_card, binascii; c = piv_card.PivCard(keys=piv_card.TEST_SETTINGS);"
    .. " print(binascii.hexlify(c.certificate(0x9D)).decode())\""))
  local out = f:read("*a")
  f:close()
  return U((out:gsub("%s+$", "")))
end

-- A card object that answers from the given containers and records the calls.
local function token_over(containers)
  local card = { calls = {}, containers = containers }
  function card:get_certificate(path)
    local c = self.containers[cardutil.tohex(path)]
    if not c then return nil end
    return c.value, c.info, nil, c.record
  end
  function card:write_certificate(value, path, info, mscuid, record)
    self.calls[#self.calls + 1] = { "write", cardutil.tohex(path), value, info, record }
    local c = { value = value, info = info, record = record }
    if value == "" and not record then c = nil end
    self.containers[cardutil.tohex(path)] = c
  end
  function card:external_auth() self.calls[#self.calls + 1] = { "auth" } end
  function card:verify_pin() return 0 end
  function card:rsa(keyref, block)
    self.calls[#self.calls + 1] = { "rsa", keyref, block }
    if self.fail then cardutil.raise("rsa(): error", self.fail) end
    return self.answer or block
  end
  local t = piv.new({})
  t.piv_hcard, t.cfg, t.xproc, t.cert_templates = card, {}, "false", piv.container_table()
  t.info = { flags = CKF.RNG }
  t.userType, t.cached_main_pin = CKU.USER, "123456"
  return t, card
end

local function find(t, class)
  local st, out = {}, {}
  while true do
    local h = t:get_item(st, true, { [CKA.CLASS] = eCK.ULONG(class) })
    if h == 0 then return out end
    out[#out + 1] = h
  end
end

describe("PIV token", function()
  local der = cert_der()

  it("pads by the mechanism: PKCS#1 type 1 for RSA_PKCS, zeros for RSA_X_509", function()
    local t, card = token_over { ["5FC10B"] = { value = der, info = 0 } }
    local key = find(t, CKO.PRIVATE_KEY)[1]
    local k = 128
    assert.are.same({ CKR.OK, k }, { t:sign_buffer(key, { mechanism = CKM.RSA_PKCS }, "abc", nil) })
    t:sign_buffer(key, { mechanism = CKM.RSA_PKCS }, "abc", k)
    assert.are.equal("\0\1" .. rep("\255", k - 6) .. "\0abc", card.calls[#card.calls][3])
    t:sign_buffer(key, { mechanism = CKM.RSA_X_509 }, "abc", k)
    assert.are.equal(rep("\0", k - 3) .. "abc", card.calls[#card.calls][3])
    assert.are.equal(CKR.DATA_LEN_RANGE, t:sign_buffer(key, { mechanism = CKM.RSA_PKCS }, rep("x", k - 2), k))
    assert.are.equal(CKR.DATA_LEN_RANGE, t:sign_buffer(key, { mechanism = CKM.RSA_X_509 }, rep("x", k + 1), k))
    card.fail = "\105\130"
    assert.are.equal(CKR.USER_NOT_LOGGED_IN, t:sign_buffer(key, { mechanism = CKM.RSA_PKCS }, "abc", k))
    card.fail = "\106\128"
    assert.are.equal(CKR.FUNCTION_FAILED, t:sign_buffer(key, { mechanism = CKM.RSA_PKCS }, "abc", k))
  end)

  it("unpads a deciphered block for RSA_PKCS only", function()
    local t, card = token_over { ["5FC10B"] = { value = der, info = 0 } }
    local key = find(t, CKO.PRIVATE_KEY)[1]
    card.answer = "\0\2" .. rep("\7", 100) .. "\0" .. rep("s", 25)
    assert.are.same({ CKR.OK, rep("s", 25) }, { t:decrypt_buffer(key, { mechanism = CKM.RSA_PKCS }, rep("c", 128), 128) })
    assert.are.same({ CKR.OK, card.answer }, { t:decrypt_buffer(key, { mechanism = CKM.RSA_X_509 }, rep("c", 128), 128) })
    card.answer = "\0\1" .. rep("\7", 100) .. "\0" .. rep("s", 25)
    assert.are.equal(CKR.ENCRYPTED_DATA_INVALID, t:decrypt_buffer(key, { mechanism = CKM.RSA_PKCS }, rep("c", 128), 128))
    assert.are.equal(CKR.ENCRYPTED_DATA_LEN_RANGE, t:decrypt_buffer(key, { mechanism = CKM.RSA_PKCS }, "c", 128))
  end)

  it("keeps the key of a destroyed certificate in a key-only container, under the same handles", function()
    local t, card = token_over { ["5FC10B"] = { value = der, info = 0 } }
    local cert, key, pub = find(t, CKO.CERTIFICATE)[1], find(t, CKO.PRIVATE_KEY)[1], find(t, CKO.PUBLIC_KEY)[1]
    local _, modulus = t:get_attribute_value(key, CKA.MODULUS)
    assert.are.equal(CKR.OK, t:destroy_object(cert))
    local w = card.calls[#card.calls]
    assert.are.same({ "write", "5FC10B", "", 1 }, { w[1], w[2], w[3], w[4] })
    assert.are.same({ "KEYMANAGE", "CERT_KEYMANAGE", modulus, "\1\0\1" }, piv.parse_record(w[5]))
    assert.are.same({}, find(t, CKO.CERTIFICATE))
    assert.are.same({ key }, find(t, CKO.PRIVATE_KEY))
    assert.are.same({ pub }, find(t, CKO.PUBLIC_KEY))
    -- a new process finds the key from its record
    local t2 = token_over(card.containers)
    assert.are.equal(1, #find(t2, CKO.PRIVATE_KEY))
    -- the key-only container goes with its key; the public key handle stays valid
    assert.are.equal(CKR.OK, t:destroy_object(key))
    assert.are.same({ "write", "5FC10B", "" }, { card.calls[#card.calls][1], card.calls[#card.calls][2],
                                                 card.calls[#card.calls][3] })
    assert.is_nil(card.containers["5FC10B"])
    assert.are.equal(CKR.OK, t:destroy_object(pub))
  end)

  it("refuses what the card cannot keep instead of keeping it in memory only", function()
    local t = token_over {}
    assert.are.equal(CKR.TEMPLATE_INCONSISTENT, t:create_object {
      [CKA.CLASS] = eCK.ULONG(CKO.PUBLIC_KEY), [CKA.MODULUS] = rep("\1", 128), [CKA.PUBLIC_EXPONENT] = "\1\0\1" })
    assert.are.equal(CKR.TEMPLATE_INCONSISTENT, t:create_object { [CKA.CLASS] = eCK.ULONG(CKO.DATA) })
    assert.are.equal(CKR.TEMPLATE_INCOMPLETE, t:create_object { [CKA.CLASS] = eCK.ULONG(CKO.CERTIFICATE) })
    assert.are.equal(CKR.ATTRIBUTE_VALUE_INVALID,
                     t:create_object { [CKA.CLASS] = eCK.ULONG(CKO.CERTIFICATE), [CKA.VALUE] = "not a certificate" })
  end)

  it("writes a certificate into the retired container whose key it matches, else the first empty one", function()
    local t, card = token_over {}
    local modulus = piv.parse_certificate(der).modulus:gsub("^%z+", "")
    card.containers["5FC10F"] = { value = "", info = 1, record = piv.build_record("K", "ID1", modulus, "\1\0\1") }
    t.attributes = nil
    assert.are.equal(CKR.OK, (t:create_object { [CKA.CLASS] = eCK.ULONG(CKO.CERTIFICATE), [CKA.VALUE] = der,
                                                [CKA.ID] = "ID1" }))
    local w = card.calls[#card.calls]
    assert.are.same({ "5FC10F", 0 }, { w[2], w[4] })
    t, card = token_over {}
    assert.are.equal(CKR.OK, (t:create_object { [CKA.CLASS] = eCK.ULONG(CKO.CERTIFICATE), [CKA.VALUE] = der }))
    w = card.calls[#card.calls]
    assert.are.same({ "5FC10D", 2 }, { w[2], w[4] })   -- no key of its own on the card
  end)

  it("builds attribute records with empty values for absent ones", function()
    assert.are.equal("\0\1A\0\0\0\2BC", piv.build_record("A", nil, "BC"))
    assert.are.same({ "A", "", "BC" }, piv.parse_record("\0\1A\0\0\0\2BC"))
  end)
end)
