-- The full-PKCS#11 file system of the InCard/TS token driver without a card: main-file
-- tables, main attribute files of both layouts and the 32-byte fallback, object sizes
-- and the classifiers of templates.
local cardutil = require("cardutil")
local tokents = require("token-ts")
local TS = tokents.class

local H, U = cardutil.tohex, cardutil.fromhex
local P11 = TS.P11
local TRUE = eCK.BBOOL(true)

local function lv(v) return cardutil.u16(#v) .. v end

describe("full-P11 main file tables", function()
  it("reads objects 0-31, 32-55 and 56-63 and both key tables from their bytes", function()
    local m = string.rep("\0", 64)
    local function put(s, pos, b) return s:sub(1, pos - 1) .. b .. s:sub(pos + #b) end
    m = put(m, 3, "\1\0\0\128")   -- objects 0 and 31
    m = put(m, 7, "\2\128")       -- key objects 0x22 and 0x30
    m = put(m, 11, "\129")        -- 2048-bit key objects 0x41 and 0x48
    m = put(m, 12, "\1\0\128")    -- objects 32 and 55
    m = put(m, 64, "\128")        -- object 63
    local t = TS.parse_p11_tables(m)
    local set = {}
    for n = 0, 63 do if t.objects[n] then set[#set + 1] = n end end
    assert.are.same({ 0, 31, 32, 55, 63 }, set)
    assert.is_true(t.keys1024[1] and t.keys1024[15] and not t.keys1024[0])
    assert.is_true(t.keys2048[0] and t.keys2048[7] and not t.keys2048[1])
    local low, k2048, high, top = TS.p11_table_bytes(t)
    assert.are.same({ "010000800280", "81", "010080", "80" }, { H(low), H(k2048), H(high), H(top) })
  end)

  it("gives file identifiers 8000 + n*100 + type*10 + attribute", function()
    assert.are.same({ "8000", "BF28", "8122" }, { H(TS.buildP11Fid(0, P11.PUB, P11.MAIN)),
      H(TS.buildP11Fid(63, P11.CERT, P11.VALUE)), H(TS.buildP11Fid(1, P11.CERT, P11.ID)) })
  end)
end)

describe("full-P11 main attribute files", function()
  it("parse in version 2 per kind and refuse lengths past the end", function()
    local d = "\0\49" .. "\33" .. lv("key") .. lv("\161") .. lv("") .. lv("") .. lv("") .. lv("MOD") .. lv("\1\0\1")
    local p = TS.parse_main2(P11.PRIV, d)
    assert.are.same({ 0x31, 0x21, "key", "\161", "MOD", "\1\0\1" }, { p.flags, p.kid, p.label, p.id, p.modulus,
      p.exponent })
    assert.is_nil(TS.parse_main2(P11.CERT, "\0\1" .. "\0\9abc"))
    assert.are.equal(2048, TS.parse_main2(P11.PUB, "\0\0" .. lv("") .. lv("") .. lv("") .. lv("") .. lv("")
      .. lv("\8\0")).bits)
  end)

  it("round-trip through the writer's version-2 layout", function()
    local o = { [CKA.MODIFIABLE] = TRUE, [CKA.SIGN] = TRUE, [CKA.LABEL] = "lbl", [CKA.ID] = "\1\2",
                [CKA.MODULUS] = string.rep("\255", 128), [CKA.PUBLIC_EXPONENT] = "\1\0\1", kid = 0x23 }
    local p = TS.parse_main2(P11.PRIV, TS.build_main2(P11.PRIV, o))
    assert.are.same({ 0x21, 0x23, "lbl", "\1\2", 128 }, { p.flags, p.kid, p.label, p.id, #p.modulus })
  end)

  it("read in version 1: little-endian flags, big-endian key bits, the key object at byte 25", function()
    local d = "\48\0" .. string.rep("\0", 16) .. "\8\0" .. "\3" .. "\47\255" .. "\0\65" .. string.rep("\0", 7)
    local p = TS.parse_main1(P11.PRIV, d)
    assert.are.same({ 0x30, 2048, 0x41 }, { p.flags, p.bits, p.kid })
  end)

  -- A token over stubbed file reads: main file `main`, attribute files `attrs`.
  local function token_with(main, attrs, major)
    local t = tokents.new({})
    t.p11_info = { root = "2FFF", major = major or 2 }
    t.auto_verify_pin_main = function() end
    t.read_cached_file = function() return main end
    t.get_p11_attribute = function(_, _, _, attr) return attrs[attr] end
    return t
  end

  it("of 32 bytes without a modulus on a version-2 file system are read as version 1", function()
    local v1 = "\49\0" .. string.rep("\0", 16) .. "\4\0" .. "\3" .. "\47\255" .. "\0\34" .. string.rep("\0", 7)
    assert.are.equal(32, #v1)
    local mod = string.rep("\193", 128)
    local t = token_with(v1, { [P11.LABEL] = "old key", [P11.MODULUS] = mod, [P11.EXPONENT] = "\3" })
    local o = t:new_p11_object(5, P11.PRIV)
    assert.are.equal(CKR.OK, TS.get_privkey_p11(t, o))
    assert.are.same({ 0x22, 1024, "old key", mod, TRUE, TRUE }, { o.kid, o.key_bits, o[CKA.LABEL], o[CKA.MODULUS],
      o[CKA.SIGN], o[CKA.DECRYPT] })
  end)

  it("give a private key of key bits below 1024 the modulus length, and defaults when missing", function()
    local v1 = "\0\0" .. string.rep("\0", 16) .. "\0\100" .. "\3\47\255\0\33" .. string.rep("\0", 7)
    local t = token_with(v1, { [P11.MODULUS] = string.rep("\193", 256) }, 1)
    local o = t:new_p11_object(0, P11.PRIV)
    TS.get_privkey_p11(t, o)
    assert.are.equal(2048, o.key_bits)
    t.read_cached_file = function() error("6A82", 0) end
    o = t:new_p11_object(0, P11.PRIV)
    TS.get_privkey_p11(t, o)
    assert.are.same({ 0, 1024, "" }, { o.kid, o.key_bits, o[CKA.ID] })
  end)
end)

describe("full-P11 object sizes", function()
  local cases = {
    { P11.PRIV, 1024, 32 + 266 + 256 + 64 }, { P11.PRIV, 2048, 32 + 264 + (256 + 384 + 8) + 64 },
    { P11.PUB, 1024, 32 + 288 + 64 }, { P11.PUB, 2048, 32 + 264 + 64 },
  }
  for _, c in ipairs(cases) do
    it("of a " .. c[2] .. "-bit key of kind " .. c[1], function()
      local t = tokents.new({})
      assert.are.equal(c[3], t:p11_object_size(1, { isp11 = true, populated = true, p11_kind = c[1], key_bits = c[2] }))
    end)
  end
  it("of data counts value, application and object id, absent ones as 0", function()
    local t = tokents.new({})
    assert.are.equal(32 + 5, t:p11_object_size(1, { isp11 = true, populated = true, p11_kind = P11.DATA,
                                                    [CKA.VALUE] = "hello", [CKA.APPLICATION] = "" }))
    assert.is_nil(t:p11_object_size(1, { populated = true }))
  end)
end)

describe("template classifiers", function()
  local function tpl(class, t)
    t[CKA.CLASS] = eCK.ULONG(class)
    return t
  end
  local t = tokents.new({})
  t.cns_info = {}
  t.ds_info = { n1024 = 2, n2048 = 1, DS_MAX_INDEX = 2,
                slots = { [0] = { cert = true }, [1] = {}, [2] = {} } }

  it("name the CNS key, the personal data and DSX containers", function()
    assert.is_true(t:is_cns(tpl(CKO.PRIVATE_KEY, { [CKA.LABEL] = "CNS0" })))
    assert.is_false(t:is_cns(tpl(CKO.DATA, { [CKA.ID] = "CNS0" })))
    assert.is_true(t:is_pdata(tpl(CKO.DATA, { [CKA.APPLICATION] = "PDATA" })))
    assert.is_false(t:is_dsx(tpl(CKO.PRIVATE_KEY, { [CKA.ID] = "DX#1" })))
    t.vexon_product_name = "Vexon3"
    assert.is_true(t:is_dsx(tpl(CKO.PRIVATE_KEY, { [CKA.ID] = "DX#1" })))
    t.vexon_product_name = nil
  end)

  local ds_cases = {
    { "a free 1024-bit slot", { [CKA.ID] = "DS" }, 1024, true, 1 },
    { "a free 2048-bit slot", { [CKA.ID] = "DS" }, 2048, true, 2 },
    { "a named slot", { [CKA.LABEL] = "DS1" }, 1024, true, 1 },
    { "a named slot of the other size", { [CKA.ID] = "DS2" }, 1024, false, -1 },
    { "a slot beyond the last", { [CKA.ID] = "DS7" }, 1024, false, -1 },
    { "a taken slot with availability checked", { [CKA.ID] = "DS0" }, 1024, true, -1 },
    { "a taken slot without the check", { [CKA.ID] = "DS0" }, 1024, false, 0 },
  }
  for _, c in ipairs(ds_cases) do
    it("give for a certificate " .. c[1], function()
      local is, slot = t:is_ds(tpl(CKO.CERTIFICATE, c[2]), c[3], c[4])
      assert.are.same({ true, c[5] }, { is, slot })
    end)
  end
  it("leave other names to the full-P11 file system", function()
    assert.is_false(t:is_ds(tpl(CKO.CERTIFICATE, { [CKA.ID] = "DSX" })))
    assert.is_false(t:is_ds(tpl(CKO.CERTIFICATE, { [CKA.ID] = "\1" })))
  end)
end)

describe("EC public keys", function()
  it("give CKA_EC_POINT as a DER OCTET STRING of the card's point, -2 when unreadable", function()
    local point = "\4" .. string.rep("\17", 64)
    local t = tokents.new({})
    t.cns_hcard = { vexon_ecdsa_read_public_key = function(_, path)
      assert.are.equal(U("3F001400DF018041"), path)
      return point
    end }
    local o = { path = "3F001400DF018041" }
    assert.are.equal(CKR.OK, TS.get_public_key_ecc(t, o))
    assert.are.equal("\4\65" .. point, o[CKA.EC_POINT])
    t.cns_hcard.vexon_ecdsa_read_public_key = function() error("read_record Error ;sw=6A83", 0) end
    o = { path = "3F001400DF018041" }
    TS.get_public_key_ecc(t, o)
    assert.are.equal(-2, o[CKA.EC_POINT])
  end)
end)
