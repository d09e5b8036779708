-- The Oberthur token's DS objects, RSA signing and deciphering against the Oberthur
-- simulator holding the CNS key pair, its certificate and personal data in its lists.
local cardutil = require("cardutil")
local F = require("drivers.oberthur.oberthur_fixture")

local H, U = cardutil.tohex, cardutil.fromhex
local PIN = "12345"

local oracle, call, find, attr = F.oracle, F.call, F.find, F.attr

local function token()
  return F.token(0)
end

local CLASS = function(c) return { [CKA.CLASS] = eCK.ULONG(c) } end

describe("Oberthur token objects", function()
  local t = token()

  it("lists the public entries, then the private ones, under consecutive handles", function()
    -- public list: data 5001, public key 1001, certificate 2001; private list: key 3001,
    -- data 6002 (whose CKA_PRIVATE is read lazily, and still hides it without showprivate)
    assert.are.same({ 11001, 11002, 11003 }, find(t, false, {}))
    assert.are.same({ 11001, 11002, 11003, 11004, 11005 }, find(t, true, {}))
    assert.are.same({ 11001 }, find(t, false, CLASS(CKO.DATA)))
    assert.are.same({ 11001, 11005 }, find(t, true, CLASS(CKO.DATA)))
    assert.are.equal("private value", attr(t, 11005, CKA.VALUE))
    assert.are.equal(eCK.BBOOL(true), attr(t, 11005, CKA.PRIVATE))
    assert.are.same({ 11004 }, find(t, true, CLASS(CKO.PRIVATE_KEY)))
    assert.are.same({ 11003 }, find(t, false, { [CKA.LABEL] = "CNS certificate" }))
    assert.are.same({}, find(t, false, { [CKA.LABEL] = "nothing of that name" }))
    assert.are.same({ CKR.OBJECT_HANDLE_INVALID }, { call(t, "get_attribute_value", 11006, CKA.LABEL, false) })
    assert.are.same({ CKR.ATTRIBUTE_TYPE_INVALID },
                    { call(t, "get_attribute_value", 11001, CKA.MODULUS, false) })
    assert.are.same({ CKR.ATTRIBUTE_SENSITIVE },
                    { call(t, "get_attribute_value", 11004, CKA.PRIVATE_EXPONENT, false) })
  end)

  it("reads attributes from the attribute and value files", function()
    assert.are.equal("Personal data", attr(t, 11001, CKA.LABEL))
    assert.are.equal("0000400A08TEST CNS", attr(t, 11001, CKA.VALUE))
    assert.are.equal(eCK.BBOOL(false), attr(t, 11001, CKA.PRIVATE))
    local modulus = attr(t, 11002, CKA.MODULUS)
    assert.are.equal(128, #modulus)
    assert.are.equal(modulus, attr(t, 11004, CKA.MODULUS))
    assert.are.equal("\1\0\1", attr(t, 11002, CKA.PUBLIC_EXPONENT))
    assert.are.equal(eCK.ULONG(1024), attr(t, 11002, CKA.MODULUS_BITS))
    assert.are.same({ CKR.OK, 128 }, { call(t, "get_attribute_value", 11004, CKA.MODULUS, true) })
    assert.are.equal(eCK.BBOOL(true), attr(t, 11004, CKA.SIGN))
    assert.are.equal(eCK.BBOOL(false), attr(t, 11004, CKA.SIGN_RECOVER))
    assert.are.equal(eCK.BBOOL(true), attr(t, 11002, CKA.VERIFY))
    assert.are.equal("\69\1", attr(t, 11003, CKA.ID))
    local cert = attr(t, 11003, CKA.VALUE)
    assert.are.equal("\48\130", cert:sub(1, 2))
    assert.is_truthy(cert:find(modulus, 1, true), "the certificate holds the listed public key")
    assert.is_truthy(attr(t, 11003, CKA.SUBJECT):find("CNS OBERTHUR TEST", 1, true))
  end)

  it("signs in the deciphering mode and deciphers with the CNS key", function()
    assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
    local n = H(attr(t, 11002, CKA.MODULUS))
    local digest = string.rep("\171", 51)
    assert.are.same({ CKR.OK, 128 }, { call(t, "sign_buffer", 11004, { mechanism = CKM.RSA_PKCS }, digest) })
    for _, len in ipairs({ 125, 127, 129 }) do
      assert.are.same({ CKR.DATA_LEN_RANGE },
                      { call(t, "sign_buffer", 11004, { mechanism = CKM.RSA_PKCS }, string.rep("\1", len), 256) }, len)
    end
    local rv, sig = call(t, "sign_buffer", 11004, { mechanism = CKM.RSA_PKCS }, digest, 256)
    assert.are.equal(CKR.OK, rv)
    local block = "\0\1" .. string.rep("\255", 128 - 3 - 51) .. "\0" .. digest
    assert.are.equal(H(block), oracle("rsapub", n, "010001", H(sig)))
    -- a block of key length is used as it is
    rv, sig = call(t, "sign_buffer", 11004, { mechanism = CKM.RSA_X_509 }, block, 256)
    assert.are.equal(H(block), oracle("rsapub", n, "010001", H(sig)))
    assert.are.same({ CKR.KEY_TYPE_INCONSISTENT },
                    { call(t, "sign_buffer", 11002, { mechanism = CKM.RSA_PKCS }, digest, 256) })

    local secret = "a secret of the test"
    local padded = "\0\2" .. string.rep("\90", 128 - 3 - #secret) .. "\0" .. secret
    local enc = U(oracle("rsapub", n, "010001", H(padded)))
    assert.are.same({ CKR.OK, secret }, { call(t, "decrypt_buffer", 11004, { mechanism = CKM.RSA_PKCS }, enc, 256) })
    assert.are.same({ CKR.OK, padded }, { call(t, "decrypt_buffer", 11004, { mechanism = CKM.RSA_X_509 }, enc, 256) })
    assert.are.same({ CKR.ENCRYPTED_DATA_LEN_RANGE },
                    { call(t, "decrypt_buffer", 11004, { mechanism = CKM.RSA_PKCS }, enc:sub(2), 256) })
    -- a block that is not a type-2 block is refused
    local bad = U(oracle("rsapub", n, "010001", H(block)))
    assert.are.same({ CKR.ENCRYPTED_DATA_INVALID },
                    { call(t, "decrypt_buffer", 11004, { mechanism = CKM.RSA_PKCS }, bad, 256) })
    assert.are.same({ CKR.KEY_TYPE_INCONSISTENT },
                    { call(t, "decrypt_buffer", 11003, { mechanism = CKM.RSA_PKCS }, enc, 256) })
  end)

  it("keeps a CNS application the card will not update: longer PINs, its objects stay", function()
    local ro = F.token(1)
    assert.are.equal(5, call(ro, "get_info").ulMinPinLen)
    assert.are.equal(CKR.OK, call(ro, "verify_pin", PIN, CKU.USER))
    -- the personal data, the public key, the certificate and the private key
    for _, h in ipairs({ 11001, 11002, 11003, 11004 }) do
      assert.are.same({ CKR.TOKEN_WRITE_PROTECTED }, { call(ro, "destroy_object", h) }, h)
    end
    assert.are.same({ 11001, 11002, 11003, 11004, 11005 }, find(F.token(1), true, {}))
    assert.are.equal("CNS certificate", attr(ro, 11003, CKA.LABEL))
  end)
end)
