-- The Gemalto Classic token driver over the Gemalto simulator behind a private pcscd
-- (reader 0: the standard card; 1: a card without user PIN object; 2: free blocks of
-- 1000, 1500 and 2000 bytes and a CDF without room). Methods are called as the engine
-- calls them; card files are read back from the simulator's dump.
local cardutil = require("cardutil")
local contract = require("driver_contract")
local gc = require("token-gemalto-classic")
local p15 = require("p15util")
local rsa = require("rsa")

local H, U = cardutil.tohex, cardutil.fromhex
local PIN, PUK = "12345", "87654321"
local TRUE, FALSE = eCK.BBOOL(true), eCK.BBOOL(false)
local DIGEST = U("3031300D060960864801650304020105000420" ..
                 "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")

local ctx = assert(pcsc.establishcontext())
local function new_token(i, cfg)
  local reader = assert(os.getenv("TAVO_BENCH_READER_" .. i))
  local h, err
  for _ = 1, 50 do
    h, err = ctx:connect(reader, pcsc.SHARE_SHARED, pcsc.PROTOCOL_T1)
    if h then break end
    os.execute("sleep 0.1")
  end
  assert(h, err)
  local t = gc.new({ hcard = h, reader_name = reader, slotID = i })
  assert.are.equal(CKR.OK, t:initialize(cfg or {}))
  return t
end

local function call(t, name, ...) return contract.call(t, name, ...) end

