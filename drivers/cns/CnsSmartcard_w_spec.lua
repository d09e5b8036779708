-- CNS card class: key operations, file and key-object creation, byte for byte against a
-- scripted card handle.
local cardutil = require("cardutil")
local CnsSmartcard = require("CnsSmartcard")
local CnsSmartcard_w = require("CnsSmartcard_w")
local fake = require("drivers.testing.fake_scardhandle")

local H, U = cardutil.tohex, cardutil.fromhex

local card_with = fake.card_with

local function caught(fn, ...)
  local ok, err = pcall(fn, ...)
  assert.is_false(ok, "expected an error")
  return err
end

describe("key objects", function()
  it("of a 1024-bit signing key: two PUT DATA OCI and no extension", function()
    local o, h = card_with("9000", "9000")
    o:create_rsa_bso({ kid = 0x10, key_bits = 1024 })
    local init = "8F82" .. "8100" .. string.rep("FF", 128)
    assert.are.same({
      "00DA016E" .. "9B" .. "83022010" .. "8508" .. "2200880FFFFF0008" .. "8607FFFFFFFFFFFFFF" .. init,
      "00DA016E" .. "9B" .. "83022110" .. "8508" .. "0200880FFFFF0008" .. "8607FFFFFFFFFFFFFF" .. init,
    }, h.sent)
  end)

  it("of a 2048-bit deciphering key: algorithm 0A and both extensions", function()
    local o, h = card_with("9000", "9000", "9000", "9000")
    o:create_rsa_bso({ kid = 1, key_bits = 2048, pso_dec = true, aac = { use = 0x10, change = "11" } })
    assert.are.equal(4, #h.sent)
    assert.is_truthy(h.sent[1]:find("850822000A0F", 1, true))
    assert.is_truthy(h.sent[1]:find("86071011FFFFFFFFFF", 1, true))
    assert.are.same({ "B0DF2001", "B0DF2101" }, { h.sent[2], h.sent[4] })
    assert.are.equal("put_data_oci_exp Error ;sw=6A84",
                     caught(o.create_rsa_bso, select(1, card_with("9000", "9000", "6A84")), { kid = 1, key_bits = 2048 }))
    assert.are.equal("moduls nor key_bits was specified, unknown key size ;sw=",
                     caught(o.create_rsa_bso, o, { kid = 1 }))
  end)
end)

describe("create_file", function()
  it("writes nine 00 bytes of conditions and no CB without conditions", function()
    local o, h = card_with("9000")
    o:create_file({ fid = "1234", filetype = CnsSmartcard.fileTypes.Binary, size = 0x100 })
    assert.are.same({ "00E000001D" .. "621B" .. "80020100" .. "8203010000" .. "83021234" .. "850101"
                      .. "8609" .. string.rep("00", 9) }, h.sent)
  end)

  it("reuses an existing file that is large enough and refuses a smaller one", function()
    local o, h = card_with("62 04 8002 0100 9000")
    o:create_file({ fid = 0x7F0F, filetype = 1, size = 0x100 }, false, nil, nil, true)
    assert.are.same({ "00A40000027F0F00" }, h.sent)
    o = card_with("62 04 8002 0010 9000")
    assert.are.equal("create_file(): specified file already exists and isn't large enough ;sw=0000",
                     caught(o.create_file, o, { fid = 0x7F0F, filetype = 1, size = 0x100 }, false, nil, nil, true))
  end)

  it("takes the condition length from the parent and SM conditions from asm", function()
    local o, h = card_with("62 0F 8201 38 860A 00000000000000000000 9000", "9000")
    o:create_file({ fid = "\17\1", filetype = 2, record_size = 0x20, size = 0x40, parent = U("3F001100"),
                    aac = { read = 0, update = "10" }, asm = { read_out_sig = 3 } })
    local body = U(h.sent[2]):sub(8)
    local t = CnsSmartcard.parse_tlv(body)
    assert.are.equal("0010FFFFFFFFFFFFFFFF", H(t[0x86]))
    assert.are.equal("FF03" .. string.rep("FF", 22), H(t[0xCB]))
    assert.are.equal("020020", H(t[0x82]))
    assert.are.equal("missing required parameter: fid, filetype",
                     cardutil.message_of(caught(o.create_file, o, { fid = 1 })):sub(16))
  end)
end)

describe("helpers", function()
  it("encode identifiers, conditions and TLV data", function()
    assert.are.same({ "1234", "1234", "1234" },
                    { H(CnsSmartcard_w.fid2bin(0x1234)), H(CnsSmartcard_w.fid2bin("1234")),
                      H(CnsSmartcard_w.fid2bin("\18\52")) })
    assert.is_nil(CnsSmartcard_w.fid2bin("123"))
    assert.are.same({ "10", "AB", "0C" }, { H(CnsSmartcard_w.ac2bin(16)), H(CnsSmartcard_w.ac2bin("\171")),
                                           H(CnsSmartcard_w.ac2bin("0C")) })
    local long = string.rep("\1", 300)
    assert.are.equal("0101" .. "01" .. "9F82012C", H(CnsSmartcard_w.build_tlv({ [0x9F] = long, [1] = "\1" }):sub(1, 7)))
    assert.are.equal("9FFF012C", H(CnsSmartcard_w.build_ext_tlv({ [0x9F] = long }):sub(1, 4)))
    assert.are.equal("0300AABB", H(CnsSmartcard_w._ccms_format("\170\187")))
  end)

  it("write the curve parameters of a Vexon ECDSA key", function()
    local d = CnsSmartcard.new({}):vexon_get_ecdsa_parameters("secp256r1")
    assert.are.equal(2 + 32 + 2 + 32 + 2 + 32 + 2 + 65 + 2 + 32, #d)
    assert.are.equal("8120FFFFFFFF00000001", H(d:sub(1, 10)))
    assert.are.equal("844104", H(d:sub(103, 105)))
  end)
end)

describe("key generation", function()
  it("uses the second form straight away on InCard cards, after 6700 otherwise", function()
    local o, h = card_with("9000", "9000")
    o.is_incard = true
    o:generate_key_pair("\1", "1201")
    assert.are.same({ "00A40000021201", "00460000082001120100000000" }, h.sent)
    o, h = card_with("6700", "9000")
    o:generate_key_pair("01", nil, 1024)
    assert.are.same({ "0046000008200100000000" .. "0400", "00460000082001000000000000" }, h.sent)
    o = card_with("6A84")
    assert.are.equal("generate_key_pair Error ;sw=6A84", caught(o.generate_key_pair, o, 1))
  end)

  it("accepts an ECDSA curve already active", function()
    local o, h = card_with("9000", "6A86", "9000")
    o:vexon_activate_ecdsa()
    assert.are.same({ "0046001000", "0046000800", "0046000400" }, h.sent)
  end)
end)

describe("signing and deciphering", function()
  it("proceeds to MSE SET after MSE RESTORE answered 6700 twice", function()
    local o, h = card_with("6700", "6700", "9000", string.rep("AB", 128) .. "9000")
    assert.are.equal(string.rep("\171", 128), o:rsa_cns(string.rep("\1", 128)))
    assert.are.same({ "0022F303", "0022F303", "0022F1B803830101" }, { h.sent[1], h.sent[2], h.sent[3] })
    assert.are.equal("002A808681" .. "00" .. string.rep("01", 128) .. "80", h.sent[4])
  end)

  it("deciphers with a 2048-bit key in the extended case-4 form, Lc and Le of two bytes", function()
    local o, h = card_with("9000", "9000", string.rep("AB", 256) .. "9000")
    assert.are.equal(string.rep("\171", 256), o:rsa_cns(string.rep("\1", 256)))
    assert.are.equal("002A8086000101" .. "00" .. string.rep("01", 256) .. "0000", h.sent[3])
  end)

  it("restores the driver's environment when the default one is missing", function()
    local o, h = card_with("6A83", "9000", "9000", "63C1")
    o._mse_seid = "21"
    assert.are.equal("contextual pin verify error ;sw=63C1", caught(o.cds_cns, o, "\1\2", nil, nil, nil, nil, "1234"))
    assert.are.same({ "0022F303", "0022F321", "0022F1B603830110", "0020009A08" .. H("1234") .. "FFFFFFFF" }, h.sent)
  end)

  it("clears the temporary file when the PSO fails", function()
    local o, h = card_with("9000", "9000", "9000", "9000", "9000", "9000", "9000", "6985", "9000", "9000", "9000", "9000")
    assert.are.equal("rsa_2048 error ;sw=6985",
                     caught(o.rsa_2048, o, string.rep("\2", 256), "3F001400", "01", 0x7F0F))
    assert.are.same({ "00A40800021400", "0022F303", "0022F1B803830101", "00A40000027F0F" },
                    { h.sent[1], h.sent[2], h.sent[3], h.sent[4] })
    assert.are.equal("002A8086027F0F", h.sent[8])
    assert.are.equal("00A40000027F0F", h.sent[9])
    assert.are.equal("00D6000078" .. string.rep("00", 120), h.sent[10])
    assert.are.equal("00D6007878" .. string.rep("00", 120), h.sent[11])
    assert.are.equal("00D600F010" .. string.rep("00", 16), h.sent[12])
    assert.are.equal(12, #h.sent)
  end)

  it("clears the deciphered result even when reading it back fails", function()
    local o, h = card_with("9000", "9000", "9000", "9000", "9000", "9000", "9000", "6981",
                           "9000", "9000", "9000", "9000")
    assert.are.equal("select Error ;sw=6981", caught(o.rsa_2048, o, string.rep("\2", 256), nil, "01", "7F0F"))
    assert.are.equal("00A40000027F0F", h.sent[8])
    assert.are.same({ "00D6000078", "00D6007878", "00D600F010" },
                    { h.sent[10]:sub(1, 10), h.sent[11]:sub(1, 10), h.sent[12]:sub(1, 10) })
  end)
end)
