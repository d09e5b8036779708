-- Oberthur card commands, APDU by APDU, against a scripted card handle: what the
-- simulator cannot make happen (6700 to MSE RESTORE, parameters already on the card, a
-- DF whose conditions ask for no secure messaging).
local cardutil = require("cardutil")
local oberthur = require("oberthur_card")
local fake = require("drivers.testing.fake_scardhandle")

local H = cardutil.tohex

-- A card object with the settings the token gives these cards.
local function card_with(...)
  local o, h = fake.card_with(...)
  for k, v in pairs(oberthur.card_settings) do
    o[k] = v
  end
  return o, h
end

describe("Oberthur curve records", function()
  it("are decoded on first use, the same for every caller", function()
    assert.is_nil(rawget(oberthur, "domain_parameters_oberthur"))
    local p256 = oberthur.get_domain_parameter_by_ascii_oid_oberthur("1.2.840.10045.3.1.7")
    assert.are.same({ "secp256r1", 3, 32, 69 }, { p256.name, p256.ref, p256.keysize, p256.pubkeysize })
    assert.are.equal("4200046B17D1F2E12C4247", H(p256.G):sub(1, 22))
    assert.are.equal("2100FFFFFFFF", H(oberthur.get_domain_parameter_by_name_oberthur("secp256k1").r):sub(1, 12))
    local list = oberthur.domain_parameters_oberthur
    assert.are.equal(6, #list)
    assert.are.equal(list, require("CnsSmartcard").domain_parameters_oberthur)
    assert.are.equal(list, rawget(oberthur, "domain_parameters_oberthur"))
  end)
end)

describe("Oberthur card commands", function()
  it("sends MSE RESTORE again on 6700 and accepts 6700 twice", function()
    local o, h = card_with("6700", "6700", "9000", "AABB9000")
    assert.are.equal("AABB", H(o:rsa_oberthur(string.rep("\1", 128), nil, 2)))
    assert.are.same({ "0022F303", "0022F303", "0022F1B803830102", "002A808681" .. "00" .. string.rep("01", 128) .. "00" },
                    h.sent)
    o, h = card_with("6A80")
    local ok, err = pcall(o.rsa_oberthur, o, "\1", nil, 2)
    assert.is_false(ok)
    assert.are.equal("MSE restore Error ;sw=6A80", tostring(err))
  end)

  it("stops creating domain parameters that the card already holds", function()
    local dp = oberthur.get_domain_parameter_by_name_oberthur("secp256r1")
    local o, h = card_with("9000", "6985")
    o:create_ecc_dp_bso_oberthur(dp)
    assert.are.same({ "00A40000023F0000", "80E4016E024003" }, h.sent)
    -- otherwise p, a, b, G, r in that order, each as length byte, 00, value
    o, h = card_with("9000", "6A88", "9000", "9000", "9000", "9000", "9000")
    o:create_ecc_dp_bso_oberthur(dp)
    assert.are.equal(7, #h.sent)
    assert.are.equal("00DA016E3B" .. "83024003" .. "85084000010FFFFFFF00" .. "860700FFFFFFFF10FF" .. "8F222100"
                     .. "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF", h.sent[3])
    assert.are.equal("83024403", h.sent[7]:sub(11, 18))
    assert.are.equal("046B17D1F2", h.sent[6]:match("8F434200(%x%x%x%x%x%x%x%x%x%x)"))
    local ok, err = pcall(o.create_ecc_dp_bso_by_asciioid_oberthur, o, "1.2.3")
    assert.is_false(ok)
    assert.matches("unsupported named curve OID: 1.2.3", tostring(err))
  end)

  it("writes an EC signature key's objects with the DS PIN and the channel conditions", function()
    local o, h = card_with("6A88", "9000", "9000")
    local ds = { sm_admin_enc = "x", sm_admin_sig = "x", sm_use_enc = "x", sm_use_sig = "x" }
    o:create_ecc_bso_oberthur({ kid = 5, asciiOid = "1.2.840.10045.3.1.7", scalar = string.rep("\7", 32) }, nil, true, ds)
    assert.are.equal("80E4016E023805", h.sent[1])
    local sm = "01020304" .. string.rep("FF", 10) .. "0102"
    assert.are.equal(sm, H(oberthur.ds_key_sm()))
    assert.are.equal("00DA016E2C" .. "83023805" .. "8508410091FFFFFFFF00" .. "86071DFFFFFFFF1010"
                     .. "CB10" .. sm .. "8F0103", h.sent[2])
    assert.are.equal("83023905", h.sent[3]:sub(11, 18))
    assert.are.equal("8F22" .. "2100" .. string.rep("07", 32), h.sent[3]:sub(-72))
  end)

  it("generates an EC key into a public-key file and reads its point back", function()
    local point = "04" .. string.rep("AB", 64)
    local o, h = card_with("9000", "9000", "2043" .. "4200" .. point .. "9000")
    assert.are.equal(point, H(o:generate_ecc_bso_oberthur("\3", "3200")))
    assert.are.same({ "0046000006390332000000", "00A40000023200" .. "00", "00B2010400" }, h.sent)
  end)

  it("sets up no keys when the DS application does not ask for secure messaging", function()
    local fci = "6212" .. "8302" .. "9002" .. "CB0C" .. "FFFF03040304FFFFFFFFFFFF"
    local o = card_with(fci:gsub("03040304", "FFFFFFFF") .. "9000")
    local ds = {}
    assert.is_false(o:setup_sm_keys_oberthur(ds, {}, {}))
    assert.is_nil(ds.sm_use_enc)
  end)
end)
