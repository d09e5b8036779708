-- rsa: paddings and raw operations against python3-cryptography in both
-- directions (tests/fixtures/scriptcrypto_oracle.py), and forged signatures.
local rsa = require("rsa")
local hex = require("hex")
local H, X = hex.hexf, hex.hexify

local ORACLE = "python3 tests/fixtures/scriptcrypto_oracle.py "

local function run(cmd)
  local f = assert(io.popen(cmd))
  local out = f:read("*a")
  f:close()
  return out
end

local function digest(fn, data)
  local c = fn()
  c:update(data)
  return c:final()
end

-- DigestInfo prefixes of SHA-1 and SHA-256.
local DI_SHA1 = H("3021300906052B0E03021A05000414")
local DI_SHA256 = H("3031300D060960864801650304020105000420")

describe("rsa", function()
  local pem = os.tmpname()
  local fx = {}
  for _, bits in ipairs({ 1024, 2048 }) do
    fx[bits] = assert(loadstring(run(ORACLE .. "rsa-fixture " .. bits .. " " .. pem .. bits)))()
  end

  -- Runs the collected requests through the oracle with the key of `bits`.
  local function check(bits, requests)
    local file = os.tmpname()
    local f = io.open(file, "w")
    for _, r in ipairs(requests) do f:write(r, "\n") end
    f:close()
    local answers = {}
    for line in run(ORACLE .. "rsa-check " .. pem .. bits .. " " .. file):gmatch("[^\n]+") do
      answers[#answers + 1] = line
    end
    os.remove(file)
    return answers
  end

  teardown(function()
    os.remove(pem)
    for bits in pairs(fx) do os.remove(pem .. bits) end
  end)

  for _, bits in ipairs({ 1024, 2048 }) do
    local k = fx[bits]
    local n, e, d = k.n, k.e, k.d

    it(bits .. ": verifies the oracle's PKCS #1 v1.5 and PSS signatures", function()
      assert.is_true(rsa.verify(DI_SHA256 .. H(k.sha256), H(k.pkcs1_sha256), n, e))
      assert.is_true(rsa.verify(DI_SHA1 .. H(k.sha1), H(k.pkcs1_sha1), n, e))
      assert.is_false(rsa.verify(DI_SHA1 .. H(k.sha1), H(k.pkcs1_sha256), n, e))
      local em = rsa.decrypt_raw(H(k.pss_sha256), n, e)
      assert.is_true(rsa.pkcs1_pss_pad_verify(H(k.sha256), k.k, md.sha256, nil, em, 32))
      assert.is_true(rsa.pkcs1_pss_pad_verify(H(k.sha256), k.k, nil, nil, em, -1))
      assert.is_false(rsa.pkcs1_pss_pad_verify(H(k.sha256), k.k, nil, nil, em, 0))
      em = rsa.decrypt_raw(H(k.pss_sha1_max), n, e)
      assert.is_true(rsa.pkcs1_pss_pad_verify(H(k.sha1), k.k, md.sha1, rsa.mask_generation_function_sha1,
                                              em, -2))
    end)

    it(bits .. ": decrypts the oracle's OAEP and v1.5 ciphertexts", function()
      local block = rsa.decrypt_raw(H(k.oaep_sha256), n, e, d)
      assert.are.equal(0, block:byte(1))
      assert.are.equal("secret for oaep", rsa.oaep_decode(block:sub(2), ""))
      block = rsa.decrypt_raw(H(k.oaep_sha1_label), n, e, d)
      assert.are.equal("labelled secret", rsa.oaep_decode(block:sub(2), "label", md.sha1,
                                                          rsa.mask_generation_function_sha1))
      assert.has.error(function() rsa.oaep_decode(block:sub(2), "other label", md.sha1,
                                                  rsa.mask_generation_function_sha1) end)
      assert.are.equal("secret for v1.5", rsa.decrypt(H(k.pkcs1_ct), n, e, d))
    end)

    it(bits .. ": makes signatures and ciphertexts the oracle accepts", function()
      local msg = "signed here"
      local h256, h1 = digest(md.sha256, msg), digest(md.sha1, msg)
      local pss = rsa.decrypt_raw(rsa.pkcs1_pss_pad(h256, k.k, nil, nil, -1), n, e, d)
      local pss_max = rsa.decrypt_raw(rsa.pkcs1_pss_pad(h1, k.k, md.sha1, rsa.mask_generation_function_sha1, -2),
                                      n, e, d)
      local oaep = rsa.decrypt_raw("\0" .. rsa.oaep_encode("oaep here", k.k - 1, ""), n, e)
      local oaep1 = rsa.decrypt_raw("\0" .. rsa.oaep_encode("oaep sha1", k.k - 1, "lbl", md.sha1,
                                                           rsa.mask_generation_function_sha1), n, e)
      local answers = check(bits, {
        "pkcs1_verify " .. X("sha256") .. " " .. X(msg) .. " " .. X(rsa.encrypt(DI_SHA256 .. h256, n, e, d)),
        "pkcs1_verify " .. X("sha1") .. " " .. X(msg) .. " " .. X(rsa.encrypt(DI_SHA1 .. h1, n, e, d)),
        "pss_verify " .. X("sha256") .. " " .. X("32") .. " " .. X(msg) .. " " .. X(pss),
        "pss_verify " .. X("sha1") .. " " .. X(tostring(k.k - 20 - 2)) .. " " .. X(msg) .. " " .. X(pss_max),
        "pkcs1_decrypt " .. X(rsa.encrypt("v1.5 here", n, e)),
        "oaep_decrypt " .. X("sha256") .. " - " .. X(oaep),
        "oaep_decrypt " .. X("sha1") .. " " .. X("lbl") .. " " .. X(oaep1),
        -- the oracle's own refusal, so that a broken pipeline cannot pass
        "pkcs1_verify " .. X("sha256") .. " " .. X("other") .. " " .. X(rsa.encrypt(DI_SHA256 .. h256, n, e, d)),
      })
      assert.are.same({ "ok", "ok", "ok", "ok", X("v1.5 here"):lower(), X("oaep here"):lower(),
                        X("oaep sha1"):lower(), "fail InvalidSignature" }, answers)
    end)
  end

  it("refuses forged and malformed PKCS #1 v1.5 signatures", function()
    local k = fx[1024]
    local n, e, d, kb = k.n, k.e, k.d, k.k
    local di = DI_SHA256 .. H(k.sha256)
    local function sign_block(block) return rsa.decrypt_raw(block, n, e, d) end
    local good = rsa.encrypt(di, n, e, d)
    local N = bignum.create(H(n), true)
    local cases = {
      { "block type 02", sign_block("\0\2" .. ("\255"):rep(kb - 3 - #di) .. "\0" .. di) },
      { "a filler byte not FF", sign_block("\0\1" .. ("\255"):rep(10) .. "\254"
                                           .. ("\255"):rep(kb - 14 - #di) .. "\0" .. di) },
      { "garbage after the DigestInfo", sign_block("\0\1" .. ("\255"):rep(8) .. "\0" .. di
                                                   .. ("\7"):rep(kb - 11 - #di)) },
      { "no separator", sign_block("\0\1" .. ("\255"):rep(kb - 2 - #di) .. di) },
      { "first byte not 00", sign_block("\1\1" .. ("\255"):rep(kb - 3 - #di) .. "\0" .. di) },
      { "the bare DigestInfo", sign_block(("\0"):rep(kb - #di) .. di) },
      { "signature plus n", rsa._pad(bignum.add(bignum.create(good, true), N, true), kb) },
      { "one byte longer", "\0" .. good },
      { "one byte shorter", good:sub(2) },
      { "a flipped bit", good:sub(1, 40) .. string.char((good:byte(41) + 1) % 256) .. good:sub(42) },
      { "empty", "" },
    }
    assert.is_true(rsa.verify(di, good, n, e))
    for _, c in ipairs(cases) do
      assert.is_false(rsa.verify(di, c[2], n, e), c[1])
    end
    -- Only seven filler bytes: the hash is then too long for a valid block.
    local long = ("\1"):rep(kb - 10)
    assert.is_false(rsa.verify(long, sign_block("\0\1" .. ("\255"):rep(7) .. "\0" .. long), n, e))
    -- The opened block or the raw result given as the "hash" no longer pass.
    local opened = rsa.decrypt_raw(good, n, e)
    assert.is_false(rsa.verify(opened, good, n, e))
  end)

  it("computes MGF1 as its definition", function()
    local seed = ("s"):rep(20)
    local expect = digest(md.sha1, seed .. "\0\0\0\0") .. digest(md.sha1, seed .. "\0\0\0\1")
                   .. digest(md.sha1, seed .. "\0\0\0\2"):sub(1, 10)
    assert.are.equal(expect, rsa.mask_generation_function_sha1(seed, 50))
    assert.are.equal(expect, rsa.mask_generation_function(seed, 50, md.sha1))
  end)

  it("pads PKCS #1 v1.5 blocks and refuses data too long for the key", function()
    local data = ("d"):rep(35)
    local bt1 = rsa.pkcs1_bt01_pad(data, 128)
    assert.are.equal("0001" .. ("FF"):rep(90) .. "00" .. X(data), X(bt1))
    assert.are.equal(data, rsa.pkcs1_unpad(bt1))
    assert.are.equal(("k"):rep(128), rsa.pkcs1_bt01_pad(("k"):rep(128), 128))
    assert.has.error(function() rsa.pkcs1_bt01_pad(("k"):rep(126), 128) end)
    assert.has.error(function() rsa.pkcs1_bt01_pad(("k"):rep(129), 128) end)
    for _ = 1, 20 do
      local bt2 = rsa.pkcs1_bt02_pad(("z"):rep(117), 128)
      assert.are.equal(128, #bt2)
      assert.is_nil(bt2:sub(3, 10):find("\0", 1, true))
      assert.are.equal(("z"):rep(117), rsa.pkcs1_unpad(bt2))
    end
    for _, len in ipairs({ 118, 125, 128, 129 }) do
      assert.has.error(function() rsa.pkcs1_bt02_pad(("z"):rep(len), 128) end)
    end
    local cases = { "\0\3\1\0x", "\1\1\255\0x", "\0\1\255\255", "" }
    for _, c in ipairs(cases) do assert.is_nil(rsa.pkcs1_unpad(c)) end
  end)

  it("round-trips OAEP and refuses a message too long", function()
    local hl = 32
    local size = 127
    local msg = ("m"):rep(size - 2 * hl - 1)
    assert.are.equal(msg, rsa.oaep_decode(rsa.oaep_encode(msg, size, "p"), "p"))
    local ok, err = pcall(rsa.oaep_encode, ("m"):rep(size - 2 * hl), size, "p")
    assert.is_false(ok)
    assert.matches("MessageTooLong", err)
  end)

  it("checks PSS encodings: salt lengths and tampered encodings", function()
    local mHash = digest(md.sha256, "pss")
    local em = rsa.pkcs1_pss_pad(mHash, 128, nil, nil, -1)
    assert.are.equal(128, #em)
    assert.is_true(rsa.pkcs1_pss_pad_verify(mHash, 128, nil, nil, em, -1))
    assert.is_true(rsa.pkcs1_pss_pad_verify(mHash, 128, nil, nil, rsa.pkcs1_pss_pad(mHash, 128), 0))
    assert.is_true(rsa.pkcs1_pss_pad_verify(mHash, 128, nil, nil, rsa.pkcs1_pss_pad(mHash, 128, nil, nil, "salt"), 4))
    local function with_byte(s, i, b) return s:sub(1, i - 1) .. string.char(b) .. s:sub(i + 1) end
    local cases = {
      { "salt length 0 expected", em, 0 },
      { "last byte not BC", with_byte(em, 128, 0xBD), -1 },
      { "top bit set", with_byte(em, 1, em:byte(1) + 128), -1 },
      { "H changed", with_byte(em, 100, (em:byte(100) + 1) % 256), -1 },
      { "masked DB changed", with_byte(em, 20, (em:byte(20) + 1) % 256), -1 },
      { "shorter", em:sub(2), -1 },
      { "other hash", em, -1, digest(md.sha256, "other") },
    }
    for _, c in ipairs(cases) do
      assert.is_false(rsa.pkcs1_pss_pad_verify(c[4] or mHash, 128, nil, nil, c[2], c[3]), c[1])
    end
    local ok, err = pcall(rsa.pkcs1_pss_pad, mHash, 128, nil, nil, -3)
    assert.is_false(ok)
    assert.matches("pkcs1_pss_pad%(%): invalid sLen: %-3", err)
    ok, err = pcall(rsa.pkcs1_pss_pad_verify, mHash, 128, nil, nil, em, -3)
    assert.matches("pkcs1_pss_pad_verify%(%): invalid sLen: %-3", err)
  end)

  it("generates keys whose texts always have their full widths", function()
    -- 512-bit keys: a part with a leading zero byte turns up in a few percent.
    for _ = 1, 30 do
      local N, E, D, P, Q, DP, DQ, QP = rsa.gen_key(512, 65537)
      assert.are.equal(128, #N)
      assert.are.equal(128, #D)
      for _, v in ipairs({ P, Q, DP, DQ, QP }) do assert.are.equal(64, #v) end
      assert.are.equal("010001", E)
      local sig = rsa.encrypt(DI_SHA1 .. ("h"):rep(20), N, E, D)
      assert.is_true(rsa.verify(DI_SHA1 .. ("h"):rep(20), sig, N, E))
      assert.are.equal("x", rsa.decrypt(rsa.encrypt("x", N, E), N, E, D))
    end
  end)

  it("works with bignum keys", function()
    local N, E, D = rsa.bn_gen_key(512, 3)
    local sig = rsa.encrypt(DI_SHA1 .. ("h"):rep(20), N, E, D)
    assert.are.equal(64, #sig)
    assert.is_true(rsa.verify(DI_SHA1 .. ("h"):rep(20), sig, N, E))
    assert.has.error(function() rsa.binxor("a", "bc") end)
  end)
end)
