-- The Oberthur card commands against the Oberthur simulator behind a private pcscd
-- (reader 0: an applet-v1 card under the production key set; reader 1: a v2 card).
-- Results are checked with the simulator's oracle (python3-cryptography).
local cardutil = require("cardutil")
local CnsSmartcard = require("CnsSmartcard")
local CnsSmartcardCommon = require("CnsSmartcardCommon")
local oberthur = require("oberthur_card")
local F = require("drivers.oberthur.oberthur_fixture")

local H, U = cardutil.tohex, cardutil.fromhex
local PIN, DS_PIN = "12345", "1234"

local oracle = F.oracle

local function set_keys(name)
  local k = {}
  for i = 0, 3 do
    k[i + 1] = U(oracle("key", name, i))
  end
  return { enc = k[1], mac = k[2] }, { enc = k[3], mac = k[4] }
end

local function caught(fn, ...)
  local ok, err = pcall(fn, ...)
  assert.is_false(ok, "expected an error")
  return tostring(err)
end

local connect = F.connect

local function apdu_log(i)
  local out = {}
  local f = io.open(os.getenv("TAVO_BENCH_APDU_LOG_" .. i))
  if not f then
    return out
  end
  f:close()
  for line in io.lines(os.getenv("TAVO_BENCH_APDU_LOG_" .. i)) do
    local cmd, resp = line:match("^(%x+) (%x+)$")
    out[#out + 1] = { cmd = cmd, resp = resp }
  end
  return out
end

-- Commands after entry n of the log, as "CMD RESP" hex.
local function since(i, n)
  local log, out = apdu_log(i), {}
  for k = n + 1, #log do
    out[#out + 1] = log[k].cmd .. " " .. log[k].resp
  end
  return out
end

local function card(h)
  local o = CnsSmartcard.new(h)
  for k, v in pairs(oberthur.card_settings) do
    o[k] = v
  end
  return o
end

describe("Oberthur card end to end", function()
  local ctx, h, o, admin, use
  setup(function()
    ctx, h = connect(0)
    admin, use = set_keys("production")
  end)
  before_each(function()
    o = card(h)
  end)

  it("lowers the class's chunk size to 100 bytes once loaded", function()
    assert.are.equal(100, CnsSmartcard.MAX_TRANSMIT_BUFFER_SIZE)
    assert.are.equal(100, CnsSmartcardCommon.MAX_TRANSMIT_BUFFER_SIZE)
    local n = #apdu_log(0)
    local info = o:select(U("3F0011001101"), true)
    o:mread_binary(0, info.size)
    for _, line in ipairs(since(0, n + 1)) do
      assert.is_true(tonumber(line:sub(9, 10), 16) <= 100, line)
    end
  end)

  it("selects the applet once per transaction, falling back to the other version", function()
    local ctx1, h1 = connect(1)
    local o1 = card(h1)
    oberthur.install_applet_select(o1, U("3B00"))
    local n = #apdu_log(1)
    o1:begin_transaction()
    o1:select(U("3F001000"))
    o1:select(U("3F001100"))
    o1:end_transaction()
    local got = since(1, n)
    assert.are.equal(H(oberthur.SELECT_V1) .. " 6A82", got[1])
    assert.are.equal(H(oberthur.SELECT_V2), got[2]:sub(1, #H(oberthur.SELECT_V2)))
    assert.are.equal(4, #got)
    -- the version that answered is kept for the next transaction
    n = #apdu_log(1)
    o1:begin_transaction()
    o1:select(U("3F001000"))
    o1:end_transaction()
    assert.are.equal(H(oberthur.SELECT_V2), since(1, n)[1]:sub(1, #H(oberthur.SELECT_V2)))
    h1:disconnect()
    ctx1:release()
  end)

  it("sets up the DS keys from configuration, settings and the card's facts", function()
    local function setup_keys(cfg, facts)
      local ds = {}
      local needed = o:setup_sm_keys_oberthur(ds, cfg, facts)
      return needed, ds
    end
    local needed, ds = setup_keys({}, {})
    assert.is_true(needed)
    assert.are.same({ admin.enc, admin.mac, use.enc, use.mac }, { ds.sm_admin_enc, ds.sm_admin_sig, ds.sm_use_enc, ds.sm_use_sig })
    assert.are.equal(admin.enc, ds.sm_create_enc)
    assert.are.same({ 1, 2, 3, 4 }, { ds.sm_use_enc_id, ds.sm_use_sig_id, ds.sm_admin_enc_id, ds.sm_admin_sig_id })
    local cfg = {}
    for i, name in ipairs({ "osm_admin_enc", "osm_admin_sig", "osm_use_enc", "osm_use_sig" }) do
      cfg[name] = oracle("cryptogram", "configured", i - 1)
    end
    _, ds = setup_keys(cfg, {})
    assert.are.equal(oracle("key", "configured", 0), H(ds.sm_admin_enc))
    assert.are.equal(oracle("key", "configured", 3), H(ds.sm_use_sig))
    -- one configured value missing: the whole production set
    cfg.osm_use_sig = nil
    _, ds = setup_keys(cfg, {})
    assert.are.equal(use.mac, ds.sm_use_sig)
    -- a cryptogram that does not decipher to a padded key leaves its pair unset
    cfg.osm_use_sig = string.rep("00", 32)
    _, ds = setup_keys(cfg, {})
    assert.is_nil(ds.sm_use_enc)
    assert.are.equal(oracle("key", "configured", 0), H(ds.sm_admin_enc))
    local cases = {
      { facts = { token_flags = 0x80000000 }, set = "test" },
      { facts = { atr = U("3BFF1800FF8131FE55006B494345525420574B00000090008D") }, set = "special" },
      { facts = { atr = U("3BFF1800008131FE55006B11050700012101434E531031805A"), cns_serial = "7028001600000310" },
        set = "special" },
      { facts = { atr = U("3BFF1800008131FE55006B11050700012101434E531031805A"), cns_serial = "7028001600120309" },
        set = "production" },
      { facts = { atr = U("3BFF1800008131FE55006B11050700012101434E531031805A"), cns_serial = "1702000590001010" },
        set = "special" },
    }
    for _, c in ipairs(cases) do
      _, ds = setup_keys({}, c.facts)
      assert.are.equal(oracle("key", c.set, 3), H(ds.sm_use_sig), c.set)
      assert.are.equal(oracle("key", c.set, 0), H(ds.sm_admin_enc), c.set)
    end
    _, ds = setup_keys({}, { serial_file = U("3F0010001010") })
    assert.are.equal(oracle("key", "use2", 0), H(ds.sm_use2_enc))
    assert.are.equal(oracle("key", "use2", 1), H(ds.sm_use2_sig))
  end)

  it("counts DS PIN tries under the use keys and refuses it in plain", function()
    o:select(U("3F001400"))
    assert.are.equal("sm_verify Error ;sw=6982", caught(o.verify_pin_ds, o, DS_PIN))
    assert.are.equal(1, o:verify_pin_ds("0000", use.enc, use.mac))
    assert.are.equal("63C2", H(o.last_sw))
    assert.are.equal(0, o:verify_pin_ds(DS_PIN, use.enc, use.mac))
    assert.are.equal(0, o:verify_pin_cns(PIN))
  end)

  it("writes a 2048-bit key in two halves under one nonce pair and deciphers in two halves", function()
    local n_hex, d_hex, e_hex = oracle("rsakey", 2048):match("^(%x+) (%x+) (%x+)$")
    o:select(U("3F0014009002"))
    local n = #apdu_log(0)
    o:create_rsa_bso_oberthur({ kid = 3, modulus = U(n_hex), exponent = U(d_hex), pso_dec = true,
                                ac = "\29\255\255\255\255\16\16", sm = oberthur.ds_key_sm() }, admin)
    local ins = {}
    for _, line in ipairs(since(0, n)) do
      ins[#ins + 1] = line:sub(1, 4)
    end
    -- challenge, random, first half; second half with no new nonces; twice
    assert.are.same({ "0084", "8086", "1CDA", "0CDA", "0084", "8086", "1CDA", "0CDA" }, ins)
    o:select(U("3F001400"))
    assert.are.equal(0, o:verify_pin_ds(DS_PIN, use.enc, use.mac))
    local x = "00" .. string.rep("5A", 255)
    n = #apdu_log(0)
    local y = o:rsa_oberthur_sm(U(x), U("3F0014009002"), 3, use)
    assert.are.equal(x, oracle("rsapub", n_hex, e_hex, H(y)))
    local got = since(0, n)
    local pso = {}
    for _, line in ipairs(got) do
      local cmd = line:match("^(%x+)")
      if (line:sub(3, 4) == "2A" and #cmd > 10) or line:sub(1, 4) == "0084" or line:sub(1, 4) == "8086" then
        pso[#pso + 1] = line:sub(1, 4)
      end
    end
    assert.are.same({ "0084", "8086", "1C2A", "0C2A" }, pso)
    -- 256 result bytes come back as a chained (6310) protected answer
    assert.is_true(o.last_response_chianed)
    -- a pair is reused once only: asking again fetches fresh nonces
    n = #apdu_log(0)
    o:sm_transmit_oberthur(U("00A4000002") .. U("3F00"), use.enc, use.mac, true)
    assert.are.equal("0084", since(0, n)[1]:sub(1, 4))
    -- without the DS PIN the key is refused
    assert.is_true(h:reconnect(nil, nil, pcsc.SCARD_RESET_CARD))
    assert.matches("rsa_oberthur part2 error", caught(o.rsa_oberthur_sm, o, U(x), U("3F0014009002"), 3, use))
  end)

  it("deciphers 128 bytes in one plain command with a 1024-bit key", function()
    local n_hex, d_hex, e_hex = oracle("rsakey", 1024):match("^(%x+) (%x+) (%x+)$")
    o:select(U("3F001400"))
    o:create_rsa_bso_oberthur({ kid = 12, modulus = U(n_hex), exponent = U(d_hex), pso_dec = true,
                                ac = "\16\16\255\255\255\16\16" })
    assert.are.equal(0, o:verify_pin_cns(PIN))
    local x = "00" .. string.rep("A5", 127)
    local n = #apdu_log(0)
    local y = o:rsa_oberthur(U(x), nil, 12)
    assert.are.equal(x, oracle("rsapub", n_hex, e_hex, H(y)))
    local got = since(0, n)
    assert.are.equal(3, #got)
    assert.are.equal("002A808681" .. "00" .. x .. "00", got[3]:match("^(%x+)"))
    -- erasing the exponent object: only logged, and the key is gone
    o:erase_bso_oberthur("\33\12")
    o:erase_bso_oberthur("\33\12")
    assert.are.equal("rsa_oberthur part1 error ;sw=6A88", caught(o.rsa_oberthur, o, U(x), nil, 12))
  end)

  it("signs with ECDSA on an imported and on a generated P-256 key", function()
    local scalar, point = oracle("eckey", "03"):match("^(%x+) (%x+)$")
    local ds = { sm_admin_enc = admin.enc, sm_admin_sig = admin.mac, sm_use_enc = use.enc, sm_use_sig = use.mac }
    o:create_ecc_bso_oberthur({ kid = 2, asciiOid = "1.2.840.10045.3.1.7", scalar = U(scalar),
                                path = U("3F0014009ECC") }, admin, true, ds)
    o:select(U("3F001400"))
    assert.are.equal(0, o:verify_pin_ds(DS_PIN, use.enc, use.mac))
    local digest = string.rep("\17", 32)
    local sig = o:ecdsa_oberthur(digest, U("3F0014009ECC"), 2, use)
    assert.are.equal(64, #sig)
    assert.are.equal("ok", oracle("ecverify", "03", point, H(digest), H(sig)))
    -- a key made on the card: its public point comes from record 1 of 3200
    o:create_ecc_bso_oberthur({ kid = 3, asciiOid = "1.2.840.10045.3.1.7", path = U("3F0014009ECC"),
                                ac = "\0\16\255\255\255\16\16" }, admin)
    local pub = o:generate_ecc_bso_oberthur(3, "3200", admin)
    assert.are.equal(65, #pub)
    sig = o:ecdsa_oberthur(digest, U("3F0014009ECC"), 3, use)
    assert.are.equal("ok", oracle("ecverify", "03", H(pub), H(digest), H(sig)))
    assert.are.equal("create_ecc_bso_oberthur(): unsupported named curve OID: 1.2.3 ;sw=",
                     caught(o.create_ecc_bso_oberthur, o, { kid = 4, asciiOid = "1.2.3" }))
  end)

  it("refuses a tampered protected answer instead of passing it on", function()
    o:select(U("3F001400"))
    assert.are.equal("9000", H(o:transmit(U("80FE0001"))))
    local err = caught(o.verify_pin_ds, o, DS_PIN, use.enc, use.mac)
    assert.matches("MAC not valid", err)
    -- the card takes a nonce pair for one command only (two after a chained first half)
    assert.are.equal(0, o:verify_pin_ds(DS_PIN, use.enc, use.mac))
    assert.are.equal("6985", H(o:sm_transmit_oberthur(U("0020009D08") .. U("31323334FFFFFFFF"), use.enc, use.mac, true)))
    -- the next exchange is sound again
    assert.are.equal(0, o:verify_pin_ds(DS_PIN, use.enc, use.mac))
  end)
end)
