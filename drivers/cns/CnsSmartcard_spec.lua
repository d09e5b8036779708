-- CNS card class: transport, transactions, files, secure messaging and PINs, against a
-- scripted card handle.
local cardutil = require("cardutil")
local CnsSmartcard = require("CnsSmartcard")
local fake = require("drivers.testing.fake_scardhandle")

local H, U = cardutil.tohex, cardutil.fromhex

local card_with = fake.card_with

local function caught(fn, ...)
  local ok, err = pcall(fn, ...)
  assert.is_false(ok, "expected an error")
  return err
end

describe("transmit", function()
  local cases = {
    { name = "6310 without chaining is returned as it is",
      chain = false, script = { "0102 6310" }, want = "01026310", sw = "6310", chained = false,
      sent = { "00B0000000" } },
    { name = "6310 then 9000 joins the parts",
      chain = true, script = { "0102 6310", "0304 9000" }, want = "010203049000", sw = "9000",
      chained = true, sent = { "00B0000000", "00B0000000" } },
    { name = "6310 then 6C40 sends the header with Le 40",
      chain = true, script = { "0102 6310", "6C40", "AABB 9000" }, want = "0102AABB9000", sw = "9000",
      chained = true, sent = { "00B0000000", "00B0000000", "00B0000040" } },
    { name = "continuation data beginning 6C is data, not a length",
      chain = true, script = { "0102 6310", "6C01 9000" }, want = "01026C019000", sw = "9000",
      chained = true, sent = { "00B0000000", "00B0000000" } },
    { name = "a failed continuation keeps the first response",
      chain = true, script = { "0102 6310", "6A82" }, want = "01026310", sw = "6A82", chained = false,
      sent = { "00B0000000", "00B0000000" } },
    { name = "6Cxx to an ordinary command is returned unchanged",
      chain = true, script = { "6C10" }, want = "6C10", sw = "6C10", chained = false,
      sent = { "00B0000000" } },
  }
  for _, c in ipairs(cases) do
    it(c.name, function()
      local o, h = card_with(unpack(c.script))
      o.allow_6310_chained_responses = c.chain
      assert.are.equal(c.want, H(o:transmit(U("00B0000000"))))
      assert.are.same(c.sent, h.sent)
      assert.are.equal(c.sw, H(o.last_sw))
      assert.are.equal(c.chained, o.last_response_chianed)
    end)
  end

  it("raises PC/SC failures with an empty status word, also on the continuation", function()
    local o = card_with({ code = -2146434967 })
    assert.are.equal("transmit error: 0x80100069 ;sw=", caught(o.transmit, o, U("00A40000")))
    o = card_with("6310", { code = -2146435060 })
    o.allow_6310_chained_responses = true
    assert.are.equal("transmit error: 0x8010000c ;sw=", caught(o.transmit, o, U("00A40000")))
  end)

  it("calls on_transmit before every APDU", function()
    local o = card_with("9000", "9000")
    local seen = {}
    o.on_transmit = function(self, apdu) seen[#seen + 1] = H(apdu) end
    o:transmit(U("00A40000"))
    o:transmit(U("00B00000"))
    assert.are.same({ "00A40000", "00B00000" }, seen)
  end)
end)

describe("the deferred transaction", function()
  it("locks the card only at the first APDU and runs the hooks in order", function()
    local o, h = card_with("9000")
    local order = {}
    o.on_begin_transaction = function() order[#order + 1] = "on_begin" end
    o.on_end_transaction = function() order[#order + 1] = "on_end" end
    o:begin_transaction()
    assert.are.equal(0, h.began)
    o:transmit(U("00A40000"))
    o:end_transaction()
    assert.are.same({ "begin", "transmit", "end" }, h.events)
    assert.are.same({ "on_begin", "on_end" }, order)
    assert.is_false(o._in_transaction)
    -- bracketing without an APDU costs nothing
    o:begin_transaction()
    o:end_transaction()
    assert.are.equal(1, h.began)
    assert.are.equal(1, h.ended)
    assert.is_false(o._soft_transacted)
  end)
end)

describe("select", function()
  it("switches to P2 0C for good after a 6F00", function()
    local o, h = card_with("6F00", "9000", "9000")
    o:select(U("3F0011001101"))
    o:select(U("1100"))
    assert.are.same({ "00A408000411001101", "00A4080C0411001101", "00A4080C021100" }, h.sent)
    assert.is_true(o.use_0c_flag)
  end)

  it("selects the MF, by identifier and relative, and raises 'select Error'", function()
    local o, h = card_with("6F00", "9000", "9000", "6A82")
    o:select()
    o:select(0x1101, false, true)
    assert.are.equal("select Error ;sw=6A82", caught(o.select, o, U("3F000001")))
    assert.are.same({ "00A40000023F0000", "00A4000000", "00A40000021101", "00A40800020001" }, h.sent)
  end)

  it("parses the FCI: 80 before 81, 87 before CB before 8B", function()
    local cases = {
      { "6F 13 8002 0120 8102 0200 8201 01 8302 1101 8702 0102 9000",
        { size = 0x120, filetype = 1, fid_n = 0x1101, sm = "0102" } },
      { "62 12 8102 0200 8201 38 8302 1100 CB02 FFFF 8B01 00 9000",
        { size = 0x200, filetype = 0x38, fid_n = 0x1100, sm = "FFFF" } },
      { "62 09 8201 01 8B01 00 8601 00 9000", { filetype = 1, sm = "00", ac = "00" } },
    }
    for _, c in ipairs(cases) do
      local o = card_with(c[1])
      local info = o:select(U("3F001101"), true)
      assert.are.equal(c[2].size, info.size)
      assert.are.equal(c[2].filetype, info.filetype)
      assert.are.equal(c[2].fid_n, info.fid_n)
      assert.are.equal(c[2].sm, info.sm and H(info.sm))
      if c[2].ac then assert.are.equal(c[2].ac, H(info.ac)) end
    end
  end)
end)

describe("chunked reads", function()
  local saved
  before_each(function() saved = CnsSmartcard.MAX_TRANSMIT_BUFFER_SIZE end)
  after_each(function() CnsSmartcard.MAX_TRANSMIT_BUFFER_SIZE = saved end)

  -- A file of `size` bytes that answers every read with all it has from the offset.
  local function file_card(size)
    local content = {}
    for i = 1, size do content[i] = string.char(i % 256) end
    content = table.concat(content)
    local h = fake.new({})
    h.transmit = function(self, apdu)
      self.sent[#self.sent + 1] = H(apdu)
      local off = cardutil.num(apdu:sub(3, 4))
      local le = apdu:byte(5)
      local n = le == 0 and 256 or le
      local piece = content:sub(off + 1, off + n)
      return piece .. (#piece < n and le ~= 0 and "\98\130" or "\144\0")
    end
    return CnsSmartcard.new(h), h, content
  end

  local function lengths(h, o)
    local out = {}
    for i = 2, #h.sent do
      out[#out + 1] = cardutil.num(U(h.sent[i]):sub(3, 4)) - cardutil.num(U(h.sent[i - 1]):sub(3, 4))
    end
    return out
  end

  it("sm_mread_binary keeps the chunk sizes of the 48-byte rule", function()
    local cases = { { 120, 48, { 30 } }, { 120, 168, { 119 } }, { 120, 120, {} },
                    { 100, 148, { 99 } }, { 100, 48, { 30 } }, { 120, 300, { 120, 120 } } }
    for _, c in ipairs(cases) do
      CnsSmartcard.MAX_TRANSMIT_BUFFER_SIZE = c[1]
      local o, h, content = file_card(c[2])
      assert.are.equal(content, o:sm_mread_binary(0, c[2]))
      assert.are.same(c[3], lengths(h, o), c[1] .. "/" .. c[2])
      for _, apdu in ipairs(h.sent) do assert.are.equal("00", apdu:sub(-2)) end
    end
  end)

  it("sm_mread_binary stops when a read returns nothing", function()
    local o, h = card_with("0102 9000", "6282")
    assert.are.equal("\1\2", o:sm_mread_binary(0, 200))
    assert.are.equal(2, #h.sent)
  end)

  it("mread_binary reads in chunks of the current size and sends nothing for 0 bytes", function()
    CnsSmartcard.MAX_TRANSMIT_BUFFER_SIZE = 100
    local o, h, content = file_card(250)
    assert.are.equal(content, o:mread_binary(0, 250))
    assert.are.same({ "00B0000064", "00B0006464", "00B000C832" }, h.sent)
    assert.are.equal("", o:mread_binary(0, 0))
    assert.are.equal(3, #h.sent)
  end)

  it("read_binary accepts 6282 and raises 'read_binary Error' otherwise", function()
    local o = card_with("0102 6282", "6982")
    assert.are.equal("\1\2", o:read_binary(0, 8))
    assert.are.equal("read_binary Error ;sw=6982", caught(o.read_binary, o, 0, 8))
  end)
end)

describe("certificates", function()
  local getenv, zlib
  before_each(function()
    getenv, zlib = os.getenv, package.loaded.zlib
  end)
  after_each(function()
    os.getenv, package.loaded.zlib = getenv, zlib
  end)

  local fci = "62 08 8002 0010 8201 01 8B00 9000"

  it("reads a raw DER certificate and refuses other content", function()
    local o, h = card_with(fci, "3082 0004 9000", "01020304 9000")
    assert.are.equal("308200040102030400", H(o:read_x509_certificate() .. "\0"))
    assert.are.equal("00A40800041100110100", h.sent[1])
    o = card_with(fci, "3182 0004 9000")
    assert.are.equal("CnsSmartcard read_x509_certificate Error: bad certificate ;sw=",
                     caught(o.read_x509_certificate, o))
  end)

  it("inflates compressed certificates with the dictionary set of their marker", function()
    local used = {}
    package.loaded.zlib = {
      decompress = function(d) used[#used + 1] = "1:" .. H(d) return "\48\130\0\0" end,
      decompress2 = function(d) used[#used + 1] = "2:" .. H(d) return "\48\130\0\1" end,
    }
    local o = card_with(fci, "7A82 0002 9000", "AABB 9000")
    assert.are.equal("30820001", H(o:read_x509_certificate()))
    o = card_with(fci, "5A82 0002 9000", "CCDD 9000")
    assert.are.equal("30820000", H(o:read_x509_certificate()))
    assert.are.same({ "2:AABB", "1:CCDD" }, used)
  end)

  it("inflates a certificate packed by the zlib module", function()
    package.loaded.zlib = zlib
    local cert = "\48\130\0\40" .. string.rep("certificate body ", 3):sub(1, 40)
    local packed = require("zlib").compresscer2(cert)
    assert.are.equal("7A82", H(packed:sub(1, 2)))
    local o = card_with(fci, H(packed:sub(1, 4)) .. "9000", H(packed:sub(5)) .. "9000")
    assert.are.equal(cert, o:read_x509_certificate())
  end)

  it("turns the FA 82 marker into 30 82 when IS_VELMOR_XEN is set", function()
    os.getenv = function(k) if k == "IS_VELMOR_XEN" then return "1" end return getenv(k) end
    local o = card_with(fci, "FA82 0001 9000", "05 9000")
    assert.are.equal("3082000105", H(o:read_x509_certificate()))
    assert.are.equal("FA82", H(CnsSmartcard.encode_x509_certificate("\48\130")))
  end)
end)

describe("public keys", function()
  it("split a binary file of 136 bytes", function()
    local mod = string.rep("\171", 128)
    local file = mod .. "\0\0\0\0\0\1\0\1"
    local o = card_with("62 07 8002 0088 8201 01 9000", H(file) .. "9000", H(file:sub(121)) .. "9000")
    local m, e = o:read_public_key()
    assert.are.equal(mod, m)
    assert.are.equal("010001", H(e))
  end)

  it("walk a record file until a read fails, re-reading for Oberthur cards", function()
    local o, h = card_with("62 03 8201 02 9000", "10000000 A1A2 9000", "11000000 03 9000", "6A83",
                           "11000000 03 9000")
    o.pz8oberthur = true
    local m, e = o:read_public_key(U("3F003F01"))
    assert.are.equal("A1A2", H(m))
    assert.are.equal("03", H(e))
    assert.are.same({ "00B2010400", "00B2020400", "00B2030400", "00B2020400" },
                    { h.sent[2], h.sent[3], h.sent[4], h.sent[5] })
  end)
end)

---------------------------------------------------------------- secure messaging

local KENC = U("0123456789ABCDEF FEDCBA9876543210 0F1E2D3C4B5A6978")
local KMAC = U("1032547698BADCFE EFCDAB8967452301 8796A5B4C3D2E1F0")
local CH = U("0102030405060708")   -- the card's challenge
local HN = U("A1A2A3A4A5A6A7A8")   -- our nonce

-- Card side of one protected answer (payload object, then MAC over it).
local function protect(apdu, data, sw, opts)
  opts = opts or {}
  local ph = string.char(cardutil.bor(apdu:byte(1), 0x0C)) .. apdu:sub(2, 4)
  local value = "\1" .. sm.des3_enc(KENC, data)
  local do87 = "\135" .. (opts.ber and ("\130" .. cardutil.u16(#value)) or string.char(#value)) .. value
  local macin = do87 .. (opts.do99 and ("\153\2" .. sw) or "")
  local mac = sm.des3_mac(KMAC, HN .. ph .. "\0\0\0\0" .. macin)
  if opts.badmac then mac = string.rep("\0", 8) end
  return macin .. "\142\8" .. mac .. sw
end

local function status_only(apdu, sw, bad)
  local ph = string.char(cardutil.bor(apdu:byte(1), 0x0C)) .. apdu:sub(2, 4)
  local mac = sm.des3_mac(KMAC, HN .. ph .. "\0\0\0\0" .. "\153\2" .. sw)
  if bad then mac = string.rep("\0", 8) end
  return "\153\2" .. sw .. "\142\8" .. mac .. sw
end

local CHALLENGES = { H(CH) .. "9000", "9000" }

describe("secure messaging", function()
  local gen_random
  before_each(function()
    gen_random = sm.gen_random
    sm.gen_random = function(n) return HN:sub(1, n) end
  end)
  after_each(function() sm.gen_random = gen_random end)

  local function sm_card(...)
    return card_with(CHALLENGES[1], CHALLENGES[2], ...)
  end

  it("exchanges challenges and protects the command as the short encoder does", function()
    local plain = U("00B0000010")
    local o, h = sm_card(function(apdu) return protect(apdu, "hello", "\144\0") end)
    assert.are.equal("hello9000", o:sm_transmit(plain, KENC, KMAC):sub(1, 5) .. H(o.last_sw))
    assert.are.same({ "0084000008", "8086000008" .. H(HN), H(sm.sm_encode(plain, CH, KENC, KMAC)) }, h.sent)
    assert.are.equal(CH, o._last_random_from_card)
  end)

  it("refuses answers that fail their MAC or are not protected at all", function()
    local cases = {
      { function(a) return protect(a, "x", "\144\0", { badmac = true }) end,
        "sm_transmit Error: response data MAC not valid ;sw=" },
      { function() return "plain data\144\0" end, "sm_transmit Error ;sw=9000" },
      { function(a) return status_only(a, "\144\0", true) end,
        "sm_transmit Error: response data MAC not valid ;sw=" },
    }
    for _, c in ipairs(cases) do
      local o = sm_card(c[1])
      assert.are.equal(c[2], caught(o.sm_transmit, o, U("00B0000010"), KENC, KMAC))
    end
    local o = sm_card(function(a) return protect(a, "x", "\144\0", { badmac = true }) end)
    assert.are.equal("sm_transmit Error: response data MAC not valid ;sw=",
                     caught(o.sm_transmit_out, o, U("00B00000"), 16, KENC, KMAC))
  end)

  it("accepts a protected status word alone once its MAC checks", function()
    local o = sm_card(function(a) return status_only(a, "\144\0") end)
    assert.are.equal("9000", H(o:sm_transmit(U("00D6000002AABB"), KENC, KMAC)))
  end)

  it("decodes long answers with the script walker and DO99 under the MAC", function()
    local data = string.rep("\90", 250)   -- 87 82 0101 ... : 269 bytes in all
    local o = sm_card(function(a) return protect(a, data, "\144\0", { ber = true, do99 = true }) end)
    assert.are.equal(data .. "\144\0", o:sm_transmit(U("00B0000000"), KENC, KMAC))
    -- 258 bytes in all still go to the native decoder: FF-escaped length
    local d2 = string.rep("\91", 231)
    o = sm_card(function(a)
      local r = protect(a, d2, "\144\0")
      assert(#r <= 258)
      return r
    end)
    assert.are.equal(d2 .. "\144\0", o:sm_transmit(U("00B0000000"), KENC, KMAC))
  end)

  it("repairs a chained answer whose cryptogram length lost its high byte", function()
    local data = string.rep("\77", 256)
    local value = "\1" .. sm.des3_enc(KENC, data)          -- 265 bytes
    local function card(apdu)
      local ph = "\12" .. apdu:sub(2, 4)
      local objs = "\135" .. string.char(#value % 256) .. value
      local x = HN .. ph .. "\0\0\0\0" .. objs
      x = x .. string.rep("\0", 8 - #x % 8)
      local whole = objs .. "\142\8" .. sm.des3_mac(KMAC, x)
      return whole:sub(1, 200) .. "\99\16", whole:sub(201)
    end
    local first, rest
    local o, h = sm_card(function(a) first, rest = card(a) return first end,
                         function() return rest .. "\144\0" end)
    o.allow_6310_chained_responses = true
    assert.are.equal(data .. "\144\0", o:sm_transmit(U("00B0000000"), KENC, KMAC))
    assert.are.equal(4, #h.sent)
  end)

  it("reuses the last challenges when the card answers 6883 or 6985", function()
    local o, h = sm_card(function(a) return status_only(a, "\144\0") end,
                         "6985", "6883", function(a) return status_only(a, "\144\0") end)
    o:sm_transmit(U("00D6000001AA"), KENC, KMAC)
    assert.are.equal("9000", H(o:sm_transmit(U("00D6000001AA"), KENC, KMAC)))
    assert.are.equal(6, #h.sent)
  end)

  it("carries long and extended commands without losing data", function()
    local data = string.rep("\66", 300)
    local seen
    local o = sm_card(function(apdu)
      seen = apdu
      return status_only(apdu, "\144\0")
    end)
    o:update_binary(0, data, KENC, KMAC)
    -- 0C D6 0000 00 LLLL 87 82 LLLL 01 crypt 8E 08 mac 0000
    assert.are.equal("0CD6000000", H(seen:sub(1, 5)))
    local lc = cardutil.num(seen:sub(6, 7))
    assert.are.equal(#seen - 9, lc)
    assert.are.equal("8782", H(seen:sub(8, 9)))
    local vlen = cardutil.num(seen:sub(10, 11))
    local plain = sm.des3_dec(KENC, seen:sub(13, 11 + vlen))
    assert.are.equal(data, plain)
    local mac = sm.des3_mac(KMAC, CH .. "\12\214\0\0\0\0\0\0" .. seen:sub(8, 11 + vlen))
    assert.are.equal(H(mac), H(seen:sub(14 + vlen, 21 + vlen)))
  end)

  it("rewrites the short form into the extended one when asked", function()
    local seen
    local o = sm_card(function(apdu) seen = apdu return status_only(apdu, "\144\0") end)
    local plain = U("002A9E9A04 01020304 00")
    o:sm_transmit(plain, KENC, KMAC, true)
    local short = sm.sm_encode(plain, CH, KENC, KMAC)
    local n = short:byte(5)
    assert.are.equal(H(short:sub(1, 4) .. "\0\0" .. string.char(n) .. short:sub(6, 5 + n) .. "\0\0"), H(seen))
  end)
end)

describe("PIN commands", function()
  it("map the status words of VERIFY", function()
    local cases = { { "9000", 0, "Authentication succeeded" }, { "63C2", 1, "Authentication failed" },
                    { "6983", 2, "Authentication blocked" } }
    for _, c in ipairs(cases) do
      local o, h = card_with(c[1])
      local code, text = o:verify_pin_cns("12345")
      assert.are.same({ c[2], c[3] }, { code, text })
      assert.are.same({ "0020001008" .. H("12345") .. "FFFFFF" }, h.sent)
    end
    local o = card_with("6A88")
    assert.are.equal("sm_verify Error ;sw=6A88", caught(o.verify_pin_cns, o, "12345"))
    assert.are.equal("CnsSmartcard sm_verify Error: bad BSO number ;sw=", caught(o.sm_verify, o, 128, "x"))
  end)

  it("sends the DS PIN as a local reference and the status check with Lc 00", function()
    local o, h = card_with("9000", "63C1")
    o:verify_pin_ds("1234")
    assert.are.equal(1, o:verify_pin_cns(nil, true, true))
    assert.are.same({ "002000" .. "9A08" .. H("1234") .. "FFFFFFFF", "0020001100" }, h.sent)
  end)

  it("check the new PIN length before sending anything", function()
    local o, h = card_with("9000")
    assert.are.equal("CnsSmartcard change_pin_cns Error: wrong PIN size ;sw=",
                     caught(o.change_pin_cns, o, "1234", "123456789"))
    assert.are.equal(0, #h.sent)
    o:change_pin_cns("1234", "12345678")
    assert.are.same({ "0024001010" .. H("1234") .. "FFFFFFFF" .. H("12345678") }, h.sent)
  end)

  it("never send a PIN or PUK that holds the padding byte", function()
    local cases = {
      { "verify_pin_cns", "123456\255\255" },
      { "verify_pin_ds", "12\25534" },
      { "change_pin_cns", "1234", "1234\255" },
      { "change_pin_ds", "\255", "1234" },
      { "reset_pin_cns", "8765432\255", "1234" },
      { "reset_pin_ds", "87654321", "\255\255\255\255" },
    }
    for _, c in ipairs(cases) do
      local o, h = card_with("9000", "9000")
      assert.are.equal("CnsSmartcard Error: the PIN holds the padding byte ;sw=", caught(o[c[1]], o, c[2], c[3]), c[1])
      assert.are.same({}, h.sent, c[1])
    end
    assert.is_true(CnsSmartcard.holds_pin_padding("\255"))
    assert.is_false(CnsSmartcard.holds_pin_padding("\254abc"))
    assert.is_false(CnsSmartcard.holds_pin_padding(nil))
  end)

  it("stop an unblock at a refused PUK", function()
    local o, h = card_with("63C1")
    assert.are.same({ 1, "Authentication failed" }, { o:reset_pin_ds("87654321", "1234") })
    assert.are.same({ "002000" .. "9B08" .. H("87654321") }, h.sent)
    o, h = card_with("9000", "9000")
    o:reset_pin_cns("87654321", "1234")
    assert.are.same({ "0020001108" .. H("87654321"), "002C001010" .. H("87654321") .. H("1234") .. "FFFFFFFF" },
                    h.sent)
  end)

  it("report the retry counters", function()
    local cases = { { "63C5", "9000", { 5, 5, 3, 3 } }, { "9000", "6983", { 3, 3, 0, 3 } },
                    { "6984", "63C2", { 0, 3, 2, 3 } } }
    for _, c in ipairs(cases) do
      local o = card_with(c[1], c[2])
      assert.are.same(c[3], { o:get_pin_puk_status() })
    end
  end)
end)
