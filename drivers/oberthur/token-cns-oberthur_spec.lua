-- The Oberthur token driver's information and PIN operations against the Oberthur
-- simulator behind a private pcscd (reader 0: DS PIN unlike the CNS PIN; reader 1: both
-- equal), called as the engine calls them (through the driver contract).
local cardutil = require("cardutil")
local contract = require("driver_contract")
local oberthur = require("token-cns-oberthur")
local F = require("drivers.oberthur.oberthur_fixture")

local H = cardutil.tohex
local PIN, PUK, DS_PIN, DS_PUK = "12345", "87654321", "1234", "11223344"

local connect, token, call = F.connect, F.token, F.call

describe("Oberthur token", function()
  it("describes the card from its CNS and DS files", function()
    local t = token(0)
    local info = call(t, "get_info")
    assert.are.equal("7028001600000100", info.serialNumber)
    assert.are.equal("OBERTHUR TEST", info.label:gsub(" +$", ""))
    assert.are.same({ "TEST MAKER" .. string.rep(" ", 22), "ID-TEST" .. string.rep(" ", 9) },
                    { info.manufacturerID, info.model })
    assert.are.equal(0xE240, info.ulFreePublicMemory)
    assert.are.same({ 3, 3 }, { info.pinRetry, info.pinRetryMax })
    assert.is_true(info.flags[CKF.USER_PIN_INITIALIZED])
    local mechs = call(t, "get_mechanisms")
    -- EC flags 0x1E: curves 01 to 04 (192 to 384 bits); RSA widened to 2048
    assert.are.same({ 192, 384 }, { mechs[CKM.ECDSA].ulMinKeySize, mechs[CKM.ECDSA].ulMaxKeySize })
    assert.are.equal(2048, mechs[CKM.RSA_PKCS].ulMaxKeySize)
    assert.is_nil(mechs[CKM.EDDSA])
    assert.are.equal(32, mechs[CKM.AES_CBC].ulMaxKeySize)
    assert.is_not_nil(t.ds_info.sm_use_enc)
    assert.are.same({ "CNS0" }, t:get_special_ids("CNS"))
    assert.are.equal("DS9", t:get_special_ids("DS")[10])
  end)

  it("takes the serial of a reader named in uniquereadernames from the cache", function()
    local utility = require("utility")
    local serial = call(token(1), "get_info").serialNumber
    local reader = assert(os.getenv("TAVO_BENCH_READER_1"))
    -- the first start keeps the card's serial under the reader's name
    call(token(1, { uniquereadernames = "no such reader;" .. reader:sub(1, 6) }), "get_info")
    assert.are.equal(serial, utility.cache_read(reader, "unique_name_serial", false))
    -- what the cache holds is what the next start reports, without reading the card
    utility.cache_write(reader, "unique_name_serial", "1111222233334444")
    finally(function() utility.cache_write(reader, "unique_name_serial", serial) end)
    assert.are.equal("1111222233334444",
                     call(token(1, { uniquereadernames = reader:sub(1, 6) }), "get_info").serialNumber)
    -- another reader name: the card's own serial
    assert.are.equal(serial, call(token(1, { uniquereadernames = "no such reader" }), "get_info").serialNumber)
  end)

  it("offers the curves the card names, Ed25519 also in the maker's own readers", function()
    local cases = {
      { 0x00000008, "Reader 0", { 256, 256 }, false },
      { 0x00010022, "Reader 0", { 192, 528 }, false },
      { 0x00010000, "Reader 0", nil, false },       -- secp256k1 alone: nothing to sign with
      { 0x80000000, "Reader 0", nil, true },
      { 0x00000000, "MOOR LARK pad 00 01", nil, true },
    }
    for _, c in ipairs(cases) do
      local t = oberthur.new({ reader_name = c[2] })
      t.mechanisms = {}
      local ds = {}
      t:add_curves(c[1], ds)
      local m = t.mechanisms[CKM.ECDSA]
      assert.are.same(c[3], m and { m.ulMinKeySize, m.ulMaxKeySize }, string.format("%08X", c[1]))
      assert.are.equal(c[4], t.mechanisms[CKM.EDDSA] ~= nil)
    end
  end)

  it("normalises PIN values to what the card takes", function()
    local t = token(0)
    call(t, "get_info")
    local function sha_pin(s)
      local c = md.sha1()
      c:update(s)
      return tostring(cardutil.num(c:final():sub(1, 4)) % 99999999)
    end
    local cases = {
      { "12345678", false, CKR.OK, "12345678" },
      { "123456789", false, CKR.OK, sha_pin("123456789") },
      { "abc", false, CKR.OK, sha_pin("abc") },
      { "123", true, CKR.PIN_LEN_RANGE, nil },
    }
    for _, c in ipairs(cases) do
      assert.are.same({ c[3], c[4] }, { t:check_pin_value(c[1], c[2]) })
    end
  end)

  it("logs in, counts wrong tries and asks the DS PIN as a context-specific login", function()
    local t = token(0)
    assert.are.equal(CKR.PIN_INCORRECT, call(t, "verify_pin", "99999", CKU.USER))
    local info = call(t, "get_info")
    assert.are.equal(2, info.pinRetry)
    assert.is_true(info.flags[CKF.USER_PIN_COUNT_LOW])
    assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
    info = call(t, "get_info")
    assert.are.equal(3, info.pinRetry)
    assert.are.equal(CKR.PIN_INCORRECT, call(t, "verify_pin", "9999", CKU.CONTEXT_SPECIFIC))
    assert.are.equal(CKR.OK, call(t, "verify_pin", DS_PIN, CKU.CONTEXT_SPECIFIC))
    assert.is_true(t.contextual_pin_verified)
    assert.are.equal(CKR.OK, call(t, "unverify_pin"))
    assert.is_nil(t.cached_main_pin)
  end)

  it("changes the main PIN back when the DS PIN cannot follow", function()
    local t = token(0)
    assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
    -- the DS PIN differs, so changing it with the main PIN's old value fails
    assert.are.equal(CKR.PIN_INCORRECT, call(t, "change_pin", PIN, "24680"))
    assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
    assert.are.equal(CKR.PIN_INCORRECT, call(t, "verify_pin", "24680", CKU.USER))
    assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
    -- the DS PIN alone, then back
    assert.are.equal(CKR.OK, contract.call(t, "change_pin2", DS_PIN, "4321"))
    assert.are.equal(CKR.OK, call(t, "verify_pin", "4321", CKU.CONTEXT_SPECIFIC))
    assert.are.equal(CKR.OK, contract.call(t, "change_pin2", "4321", DS_PIN))
    -- unblocking needs the SO
    assert.are.equal(CKR.USER_TYPE_INVALID, call(t, "reset_pin", "54321"))
    assert.are.equal(CKR.OK, contract.call(t, "reset_pin2", DS_PUK, DS_PIN))
  end)

  it("changes and unblocks both PINs together when they are equal", function()
    local t = token(1)
    assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
    assert.are.equal(CKR.OK, call(t, "change_pin", PIN, "24680"))
    assert.are.equal(CKR.OK, call(t, "verify_pin", "24680", CKU.CONTEXT_SPECIFIC))
    -- block the main PIN, then unblock both with the PUK
    for _ = 1, 3 do
      call(t, "verify_pin", "11111", CKU.USER)
    end
    assert.are.equal(CKR.PIN_LOCKED, call(t, "verify_pin", "24680", CKU.USER))
    local info = call(t, "get_info")
    assert.is_true(info.flags[CKF.USER_PIN_LOCKED])
    assert.are.equal(CKR.OK, call(t, "verify_pin", PUK, CKU.SO))
    assert.are.equal(CKR.OK, call(t, "reset_pin", PIN))
    assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
    assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.CONTEXT_SPECIFIC))
    info = call(t, "get_info")
    assert.is_false(info.flags[CKF.USER_PIN_LOCKED])
  end)
