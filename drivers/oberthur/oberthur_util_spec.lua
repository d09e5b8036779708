-- DS application format of Oberthur cards: records, lists, attribute files, free
-- numbers and entries, the creation-template check and the templates.
local cardutil = require("cardutil")
local util = require("oberthur_util")
local objects = require("token-oberthur-objects")
local fake = require("drivers.testing.fake_scardhandle")

local H, U = cardutil.tohex, cardutil.fromhex
local TRUE, FALSE = eCK.BBOOL(true), eCK.BBOOL(false)

local function entries(hex)
  return util.parse_ds_objlist(U(hex))
end

describe("token information and object lists", function()
  it("reads the record by its length", function()
    local label = string.rep(" ", 31) .. "\0"
    local t = util.parse_ds_token_info(label .. U("40000008"))
    assert.are.same({ label = label, flags = 0x40000008 }, t)
    t = util.parse_ds_token_info(label .. U("00000002") .. string.rep("\0", 32) .. "MODEL" .. string.rep("\0", 11))
    assert.is_nil(t.manufacturerID)
    assert.are.equal("MODEL", t.model)
    assert.is_nil(t.eccFlags)
    t = util.parse_ds_token_info(label .. U("80000000") .. "MAKER" .. string.rep("\0", 27) .. string.rep("M", 16)
                                 .. U("80010008") .. "xy")
    assert.are.same({ "MAKER", 0x80010008, "xy", 0x80000000 }, { t.manufacturerID, t.eccFlags, t.rfu, t.flags })
  end)

  it("parses 5-byte entries, ignoring a partial one, and writes them back", function()
    local hex = "FE300C0800" .. "00FAFE0000" .. string.rep("FF10010400", 8) .. "AABB"
    local list = entries(hex)
    assert.are.equal(10, #list)
    assert.are.same({ index = 1, usage = 0xFE, id = U("300C"), id_numeric = 0x300C, infos = 2048 }, list[1])
    assert.are.same({ 0, 0xFAFE, 0 }, { list[2].usage, list[2].id_numeric, list[2].infos })
    assert.are.equal(hex:sub(1, 100), H(util.serialize_ds_objlist(list)))
    assert.are.equal("00FAFE0000", H(util.serialize_ds_objlist({ util.FREE_ENTRY })))
  end)

  it("finds free numbers per class or shared by two classes, and free entries", function()
    local list = entries("FF30010400" .. "FF30020800" .. "FF70030100" .. "0000000000" .. "FF60050000")
    assert.are.equal(4, util.look_for_free_id2(0x3000, 0x7000, list, 2))
    assert.are.equal(3, util.look_for_free_id(0x3000, list, 2))
    -- numbers used only before the start entry do not count
    assert.are.equal(1, util.look_for_free_id(0x3000, list, 1, 2))
    list = entries("FF10010400" .. "0000000000" .. "FF10020400" .. "FF10030400" .. "00FAFE0000")
    assert.are.same({ 5 }, util.look_for_free_slots(list, 1, 4))
    assert.are.same({ 2, 5 }, util.look_for_free_slots(list, 3))
    assert.are.same({}, util.look_for_free_slots(list, 1, 6))
    local full = {}
    for i = 1, 255 do
      full[i] = { index = i, usage = 0xFF, id_numeric = 0x1000 + i }
    end
    assert.is_nil(util.look_for_free_id(0x1000, full, 1))
  end)
end)

describe("attribute files", function()
  it("sets the flags word from the booleans; no DESTROYABLE sets 0x8000", function()
    local cases = {
      { {}, "8000" },
      { { [CKA.DESTROYABLE] = TRUE }, "0000" },
      { { [CKA.DESTROYABLE] = FALSE, [CKA.MODIFIABLE] = TRUE, [CKA.TRUSTED] = "" }, "8001" },
      { { [CKA.DESTROYABLE] = TRUE, [CKA.SIGN] = TRUE, [CKA.ALWAYS_AUTHENTICATE] = TRUE, [CKA.COPYABLE] = TRUE }, "2820" },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[2], H(util.serialize_bools(c[1])))
    end
  end)

  it("round-trips every kind, with fixed dates and modulus and a one-byte exponent", function()
    local modulus = string.rep("\171", 256)
    local t = { [CKA.LABEL] = "key", [CKA.ID] = "\1\2", [CKA.START_DATE] = "20260101", [CKA.MODULUS] = modulus,
                [CKA.PUBLIC_EXPONENT] = "\1\0\1", [CKA.DESTROYABLE] = TRUE, [CKA.SIGN] = TRUE }
    local b = util.serialize_attr_privkey(t)
    assert.are.equal("0020" .. "0003" .. H("key") .. "00020102" .. H("20260101") .. string.rep("00", 8) .. "0000",
                     H(b:sub(1, 29)))
    assert.are.equal("03010001", H(b:sub(-4)))
    local p = util.parse_ds_privkey_attribute_val(b, 256)
    assert.are.same({ 0x20, "key", "\1\2", "20260101", string.rep("\0", 8), "", modulus, "\1\0\1" },
                    { p.flags, p.label, p.id, p.startdate, p.enddate, p.subject, p.modulus, p.pubexp })
    -- public keys of older tools end after the subject
    b = util.serialize_attr_pubkey(t)
    local old = b:sub(1, #b - (2 + 256 + 2 + 3))
    p = util.parse_ds_pubkey_attribute_val(old)
    assert.are.same({ "key", nil, nil }, { p.label, p.modulus, p.pubexp })
    assert.are.equal(modulus, util.parse_ds_pubkey_attribute_val(b).modulus)
    -- certificates: empty subject, issuer and serial count as absent
    p = util.parse_ds_cert_attribute_val(util.serialize_attr_cert({ [CKA.LABEL] = "c", [CKA.ISSUER] = "I" }))
    assert.are.same({ "c", "I" }, { p.label, p.issuer })
    assert.is_nil(p.subject)
    assert.is_nil(p.serialnumber)
    p = util.parse_ecc_ds_priv_pub_key_attribute_val(util.serialize_attr_ecc_priv_pub_key(
      { [CKA.EC_POINT] = "\4\65" .. string.rep("\4", 65), [CKA.EC_PARAMS] = U("06082A8648CE3D030107") }))
    assert.are.equal("06082A8648CE3D030107", H(p.ecParams))
    p = util.parse_ds_secretkey_attribute_val(util.serialize_attr_secretkey({ [CKA.VALUE] = "v" }))
    assert.are.equal("v", p.value)
  end)

  it("reads a 48-byte file in two commands and others in chunks", function()
    local body = util.serialize_attr_data({ [CKA.LABEL] = "data", [CKA.APPLICATION] = "app", [CKA.OBJECT_ID] = "" })
    body = body .. string.rep("\0", 48 - #body)
    local fci = "6207" .. "80020030" .. "8201" .. "01"
    local o, h = fake.card_with(fci .. "9000", H(body:sub(1, 32)) .. "9000", H(body:sub(33)) .. "9000")
    local t = util.parse_ds_data_attribute(o, U("3F00140090015101"))
    assert.are.same({ "data", "app", "" }, { t.label, t.appId, t.objId })
    assert.are.same({ "00A408000614009001510100", "00B0000020", "00B0002010" }, h.sent)
  end)
end)

describe("creation templates", function()
  local PUB, PRIV = eCK.ULONG(CKO.PUBLIC_KEY), eCK.ULONG(CKO.PRIVATE_KEY)
  local RSA = eCK.ULONG(CKK.RSA)
  local m1024, m2048 = string.rep("\1", 128), string.rep("\1", 256)
  local cases = {
    { {}, false, nil, CKR.TEMPLATE_INCOMPLETE },
    { { [CKA.CLASS] = PUB, [CKA.MODULUS] = m1024 }, false, nil, CKR.TEMPLATE_INCOMPLETE },
    { { [CKA.CLASS] = PUB, [CKA.MODULUS] = m1024, [CKA.PUBLIC_EXPONENT] = "\3" }, false, nil, CKR.TEMPLATE_INCOMPLETE },
    { { [CKA.CLASS] = PUB, [CKA.MODULUS] = m1024, [CKA.PUBLIC_EXPONENT] = "\3", [CKA.KEY_TYPE] = eCK.ULONG(CKK.EC) },
      false, nil, CKR.ATTRIBUTE_VALUE_INVALID },
    { { [CKA.CLASS] = PUB, [CKA.MODULUS] = m2048, [CKA.PUBLIC_EXPONENT] = "\3", [CKA.KEY_TYPE] = RSA },
      false, nil, CKR.ATTRIBUTE_VALUE_INVALID },
    { { [CKA.CLASS] = PUB, [CKA.MODULUS] = m2048, [CKA.PUBLIC_EXPONENT] = "\3", [CKA.KEY_TYPE] = RSA }, false, 2048, CKR.OK },
    { { [CKA.CLASS] = PUB, [CKA.KEY_TYPE] = RSA }, true, nil, CKR.TEMPLATE_INCOMPLETE },
    { { [CKA.CLASS] = PUB, [CKA.KEY_TYPE] = RSA, [CKA.MODULUS_BITS] = eCK.ULONG(2048) }, true, nil,
      CKR.ATTRIBUTE_VALUE_INVALID },
    { { [CKA.CLASS] = PUB, [CKA.KEY_TYPE] = RSA, [CKA.MODULUS_BITS] = eCK.ULONG(1024) }, true, nil, CKR.OK },
    { { [CKA.CLASS] = PRIV, [CKA.MODULUS] = m1024, [CKA.PUBLIC_EXPONENT] = "\3", [CKA.KEY_TYPE] = RSA }, false, nil,
      CKR.TEMPLATE_INCOMPLETE },
    { { [CKA.CLASS] = PRIV, [CKA.MODULUS] = m1024, [CKA.PUBLIC_EXPONENT] = "\3", [CKA.PRIVATE_EXPONENT] = m1024,
        [CKA.KEY_TYPE] = RSA }, false, nil, CKR.OK },
    { { [CKA.CLASS] = eCK.ULONG(CKO.CERTIFICATE) }, false, nil, CKR.TEMPLATE_INCOMPLETE },
    { { [CKA.CLASS] = eCK.ULONG(CKO.DATA) }, false, nil, CKR.OK },
    { { [CKA.CLASS] = eCK.ULONG(CKO.SECRET_KEY) }, false, nil, CKR.ATTRIBUTE_VALUE_INVALID },
  }
  it("answers each template as its class requires", function()
    for i, c in ipairs(cases) do
      assert.are.equal(c[4], util.create_object_check_template(c[1], c[2], c[3]), "case " .. i)
    end
  end)

  it("gives new tables with lazy and unreadable attributes", function()
    local function populate() end
    local a, b = objects.GetDSPrivKeyTemplate(populate), objects.GetDSPrivKeyTemplate(populate)
    assert.are_not.equal(a, b)
    assert.are.equal(-1, a[CKA.PRIVATE_EXPONENT])
    assert.are.equal(populate, a[CKA.LABEL])
    assert.are.equal(TRUE, a[CKA.TOKEN])
    assert.are.equal(FALSE, a[CKA.EXTRACTABLE])
    assert.are.equal(populate, objects.GetDSCertTemplate(populate)[CKA.VALUE])
    assert.are.equal(eCK.ULONG(CKO.DATA), objects.GetDSDataTemplate(populate)[CKA.CLASS])
    assert.are.equal(eCK.ULONG(CKK.RSA), objects.GetDSPubKeyTemplate(populate)[CKA.KEY_TYPE])
  end)
end)
