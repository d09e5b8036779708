-- The fake token follows the driver interface and behaves as a card would.
local contract = require "driver_contract"
local fake = require "pkcs11.testing.fake_token"

local function login(token) assert.are.equal(CKR.OK, token:verify_pin("1234", CKU.USER)) end

describe("fake token interface", function()
  it("conforms and has every method the engine and the other fronts call", function()
    local token = fake.standard()
    assert.are.same({}, contract.check_token(token))
    for name in pairs(contract.optional) do
      assert.is_function(contract.lookup(token, name), name)
    end
    assert.is_string(token.name)
    assert.are.equal(128, fake.Token.read_cache_version_max_size)
    assert.is_table(fake.Token.capabilities)
  end)

  it("gives CK_TOKEN_INFO fields the bridge converts, and the extras", function()
    local info = fake.new({ protected_path = true }):get_info()
    for _, f in ipairs({ "label", "manufacturerID", "model", "serialNumber", "utcTime" }) do
      assert.is_string(info[f], f)
    end
    assert.is_true(info.flags[CKF.PROTECTED_AUTHENTICATION_PATH + CKF.TOKEN_INITIALIZED])
    assert.are.equal(-1, info.ulSessionCount)
    for _, f in ipairs(contract.info_extras) do assert.is_not_nil(info[f], f) end
  end)
end)

