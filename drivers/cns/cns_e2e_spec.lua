-- The CNS card class against the CNS simulator behind a private pcscd (reader 0: the
-- default card; reader 1: the InCard profile that refuses fresh challenges, answers
-- MSE RESTORE 6700 twice and chains with 6Cxx). Results are checked with the
-- simulator's oracle (python3-cryptography and the card-side SM reference).
local cardutil = require("cardutil")
local CnsSmartcard = require("CnsSmartcard")

local H, U = cardutil.tohex, cardutil.fromhex
local KENC = U("0123456789ABCDEFFEDCBA98765432100F1E2D3C4B5A6978")
local KMAC = U("1032547698BADCFEEFCDAB89674523018796A5B4C3D2E1F0")
local PIN, PUK, DS_PIN, DS_PUK = "12345", "87654321", "1234", "11223344"
-- DigestInfo of SHA-256("abc")
local DIGEST_INFO = U("3031300D060960864801650304020105000420" ..
                      "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")

local function oracle(...)
  local f = assert(io.popen("/usr/bin/python3 tests/cards/cns_card.py oracle " .. table.concat({ ... }, " ")))
  local out = f:read("*a")
  f:close()
  return (out:gsub("%s+$", ""))
end

local function caught(fn, ...)
  local ok, err = pcall(fn, ...)
  assert.is_false(ok, "expected an error")
  return err
end

local function connect(i)
  local ctx = assert(pcsc.establishcontext())
  local h = assert(ctx:connect(assert(os.getenv("TAVO_BENCH_READER_" .. i)), pcsc.SHARE_SHARED, pcsc.PROTOCOL_T1))
  return ctx, h
end