local function find(t, template, private)
  local found, st = {}, {}
  while true do
    local h = call(t, "get_item", st, private, template or {})
    if h == 0 then return found end
    found[#found + 1] = h
  end
end

local function attr(t, h, a)
  local rv, v = call(t, "get_attribute_value", h, a, false)
  assert.are.equal(CKR.OK, rv, "attribute " .. tostring(a))
  return v
end

local function one(t, class, id)
  local hs = find(t, { [CKA.CLASS] = eCK.ULONG(class), [CKA.ID] = id }, true)
  assert.are.equal(1, #hs, "one object " .. H(id))
  return hs[1]
end

-- The card's file (by FID under 3F00 5000) as last written.
local function card_file(i, fid)
  local f = assert(io.open(os.getenv("TAVO_BENCH_APDU_LOG_" .. i) .. ".fs.json"))
  local text = f:read("*a")
  f:close()
  return U(assert(text:match('"3F005000' .. fid .. '": "(%x*)"')))
end

local function free_refs(i)
  local out = {}
  for _, r in ipairs(p15.parseUnusedSpace(card_file(i, "5033"))) do
    if r.keyReference then out[#out + 1] = r.keyReference end
  end
  table.sort(out)
  return table.concat(out, ",")
end

describe("Gemalto Classic token, reading", function()
  it("shows the token, the PIN state and private objects only after login, once", function()
    local t = new_token(0)
    local info = call(t, "get_info")
    assert.are.equal("47454D0123456789", info.serialNumber)
    assert.is_true(info.flags[CKF.USER_PIN_INITIALIZED])
    assert.are.same({ 3, 3, 3, 3 }, { info.pinRetry, info.pinRetryMax, info.pukRetry, info.pukRetryMax })
    assert.are.equal(6000, info.ulTotalPublicMemory)
    local public = #find(t, {}, false)
    assert.are.equal(5, public)
    assert.are.equal(0, #find(t, { [CKA.CLASS] = eCK.ULONG(CKO.PRIVATE_KEY) }, true))
    assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
    assert.are.equal(2, #find(t, { [CKA.CLASS] = eCK.ULONG(CKO.PRIVATE_KEY) }, true))
    assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
    assert.are.equal(7, #find(t, {}, true))
    assert.are.equal(5, #find(t, {}, false))
  end)

  it("reports a card without user PIN object as not initialised", function()
    local t = new_token(1)
    assert.is_false(call(t, "get_info").flags[CKF.USER_PIN_INITIALIZED])
  end)

  it("keeps a user-consent key always authenticating whatever its usage bits say", function()
    local t = new_token(0)
    call(t, "verify_pin", PIN, CKU.USER)
    -- key 5 is a user-consent container; its PrKDF usage is sign only (no nonRepudiation)
    local sign = one(t, CKO.PRIVATE_KEY, U"4505")
    assert.are.equal(TRUE, attr(t, sign, CKA.ALWAYS_AUTHENTICATE))
    assert.are.equal(TRUE, attr(t, sign, CKA.SIGN))
    assert.are.equal(FALSE, attr(t, sign, CKA.DECRYPT))
    local auth = one(t, CKO.PRIVATE_KEY, U"4503")
    assert.are.equal(FALSE, attr(t, auth, CKA.ALWAYS_AUTHENTICATE))
    assert.are.equal(TRUE, attr(t, auth, CKA.DECRYPT))
    assert.are.equal(CKR.ATTRIBUTE_SENSITIVE, (call(t, "get_attribute_value", auth, CKA.PRIME_1, false)))
    assert.are.equal(128, #attr(t, auth, CKA.MODULUS))
  end)

  it("takes k-4 bytes or a whole k-byte block to sign, and refuses lengths between", function()
    local t = new_token(0)
    call(t, "verify_pin", PIN, CKU.USER)
    local auth = one(t, CKO.PRIVATE_KEY, U"4503")
    local m = attr(t, auth, CKA.MODULUS)
    local e = attr(t, auth, CKA.PUBLIC_EXPONENT)
    local mech = { mechanism = CKM.RSA_PKCS }
    assert.are.equal(CKR.DATA_LEN_RANGE, (call(t, "sign_buffer", auth, mech, string.rep("a", 125), 128)))
    assert.are.same({ CKR.OK, 128 }, { call(t, "sign_buffer", auth, mech, string.rep("a", 124)) })
    local rv, sig = call(t, "sign_buffer", auth, mech, DIGEST, 128)
    assert.are.equal(CKR.OK, rv)
    assert.is_true(rsa.verify(DIGEST, sig, H(m), H(e)))
    local block = rsa.pkcs1_bt01_pad(DIGEST, 128)
    rv, sig = call(t, "sign_buffer", auth, { mechanism = CKM.RSA_X_509 }, block, 128)
    assert.are.equal(CKR.OK, rv)
    assert.is_true(rsa.verify(DIGEST, sig, H(m), H(e)))
    assert.are.equal(CKR.DATA_INVALID, (call(t, "sign_buffer", auth, { mechanism = CKM.RSA_X_509 }, DIGEST, 128)))
    assert.are.equal(CKR.OK, (call(t, "sign_buffer", auth, mech, string.rep("a", 124), 128)))
  end)

  it("asks a user-consent key for a context login when the login PIN may not serve", function()
    local t = new_token(0, { dspiniscnspin = "false", dspinusegui = "false" })
    call(t, "verify_pin", PIN, CKU.USER)
    local sign = one(t, CKO.PRIVATE_KEY, U"4505")
    local mech = { mechanism = CKM.RSA_PKCS }
    assert.are.equal(CKR.USER_NOT_LOGGED_IN, (call(t, "sign_buffer", sign, mech, DIGEST, 256)))
    assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.CONTEXT_SPECIFIC))
    assert.are.equal(CKR.OK, (call(t, "sign_buffer", sign, mech, DIGEST, 256)))
    -- one signature per context login
    assert.are.equal(CKR.USER_NOT_LOGGED_IN, (call(t, "sign_buffer", sign, mech, DIGEST, 256)))
    -- without the setting, the login PIN serves (no dialog plug-in on this system)
    local t2 = new_token(0)
    call(t2, "verify_pin", PIN, CKU.USER)
    assert.are.equal(CKR.OK, (call(t2, "sign_buffer", one(t2, CKO.PRIVATE_KEY, U"4505"), mech, DIGEST, 256)))
  end)

  it("opens the channel with card key number 2 when the configuration names it", function()
    local key2 = U"505152535455565758595A5B5C5D5E5F"
    local gcm = H(sm.des3_enc(sm.sm_ask_keys(10), key2))
    local t = new_token(0, { gcm = gcm })
    assert.are.equal(2, t.gemalto_hcard.default_master_key_number)
    assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
    assert.are.equal(2, #find(t, { [CKA.CLASS] = eCK.ULONG(CKO.PRIVATE_KEY) }, true))
    local reader = os.getenv("TAVO_BENCH_READER_0")
    local bad = gc.new({ hcard = assert(ctx:connect(reader, pcsc.SHARE_SHARED, pcsc.PROTOCOL_T1)) })
    local ok, err = pcall(bad.initialize, bad, { gcm = "0011" })
    assert.is_false(ok)
    assert.is_truthy(tostring(err):find("unable to decode gcm value", 1, true), err)
  end)

  it("refuses PINs the card would cut, and changes PINs within 5 to 16 characters", function()
    local t = new_token(0)
    assert.are.equal(CKR.PIN_LEN_RANGE, call(t, "verify_pin", PIN .. string.rep("x", 12), CKU.USER))
    assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
    assert.are.equal(CKR.PIN_LEN_RANGE, call(t, "change_pin", PIN, "1234"))
    assert.are.equal(CKR.PIN_LEN_RANGE, call(t, "change_pin", PIN, string.rep("1", 17)))
    assert.are.equal(CKR.PIN_INCORRECT, call(t, "change_pin", "00000", "11111"))
    assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
    assert.are.equal(CKR.USER_TYPE_INVALID, call(t, "reset_pin", "11111"))
  end)
end)

describe("Gemalto Classic token, writing", function()
  local function cert_template(label, id, value)
    return { [CKA.CLASS] = eCK.ULONG(CKO.CERTIFICATE), [CKA.TOKEN] = TRUE, [CKA.LABEL] = label,
             [CKA.ID] = id, [CKA.VALUE] = value }
  end

  it("never frees a key reference while the other half of its pair lives", function()
    local t = new_token(0)
    call(t, "verify_pin", PIN, CKU.USER)
    -- the first private and public keys are both entry 1 of their directories
    local priv = one(t, CKO.PRIVATE_KEY, U"4503")
    local before = free_refs(0)
    assert.are.equal(CKR.OK, call(t, "destroy_object", priv))
    assert.are.equal(before, free_refs(0))
    local pub_t = { [CKA.MODULUS_BITS] = eCK.ULONG(1024), [CKA.ID] = "n1", [CKA.LABEL] = "n1" }
    local rv, hpub, hpriv = call(t, "generate_key_pair", { mechanism = CKM.RSA_PKCS_KEY_PAIR_GEN }, pub_t, {})
    assert.are.equal(CKR.OK, rv)
    local kids = {}
    for _, e in ipairs(p15.parsePubPrivKD(card_file(0, "5001"))) do kids[#kids + 1] = e.classAttributes.keyReference end
    assert.are.same({ 5, 4 }, kids)
    -- the remaining public key of reference 3 still reads its card key
    local pub = one(t, CKO.PUBLIC_KEY, U"4503")
    assert.are.equal(128, #attr(t, pub, CKA.MODULUS))
    assert.are.equal(CKR.OK, call(t, "destroy_object", hpriv))
    assert.are.equal(CKR.OK, call(t, "destroy_object", hpub))
    assert.are.equal("4,6,7", free_refs(0))
  end)

  it("imports a private key into its public key's reference, allocating nothing", function()
    local t = new_token(0)
    call(t, "verify_pin", PIN, CKU.USER)
    local N, E, D, P, Q, DP, DQ, QP = rsa.gen_key(1024, 65537)
    local pub = { [CKA.CLASS] = eCK.ULONG(CKO.PUBLIC_KEY), [CKA.MODULUS] = U(N), [CKA.PUBLIC_EXPONENT] = U(E),
                  [CKA.ID] = "imp", [CKA.LABEL] = "imported" }
    local rv, hpub = call(t, "create_object", pub)
    assert.are.equal(CKR.OK, rv)
    local after_pub = free_refs(0)
    local priv = { [CKA.CLASS] = eCK.ULONG(CKO.PRIVATE_KEY), [CKA.MODULUS] = U(N), [CKA.PUBLIC_EXPONENT] = U(E),
                   [CKA.PRIVATE_EXPONENT] = U(D), [CKA.PRIME_1] = U(P), [CKA.PRIME_2] = U(Q),
                   [CKA.EXPONENT_1] = U(DP), [CKA.EXPONENT_2] = U(DQ), [CKA.COEFFICIENT] = U(QP),
                   [CKA.ID] = "imp", [CKA.LABEL] = "imported" }
    local hpriv
    rv, hpriv = call(t, "create_object", priv)
    assert.are.equal(CKR.OK, rv)
    assert.are.equal(after_pub, free_refs(0))
    local sig
    rv, sig = call(t, "sign_buffer", hpriv, { mechanism = CKM.RSA_PKCS }, DIGEST, 128)
    assert.are.equal(CKR.OK, rv)
    assert.is_true(rsa.verify(DIGEST, sig, N, E))
    assert.are.equal(CKR.OK, call(t, "destroy_object", hpriv))
    assert.are.equal(CKR.OK, call(t, "destroy_object", hpub))
  end)

  it("gives CKR_DEVICE_MEMORY and writes nothing when no reference of the list is free", function()
    local t = new_token(0)
    call(t, "verify_pin", PIN, CKU.USER)
    local made = {}
    -- the 2048-bit user-consent list (DS keys) holds references 5 and 6; 6 is free
    local pub_t = { [CKA.MODULUS_BITS] = eCK.ULONG(2048), [CKA.ID] = "DS1", [CKA.LABEL] = "DS1" }
    local rv, hpub, hpriv = call(t, "generate_key_pair", { mechanism = CKM.RSA_PKCS_KEY_PAIR_GEN }, pub_t, {})
    assert.are.equal(CKR.OK, rv)
    local us, prkdf = card_file(0, "5033"), card_file(0, "5001")
    rv = call(t, "generate_key_pair", { mechanism = CKM.RSA_PKCS_KEY_PAIR_GEN },
              { [CKA.MODULUS_BITS] = eCK.ULONG(2048), [CKA.ID] = "DS2" }, {})
    assert.are.equal(CKR.DEVICE_MEMORY, rv)
    assert.are.equal(H(us), H(card_file(0, "5033")))
    assert.are.equal(H(prkdf), H(card_file(0, "5001")))
    assert.are.equal(CKR.ATTRIBUTE_VALUE_INVALID, (call(t, "generate_key_pair", { mechanism = CKM.RSA_PKCS_KEY_PAIR_GEN },
                                                       { [CKA.MODULUS_BITS] = eCK.ULONG(4096) }, {})))
    call(t, "destroy_object", hpriv)
    call(t, "destroy_object", hpub)
    assert.are.equal("4,6,7", free_refs(0))
  end)

  it("renumbers certificates after a deletion, and stores them compressed when asked", function()
    local t = new_token(0, { fcpr = "true" })
    call(t, "verify_pin", PIN, CKU.USER)
    local value = attr(t, one(t, CKO.CERTIFICATE, U"4503"), CKA.VALUE)
    local hs = {}
    for i = 1, 3 do
      local rv, h = call(t, "create_object", cert_template("c" .. i, "c" .. i, value))
      assert.are.equal(CKR.OK, rv)
      hs[i] = h
    end
    local cdf = p15.parseCertDF(card_file(0, "5003"))
    local stored = cdf[#cdf].typeAttributes.path
    local raw = card_file(0, "5040"):sub(stored.index + 1, stored.index + stored.length)
    assert.are.equal("5A82", H(raw:sub(1, 2)))
    assert.is_true(#raw < #value)
    assert.are.equal(CKR.OK, call(t, "destroy_object", hs[2]))
    assert.are.equal(CKR.OK, call(t, "destroy_object", hs[3]))
    local labels = {}
    for _, e in ipairs(p15.parseCertDF(card_file(0, "5003"))) do labels[#labels + 1] = e.commonObjectAttributes.label end
    assert.are.same({ "Auth cert", "Sign cert", "c1" }, labels)
    -- a new process reads the compressed certificate back inflated
    local t2 = new_token(0)
    local h = one(t2, CKO.CERTIFICATE, "c1")
    assert.are.equal(H(value), H(attr(t2, h, CKA.VALUE)))
    assert.are.equal(attr(t2, one(t2, CKO.CERTIFICATE, U"4503"), CKA.SUBJECT), attr(t2, h, CKA.SUBJECT))
    assert.are.equal(CKR.OK, call(t2, "verify_pin", PIN, CKU.USER))
    assert.are.equal(CKR.OK, call(t2, "destroy_object", h))
  end)

  it("changes a certificate label by re-creating it, and an unparsable value keeps empty names", function()
    local t = new_token(0)
    call(t, "verify_pin", PIN, CKU.USER)
    local rv, h = call(t, "create_object", cert_template("junk", "j1", "not a certificate"))
    assert.are.equal(CKR.OK, rv)
    assert.are.equal("", attr(t, h, CKA.SUBJECT))
    assert.are.equal(CKR.OK, call(t, "set_attribute_value", h, { [CKA.LABEL] = "renamed" }))
    assert.are.equal("renamed", attr(t, h, CKA.LABEL))
    local t2 = new_token(0)
    local h2 = one(t2, CKO.CERTIFICATE, "j1")
    assert.are.equal("renamed", attr(t2, h2, CKA.LABEL))
    assert.are.equal("not a certificate", attr(t2, h2, CKA.VALUE))
    assert.are.equal("", attr(t2, h2, CKA.SUBJECT))
    assert.are.equal(CKR.ATTRIBUTE_TYPE_INVALID, call(t2, "set_attribute_value", h2, { [CKA.VALUE] = "x" }))
    call(t2, "verify_pin", PIN, CKU.USER)
    assert.are.equal(CKR.OK, call(t2, "destroy_object", h2))
  end)
end)

describe("Gemalto Classic token, other processes", function()
  it("sees a change another instance wrote, after flushing its cache", function()
    local a, b = new_token(0), new_token(0)
    assert.is_false((call(b, "flush_cache")))
    local before = #find(b, {}, false)
    assert.are.equal(CKR.OK, call(a, "verify_pin", PIN, CKU.USER))
    local rv, h = call(a, "create_object", { [CKA.CLASS] = eCK.ULONG(CKO.DATA), [CKA.LABEL] = "shared",
                                             [CKA.APPLICATION] = "x", [CKA.VALUE] = "v" })
    assert.are.equal(CKR.OK, rv)
    assert.are.equal(before, #find(b, {}, false))
    assert.is_true((call(b, "flush_cache")))
    assert.are.equal(before + 1, #find(b, {}, false))
    assert.are.equal(CKR.OK, call(a, "destroy_object", h))
  end)
end)

describe("Gemalto Classic token, fitting", function()
  it("puts a value into the best-fitting block and keeps a full directory as it is", function()
    local t = new_token(2)
    call(t, "verify_pin", PIN, CKU.USER)
    local data = { [CKA.CLASS] = eCK.ULONG(CKO.DATA), [CKA.LABEL] = "big", [CKA.APPLICATION] = "a",
                   [CKA.VALUE] = string.rep("v", 1200) }
    local rv, h = call(t, "create_object", data)
    assert.are.equal(CKR.OK, rv)
    local dodf = p15.parsePubPrivDataD(card_file(2, "5005"))
    assert.are.equal(3500, dodf[#dodf].typeAttributes.path.index)
    local blocks = {}
    for _, r in ipairs(p15.parseUnusedSpace(card_file(2, "5033"))) do
      if r.path.length and r.path.efidOrPath == U"3F0050005040" then blocks[#blocks + 1] = r.path.index .. "+" .. r.path.length end
    end
    assert.are.same({ "2000+1000", "4700+300", "5500+2000" }, blocks)
    assert.are.equal(3300, call(t, "get_info").ulFreePublicMemory)

    -- the CDF has no room: nothing is written, and a certificate's change leaves it as it was
    local us, values = card_file(2, "5033"), card_file(2, "5040")
    local cert = one(t, CKO.CERTIFICATE, U"4503")
    local value = attr(t, cert, CKA.VALUE)
    assert.are.equal(CKR.DEVICE_MEMORY, (call(t, "create_object", {
      [CKA.CLASS] = eCK.ULONG(CKO.CERTIFICATE), [CKA.VALUE] = value, [CKA.ID] = "x" })))
    assert.are.equal(H(us), H(card_file(2, "5033")))
    assert.are.equal(CKR.DEVICE_MEMORY, call(t, "set_attribute_value", cert, { [CKA.LABEL] = "a longer label than before" }))
    local t2 = new_token(2)
    local again = one(t2, CKO.CERTIFICATE, U"4503")
    assert.are.equal("Auth cert", attr(t2, again, CKA.LABEL))
    assert.are.equal(H(value), H(attr(t2, again, CKA.VALUE)))
    assert.are.equal(H(us), H(card_file(2, "5033")))
    assert.are.equal(H(values), H(card_file(2, "5040")))
    assert.are.equal(CKR.OK, call(t, "destroy_object", h))
  end)
end)
