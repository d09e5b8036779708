-- p11wrap against a real foreign module: SoftHSM2 with a token in a private folder.
local MODULE = "/usr/lib/softhsm/libsofthsm2.so"
local SO_PIN, PIN = "12345678", "1234"
local LABEL = "p11wrap spec"

local function exists(path)
  local f = io.open(path, "rb")
  if f then f:close() end
  return f ~= nil
end

local function pad(s, n) return s .. string.rep(" ", n - #s) end
local function ulong(n) return eCK.ULONG(n) end
local function bool(b) return eCK.BBOOL(b) end
local function has(flags, bit) return flags[bin.flags(bit)] end

-- Result lists compared as tables, so a missing or extra return shows.
local function pack(...) return { n = select("#", ...), ... } end

local CONF = os.getenv("SOFTHSM2_CONF")
local HOST = os.getenv("TAVO_SCRIPT_HOST")
local have_softhsm = exists(MODULE) and os.execute("command -v softhsm2-util >/dev/null 2>&1") == 0

describe("p11wrap.load errors", function()
  it("names the platform", function()
    assert.are.same({ "linux", "linux" }, { p11wrap.osname() })
  end)

  it("raises the load error texts", function()
    local cases = {
      { "", "Invalid DLL path specified" },
      { "lib\0z.so", "Invalid DLL path specified" },
      { "/nonexistent/libnone.so", "Error loading library" },
      { "libz.so.1", "not a PKCS#11 library" },
    }
    for _, c in ipairs(cases) do
      local ok, err = pcall(p11wrap.load, c[1])
      assert.is_false(ok, c[1])
      assert.are.equal(c[2], err)
    end
  end)

  it("falls back to the plain name when the library's own folder lacks the module", function()
    -- the alternative (host folder) has no libz: the search order finds it, and it is no PKCS#11 module
    local ok, err = pcall(p11wrap.load, "libz.so.1", true)
    assert.are.same({ false, "not a PKCS#11 library" }, { ok, err })
  end)

  it("refuses to load this library itself", function()
    if not HOST then return pending("TAVO_SCRIPT_HOST is not set") end
    local ok, err = pcall(p11wrap.load, HOST)
    assert.are.same({ false, "refusing to load this library as a foreign module" }, { ok, err })
  end)
end)

if not (have_softhsm and CONF) then
  describe("p11wrap with SoftHSM2", function()
    pending("softhsm2 is not installed (or SOFTHSM2_CONF is not set): foreign-module cases skipped")
  end)
  return
end

-- Private token folder and configuration, as fresh as the run.
local TOKENS = os.tmpname()
os.remove(TOKENS)
assert(os.execute("mkdir -m 700 '" .. TOKENS .. "'") == 0)
do
  local f = assert(io.open(CONF, "w"))
  f:write("directories.tokendir = ", TOKENS, "\nobjectstore.backend = file\nlog.level = ERROR\n")
  f:close()
end
assert(os.execute(string.format(
  "softhsm2-util --init-token --free --label '%s' --so-pin %s --pin %s >/dev/null", LABEL, SO_PIN, PIN)) == 0)

describe("p11wrap with SoftHSM2", function()
  local lib, slot

  lazy_setup(function()
    lib = p11wrap.load(MODULE)
    local rv, slots = lib:get_slot_list(true)
    assert.are.equal(0, rv)
    for _, s in ipairs(slots) do
      local r, ti = lib:get_token_info(s)
      if r == 0 and ti.label == pad(LABEL, 32) then slot = s end
    end
    assert.is_not_nil(slot, "the test token is listed")
  end)

  lazy_teardown(function()
    if lib then lib:close(true) end
    os.execute("rm -rf '" .. TOKENS .. "'")
  end)

  -- A logged-in session; read-write unless ro.
  local function session(ro)
    local rv, h = lib:open_session(slot, ro and CKF_SERIAL_SESSION or 6)
    assert.are.equal(0, rv)
    assert.are.equal(0, lib:login(h, CKU.USER, PIN))
    return h
  end

  it("loads, initialising the module itself", function()
    assert.matches("^P11_LIB%(lib:0x%x+, path:'" .. MODULE:gsub("%p", "%%%0") .. "' func:0x%x+, finalize:1%)$",
      tostring(lib))
  end)

  it("gives token, slot and mechanism information in script form", function()
    local rv, ti = lib:get_token_info(slot)
    assert.are.equal(0, rv)
    assert.are.same({ 32, 32, 16, 16, 16 },
      { #ti.label, #ti.manufacturerID, #ti.model, #ti.serialNumber, #ti.utcTime })
    assert.is_true(has(ti.flags, 0x400) and has(ti.flags, 0x8) and has(ti.flags, 0x4)) -- initialised, user PIN, login
    assert.are.equal(-1, ti.ulTotalPublicMemory) -- SoftHSM reports CK_UNAVAILABLE_INFORMATION
    assert.are.equal(-1, ti.ulFreePrivateMemory)
    assert.are.equal("number", type(ti.hardwareVersion.major))
    assert.are.equal("number", type(ti.firmwareVersion.minor))

    local r2, si = lib:get_slot_info(slot)
    assert.are.equal(0, r2)
    assert.are.equal(64, #si.slotDescription)
    assert.is_true(has(si.flags, 0x1)) -- token present

    local r3, mechs = lib:get_mechanism_list(slot)
    assert.are.equal(0, r3)
    local listed = {}
    for _, m in ipairs(mechs) do listed[m] = true end
    assert.is_true(listed[CKM.RSA_PKCS_KEY_PAIR_GEN] and listed[CKM.SHA256_RSA_PKCS] and listed[CKM.RSA_PKCS_PSS])

    local r4, mi = lib:get_mechanism_info(slot, CKM.RSA_PKCS)
    assert.are.equal(0, r4)
    assert.is_true(mi.ulMaxKeySize >= 2048 and mi.ulMinKeySize <= 1024)
    assert.is_true(has(mi.flags, 0x800)) -- CKF_SIGN
    assert.are.equal(CKR.MECHANISM_INVALID, lib:get_mechanism_info(slot, 0x7FFFFFF0))
  end)

  it("opens sessions, logs in and out, and closes them", function()
    local rv, h = lib:open_session(slot)
    assert.are.equal(0, rv)
    local _, si = lib:get_session_info(h)
    assert.are.same({ slot, CKS.RO_PUBLIC_SESSION }, { si.slotID, si.state })
    assert.are.equal(CKR.PIN_INCORRECT, lib:login(h, CKU.USER, "0000"))
    assert.are.equal(0, lib:login(h, CKU.USER, PIN))
    _, si = lib:get_session_info(h)
    assert.are.equal(CKS.RO_USER_FUNCTIONS, si.state)
    assert.are.equal(0, lib:logout(h))
    assert.are.equal(0, lib:close_session(h))
    assert.are.same(pack(CKR.SESSION_HANDLE_INVALID), pack(lib:close_session(h)))
    assert.are.same(pack(CKR.SESSION_HANDLE_INVALID), pack(lib:get_session_info(h)))

    local _, a = lib:open_session(slot)
    local _, b = lib:open_session(slot)
    assert.are.equal(0, lib:close_all_sessions(slot))
    assert.are.equal(CKR.SESSION_HANDLE_INVALID, lib:close_session(a))
    assert.are.equal(CKR.SESSION_HANDLE_INVALID, lib:close_session(b))
  end)

  describe("with an RSA key pair", function()
    local h, pub, priv, n, e
    local msg = "the data to sign"

    lazy_setup(function()
      h = session()
      local rv
      rv, pub, priv = lib:generate_key_pair(h, { mechanism = CKM.RSA_PKCS_KEY_PAIR_GEN },
        { [CKA.TOKEN] = bool(true), [CKA.MODULUS_BITS] = ulong(2048), [CKA.PUBLIC_EXPONENT] = "\1\0\1",
          [CKA.VERIFY] = bool(true), [CKA.ENCRYPT] = bool(true), [CKA.ID] = "\1\2", [CKA.LABEL] = "spec key" },
        { [CKA.TOKEN] = bool(true), [CKA.PRIVATE] = bool(true), [CKA.SENSITIVE] = bool(true),
          [CKA.SIGN] = bool(true), [CKA.DECRYPT] = bool(true), [CKA.ID] = "\1\2", [CKA.LABEL] = "spec key" })
      assert.are.equal(0, rv)
      _, n = lib:get_attribute_value(h, pub, CKA.MODULUS)
      _, e = lib:get_attribute_value(h, pub, CKA.PUBLIC_EXPONENT)
    end)

    lazy_teardown(function() lib:close_session(h) end)

    -- s^e mod n, as bytes of the modulus' length
    local function public_op(sig)
      local m = bignum.powmod(bignum.create(sig, true), bignum.create(e, true), bignum.create(n, true), true)
      return string.rep("\0", #n - #m) .. m
    end

    it("finds the keys by class, in 4-byte script form", function()
      assert.are.same(pack(0, { priv }), pack(lib:find_objects(h, { [CKA.CLASS] = ulong(CKO.PRIVATE_KEY) })))
      assert.are.same(pack(0, { pub }),
        pack(lib:find_objects(h, { [CKA.CLASS] = ulong(CKO.PUBLIC_KEY), [CKA.ID] = "\1\2", note = "skipped" })))
      assert.are.same(pack(0, {}), pack(lib:find_objects(h, { [CKA.CLASS] = ulong(CKO.CERTIFICATE) })))
      -- a CK_ULONG value that is not whole 4-byte elements never reaches the module
      assert.are.same(pack(CKR.ATTRIBUTE_VALUE_INVALID), pack(lib:find_objects(h, { [CKA.CLASS] = "\3\0" })))
      assert.has_error(function() lib:find_objects(h, { [CKA.CLASS] = 3 }) end)
    end)

    it("reads attribute values narrowed to the script form, and their sizes", function()
      assert.are.same(pack(0, ulong(CKO.PRIVATE_KEY)), pack(lib:get_attribute_value(h, priv, CKA.CLASS)))
      assert.are.same(pack(0, 4), pack(lib:get_attribute_value(h, priv, CKA.KEY_TYPE, true)))
      assert.are.same(pack(0, ulong(CKK.RSA)), pack(lib:get_attribute_value(h, priv, CKA.KEY_TYPE)))
      assert.are.same(pack(0, ulong(2048)), pack(lib:get_attribute_value(h, pub, CKA.MODULUS_BITS)))
      assert.are.same(pack(0, 256), pack(lib:get_attribute_value(h, pub, CKA.MODULUS, true)))
      assert.are.same(pack(0, "\1"), pack(lib:get_attribute_value(h, priv, CKA.SIGN)))
      assert.are.same(pack(CKR.ATTRIBUTE_SENSITIVE), pack(lib:get_attribute_value(h, priv, CKA.PRIVATE_EXPONENT)))
      assert.are.same(pack(CKR.ATTRIBUTE_TYPE_INVALID), pack(lib:get_attribute_value(h, pub, CKA.VALUE_BITS)))
    end)

    it("sets attribute values", function()
      assert.are.equal(0, lib:set_attribute_value(h, pub, { [CKA.LABEL] = "renamed" }))
      assert.are.same(pack(0, "renamed"), pack(lib:get_attribute_value(h, pub, CKA.LABEL)))
    end)

    it("signs after a size query, and the signature verifies", function()
      local mech = { mechanism = CKM.SHA256_RSA_PKCS }
      assert.are.same(pack(0, 256), pack(lib:sign_buffer(h, priv, mech, msg, 0)))
      -- the size query left the operation active: the next call ends it and starts again
      local rv, sig = lib:sign_buffer(h, priv, mech, msg, 256)
      assert.are.equal(0, rv)
      assert.are.equal(256, #sig)
      local c = md.sha256()
      c:update(msg)
      local info = "\48\49\48\13\6\9\96\134\72\1\101\3\4\2\1\5\0\4\32" .. c:final()
      assert.are.equal("\0\1" .. string.rep("\255", 256 - 3 - #info) .. "\0" .. info, public_op(sig))
      -- too small a buffer is reported, and the next call still signs
      assert.are.same(pack(CKR.BUFFER_TOO_SMALL), pack(lib:sign_buffer(h, priv, mech, msg, 16)))
      assert.are.same(pack(0, sig), pack(lib:sign_buffer(h, priv, mech, msg, 512)))
      local bad = pack(lib:sign_buffer(h, 0x7FFF, mech, msg, 256)) -- no such key: rv alone
      assert.are.equal(1, bad.n)
      assert.are_not.equal(0, bad[1])
    end)

    it("passes PSS parameters in the platform structure", function()
      local mech = { mechanism = CKM.SHA256_RSA_PKCS_PSS,
                     parameter_decoded = { hashAlg = CKM.SHA256, mgf = 2, sLen = 32 } }
      local rv, sig = lib:sign_buffer(h, priv, mech, msg, 256)
      assert.are.equal(0, rv)
      assert.are.equal("\188", public_op(sig):sub(-1)) -- the PSS trailer
      local bad = lib:sign_buffer(h, priv, { mechanism = CKM.SHA256_RSA_PKCS_PSS }, msg, 256)
      assert.are_not.equal(0, bad)
    end)

    it("enciphers and deciphers, also after a size query", function()
      for _, mech in ipairs({
        { mechanism = CKM.RSA_PKCS },
        { mechanism = CKM.RSA_PKCS_OAEP, parameter_decoded = { hashAlg = CKM.SHA_1, mgf = 1, source = 1 } },
      }) do
        local rv, ct = lib:encrypt_buffer(h, pub, mech, "plain text", 256)
        assert.are.equal(0, rv)
        assert.are.equal(256, #ct)
        local r1, len = lib:decrypt_buffer(h, priv, mech, ct, 0)
        assert.are.equal(0, r1)
        assert.is_true(len >= 10)
        assert.are.same(pack(0, "plain text"), pack(lib:decrypt_buffer(h, priv, mech, ct, 256)))
      end
    end)
  end)

  it("creates, finds at most 256 of, and destroys objects", function()
    local h = session()
    local made = {}
    for i = 1, 300 do
      local rv, o = lib:create_object(h, { [CKA.CLASS] = ulong(CKO.DATA), [CKA.TOKEN] = bool(false),
                                           [CKA.LABEL] = "many", [CKA.VALUE] = tostring(i) })
      assert.are.equal(0, rv)
      made[#made + 1] = o
    end
    local rv, found = lib:find_objects(h, { [CKA.LABEL] = "many" })
    assert.are.equal(0, rv)
    assert.are.equal(256, #found)
    -- the search was ended: another one starts at once
    assert.are.equal(0, (lib:find_objects(h, { [CKA.LABEL] = "many" })))
    for _, o in ipairs(made) do assert.are.equal(0, lib:destroy_object(h, o)) end
    assert.are.same(pack(0, {}), pack(lib:find_objects(h, { [CKA.LABEL] = "many" })))
    assert.are.equal(CKR.OBJECT_HANDLE_INVALID, lib:destroy_object(h, made[1]))
    lib:close_session(h)
  end)

  it("generates a secret key with a widened value length", function()
    local h = session()
    local rv, key = lib:generate_key(h, { mechanism = CKM.AES_KEY_GEN },
      { [CKA.VALUE_LEN] = ulong(32), [CKA.TOKEN] = bool(false), [CKA.ENCRYPT] = bool(true) })
    assert.are.equal(0, rv)
    assert.are.same(pack(0, ulong(32)), pack(lib:get_attribute_value(h, key, CKA.VALUE_LEN)))
    lib:close_session(h)
  end)

  it("changes and resets the user PIN", function()
    local h = session()
    assert.are.equal(0, lib:change_pin(h, PIN, "5678"))
    assert.are.equal(CKR.PIN_INCORRECT, lib:change_pin(h, PIN, "9999"))
    lib:logout(h)
    assert.are.equal(0, lib:login(h, CKU.SO, SO_PIN))
    assert.are.equal(0, lib:reset_pin(h, PIN))
    lib:logout(h)
    assert.are.equal(0, lib:login(h, CKU.USER, PIN))
    lib:close_session(h)
  end)

  it("initialises a token with a blank-padded label", function()
    local _, all = lib:get_slot_list(false)
    local free
    for _, s in ipairs(all) do
      local _, si = lib:get_slot_info(s)
      if not has(si.flags, 0x1) or select(2, lib:get_token_info(s)).label:sub(1, #LABEL) ~= LABEL then free = s end
    end
    assert.is_not_nil(free, "SoftHSM keeps a free slot")
    local long = string.rep("L", 40)
    assert.are.equal(0, lib:init_token(free, SO_PIN, long))
    local _, ti = lib:get_token_info(free)
    assert.are.equal(string.rep("L", 32), ti.label)
  end)

  it("raises for misuse", function()
    local _, h = lib:open_session(slot)
    local ok, err = pcall(lib.open_session, {}, slot)
    assert.is_false(ok)
    assert.matches("bad P11_LIB", err, 1, true)
    assert.has_error(function() lib:open_session(-5) end)
    assert.has_error(function() lib:sign_buffer(h, 1, "not a table", "x") end)
    assert.has_error(function() lib:sign_buffer(h, 1, { parameter = "" }, "x") end)
    assert.has_error(function() lib:find_objects(h, "not a table") end)
    lib:close_session(h)
  end)

  it("shares a module another load initialised, and finalises only its own", function()
    local other = p11wrap.load(MODULE)
    assert.matches("finalize:0%)$", tostring(other))
    -- forcing C_Initialize on an initialised module fails, and must not finalise it
    local ok, err = pcall(p11wrap.load, MODULE, false, true)
    assert.are.same({ false, "error calling C_Initialize()" }, { ok, err })
    other:close(true)
    assert.are.equal(0, (lib:get_slot_list(true)))

    other = p11wrap.load(MODULE)
    lib:close(true) -- this load initialised it: finalised now
    assert.are.same(pack(CKR.CRYPTOKI_NOT_INITIALIZED), pack(other:get_slot_list(true)))
    for _, f in ipairs({ "open_session", "get_slot_list", "login", "find_objects", "sign_buffer" }) do
      assert.has_error(function() lib[f](lib, 1) end, "P11 LIB closed!")
    end
    assert.matches("^P11_LIB%(lib:0x00000000, path:'' func:0x00000000, finalize:0%)$", tostring(lib))
    lib:close(true) -- closing twice is harmless
    other:close(true)

    lib = p11wrap.load(MODULE)
    assert.matches("finalize:1%)$", tostring(lib))
  end)
end)