local function apdu_log(i)
  local out = {}
  for line in io.lines(os.getenv("TAVO_BENCH_APDU_LOG_" .. i)) do
    local cmd, resp = line:match("^(%x+) (%x+)$")
    out[#out + 1] = { cmd = cmd, resp = resp }
  end
  return out
end

describe("CNS card end to end", function()
  local ctx, h, o, cert, ds_cert
  setup(function()
    ctx, h = connect(0)
  end)
  before_each(function()
    o = CnsSmartcard.new(h)
  end)

  it("selects and reads files in chunks, certificates and the public key", function()
    assert.is_true(o:valid())
    assert.are.equal("1234567890ABCDEF", o:read_serial_number())
    local info = o:select(U("3F0011001101"), true)
    assert.are.equal(1, info.filetype)
    local saved = CnsSmartcard.MAX_TRANSMIT_BUFFER_SIZE
    CnsSmartcard.MAX_TRANSMIT_BUFFER_SIZE = 100
    local whole = o:mread_binary(0, info.size)
    CnsSmartcard.MAX_TRANSMIT_BUFFER_SIZE = saved
    cert = o:read_x509_certificate()
    assert.are.equal(whole, cert)
    assert.are.equal(info.size, #cert)
    ds_cert = o:read_x509_certificate(U("3F0014009010"))
    assert.are.equal(256, #U(oracle("pubkey", H(ds_cert)):match("^(%x+)")))
    local m, e = o:read_public_key()
    assert.are.equal(oracle("pubkey", H(cert)), H(m) .. " " .. H(e))
    assert.are.equal("select Error ;sw=6A82", caught(o.select, o, U("3F001199")))
    -- past the end of a file: 6282 and no data
    o:select(U("3F0010001003"))
    assert.are.equal("", o:read_binary(16, 8))
  end)

  it("verifies, changes and unblocks the PINs with their counters", function()
    assert.are.same({ 1, "Authentication failed" }, { o:verify_pin_cns("99999") })
    assert.are.same({ 2, 3, 3, 3 }, { o:get_pin_puk_status() })
    assert.are.equal(0, o:verify_pin_cns(PIN))
    assert.are.same({ 3, 3, 3, 3 }, { o:get_pin_puk_status() })
    assert.are.equal(0, o:change_pin_cns(PIN, "54321"))
    assert.are.equal(1, o:verify_pin_cns(PIN))
    assert.are.equal(0, o:change_pin_cns("54321", PIN))
    for _ = 1, 3 do o:verify_pin_ds("0000") end
    assert.are.equal(2, o:verify_pin_ds(DS_PIN))
    assert.are.equal(1, o:reset_pin_ds("00000000", DS_PIN))
    assert.are.equal(0, o:reset_pin_ds(DS_PUK, DS_PIN))
    assert.are.equal(0, o:verify_pin_ds(DS_PIN))
    assert.are.equal(0, o:verify_pin_cns(PIN))
  end)

  it("opens secure messaging: the byte stream is the reference's both ways", function()
    assert.are.equal(0, o:verify_pin_ds(DS_PIN, KENC, KMAC))
    o:select(U("3F0010001003"))
    local n0 = #apdu_log(0)
    assert.are.equal("1234567890ABCDEF", o:read_binary(0, 16, KENC, KMAC, true))
    local log = apdu_log(0)
    assert.are.equal(n0 + 3, #log)
    local cmd, resp = log[#log].cmd, log[#log].resp
    -- our protected command is what the card-side reference unwraps to the plain one
    assert.are.equal("00B0000010", oracle("unwrap", cmd, H(o._last_random_from_card)))
    -- and the card's answer is the reference's wrapping of the data, which we decoded
    assert.are.equal(resp, oracle("wrap", H("1234567890ABCDEF"), "9000", H(o._last_random_to_card), cmd:sub(1, 8)))
    -- response-only protection and chunked protected reads
    assert.are.equal("1234567890ABCDEF", o:read_binary(0, 16, KENC, KMAC))
    assert.are.equal(cert, o:read_x509_certificate(nil, 0, KENC, KMAC) and
                     (function() o:select(U("3F0011001101")) return o:sm_mread_binary(0, #cert, KENC, KMAC, true) end)())
  end)

  it("signs and deciphers with 1024- and 2048-bit keys", function()
    assert.is_true(h:reconnect(nil, nil, pcsc.SCARD_RESET_CARD))   -- forget verified PINs
    assert.are.equal(0, o:verify_pin_cns(PIN))
    local ct = oracle("encrypt", H(cert), H("secret"))
    local block = o:rsa_cns(U(ct))
    assert.are.equal(128, #block)
    assert.are.equal("0002", H(block:sub(1, 2)))
    assert.are.equal("00" .. H("secret"), H(block:sub(-7)))
    -- the DS key wants its PIN
    assert.are.equal("cds_cns error ;sw=6982", caught(o.cds_cns, o, DIGEST_INFO, U("3F001400"), "10"))
    local sig = o:cds_2048(DIGEST_INFO, U("3F001400"), "10", 0x7F0F, true, nil, nil, DS_PIN)
    assert.are.equal("ok", oracle("verify", H(ds_cert), H(DIGEST_INFO), H(sig)))
    -- under SM the 2048-bit signature comes back chained (6310) and is repaired
    o.allow_6310_chained_responses = true
    sig = o:cds_cns(DIGEST_INFO, nil, "10", KENC, KMAC, DS_PIN)
    assert.are.equal("ok", oracle("verify", H(ds_cert), H(DIGEST_INFO), H(sig)))
    assert.is_true(o.last_response_chianed)
    -- extended signing: a long protected answer with DO99
    sig = o:cds_extended(DIGEST_INFO, nil, "10", KENC, KMAC)
    assert.are.equal("ok", oracle("verify", H(ds_cert), H(DIGEST_INFO), H(sig)))
    -- 2048-bit deciphering through the temporary file, then extended under SM
    ct = oracle("encrypt", H(ds_cert), H("secret2"))
    block = o:rsa_2048(U(ct), U("3F001400"), "10", "7F0F", true)
    assert.are.equal("00" .. H("secret2"), H(block:sub(-8)))
    o:select(U("3F0014007F0F"))
    assert.are.equal(string.rep("\0", 256), o:mread_binary(0, 256))
    block = o:rsa_extended(U(ct), nil, "10", KENC, KMAC)
    assert.are.equal("00" .. H("secret2"), H(block:sub(-8)))
  end)

  it("creates files and key objects and generates a key pair", function()
    o:select("\63\0")
    o:create_file({ fid = "4F01", filetype = CnsSmartcard.fileTypes.Binary, size = 136 }, true)
    o:create_rsa_bso({ kid = 0x20, key_bits = 1024, pso_dec = true, aac = { use = 0 } }, KENC, KMAC)
    o:select("\63\0")
    o:generate_key_pair(0x20, "4F01")
    local m, e = o:read_public_key(U("3F004F01"))
    assert.are.equal(128, #m)
    local sig = o:cds_cns(DIGEST_INFO, nil, 0x20)
    assert.are.equal("ok", oracle("verifyn", H(m), H(e), H(DIGEST_INFO), H(sig)))
    -- a key loaded from outside
    local n, d = oracle("genkey", 1024):match("^(%x+) (%x+)$")
    o:create_rsa_bso({ kid = 0x21, key_bits = 1024, aac = { use = 0 } })
    o:change_rsa_bso(0x21, U(n), U(d), KENC, KMAC)
    sig = o:cds_cns(DIGEST_INFO, nil, 0x21)
    assert.are.equal("ok", oracle("verifyn", n, "010001", H(DIGEST_INFO), H(sig)))
    -- an existing file of the size asked for is reused
    o:create_file({ fid = "4F01", filetype = 1, size = 136 }, false, nil, nil, true)
    o:delete_file("\79\1")
    assert.are.equal("select Error ;sw=6A82", caught(o.select, o, U("3F004F01")))
  end)
end)

describe("CNS card, InCard profile", function()
  local ctx, h, o
  setup(function()
    ctx, h = connect(1)
  end)
  before_each(function()
    o = CnsSmartcard.new(h)
    o.allow_6310_chained_responses = true
  end)

  it("retries MSE RESTORE and generates with the second form only", function()
    assert.are.equal(0, o:verify_pin_cns(PIN))
    local cert = o:read_x509_certificate()
    local block = o:rsa_cns(U(oracle("encrypt", H(cert), H("x"))))
    assert.are.equal("0078", H(block:sub(-2)))
    o.is_incard = true
    o:select("\63\0")
    o:create_file({ fid = "4F02", filetype = 1, size = 136 })
    o:create_rsa_bso({ kid = 0x22, key_bits = 1024, aac = { use = 0 } })
    o:select("\63\0")
    o:generate_key_pair("22", "4F02")
    local m = o:read_public_key(U("3F004F02"))
    assert.are.equal(128, #m)
  end)
  it("keeps secure messaging going on reused challenges and 6Cxx continuations", function()
    assert.are.equal(0, o:verify_pin_ds(DS_PIN, KENC, KMAC))
    -- the card now refuses fresh challenges: the last ones are used again
    local sig = o:cds_cns(DIGEST_INFO, nil, "10", KENC, KMAC)
    assert.are.equal(256, #sig)
    assert.is_true(o.last_response_chianed)
    local log = apdu_log(1)
    assert.are.equal("6C", log[#log - 1].resp:sub(1, 2))
    local ds_cert = o:read_x509_certificate(U("3F0014009010"))
    assert.are.equal("ok", oracle("verify", H(ds_cert), H(DIGEST_INFO), H(sig)))
  end)

end)
