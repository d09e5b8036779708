-- The PKCS#15 codec: directory files of an independent ASN.1 builder and hand-made DER
-- edge cases come back byte for byte; free space, key references and flag bit strings.
local p15 = require("p15util")
local H, U = require("cardutil").tohex, require("cardutil").fromhex
local der = require("der")

local TRUE = eCK.BBOOL(true)

local function fixtures()
  local f = {}
  local pipe = assert(io.popen("/usr/bin/python3 tests/cards/p15_asn1.py fixtures"))
  for line in pipe:lines() do
    local name, hexdata = line:match("^(%S+) (%x+)$")
    f[name] = U(hexdata)
  end
  pipe:close()
  return f
end

local function tlv(tag, value)
  return der.build(tag, value)
end

local PARSERS = {
  prkdf = { p15.parsePubPrivKD, p15.buildPubPrivKD },
  pukdf = { p15.parsePubPrivKD, p15.buildPubPrivKD },
  cdf = { p15.parseCertDF, p15.buildCertDF },
  dodf = { p15.parsePubPrivDataD, p15.buildPubPrivDataD },
  aodf = { p15.parseAuthObjects, p15.buildAuthObjects },
  us = { p15.parseUnusedSpace, p15.buildUnusedSpace },
}

-- Hand-made entries: what an independent encoder would not produce. T(tag, ...) wraps
-- the concatenated hex or bytes in one tag.
local function T(tag, ...)
  local parts = {}
  for i, v in ipairs({ ... }) do parts[i] = v:match("^[%x ]+$") and U(v) or v end
  return der.build(tag, table.concat(parts))
end
local KEY_TYPE = T(0xA1, T(0x30, "30020400 02020400"))
local PIN_MIN = "0302 0780 0A0101 020104 020108"
local LONG_LABEL = string.rep("L", 200)
local EDGE = {
  -- long lengths: 81 and 82 forms at entry and field level
  { "prkdf", "long label", T(0x30, T(0x30, T(0x0C, LONG_LABEL), "030206C0 040181"), "3007 040101 03020520", KEY_TYPE) },
  { "cdf", "300-byte subject",
    T(0x30, "3000 3003040101", T(0xA1, T(0x30, "300B 04025040 020100 800201 00", T(0x30, string.rep("S", 300))))) },
  -- unused bits other than the usual ones: a 9-bit usage string
  { "prkdf", "9-bit usage, 7 unused bits", T(0x30, "3007 030206C0 040181", "300B 040101 0303075880 020107",
    T(0xA1, T(0x30, "30020400 02020800"))) },
  -- absent optional fields: no label, no flags, no key reference
  { "prkdf", "minimal key", T(0x30, "3000 3006 040101 030105", KEY_TYPE) },
  { "aodf", "PIN without max length, reference or pad", T(0x30, "3000 3003 040181", T(0xA1, T(0x30, PIN_MIN))) },
  -- unknown tags and the fields a rebuild used to drop, kept in place
  { "prkdf", "dates, algorithm reference and extensions",
    T(0x30, T(0x30, "0C0141 030206C0 040181 A1023000"),
      T(0x30, "040101 03020520 020103 18083230323630313031 80083230333030313031 A1023000"),
      KEY_TYPE, "A203040100") },
  { "aodf", "PIN with last change and path",
    T(0x30, "3000 3003040181", T(0xA1, T(0x30, PIN_MIN, "020110 800181 040100 180F32303236303130313030303030305A 3004 04023F00"))) },
  { "aodf", "biometric object under a context tag", "\160\6" .. U"3000 3000 A100" },
  { "aodf", "rules and user consent on a PIN",
    T(0x30, T(0x30, "0C0150 03020780 040181 020101", T(0x30, "3006 03020780 0500")), "3003 040181",
      T(0xA1, T(0x30, PIN_MIN))) },
  { "us", "free reference with an extension", T(0x30, "30020400 040181 020104 A0053003020101") },
  { "dodf", "OID and no sub-class", T(0x30, "3007 0C0144 03020640", "3007 0C0141 06022A03",
    T(0xA1, "300A 04025040 020100 800110")) },
}

