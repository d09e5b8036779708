-- Encryption and decryption: RSA in software (PKCS #1 v1.5, OAEP) checked by python,
-- RSA decryption on the card with OAEP decoding, AES CBC-pad in parts over session
-- keys, and the size-query and cache rules.
local O = require "pkcs11.operations_fixture"
local fake = O.fake

local K = O.oracle("keys", "00")
local OAEP256 = { hashAlg = CKM.SHA256, mgf = 2, source = 1 }

local function real(opts)
  local token = fake.new { class = O.Real, oaep_raw = opts and opts.oaep_raw }
  local pub, priv = O.add_real_rsa(token, K.rsa, opts)
  local h = O.session(token)
  return h, token, O.ext(token, pub), O.ext(token, priv)
end

local function encrypt(h, m, key, data)
  assert.are.equal(CKR.OK, C.EncryptInit(h, m, key))
  return C.Encrypt(h, data, 512)
end

describe("RSA encryption", function()
  it("needs no card and decrypts with python (PKCS #1 v1.5 and OAEP SHA-256)", function()
    local h, token, pub = real()
    local r = K.rsa
    token:reset_calls()
    local rv, ct = encrypt(h, O.mech(CKM.RSA_PKCS), pub, "secret message")
    assert.are.same({ CKR.OK, 256 }, { rv, #ct })
    assert.are.equal(O.hex("secret message"), O.oracle("decrypt", "pkcs", r.n, r.e, r.p, r.q, O.hex(ct)).message)
    rv, ct = encrypt(h, O.mech(CKM.RSA_PKCS_OAEP, "p", OAEP256), pub, "secret message")
    assert.are.equal(O.hex("secret message"),
      O.oracle("decrypt", "oaep", r.n, r.e, r.p, r.q, O.hex(ct), "sha256", "sha256").message)
    assert.are.same({}, token:calls_to("sign_buffer"))
    assert.are.same({}, token:calls_to("decrypt_buffer"))
  end)

  it("refuses data OAEP cannot carry instead of falling back to PKCS #1 v1.5", function()
    local h, _, pub = real()
    -- 200 bytes fit PKCS #1 v1.5 (245) but not OAEP with SHA-256 (190)
    assert.are.equal(CKR.DATA_LEN_RANGE, (encrypt(h, O.mech(CKM.RSA_PKCS_OAEP, "p", OAEP256), pub, string.rep("a", 200))))
    assert.are.equal(CKR.MECHANISM_PARAM_INVALID, C.EncryptInit(h, O.mech(CKM.RSA_PKCS_OAEP), pub))
  end)

  it("a size query returns the length and the next call the same ciphertext", function()
    local h, _, pub = real()
    assert.are.equal(CKR.OK, C.EncryptInit(h, O.mech(CKM.RSA_PKCS), pub))
    assert.are.same({ CKR.OK, 256 }, { C.Encrypt(h, "abc") })
    local st = p11.sessions[h].encrypt_state
    local _, ct = C.Encrypt(h, "abc", 256)
    assert.are.equal(st.cache, nil)
    assert.are.equal(256, #ct)
    assert.are.equal(CKR.OPERATION_NOT_INITIALIZED, (C.Encrypt(h, "abc", 256)))
  end)
end)

describe("RSA decryption on the card", function()
  local cases = {
    { "card decodes OAEP itself", false, nil, CKR.OK },
    { "card returns the raw block", true, nil, CKR.OK },
    { "raw block of a tampered ciphertext", true, "tamper", CKR.ENCRYPTED_DATA_INVALID },
    { "decoded by a card, tampered", false, "tamper", CKR.ENCRYPTED_DATA_INVALID },
  }
  it("decodes OAEP and never hands out a block that fails to decode", function()
    for _, c in ipairs(cases) do
      local h, _, pub, priv = real({ oaep_raw = c[2] })
      local m = O.mech(CKM.RSA_PKCS_OAEP, "p", OAEP256)
      local _, ct = encrypt(h, m, pub, "key bytes")
      if c[3] then ct = ct:sub(1, 100) .. string.char((ct:byte(101) + 1) % 256) .. ct:sub(102) end
      assert.are.equal(CKR.OK, C.DecryptInit(h, m, priv))
      local rv, out = C.Decrypt(h, ct, 512)
      assert.are.equal(c[4], rv, c[1])
      if rv == CKR.OK then assert.are.equal("key bytes", out, c[1]) else assert.is_nil(out, c[1]) end
    end
  end)

  it("PKCS #1 v1.5, and keys whose usage attributes are false", function()
    local h, _, pub, priv = real()
    local _, ct = encrypt(h, O.mech(CKM.RSA_PKCS), pub, "hello")
    assert.are.equal(CKR.OK, C.DecryptInit(h, O.mech(CKM.RSA_PKCS), priv))
    assert.are.same({ CKR.OK, "hello" }, { C.Decrypt(h, ct, 256) })
    h, _, pub, priv = real({ pub = { [CKA.ENCRYPT] = O.FALSE }, priv = { [CKA.DECRYPT] = O.FALSE } })
    assert.are.equal(CKR.KEY_FUNCTION_NOT_PERMITTED, C.EncryptInit(h, O.mech(CKM.RSA_PKCS), pub))
    assert.are.equal(CKR.KEY_FUNCTION_NOT_PERMITTED, C.DecryptInit(h, O.mech(CKM.RSA_PKCS), priv))
    assert.are.equal(CKR.OPERATION_NOT_INITIALIZED, (C.Decrypt(h, ct, 256)))
  end)

  it("a size query and a short buffer cost one card operation; the result waits for room", function()
    local h, token, pub, priv = real()
    local _, ct = encrypt(h, O.mech(CKM.RSA_PKCS), pub, "hello")
    token:reset_calls()
    assert.are.equal(CKR.OK, C.DecryptInit(h, O.mech(CKM.RSA_PKCS), priv))
    assert.are.same({ CKR.OK, 5 }, { C.Decrypt(h, ct) })
    assert.are.same({ CKR.OK, "hello" }, { C.Decrypt(h, ct, 1) })  -- the front answers BUFFER_TOO_SMALL
    assert.are.same({ CKR.OK, "hello" }, { C.Decrypt(h, ct, 256) })
    assert.are.equal(1, #token:calls_to("decrypt_buffer"))
    assert.are.equal(CKR.OPERATION_NOT_INITIALIZED, (C.Decrypt(h, ct, 256)))
  end)

  it("multi-part calls with OAEP answer a PKCS#11 code and keep the operation for C_Decrypt", function()
    local h, token, pub, priv = real()
    local m = O.mech(CKM.RSA_PKCS_OAEP, "p", OAEP256)
    local _, ct = encrypt(h, m, pub, "key bytes")
    assert.are.equal(CKR.OK, C.DecryptInit(h, m, priv))
    assert.are.equal(CKR.FUNCTION_NOT_SUPPORTED, (C.DecryptUpdate(h, ct, 512)))
    assert.are.equal(CKR.FUNCTION_NOT_SUPPORTED, (C.DecryptFinal(h, 512)))
    assert.are.same({ CKR.OK, "key bytes" }, { C.Decrypt(h, ct, 512) })
    assert.are.equal(CKR.OK, C.EncryptInit(h, m, pub))
    assert.are.equal(CKR.FUNCTION_NOT_SUPPORTED, (C.EncryptUpdate(h, "x", 512)))
  end)

  it("EncryptInit on a data object: CKR_KEY_TYPE_INCONSISTENT", function()
    local token = fake.standard()
    local h = O.session(token)
    assert.are.equal(CKR.KEY_TYPE_INCONSISTENT, C.EncryptInit(h, O.mech(CKM.RSA_PKCS), O.ext(token, token.keys.data)))
  end)
end)

describe("AES over session keys", function()
  local KEY, IV = O.bytes("000102030405060708090a0b0c0d0e0f"), O.bytes("f0e0d0c0b0a090807060504030201000")
  local function aes_session()
    local token = fake.standard()
    local h = O.session(token)
    local rv, key = C.CreateObject(h, O.template({ { CKA.CLASS, O.U(CKO.SECRET_KEY) },
      { CKA.KEY_TYPE, O.U(CKK.AES) }, { CKA.TOKEN, O.FALSE }, { CKA.VALUE, KEY }, { CKA.ENCRYPT, O.TRUE },
      { CKA.DECRYPT, O.TRUE } }))
    assert.are.equal(CKR.OK, rv)
    return h, key
  end

  it("CBC-pad in parts of 5, 20 and 7 bytes gives 0, 16, 16 and 16; deciphering holds the last block back", function()
    local h, key = aes_session()
    local plain = ("0123456789abcdefghijklmnopqrstuvwxyzABCDEF"):sub(1, 32)
    assert.are.equal(CKR.OK, C.EncryptInit(h, O.mech(CKM.AES_CBC_PAD, IV), key))
    local outs = {}
    for _, part in ipairs({ plain:sub(1, 5), plain:sub(6, 25), plain:sub(26, 32) }) do
      local rv, out = C.EncryptUpdate(h, part, 64)
      assert.are.equal(CKR.OK, rv)
      outs[#outs + 1] = out
    end
    local rv, last = C.EncryptFinal(h, 64)
    assert.are.same({ CKR.OK, 0, 16, 16, 16 }, { rv, #outs[1], #outs[2], #outs[3], #last })
    local ct = table.concat(outs) .. last
    assert.are.equal(O.oracle("aes_cbc_pad", O.hex(KEY), O.hex(IV), O.hex(plain)).ct, O.hex(ct))

    assert.are.equal(CKR.OK, C.DecryptInit(h, O.mech(CKM.AES_CBC_PAD, IV), key))
    local r1, p1 = C.DecryptUpdate(h, ct, 64)
    local r2, p2 = C.DecryptFinal(h, 64)
    assert.are.same({ CKR.OK, CKR.OK, plain:sub(1, 32), 0 }, { r1, r2, p1, #p2 })
  end)

  it("one-part encryption and decryption, and a 20-byte size query of exactly 32", function()
    local h, key = aes_session()
    assert.are.equal(CKR.OK, C.EncryptInit(h, O.mech(CKM.AES_CBC_PAD, IV), key))
    assert.are.same({ CKR.OK, 32 }, { C.Encrypt(h, string.rep("z", 20)) })
    local rv, ct = C.Encrypt(h, string.rep("z", 20), 48)
    assert.are.same({ CKR.OK, 32 }, { rv, #ct })
    assert.are.equal(CKR.OK, C.DecryptInit(h, O.mech(CKM.AES_CBC_PAD, IV), key))
    assert.are.same({ CKR.OK, string.rep("z", 20) }, { C.Decrypt(h, ct, 48) })
  end)

  it("a single-part call during a multi-part operation is refused and changes nothing", function()
    local h, key = aes_session()
    local plain = string.rep("p", 40)
    assert.are.equal(CKR.OK, C.EncryptInit(h, O.mech(CKM.AES_CBC_PAD, IV), key))
    local _, whole = C.Encrypt(h, plain, 64)
    assert.are.equal(CKR.OK, C.EncryptInit(h, O.mech(CKM.AES_CBC_PAD, IV), key))
    local r1, c1 = C.EncryptUpdate(h, plain:sub(1, 20), 64)
    assert.are.equal(CKR.OPERATION_ACTIVE, (C.Encrypt(h, plain, 64)))
    local r2, c2 = C.EncryptUpdate(h, plain:sub(21), 64)
    local r3, c3 = C.EncryptFinal(h, 64)
    assert.are.same({ CKR.OK, CKR.OK, CKR.OK, whole }, { r1, r2, r3, c1 .. c2 .. c3 })
    assert.are.equal(CKR.OK, C.DecryptInit(h, O.mech(CKM.AES_CBC_PAD, IV), key))
    local d1 = select(2, C.DecryptUpdate(h, whole:sub(1, 32), 64))
    assert.are.equal(CKR.OPERATION_ACTIVE, (C.Decrypt(h, whole, 64)))
    local d2 = select(2, C.DecryptUpdate(h, whole:sub(33), 64))
    local d3 = select(2, C.DecryptFinal(h, 64))
    assert.are.equal(plain, d1 .. d2 .. d3)
  end)

  local rows = {
    { "CBC final with 3 bytes left", CKM.AES_CBC, { { "EncryptUpdate", "abc" }, { "EncryptFinal", nil, CKR.DATA_LEN_RANGE } } },
    { "DecryptUpdate of one block returns nothing", CKM.AES_CBC,
      { { "DecryptUpdate", string.rep("q", 16), CKR.OK, 0 } } },
    { "a size query leaves the state: other data next is encrypted from the old IV", CKM.AES_CBC,
      { { "EncryptUpdate", string.rep("a", 16), CKR.OK, 16, query = true },
        { "EncryptUpdate", string.rep("b", 16), CKR.OK, 16, same_as = "b" } } },
    { "a cached Update result is used once", CKM.AES_CBC,
      { { "EncryptUpdate", string.rep("a", 16), CKR.OK, 16, query = true },
        { "EncryptUpdate", string.rep("a", 16), CKR.OK, 16, same_as = "a" },
        { "EncryptUpdate", string.rep("a", 16), CKR.OK, 16, differs = true } } },
  }
  it("multi-part rules on a card that answers size queries with the result", function()
    for _, row in ipairs(rows) do
      local token = fake.standard { sign_on_size_query = true }
      local h = O.session(token)
      local key = O.ext(token, token.keys.aes)
      local first = {}
      -- the reference outputs: one block of a or b from the initial IV
      for _, x in ipairs({ "a", "b" }) do
        assert.are.equal(CKR.OK, C.EncryptInit(h, O.mech(CKM.AES_CBC, IV), key))
        first[x] = select(2, C.Encrypt(h, string.rep(x, 16), 16))
      end
      local init = row[3][1][1]:find("Decrypt") and C.DecryptInit or C.EncryptInit
      assert.are.equal(CKR.OK, init(h, O.mech(row[2], IV), key))
      local prev
      for i, c in ipairs(row[3]) do
        local rv, out
        if c[1]:find("Final") then rv, out = C[c[1]](h, not c.query and 64 or nil)
        else rv, out = C[c[1]](h, c[2], not c.query and 64 or nil) end
        local what = row[1] .. ": call " .. i
        assert.are.equal(c[3] or CKR.OK, rv, what)
        if c[4] then assert.are.equal(c[4], type(out) == "string" and #out or out, what) end
        if c.same_as then assert.are.equal(first[c.same_as], out, what) end
        if c.differs then assert.are_not.equal(prev, out, what) end
        prev = out
      end
    end
  end)
end)