describe("fake token objects", function()
  it("finds objects by template, hiding private ones unless asked", function()
    local token = fake.standard()
    local function all(show_private, dict)
      local found, search = {}, {}
      while true do
        local h = token:get_item(search, show_private, dict)
        if h == 0 then return found end
        found[#found + 1] = h
      end
    end
    local k = token.keys
    assert.are.same({ k.rsa_pub, k.ec_pub, k.data, k.cert }, all(false, {}))
    assert.are.same({ k.rsa_pub, k.rsa_priv, k.cert }, all(true, { [CKA.ID] = "\1" }))
    assert.are.same({ k.rsa_priv, k.ec_priv }, all(true, { [CKA.CLASS] = eCK.ULONG(CKO.PRIVATE_KEY) }))
    assert.are.same({}, all(true, { [CKA.LABEL] = "nothing" }))
  end)

  it("answers attributes, sizes and refusals", function()
    local token = fake.standard()
    local k = token.keys
    assert.are.same({ CKR.OK, "public data" }, { token:get_attribute_value(k.data, CKA.VALUE, false) })
    assert.are.same({ CKR.OK, 11 }, { token:get_attribute_value(k.data, CKA.VALUE, true) })
    assert.are.same({ CKR.OK, eCK.ULONG(1024) }, { token:get_attribute_value(k.rsa_pub, CKA.MODULUS_BITS) })
    assert.are.same({ CKR.ATTRIBUTE_SENSITIVE }, { token:get_attribute_value(k.aes, CKA.VALUE, false) })
    assert.are.same({ CKR.ATTRIBUTE_TYPE_INVALID }, { token:get_attribute_value(k.data, CKA.MODULUS) })
    assert.are.same({ CKR.OBJECT_HANDLE_INVALID }, { token:get_attribute_value(999, CKA.LABEL) })
    local rv, size = token:get_object_size(k.data)
    assert.are.equal(CKR.OK, rv)
    assert.is_true(size > 11)
  end)

  it("creates, changes and destroys objects unless write-protected", function()
    local token = fake.new()
    assert.are.same({ CKR.TEMPLATE_INCOMPLETE }, { token:create_object({ [CKA.LABEL] = "x" }) })
    local private = { [CKA.CLASS] = eCK.ULONG(CKO.DATA), [CKA.PRIVATE] = fake.TRUE }
    assert.are.same({ CKR.USER_NOT_LOGGED_IN }, { token:create_object(private) })
    login(token)
    local rv, h = token:create_object(private)
    assert.are.equal(CKR.OK, rv)
    assert.are.equal(CKR.OK, token:set_attribute_value(h, { [CKA.LABEL] = "new" }))
    assert.are.same({ CKR.OK, "new" }, { token:get_attribute_value(h, CKA.LABEL) })
    assert.are.equal(CKR.ATTRIBUTE_READ_ONLY, token:set_attribute_value(h, { [CKA.CLASS] = eCK.ULONG(1) }))
    token.write_protected = true
    assert.are.equal(CKR.TOKEN_WRITE_PROTECTED, token:destroy_object(h))
    token.write_protected = false
    assert.are.equal(CKR.OK, token:destroy_object(h))
    assert.are.equal(CKR.OBJECT_HANDLE_INVALID, token:destroy_object(h))
  end)

  it("generates and derives keys", function()
    local token = fake.new()
    login(token)
    local rv, h = token:generate_key({ mechanism = CKM.AES_KEY_GEN }, { [CKA.VALUE_LEN] = eCK.ULONG(32) })
    assert.are.equal(CKR.OK, rv)
    assert.are.same({ CKR.OK, eCK.ULONG(32) }, { token:get_attribute_value(h, CKA.VALUE_LEN) })
    assert.are.same({ CKR.KEY_SIZE_RANGE },
      { token:generate_key({ mechanism = CKM.AES_KEY_GEN }, { [CKA.VALUE_LEN] = eCK.ULONG(7) }) })
    local rv2, pub, priv = token:generate_key_pair({ mechanism = CKM.RSA_PKCS_KEY_PAIR_GEN },
      { [CKA.MODULUS_BITS] = eCK.ULONG(2048) }, { [CKA.ID] = "\9" })
    assert.are.equal(CKR.OK, rv2)
    local _, modulus = token:get_attribute_value(pub, CKA.MODULUS)
    assert.are.equal(256, #modulus)
    assert.are.same({ CKR.OK, "\9" }, { token:get_attribute_value(priv, CKA.ID) })
    assert.are.same({ CKR.TEMPLATE_INCOMPLETE },
      { token:generate_key_pair({ mechanism = CKM.EC_KEY_PAIR_GEN }, {}, {}) })
    local _, _, ec = token:generate_key_pair({ mechanism = CKM.EC_KEY_PAIR_GEN },
      { [CKA.EC_PARAMS] = "\6\8\42\134\72\206\61\3\1\7" }, {})
    local rv3, secret = token:derive_key({ mechanism = CKM.ECDH1_DERIVE, parameter = "peer" }, ec, {})
    assert.are.equal(CKR.OK, rv3)
    assert.are.same({ CKR.KEY_HANDLE_INVALID }, { token:derive_key({ mechanism = CKM.ECDH1_DERIVE }, 999, {}) })
    assert.is_true(secret > ec)
  end)
end)

describe("fake token PINs", function()
  it("counts wrong PINs down to locked and resets on success", function()
    local token = fake.new { tries = 3 }
    assert.are.equal(CKR.PIN_INCORRECT, token:verify_pin("0000", CKU.USER))
    assert.is_true(token:get_info().flags[CKF.USER_PIN_COUNT_LOW])
    assert.are.equal(CKR.OK, token:verify_pin("1234", CKU.USER))
    assert.are.equal(3, token:get_info().pinRetry)
    for _ = 1, 3 do token:verify_pin("0000", CKU.USER) end
    assert.are.equal(CKR.PIN_LOCKED, token:verify_pin("1234", CKU.USER))
    assert.is_true(token:get_info().flags[CKF.USER_PIN_LOCKED])
    assert.are.equal(CKR.OK, token:reset_pin2("12345678", "5678"))
    assert.are.equal(CKR.OK, token:verify_pin("5678", CKU.USER))
  end)

  it("checks lengths, user types and the protected path", function()
    local token = fake.new()
    assert.are.equal(CKR.PIN_LEN_RANGE, token:verify_pin("12", CKU.USER))
    assert.are.equal(CKR.USER_TYPE_INVALID, token:verify_pin("1234", 7))
    assert.are.equal(CKR.USER_NOT_LOGGED_IN, token:verify_pin("1234", CKU.CONTEXT_SPECIFIC))
    assert.are.equal(CKR.ARGUMENTS_BAD, token:verify_pin(nil, CKU.USER))
    local pad = fake.new { protected_path = true }
    assert.are.equal(CKR.FUNCTION_CANCELED, pad:verify_pin(nil, CKU.USER))
    pad.pinpad_entry = "1234"
    assert.are.equal(CKR.OK, pad:verify_pin(nil, CKU.USER))
    assert.are.equal(CKU.USER, pad.logged_in)
    assert.are.equal(CKR.OK, pad:verify_pin(nil, CKU.CONTEXT_SPECIFIC))
    assert.is_true(pad.context_ok)
  end)

  it("changes and resets PINs as C_SetPIN and C_InitPIN do", function()
    local token = fake.new()
    assert.are.equal(CKR.PIN_INCORRECT, token:change_pin("9999", "5555"))
    assert.are.equal(CKR.PIN_LEN_RANGE, token:change_pin("1234", "123456789"))
    assert.are.equal(CKR.OK, token:change_pin("1234", "5555"))
    assert.are.equal(CKR.USER_NOT_LOGGED_IN, token:reset_pin("1111"))
    assert.are.equal(CKR.OK, token:verify_pin("87654321", CKU.SO))
    assert.are.equal(CKR.OK, token:reset_pin("1111"))
    token:unverify_pin()
    assert.is_nil(token.logged_in)
    assert.are.equal(CKR.OK, token:verify_pin("1111", CKU.USER))
    assert.are.equal(CKR.OK, token:change_pin2("4321", "8765"))
    assert.are.equal(CKR.OK, token:change_pin1("1111", "2222"))
    assert.has_error(function() token:set_label("wrong", "x") end, "set_label: SO PIN incorrect")
    token:set_label("87654321", "renamed")
    assert.are.equal("renamed", token:get_info().label)
  end)
end)

describe("fake token crypto", function()
  it("signs deterministically with size queries and short buffers", function()
    local token = fake.standard()
    local k = token.keys
    local m = { mechanism = CKM.RSA_PKCS }
    assert.are.same({ CKR.USER_NOT_LOGGED_IN }, { token:sign_buffer(k.rsa_priv, m, "data", 128) })
    login(token)
    assert.are.same({ CKR.OK, 128 }, { token:sign_buffer(k.rsa_priv, m, "data", nil) })
    assert.are.same({ CKR.BUFFER_TOO_SMALL, 128 }, { token:sign_buffer(k.rsa_priv, m, "data", 127) })
    local rv, sig = token:sign_buffer(k.rsa_priv, m, "data", 128)
    assert.are.equal(CKR.OK, rv)
    assert.are.equal(token:signature_of(k.rsa_priv, CKM.RSA_PKCS, "data"), sig)
    assert.are_not.equal(sig, select(2, token:sign_buffer(k.rsa_priv, m, "other", 128)))
    assert.are.same({ CKR.OK, 64 }, { token:sign_buffer(k.ec_priv, { mechanism = CKM.ECDSA }, "h", nil) })
    assert.are.same({ CKR.KEY_TYPE_INCONSISTENT }, { token:sign_buffer(k.ec_priv, m, "h", 512) })
    token.sign_on_size_query = true
    assert.are.same({ CKR.OK, sig }, { token:sign_buffer(k.rsa_priv, m, "data", nil) })
  end)

  it("signs only with mechanisms of its table, or any with p11wrap", function()
    local token = fake.standard()
    login(token)
    local m = { mechanism = CKM.RSA_PKCS }
    token.mechanisms = { [CKM.ECDSA] = fake.mechanisms()[CKM.ECDSA] }
    assert.are.same({ CKR.MECHANISM_INVALID }, { token:sign_buffer(token.keys.rsa_priv, m, "d", 128) })
    token.mechanisms.p11wrap = true
    assert.are.equal(CKR.OK, token:sign_buffer(token.keys.rsa_priv, m, "d", 128))
  end)

  it("deciphers what seal made, as the message or the raw block", function()
    local token = fake.standard()
    login(token)
    local k = token.keys
    local ct = token:seal(k.rsa_pub, "secret message")
    assert.are.same({ CKR.OK, "secret message" },
      { token:decrypt_buffer(k.rsa_priv, { mechanism = CKM.RSA_PKCS }, ct, 128) })
    local rv, block = token:decrypt_buffer(k.rsa_priv, { mechanism = CKM.RSA_X_509 }, ct, 128)
    assert.are.same({ CKR.OK, 128, "\0\2" }, { rv, #block, block:sub(1, 2) })
    token.oaep_raw = true
    assert.are.equal(block, select(2, token:decrypt_buffer(k.rsa_priv, { mechanism = CKM.RSA_PKCS_OAEP }, ct, 128)))
    assert.are.same({ CKR.ENCRYPTED_DATA_LEN_RANGE },
      { token:decrypt_buffer(k.rsa_priv, { mechanism = CKM.RSA_PKCS }, ct .. "x", 256) })
  end)

  it("chains secret-key parts through the returned IV", function()
    local token = fake.standard()
    login(token)
    local iv, data = string.rep("\0", 16), string.rep("0123456789abcdef", 3)
    local m = { mechanism = CKM.AES_CBC, parameter = iv }
    local rv, whole = token:encrypt_buffer(token.keys.aes, m, data, 48)
    assert.are.equal(CKR.OK, rv)
    local _, first, next_iv = token:encrypt_buffer(token.keys.aes, m, data:sub(1, 16), 16)
    local _, rest = token:encrypt_buffer(token.keys.aes, { mechanism = CKM.AES_CBC, parameter = next_iv },
      data:sub(17), 32)
    assert.are.equal(whole, first .. rest)
    local rv2, plain, last_iv = token:decrypt_buffer(token.keys.aes, m, whole, 48)
    assert.are.same({ CKR.OK, data, whole:sub(33) }, { rv2, plain, last_iv })
    assert.are.same({ CKR.DATA_LEN_RANGE }, { token:encrypt_buffer(token.keys.aes, m, "short", 16) })
    assert.are.same({ CKR.KEY_FUNCTION_NOT_PERMITTED }, { token:encrypt_buffer(token.keys.rsa_priv, m, data, 48) })
    assert.are.same({ CKR.OK, token:signature_of(token.keys.aes, CKM.SHA256_HMAC, "d") },
      { token:verify_buffer(token.keys.aes, { mechanism = CKM.SHA256_HMAC }, "d", nil) })
  end)
end)

describe("fake token controls", function()
  it("records calls with their transaction depth", function()
    local token = fake.new()
    token:valid()
    token:begin_transaction()
    token:get_info()
    token:end_transaction()
    token:end_transaction()
    assert.are.same({ "valid", "begin_transaction", "get_info", "end_transaction", "end_transaction" },
      token:call_names())
    assert.are.same({ "valid" }, token:unbracketed())
    assert.are.same({ 1, 1 }, { token.transactions, token.unbalanced })
    assert.are.equal(1, token:calls_to("get_info")[1].depth)
    token:verify_pin(nil, CKU.USER)
    local args = token:calls_to("verify_pin")[1].args
    assert.are.same({ 2, nil, CKU.USER }, { args.n, args[1], args[2] })
  end)

  it("keeps only the recent calls in its log, however long the run", function()
    local token = fake.new()
    local kept = fake.calls_kept
    for i = 1, 5 * kept + 3 do token:get_param("p" .. i) end
    token:valid()
    local calls = token.calls
    assert.is_true(#calls >= kept and #calls <= 2 * kept, "log of " .. #calls .. " calls")
    assert.are.equal("valid", calls[#calls].name)
    -- In order, and without a gap: the oldest kept call is the one just before the rest.
    local first = #calls - kept + 1
    for i = first, #calls - 1 do
      assert.are.equal("p" .. (5 * kept + 3 - (#calls - 1 - i)), calls[i].args[1])
    end
    token:reset_calls()
    token:valid()
    assert.are.same({ "valid" }, token:call_names())
  end)

  it("answers injected results once, always, or raises", function()
    local token = fake.new()
    token:answer("verify_pin", CKR.DEVICE_REMOVED)
    assert.are.equal(CKR.DEVICE_REMOVED, token:verify_pin("1234", CKU.USER))
    assert.are.equal(CKR.OK, token:verify_pin("1234", CKU.USER))
    token:always("valid", false)
    assert.are.same({ false, false }, { token:valid(), token:valid() })
    token:clear("valid")
    assert.is_true(token:valid())
    token:raise("get_mechanisms", "broken")
    assert.has_error(function() token:get_mechanisms() end, "broken")
    assert.is_table(token:get_mechanisms())
  end)

  it("has a card handle, change flag and hardware features", function()
    local token = fake.standard()
    assert.is_false(token.hcard:disconnectdisabled())
    token.hcard:disconnect()
    assert.are.equal(1, token.hcard.disconnects)
    token.changed = true
    assert.are.same({ true, false }, { token:flush_cache(), token:flush_cache() })
    assert.are.equal("\0\0\0\1", token:read_cache_version())
    token:set_dual_pin(1)
    assert.are.equal(1, token:get_dual_pin())
    assert.are.same({ "\1", "\2" }, token:get_special_ids())
    assert.are.equal(CKR.OK, token:_delete_by_id("\2"))
    assert.are.same({ "\1" }, token:get_special_ids())
  end)
end)

describe("fake token with real keys", function()
  local rsa, ecdh = require "rsa", require "ecdhlib"
  local N, E, D, P, Q, DP, DQ, QI = rsa.gen_key(1024, 65537)
  local curve = ecdh.get_curve("secp256r1")
  local d, Qpt = curve.g:make_keypair()
  local aes = string.rep("\42", 16)
  local keys = {
    rsa = { n = N, e = E, d = D, p = P, q = Q, dp = DP, dq = DQ, qinv = QI },
    ec = { d = bignum.tostring(d, 16, true), params = "06082a8648ce3d030107", point = require("hex").hexify(Qpt:encode_point(true)) },
    aes = require("hex").hexify(aes),
  }
  local function sha256(s)
    local c = md.sha256()
    c:update(s)
    return c:final()
  end
  local function mech(m, p) return { mechanism = m, parameter = p } end

  it("signs RSA PKCS #1, raw and ECDSA for real, with and without the primes", function()
    local no_crt = { n = N, e = E, d = D }
    for _, parts in ipairs({ keys.rsa, no_crt }) do
      local token = fake.standard({ keys = { rsa = parts, ec = keys.ec } })
      login(token)
      local k = token.keys
      local h = sha256("data")
      local rv, sig = token:sign_buffer(k.rsa_priv, mech(CKM.RSA_PKCS), h, 128)
      assert.are.equal(CKR.OK, rv)
      assert.is_true(rsa.verify(h, sig, N, E))
      rv, sig = token:sign_buffer(k.rsa_priv, mech(CKM.RSA_X_509), "raw", 128)
      assert.are.equal(CKR.OK, rv)
      assert.are.equal(string.rep("\0", 125) .. "raw", rsa.decrypt_raw(sig, N, E))
      assert.are.equal(CKR.DATA_LEN_RANGE, token:sign_buffer(k.rsa_priv, mech(CKM.RSA_PKCS), string.rep("x", 118), 128))
      assert.are.equal(CKR.DATA_LEN_RANGE, token:sign_buffer(k.rsa_priv, mech(CKM.RSA_X_509), string.rep("\255", 128), 128))
    end
    local token = fake.standard({ keys = keys })
    login(token)
    local h = sha256("data")
    local rv, sig = token:sign_buffer(token.keys.ec_priv, mech(CKM.ECDSA), h, 64)
    assert.are.equal(CKR.OK, rv)
    assert.are.equal(64, #sig)
    assert.is_true(Qpt:ecdsa_verifies(h, sig:sub(1, 32), sig:sub(33)))
    assert.is_false(Qpt:ecdsa_verifies(sha256("other"), sig:sub(1, 32), sig:sub(33)))
    local _, point = token:get_attribute_value(token.keys.ec_pub, CKA.EC_POINT)
    assert.are.equal("\4\65" .. Qpt:encode_point(true), point)
  end)

  it("decrypts RSA for real and ciphers AES CBC across parts", function()
    local token = fake.standard({ keys = keys })
    login(token)
    local k = token.keys
    local rv, out = token:decrypt_buffer(k.rsa_priv, mech(CKM.RSA_PKCS), rsa.encrypt("secret", N, E), 128)
    assert.are.same({ CKR.OK, "secret" }, { rv, out })
    local type1 = rsa.decrypt_raw("\0\1" .. string.rep("\255", 117) .. "\0" .. "abcdefgh", N, E)
    assert.are.equal(CKR.ENCRYPTED_DATA_INVALID, token:decrypt_buffer(k.rsa_priv, mech(CKM.RSA_PKCS), type1, 128))
    assert.are.same({ CKR.OK, 128 }, { token:decrypt_buffer(k.rsa_priv, mech(CKM.RSA_X_509), type1, nil) })
    assert.are.equal(CKR.ENCRYPTED_DATA_LEN_RANGE, token:decrypt_buffer(k.rsa_priv, mech(CKM.RSA_PKCS), "short", 128))
    local iv = string.rep("\0", 16)
    local data = string.rep("0123456789abcdef", 3)
    local _, whole = token:encrypt_buffer(k.aes, mech(CKM.AES_CBC, iv), data, 48)
    assert.are.equal(sm.aes_enc_cbc(aes, data, iv, true), whole)
    local _, first, next_iv = token:encrypt_buffer(k.aes, mech(CKM.AES_CBC, iv), data:sub(1, 16), 16)
    local _, rest = token:encrypt_buffer(k.aes, mech(CKM.AES_CBC, next_iv), data:sub(17), 32)
    assert.are.equal(whole, first .. rest)
    assert.are.same({ CKR.OK, data, whole:sub(-16) }, { token:decrypt_buffer(k.aes, mech(CKM.AES_CBC, iv), whole, 48) })
  end)
end)
