-- Objects: searches, attribute reads (merge rule), writes, creation and destruction,
-- key making over the fake card and the session token, and the template dump.
local O = require "pkcs11.operations_fixture"
local fake = O.fake
local T, U = O.template, O.U

local function find(h, entries)
  assert.are.equal(CKR.OK, C.FindObjectsInit(h, entries and T(entries)))
  local rv, list = C.FindObjects(h, 100)
  assert.are.equal(CKR.OK, rv)
  assert.are.equal(CKR.OK, C.FindObjectsFinal(h))
  return list
end

describe("searches", function()
  it("finds session objects first, and public certificates in a search for private ones", function()
    local token = fake.standard()
    local h = O.session(token)
    local rv, sk = C.CreateObject(h, T({ { CKA.CLASS, U(CKO.DATA) }, { CKA.PRIVATE, O.FALSE }, { CKA.LABEL, "s" } }))
    assert.are.equal(CKR.OK, rv)
    local all = find(h)
    assert.are.equal(sk, all[1])
    assert.are.equal(8, #all)
    local certs = find(h, { { CKA.CLASS, U(CKO.CERTIFICATE) }, { CKA.PRIVATE, O.TRUE } })
    assert.are.same({ O.ext(token, token.keys.cert) }, certs)
    assert.are.equal(CKR.OPERATION_NOT_INITIALIZED, (C.FindObjects(h, 1)))
  end)

  it("hides private card objects from a public session", function()
    local token = fake.standard()
    local h = O.session(token, { login = false })
    assert.are.equal(4, #find(h))  -- the public keys, the data object and the certificate
  end)
end)

describe("attribute reads", function()
  it("merge rule: the second buffer too small stops the pass", function()
    local token = fake.standard()
    local h = O.session(token)
    local t = T({ { CKA.LABEL, nil, 32 }, { CKA.ID, nil, 0 }, { CKA.VALUE, "keep" } })
    assert.are.equal(CKR.BUFFER_TOO_SMALL, C.GetAttributeValue(h, O.ext(token, token.keys.data), t))
    assert.are.same({ "data", -1, "keep" }, { t[1].value, t[2].value_len, t[3].value })
  end)

  local rows = {
    { "size query", { { CKA.LABEL } }, CKR.OK, function(t) return t[1].value_len == 4 end },
    { "missing attribute then a good one", { { CKA.MODULUS, nil, 8 }, { CKA.LABEL, nil, 8 } },
      CKR.ATTRIBUTE_TYPE_INVALID, function(t) return t[1].value_len == -1 and t[2].value == "data" end },
    { "default container name needs no object", { { CKA.DEFAULT_CONTAINER_NAME } }, CKR.OK,
      function(t) return t[1].value_len == 17 end, 4711 },
    { "ALWAYS_AUTHENTICATE2 reads as ALWAYS_AUTHENTICATE", { { CKA.ALWAYS_AUTHENTICATE2, nil, 1 } },
      CKR.ATTRIBUTE_TYPE_INVALID, function(t) return t[1].type == CKA.ALWAYS_AUTHENTICATE end },
  }
  it("table of reads", function()
    local token = fake.standard()
    local h = O.session(token)
    for _, r in ipairs(rows) do
      local t = T(r[2])
      assert.are.equal(r[3], C.GetAttributeValue(h, r[5] or O.ext(token, token.keys.data), t), r[1])
      assert.is_true(r[4](t), r[1])
    end
  end)

  it("a driver error ends the call and the transaction", function()
    local token = fake.standard()
    local h = O.session(token)
    token:raise("get_attribute_value", "card fell out")
    assert.has_error(function() C.GetAttributeValue(h, O.ext(token, token.keys.data), T({ { CKA.LABEL } })) end)
    assert.are.equal(0, token.depth)
  end)
end)

describe("session objects", function()
  local function key(h, extra)
    local e = { { CKA.CLASS, U(CKO.SECRET_KEY) }, { CKA.KEY_TYPE, U(CKK.AES) }, { CKA.TOKEN, O.FALSE },
      { CKA.PRIVATE, O.TRUE }, { CKA.VALUE, string.rep("k", 16) } }
    for _, x in ipairs(extra) do e[#e + 1] = x end
    local rv, k = C.CreateObject(h, T(e))
    assert.are.equal(CKR.OK, rv)
    return k
  end
  local rows = {
    { "sensitive key value", { { CKA.SENSITIVE, O.TRUE } }, "get", CKA.VALUE, CKR.ATTRIBUTE_SENSITIVE },
    { "unextractable key value", { { CKA.EXTRACTABLE, O.FALSE } }, "get", CKA.VALUE, CKR.ATTRIBUTE_SENSITIVE },
    { "plain key value", {}, "get", CKA.VALUE, CKR.OK },
    { "clearing CKA_SENSITIVE", { { CKA.SENSITIVE, O.TRUE } }, "set", { CKA.SENSITIVE, O.FALSE }, CKR.ATTRIBUTE_READ_ONLY },
    { "setting CKA_EXTRACTABLE", { { CKA.EXTRACTABLE, O.FALSE } }, "set", { CKA.EXTRACTABLE, O.TRUE },
      CKR.ATTRIBUTE_READ_ONLY },
    { "changing CKA_CLASS", {}, "set", { CKA.CLASS, U(CKO.DATA) }, CKR.ATTRIBUTE_READ_ONLY },
    { "changing CKA_KEY_TYPE", {}, "set", { CKA.KEY_TYPE, U(CKK.DES3) }, CKR.ATTRIBUTE_READ_ONLY },
    { "unmodifiable object", { { CKA.MODIFIABLE, O.FALSE } }, "set", { CKA.LABEL, "x" }, CKR.ATTRIBUTE_READ_ONLY },
    { "a label", {}, "set", { CKA.LABEL, "x" }, CKR.OK },
  }
  it("protect their key values and fixed attributes", function()
    local h = O.session(fake.standard())
    for _, r in ipairs(rows) do
      local k = key(h, r[2])
      if r[3] == "get" then
        local t = T({ { r[4], nil, 64 } })
        assert.are.equal(r[5], C.GetAttributeValue(h, k, t), r[1])
        if r[5] ~= CKR.OK then assert.are.equal(-1, t[1].value_len, r[1]) end
      else
        assert.are.equal(r[5], C.SetAttributeValue(h, k, T({ r[4] })), r[1])
      end
    end
  end)

  it("generated session keys live until the session closes", function()
    local token = fake.standard()
    local e = O.F.engine { tokens = { token } }
    local h = O.F.open(e.ids[1])
    local rv, k = C.GenerateKey(h, O.mech(CKM.AES_KEY_GEN), T({ { CKA.TOKEN, O.FALSE }, { CKA.VALUE_LEN, U(32) },
      { CKA.SENSITIVE, O.TRUE }, { CKA.PRIVATE, O.FALSE } }))
    assert.are.equal(CKR.OK, rv)
    assert.are.equal(CKR.ATTRIBUTE_SENSITIVE, C.GetAttributeValue(h, k, T({ { CKA.VALUE, nil, 32 } })))
    assert.are.equal(CKR.ATTRIBUTE_VALUE_INVALID, (C.GenerateKey(h, O.mech(CKM.AES_KEY_GEN),
      T({ { CKA.TOKEN, O.FALSE }, { CKA.VALUE_LEN, U(24) } }))))
    assert.are.equal(CKR.OK, C.CloseSession(h))
    h = O.F.open(e.ids[1])
    assert.are.equal(CKR.OBJECT_HANDLE_INVALID, C.GetAttributeValue(h, k, T({ { CKA.LABEL } })))
  end)

  -- Destroyed in an order that leaves gaps at the front, in the middle and at the end,
  -- across the packing of the session's list: the rest is found, and closing the
  -- session destroys exactly the rest.
  it("made without CKA_PRIVATE are found; destroying some leaves the rest to the session", function()
    local e = O.F.engine { tokens = { fake.standard() } }
    local h = O.F.open(e.ids[1])
    local made = {}
    for i = 1, 40 do
      local rv, k = C.CreateObject(h, T({ { CKA.CLASS, U(CKO.DATA) }, { CKA.TOKEN, O.FALSE }, { CKA.LABEL, "d" .. i } }))
      assert.are.equal(CKR.OK, rv)
      made[i] = k
    end
    local function found()
      assert.are.equal(CKR.OK, C.FindObjectsInit(h, T({ { CKA.CLASS, U(CKO.DATA) }, { CKA.TOKEN, O.FALSE } })))
      local rv, list = C.FindObjects(h, 100)
      assert.are.equal(CKR.OK, rv)
      C.FindObjectsFinal(h)
      return list
    end
    assert.are.same(made, found())
    local keep = {}
    for i, k in ipairs(made) do
      if i <= 5 or i % 3 == 0 or i % 4 == 0 then
        assert.are.equal(CKR.OK, C.DestroyObject(h, k))
      else
        keep[#keep + 1] = k
      end
    end
    assert.are.equal(CKR.OBJECT_HANDLE_INVALID, C.DestroyObject(h, made[1]))
    assert.are.same(keep, found())
    assert.are.equal(CKR.OK, C.CloseSession(h))
    h = O.F.open(e.ids[1])
    assert.are.same({}, found())
    for _, k in ipairs(keep) do
      assert.are.equal(CKR.OBJECT_HANDLE_INVALID, C.GetAttributeValue(h, k, T({ { CKA.LABEL } })))
    end
  end)
end)

describe("session keys in read-only sessions", function()
  -- PKCS#11 2.20: storage, key and class attributes of a secret, public and private key
  local COMMON = { CKA.CLASS, CKA.TOKEN, CKA.PRIVATE, CKA.MODIFIABLE, CKA.LABEL, CKA.KEY_TYPE, CKA.ID,
    CKA.START_DATE, CKA.END_DATE, CKA.DERIVE, CKA.LOCAL, CKA.KEY_GEN_MECHANISM, CKA.ALLOWED_MECHANISMS }
  local CLASS = {
    secret = { CKA.SENSITIVE, CKA.ENCRYPT, CKA.DECRYPT, CKA.SIGN, CKA.VERIFY, CKA.WRAP, CKA.UNWRAP,
      CKA.EXTRACTABLE, CKA.ALWAYS_SENSITIVE, CKA.NEVER_EXTRACTABLE, CKA.WRAP_WITH_TRUSTED, CKA.TRUSTED,
      CKA.WRAP_TEMPLATE, CKA.UNWRAP_TEMPLATE, CKA.VALUE, CKA.VALUE_LEN },
    public = { CKA.SUBJECT, CKA.ENCRYPT, CKA.VERIFY, CKA.VERIFY_RECOVER, CKA.WRAP, CKA.TRUSTED,
      CKA.WRAP_TEMPLATE, CKA.MODULUS, CKA.MODULUS_BITS, CKA.PUBLIC_EXPONENT },
    private = { CKA.SUBJECT, CKA.SENSITIVE, CKA.DECRYPT, CKA.SIGN, CKA.SIGN_RECOVER, CKA.UNWRAP,
      CKA.EXTRACTABLE, CKA.ALWAYS_SENSITIVE, CKA.NEVER_EXTRACTABLE, CKA.WRAP_WITH_TRUSTED,
      CKA.UNWRAP_TEMPLATE, CKA.ALWAYS_AUTHENTICATE, CKA.MODULUS, CKA.PUBLIC_EXPONENT },
  }
  local function read(h, k, t)
    local tt = T({ { t, nil, 512 } })
    local rv = C.GetAttributeValue(h, k, tt)
    return rv, tt[1].value
  end
  local function all_readable(h, k, kind)
    for _, list in ipairs({ COMMON, CLASS[kind] }) do
      for _, t in ipairs(list) do
        local rv = read(h, k, t)
        assert.is_true(rv == CKR.OK or rv == CKR.ATTRIBUTE_SENSITIVE, kind .. " " .. string.format("0x%X", t))
      end
    end
  end

  it("are generated without CKA_TOKEN and carry every attribute of their class", function()
    local token = fake.standard()
    local e = O.F.engine { tokens = { token } }
    local ro = O.F.open(e.ids[1], O.F.RO)
    local rv, k = C.GenerateKey(ro, O.mech(CKM.AES_KEY_GEN), T({ { CKA.VALUE_LEN, U(16) }, { CKA.LABEL, "ro" } }))
    assert.are.equal(CKR.OK, rv)
    all_readable(ro, k, "secret")
    local want = { [CKA.TOKEN] = O.FALSE, [CKA.LOCAL] = O.TRUE, [CKA.KEY_GEN_MECHANISM] = U(CKM.AES_KEY_GEN),
      [CKA.ALWAYS_SENSITIVE] = O.FALSE, [CKA.NEVER_EXTRACTABLE] = O.FALSE, [CKA.VALUE_LEN] = U(16),
      [CKA.LABEL] = "ro", [CKA.START_DATE] = "" }
    for t, v in pairs(want) do assert.are.same({ CKR.OK, v }, { read(ro, k, t) }, string.format("0x%X", t)) end
    -- a sensitive, unextractable one: always sensitive, never extractable, value hidden
    rv, k = C.GenerateKey(ro, O.mech(CKM.AES_KEY_GEN), T({ { CKA.VALUE_LEN, U(32) }, { CKA.SENSITIVE, O.TRUE },
      { CKA.EXTRACTABLE, O.FALSE } }))
    assert.are.equal(CKR.OK, rv)
    assert.are.same({ CKR.OK, O.TRUE }, { read(ro, k, CKA.ALWAYS_SENSITIVE) })
    assert.are.same({ CKR.OK, O.TRUE }, { read(ro, k, CKA.NEVER_EXTRACTABLE) })
    assert.are.equal(CKR.ATTRIBUTE_SENSITIVE, (read(ro, k, CKA.VALUE)))
    -- a token key still needs a read-write session
    assert.are.equal(CKR.SESSION_READ_ONLY, (C.GenerateKey(ro, O.mech(CKM.AES_KEY_GEN),
      T({ { CKA.TOKEN, O.TRUE }, { CKA.VALUE_LEN, U(16) } }))))
    assert.are.equal(CKR.SESSION_READ_ONLY, (C.GenerateKeyPair(ro, O.mech(CKM.RSA_PKCS_KEY_PAIR_GEN),
      T({ { CKA.MODULUS_BITS, U(1024) } }), T({ { CKA.TOKEN, O.TRUE } }))))
  end)

  it("created keys carry them too, marked as not generated here", function()
    local token = fake.standard()
    local e = O.F.engine { tokens = { token } }
    local ro = O.F.open(e.ids[1], O.F.RO)
    local n = "\1" .. string.rep("\0", 126) .. "\1"
    local keys = {
      secret = { { CKA.CLASS, U(CKO.SECRET_KEY) }, { CKA.KEY_TYPE, U(CKK.AES) }, { CKA.VALUE, string.rep("k", 16) } },
      public = { { CKA.CLASS, U(CKO.PUBLIC_KEY) }, { CKA.KEY_TYPE, U(CKK.RSA) }, { CKA.MODULUS, n },
        { CKA.PUBLIC_EXPONENT, "\1\0\1" } },
      private = { { CKA.CLASS, U(CKO.PRIVATE_KEY) }, { CKA.KEY_TYPE, U(CKK.RSA) }, { CKA.MODULUS, n },
        { CKA.PUBLIC_EXPONENT, "\1\0\1" }, { CKA.PRIVATE_EXPONENT, string.rep("d", 128) } },
    }
    for kind, template in pairs(keys) do
      local rv, k = C.CreateObject(ro, T(template))
      assert.are.equal(CKR.OK, rv, kind)
      all_readable(ro, k, kind)
      assert.are.same({ CKR.OK, O.FALSE }, { read(ro, k, CKA.LOCAL) }, kind)
      assert.are.same({ CKR.OK, U(-1) }, { read(ro, k, CKA.KEY_GEN_MECHANISM) }, kind)
      if kind ~= "public" then assert.are.same({ CKR.OK, O.FALSE }, { read(ro, k, CKA.ALWAYS_SENSITIVE) }, kind) end
      if kind == "secret" then assert.are.same({ CKR.OK, U(16) }, { read(ro, k, CKA.VALUE_LEN) }) end
      if kind == "public" then assert.are.same({ CKR.OK, U(1017) }, { read(ro, k, CKA.MODULUS_BITS) }) end
      if kind == "private" then
        -- sensitive by default: no secret part leaves the token
        assert.are.equal(CKR.ATTRIBUTE_SENSITIVE, (read(ro, k, CKA.PRIVATE_EXPONENT)))
      end
    end
  end)
end)

describe("session key pairs in read-only sessions", function()
  local P256 = O.bytes("06082a8648ce3d030107")
  local function read(h, k, t)
    local tt = T({ { t, nil, 512 } })
    local rv = C.GetAttributeValue(h, k, tt)
    return rv, tt[1].value
  end
  local function pair(h, mech, pub, priv)
    local rv, hpub, hpriv = C.GenerateKeyPair(h, O.mech(mech), T(pub), T(priv))
    assert.are.equal(CKR.OK, rv)
    return hpub, hpriv
  end
  local function sign_and_verify(h, mech, pub, priv, data)
    assert.are.equal(CKR.OK, C.SignInit(h, O.mech(mech), priv))
    local rv, n = C.Sign(h, data, nil)
    assert.are.equal(CKR.OK, rv)
    local sig
    rv, sig = C.Sign(h, data, n)
    assert.are.same({ CKR.OK, n }, { rv, #sig })
    assert.are.equal(CKR.OK, C.VerifyInit(h, O.mech(mech), pub))
    assert.are.equal(CKR.OK, C.Verify(h, data, sig))
    assert.are.equal(CKR.SIGNATURE_INVALID, C.Verify(h, data .. "!", sig))
    return sig
  end

  it("RSA: every attribute right, signing, verification and both cipher directions in software", function()
    local token = fake.standard()
    local e = O.F.engine { tokens = { token } }
    local ro = O.F.open(e.ids[1], O.F.RO)
    local pub, priv = pair(ro, CKM.RSA_PKCS_KEY_PAIR_GEN, { { CKA.MODULUS_BITS, U(1024) }, { CKA.ID, "k1" } },
      { { CKA.ID, "k1" } })
    local gen = U(CKM.RSA_PKCS_KEY_PAIR_GEN)
    local want = {
      [pub] = { [CKA.CLASS] = U(CKO.PUBLIC_KEY), [CKA.KEY_TYPE] = U(CKK.RSA), [CKA.TOKEN] = O.FALSE,
        [CKA.LOCAL] = O.TRUE, [CKA.KEY_GEN_MECHANISM] = gen, [CKA.MODULUS_BITS] = U(1024),
        [CKA.PUBLIC_EXPONENT] = "\1\0\1", [CKA.ID] = "k1", [CKA.VERIFY] = O.TRUE, [CKA.ENCRYPT] = O.TRUE },
      [priv] = { [CKA.CLASS] = U(CKO.PRIVATE_KEY), [CKA.KEY_TYPE] = U(CKK.RSA), [CKA.TOKEN] = O.FALSE,
        [CKA.LOCAL] = O.TRUE, [CKA.KEY_GEN_MECHANISM] = gen, [CKA.SENSITIVE] = O.TRUE,
        [CKA.EXTRACTABLE] = O.FALSE, [CKA.ALWAYS_SENSITIVE] = O.TRUE, [CKA.NEVER_EXTRACTABLE] = O.TRUE,
        [CKA.PUBLIC_EXPONENT] = "\1\0\1", [CKA.ID] = "k1", [CKA.SIGN] = O.TRUE, [CKA.DECRYPT] = O.TRUE },
    }
    for k, list in pairs(want) do
      for t, v in pairs(list) do assert.are.same({ CKR.OK, v }, { read(ro, k, t) }, string.format("0x%X", t)) end
    end
    local _, n = read(ro, pub, CKA.MODULUS)
    assert.are.same({ CKR.OK, n }, { read(ro, priv, CKA.MODULUS) })
    for _, t in ipairs({ CKA.PRIVATE_EXPONENT, CKA.PRIME_1, CKA.PRIME_2, CKA.EXPONENT_1, CKA.EXPONENT_2,
      CKA.COEFFICIENT }) do
      assert.are.equal(CKR.ATTRIBUTE_SENSITIVE, (read(ro, priv, t)), string.format("0x%X", t))
    end
    sign_and_verify(ro, CKM.SHA256_RSA_PKCS, pub, priv, "message")
    sign_and_verify(ro, CKM.RSA_PKCS, pub, priv, "raw message")
    assert.are.equal(CKR.OK, C.EncryptInit(ro, O.mech(CKM.RSA_PKCS), pub))
    local rv, ct = C.Encrypt(ro, "secret", 4096)
    assert.are.same({ CKR.OK, 128 }, { rv, #ct })
    assert.are.equal(CKR.OK, C.DecryptInit(ro, O.mech(CKM.RSA_PKCS), priv))
    assert.are.same({ CKR.OK, "secret" }, { C.Decrypt(ro, ct, 4096) })
    for _, call in ipairs({ "generate_key_pair", "sign_buffer", "decrypt_buffer", "get_attribute_value" }) do
      assert.are.same({}, token:calls_to(call), call)
    end

    -- readable parts: an independent implementation deciphers what the engine enciphered
    pub, priv = pair(ro, CKM.RSA_PKCS_KEY_PAIR_GEN, { { CKA.MODULUS_BITS, U(2048) } },
      { { CKA.SENSITIVE, O.FALSE }, { CKA.EXTRACTABLE, O.TRUE } })
    local parts = {}
    for _, t in ipairs({ CKA.MODULUS, CKA.PUBLIC_EXPONENT, CKA.PRIME_1, CKA.PRIME_2 }) do
      local r, v = read(ro, priv, t)
      assert.are.equal(CKR.OK, r)
      parts[#parts + 1] = O.hex(v)
    end
    assert.are.equal(512, #parts[1])
    assert.are.equal(CKR.OK, C.EncryptInit(ro, O.mech(CKM.RSA_PKCS), pub))
    rv, ct = C.Encrypt(ro, "for the oracle", 4096)
    assert.are.equal(O.hex("for the oracle"),
      O.oracle("decrypt", "pkcs", parts[1], parts[2], parts[3], parts[4], O.hex(ct)).message)
  end)

  it("EC: ECDSA in software; the pair is gone with its session", function()
    local token = fake.standard()
    local e = O.F.engine { tokens = { token } }
    local ro = O.F.open(e.ids[1], O.F.RO)
    local pub, priv = pair(ro, CKM.EC_KEY_PAIR_GEN, { { CKA.EC_PARAMS, P256 } }, {})
    assert.are.same({ CKR.OK, U(CKM.EC_KEY_PAIR_GEN) }, { read(ro, priv, CKA.KEY_GEN_MECHANISM) })
    assert.are.same({ CKR.OK, P256 }, { read(ro, priv, CKA.EC_PARAMS) })
    assert.are.equal(CKR.ATTRIBUTE_SENSITIVE, (read(ro, priv, CKA.VALUE)))
    local _, point = read(ro, pub, CKA.EC_POINT)
    assert.are.equal(67, #point)
    local sig = sign_and_verify(ro, CKM.ECDSA_SHA256, pub, priv, "ec message")
    assert.are.equal(64, #sig)
    -- the session closes: its keys with it, the token key pair refused in read-only
    assert.are.equal(CKR.SESSION_READ_ONLY, (C.GenerateKeyPair(ro, O.mech(CKM.EC_KEY_PAIR_GEN),
      T({ { CKA.EC_PARAMS, P256 } }), T({ { CKA.TOKEN, O.TRUE } }))))
    assert.are.equal(CKR.OK, C.CloseSession(ro))
    local h = O.F.open(e.ids[1], O.F.RO)
    for _, k in ipairs({ pub, priv }) do
      assert.are.equal(CKR.OBJECT_HANDLE_INVALID, (read(h, k, CKA.CLASS)))
    end
    assert.are.equal(CKR.OK, C.FindObjectsInit(h, T({ { CKA.KEY_TYPE, U(CKK.EC) }, { CKA.TOKEN, O.FALSE } })))
    assert.are.same({ CKR.OK, {} }, { C.FindObjects(h, 10) })
  end)
end)

describe("card objects", function()
  it("create, set, destroy; read-only sessions refuse token objects", function()
    local token = fake.standard()
    local h = O.session(token)
    local rv, d = C.CreateObject(h, T({ { CKA.CLASS, U(CKO.DATA) }, { CKA.TOKEN, O.TRUE }, { CKA.LABEL, "new" } }))
    assert.are.equal(CKR.OK, rv)
    assert.are.equal(CKR.OK, C.SetAttributeValue(h, d, T({ { CKA.LABEL, "renamed" } })))
    local t = T({ { CKA.LABEL, nil, 16 } })
    C.GetAttributeValue(h, d, t)
    assert.are.equal("renamed", t[1].value)
    assert.are.equal(CKR.OK, C.DestroyObject(h, d))
    assert.are.equal(CKR.OBJECT_HANDLE_INVALID, C.DestroyObject(h, d))
    assert.are.equal(CKR.TEMPLATE_INCOMPLETE, (C.CreateObject(h, T({ { CKA.LABEL, "x" } }))))

    local ro = O.F.open(p11.sessions[h].slotID, O.F.RO)
    local data = O.ext(token, token.keys.data)
    assert.are.equal(CKR.SESSION_READ_ONLY, (C.CreateObject(ro, T({ { CKA.CLASS, U(CKO.DATA) }, { CKA.TOKEN, O.TRUE } }))))
    assert.are.equal(CKR.SESSION_READ_ONLY, C.SetAttributeValue(ro, data, T({ { CKA.LABEL, "x" } })))
    assert.are.equal(CKR.SESSION_READ_ONLY, C.DestroyObject(ro, data))
  end)

  it("a 257-byte modulus loses its leading zero; certificates broadcast the refresh", function()
    local token = fake.standard()
    local h = O.session(token)
    local sent = {}
    local real = w32.broadcast_message
    w32.broadcast_message = function(name) sent[#sent + 1] = name end
    local rv, k = C.CreateObject(h, T({ { CKA.CLASS, U(CKO.PUBLIC_KEY) }, { CKA.TOKEN, O.TRUE },
      { CKA.MODULUS, "\0" .. string.rep("\255", 256) } }))
    local t = T({ { CKA.MODULUS } })
    C.GetAttributeValue(h, k, t)
    assert.are.same({ CKR.OK, 256 }, { rv, t[1].value_len })
    C.CreateObject(h, T({ { CKA.CLASS, U(CKO.CERTIFICATE) }, { CKA.TOKEN, O.TRUE }, { CKA.VALUE, "not der" } }))
    w32.broadcast_message = real
    assert.are.same({ "WM_VELMOR_MW_ACTIVITY_IMPORT_START", "WM_VELMOR_MW_ACTIVITY_IMPORT_END",
      "WM_REFRESH_QX_CERT_STORE_MAIN_WINDOW_CLASS" }, sent)
  end)

  it("the default container follows CKA_DEFAULT_CONTAINER", function()
    local token = fake.standard()
    local h = O.session(token)
    local key = O.ext(token, token.keys.rsa_priv)
    assert.are.equal(CKR.CANCEL, C._IsDefaultContainer(h, key))
    assert.are.equal(CKR.OK, C.SetAttributeValue(h, key, T({ { CKA.DEFAULT_CONTAINER, O.TRUE } })))
    local t = T({ { CKA.DEFAULT_CONTAINER, nil, 1 } })
    assert.are.equal(CKR.OK, C.GetAttributeValue(h, key, t))
    assert.are.equal(O.TRUE, t[1].value)
  end)

  it("key pairs: token pairs go to the card, session pairs stay off it", function()
    local token = fake.standard()
    local h = O.session(token)
    -- the private template's CKA_TOKEN decides, then the public one's; none means a
    -- session pair
    local cases = {
      { { { CKA.MODULUS_BITS, U(1024) }, { CKA.TOKEN, O.TRUE } }, { { CKA.TOKEN, O.FALSE } } },
      { { { CKA.MODULUS_BITS, U(1024) }, { CKA.TOKEN, O.FALSE } }, { { CKA.LABEL, "gen" } } },
      { { { CKA.MODULUS_BITS, U(1024) } }, { { CKA.LABEL, "gen" } } },
    }
    for _, c in ipairs(cases) do
      local rv, pub, priv = C.GenerateKeyPair(h, O.mech(CKM.RSA_PKCS_KEY_PAIR_GEN), T(c[1]), T(c[2]))
      assert.are.equal(CKR.OK, rv)
      assert.are.same({}, token:calls_to("generate_key_pair"))
      local t = T({ { CKA.TOKEN, nil, 1 } })
      assert.are.equal(CKR.OK, C.GetAttributeValue(h, pub, t))
      assert.are.equal(O.FALSE, t[1].value)
      assert.are.same({ p11.sessions[h].session_token, p11.sessions[h].session_token },
        { select(2, p11.handle_wrapper:unwrap_handle(pub)), select(2, p11.handle_wrapper:unwrap_handle(priv)) })
    end
    local rv, pub, priv = C.GenerateKeyPair(h, O.mech(CKM.RSA_PKCS_KEY_PAIR_GEN),
      T({ { CKA.MODULUS_BITS, U(1024) } }), T({ { CKA.LABEL, "gen" }, { CKA.TOKEN, O.TRUE } }))
    assert.are.equal(CKR.OK, rv)
    assert.are.equal(priv + 1, pub)  -- the private key is wrapped first
    assert.are.equal(token, select(2, p11.handle_wrapper:unwrap_handle(pub)))
    rv = C.GenerateKey(h, O.mech(CKM.AES_KEY_GEN), T({ { CKA.TOKEN, O.TRUE }, { CKA.VALUE_LEN, U(16) } }))
    assert.are.equal(CKR.OK, rv)
    -- a mechanism the session token lacks: nothing made, no handle
    assert.are.same({ CKR.MECHANISM_INVALID, 0, 0 }, { C.GenerateKeyPair(h, O.mech(CKM.DSA_KEY_PAIR_GEN), T({}), T({})) })
  end)
end)

describe("template dump", function()
  it("shows type and length, values only for public attributes", function()
    local token = fake.standard()
    local h = O.session(token)
    local lines, out, can = {}, log.output, log.canlog
    log.output = function(...) lines[#lines + 1] = table.concat({ ... }, " ") end
    log.canlog = function() return true end
    C.CreateObject(h, T({ { CKA.CLASS, U(CKO.SECRET_KEY) }, { CKA.TOKEN, O.FALSE }, { CKA.LABEL, "L" },
      { CKA.VALUE, "SECRETKEYBYTES!!" } }))
    log.output, log.canlog = out, can
    local text = table.concat(lines, "\n")
    assert.is_truthy(text:find('>>>[0x00000002]==>0x00000003,"4C",1', 1, true))
    assert.is_truthy(text:find('==>0x00000011,"<hidden>",16', 1, true))
    assert.is_nil(text:find("SECRETKEYBYTES", 1, true))
    assert.is_nil(text:find(O.hex("SECRETKEYBYTES"):upper(), 1, true))
  end)
end)
