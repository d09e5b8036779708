-- The Gemalto card class against the Gemalto simulator behind a private pcscd: files,
-- device authentication, secure messaging (and what it refuses), PINs and key operations.
local cardutil = require("cardutil")
local G = require("GemaltoSmartcard")
local rsa = require("rsa")

local H, U = cardutil.tohex, cardutil.fromhex
local MASTER = assert(modules.setting("gemalto_master_key"), "test settings lack gemalto_master_key")
local DIGEST = U("3031300D060960864801650304020105000420" ..
                 "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")

local function connect(i)
  local ctx = assert(pcsc.establishcontext())
  local h = assert(ctx:connect(assert(os.getenv("TAVO_BENCH_READER_" .. i)), pcsc.SHARE_SHARED, pcsc.PROTOCOL_T1))
  return ctx, h
end

local function apdu_log(i)
  local out = {}
  for line in io.lines(os.getenv("TAVO_BENCH_APDU_LOG_" .. i)) do
    out[#out + 1] = line
  end
  return out
end

local function caught(fn, ...)
  local ok, err = pcall(fn, ...)
  assert.is_false(ok, "expected an error")
  return err
end

describe("Gemalto card class", function()
  local ctx, h, o
  setup(function() ctx, h = connect(0) end)
  before_each(function()
    o = G.new(h)
    o.default_master_key1, o.default_master_key2, o.default_master_key_number = MASTER:sub(1, 8), MASTER:sub(9, 16), 1
    o:begin_transaction()
  end)
  after_each(function() o:end_transaction() end)

  it("selects the application and files, reads the serial number and the FCI", function()
    assert.is_true(o:valid())
    o:select_p15()
    assert.are.equal("47454D0123456789", H(o:read_serial_number()))
    local fci = o:select(U"3F0050005040")
    assert.are.equal(6000, fci.size)
    assert.are.equal(1, fci.filetype)
    assert.are.equal(0x5040, fci.fid_n)
    assert.has_error(function() o:select(U"3F0050005999") end)
    local err = caught(o.select, o, U"3F0050005999")
    assert.are.equal("6A82", H(cardutil.sw_bytes_of_error(err)))
  end)

  it("opens the channel and reads the same bytes protected as plain, any length", function()
    o:select(U"3F0050005003")
    local plain = o:mread_binary(0, 300)
    assert.is_true(o:perform_mutual_authenticate())
    local ssc = o.ssc
    o:select(U"3F0050005003", false, true)
    assert.are.equal(H(plain), H(o:mread_binary(0, 300, true)))
    for _, n in ipairs({ 1, 7, 8, 15, 16 }) do
      assert.are.equal(H(plain:sub(1, n)), H(o:read_binary(0, n, true)), tostring(n))
    end
    assert.are_not.equal(ssc, o.ssc)
    -- a later transaction keeps the keys when the probe passes
    o:end_transaction()
    o:begin_transaction()
    assert.is_false(o:auto_perform_mutual_authenticate())
    o:select(U"3F0050005003", false, true)
    assert.are.equal(H(plain:sub(1, 20)), H(o:read_binary(0, 20, true)))
  end)

  it("counts the send sequence in its last three bytes", function()
    assert.are.equal("0000000000000000", H(G.ssc_increment(U"0000000000FFFFFF")))
    assert.are.equal("FFFFFFFFFF000001", H(G.ssc_increment(U"FFFFFFFFFF000000")))
    assert.are.equal("0102030405060800", H(G.ssc_increment(U"01020304050607FF")))
  end)

  it("refuses a tampered answer and a bare success to a protected command", function()
    o:perform_mutual_authenticate()
    o:select(U"3F0050005003", false, true)
    assert.are.equal("9000", H(select(2, o:TX(U"80EE0000"))))
    local err = caught(o.read_binary, o, 0, 16, true)
    assert.is_truthy(err:find("MAC mismatch", 1, true), err)
    assert.is_false(o._performed_mutual_auth)

    o:perform_mutual_authenticate()
    o:select(U"3F0050005003", false, true)
    o:TX(U"80EE0100")
    err = caught(o.update_binary, o, 0, "\48", true)
    assert.is_truthy(err:find("unprotected success", 1, true), err)
    -- a bare error status is an error, never a success
    o:perform_mutual_authenticate()
    o:select(U"3F0050005003", false, true)
    err = caught(o.read_binary, o, 5000, 4, true)
    assert.is_truthy(err:find("read_binary Error", 1, true), err)
  end)

  it("verifies, counts and changes PINs with the card's padding", function()
    o:perform_mutual_authenticate()
    assert.are.equal(1, (o:verify_pin_main("99999", false, false, true)))
    local pin, pinmax, puk, pukmax = o:get_pin_puk_status()
    assert.are.same({ 2, 3, 3, 3 }, { pin, pinmax, puk, pukmax })
    assert.are.equal(0, (o:verify_pin_main("12345", false, false, true)))
    assert.are.equal(0, o:verify_pin_main("", false, true, true))
    assert.are.equal(3, (o:get_pin_puk_status()))
    -- a PIN longer than the card's field is cut to it; a longer new PIN never reaches the card
    local before = #apdu_log(0)
    assert.has_error(function() o:change_pin_main("12345", string.rep("1", 17), false, true) end)
    assert.are.equal(before, #apdu_log(0))
    assert.are.equal(0, (o:change_pin_main("12345", "1234567890123456", false, true)))
    assert.are.equal(0, (o:verify_pin_main("1234567890123456XXXX", false, false, true)))
    assert.are.equal(0, (o:change_pin_main("1234567890123456", "12345", false, true)))
    -- unblock with the PUK
    for _ = 1, 3 do o:verify_pin_main("00000", false, false, true) end
    assert.are.equal(2, (o:verify_pin_main("12345", false, false, true)))
    assert.are.equal(0, (o:get_pin_puk_status()))
    assert.are.equal(1, (o:reset_pin_main("00000000", "12345", true)))
    assert.are.equal(0, (o:reset_pin_main("87654321", "12345", true)))
    assert.are.equal(0, (o:verify_pin_main("12345", false, false, true)))
  end)

  it("signs with a given DigestInfo and with a SHA-256 hash, and deciphers", function()
    o:perform_mutual_authenticate()
    assert.are.equal(0, (o:verify_pin_main("12345", false, false, true)))
    for _, kid in ipairs({ 3, 5 }) do
      local n, e = o:read_public_key(kid, true)
      assert.are.equal(kid == 3 and 128 or 256, #n)
      local sig = o:pso_cds(DIGEST, kid, nil, true)
      assert.is_true(rsa.verify(DIGEST, sig, H(n), H(e)), "SHA-256 " .. kid)
      local other = U"3021300906052B0E03021A05000414" .. string.rep("\1", 20)
      assert.is_true(rsa.verify(other, o:pso_cds(other, kid, nil, true), H(n), H(e)), "SHA-1 " .. kid)
      local secret = "a secret of the host"
      assert.are.equal(secret, o:pso_decrypt(rsa.encrypt(secret, H(n), H(e)), kid, true), "decipher " .. kid)
    end
    -- a 2048-bit cryptogram (257 bytes of data) goes chained: 220 under CLA 10, then 37
    local log = apdu_log(0)
    local chained = 0
    for _, line in ipairs(log) do
      if line:match("^102A8086DC81") then chained = chained + 1 end
    end
    assert.is_true(chained >= 1)
  end)

  it("generates a key, and imports one that then signs", function()
    o:perform_mutual_authenticate()
    assert.are.equal(0, (o:verify_pin_main("12345", false, false, true)))
    o:generate_key_pair(7, true)
    local n, e = o:read_public_key(7, true)
    assert.are.equal(128, #n)
    assert.are.equal("010001", H(e))
    assert.is_true(rsa.verify(DIGEST, o:pso_cds(DIGEST, 7, nil, true), H(n), H(e)))

    local N, E, _, P, Q, DP, DQ, QP = rsa.gen_key(1024, 65537)
    o:import_private_key(4, U(N), U(E), U(P), U(Q), U(QP), U(DP), U(DQ))
    local n4 = o:read_public_key(4, true)
    assert.are.equal(N, H(n4))
    assert.is_true(rsa.verify(DIGEST, o:pso_cds(DIGEST, 4, "12345", true), N, E))
  end)

  it("does not sign when the PIN given with the signature is wrong", function()
    o:perform_mutual_authenticate()
    local err = caught(o.pso_cds, o, DIGEST, 3, "00000", true)
    assert.is_truthy(err:find("verify_pin_main failed", 1, true), err)
  end)
end)