describe("p15util directory files", function()
  local f = fixtures()

  it("rebuild every fixture file byte for byte, zero tail ignored", function()
    for name, data in pairs(f) do
      local p = PARSERS[name]
      if p then
        local list = p[1](data .. string.rep("\0", 40))
        assert.is_true(#list >= 1, name)
        assert.are.equal(H(data), H(p[2](list)), name)
      end
    end
  end)

  it("rebuild the hand-made edge cases byte for byte", function()
    for _, case in ipairs(EDGE) do
      local kind, what, data = case[1], case[2], case[3]
      local p = PARSERS[kind]
      local ok, list = pcall(p[1], data)
      assert.is_true(ok, what .. ": " .. tostring(list))
      assert.are.equal(H(data), H(p[2](list)), what)
    end
  end)

  it("keep a rebuilt entry's unknown fields after a driver change", function()
    local data = EDGE[6][3]
    local list = p15.parsePubPrivKD(data)
    list[1].commonObjectAttributes.label = "B"
    local again = p15.parsePubPrivKD(p15.buildPubPrivKD(list))[1]
    assert.are.equal("B", again.commonObjectAttributes.label)
    assert.are.equal("20260101", again.classAttributes.startDate)
    assert.are.equal("20300101", again.classAttributes.endDate)
    assert.are.equal(U"3000", again.classAttributes.algReference_der)
    assert.are.equal(H(data):gsub("0C0141", "0C0142"), H(p15.buildPubPrivKD(list)))
  end)

  it("read the fields drivers use", function()
    local prk = p15.parsePubPrivKD(f.prkdf)
    assert.are.equal(2, #prk)
    assert.are.equal("DS key", prk[2].commonObjectAttributes.label)
    assert.are.equal(1, prk[2].commonObjectAttributes.userConsent)
    assert.are.equal(U"4502", prk[2].classAttributes.iD)
    assert.are.equal(5, prk[2].classAttributes.keyReference)
    assert.are.equal(2048, prk[2].typeAttributes.modulusLength)
    local attrs = p15.decode_KeyUsageFlags(prk[2].classAttributes.usage)
    assert.are.equal(TRUE, attrs[CKA.SIGN])
    assert.are.equal(TRUE, attrs[CKA.ALWAYS_AUTHENTICATE])
    assert.is_false(p15.is_cktrue(attrs[CKA.DECRYPT]))

    local cdf = p15.parseCertDF(f.cdf)
    assert.are.equal(U"3F0050005040", cdf[2].typeAttributes.path.efidOrPath)
    assert.are.equal(700, cdf[2].typeAttributes.path.index)
    assert.are.equal(1300, cdf[2].typeAttributes.path.length)
    assert.are.equal(U"FF", cdf[2].classAttributes.authority)

    local ao = p15.parseAuthObjects(f.aodf)
    local puk = p15.decode_PinFlags_new(ao[2].typeAttributes.pwdFlags)
    assert.is_true(puk.soPin and puk.unblockingPin and puk.initialized)
    assert.are.equal(0x82, ao[2].typeAttributes.pwdReference)
    assert.are.equal(16, ao[1].typeAttributes.storedLength)
    assert.are.equal("\0", ao[1].typeAttributes.padChar)

    local us = p15.parseUnusedSpace(f.us)
    assert.are.equal(1000, us[1].path.length)
    assert.are.equal(4, us[3].keyReference)
    assert.are.equal("", us[3].path.efidOrPath)

    local kc = p15.parseKeyContainers(f.kci)
    assert.are.equal(5, kc[2].classAttributes.keyReference)
    assert.are.equal(1, kc[2].commonObjectAttributes.userConsent)
  end)

  it("stop at the zero tail and read an all-zero or FF-filled file as empty", function()
    assert.are.same({}, p15.parseCertDF(string.rep("\0", 64)))
    assert.are.same({}, p15.parseCertDF(string.rep("\255", 64)))
    assert.are.equal(2, #p15.parseCertDF(f.cdf .. string.rep("\255", 10)))
    assert.are.same({}, p15.parseUnusedSpace(""))
  end)

  it("raise on malformed entries", function()
    assert.has_error(function() p15.parseCertDF(U"3010 3000") end)
    assert.has_error(function() p15.parsePubPrivKD(U"3002 3000") end)
  end)

  it("give new entries their default tags and sub-class elements", function()
    local key = { commonObjectAttributes = { label = "k" }, classAttributes = { keyReference = 3 },
                  typeAttributes = { path = { efidOrPath = "" }, modulusLength = 1024 } }
    local b = p15.buildPubPrivKD({ key })
    assert.are.equal("3026" .. "30070C016B03020000" .. "300D04000302000003020000020103" .. "A000" ..
                     "A10A30083002040002020400", H(b))
    assert.are.equal(0x30, key.commonObjectAttributes.label_tag == 0x0C and key.classAttributes_tag)
    local cert = { commonObjectAttributes = { label = "c" }, classAttributes = { iD = "\1" },
                   typeAttributes = { path = { efidOrPath = U"5040", index = 0, length = 10 } } }
    assert.is_truthy(H(p15.buildCertDF({ cert })):find("A0020500A1", 1, true))
    assert.are.equal("c", p15.parseCertDF(p15.buildCertDF({ cert }))[1].commonObjectAttributes.label)
  end)

  it("pad a rebuilt file to its size and refuse one that grew", function()
    assert.are.equal(U"0102000000", p15.pad_to(U"0102", 5))
    assert.is_nil(p15.pad_to(U"010203", 2))
  end)
end)

describe("p15util integers", function()
  it("build the shortest positive form and read the last four bytes", function()
    local cases = { { 0, "00" }, { 127, "7F" }, { 128, "0080" }, { 255, "00FF" }, { 256, "0100" },
                    { 32767, "7FFF" }, { 32768, "008000" }, { 8388608, "00800000" },
                    { 2147483648, "0080000000" } }
    for _, c in ipairs(cases) do
      assert.are.equal(c[2], H(p15.build_der_integer(c[1])), tostring(c[1]))
      assert.are.equal(c[1], p15.parse_der_integer(U(c[2])))
    end
    assert.are.equal("", p15.build_der_integer(nil))
    assert.is_nil(p15.parse_der_integer(nil))
    assert.are.equal(0x01020304, p15.parse_der_integer(U"0901020304"))
  end)
end)

describe("p15util flag bit strings", function()
  local function on(attrs)
    local names = {}
    for _, n in ipairs({ "ENCRYPT", "DECRYPT", "SIGN", "SIGN_RECOVER", "WRAP", "UNWRAP", "VERIFY",
                         "VERIFY_RECOVER", "DERIVE", "ALWAYS_AUTHENTICATE" }) do
      if attrs[CKA[n]] == TRUE then names[#names + 1] = n end
    end
    return table.concat(names, ",")
  end

  it("decode key usage of every legal length", function()
    local cases = {
      { "0520", "SIGN" },
      { "060040", "ALWAYS_AUTHENTICATE" },
      { "0660C0", "DECRYPT,SIGN,DERIVE,ALWAYS_AUTHENTICATE" },
      { "070080", "DERIVE" },                 -- derive without nonRepudiation: 9 bits
      { "07A080", "ENCRYPT,SIGN,DERIVE" },
      { "0274", "DECRYPT,SIGN,SIGN_RECOVER,UNWRAP" },
      { "008B", "ENCRYPT,WRAP,VERIFY,VERIFY_RECOVER" },
      { "00", "" },
      { "0720FF", "SIGN,DERIVE" },             -- bits past the length are not read
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[2], on(p15.decode_KeyUsageFlags(U(c[1]))), c[1])
    end
    local attrs = { [CKA.SIGN] = TRUE, [CKA.ALWAYS_AUTHENTICATE] = TRUE }
    assert.are.equal("062040", H(p15.encode_KeyUsageFlags(attrs)))
  end)

  it("decode PIN flags whatever the unused-bits count, with both decoders", function()
    local cases = {
      { "04C800", { "case_sensitive", "is_local", "initialized" } },
      { "00C8", { "case_sensitive", "is_local", "initialized" } },
      { "07C980", { "case_sensitive", "is_local", "initialized", "soPin", "disable_allowed" } },
      { "02030C", { "unblockingPin", "soPin" } },
      { "0B", {} },
    }
    for _, c in ipairs(cases) do
      for _, decode in ipairs({ p15.decode_PinFlags, p15.decode_PinFlags_new }) do
        local rec = decode(U(c[1]))
        local want = {}
        for _, n in ipairs(c[2]) do want[n] = true end
        for _, n in ipairs(p15.pin_flags) do
          assert.are.equal(want[n] == true, rec[n] == true, c[1] .. " " .. n)
        end
      end
    end
    assert.is_nil(p15.decode_PinFlags_new(U"0780").is_local)
    assert.is_false(p15.decode_PinFlags(U"0780").is_local)
    local rec = p15.decode_PinFlags_new(U"07C980")
    assert.are.equal("04C980", H(p15.encode_PinFlags_new(rec)))
    local back = p15.decode_PinFlags_new(p15.encode_PinFlags(rec))
    for _, n in ipairs(p15.pin_flags) do assert.are.equal(rec[n] == true, back[n], n) end
  end)

  it("decode and encode common and access flags", function()
    local c = p15.decode_CommonFlags(U"0780")
    assert.are.equal(TRUE, c[CKA.PRIVATE])
    assert.is_false(p15.is_cktrue(c[CKA.MODIFIABLE]))
    assert.are.equal("06C0", H(p15.encode_CommonFlags({ [CKA.PRIVATE] = TRUE })))
    assert.are.equal("0600", H(p15.encode_CommonFlags({ [CKA.MODIFIABLE] = eCK.BBOOL(false) })))
    local a = p15.decode_KeyAccessFlags(U"04B0")
    for _, n in ipairs({ "SENSITIVE", "ALWAYS_SENSITIVE", "NEVER_EXTRACTABLE" }) do
      assert.are.equal(TRUE, a[CKA[n]], n)
    end
    assert.is_false(p15.is_cktrue(a[CKA.EXTRACTABLE]))
    assert.are.equal("03B0", H(p15.encode_KeyAccessFlags(a)))
    assert.is_true(p15.is_cktrue(nil, true))
  end)
end)

describe("p15util free space", function()
  local FILE = U"3F0050005040"
  local function block(index, length) return { path = { efidOrPath = FILE, index = index, length = length }, authId = "\129" } end
  local function key(ref) return { path = { efidOrPath = "" }, keyReference = ref, authId = "\129" } end
  local function layout(list)
    local out = {}
    for _, r in ipairs(list) do
      out[#out + 1] = r.keyReference and ("k" .. r.keyReference) or (r.path.index .. "+" .. r.path.length)
    end
    return table.concat(out, " ")
  end

  it("allocate by best fit, the first of equal blocks, never changing the given list", function()
    local us = { block(0, 1000), block(2000, 1500), block(5000, 2000), block(8000, 1500), key(3) }
    local copy, offset, auth = p15.alloc_space(us, FILE, 1200)
    assert.are.equal(2000, offset)
    assert.are.equal("\129", auth)
    assert.are.equal("0+1000 3200+300 5000+2000 8000+1500 k3", layout(copy))
    assert.are.equal("0+1000 2000+1500 5000+2000 8000+1500 k3", layout(us))
    assert.are.equal(2, p15.find_free_space(us, FILE, 1001))
    assert.are.equal(-1, p15.find_free_space(us, FILE, 2001))
    assert.is_nil(p15.alloc_space(us, FILE, 2001))
    assert.are.equal(-1, p15.find_free_space(us, U"3F0050005050", 1))
  end)

  it("report the largest block (the last of equal ones) and the total", function()
    local us = { block(0, 1500), block(2000, 700), block(5000, 1500), key(3) }
    local len, at = p15.get_max_free_block(us, FILE)
    assert.are.equal(1500, len)
    assert.are.equal(3, at)
    assert.are.equal(3700, p15.get_free_space(us, FILE))
    assert.are.same({ -1, -1 }, { p15.get_max_free_block(us, U"5050") })
  end)

  it("remove an exhausted block and merge released ranges with their neighbours", function()
    local cases = {
      { "exact fit removed, released alone", { block(0, 100) }, { 0, 100 }, "", { 0, 100 }, "0+100" },
      { "between two blocks: one block", { block(0, 100), block(300, 100) }, nil, nil, { 100, 200 }, "0+400" },
      { "before a block", { block(300, 100) }, nil, nil, { 100, 200 }, "100+300" },
      { "after a block", { block(0, 100) }, nil, nil, { 100, 50 }, "0+150" },
      { "apart from blocks", { block(0, 100) }, nil, nil, { 500, 50 }, "0+100 500+50" },
    }
    for _, c in ipairs(cases) do
      local us = c[2]
      if c[3] then
        local copy, offset = p15.alloc_space(us, FILE, c[3][2])
        assert.are.equal(c[3][1], offset, c[1])
        assert.are.equal(c[4], layout(copy), c[1])
        us = copy
      end
      local after = p15.release_space(us, FILE, c[5][1], c[5][2], "\129")
      assert.are.equal(c[6], layout(after), c[1])
    end
  end)

  it("allocate and release key references", function()
    local us = { block(0, 100), key(4), key(6) }
    local copy, ref, auth = p15.alloc_key(us, { 6, 7 })
    assert.are.equal(6, ref)
    assert.are.equal("\129", auth)
    assert.are.equal("0+100 k4", layout(copy))
    local none, nref = p15.alloc_key(us, { 9 })
    assert.is_nil(nref)
    assert.are.equal(layout(us), layout(none))
    assert.are.equal("0+100 k4 k6", layout(p15.release_key(us, 4, "\129")))
    assert.are.equal("0+100 k4 k6 k9", layout(p15.release_key(us, 9, "\129")))
    assert.are.equal(3, #us)
    local built = p15.buildUnusedSpace(p15.release_key(copy, 6, "\129"))
    assert.are.equal(H(p15.buildUnusedSpace(us)), H(built))
  end)
end)

describe("p15util TokenInfo", function()
  it("parses and rebuilds fields under their tags, lastUpdate wrapped, unknown kept", function()
    local ti = T(0x30, "020100 04083132333435363738 0C0147 800143 03020460 A3020500",
                 "A511180F32303236303130313030303030305A 1302656E 8301AA")
    local rec = p15.parse_tokenInfo(ti)
    assert.are.equal("12345678", rec.serialNumber)
    assert.are.equal("G", rec.manufacturerID)
    assert.are.equal("20260101000000", rec.lastUpdate:sub(1, 14))
    assert.are.equal("en", rec.preferredLanguage)
    assert.are.equal(H(ti), H(p15.build_tokenInfo(rec)))
  end)

  it("builds a new record that reads back", function()
    local rec = { label = "T", seInfo = U"3000", issuerId = "I", holderId = "H", lastUpdate = "20260101000000Z",
                  preferredLanguage = "en" }
    local back = p15.parse_tokenInfo(p15.build_tokenInfo(rec))
    for _, k in ipairs({ "label", "seInfo", "issuerId", "holderId", "lastUpdate", "preferredLanguage" }) do
      assert.are.equal(rec[k], back[k], k)
    end
    assert.are.equal(string.rep("0", 16), back.serialNumber)
    assert.are.same({}, p15.parse_tokenInfo(U"0400"))
  end)
end)
