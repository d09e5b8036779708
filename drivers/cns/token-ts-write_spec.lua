-- The InCard/TS token driver's dialog bracket (on a scripted card handle) and its
-- answers to card refusals (over the InCard/TS simulator behind a private pcscd;
-- reader 0: a card whose PUK cannot be changed).
local cardutil = require("cardutil")
local contract = require("driver_contract")
local tokents = require("token-ts")
local fake = require("drivers.testing.fake_scardhandle")

local PIN, PUK = "123456", "87654321"

local ctx = assert(pcsc.establishcontext())
local function new_token(i, fields, cfg)
  local reader = assert(os.getenv("TAVO_BENCH_READER_" .. i))
  local h, err
  for _ = 1, 50 do
    h, err = ctx:connect(reader, pcsc.SHARE_SHARED, pcsc.PROTOCOL_T1)
    if h then break end
    os.execute("sleep 0.1")
  end
  assert(h, err)
  local t = tokents.new({ hcard = h, reader_name = reader, slotID = i })
  for k, v in pairs(fields or {}) do t[k] = v end
  local c = { xproc = "false" }
  for k, v in pairs(cfg or {}) do c[k] = v end
  assert.are.equal(CKR.OK, t:initialize(c))
  return t
end

describe("InCard/TS token dialogs", function()
  local saved
  before_each(function()
    saved = w32.change_pin_ds
  end)
  after_each(function()
    w32.change_pin_ds = saved
  end)

  -- A handle whose transactions can be switched off, recording what happens to it.
  local function handle(disabled)
    local h = fake.new({})
    h.disabled = disabled
    function h:transactionsdisabled() return self.disabled end
    function h:disabletransactions(f)
      local old = self.disabled
      self.disabled = f
      self.events[#self.events + 1] = "disable " .. tostring(f)
      return old
    end
    local status = h.status
    function h:status()
      self.events[#self.events + 1] = "status"
      return status(self)
    end
    return h
  end

  local cases = {
    { "transactions disabled: the PC/SC transaction is released and taken back", true, false,
      { "disable false", "end", "dialog", "status", "begin", "disable true" } },
    { "in a card transaction: it ends and begins again", false, true,
      { "end", "dialog", "status", "begin" } },
    { "outside any transaction: only the status is read", false, false, { "dialog", "status" } },
  }
  for _, c in ipairs(cases) do
    it(c[1], function()
      local h = handle(c[2])
      local t = tokents.new({ hcard = h })
      t.cns_hcard = require("CnsSmartcard").new(h)
      t.cns_hcard._in_transaction = c[3]
      w32.change_pin_ds = function()
        h.events[#h.events + 1] = "dialog"
        return 1, "old", nil
      end
      local r, o, n = t:gui_change_pin_ds()
      assert.are.same({ 1, "old" }, { r, o })
      assert.is_nil(n)
      assert.are.same(c[4], h.events)
      assert.are.equal(c[2], h.disabled)
    end)
  end

  it("takes the transaction back when the dialog fails", function()
    local h = handle(true)
    local t = tokents.new({ hcard = h })
    t.cns_hcard = require("CnsSmartcard").new(h)
    w32.change_pin_ds = function() error("dialog crashed", 0) end
    assert.has_error(function() t:gui_change_pin_ds() end, "dialog crashed")
    assert.are.same({ "disable false", "end", "status", "begin", "disable true" }, h.events)
  end)
end)

describe("InCard/TS token on a CNS-only card", function()
  it("answers CKR_TOKEN_WRITE_PROTECTED when the card refuses to change the PUK", function()
    local t = new_token(0, { cns_only = true })
    assert.are.equal(CKR.OK, contract.call(t, "verify_pin", PUK, CKU.SO))
    assert.are.equal(CKR.TOKEN_WRITE_PROTECTED, contract.call(t, "change_pin", PUK, "11223344"))
    -- the PUK is unchanged
    assert.are.equal(CKR.OK, contract.call(t, "verify_pin", PUK, CKU.SO))
    -- the user PIN still changes (and back)
    assert.are.equal(CKR.OK, contract.call(t, "verify_pin", PIN, CKU.USER))
    assert.are.equal(CKR.OK, contract.call(t, "change_pin", PIN, "654321"))
    assert.are.equal(CKR.OK, contract.call(t, "change_pin", "654321", PIN))
  end)
end)

-- Reader 1: a card with the full-PKCS#11 file system (tests/cards/ts_card.py:make_p11_card).
local P11_PIN, P11_PUK = "Kq7Zx3", "Wm4Rt8Yp"
local json = require("dkjson")

local function card_files(i)
  local f = assert(io.open(os.getenv("TAVO_BENCH_APDU_LOG_" .. i) .. ".fs"))
  local t = json.decode(f:read("*a"))
  f:close()
  return t
end

describe("InCard/TS token on the full-PKCS#11 file system", function()
  local function policy_token()
    local t = new_token(1)
    assert.are.equal(CKR.OK, contract.call(t, "verify_pin", P11_PUK, CKU.SO))
    return t
  end
  local POLICY = { [CKA.CLASS] = eCK.ULONG(0x80001000), [CKA.TOKEN] = eCK.BBOOL(true) }

  it("writes a PIN policy: the file, the history file, the PIN's tries and the token's lengths", function()
    local t = policy_token()
    local tpl = { [CKA.VALUE] = "\5\8\0\2\5" }
    for k, v in pairs(POLICY) do tpl[k] = v end
    local rv, h = contract.call(t, "create_object", tpl)
    assert.are.same({ CKR.OK, 1 }, { rv, h })
    local files = card_files(1)
    assert.are.equal("0508000205" .. string.rep("00", 5), files["3F002FFFFFF0"].data)
    assert.are.equal(string.rep("00", 40), files["3F002FFFFFF1"].data)
    assert.are.same({ tries = 5, max = 5 }, files.pins["10"])
    assert.are.equal(5, contract.call(t, "get_info").ulMinPinLen)
    local got
    rv, got = contract.call(t, "get_attribute_value", 1, CKA.VALUE, false)
    assert.are.same({ CKR.OK, "\5\8\0\2\5\0\0\0\0\0" }, { rv, got })
  end)

  it("erases the PIN policy with a value of zero bytes, answering handle 0", function()
    local t = policy_token()
    local tpl = { [CKA.VALUE] = string.rep("\0", 10) }
    for k, v in pairs(POLICY) do tpl[k] = v end
    local rv, h = contract.call(t, "create_object", tpl)
    assert.are.same({ CKR.OK, 0 }, { rv, h })
    local files = card_files(1)
    assert.is_nil(files["3F002FFFFFF0"])
    assert.is_nil(files["3F002FFFFFF1"])
    assert.are.equal(4, contract.call(t, "get_info").ulMinPinLen)
  end)

  it("refuses a PIN policy from the user", function()
    local t = new_token(1)
    assert.are.equal(CKR.OK, contract.call(t, "verify_pin", P11_PIN, CKU.USER))
    local tpl = { [CKA.VALUE] = "\6\8\0\0\0" }
    for k, v in pairs(POLICY) do tpl[k] = v end
    assert.are.equal(CKR.USER_TYPE_INVALID, (contract.call(t, "create_object", tpl)))
  end)

  local function apdu_count(i, prefix)
    local n = 0
    local f = io.open(os.getenv("TAVO_BENCH_APDU_LOG_" .. i))
    if not f then return 0 end
    for line in f:lines() do
      if line:sub(1, #prefix) == prefix then n = n + 1 end
    end
    f:close()
    return n
  end

  local GEN = { mechanism = CKM.RSA_PKCS_KEY_PAIR_GEN }
  local function pair_templates(label)
    return { [CKA.LABEL] = label, [CKA.ID] = "\209", [CKA.MODULUS_BITS] = eCK.ULONG(1024) }, { [CKA.LABEL] = label }
  end

  it("generates a 1024-bit pair into a record file and both main files", function()
    local t = new_token(1)
    assert.are.equal(CKR.OK, contract.call(t, "verify_pin", P11_PIN, CKU.USER))
    local rv, hpub, hpriv = contract.call(t, "generate_key_pair", GEN, pair_templates("gen1024"))
    assert.are.equal(CKR.OK, rv)
    local _, mod = contract.call(t, "get_attribute_value", hpub, CKA.MODULUS, false)
    local _, id = contract.call(t, "get_attribute_value", hpriv, CKA.ID, false)
    assert.are.same({ 128, "\209" }, { #mod, id })
    local files, rec = card_files(1), nil
    for path, f in pairs(files) do
      if type(f) == "table" and f.records and f.records[1] and f.records[1]:sub(9) == cardutil.tohex(mod) then
        rec = path
      end
    end
    assert.is_not_nil(rec, "the record file of the new public key")
    assert.are.equal("10828100", files[rec].records[1]:sub(1, 8))
  end)

  local short_cases = {
    { "fails after 20 short moduli by default", {}, CKR.FUNCTION_FAILED, 20 },
    { "keeps the last short modulus with errorifshortkey false", { errorifshortkey = "false" }, CKR.OK, 20 },
    { "tries the configured count plus one", { maxretrycountifshortkey1024 = "2" }, CKR.FUNCTION_FAILED, 3 },
  }
  for _, c in ipairs(short_cases) do
    it("generation with a short modulus every time " .. c[1], function()
      local t = new_token(2, nil, c[2])
      assert.are.equal(CKR.OK, contract.call(t, "verify_pin", P11_PIN, CKU.USER))
      local before = apdu_count(2, "00460000")
      local rv = contract.call(t, "generate_key_pair", GEN, pair_templates("short"))
      assert.are.same({ c[3], c[4] }, { rv, apdu_count(2, "00460000") - before })
    end)
  end
end)

-- Reader 3: the InCard/TS card with its CNS application (tests/cards/ts_card.py:make_card).
describe("InCard/TS token writing the CNS application", function()
  local H = cardutil.tohex
  local DIGEST_INFO = cardutil.fromhex("3031300D060960864801650304020105000420" ..
                                       "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")
  local function find(t, template)
    local found, st = {}, {}
    while true do
      local h = contract.call(t, "get_item", st, true, template)
      if h == 0 then return found end
      found[#found + 1] = h
    end
  end
  local function cns(t, class)
    local hs = find(t, { [CKA.ID] = "CNS0", [CKA.CLASS] = eCK.ULONG(class) })
    return hs[1], #hs
  end
  local function user_token()
    local t = new_token(3)
    assert.are.equal(CKR.OK, contract.call(t, "verify_pin", PIN, CKU.USER))
    return t
  end
  local function key_template(class, bits)
    local m = cardutil.fromhex(string.rep("C1", bits / 8))
    return { [CKA.CLASS] = eCK.ULONG(class), [CKA.ID] = "CNS0", [CKA.MODULUS] = m, [CKA.PUBLIC_EXPONENT] = "\1\0\1",
             [CKA.PRIVATE_EXPONENT] = m }
  end

  it("destroys the CNS key, refuses its public key alone, generates a new key that signs", function()
    local t = user_token()
    local hpriv = cns(t, CKO.PRIVATE_KEY)
    assert.are.equal(CKR.OK, contract.call(t, "destroy_object", hpriv))
    local recs = card_files(3)["3F003F01"].records
    assert.are.same({ "1082" .. string.rep("FF", 130), "1105" .. string.rep("FF", 5) }, recs)
    assert.are.equal(CKR.DEVICE_MEMORY, (contract.call(t, "create_object", key_template(CKO.PUBLIC_KEY, 1024))))
    local rv, hpub, hnew = contract.call(t, "generate_key_pair", { mechanism = CKM.RSA_PKCS_KEY_PAIR_GEN },
      { [CKA.ID] = "CNS0", [CKA.MODULUS_BITS] = eCK.ULONG(1024) }, { [CKA.ID] = "CNS0" })
    assert.are.equal(CKR.OK, rv)
    local _, mod = contract.call(t, "get_attribute_value", hpub, CKA.MODULUS, false)
    recs = card_files(3)["3F003F01"].records
    assert.are.equal("10828100" .. H(mod), recs[1])
    local srv, sig = contract.call(t, "sign_buffer", hnew, { mechanism = CKM.RSA_PKCS }, DIGEST_INFO, 128)
    assert.are.equal(CKR.OK, srv)
    local e = recs[2]:sub(9)
    local out = io.popen("/usr/bin/python3 tests/cards/cns_card.py oracle verifyn " .. H(mod) .. " " .. e .. " "
                         .. H(DIGEST_INFO) .. " " .. H(sig)):read("*a")
    assert.are.equal("ok", (out:gsub("%s+$", "")))
    -- with the key in place: its public key is the existing object, a second private key has no room
    local rv2, h = contract.call(t, "create_object", key_template(CKO.PUBLIC_KEY, 1024))
    assert.are.same({ CKR.OK, hpub }, { rv2, h })
    assert.are.equal(CKR.DEVICE_MEMORY, (contract.call(t, "create_object", key_template(CKO.PRIVATE_KEY, 1024))))
    assert.are.equal(CKR.ATTRIBUTE_VALUE_INVALID,
                     (contract.call(t, "create_object", key_template(CKO.PRIVATE_KEY, 2048))))
  end)

  it("blanks the certificate and personal data on destruction and writes them back", function()
    local t = user_token()
    local hcert = cns(t, CKO.CERTIFICATE)
    local _, cert = contract.call(t, "get_attribute_value", hcert, CKA.VALUE, false)
    assert.are.equal(CKR.OK, contract.call(t, "destroy_object", hcert))
    assert.are.equal(string.rep("00", 16), card_files(3)["3F0011001101"].data:sub(1, 32))
    local rv, h = contract.call(t, "create_object", { [CKA.CLASS] = eCK.ULONG(CKO.CERTIFICATE), [CKA.ID] = "CNS0",
                                                      [CKA.VALUE] = cert })
    assert.are.equal(CKR.OK, rv)
    assert.are.equal(H(cert), card_files(3)["3F0011001101"].data:sub(1, 2 * #cert))
    local _, back = contract.call(t, "get_attribute_value", h, CKA.VALUE, false)
    assert.are.equal(cert, back)

    local hp = find(t, { [CKA.LABEL] = "PDATA" })[1]
    assert.are.equal(CKR.OK, contract.call(t, "destroy_object", hp))
    assert.are.equal("00", card_files(3)["3F0011001102"].data:sub(1, 2))
    rv = contract.call(t, "create_object", { [CKA.CLASS] = eCK.ULONG(CKO.DATA), [CKA.LABEL] = "PDATA",
                                             [CKA.VALUE] = "new personal data" })
    assert.are.equal(CKR.OK, rv)
    assert.are.equal(H("new personal data"), card_files(3)["3F0011001102"].data:sub(1, 34))
  end)
end)

describe("InCard/TS token writing the DS application", function()
  local H = cardutil.tohex
  local DIGEST_INFO = cardutil.fromhex("3031300D060960864801650304020105000420" ..
                                       "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")
  local function find(t, template)
    local found, st = {}, {}
    while true do
      local h = contract.call(t, "get_item", st, true, template)
      if h == 0 then return found end
      found[#found + 1] = h
    end
  end
  local function ds0(t, class)
    return find(t, { [CKA.ID] = "DS0", [CKA.CLASS] = eCK.ULONG(class) })[1]
  end
  local function states()
    return card_files(3)["3F0014008100"].data:sub(7, 12)
  end
  local function user_token()
    local t = new_token(3)
    assert.are.equal(CKR.OK, contract.call(t, "verify_pin", PIN, CKU.USER))
    return t
  end

  it("deletes a slot's certificate file and writes a new one into the free slot", function()
    local t = user_token()
    local h = ds0(t, CKO.CERTIFICATE)
    local _, cert = contract.call(t, "get_attribute_value", h, CKA.VALUE, false)
    assert.are.equal(CKR.OK, contract.call(t, "destroy_object", h))
    assert.is_nil(card_files(3)["3F0014009010"])
    assert.are.equal("010100", states())
    local rv, h2 = contract.call(t, "create_object", { [CKA.CLASS] = eCK.ULONG(CKO.CERTIFICATE), [CKA.ID] = "DS",
                                                       [CKA.VALUE] = cert })
    assert.are.equal(CKR.OK, rv)
    assert.are.equal("010101", states())
    assert.is_not_nil(card_files(3)["3F0014009010"])
    local _, back = contract.call(t, "get_attribute_value", h2, CKA.VALUE, false)
    assert.are.equal(cert, back)
    -- the slot is taken now
    assert.are.equal(CKR.DEVICE_MEMORY, (contract.call(t, "create_object", {
      [CKA.CLASS] = eCK.ULONG(CKO.CERTIFICATE), [CKA.ID] = "DS", [CKA.VALUE] = cert })))
  end)

  it("clears a slot's key bytes on destruction and generates a new key into it that signs", function()
    local t = user_token()
    assert.are.equal(CKR.OK, contract.call(t, "destroy_object", ds0(t, CKO.PRIVATE_KEY)))
    assert.are.equal(CKR.OK, contract.call(t, "destroy_object", ds0(t, CKO.PUBLIC_KEY)))
    assert.are.equal("000001", states())
    local rv, hpub, hpriv = contract.call(t, "generate_key_pair", { mechanism = CKM.RSA_PKCS_KEY_PAIR_GEN },
      { [CKA.ID] = "DS", [CKA.MODULUS_BITS] = eCK.ULONG(2048) }, {})
    assert.are.equal(CKR.OK, rv)
    assert.are.equal("010101", states())
    local _, mod = contract.call(t, "get_attribute_value", hpub, CKA.MODULUS, false)
    assert.are.equal(H(mod), card_files(3)["3F00140081108010"].data:sub(1, 512))
    local srv, sig = contract.call(t, "sign_buffer", hpriv, { mechanism = CKM.RSA_PKCS }, DIGEST_INFO, 256)
    assert.are.equal(CKR.OK, srv)
    local out = io.popen("/usr/bin/python3 tests/cards/cns_card.py oracle verifyn " .. H(mod) .. " 010001 "
                         .. H(DIGEST_INFO) .. " " .. H(sig)):read("*a")
    assert.are.equal("ok", (out:gsub("%s+$", "")))
  end)

  it("keeps DS objects with dsdisabledestroy", function()
    local t = new_token(3, nil, { dsdisabledestroy = "true" })
    assert.are.equal(CKR.OK, contract.call(t, "verify_pin", PIN, CKU.USER))
    assert.are.equal(CKR.TOKEN_WRITE_PROTECTED, contract.call(t, "destroy_object", ds0(t, CKO.CERTIFICATE)))
  end)
end)

describe("InCard/TS token mechanisms", function()
  it("offer key-pair generation only where a key can be generated", function()
    local only = new_token(0, { cns_only = true })
    assert.is_nil(contract.call(only, "get_mechanisms")[CKM.RSA_PKCS_KEY_PAIR_GEN])
    local full = new_token(1)
    local m = contract.call(full, "get_mechanisms")[CKM.RSA_PKCS_KEY_PAIR_GEN]
    assert.are.same({ 1024, 2048 }, { m.ulMinKeySize, m.ulMaxKeySize })
  end)
end)

-- Reader 4: a full-PKCS#11 file system of the version-1 layout (make_p11_v1_card).
describe("InCard/TS token on a version-1 full-PKCS#11 file system", function()
  local H, U = cardutil.tohex, cardutil.fromhex
  local function find(t, template)
    local found, st = {}, {}
    while true do
      local h = contract.call(t, "get_item", st, true, template)
      if h == 0 then return found end
      found[#found + 1] = h
    end
  end
  local function attr_value(hex)
    local d = U(hex)
    return d:sub(6, 5 + cardutil.num(d:sub(2, 3)))
  end

  it("writes 32-byte main files with attribute files, and lists what it wrote", function()
    local t = new_token(4)
    assert.are.equal(CKR.OK, contract.call(t, "verify_pin", P11_PIN, CKU.USER))
    local rv, hpub = contract.call(t, "generate_key_pair", { mechanism = CKM.RSA_PKCS_KEY_PAIR_GEN },
      { [CKA.LABEL] = "v1 key", [CKA.ID] = "\17", [CKA.MODULUS_BITS] = eCK.ULONG(1024) }, { [CKA.LABEL] = "v1 key" })
    assert.are.equal(CKR.OK, rv)
    local _, mod = contract.call(t, "get_attribute_value", hpub, CKA.MODULUS, false)
    rv = contract.call(t, "create_object", { [CKA.CLASS] = eCK.ULONG(CKO.DATA), [CKA.LABEL] = "v1 data",
                                             [CKA.APPLICATION] = "app", [CKA.VALUE] = "v1 value" })
    assert.are.equal(CKR.OK, rv)
    local files = card_files(4)
    local priv_main, pub_main = files["3F002FFF8010"], files["3F002FFF8100"]
    assert.are.same({ 64, 64 }, { #priv_main.data, #pub_main.data })
    assert.are.equal("10", priv_main.ac:sub(1, 2))            -- private key files read with the PIN
    assert.are.equal("0400", priv_main.data:sub(37, 40))     -- key bits
    assert.are.equal("03" .. "2FFF" .. "0021", priv_main.data:sub(41, 50))
    assert.are.equal("v1 key", attr_value(files["3F002FFF8011"].data))
    assert.are.equal(H(mod), H(attr_value(files["3F002FFF8016"].data)))
    assert.are.equal("v1 data", attr_value(files["3F002FFF8241"].data))

    local fresh = new_token(4)
    assert.are.equal(CKR.OK, contract.call(fresh, "verify_pin", P11_PIN, CKU.USER))
    local keys = find(fresh, { [CKA.CLASS] = eCK.ULONG(CKO.PRIVATE_KEY), [CKA.LABEL] = "v1 key" })
    assert.are.equal(1, #keys)
    local _, m2 = contract.call(fresh, "get_attribute_value", keys[1], CKA.MODULUS, false)
    local _, id = contract.call(fresh, "get_attribute_value", keys[1], CKA.ID, false)
    assert.are.same({ H(mod), "\17" }, { H(m2), id })
    local data = find(fresh, { [CKA.LABEL] = "v1 data" })
    local _, v = contract.call(fresh, "get_attribute_value", data[1], CKA.VALUE, false)
    local _, app = contract.call(fresh, "get_attribute_value", data[1], CKA.APPLICATION, false)
    assert.are.same({ "v1 value", "app" }, { v, app })
  end)
end)

-- Reader 5: the object table full (make_p11_full_card); reader 1 as above.
describe("InCard/TS token object numbers and the minidriver's deletion", function()
  local function lines(i)
    local out = {}
    for line in io.lines(os.getenv("TAVO_BENCH_APDU_LOG_" .. i)) do out[#out + 1] = line end
    return out
  end

  it("answers CKR_DEVICE_MEMORY with 64 objects in use before writing anything", function()
    local t = new_token(5)
    assert.are.equal(CKR.OK, contract.call(t, "verify_pin", P11_PIN, CKU.USER))
    contract.call(t, "get_info")
    local before = #lines(5)
    for _, class in ipairs({ CKO.CERTIFICATE, CKO.DATA }) do
      local rv = contract.call(t, "create_object", { [CKA.CLASS] = eCK.ULONG(class), [CKA.LABEL] = "one more",
                                                     [CKA.VALUE] = "\48\130\0\0" })
      assert.are.equal(CKR.DEVICE_MEMORY, rv)
    end
    for i = before + 1, #lines(5) do
      local ins = lines(5)[i]:sub(3, 4)
      assert.is_true(ins ~= "E0" and ins ~= "D6" and ins ~= "DA", "no write: " .. lines(5)[i])
    end
  end)

  it("destroys every object of an id, and refuses a call naming nothing", function()
    local t = new_token(1)
    assert.are.equal(CKR.OK, contract.call(t, "verify_pin", P11_PIN, CKU.USER))
    assert.are.equal(CKR.OK, t:_delete_by_id("\161"))
    local left, st = 0, {}
    while contract.call(t, "get_item", st, true, { [CKA.ID] = "\161" }) ~= 0 do left = left + 1 end
    assert.are.equal(0, left)
    local fresh = new_token(1)
    st = {}
    assert.are.equal(0, contract.call(fresh, "get_item", st, true, { [CKA.ID] = "\161" }))
    assert.has_error(function() t:_delete_by_id() end)
  end)
end)
