-- The InCard/TS token driver over the CNS card class and the InCard/TS simulator behind
-- a private pcscd (reader 0: InCard/TS card with DS application and full-P11 root;
-- reader 1: a CNS card of another maker). Driver methods are called as the engine calls
-- them (through the driver contract); results are checked with python3-cryptography.
local cardutil = require("cardutil")
local contract = require("driver_contract")
local tokents = require("token-ts")

local H, U = cardutil.tohex, cardutil.fromhex
local PIN, PUK = "123456", "87654321"
-- DigestInfo of SHA-256("abc")
local DIGEST_INFO = U("3031300D060960864801650304020105000420" ..
                      "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")
local TRUE = eCK.BBOOL(true)

local function sh(cmd)
  local f = assert(io.popen(cmd))
  local out = f:read("*a")
  f:close()
  return (out:gsub("%s+$", ""))
end

local function oracle(...)
  return sh("/usr/bin/python3 tests/cards/cns_card.py oracle " .. table.concat({ ... }, " "))
end

local function apdus(i)
  local n = 0
  local f = io.open(os.getenv("TAVO_BENCH_APDU_LOG_" .. i))
  if not f then return 0 end
  for _ in f:lines() do n = n + 1 end
  f:close()
  return n
end

local function apdu_lines(i)
  local out = {}
  for line in io.lines(os.getenv("TAVO_BENCH_APDU_LOG_" .. i)) do out[#out + 1] = line end
  return out
end

local ctx = assert(pcsc.establishcontext())
local function new_token(i, cfg, fields)
  local reader = assert(os.getenv("TAVO_BENCH_READER_" .. i))
  local h, err
  for _ = 1, 50 do  -- a card of a second port may still be coming up
    h, err = ctx:connect(reader, pcsc.SHARE_SHARED, pcsc.PROTOCOL_T1)
    if h then break end
    os.execute("sleep 0.1")
  end
  assert(h, err)
  local t = tokents.new({ hcard = h, reader_name = reader, slotID = i })
  for k, v in pairs(fields or {}) do t[k] = v end
  assert.are.equal(CKR.OK, t:initialize(cfg or {}))
  return t
end

local function call(t, name, ...)
  return contract.call(t, name, ...)
end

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
  assert.are.equal(CKR.OK, rv)
  return v
end

local function by_id(t, id, class)
  local hs = find(t, { [CKA.ID] = id, [CKA.CLASS] = eCK.ULONG(class) }, true)
  assert.are.equal(1, #hs, "one object " .. id)
  return hs[1]
end

local function flags_of(t)
  return call(t, "get_info").flags
end

describe("InCard/TS token", function()
  it("conforms to the driver interface and describes the card", function()
    local t = new_token(0)
    assert.are.same({}, contract.check_token(t))
    local info = call(t, "get_info")
    assert.are.equal("1234567890ABCDEF", info.serialNumber)
    assert.are.equal("TS TEST TOKEN", info.label)  -- full-P11 label
    assert.are.equal("Velmor", info.manufacturerID)
    assert.are.equal("DS2048", info.model)         -- InCard, one 2048-bit DS slot
    assert.are.equal(3, info.pinRetry)
    assert.are.equal(3, info.pukRetry)
    assert.is_true(info.flags[CKF.USER_PIN_INITIALIZED])
    assert.is_true(info.flags[CKF.LOGIN_REQUIRED])
    assert.is_false(info.flags[CKF.USER_PIN_COUNT_LOW])
    local ds = t.ds_info
    assert.are.equal(0, ds.DS_MAX_INDEX)
    assert.is_true(ds.use_sm and ds.alw_verify_pin)
    -- the SM keys came from the enciphered block under the DS key setting
    assert.are.equal("0123456789ABCDEFFEDCBA98765432100F1E2D3C4B5A6978", H(ds.sm_enc))
    local mechs = call(t, "get_mechanisms")
    assert.are.equal(2048, mechs[CKM.RSA_PKCS].ulMaxKeySize)
    assert.is_nil(mechs[CKM.ECDSA])
    assert.are.same({ "DS0" }, t:get_special_ids("DS"))
  end)

  it("tells a CNS card of another maker from an InCard card", function()
    local t = new_token(1, {}, { cns_only = true })
    local info = call(t, "get_info")
    assert.are.equal(5, info.ulMinPinLen)
    assert.is_nil(info.pinRetry)   -- no counters without the InCard probe
    assert.is_nil(t.ds_info)
    assert.is_nil(call(t, "get_mechanisms")[CKM.RSA_PKCS_KEY_PAIR_GEN])
  end)

  it("shows the PIN policy's lengths in the token information, within the card's PIN field", function()
    -- a policy file of 6 to 10 characters (no complexity); the card's PIN field holds 8
    local policy = string.char(6, 10, 0, 0, 3) .. string.rep("\0", 5)
    local t = new_token(0, {}, { read_cached_file = function(self, path, ...)
      if path:sub(-2) == U("FFF0") then return policy end
      return tokents.class.read_cached_file(self, path, ...)
    end })
    local info = call(t, "get_info")
    assert.are.same({ 6, 8 }, { info.ulMinPinLen, info.ulMaxPinLen })
    -- the PIN and more: the field would cut it to the PIN, so it never reaches the card
    assert.are.equal(CKR.PIN_LEN_RANGE, call(t, "verify_pin", PIN .. "abc", CKU.USER))
    assert.is_false(flags_of(t)[CKF.USER_PIN_COUNT_LOW])
    assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
    -- the policy allows 9, the field does not: refused before the card, not a card error
    assert.are.equal(CKR.PIN_LEN_RANGE, call(t, "change_pin", PIN, "123456789"))
    assert.are.equal(CKR.PIN_LEN_RANGE, call(t, "change_pin", PIN, "12345"))
  end)

  it("lists CNS and DS objects in order and reads their attributes lazily", function()
    local t = new_token(0)
    local public = find(t, {}, false)
    local all = find(t, {}, true)
    -- CNS certificate, PDATA, public key; DS certificate and public key; private keys hidden
    assert.are.equal(5, #public)
    assert.are.equal(7, #all)
    assert.are.equal(11001, all[1])
    local cns_cert = by_id(t, "CNS0", CKO.CERTIFICATE)
    local cert = attr(t, cns_cert, CKA.VALUE)
    local m, e = oracle("pubkey", H(cert)):match("^(%x+) (%x+)$")
    local cns_pub = by_id(t, "CNS0", CKO.PUBLIC_KEY)
    assert.are.equal(m, H(attr(t, cns_pub, CKA.MODULUS)))
    assert.are.equal(e, H(attr(t, cns_pub, CKA.PUBLIC_EXPONENT)))
    assert.are.equal(eCK.ULONG(1024), attr(t, cns_pub, CKA.MODULUS_BITS))
    local priv = by_id(t, "CNS0", CKO.PRIVATE_KEY)
    assert.are.equal(CKR.ATTRIBUTE_SENSITIVE, call(t, "get_attribute_value", priv, CKA.PRIVATE_EXPONENT))
    assert.are.equal(CKR.ATTRIBUTE_TYPE_INVALID, call(t, "get_attribute_value", priv, CKA.VALUE_LEN))
    assert.are.equal(CKR.OBJECT_HANDLE_INVALID, call(t, "get_attribute_value", 4, CKA.CLASS))
    -- DS slot 0: certificate, private key, public key on consecutive handles
    local ds_cert = by_id(t, "DS0", CKO.CERTIFICATE)
    assert.are.equal(ds_cert + 1, by_id(t, "DS0", CKO.PRIVATE_KEY))
    assert.are.equal(ds_cert + 2, by_id(t, "DS0", CKO.PUBLIC_KEY))
    local dsm = oracle("pubkey", H(attr(t, ds_cert, CKA.VALUE))):match("^(%x+)")
    assert.are.equal(dsm, H(attr(t, ds_cert + 2, CKA.MODULUS)))
    assert.are.equal(TRUE, attr(t, ds_cert + 1, CKA.ALWAYS_AUTHENTICATE))
    -- search by serial number ignores leading zeros
    local sn = attr(t, cns_cert, CKA.SERIAL_NUMBER)
    assert.are.same({ cns_cert }, find(t, { [CKA.SERIAL_NUMBER] = sn }, true))
    -- the PIN-policy search: handle 1 once, then 0
    local st = {}
    local pp = { [CKA.CLASS] = eCK.ULONG(0x80001000) }
    assert.are.equal(1, call(t, "get_item", st, true, pp))
    assert.are.equal(0, call(t, "get_item", st, true, pp))
    assert.are.same({ CKR.OK, 2048 }, { call(t, "get_object_size", cns_cert) })
  end)

  describe("PINs", function()
    local t
    before_each(function()
      t = new_token(0)
      call(t, "get_info")
    end)

    it("counts wrong PINs down in the token flags and resets them on success", function()
      local cases = {
        { CKF.USER_PIN_COUNT_LOW, 2 },
        { CKF.USER_PIN_FINAL_TRY, 1 },
      }
      for _, c in ipairs(cases) do
        assert.are.equal(CKR.PIN_INCORRECT, call(t, "verify_pin", "999999", CKU.USER))
        local info = call(t, "get_info")
        assert.is_true(info.flags[c[1]])
        assert.are.equal(c[2], info.pinRetry)
      end
      assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
      local info = call(t, "get_info")
      assert.is_false(info.flags[CKF.USER_PIN_FINAL_TRY])
      assert.is_false(info.flags[CKF.USER_PIN_COUNT_LOW])
      -- a PUK typed wrong shows on the SO flags
      assert.are.equal(CKR.PIN_INCORRECT, call(t, "verify_pin", "00000000", CKU.SO))
      assert.is_true(flags_of(t)[CKF.SO_PIN_COUNT_LOW])
      assert.are.equal(CKR.OK, call(t, "verify_pin", PUK, CKU.SO))
      call(t, "unverify_pin")
      assert.is_nil(t.cached_main_pin)
    end)

    it("locks after three wrong PINs and unblocks with the PUK", function()
      for _ = 1, 3 do
        assert.are.equal(CKR.PIN_INCORRECT, call(t, "verify_pin", "999999", CKU.USER))
      end
      assert.is_true(flags_of(t)[CKF.USER_PIN_LOCKED])
      assert.are.equal(CKR.PIN_LOCKED, call(t, "verify_pin", PIN, CKU.USER))
      -- C_InitPIN without an SO login touches nothing
      assert.are.equal(CKR.FUNCTION_FAILED, call(t, "reset_pin", "654321"))
      assert.are.equal(CKR.OK, call(t, "verify_pin", PUK, CKU.SO))
      assert.are.equal(CKR.OK, call(t, "reset_pin", "654321"))
      -- the unblocked PIN shows in the flags before anyone logs in with it
      assert.is_false(flags_of(t)[CKF.USER_PIN_LOCKED])
      call(t, "unverify_pin")
      assert.are.equal(CKR.OK, call(t, "verify_pin", "654321", CKU.USER))
      assert.is_false(flags_of(t)[CKF.USER_PIN_LOCKED])
      -- the DS PIN was unblocked to the same value: a contextual login works
      assert.are.equal(CKR.OK, call(t, "verify_pin", "654321", CKU.CONTEXT_SPECIFIC))
      -- back to the personalisation value for the other cases
      assert.are.equal(CKR.OK, call(t, "change_pin", "654321", PIN))
    end)

    it("changes CNS and DS PIN together and checks lengths and the PUK on set_label", function()
      assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
      assert.are.equal(CKR.PIN_LEN_RANGE, call(t, "change_pin", PIN, "12"))
      assert.are.equal(CKR.PIN_INCORRECT, call(t, "change_pin", "999999", "111111"))
      assert.are.equal(CKR.OK, call(t, "change_pin", PIN, "111111"))
      assert.are.equal(CKR.OK, call(t, "verify_pin", "111111", CKU.CONTEXT_SPECIFIC))
      assert.are.equal(CKR.OK, call(t, "change_pin", "111111", PIN))
      -- renaming the token needs the PUK
      assert.are.equal(CKR.PIN_INCORRECT, call(t, "set_label", "00000000", "EVIL"))
      assert.are.equal("TS TEST TOKEN", call(t, "get_info").label)
      assert.are.equal(CKR.OK, call(t, "verify_pin", PUK, CKU.SO))  -- counter back to 3
      assert.are.equal(CKR.OK, call(t, "set_label", PUK, "RENAMED"))
      assert.are.equal("RENAMED", call(t, "get_info").label:gsub(" +$", ""))
      local t2 = new_token(0)
      assert.are.equal("RENAMED", (call(t2, "get_info").label:gsub(" +$", "")))
      assert.are.equal(CKR.OK, call(t, "set_label", PUK, "TS TEST TOKEN"))
    end)

    it("puts the CNS PIN back when the DS PIN change fails", function()
      local s = new_token(2)
      assert.are.equal(CKR.OK, call(s, "verify_pin", PIN, CKU.USER))
      -- the DS PIN is not the CNS PIN on this card: its change answers 63C2
      assert.are.equal(CKR.PIN_INCORRECT, call(s, "change_pin", PIN, "111111"))
      call(s, "unverify_pin")
      assert.are.equal(CKR.OK, call(s, "verify_pin", PIN, CKU.USER))
      -- with the coupling off only the CNS PIN changes
      s.cfg.dspiniscnspin = "false"
      assert.are.equal(CKR.OK, call(s, "change_pin", PIN, "111111"))
      assert.are.equal(CKR.OK, call(s, "change_pin", "111111", PIN))
      -- without a DS application the DS-only change is refused, not reported done
      local p = new_token(1, {}, { cns_only = true })
      assert.are.equal(CKR.FUNCTION_FAILED, p.change_pin2(p, PIN, "111111"))
      assert.are.equal(CKR.FUNCTION_FAILED, p.reset_pin2(p, PUK, "111111"))
    end)

    it("refuses a PIN that holds the card's padding byte before the card sees it", function()
      local cases = {
        { "verify_pin", PIN .. "\255\255", CKU.USER },   -- the PIN padded as the card pads it
        { "verify_pin", "12\2553456", CKU.USER },
        { "verify_pin", PUK:sub(1, 7) .. "\255", CKU.SO },
        { "verify_pin", PIN .. "\255", CKU.CONTEXT_SPECIFIC },
        { "change_pin", PIN, "1234\25556" },
        { "change_pin", PIN .. "\255\255", "111111" },
        { "reset_pin", "11\2551111" },
        { "reset_pin2", PUK, "11\2551111" },
        { "set_label", PUK:sub(1, 6) .. "\255\255", "EVIL" },
      }
      local before = apdus(0)
      for _, c in ipairs(cases) do
        assert.are.equal(CKR.PIN_INVALID, t[c[1]](t, c[2], c[3]), c[1] .. " " .. H(c[2]))
      end
      assert.are.equal(before, apdus(0))
      assert.are.equal(3, call(t, "get_info").pinRetry)
      assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
    end)

    it("does not watch other processes with xproc off", function()
      local x = new_token(0, { xproc = "false" })
      assert.are.same({ false }, { call(x, "flush_cache") })
      x:invalidate_xproc_cache()
      assert.are.same({ false }, { call(x, "flush_cache") })
    end)

    it("keeps set_param case-sensitive and get_param not", function()
      assert.are.equal(CKR.ATTRIBUTE_TYPE_INVALID, t.set_param(t, "DSPINUSEGUI", "true"))
      assert.are.same({ CKR.OK, "false" }, { t.get_param(t, "DSPINUSEGUI") })
      assert.are.equal(CKR.ATTRIBUTE_TYPE_INVALID, t.set_param(t, "", "x"))
    end)
  end)

  describe("signing and deciphering", function()
    local t, cert_hex, ds_cert_hex
    setup(function()
      t = new_token(0)
      cert_hex = H(attr(t, by_id(t, "CNS0", CKO.CERTIFICATE), CKA.VALUE))
      ds_cert_hex = H(attr(t, by_id(t, "DS0", CKO.CERTIFICATE), CKA.VALUE))
    end)

    it("signs with the CNS key through PSO DECIPHER, checking lengths first", function()
      local k = by_id(t, "CNS0", CKO.PRIVATE_KEY)
      local mech = { mechanism = CKM.RSA_PKCS }
      local before = apdus(0)
      assert.are.same({ CKR.OK, 128 }, { call(t, "sign_buffer", k, mech, DIGEST_INFO, nil) })
      assert.are.equal(before, apdus(0))  -- the size query does not reach the card
      for _, n in ipairs({ 125, 126, 127, 129 }) do
        assert.are.equal(CKR.DATA_LEN_RANGE, call(t, "sign_buffer", k, mech, string.rep("a", n), 128))
      end
      assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
      local rv, sig = call(t, "sign_buffer", k, mech, DIGEST_INFO, 128)
      assert.are.equal(CKR.OK, rv)
      assert.are.equal("ok", oracle("verify", cert_hex, H(DIGEST_INFO), H(sig)))
    end)

    it("signs with the DS key under secure messaging, the CNS PIN standing for the DS PIN", function()
      local k = by_id(t, "DS0", CKO.PRIVATE_KEY)
      local mech = { mechanism = CKM.RSA_PKCS }
      call(t, "unverify_pin")
      -- not logged in: no cached PIN to stand for the DS PIN
      assert.are.equal(CKR.USER_NOT_LOGGED_IN, call(t, "sign_buffer", k, mech, DIGEST_INFO, 256))
      assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
      local rv, sig = call(t, "sign_buffer", k, mech, DIGEST_INFO, 256)
      assert.are.equal(CKR.OK, rv)
      assert.are.equal("ok", oracle("verify", ds_cert_hex, H(DIGEST_INFO), H(sig)))
      -- without the coupling, a contextual login is asked for
      t.cfg.dspiniscnspin = "false"
      assert.are.equal(CKR.USER_NOT_LOGGED_IN, call(t, "sign_buffer", k, mech, DIGEST_INFO, 256))
      assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.CONTEXT_SPECIFIC))
      rv, sig = call(t, "sign_buffer", k, mech, DIGEST_INFO, 256)
      assert.are.equal(CKR.OK, rv)
      assert.are.equal("ok", oracle("verify", ds_cert_hex, H(DIGEST_INFO), H(sig)))
      t.cfg.dspiniscnspin = "true"
    end)

    it("deciphers with the CNS key only, removing PKCS#1 padding unless raw", function()
      assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
      local k = by_id(t, "CNS0", CKO.PRIVATE_KEY)
      local ct = U(oracle("encrypt", cert_hex, H("secret message")))
      local rv, out = call(t, "decrypt_buffer", k, { mechanism = CKM.RSA_PKCS }, ct, 128)
      assert.are.equal(CKR.OK, rv)
      assert.are.equal("secret message", out)
      rv, out = call(t, "decrypt_buffer", k, { mechanism = CKM.RSA_X_509 }, ct, 128)
      assert.are.equal(CKR.OK, rv)
      assert.are.equal(128, #out)
      assert.are.equal("\0\2", out:sub(1, 2))
      assert.are.equal(CKR.ENCRYPTED_DATA_LEN_RANGE, call(t, "decrypt_buffer", k, { mechanism = CKM.RSA_PKCS }, ct:sub(2), 128))
      assert.are.equal(CKR.KEY_TYPE_INCONSISTENT,
        call(t, "decrypt_buffer", by_id(t, "DS0", CKO.PRIVATE_KEY), { mechanism = CKM.RSA_PKCS }, ct, 256))
    end)
  end)

  -- Card errors raised by the card class, as the driver reads their status words.
  describe("status words of card errors", function()
    local t, hc
    before_each(function()
      t = new_token(0)
      call(t, "get_info")
      hc = t.cns_hcard
    end)

    -- Counts the calls of hc[name]; the first `times` of them raise `name .. " error"`
    -- with status word `sw` instead of reaching the card.
    local function watch(name, sw, times)
      local real, calls = hc[name], { n = 0 }
      hc[name] = function(self, ...)
        calls.n = calls.n + 1
        if calls.n <= times then cardutil.raise(name .. " error", sw) end
        return real(self, ...)
      end
      return calls
    end

    it("logs in again with the cached PIN when a read answers 6982, and only then", function()
      local path = U("3F0014008100")
      local want = t:read_cached_file(path, 0, -1, false)
      assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
      local verified = watch("verify_pin_cns", nil, 0)
      local reads = watch("mread_binary", "\105\130", 1)
      assert.are.equal(want, t:read_cached_file(path, 0, -1, false))
      assert.are.same({ 1, 2 }, { verified.n, reads.n })
      -- another status word, or no PIN to log in with: the error reaches the caller
      for _, c in ipairs({ { "\106\130", true }, { "\105\130", false } }) do
        if not c[2] then call(t, "unverify_pin") end
        reads = watch("mread_binary", c[1], 1)
        local ok, err = pcall(t.read_cached_file, t, path, 0, -1, false)
        assert.is_false(ok)
        assert.are.equal(c[1], cardutil.sw_bytes_of_error(err))
      end
    end)

    it("answers a signature the card refuses for the DS PIN with the PIN's state", function()
      assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
      local k = by_id(t, "DS0", CKO.PRIVATE_KEY)
      local cases = {
        { "\99\194", CKR.PIN_INCORRECT },
        { "\99\192", CKR.PIN_INCORRECT },
        { "\105\131", CKR.PIN_LOCKED },
        { "\106\128", CKR.FUNCTION_FAILED },
      }
      for _, c in ipairs(cases) do
        t.cached_ds_pin = PIN
        for _, m in ipairs({ "cds_cns", "cds_2048", "cds_extended" }) do watch(m, c[1], 1) end
        assert.are.equal(c[2], call(t, "sign_buffer", k, { mechanism = CKM.RSA_PKCS }, DIGEST_INFO, 256), H(c[1]))
        if c[2] ~= CKR.FUNCTION_FAILED then assert.is_nil(t.cached_ds_pin, H(c[1])) end
      end
    end)

    it("asks for a contextual login when the card wants the DS PIN it was not given", function()
      assert.are.equal(CKR.OK, call(t, "verify_pin", PIN, CKU.USER))
      local k = by_id(t, "DS0", CKO.PRIVATE_KEY)
      -- a DS key the card guards (6982) although its object asks for no PIN each time
      t:get_objects()[k][CKA.ALWAYS_AUTHENTICATE] = eCK.BBOOL(false)
      local cases = {
        { "false", false, CKR.USER_NOT_LOGGED_IN },
        { "false", true, CKR.FUNCTION_FAILED },   -- a contextual login already happened
        { "true", false, CKR.FUNCTION_FAILED },   -- the CNS PIN stands for the DS PIN
      }
      for i, c in ipairs(cases) do
        t.cfg.dspiniscnspin, t.contextual_pin_verified = c[1], c[2]
        for _, m in ipairs({ "cds_cns", "cds_2048", "cds_extended" }) do watch(m, "\105\130", 1) end
        assert.are.equal(c[3], call(t, "sign_buffer", k, { mechanism = CKM.RSA_PKCS }, DIGEST_INFO, 256), i)
      end
      t.cfg.dspiniscnspin = "true"
    end)

    it("keeps a failed SELECT in the cache and reports its status word once encoded", function()
      local stored = {}
      t.cache_read = function(_, name) return stored[name] end
      t.cache_write = function(_, name, value) stored[name] = value end
      local selects = watch("select", "\106\130", 10)
      local path = U("3F00AAAA")
      for _ = 1, 2 do
        local ok, err = pcall(t.select_with_cache, t, path)
        assert.is_false(ok)
        assert.truthy(err:find("sw=6A82", 1, true), err)
      end
      assert.are.equal(1, selects.n)
      assert.are.equal("\106\130", stored["SELECT" .. H(path)])
      -- a SELECT that works is kept too, and passes
      stored["SELECT" .. H(path)] = nil
      hc.select = function() end
      t:select_with_cache(path)
      assert.are.equal("\144\0", stored["SELECT" .. H(path)])
      hc.select = function() error("not from the cache") end
      t:select_with_cache(path)
    end)
  end)

  it("serves a second process from the value cache with fewer APDUs", function()
    local script = "drivers/cns/token-ts_cache_run.lua"
    local host = assert(os.getenv("TAVO_TS_HOST"))
    local function run()
      local before = apdus(0)
      local out = sh(host .. " " .. script .. " 2>&1")
      assert.are.equal("objects 7", out:match("objects %d+"), out)
      return apdus(0) - before
    end
    local first = run()
    local second = run()
    assert.is_true(second < first, "second run " .. second .. " APDUs, first " .. first)
  end)
end)
