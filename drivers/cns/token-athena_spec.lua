-- The Athena commands token-athena adds to the CNS card class, against a scripted card.
local cardutil = require("cardutil")
require("token-athena")
local fake = require("drivers.testing.fake_scardhandle")

local H, U = cardutil.tohex, cardutil.fromhex
local card_with = fake.card_with

local function caught(fn, ...)
  local ok, err = pcall(fn, ...)
  assert.is_false(ok, "expected an error")
  return tostring(err)
end

describe("Athena DELETE FILE", function()
  local cases = {
    { "an EF by number", function(c) c:delete_ef_athena(0x1234) end, "00E40200021234" },
    { "a DF", function(c) c:delete_df_athena(0x4FFF) end, "00E40100024FFF" },
    { "a security object given as bytes", function(c) c:delete_bso_athena("\32\5") end, "00E40A00022005" },
    { "the current DF, without data", function(c) c:delete_current_df_athena() end, "00E40400" },
    { "the default mode is an EF", function(c) c:delete_file_athena(0x0102) end, "00E40200020102" },
  }
  for _, case in ipairs(cases) do
    it("sends " .. case[1], function()
      local card, h = card_with("9000")
      case[2](card)
      assert.are.same({ case[3] }, h.sent)
    end)
  end

  it("raises the card error on any status but 9000", function()
    local card = card_with("6A82")
    assert.is_truthy(caught(card.delete_ef_athena, card, 0x1234):find("delete_file Error", 1, true))
  end)
end)

describe("Athena RSA key objects", function()
  local function tlv_len(n) return n > 254 and string.format("FF%04X", n) or string.format("%02X", n) end

  local cases = {
    { name = "1024 bits, decipher key, values missing: one command per object, FF values",
      d = { kid = 3, bits = 1024, decipher = true, ac = "\16\16" }, alg = "0C", prefix = "8100", size = 128 },
    { name = "2048 bits from the modulus, signature key: each object in 200 + the rest",
      d = { kid = 0x41, modulus = string.rep("\171", 256), exponent = string.rep("\205", 256), ac = "\16",
            smc = "\1" },
      alg = "88", prefix = "0100", size = 256, split = true },
  }
  for _, case in ipairs(cases) do
    it(case.name, function()
      local card, h = card_with("9000", "9000", "9000", "9000")
      card:create_rsa_bso_athena(case.d)
      local ac = H(case.d.ac) .. string.rep("FF", 8 - #case.d.ac)
      local function body(id, kind, value)
        local v = case.prefix .. (value and H(value) or string.rep("FF", case.size))
        local b = "8302" .. id .. string.format("%02X", case.d.kid) .. "8508" .. kind .. case.alg .. "0FFFFF0008"
          .. "8608" .. ac .. "8F" .. tlv_len(#v / 2) .. v
        if case.d.smc then b = b .. "CB08" .. H(case.d.smc) .. string.rep("FF", 7) end
        return b
      end
      local want = {}
      for _, o in ipairs({ body("20", "2200", case.d.modulus), body("21", "0200", case.d.exponent) }) do
        if case.split then
          want[#want + 1] = "10DA016EC8" .. o:sub(1, 400)
          local rest = o:sub(401)
          want[#want + 1] = "00DA016E" .. string.format("%02X", #rest / 2) .. rest
        else
          want[#want + 1] = "00DA016E" .. string.format("%02X", #o / 2) .. o
        end
      end
      assert.are.same(want, { unpack(h.sent, 1, #want) })
      assert.are.equal(#want, #h.sent)
    end)
  end

  it("refuses a key without size or modulus before the card", function()
    local card, h = card_with()
    assert.is_truthy(caught(card.create_rsa_bso_athena, card, { kid = 1 }):find("unknown key size", 1, true))
    assert.are.same({}, h.sent)
  end)

  it("names the failing half of the exponent object", function()
    local card = card_with("9000", "9000", "9000", "6A80")
    local err = caught(card.create_rsa_bso_athena, card, { kid = 0x41, bits = 2048 })
    assert.is_truthy(err:find("put_data_oci_exp_2 Error", 1, true), err)
  end)
end)

describe("Athena public key reading", function()
  it("sets the key's environment, then reads modulus and exponent", function()
    local card, h = card_with("9000", "9000", "9000", "A1B2 9000", "010001 9000")
    local n, e = card:read_public_key_athena(3)
    assert.are.same({ "A1B2", "010001" }, { H(n), H(e) })
    assert.are.same({ "0022F303", "0022F1B803830103", "0022F1B603830103", "002A8A1000", "002A8A1100" }, h.sent)
  end)

  it("raises its error when the environment is refused", function()
    local card, h = card_with("9000", "6A88")
    assert.is_truthy(caught(card.read_public_key_athena, card, 3):find("read_public_key_athena Error", 1, true))
    assert.are.equal(2, #h.sent)
  end)
end)

describe("Athena full-P11 main file tables", function()
  local athena = require("token-athena")

  local function main_with(off, bytes)
    local m = string.rep("\0", 64)
    return m:sub(1, off) .. bytes .. m:sub(off + #bytes + 1)
  end

  local cases = {
    { "object 70 is bit 6 of the third set (offset 10)", main_with(10, "\64\0\0\0"), "objects", 70 },
    { "object 0 is bit 0 of the first set (offset 2)", main_with(2, "\1\0\0\0"), "objects", 0 },
    { "object 63 is bit 31 of the second set (offset 6)", main_with(6, "\0\0\0\128"), "objects", 63 },
    { "key 0x30 is bit 15 of the 1024-bit table (offset 18)", main_with(18, "\0\128"), "keys1024", 15 },
    { "key 0x42 is bit 1 of the 2048-bit table (offset 22)", main_with(22, "\2\0"), "keys2048", 1 },
  }
  for _, case in ipairs(cases) do
    it(case[1] .. ", and writes back the same bytes", function()
      local t = athena.parse_tables(case[2])
      local on = {}
      for i = 0, 95 do if t[case[3]][i] then on[#on + 1] = i end end
      assert.are.same({ case[4] }, on)
      local objects, k1024, k2048 = athena.table_bytes(t)
      assert.are.equal(H(case[2]:sub(3, 14)), H(objects))
      assert.are.equal(H(case[2]:sub(19, 20)), H(k1024))
      assert.are.equal(H(case[2]:sub(23, 24)), H(k2048))
    end)
  end
end)
