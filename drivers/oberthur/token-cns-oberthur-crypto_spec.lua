-- The Oberthur token's key objects and operations against the Oberthur simulator: reader
-- 0 holds keys of every kind (EC, Ed25519, AES, DSX, RSA in both card modes), reader 1
-- the same keys on a card that names no curve. Results are checked by the simulator's
-- oracle (python3-cryptography and python3-nacl).
local cardutil = require("cardutil")
local oberthur = require("token-cns-oberthur")
local crypto = require("token-cns-oberthur-crypto")
local F = require("drivers.oberthur.oberthur_fixture")

local H, U = cardutil.tohex, cardutil.fromhex
local PIN = "12345"
local TRUE, FALSE = eCK.BBOOL(true), eCK.BBOOL(false)
local BOX = oberthur.class.CKM_CURVE25519_CRYPTO_BOX

-- Handles of reader 0: public list first, then the private list.
local EC_PUB, ED_PUB, CNS_KEY, SIG_KEY, RSA2048, DSX_KEY, DES_ENTRY, EC_DS, EC_KEY, K1_KEY, ED_KEY, AES_KEY =
  11001, 11002, 11003, 11004, 11005, 11006, 11007, 11008, 11009, 11010, 11011, 11012

local oracle, token, call, attr = F.oracle, F.token, F.call, F.attr

local KEYS = {}
for name, v in oracle("cryptokeys"):gmatch("([%w_]+)=(%x+)") do KEYS[name] = U(v) end

local function handles(t)
  return F.find(t, true, {})
end

local function apdus(pattern)
  local f = io.open(assert(os.getenv("TAVO_BENCH_APDU_LOG_0")))
  local n = 0
  for line in f:lines() do
    if line:upper():find(pattern) then n = n + 1 end
  end
  f:close()
  return n
end

local function mech(m, param)
  return { mechanism = m, parameter = param }
end

