-- The PIV card class against a scripted card handle; the secure channel's derivations
-- and command MACs are checked by the card side of the PIV simulator (its oracle).
local cardutil = require("cardutil")
local Smartcard = require("token-piv-card")
local fake = require("drivers.testing.fake_scardhandle")

local H, U = cardutil.tohex, cardutil.fromhex
local rep = string.rep

local function oracle(...)
  local f = assert(io.popen("/usr/bin/python3 tests/cards/piv_card.py oracle " .. table.concat({ ... }, " ")))
  local out = f:read("*a")
  f:close()
  return (out:gsub("%s+$", ""))
end

local function card_with(...)
  local h = fake.new({ ... })
  return Smartcard.new(h), h
end

local function caught(fn, ...)
  local ok, err = pcall(fn, ...)
  assert.is_false(ok, "expected an error")
  return err
end

describe("PIV BER-TLV", function()
  it("writes tags and lengths in their short and long forms", function()
    for _, c in ipairs {
      { 0x53, 0, "5300" }, { 0x53, 127, "537F" }, { 0x53, 128, "538180" }, { 0x70, 255, "7081FF" },
      { 0x70, 256, "70820100" }, { 0x7F49, 3, "7F4903" }, { 0x70, 65536, "708400010000" },
    } do
      local t = H(Smartcard.make_tlv_ber(c[1], rep("\0", c[2])))
      assert.are.equal(c[3], t:sub(1, #c[3]), c[3])
      assert.are.equal(#c[3] / 2 + c[2], #t / 2)
    end
  end)

  it("reads top-level objects, a 7F tag with its second byte, the last duplicate", function()
    local t = Smartcard.parse_tlv_ber(U("7F4906 8101AA 820103 70820001BB 7101 00 7101 01"):gsub(" ", ""))
    assert.are.equal(U("8101AA820103"), t[0x7F49])
    assert.are.equal("\187", t[0x70])
    assert.are.equal("\1", t[0x71])
  end)

  it("raises on malformed data instead of reading past it", function()
    for _, bad in ipairs { "5305AA", "53", "7F", "5385000000000000", "538201" } do
      assert.is_truthy(caught(Smartcard.parse_tlv_ber, U(bad)):find("parse_tlv_ber", 1, true), bad)
    end
  end)
end)

describe("PIV secure channel", function()
  local KEY = U("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F")

  it("derives the static and the session keys as the card does", function()
    local ctx = U("A1A2A3A4A5A6A7A8")
    for n = 1, 4 do
      assert.are.equal(oracle("kdf", H(KEY), n, H(ctx)), H(Smartcard.static_kdf(KEY, n, ctx)))
    end
    local ctx16 = U("00112233445566778899AABBCCDDEEFF")
    for _, c in ipairs { { 4, 256 }, { 6, 256 }, { 0, 64 }, { 1, 64 } } do
      assert.are.equal(oracle("scp03", H(KEY), string.format("%02X", c[1]), H(ctx16), c[2]),
                       H(Smartcard.scp03_kdf(KEY, c[1], ctx16, c[2])))
    end
  end)

  it("MACs every command shape so that the card reads back the plain command", function()
    local chain = rep("\0", 16)
    for _, c in ipairs {
      { "0020008000", 1 },               -- case 2: header || 08, Le kept
      { "00208000", 0 },                 -- case 1
      { "00CB3FFF055C035FC10500", 1 },   -- case 4 short
      { "00208000083132333435363738", 0 }, -- case 3 short
      { "10DB3FFF03010203", 0 },         -- a chained part keeps its CLA bits
      { "00DB3FFF000003AABBCC", 0 },     -- case 3 extended
    } do
      local apdu, le = c[1], c[2]
      local wrapped, mac = Smartcard.macAPDU(KEY, U(apdu), chain)
      local plain, next_chain = oracle("unwrap", H(KEY), H(chain), H(wrapped)):match("^(%x+) (%x+)$")
      assert.are.equal(apdu, plain, apdu)
      assert.are.equal(H(mac), next_chain, apdu)
      local at = #wrapped - le - 7
      local tampered = wrapped:sub(1, at - 1) .. string.char((wrapped:byte(at) + 1) % 256) .. wrapped:sub(at + 1)
      assert.are.equal("refused", oracle("unwrap", H(KEY), H(chain), H(tampered)), apdu)
      chain = mac
    end
  end)

  it("raises when no administration key opens the card's channel", function()
    local o = card_with("0102030405060708090A" .. "010370" .. rep("11", 8) .. rep("22", 8) .. "9000")
    o.piv_admin_key_prod, o.piv_admin_key_test, o.piv_admin_key = KEY, KEY, KEY
    local err = caught(o.create_secure_channel, o)
    assert.are.equal("create_secure_channel() error cheching card cryptogram ;sw=", err)
    assert.is_false(o._sm_active)
  end)
end)

describe("PIV commands", function()
  it("pads PINs with FF to eight bytes", function()
    assert.are.equal("313233343536FFFF", H(Smartcard.pad_pin("123456")))
    assert.are.equal("3132333435363738", H(Smartcard.pad_pin("123456789")))
  end)

  it("reads the PIN counter from the status of VERIFY", function()
    for _, c in ipairs { { "9000", 10 }, { "63C3", 3 }, { "63CA", 10 }, { "63CF", 10 }, { "6983", 0 }, { "6984", 0 } } do
      local o = card_with(c[1])
      assert.are.equal(c[2], (o:get_pin_puk_status(10)), c[1])
    end
    local o = card_with("6A88")
    assert.are.equal("PIN status: error ;sw=6A88", caught(o.get_pin_puk_status, o))
  end)

  it("maps PIN answers to accepted, wrong and blocked", function()
    for _, c in ipairs { { "9000", 0 }, { "63C2", 1 }, { "6983", 2 } } do
      local o, h = card_with(c[1])
      assert.are.equal(c[2], o:verify_pin("123456"))
      assert.are.equal("0020008008313233343536FFFF", h.sent[1])
    end
    local o, h = card_with("9000")
    assert.are.equal(0, o:unlock_card("12345678", "654321"))
    assert.are.equal("002C0080103132333435363738363534333231FFFF", h.sent[1])
  end)

  it("writes containers in 248-byte chunks, the last one (also a full one) with CLA 00", function()
    for _, c in ipairs { { 248 * 2, { "10", "00" } }, { 248 * 2 + 1, { "10", "10", "00" } }, { 100, { "00" } } } do
      local script = {}
      for i = 1, #c[2] do script[i] = "9000" end
      local o, h = card_with(unpack(script))
      o:put_data_chained(rep("\1", c[1]))
      local clas, total = {}, 0
      for i, apdu in ipairs(h.sent) do
        clas[i] = apdu:sub(1, 2)
        total = total + tonumber(apdu:sub(9, 10), 16)
      end
      assert.are.same(c[2], clas)
      assert.are.equal(c[1], total)
    end
  end)

  it("deletes a container by an empty 53 object", function()
    local o, h = card_with("9000")
    o:write_certificate("", U("5FC10D"))
    assert.are.same({ "00DB3FFF075C035FC10D5300" }, h.sent)
  end)

  it("signs with a 2048-bit key through two chained commands and GET RESPONSE", function()
    local sig = rep("AB", 256)
    local answer = "7C820104" .. "82820100" .. sig
    local o, h = card_with("9000", answer:sub(1, 512) .. "6108", answer:sub(513) .. "9000")
    assert.are.equal(U(sig), o:rsa(0x9C, rep("\7", 256)))
    assert.are.equal("1087079C8A7C820106820081820100", h.sent[1]:sub(1, 30))
    assert.are.equal(5 + 138, #h.sent[1] / 2)
    assert.are.equal("0087079C80", h.sent[2]:sub(1, 10))
    assert.are.equal("00", h.sent[2]:sub(-2))
    assert.are.equal("00C0000008", h.sent[3])
  end)

  it("retries a key generation answered 6300 after a card reset, at most 20 times", function()
    local sleeps, saved = 0, Smartcard.sleep
    Smartcard.sleep = function() sleeps = sleeps + 1 end
    local key = "7F49" .. "8188" .. "818180" .. rep("C3", 128) .. "820301" .. "0001"
    -- each reset selects the application again (9000)
    local o, h = card_with("6300", "9000", "6300", "9000", "61" .. string.format("%02X", #key / 2), key .. "9000")
    local reconnects = 0
    h.reconnect = function() reconnects = reconnects + 1 return true end
    local m, e = o:new_generate_keypair(0x82, 1024)
    Smartcard.sleep = saved
    assert.are.equal(rep("C3", 128), H(m))
    assert.are.equal("010001", H(e))
    assert.are.same({ 2, 2 }, { reconnects, sleeps })
    assert.are.equal("0047008205AC03800106", h.sent[1])
    assert.are.equal("00C0000000", h.sent[#h.sent])

    Smartcard.sleep = function() end
    local script = {}
    for i = 1, 39 do script[i] = (i % 2 == 1) and "6300" or "9000" end
    o, h = card_with(unpack(script))
    h.reconnect = function() return true end
    local err = caught(o.new_generate_keypair, o, 0x82, 2048)
    Smartcard.sleep = saved
    assert.are.equal("new_generate_keypair(): error ;sw=6300", err)
    assert.are.equal(39, #h.sent)           -- no reset after the last try
  end)
end)