end)

-- Reader 2: the CNS serial in 1010 (main PIN under the use2 keys), PIN policy FFF0
-- (5 to 8 digits, history depth 3), EF A001 readable after the CNS PIN; the test
-- plug-in's dialog answers DS PINs 1234 -> 4321 and its pad types the CNS PIN.
describe("Oberthur token PIN policy, cache, pad and dialogs", function()
  local PINS = 2
  local log_path = os.getenv("TAVO_BENCH_APDU_LOG_" .. PINS)
  local record = os.getenv("EXTPLG_RECORD")

  local function apdus()
    local n, f = 0, io.open(log_path)
    if not f then return 0 end
    for _ in f:lines() do n = n + 1 end
    f:close()
    return n
  end

  local function recorded(prefix)
    local out, f = {}, io.open(record)
    if not f then return out end
    for line in f:lines() do
      if line:sub(1, #prefix) == prefix then out[#out + 1] = line end
    end
    f:close()
    return out
  end

  local function fresh(cfg)
    local ctx, h, reader = connect(PINS)
    assert.is_true(h:reconnect(nil, nil, pcsc.SCARD_RESET_CARD))
    local t = oberthur.new({ hcard = h, reader_name = reader, slotID = PINS, ctx = ctx })
    local c = { xproc = "false" }
    for k, v in pairs(cfg or {}) do c[k] = v end
    assert.are.equal(CKR.OK, t:initialize(c))
    return t
  end

  it("reads the policy: lengths, digits only, and refuses a repeated PIN before asking the card", function()
    local t = fresh()
    call(t, "get_info")
    assert.is_true(t._use_main_pin_sm)
    assert.are.same({ 1, 3 }, { t.complexityLevel, t.pinHistory })
    -- the policy object of the vendor class, found only by a search for that class
    local want = eCK.ULONG(t.CKO_PIN_POLICY)
    local h = t:get_item({}, false, { [CKA.CLASS] = want })
    assert.are.same({ CKR.OK, "\5\8\1\3\3\0\0\0\0\0" }, { t:get_attribute_value(h, CKA.VALUE) })
    local st, listed = {}, 0
    for _ = 1, 20 do
      local x = t:get_item(st, true, {})
      if x == 0 then break end
      local _, class = t:get_attribute_value(x, CKA.CLASS)
      assert.are_not.equal(want, class)
      listed = listed + 1
    end
    assert.are.equal(2, listed)   -- the DS key and its public key
    assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
    call(t, "get_info")   -- the counters the login changed
    local before = apdus()
    assert.are.equal(CKR.PIN_INVALID, call(t, "change_pin", PIN, PIN))
    assert.are.equal(before, apdus(), "no APDU for a refused repetition")
    assert.are.equal(CKR.PIN_INVALID, call(t, "change_pin", PIN, "abcdef"))
    assert.are.equal(CKR.PIN_LEN_RANGE, call(t, "change_pin", PIN, "1234"))
  end)

  it("keeps the PIN history: a change to an earlier PIN is refused", function()
    local t = fresh({ odspiniscnspin = "false" })
    assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
    assert.are.equal(CKR.OK, call(t, "change_pin", PIN, "24680"))
    assert.are.equal(CKR.OK, call(t, "verify_pin", "24680", CKU.USER))
    assert.are.equal(CKR.PIN_INVALID, call(t, "change_pin", "24680", PIN))
    -- the PUK holder resets it (no history for the reset) and the next change may not repeat it either
    assert.are.equal(CKR.OK, call(t, "verify_pin", PUK, CKU.SO))
    assert.are.equal(CKR.OK, call(t, "reset_pin", PIN))
    assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
  end)

  it("reads through the value cache: a second process asks the card nothing for the same files", function()
    local cfg = { fastread = "true" }
    local t = fresh(cfg)
    call(t, "get_objects")
    assert.is_true(t:cache_enabled())
    local first = apdus()
    local t2 = fresh(cfg)
    call(t2, "get_objects")
    local second = apdus() - first
    assert.are.same(t.ds_info.ds_publist, t2.ds_info.ds_publist)
    -- the first run read the token information, both lists, the policy and the update file
    assert.is_true(second < first - 5, string.format("first %d, second %d APDUs", first, second))
    -- a new cache version (another process wrote) makes the next login drop the cache
    t2:update_cache_id()
    local t3 = fresh(cfg)
    local before = apdus()
    call(t3, "get_objects")
    assert.is_true(apdus() - before >= 4, "the token information and lists are read again")
  end)

  it("repeats a read refused with 6982 after verifying the CNS PIN under the use2 keys", function()
    local t = fresh()
    assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
    -- the card forgets the PIN (a reset by another application)
    assert.is_true(t.hcard:reconnect(nil, nil, pcsc.SCARD_RESET_CARD))
    local data = t:read_cached_file("\63\0\20\0\160\1", 0, -1, false)
    assert.are.equal("read after the CNS PIN", data)
    t:unverify_pin()
    assert.is_true(t.hcard:reconnect(nil, nil, pcsc.SCARD_RESET_CARD))
    assert.has_error(function() t:read_cached_file("\63\0\20\0\160\1", 0, -1, false) end)
  end)

  it("asks the DS PINs of a change in the plug-in's dialog and undoes the main change when the DS one fails",
     function()
    local t = fresh({ odspinusegui = "true", odspiniscnspin = "false" })
    assert.is_true(t.request_plugin_valid, "the test plug-in is not on the loader path")
    assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
    local shown = #recorded("message ")
    -- dialog: DS 1234 -> 4321
    assert.are.equal(CKR.OK, call(t, "change_pin", PIN, "97531"))
    assert.are.equal(CKR.OK, call(t, "verify_pin", "4321", CKU.CONTEXT_SPECIFIC))
    -- again 1234 -> 4321: the DS PIN is 4321 now, so the DS change fails and the main PIN goes back
    assert.are.equal(CKR.PIN_INCORRECT, call(t, "change_pin", "97531", "86420"))
    assert.are.equal(CKR.OK, call(t, "verify_pin", "97531", CKU.USER))
    assert.are.equal(shown + 1, #recorded("message "))
    assert.are.equal("message 8", recorded("message ")[shown + 1])
    -- back to the start, the DS PIN alone
    assert.are.equal(CKR.OK, call(t, "change_pin2", "4321", DS_PIN))
    -- an unblock asks DS PUK and new DS PIN: the dialog's 1234 is no DS PUK, so the DS
    -- step fails, the PUK message is shown; the CNS PIN is set all the same
    assert.are.equal(CKR.OK, call(t, "unverify_pin"))
    assert.are.equal(CKR.OK, call(t, "verify_pin", PUK, CKU.SO))
    assert.are.equal(CKR.PIN_INCORRECT, call(t, "reset_pin", "97531"))
    assert.are.equal("message 16", recorded("message ")[shown + 2])
    assert.are.equal(CKR.OK, call(t, "reset_pin2", DS_PUK, DS_PIN))
    -- the main PIN back with the PUK (a change would meet the history)
    local r = fresh({ odspiniscnspin = "false" })
    assert.are.equal(CKR.OK, call(r, "verify_pin", PUK, CKU.SO))
    assert.are.equal(CKR.OK, call(r, "reset_pin", PIN))
  end)

  it("takes PINs on the reader's pad when the pad setting is on", function()
    local t = fresh({ opinpad = "true" })
    assert.is_true(t._pinpad_hw)
    local info = call(t, "get_info")
    assert.is_true(info.flags[CKF.PROTECTED_AUTHENTICATION_PATH])
    -- the pad setting ignores the DS PIN unless asked for it
    assert.is_true(t.ds_info._ignore_ds_pin)
    local pads = #recorded("pinpad mode=258 ")
    assert.are.equal(CKR.OK, call(t, "verify_pin", nil, CKU.USER))
    assert.are.equal(CKU.USER, t.userType)
    assert.is_nil(t.cached_main_pin)
    local verified = recorded("pinpad mode=257 ")
    assert.are.equal("pinpad mode=257 ref=16", verified[#verified]:match("^%S+ %S+ %S+"))
    -- a change on the pad: typed 12345 -> 13579
    assert.are.equal(CKR.OK, call(t, "change_pin", nil, nil))
    assert.are.equal(pads + 1, #recorded("pinpad mode=258 "))
    local typed = fresh()
    assert.are.equal(CKR.OK, call(typed, "verify_pin", "13579", CKU.USER))
    -- a reset on the pad needs no SO login: typed PUK, new PIN 12345
    assert.are.equal(CKR.OK, call(t, "reset_pin", nil))
    assert.are.equal(CKR.OK, call(typed, "verify_pin", PIN, CKU.USER))
  end)
end)

describe("Oberthur token label, dual PIN and product information", function()
  local PINS = 2

  local function fresh()
    local ctx, h, reader = connect(PINS)
    local t = oberthur.new({ hcard = h, reader_name = reader, slotID = PINS, ctx = ctx })
    assert.are.equal(CKR.OK, t:initialize({ xproc = "false" }))
    call(t, "get_info")
    return t
  end

  it("writes the label into the DS token information, padded to 32", function()
    local t = fresh()
    assert.are.equal(CKR.OK, t:set_label(PUK, "Signing card"))
    assert.are.equal("Signing card" .. string.rep(" ", 20), call(t, "get_info").label)
    assert.are.equal("Signing card" .. string.rep(" ", 20), call(fresh(), "get_info").label)
    assert.are.equal(CKR.OK, t:set_label(PUK, "OBERTHUR TEST"))
  end)

  it("sets and clears the dual-PIN flag on the card, the other flags kept", function()
    local t = fresh()
    local before = t.ds_info.flags
    assert.are.equal("\0", t:get_dual_pin())
    t:set_dual_pin("\1")
    local again = fresh()
    assert.are.equal("\1", again:get_dual_pin())
    assert.are.equal(before + 0x40000000, again.ds_info.flags)
    -- with the plug-in, a dual-PIN card asks the DS PIN in its dialog
    assert.are.equal("true", again.cfg.dspinusegui)
    again:set_dual_pin("\0")
    assert.are.same({ "\0", before }, { fresh():get_dual_pin(), fresh().ds_info.flags })
  end)

  it("tells the platform and application only when the card answers for them", function()
    local t = fresh()
    local p = t:get_product_infos()
    assert.are.same({ manufacturer = "IDEMIA", platform_id = "", platform_name = "", platform_version = "",
                      app_id = "", app_name = "", app_version = "" }, p)
    -- the CNS applet still answers afterwards
    assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
  end)

  it("reads the free memory: a bare status word is none left", function()
    local fake = require("drivers.testing.fake_scardhandle")
    local cases = { { "9000", 0 }, { "DF6402E2409000", 0xE240 }, { "DF640501020304059000", 0x02030405 } }
    for _, c in ipairs(cases) do
      local hc = fake.card_with(c[1])
      local t = oberthur.new({ cns_hcard = hc, cfg = {} })
      local info = {}
      t:update_free_mem(info)
      assert.are.same({ c[2], c[2] }, { info.ulFreePublicMemory, info.ulFreePrivateMemory }, c[1])
    end
  end)
end)