describe("Oberthur token keys", function()
  local t = token(0)
  assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))

  it("gives every used entry a handle and leaves the unserved ones empty", function()
    assert.are.same({ 11001, 11002, 11003, 11004, 11005, 11006, 11008, 11009, 11010, 11011, 11012 }, handles(t))
    assert.are.same({ CKR.OBJECT_HANDLE_INVALID }, { call(t, "get_attribute_value", DES_ENTRY, CKA.LABEL, false) })
    -- without a curve on the card the EC and Ed25519 entries keep their handles, empty
    local noec = token(1)
    assert.are.same({ CNS_KEY, SIG_KEY, RSA2048, DSX_KEY, AES_KEY }, handles(noec))
    assert.are.equal("AES key", attr(noec, AES_KEY, CKA.LABEL))
  end)

  it("reads the EC, Ed25519 and AES objects from their attribute files", function()
    local cases = {
      { EC_PUB, CKO.PUBLIC_KEY, CKK.ECDSA, "P-256 public key", KEYS.p256_point },
      { EC_KEY, CKO.PRIVATE_KEY, CKK.ECDSA, "P-256 key", KEYS.p256_point, FALSE },
      { EC_DS, CKO.PRIVATE_KEY, CKK.ECDSA, "P-256 signature key", KEYS.p256_ds_point, TRUE },
      { ED_PUB, CKO.PUBLIC_KEY, CKK.EC_EDWARDS, "Ed25519 public key", KEYS.ed25519_pk },
      { ED_KEY, CKO.PRIVATE_KEY, CKK.EC_EDWARDS, "Ed25519 key", KEYS.ed25519_pk, FALSE },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(eCK.ULONG(c[2]), attr(t, c[1], CKA.CLASS))
      assert.are.equal(eCK.ULONG(c[3]), attr(t, c[1], CKA.KEY_TYPE))
      assert.are.equal(c[4], attr(t, c[1], CKA.LABEL))
      assert.are.equal(H(c[5]), H(attr(t, c[1], CKA.EC_POINT):sub(3)), c[4])
      if c[6] then
        assert.are.equal(c[6], attr(t, c[1], CKA.ALWAYS_AUTHENTICATE), c[4])
        assert.are.same({ CKR.ATTRIBUTE_SENSITIVE }, { call(t, "get_attribute_value", c[1], CKA.VALUE, false) })
      end
    end
    assert.are.equal("06082A8648CE3D030107", H(attr(t, EC_KEY, CKA.EC_PARAMS)))
    assert.are.equal(eCK.ULONG(CKO.SECRET_KEY), attr(t, AES_KEY, CKA.CLASS))
    assert.are.equal(eCK.ULONG(CKK.AES), attr(t, AES_KEY, CKA.KEY_TYPE))
    assert.are.same({ TRUE, TRUE, FALSE }, { attr(t, AES_KEY, CKA.ENCRYPT), attr(t, AES_KEY, CKA.DECRYPT),
                                           attr(t, AES_KEY, CKA.SIGN) })
    -- the key value itself is never an attribute
    assert.are.same({ CKR.ATTRIBUTE_SENSITIVE }, { call(t, "get_attribute_value", AES_KEY, CKA.VALUE, false) })
  end)

  it("enciphers and deciphers AES-CBC with the card's key", function()
    local iv = string.rep("\7", 16)
    assert.are.same({ CKR.OK, 48 }, { call(t, "encrypt_buffer", AES_KEY, mech(CKM.AES_CBC, iv), string.rep("x", 20)) })
    local plain = "sixteen bytes!!!"
    local rv, out, next_iv = call(t, "encrypt_buffer", AES_KEY, mech(CKM.AES_CBC_PAD, iv), plain, 64)
    assert.are.equal(CKR.OK, rv)
    assert.are.equal(32, #out)
    local padded = plain .. string.rep("\16", 16)
    assert.are.equal(oracle("aescbc", H(KEYS.aes), H(iv), H(padded), "enc"), H(out))
    assert.are.equal(out:sub(-16), next_iv)
    local back
    rv, back = call(t, "decrypt_buffer", AES_KEY, mech(CKM.AES_CBC_PAD, iv), out, 64)
    assert.are.same({ CKR.OK, plain }, { rv, back })
    rv, out = call(t, "encrypt_buffer", AES_KEY, mech(CKM.AES_CBC, iv), padded, 64)
    assert.are.equal(oracle("aescbc", H(KEYS.aes), H(iv), H(padded), "enc"), H(out))
    -- an empty CBC_PAD input is one padding block
    rv, out = call(t, "encrypt_buffer", AES_KEY, mech(CKM.AES_CBC_PAD, iv), "", 64)
    assert.are.equal(oracle("aescbc", H(KEYS.aes), H(iv), string.rep("10", 16), "enc"), H(out))
    local bad_pad = U(oracle("aescbc", H(KEYS.aes), H(iv), string.rep("41", 15) .. "11", "enc"))
    local refused = {
      { "encrypt_buffer", mech(CKM.AES_CBC, iv), "not whole blocks!", CKR.DATA_LEN_RANGE },
      { "decrypt_buffer", mech(CKM.AES_CBC, iv), string.rep("\0", 17), CKR.ENCRYPTED_DATA_LEN_RANGE },
      { "decrypt_buffer", mech(CKM.AES_CBC_PAD, iv), bad_pad, CKR.ENCRYPTED_DATA_INVALID },
      { "encrypt_buffer", mech(CKM.AES_CBC, "short iv"), padded, CKR.MECHANISM_PARAM_INVALID },
      { "encrypt_buffer", mech(CKM.AES_CBC), padded, CKR.MECHANISM_PARAM_INVALID },
      { "encrypt_buffer", mech(CKM.AES_ECB, iv), padded, CKR.MECHANISM_INVALID },
    }
    for i, c in ipairs(refused) do
      assert.are.same({ c[4] }, { call(t, c[1], AES_KEY, c[2], c[3], 64) }, i)
    end
    assert.are.same({ CKR.KEY_TYPE_INCONSISTENT }, { call(t, "encrypt_buffer", EC_KEY, mech(CKM.AES_CBC, iv), padded, 64) })
    -- a value that does not decipher under the card's key (check text wrong) is no key
    local other = token(0)
    call(other, "get_info")
    other._mk = string.rep("\0", 32)
    assert.are.same({ CKR.FUNCTION_FAILED }, { call(other, "encrypt_buffer", AES_KEY, mech(CKM.AES_CBC, iv), padded, 64) })
  end)

  it("signs with ECDSA on the card, refusing a curve the host cannot use", function()
    for _, c in ipairs({ { EC_KEY, KEYS.p256_point }, { EC_DS, KEYS.p256_ds_point } }) do
      -- a digest with a leading zero byte
      local digest = "\0" .. string.rep("\90", 31)
      assert.are.same({ CKR.OK, 64 }, { call(t, "sign_buffer", c[1], mech(CKM.ECDSA), digest) })
      local rv, sig = call(t, "sign_buffer", c[1], mech(CKM.ECDSA), digest, 128)
      assert.are.equal(CKR.OK, rv)
      assert.are.equal("ok", oracle("ecverify", "3", H(c[2]), H(digest), H(sig)))
    end
    assert.are.same({ CKR.KEY_FUNCTION_NOT_PERMITTED },
                    { call(t, "sign_buffer", K1_KEY, mech(CKM.ECDSA), string.rep("\1", 32), 128) })
    for _, c in ipairs({ { EC_PUB, CKM.ECDSA }, { EC_KEY, CKM.RSA_PKCS }, { EC_KEY, CKM.EDDSA } }) do
      assert.are.same({ CKR.KEY_TYPE_INCONSISTENT }, { call(t, "sign_buffer", c[1], mech(c[2]), "x", 128) })
    end
  end)

  it("signs with Ed25519 and opens crypto boxes in software", function()
    local msg = "a message for the Ed25519 key"
    assert.are.same({ CKR.OK, 64 }, { call(t, "sign_buffer", ED_KEY, mech(CKM.EDDSA), msg) })
    local rv, sig = call(t, "sign_buffer", ED_KEY, mech(CKM.EDDSA), msg, 128)
    assert.are.equal(CKR.OK, rv)
    assert.are.equal("ok", oracle("edverify", H(KEYS.ed25519_pk), H(msg), H(sig)))

    local seed = string.rep("\33", 32)
    local sender = sm.crypto_sign_ed25519_keypair(seed)
    local nonce = string.rep("\5", 24)
    local secret = "inside the box"
    local box = U(oracle("box", H(seed), H(KEYS.ed25519_pk), H(nonce), H(secret)))
    -- a 56-byte parameter carries the nonce; a 32-byte one leaves it at the head of the data
    assert.are.same({ CKR.OK, secret }, { call(t, "decrypt_buffer", ED_KEY, mech(BOX, sender .. nonce), box, 256) })
    assert.are.same({ CKR.OK, #secret }, { call(t, "decrypt_buffer", ED_KEY, mech(BOX, sender), nonce .. box) })
    assert.are.same({ CKR.OK, secret }, { call(t, "decrypt_buffer", ED_KEY, mech(BOX, sender), nonce .. box, 256) })
    local tampered = box:sub(1, -2) .. string.char((box:byte(-1) + 1) % 256)
    local refused = {
      { mech(BOX, sender .. nonce), tampered, CKR.ENCRYPTED_DATA_INVALID },
      { mech(BOX, sender:sub(2)), nonce .. box, CKR.MECHANISM_PARAM_INVALID },
      { mech(BOX, sender .. "\1"), nonce .. box, CKR.MECHANISM_PARAM_INVALID },
      { mech(BOX), nonce .. box, CKR.MECHANISM_PARAM_INVALID },
      { mech(BOX, sender), nonce .. box:sub(1, 15), CKR.ENCRYPTED_DATA_LEN_RANGE },
    }
    for i, c in ipairs(refused) do
      assert.are.same({ c[3] }, { call(t, "decrypt_buffer", ED_KEY, c[1], c[2], 256) }, i)
    end
    assert.are.same({ CKR.KEY_TYPE_INCONSISTENT }, { call(t, "decrypt_buffer", EC_KEY, mech(BOX, sender), box, 256) })
  end)

  it("signs with RSA keys in the deciphering, the signature and the DSX mode", function()
    local n = H(attr(t, RSA2048, CKA.MODULUS))
    assert.are.equal(512, #n)
    local before = apdus("^102A8086")
    local block = "\0\1" .. string.rep("\255", 256 - 3 - 51) .. "\0" .. string.rep("\51", 51)
    for _, data in ipairs({ string.rep("\51", 51), block }) do
      local rv, sig = call(t, "sign_buffer", RSA2048, mech(CKM.RSA_PKCS), data, 512)
      assert.are.equal(CKR.OK, rv)
      assert.are.equal(H(block), oracle("rsapub", n, "010001", H(sig)))
    end
    assert.are.equal(2, apdus("^102A8086") - before, "two PSO commands per 2048-bit signature")
    assert.are.same({ CKR.DATA_LEN_RANGE }, { call(t, "sign_buffer", RSA2048, mech(CKM.RSA_PKCS), string.rep("\1", 253), 512) })

    -- key 2 refuses raw deciphering (6A80): signature mode, a full block unpadded first
    n = H(attr(t, SIG_KEY, CKA.MODULUS))
    block = "\0\1" .. string.rep("\255", 128 - 3 - 35) .. "\0" .. string.rep("\35", 35)
    for _, data in ipairs({ block, string.rep("\35", 35) }) do
      local rv, sig = call(t, "sign_buffer", SIG_KEY, mech(CKM.RSA_PKCS), data, 256)
      assert.are.equal(CKR.OK, rv)
      assert.are.equal(H(block), oracle("rsapub", n, "010001", H(sig)))
    end

    n = H(attr(t, DSX_KEY, CKA.MODULUS))
    block = "\0\1" .. string.rep("\255", 256 - 3 - 32) .. "\0" .. string.rep("\32", 32)
    local rv, sig = call(t, "sign_buffer", DSX_KEY, mech(CKM.RSA_PKCS), string.rep("\32", 32), 512)
    assert.are.equal(CKR.OK, rv)
    assert.are.equal(H(block), oracle("rsapub", n, "010001", H(sig)))
    assert.is_true(apdus("^0082009E08") >= 1, "the DSX key was opened by external authentication")
  end)

  describe("the DS PIN of a signature", function()
    it("is asked for by a context-specific login when it is not the main PIN", function()
      local s = token(0, { odspiniscnspin = "false" })
      assert.are.equal(CKR.OK, call(s, "verify_pin", PIN, CKU.USER))
      local digest = string.rep("\35", 35)
      -- the card refuses the signature without the DS PIN: the key now wants a login
      assert.are.same({ CKR.USER_NOT_LOGGED_IN }, { call(s, "sign_buffer", SIG_KEY, mech(CKM.RSA_PKCS), digest, 256) })
      assert.are.equal(TRUE, attr(s, SIG_KEY, CKA.ALWAYS_AUTHENTICATE))
      assert.are.same({ CKR.USER_NOT_LOGGED_IN }, { call(s, "sign_buffer", SIG_KEY, mech(CKM.RSA_PKCS), digest, 256) })
      assert.are.same({ CKR.USER_NOT_LOGGED_IN }, { call(s, "sign_buffer", EC_DS, mech(CKM.ECDSA), digest, 256) })
      for _, h in ipairs({ SIG_KEY, EC_DS }) do
        assert.are.equal(CKR.OK, call(s, "verify_pin", PIN, CKU.CONTEXT_SPECIFIC))
        assert.are.equal(CKR.OK, (call(s, "sign_buffer", h, mech(h == EC_DS and CKM.ECDSA or CKM.RSA_PKCS), digest, 256)))
      end
      -- the login served one signature
      assert.are.same({ CKR.USER_NOT_LOGGED_IN }, { call(s, "sign_buffer", SIG_KEY, mech(CKM.RSA_PKCS), digest, 256) })
      assert.are.equal(CKR.PIN_INCORRECT, call(s, "verify_pin", "99999", CKU.CONTEXT_SPECIFIC))
      assert.are.same({ CKR.USER_NOT_LOGGED_IN }, { call(s, "sign_buffer", SIG_KEY, mech(CKM.RSA_PKCS), digest, 256) })
      -- a DSX key: the login's PIN opens it (DS PIN, then the external authentication)
      assert.are.same({ CKR.USER_NOT_LOGGED_IN }, { call(s, "sign_buffer", DSX_KEY, mech(CKM.RSA_PKCS), digest, 512) })
      assert.are.equal(CKR.OK, call(s, "verify_pin", PIN, CKU.CONTEXT_SPECIFIC))
      assert.are.equal(CKR.OK, (call(s, "sign_buffer", DSX_KEY, mech(CKM.RSA_PKCS), digest, 512)))
      assert.are.same({ CKR.USER_NOT_LOGGED_IN }, { call(s, "sign_buffer", DSX_KEY, mech(CKM.RSA_PKCS), digest, 512) })
    end)

    it("comes from the dialog, again after a wrong PIN, and is kept when the box is ticked", function()
      local s = token(0, { odspiniscnspin = "false", odspinusegui = "true" })
      assert.are.equal(CKR.OK, call(s, "verify_pin", PIN, CKU.USER))
      s.request_plugin_valid = true
      -- the plug-in's dialogs (the token's own bracket around them runs)
      local asked, shown = {}, {}
      local answers = { { 1, "99999", false }, { 1, PIN, true } }
      local saved = { w32.request_pin_ds, w32.show_message }
      w32.request_pin_ds = function(visible)
        asked[#asked + 1] = visible or "hidden box"
        return unpack(table.remove(answers, 1) or { 0 })
      end
      w32.show_message = function(id)
        shown[#shown + 1] = id
        return 1
      end
      finally(function() w32.request_pin_ds, w32.show_message = saved[1], saved[2] end)
      local digest = string.rep("\35", 35)
      local n = H(attr(s, SIG_KEY, CKA.MODULUS))
      local rv, sig = call(s, "sign_buffer", SIG_KEY, mech(CKM.RSA_PKCS), digest, 256)
      assert.are.equal(CKR.OK, rv)
      assert.is_truthy(oracle("rsapub", n, "010001", H(sig)):find(H(digest) .. "$"))
      assert.are.same({ require("token-ts").class.messages.PinIncorrect }, shown)
      assert.are.equal(2, #asked)
      -- kept for the session: no dialog for the next signatures, DSX included
      assert.are.equal(CKR.OK, (call(s, "sign_buffer", SIG_KEY, mech(CKM.RSA_PKCS), digest, 256)))
      assert.are.equal(CKR.OK, (call(s, "sign_buffer", DSX_KEY, mech(CKM.RSA_PKCS), digest, 512)))
      assert.are.equal(2, #asked)
      -- a kept PIN the card refuses is forgotten
      s.cached_ds_pin = "99999"
      assert.are.same({ CKR.PIN_INCORRECT }, { call(s, "sign_buffer", SIG_KEY, mech(CKM.RSA_PKCS), digest, 256) })
      assert.is_nil(s.cached_ds_pin)
      -- a closed dialog fails the signature
      assert.are.same({ CKR.FUNCTION_FAILED }, { call(s, "sign_buffer", SIG_KEY, mech(CKM.RSA_PKCS), digest, 256) })
    end)
  end)

  it("reads an AES key's attribute file from the card, not through the value cache", function()
    local function fresh_label()
      local s = token(0, { fastread = "true" }, PIN)
      assert.is_true(s:cache_enabled())
      local before = apdus("D109")
      assert.are.equal("AES key", attr(s, AES_KEY, CKA.LABEL))
      return apdus("D109") - before
    end
    fresh_label()
    -- a second process finds nothing of the file in the cache and asks the card again
    assert.is_true(fresh_label() > 0)
  end)

  it("drops the plain AES values and Ed25519 secrets at logout", function()
    local s = token(0)
    local iv = string.rep("\7", 16)
    local function use()
      return { (call(s, "encrypt_buffer", AES_KEY, mech(CKM.AES_CBC, iv), string.rep("a", 16), 64)),
               (call(s, "sign_buffer", ED_KEY, mech(CKM.EDDSA), "m", 128)) }
    end
    assert.are.equal(CKR.OK, call(s, "verify_pin", PIN, CKU.USER))
    assert.are.same({ CKR.OK, CKR.OK }, use())
    assert.are.equal(CKR.OK, call(s, "unverify_pin"))
    assert.is_nil(s.attributes[AES_KEY].value)
    assert.is_nil(s.attributes[ED_KEY].sk)
    -- the card forgets the PIN: the Ed25519 secret (read from the card only) is out of reach
    assert.is_true(s.hcard:reconnect(nil, nil, pcsc.SCARD_RESET_CARD))
    assert.are_not.equal(CKR.OK, use()[2])
    assert.are.equal(CKR.OK, call(s, "verify_pin", PIN, CKU.USER))
    assert.are.same({ CKR.OK, CKR.OK }, use())
  end)

  it("keeps PINs, key values and plain secrets out of the log, failures included", function()
    local s
    local lines = F.logged(function()
      s = token(0, { odspiniscnspin = "false" })
      call(s, "verify_pin", "99999", CKU.USER)
      assert.are.equal(CKR.OK, call(s, "verify_pin", PIN, CKU.USER))
      local iv = string.rep("\7", 16)
      local rv, out = call(s, "encrypt_buffer", AES_KEY, mech(CKM.AES_CBC_PAD, iv), "plain", 64)
      assert.are.equal(CKR.OK, rv)
      call(s, "decrypt_buffer", AES_KEY, mech(CKM.AES_CBC_PAD, iv), out:sub(1, 16), 64)
      call(s, "encrypt_buffer", AES_KEY, mech(CKM.AES_CBC, "short"), out, 64)
      assert.are.equal(CKR.OK, (call(s, "sign_buffer", ED_KEY, mech(CKM.EDDSA), "m", 128)))
      call(s, "decrypt_buffer", ED_KEY, mech(BOX, string.rep("\1", 32)), string.rep("\2", 60), 256)
      for _, h in ipairs({ EC_DS, EC_KEY }) do call(s, "sign_buffer", h, mech(CKM.ECDSA), string.rep("\3", 32), 128) end
      for _, h in ipairs({ SIG_KEY, DSX_KEY, RSA2048 }) do
        call(s, "sign_buffer", h, mech(CKM.RSA_PKCS), string.rep("\4", 20), 512)
        call(s, "verify_pin", "1111", CKU.CONTEXT_SPECIFIC)
        call(s, "sign_buffer", h, mech(CKM.RSA_PKCS), string.rep("\4", 20), 512)
        call(s, "verify_pin", PIN, CKU.CONTEXT_SPECIFIC)
        call(s, "sign_buffer", h, mech(CKM.RSA_PKCS), string.rep("\4", 20), 512)
      end
      call(s, "decrypt_buffer", CNS_KEY, mech(CKM.RSA_PKCS), string.rep("\5", 128), 256)
    end)
    local ed = s.attributes[ED_KEY]
    local secrets = { PIN, "99999", "1111", KEYS.aes, s:secret_key_mk(), s:dsx_auth_key(),
                      crypto._enc_dec_sensitive_data(ed.sk, s.info.serialNumber, false) }
    assert.is_true(#lines > 0)
    local text = table.concat(lines, "\n")
    for i, v in ipairs(secrets) do
      assert.is_truthy(v, i)
      for _, form in ipairs({ v, H(v), H(v):lower() }) do
        assert.is_falsy(text:find(form, 1, true), "secret " .. i .. " in the log")
      end
    end
  end)
end)
