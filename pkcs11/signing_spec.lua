-- Mechanism tables, digests, signing (hash-and-sign, PSS, size queries, kept
-- signatures) and software verification of RSA and ECDSA.
local O = require "pkcs11.operations_fixture"
local fake = O.fake
local rsa = require "rsa"

local MSG = "message to sign"
local K = O.oracle("keys", O.hex(MSG))

local function digest(ctor, data)
  local c = ctor()
  c:update(data)
  return c:final()
end

describe("mechanism list and info", function()
  it("adds the digests and the hash-and-sign mechanisms of the token's RSA and ECDSA", function()
    local m = { [CKM.RSA_PKCS] = { ulMinKeySize = 1024, ulMaxKeySize = 2048, flags = CKF.HW + CKF.SIGN + CKF.DECRYPT },
      [CKM.ECDSA] = { ulMinKeySize = 256, ulMaxKeySize = 384, flags = CKF.HW + CKF.SIGN } }
    local e = O.F.engine { tokens = { fake.new { mechanisms = m } } }
    local rv, list = C.GetMechanismList(e.ids[1])
    assert.are.equal(CKR.OK, rv)
    local want = { CKM.RSA_PKCS, CKM.ECDSA, CKM.SHA_1, CKM.SHA256, CKM.SHA384, CKM.SHA512 }
    local hashed = { CKM.SHA1_RSA_PKCS, CKM.SHA256_RSA_PKCS, CKM.SHA384_RSA_PKCS, CKM.SHA512_RSA_PKCS,
      CKM.ECDSA_SHA1, CKM.ECDSA_SHA256, CKM.ECDSA_SHA384, CKM.ECDSA_SHA512 }
    table.sort(want, function(a, b) return a < b end)
    table.sort(hashed)
    for _, x in ipairs(hashed) do want[#want + 1] = x end
    table.sort(list)
    table.sort(want)
    assert.are.same(want, list)

    local info
    rv, info = C.GetMechanismInfo(e.ids[1], CKM.SHA256_RSA_PKCS)
    assert.are.same({ CKR.OK, tostring(CKF.HW + CKF.SIGN), 1024, 2048 },
      { rv, tostring(info.flags), info.ulMinKeySize, info.ulMaxKeySize })
    rv, info = C.GetMechanismInfo(e.ids[1], CKM.RSA_PKCS)
    assert.is_true(info.flags[CKF.ENCRYPT])
    rv, info = C.GetMechanismInfo(e.ids[1], CKM.SHA384)
    assert.are.equal(tostring(CKF.DIGEST), tostring(info.flags))
    assert.are.equal(CKR.MECHANISM_INVALID, (C.GetMechanismInfo(e.ids[1], CKM.AES_CBC)))
  end)

  it("offers no hash-and-sign mechanisms with nohashmechanisms", function()
    local e = O.F.engine { tokens = { fake.new() }, cfg = { nohashmechanisms = "true" } }
    local _, list = C.GetMechanismList(e.ids[1])
    for _, m in ipairs(list) do assert.is_nil(C._hash_mechanisms[m] and fake.mechanisms()[m] == nil or nil) end
  end)
end)

describe("digests", function()
  local cases = {
    { CKM.SHA_1, md.sha1 }, { CKM.SHA256, md.sha256 }, { CKM.SHA384, md.sha384 }, { CKM.SHA512, md.sha512 },
  }
  it("in one part and several, with a size query and a short buffer that keep the state", function()
    local h = O.session(fake.new(), { login = false })
    for _, c in ipairs(cases) do
      local want = digest(c[2], "abcdef")
      assert.are.equal(CKR.OK, C.DigestInit(h, O.mech(c[1])))
      assert.are.same({ CKR.OK, #want }, { C.Digest(h, "abcdef") })
      -- a result too long for the room goes to the front, which answers BUFFER_TOO_SMALL
      assert.are.same({ CKR.OK, want }, { C.Digest(h, "abcdef", #want - 1) })
      assert.are.same({ CKR.OK, want }, { C.Digest(h, "abcdef", 64) })
      assert.are.equal(CKR.OPERATION_NOT_INITIALIZED, (C.Digest(h, "abcdef", 64)))
      assert.are.equal(CKR.OK, C.DigestInit(h, O.mech(c[1])))
      assert.are.equal(CKR.OK, C.DigestUpdate(h, "abc"))
      assert.are.equal(CKR.OK, C.DigestUpdate(h, "def"))
      assert.are.equal(CKR.OPERATION_ACTIVE, (C.Digest(h, "abcdef", 64)))
      assert.are.same({ CKR.OK, #want }, { C.DigestFinal(h) })
      assert.are.same({ CKR.OK, want }, { C.DigestFinal(h, 64) })
    end
    assert.are.equal(CKR.MECHANISM_INVALID, C.DigestInit(h, O.mech(CKM.MD5)))
  end)
end)

describe("signing on the card", function()
  local function setup(opts)
    local token = fake.standard(opts)
    local h = O.session(token)
    return h, token, O.ext(token, token.keys.rsa_priv)
  end

  it("hashes and prefixes the data for every hash-and-sign mechanism the token lacks", function()
    local prefix = {
      [CKM.SHA1_RSA_PKCS] = { md.sha1, "3021300906052b0e03021a05000414" },
      [CKM.SHA256_RSA_PKCS] = { md.sha256, "3031300d060960864801650304020105000420" },
      [CKM.SHA384_RSA_PKCS] = { md.sha384, "3041300d060960864801650304020205000430" },
      [CKM.SHA512_RSA_PKCS] = { md.sha512, "3051300d060960864801650304020305000440" },
      [CKM.ECDSA_SHA1] = { md.sha1, "" }, [CKM.ECDSA_SHA256] = { md.sha256, "" },
      [CKM.ECDSA_SHA384] = { md.sha384, "" }, [CKM.ECDSA_SHA512] = { md.sha512, "" },
    }
    local h, token = setup()
    for m, p in pairs(prefix) do
      local ec = p[2] == ""
      local key = O.ext(token, ec and token.keys.ec_priv or token.keys.rsa_priv)
      local under = ec and CKM.ECDSA or CKM.RSA_PKCS
      for _, parts in ipairs({ { MSG }, { "message ", "to sign" } }) do
        token:reset_calls()
        assert.are.equal(CKR.OK, C.SignInit(h, O.mech(m), key))
        local rv, sig
        if #parts == 1 then
          rv, sig = C.Sign(h, MSG, 256)
        else
          for _, part in ipairs(parts) do assert.are.equal(CKR.OK, C.SignUpdate(h, part)) end
          rv, sig = C.SignFinal(h, 256)
        end
        local call = token:calls_to("sign_buffer")[1]
        local tbs = O.bytes(p[2]) .. digest(p[1], MSG)
        assert.are.same({ CKR.OK, under, tbs }, { rv, call.args[2].mechanism, call.args[3] })
        assert.are.equal(token:signature_of(token.keys[ec and "ec_priv" or "rsa_priv"], under, tbs), sig)
      end
    end
  end)

  it("sends the card 51 bytes for CKM_SHA256_RSA_PKCS", function()
    local h, token, key = setup()
    assert.are.equal(CKR.OK, C.SignInit(h, O.mech(CKM.SHA256_RSA_PKCS), key))
    C.Sign(h, MSG, 256)
    assert.are.equal(51, #token:calls_to("sign_buffer")[1].args[3])
  end)

  it("refuses SignUpdate for a mechanism without a digest and keeps the operation for C_Sign", function()
    local h, token, key = setup()
    assert.are.equal(CKR.OK, C.SignInit(h, O.mech(CKM.RSA_PKCS), key))
    assert.are.equal(CKR.FUNCTION_NOT_SUPPORTED, C.SignUpdate(h, "x"))
    assert.are.equal(CKR.FUNCTION_NOT_SUPPORTED, (C.SignFinal(h, 256)))
    assert.are.same({ CKR.OK, token:signature_of(token.keys.rsa_priv, CKM.RSA_PKCS, "data") },
      { C.Sign(h, "data", 256) })
  end)

  it("a single-part call during a multi-part operation is refused and changes nothing", function()
    local h, token, key = setup()
    assert.are.equal(CKR.OK, C.SignInit(h, O.mech(CKM.SHA256_RSA_PKCS), key))
    assert.are.equal(CKR.OK, C.SignUpdate(h, "da"))
    assert.are.equal(CKR.OPERATION_ACTIVE, (C.Sign(h, "data", 256)))
    assert.are.equal(CKR.OK, C.SignUpdate(h, "ta"))
    local rv, sig = C.SignFinal(h, 256)
    local _, one = (function()
      assert.are.equal(CKR.OK, C.SignInit(h, O.mech(CKM.SHA256_RSA_PKCS), key))
      return C.Sign(h, "data", 256)
    end)()
    assert.are.same({ CKR.OK, one }, { rv, sig })
    -- and the other way round: a C_Sign waiting for room is no multi-part operation
    assert.are.equal(CKR.OK, C.SignInit(h, O.mech(CKM.SHA256_RSA_PKCS), key))
    assert.are.same({ CKR.OK, one }, { C.Sign(h, "data", 10) })
    assert.are.equal(CKR.OPERATION_ACTIVE, C.SignUpdate(h, "x"))
    assert.are.same({ CKR.OK, one }, { C.Sign(h, "data", 256) })
    assert.are.equal(3, #token:calls_to("sign_buffer"))
  end)

  -- size queries and kept signatures: each row is a call sequence with the
  -- expected results and the number of card signatures made
  local S = {}
  S.rows = {
    { "size query, then the same data: one card operation",
      { { "Sign", MSG, nil, CKR.OK, "len" }, { "Sign", MSG, 256, CKR.OK, "sig" } }, 1 },
    { "size query, then other data: signed again, over the new data",
      { { "Sign", MSG, nil, CKR.OK, "len" }, { "Sign", "other", 256, CKR.OK, "other" } }, 2 },
    { "buffer too small, then the same data: kept signature, no card operation",
      { { "Sign", MSG, 10, CKR.OK, "sig" }, { "Sign", MSG, 256, CKR.OK, "sig" } }, 1 },
    { "buffer too small twice, then room: one card operation",
      { { "Sign", MSG, 1, CKR.OK, "sig" }, { "Sign", MSG, 10, CKR.OK, "sig" }, { "Sign", MSG, 256, CKR.OK, "sig" } },
      1 },
    { "stale signature: other data after a finished operation fails",
      { { "Sign", MSG, 256, CKR.OK, "sig" }, { "Sign", "other", 256, CKR.OPERATION_NOT_INITIALIZED } }, 1 },
    { "other data after a too-small buffer: the operation is still on, signed over the new data",
      { { "Sign", MSG, 10, CKR.OK, "sig" }, { "Sign", "other", 256, CKR.OK, "other" } }, 2 },
    { "a kept signature is handed out once",
      { { "Sign", MSG, 10, CKR.OK, "sig" }, { "Sign", MSG, 256, CKR.OK, "sig" },
        { "Sign", MSG, 256, CKR.OPERATION_NOT_INITIALIZED } }, 1 },
    { "SignFinal without an operation never answers an empty signature",
      { { "SignFinal", nil, 256, CKR.OPERATION_NOT_INITIALIZED } }, 0, noinit = true },
    { "SignFinal after a Sign waiting for room does not return its signature",
      { { "Sign", MSG, 10, CKR.OK, "sig" }, { "SignFinal", nil, 256, CKR.OPERATION_ACTIVE } }, 1 },
  }
  it("size queries and kept signatures follow the data they were made over", function()
    local r = K.rsa
    local function want(data)
      local block = require("rsa").pkcs1_bt01_pad(O.bytes("3031300d060960864801650304020105000420")
        .. digest(md.sha256, data), 256)
      return require("rsa")._pad(bignum.powmod(block, O.bytes(r.d), O.bytes(r.n), true), 256)
    end
    for _, row in ipairs(S.rows) do
      -- a card that signs for size queries and leaves the buffer check to the caller
      local token = fake.new { class = O.Real, sign_on_size_query = true }
      local _, priv = O.add_real_rsa(token, r)
      local h = O.session(token)
      if not row.noinit then
        assert.are.equal(CKR.OK, C.SignInit(h, O.mech(CKM.SHA256_RSA_PKCS), O.ext(token, priv)))
      end
      for i, c in ipairs(row[2]) do
        local rv, out
        if c[1] == "Sign" then rv, out = C.Sign(h, c[2], c[3]) else rv, out = C.SignFinal(h, c[3]) end
        assert.are.equal(c[4], rv, row[1] .. ": call " .. i)
        if c[5] == "len" then assert.are.equal(256, out, row[1]) end
        if c[5] == "sig" then assert.are.equal(want(MSG), out, row[1]) end
        if c[5] == "other" then assert.are.equal(want("other"), out, row[1]) end
        if c[4] ~= CKR.OK then assert.is_nil(out, row[1]) end
      end
      assert.are.equal(row[3], #token:calls_to("sign_buffer"), row[1])
    end
  end)

  it("a token that checks the room is given room enough: a short caller buffer signs once", function()
    local h, token, key = setup()
    assert.are.equal(CKR.OK, C.SignInit(h, O.mech(CKM.RSA_PKCS), key))
    local want = token:signature_of(token.keys.rsa_priv, CKM.RSA_PKCS, "data")
    assert.are.same({ CKR.OK, want }, { C.Sign(h, "data", 10) })
    assert.are.same({ CKR.OK, want }, { C.Sign(h, "data", 256) })
    assert.are.equal(1, #token:calls_to("sign_buffer"))
  end)

  it("SignFinal: a size query signs once and a too-small buffer can be retried", function()
    local h, token, key = setup({ sign_on_size_query = true })
    assert.are.equal(CKR.OK, C.SignInit(h, O.mech(CKM.SHA256_RSA_PKCS), key))
    C.SignUpdate(h, MSG)
    assert.are.same({ CKR.OK, 128 }, { C.SignFinal(h) })
    assert.are.equal(1, #token:calls_to("sign_buffer"))
    local _, sig = C.SignFinal(h, 10)
    assert.are.same({ CKR.OK, sig }, { C.SignFinal(h, 256) })
    assert.are.equal(1, #token:calls_to("sign_buffer"))
    assert.are.equal(CKR.OPERATION_NOT_INITIALIZED, (C.SignFinal(h, 256)))
  end)

  it("a key with CKA_SIGN false cannot sign", function()
    local token = fake.standard()
    local h = O.session(token)
    token.objects[token.keys.rsa_priv].attrs[CKA.SIGN] = O.FALSE
    assert.are.equal(CKR.KEY_FUNCTION_NOT_PERMITTED,
      C.SignInit(h, O.mech(CKM.RSA_PKCS), O.ext(token, token.keys.rsa_priv)))
    assert.are.equal(CKR.OPERATION_NOT_INITIALIZED, (C.Sign(h, MSG, 256)))
  end)
end)

describe("RSA-PSS", function()
  local function real(mechs)
    local token = fake.new { class = O.Real, mechanisms = mechs }
    local pub, priv = O.add_real_rsa(token, K.rsa)
    local h = O.session(token)
    return h, token, O.ext(token, pub), O.ext(token, priv)
  end

  it("is encoded in software when the card lacks CKF_EXTENSION; python verifies the signature", function()
    local h, token, _, priv = real()
    assert.are.equal(CKR.OK, C.SignInit(h, O.mech(CKM.SHA256_RSA_PKCS_PSS), priv))
    local rv, sig = C.Sign(h, MSG, 256)
    assert.are.equal(CKR.OK, rv)
    local call = token:calls_to("sign_buffer")[1]
    assert.are.same({ CKM.RSA_PKCS_PSS, 256 }, { call.args[2].mechanism, #call.args[3] })
    local r = K.rsa
    assert.is_true(O.oracle("check_pss", r.n, r.e, r.p, r.q, O.hex(sig), O.hex(MSG), "sha256", 32).ok)
  end)

  it("is left to a card with CKF_EXTENSION", function()
    local m = fake.mechanisms()
    m[CKM.RSA_PKCS_PSS].flags = m[CKM.RSA_PKCS_PSS].flags + CKF.EXTENSION
    local token = fake.standard { mechanisms = m }
    local h = O.session(token)
    assert.are.equal(CKR.OK, C.SignInit(h, O.mech(CKM.SHA256_RSA_PKCS_PSS), O.ext(token, token.keys.rsa_priv)))
    C.Sign(h, MSG, 256)
    assert.are.equal(32, #token:calls_to("sign_buffer")[1].args[3])
  end)
end)

describe("software verification", function()
  local token = fake.new()
  local rsa_pub = O.add_real_rsa(token, K.rsa)
  local p256 = O.add_ec_pub(token, K.p256, O.P256)
  local p384 = O.add_ec_pub(token, K.p384, O.P384)
  local function pss(hash, mgf, slen) return { hashAlg = hash, mgf = mgf, sLen = slen } end
  local cases = {
    { CKM.SHA1_RSA_PKCS, rsa_pub, K.rsa.pkcs_sha1 }, { CKM.SHA256_RSA_PKCS, rsa_pub, K.rsa.pkcs_sha256 },
    { CKM.SHA384_RSA_PKCS, rsa_pub, K.rsa.pkcs_sha384 }, { CKM.SHA512_RSA_PKCS, rsa_pub, K.rsa.pkcs_sha512 },
    { CKM.SHA1_RSA_PKCS_PSS, rsa_pub, K.rsa.pss_sha1 }, { CKM.SHA256_RSA_PKCS_PSS, rsa_pub, K.rsa.pss_sha256 },
    { CKM.SHA384_RSA_PKCS_PSS, rsa_pub, K.rsa.pss_sha384 }, { CKM.SHA512_RSA_PKCS_PSS, rsa_pub, K.rsa.pss_sha512 },
    { CKM.RSA_PKCS_PSS, rsa_pub, K.rsa.pss_sha256, digest(md.sha256, MSG), pss(CKM.SHA256, 2, 32) },
    { CKM.RSA_PKCS, rsa_pub, K.rsa.pkcs_sha256,
      O.bytes("3031300d060960864801650304020105000420") .. digest(md.sha256, MSG) },
    { CKM.ECDSA_SHA1, p256, K.p256.ecdsa_sha1 }, { CKM.ECDSA_SHA256, p256, K.p256.ecdsa_sha256 },
    { CKM.ECDSA_SHA384, p384, K.p384.ecdsa_sha384 }, { CKM.ECDSA_SHA512, p384, K.p384.ecdsa_sha512 },
    { CKM.ECDSA, p256, K.p256.ecdsa_sha256, digest(md.sha256, MSG) },
  }
  it("checks RSA PKCS #1, PSS and ECDSA signatures made by python, twice per Init", function()
    local h = O.session(token, { login = false })
    for _, c in ipairs(cases) do
      local what = "mechanism " .. c[1]
      assert.are.equal(CKR.OK, C.VerifyInit(h, O.mech(c[1], nil, c[5]), O.ext(token, c[2])), what)
      local data, sig = c[4] or MSG, O.bytes(c[3])
      assert.are.equal(CKR.OK, C.Verify(h, data, sig), what)
      assert.are.equal(CKR.OK, C.Verify(h, data, sig), what)
      local bad = sig:sub(1, -2) .. string.char((sig:byte(-1) + 1) % 256)
      assert.are.equal(CKR.SIGNATURE_INVALID, C.Verify(h, data, bad), what)
      local other = data:sub(1, -2) .. string.char((data:byte(-1) + 1) % 256)
      assert.are.equal(CKR.SIGNATURE_INVALID, C.Verify(h, other, sig), what)
    end
  end)

  it("checks a raw CKM_RSA_X_509 signature against the data itself", function()
    local n = O.bytes(K.rsa.n)
    local data = "raw block data"
    local sig = rsa._pad(bignum.powmod(string.rep("\0", #n - #data) .. data, O.bytes(K.rsa.d), n, true), #n)
    local h = O.session(token, { login = false })
    assert.are.equal(CKR.OK, C.VerifyInit(h, O.mech(CKM.RSA_X_509), O.ext(token, rsa_pub)))
    assert.are.equal(CKR.OK, C.Verify(h, data, sig))
    assert.are.equal(CKR.SIGNATURE_INVALID, C.Verify(h, data .. "x", sig))
    assert.are.equal(CKR.SIGNATURE_INVALID, C.Verify(h, data, sig:sub(2)))
  end)

  it("takes compressed points, refuses unknown curves and keys with CKA_VERIFY false", function()
    local x, y = O.bytes(K.p256.x), O.bytes(K.p256.y)
    local comp = O.add_ec_pub(token, K.p256, O.P256, "\4\33" .. string.char(2 + y:byte(-1) % 2) .. x)
    local odd = O.add_ec_pub(token, K.p256, "\6\3\42\3\4")
    local noverify = O.add_real_rsa(token, K.rsa, { pub = { [CKA.VERIFY] = O.FALSE } })
    local h = O.session(token, { login = false })
    assert.are.equal(CKR.OK, C.VerifyInit(h, O.mech(CKM.ECDSA_SHA256), O.ext(token, comp)))
    assert.are.equal(CKR.OK, C.Verify(h, MSG, O.bytes(K.p256.ecdsa_sha256)))
    assert.are.equal(CKR.OK, C.VerifyInit(h, O.mech(CKM.ECDSA_SHA256), O.ext(token, odd)))
    assert.are.equal(CKR.KEY_FUNCTION_NOT_PERMITTED, C.Verify(h, MSG, O.bytes(K.p256.ecdsa_sha256)))
    assert.are.equal(CKR.KEY_FUNCTION_NOT_PERMITTED,
      C.VerifyInit(h, O.mech(CKM.SHA256_RSA_PKCS), O.ext(token, noverify)))
    assert.are.equal(CKR.KEY_TYPE_INCONSISTENT,
      C.VerifyInit(h, O.mech(CKM.SHA256_RSA_PKCS), O.ext(token, token:add_object({ [CKA.CLASS] = O.U(CKO.DATA) }))))
  end)
end)
