-- Writing the Oberthur token's DS application against the simulator behind a private
-- pcscd (reader 0: a card to write on; reader 1: the same kind for the cases that fill
-- its lists). What is written is read back from the card's files (the simulator's dump)
-- and through a new token instance, as a new process would.
local cardutil = require("cardutil")
local oberthur = require("token-cns-oberthur")
local F = require("drivers.oberthur.oberthur_fixture")
local crypto = require("token-cns-oberthur-crypto")

local H, U = cardutil.tohex, cardutil.fromhex
local PIN = "12345"
local TRUE, FALSE = eCK.BBOOL(true), eCK.BBOOL(false)
local P256 = U("06082A8648CE3D030107")
local ED25519 = U("06032B6570")

local oracle, call, attr = F.oracle, F.call, F.attr

-- Logged in as the user unless `login` is false.
local function token(i, cfg, login)
  return F.token(i, cfg, login ~= false and PIN or nil)
end

-- The card's files: path (fids in hex, "/") -> bytes; "#n" records, "!id" key objects.
local function files(i)
  local out = {}
  for line in io.lines(assert(os.getenv("TAVO_BENCH_APDU_LOG_" .. (i or 0))) .. ".files") do
    local k, v = line:match("^(%S+) (%x*)$")
    if k then out[k] = U(v) end
  end
  return out
end

local function apdus(i)
  local f = assert(io.open(assert(os.getenv("TAVO_BENCH_APDU_LOG_" .. (i or 0)))))
  local s = f:read("*a")
  f:close()
  return s
end

local function entry(i, list, n)
  local l = files(i)["3F00/1400/" .. list]
  return H(l:sub(5 * n - 4, 5 * n))
end

local function find(t, template)
  return F.find(t, true, template)
end

local function ulong(c) return eCK.ULONG(c) end

local util = require("oberthur_util")
local function util_parse(kind, bytes)
  assert(bytes, "no such file")
  if kind == "ecc" then return util.parse_ecc_ds_priv_pub_key_attribute_val(bytes) end
  return util["parse_ds_" .. kind .. "_attribute_val"](bytes)
end

local function used(i, list)
  local n = 0
  for e in files(i)["3F00/1400/" .. list]:gmatch("(.)....") do
    if e ~= "\0" then n = n + 1 end
  end
  return n
end

local function cert_of(t)
  return attr(t, find(t, { [CKA.CLASS] = ulong(CKO.CERTIFICATE) })[1], CKA.VALUE)
end

local function rsa_template(bits, label)
  local n, d, e = oracle("rsakey", bits):match("(%x+) (%x+) (%x+)")
  if #e % 2 == 1 then e = "0" .. e end
  return { [CKA.CLASS] = ulong(CKO.PRIVATE_KEY), [CKA.KEY_TYPE] = ulong(CKK.RSA), [CKA.LABEL] = label,
           [CKA.ID] = label, [CKA.MODULUS] = U(n), [CKA.PUBLIC_EXPONENT] = U(e), [CKA.PRIVATE_EXPONENT] = U(d) }
end

local function signs(t, h, modulus)
  local digest = string.rep("\171", 35)
  local rv, sig = call(t, "sign_buffer", h, { mechanism = CKM.RSA_PKCS }, digest, 512)
  assert.are.equal(CKR.OK, rv)
  local block = "\0\1" .. string.rep("\255", #modulus - 3 - #digest) .. "\0" .. digest
  assert.are.equal(H(block), oracle("rsapub", H(modulus), "010001", H(sig)))
end

describe("Oberthur token writing", function()
  it("creates certificates and data objects of every placement, read back after a new process", function()
    local t = token(0)
    local other = token(0)
    cardutil.token_changed_elsewhere(other)
    assert.is_falsy(cardutil.token_changed_elsewhere(other))
    local free = call(t, "get_info").ulFreePublicMemory
    local cert = cert_of(t)
    local rv, hc = call(t, "create_object", { [CKA.CLASS] = ulong(CKO.CERTIFICATE), [CKA.VALUE] = cert,
                                              [CKA.LABEL] = "new cert", [CKA.ID] = "\1\2" })
    assert.are.equal(CKR.OK, rv)
    -- the free memory is read again, and other users learn of the change
    assert.is_true(call(t, "get_info").ulFreePublicMemory < free)
    assert.is_true(cardutil.token_changed_elsewhere(other))
    local rv2, hd = call(t, "create_object", { [CKA.CLASS] = ulong(CKO.DATA), [CKA.LABEL] = "empty" })
    assert.are.equal(CKR.OK, rv2)
    local rv3, hp = call(t, "create_object", { [CKA.CLASS] = ulong(CKO.DATA), [CKA.LABEL] = "secret data",
                                               [CKA.PRIVATE] = TRUE, [CKA.VALUE] = "hidden value" })
    assert.are.equal(CKR.OK, rv3)
    local f = files()
    -- certificate 2002 at public entry 4; data 5002 without a value: one FF byte, infos 0
    assert.are.equal("FF2002" .. string.format("%04X", #cert), entry(0, "4000", 4))
    assert.are.equal("FF50020000", entry(0, "4000", 5))
    assert.are.equal("\255", f["3F00/1400/9001/5002"])
    assert.are.equal("FF6003FFFF", entry(0, "5000", 3))
    assert.are.equal("hidden value", f["3F00/1400/9002/6003"])
    local ca = util_parse("cert", f["3F00/1400/9001/2102"])
    assert.are.same({ "new cert", "\1\2" }, { ca.label, ca.id })
    assert.is_nil(ca.subject)
    assert.are.equal(cert, attr(t, hc, CKA.VALUE))
    assert.are.equal("", attr(t, hd, CKA.VALUE))
    -- the private value file went under secure messaging (the card refuses it in plain)
    assert.is_truthy(apdus():find("\n0CE0", 1, true))

    local t2 = token(0)
    local certs = find(t2, { [CKA.CLASS] = ulong(CKO.CERTIFICATE), [CKA.LABEL] = "new cert" })
    assert.are.equal(1, #certs)
    assert.are.equal(cert, attr(t2, certs[1], CKA.VALUE))
    local d = find(t2, { [CKA.LABEL] = "secret data" })
    assert.are.same({ "hidden value", TRUE }, { attr(t2, d[1], CKA.VALUE), attr(t2, d[1], CKA.PRIVATE) })
    assert.are.equal(1, #find(t2, { [CKA.LABEL] = "empty" }))
    assert.are.same({ CKR.OK }, { call(t, "destroy_object", hp) })
  end)

  it("imports RSA keys that sign, and refuses what does not fit", function()
    local t = token(0)
    local priv = rsa_template(1024, "imported")
    local rv, h = call(t, "create_object", priv)
    assert.are.equal(CKR.OK, rv)
    local n = attr(t, h, CKA.MODULUS)
    assert.are.equal(priv[CKA.MODULUS], n)
    signs(t, h, n)
    local pub = { [CKA.CLASS] = ulong(CKO.PUBLIC_KEY), [CKA.KEY_TYPE] = ulong(CKK.RSA), [CKA.LABEL] = "imported",
                  [CKA.MODULUS] = n, [CKA.PUBLIC_EXPONENT] = "\1\0\1" }
    local rvp, hp = call(t, "create_object", pub)
    assert.are.equal(CKR.OK, rvp)
    local t2 = token(0)
    local k = find(t2, { [CKA.CLASS] = ulong(CKO.PRIVATE_KEY), [CKA.LABEL] = "imported" })
    assert.are.equal(1, #k)
    signs(t2, k[1], n)
    local p = find(t2, { [CKA.CLASS] = ulong(CKO.PUBLIC_KEY), [CKA.LABEL] = "imported" })
    assert.are.same({ n, "\1\0\1" }, { attr(t2, p[1], CKA.MODULUS), attr(t2, p[1], CKA.PUBLIC_EXPONENT) })
    -- 1024 bits only for the CNS key; its entry 2 is taken: no memory, nothing written
    local before = files()["3F00/1400/4000"]
    local cns = { [CKA.CLASS] = ulong(CKO.PUBLIC_KEY), [CKA.KEY_TYPE] = ulong(CKK.RSA), [CKA.ID] = "CNS0",
                  [CKA.MODULUS] = n, [CKA.PUBLIC_EXPONENT] = "\1\0\1" }
    assert.are.same({ CKR.DEVICE_MEMORY }, { call(t, "create_object", cns) })
    assert.are.equal(before, files()["3F00/1400/4000"])
    for _, case in ipairs({
      { { [CKA.MODULUS] = n:sub(2) }, CKR.ATTRIBUTE_VALUE_INVALID },
      { { [CKA.PUBLIC_EXPONENT] = false }, CKR.TEMPLATE_INCOMPLETE },
    }) do
      local tt = {}
      for k2, v in pairs(pub) do tt[k2] = v end
      for k2, v in pairs(case[1]) do tt[k2] = v or nil end
      assert.are.same({ case[2] }, { call(t, "create_object", tt) })
    end
    assert.are.same({ CKR.USER_NOT_LOGGED_IN }, { call(token(0, nil, false), "create_object", pub) })
    -- a DSX key: used by the authentication object, its entry marked FE
    local rvx, hx = call(t, "create_object", rsa_template(1024, "DX#1"))
    assert.are.equal(CKR.OK, rvx)
    local ox = t.attributes[hx]
    assert.are.equal("FE30", entry(0, "5000", ox.slot):sub(1, 4))
    local kid = string.format("%02X", ox.num)
    assert.is_truthy(apdus():find("80E4016E0221" .. kid, 1, true), "the exponent object is erased first")
    assert.are.equal(1, #find(token(0), { [CKA.LABEL] = "DX#1" }))
    assert.are.same({ CKR.OK }, { call(t, "destroy_object", hx) })
    for _, hh in ipairs({ h, hp }) do assert.are.same({ CKR.OK }, { call(t, "destroy_object", hh) }) end
  end)

  it("imports EC, Ed25519 and AES keys into their DFs", function()
    local t = token(0)
    local scalar, point = oracle("eckey", "03"):match("(%x+) (%x+)")
    local rv, h = call(t, "create_object", { [CKA.CLASS] = ulong(CKO.PRIVATE_KEY), [CKA.KEY_TYPE] = ulong(CKK.ECDSA),
                                             [CKA.LABEL] = "ec", [CKA.EC_PARAMS] = P256, [CKA.VALUE] = U(scalar) })
    assert.are.equal(CKR.OK, rv)
    local obj = t.attributes[h]
    local f = files()
    local id = obj.ds_id
    assert.are.equal("7", id:sub(1, 1))
    local df = "3F00/1400/9ECC/"
    assert.are.equal(U("2100" .. scalar), f["3F00/1400/9ECC!39" .. id:sub(3)])
    assert.are.equal("\3", f["3F00/1400/9ECC!38" .. id:sub(3)])
    local a = util_parse("ecc", f[df .. "7" .. (tonumber(id:sub(2, 2), 16) + 1) .. id:sub(3)])
    assert.are.same({ "ec", "\4\65" .. U(point), P256 }, { a.label, a.eccPoint, a.ecParams })
    assert.are.equal("0100", entry(0, "5000", obj.slot):sub(7))
    local listed = token(0)
    local k = find(listed, { [CKA.CLASS] = ulong(CKO.PRIVATE_KEY), [CKA.LABEL] = "ec" })
    assert.are.equal(1, #k)
    assert.are.same({ "\4\65" .. U(point), FALSE }, { attr(listed, k[1], CKA.EC_POINT),
                                                      attr(listed, k[1], CKA.ALWAYS_AUTHENTICATE) })

    local seed = string.rep("\7", 32)
    local pk, sk = sm.crypto_sign_ed25519_seed_keypair(seed)
    local ed = { [CKA.CLASS] = ulong(CKO.PRIVATE_KEY), [CKA.KEY_TYPE] = ulong(CKK.EC_EDWARDS), [CKA.LABEL] = "ed",
                 [CKA.EC_PARAMS] = ED25519 }
    local cases = { { seed, CKR.OK, 256 }, { sk, CKR.OK, 512 }, { seed:sub(2), CKR.ATTRIBUTE_VALUE_INVALID } }
    for _, case in ipairs(cases) do
      ed[CKA.VALUE] = case[1]
      local r, he = call(t, "create_object", ed)
      assert.are.equal(case[2], r)
      if r == CKR.OK then
        local o = t.attributes[he]
        local ff = files()
        assert.are.equal(string.format("%04X", case[3]), entry(0, "5000", o.slot):sub(7))
        local stored = ff["3F00/1400/9ECC/" .. o.ds_id]
        assert.are.equal(sk, crypto._enc_dec_sensitive_data(stored, call(t, "get_info").serialNumber, false))
        local ea = util_parse("ecc", ff["3F00/1400/9ECC/9" .. (tonumber(o.ds_id:sub(2, 2), 16) + 1) .. o.ds_id:sub(3)])
        assert.are.equal("\4\32" .. pk, ea.eccPoint)
      end
    end

    t._mk = string.rep("\90", 32)
    local key = string.rep("\17", 16)
    local rva, ha = call(t, "create_object", { [CKA.CLASS] = ulong(CKO.SECRET_KEY), [CKA.KEY_TYPE] = ulong(CKK.AES),
                                               [CKA.LABEL] = "aes", [CKA.VALUE] = key })
    assert.are.equal(CKR.OK, rva)
    local o = t.attributes[ha]
    local sa = util_parse("secretkey", files()["3F00/1400/9002/D" .. (tonumber(o.ds_id:sub(2, 2), 16) + 1)
                                                .. o.ds_id:sub(3)])
    assert.are.equal(key, require("aes").aes_decrypt_check(t._mk, sa.value, "00000001"))
    assert.are.equal("FFD" .. o.ds_id:sub(2) .. "0010", entry(0, "5000", o.slot))
    for _, case in ipairs({ { string.rep("\1", 15), CKR.ATTRIBUTE_VALUE_INVALID },
                            { nil, CKR.TEMPLATE_INCOMPLETE } }) do
      local aes_t = { [CKA.CLASS] = ulong(CKO.SECRET_KEY), [CKA.KEY_TYPE] = ulong(CKK.AES), [CKA.VALUE] = case[1] }
      assert.are.same({ case[2] }, { call(t, "create_object", aes_t) })
    end
    assert.are.same({ CKR.ATTRIBUTE_VALUE_INVALID },
                    { call(t, "create_object", { [CKA.CLASS] = ulong(CKO.SECRET_KEY),
                                                 [CKA.KEY_TYPE] = ulong(CKK.DES3), [CKA.VALUE] = key }) })
    local rvg, hg = call(t, "generate_key", { mechanism = CKM.AES_KEY_GEN }, { [CKA.VALUE_LEN] = eCK.ULONG(32) })
    assert.are.equal(CKR.OK, rvg)
    assert.are.equal(32, #t.attributes[hg].value)
    assert.are.same({ CKR.ATTRIBUTE_VALUE_INVALID },
                    { call(t, "generate_key", { mechanism = CKM.AES_KEY_GEN }, { [CKA.VALUE_LEN] = eCK.ULONG(20) }) })
    assert.are.same({ CKR.TEMPLATE_INCOMPLETE }, { call(t, "generate_key", { mechanism = CKM.AES_KEY_GEN }, {}) })
    for _, hh in ipairs({ h, ha, hg }) do assert.are.same({ CKR.OK }, { call(t, "destroy_object", hh) }) end
    assert.is_nil(files()["3F00/1400/9ECC!39" .. id:sub(3)])
  end)

  it("refuses templates with empty or wrong-sized values, writing nothing", function()
    local t = token(0)
    local function key(class, kt, more)
      local tpl = { [CKA.CLASS] = ulong(class), [CKA.KEY_TYPE] = ulong(kt), [CKA.LABEL] = "bad" }
      for k, v in pairs(more) do tpl[k] = v end
      return tpl
    end
    local INVALID, INCOMPLETE = CKR.ATTRIBUTE_VALUE_INVALID, CKR.TEMPLATE_INCOMPLETE
    local function mech(m) return { mechanism = m } end
    local cases = {
      { { [CKA.CLASS] = "\3" }, INCOMPLETE },
      { key(CKO.PUBLIC_KEY, CKK.RSA, { [CKA.MODULUS] = "", [CKA.PUBLIC_EXPONENT] = "" }), INVALID },
      { key(CKO.PUBLIC_KEY, CKK.ECDSA, { [CKA.EC_PARAMS] = "", [CKA.EC_POINT] = "" }), INVALID },
      { key(CKO.PUBLIC_KEY, CKK.ECDSA, { [CKA.EC_PARAMS] = P256, [CKA.EC_POINT] = "" }), INVALID },
      { key(CKO.PUBLIC_KEY, CKK.EC_EDWARDS, { [CKA.EC_PARAMS] = ED25519, [CKA.EC_POINT] = "" }), INVALID },
      { key(CKO.PRIVATE_KEY, CKK.ECDSA, { [CKA.EC_PARAMS] = P256, [CKA.VALUE] = "" }), INVALID },
      { key(CKO.PRIVATE_KEY, CKK.ECDSA, { [CKA.EC_PARAMS] = P256, [CKA.VALUE] = "\0" }), INVALID },
      { key(CKO.PRIVATE_KEY, CKK.RSA, { [CKA.MODULUS] = string.rep("\255", 128), [CKA.PUBLIC_EXPONENT] = "\1\0\1",
                                        [CKA.PRIVATE_EXPONENT] = "" }), INVALID },
      { key(CKO.PRIVATE_KEY, CKK.EC_EDWARDS, { [CKA.EC_PARAMS] = ED25519, [CKA.VALUE] = "" }), INVALID },
      { key(CKO.SECRET_KEY, CKK.AES, { [CKA.VALUE] = "short" }), INVALID },
      { key(CKO.SECRET_KEY, CKK.AES, {}), INCOMPLETE },
      { { [CKA.CLASS] = ulong(CKO.CERTIFICATE), [CKA.VALUE] = "" }, INCOMPLETE },
    }
    local function written()
      local f = files()
      f["3F00/1400/9001/CACE"] = nil
      return f
    end
    local before = written()
    for i, c in ipairs(cases) do
      assert.are.same({ c[2] }, { call(t, "create_object", c[1]) }, "case " .. i)
    end
    assert.are.same({ INCOMPLETE }, { call(t, "generate_key", mech(CKM.AES_KEY_GEN), { [CKA.VALUE_LEN] = "" }) })
    assert.are.same({ INVALID }, { call(t, "generate_key", mech(CKM.AES_KEY_GEN), { [CKA.VALUE_LEN] = "\1" }) })
    assert.are.same({ INVALID }, { call(t, "generate_key_pair", mech(CKM.EC_KEY_PAIR_GEN), { [CKA.EC_PARAMS] = "" }, {}) })
    for _, h in ipairs({ 0, 99999, "x" }) do
      assert.are.same({ CKR.OBJECT_HANDLE_INVALID }, { call(t, "destroy_object", h) })
      assert.are.same({ CKR.OBJECT_HANDLE_INVALID }, { call(t, "set_attribute_value", h, { [CKA.LABEL] = "x" }) })
    end
    assert.are.same(before, written())
  end)

  it("generates RSA, EC and Ed25519 pairs, on the card and in software", function()
    local t = token(0)
    local rv, hpub, hpriv = call(t, "generate_key_pair", { mechanism = CKM.RSA_PKCS_KEY_PAIR_GEN },
                                 { [CKA.LABEL] = "gen", [CKA.MODULUS_BITS] = eCK.ULONG(1024) }, { [CKA.LABEL] = "gen" })
    assert.are.equal(CKR.OK, rv)
    local n = attr(t, hpub, CKA.MODULUS)
    assert.are.equal(128, #n)
    signs(t, hpriv, n)
    assert.is_nil(files()["3F00/1400/9002/3200#1"], "the temporary key file is gone")
    local t2 = token(0)
    local k = find(t2, { [CKA.CLASS] = ulong(CKO.PRIVATE_KEY), [CKA.LABEL] = "gen" })
    assert.are.same({ TRUE, n }, { attr(t2, k[1], CKA.LOCAL), attr(t2, k[1], CKA.MODULUS) })
    signs(t2, k[1], n)

    assert.are.same({ CKR.ATTRIBUTE_VALUE_INVALID },
                    { call(t, "generate_key_pair", { mechanism = CKM.RSA_PKCS_KEY_PAIR_GEN },
                           { [CKA.ID] = "CNS0", [CKA.MODULUS_BITS] = eCK.ULONG(2048) }, {}) })
    local rvb, bpub, bpriv = call(t, "generate_key_pair", { mechanism = CKM.RSA_PKCS_KEY_PAIR_GEN },
                                  { [CKA.LABEL] = "big", [CKA.MODULUS_BITS] = eCK.ULONG(2048) }, {})
    assert.are.equal(CKR.OK, rvb)
    local nb = attr(token(0), find(token(0), { [CKA.CLASS] = ulong(CKO.PUBLIC_KEY), [CKA.LABEL] = "big" })[1],
                    CKA.MODULUS)
    assert.are.equal(256, #nb)
    signs(t, bpriv, nb)
    assert.are.same({ CKR.MECHANISM_INVALID },
                    { call(t, "generate_key_pair", { mechanism = CKM.DSA_KEY_PAIR_GEN }, {}, {}) })

    local rve, epub, epriv = call(t, "generate_key_pair", { mechanism = CKM.EC_KEY_PAIR_GEN },
                                  { [CKA.EC_PARAMS] = P256, [CKA.LABEL] = "ecgen" }, { [CKA.LABEL] = "ecgen" })
    assert.are.equal(CKR.OK, rve)
    local o = t.attributes[epriv]
    local f = files()
    local scalar = f["3F00/1400/9ECC!39" .. o.ds_id:sub(3)]
    local curve = require("ecdhlib").get_curve_by_asciioid("1.2.840.10045.3.1.7")
    local point = curve.g:scalar_mult(bignum.create(scalar:sub(3), true)):encode_point(true)
    assert.are.equal("\4\65" .. point, attr(t, epub, CKA.EC_POINT))
    assert.is_nil(f["3F00/1400/9ECC/3200#1"])
    assert.are.same({ CKR.ATTRIBUTE_VALUE_INVALID },
                    { call(t, "generate_key_pair", { mechanism = CKM.EC_KEY_PAIR_GEN },
                           { [CKA.EC_PARAMS] = U("06052B8104000A") }, {}) })

    local rvd, dpub, dpriv = call(t, "generate_key_pair", { mechanism = CKM.EC_EDWARDS_KEY_PAIR_GEN },
                                  { [CKA.EC_PARAMS] = ED25519, [CKA.LABEL] = "edgen" }, {})
    assert.are.equal(CKR.OK, rvd)
    local od = t.attributes[dpriv]
    local sk = crypto._enc_dec_sensitive_data(files()["3F00/1400/9ECC/" .. od.ds_id], call(t, "get_info").serialNumber,
                                            false)
    local pk = attr(t, dpub, CKA.EC_POINT):sub(3)
    assert.are.equal(pk, sk:sub(33))
    local sig = sm.crypto_sign_ed25519_detached("message", sk)
    assert.is_true(sm.crypto_sign_ed25519_verify_detached(sig, "message", pk))
    assert.are.equal("0100", entry(0, "5000", od.slot):sub(7))
    for _, hh in ipairs({ hpub, hpriv, bpub, bpriv, epub, epriv, dpub, dpriv }) do
      assert.are.same({ CKR.OK }, { call(t, "destroy_object", hh) })
    end
  end)

  it("generates a 2048-bit pair in software without the DS options, taking its time", function()
    local t = token(0, { oids = "true" })
    local started = os.time()
    local rv, hpub, hpriv = call(t, "generate_key_pair", { mechanism = CKM.RSA_PKCS_KEY_PAIR_GEN },
                                 { [CKA.LABEL] = "soft", [CKA.MODULUS_BITS] = eCK.ULONG(2048) }, {})
    assert.are.equal(CKR.OK, rv)
    assert.is_true(os.time() - started >= 4)
    local n = attr(t, hpub, CKA.MODULUS)
    assert.are.equal(256, #n)
    signs(t, hpriv, n)
    local t2 = token(0, { oids = "true" })
    local p = find(t2, { [CKA.CLASS] = ulong(CKO.PUBLIC_KEY), [CKA.LABEL] = "soft" })
    assert.are.equal(n, attr(t2, p[1], CKA.MODULUS))
    for _, hh in ipairs({ hpub, hpriv }) do assert.are.same({ CKR.OK }, { call(t, "destroy_object", hh) }) end
  end)

  it("destroys objects from the card and frees their entries", function()
    local t = token(0)
    local rv, h = call(t, "create_object", rsa_template(1024, "to go"))
    assert.are.equal(CKR.OK, rv)
    local o = t.attributes[h]
    local kid = o.num
    assert.are.same({ CKR.OK }, { call(t, "destroy_object", h) })
    local f = files()
    assert.is_nil(f["3F00/1400/9002!21" .. string.format("%02X", kid)])
    assert.is_nil(f["3F00/1400/9002!20" .. string.format("%02X", kid)])
    assert.is_nil(f["3F00/1400/9002/" .. string.format("31%02X", kid)])
    assert.are.equal("00FAFE0000", entry(0, "5000", o.slot))
    assert.is_truthy(apdus():find("80E4016E0221" .. string.format("%02X", kid), 1, true))
    assert.are.same({ CKR.OBJECT_HANDLE_INVALID }, { call(t, "destroy_object", h) })
    assert.are.same({}, find(token(0), { [CKA.LABEL] = "to go" }))
    -- an object that is not destroyable stays
    local rv2, h2 = call(t, "create_object", { [CKA.CLASS] = ulong(CKO.DATA), [CKA.LABEL] = "stays",
                                               [CKA.DESTROYABLE] = FALSE })
    assert.are.equal(CKR.OK, rv2)
    assert.are.same({ CKR.TOKEN_WRITE_PROTECTED }, { call(token(0), "destroy_object",
                                                          find(token(0), { [CKA.LABEL] = "stays" })[1]) })
    -- by identifier (the minidriver's way): every match goes
    for _ = 1, 2 do
      assert.are.equal(CKR.OK, (call(t, "create_object", { [CKA.CLASS] = ulong(CKO.DATA), [CKA.LABEL] = "twice",
                                                          [CKA.APPLICATION] = "by id" })))
    end
    assert.are.equal(CKR.OK, t:_delete_by_id(nil, CKO.DATA, "twice", "by id"))
    assert.are.same({}, find(token(0), { [CKA.LABEL] = "twice" }))
  end)

  it("reports a deletion the card refuses, keeping the object and its entry", function()
    local t = token(0)
    local rv, h = call(t, "create_object", { [CKA.CLASS] = ulong(CKO.DATA), [CKA.LABEL] = "kept",
                                             [CKA.VALUE] = "value" })
    assert.are.equal(CKR.OK, rv)
    local o = t.attributes[h]
    local switch = assert(os.getenv("TAVO_BENCH_APDU_LOG_0")) .. ".nodelete"
    assert(io.open(switch, "w")):close()
    finally(function() os.remove(switch) end)
    assert.are.same({ CKR.FUNCTION_FAILED }, { call(t, "destroy_object", h) })
    assert.are.equal("kept", attr(t, h, CKA.LABEL))
    assert.are.equal("FF" .. o.ds_id, entry(0, "4000", o.slot):sub(1, 6))
    assert.is_truthy(files()["3F00/1400/9001/" .. o.ds_id])
    os.remove(switch)
    assert.are.same({ CKR.OK }, { call(t, "destroy_object", h) })
    assert.is_nil(files()["3F00/1400/9001/" .. o.ds_id])
  end)

  it("writes attribute changes to the card, refusing attributes not of the class", function()
    local t = token(0)
    local rv, h = call(t, "create_object", { [CKA.CLASS] = ulong(CKO.CERTIFICATE), [CKA.VALUE] = cert_of(t),
                                             [CKA.LABEL] = "to trust" })
    assert.are.equal(CKR.OK, rv)
    local o = t.attributes[h]
    assert.are.same({ CKR.OK }, { call(t, "set_attribute_value", h, { [CKA.TRUSTED] = TRUE, [CKA.ID] = "\9" }) })
    local a = util_parse("cert", files()["3F00/1400/9001/21" .. o.ds_id:sub(3)])
    assert.are.equal(2, math.floor(a.flags / 2) % 2 * 2)
    assert.are.equal("\9", a.id)
    assert.are.same({ CKR.ATTRIBUTE_TYPE_INVALID }, { call(t, "set_attribute_value", h, { [CKA.VALUE] = "x" }) })
    local t2 = token(0)
    local c = find(t2, { [CKA.LABEL] = "to trust" })
    assert.are.same({ TRUE, "\9" }, { attr(t2, c[1], CKA.TRUSTED), attr(t2, c[1], CKA.ID) })

    local rvd, hd = call(t, "create_object", { [CKA.CLASS] = ulong(CKO.DATA), [CKA.LABEL] = "old", [CKA.VALUE] = "v1" })
    assert.are.equal(CKR.OK, rvd)
    assert.are.same({ CKR.OK },
                    { call(t, "set_attribute_value", hd, { [CKA.LABEL] = "new", [CKA.VALUE] = "value 2" }) })
    local t3 = token(0)
    local d = find(t3, { [CKA.LABEL] = "new" })
    assert.are.equal(1, #d)
    assert.are.equal("value 2", attr(t3, d[1], CKA.VALUE))
    local rvk, hk = call(t, "create_object", rsa_template(1024, "relabel"))
    assert.are.equal(CKR.OK, rvk)
    assert.are.same({ CKR.OK }, { call(t, "set_attribute_value", hk, { [CKA.LABEL] = "relabelled" }) })
    local k = find(token(0), { [CKA.LABEL] = "relabelled" })
    assert.are.equal(1, #k)
    assert.are.same({ CKR.ATTRIBUTE_TYPE_INVALID }, { call(t, "set_attribute_value", hk, { [CKA.MODULUS] = "x" }) })
    for _, hh in ipairs({ h, hd, hk }) do assert.are.same({ CKR.OK }, { call(t, "destroy_object", hh) }) end
  end)

  it("replaces the CNS application's objects in their fixed files and entries", function()
    local t = token(2)
    local function one(template)
      local h = find(t, template)
      assert.are.equal(1, #h)
      return h[1]
    end
    local cert = cert_of(t)
    assert.are.same({ CKR.ATTRIBUTE_VALUE_INVALID },
                    { call(t, "generate_key_pair", { mechanism = CKM.RSA_PKCS_KEY_PAIR_GEN },
                           { [CKA.ID] = "CNS0", [CKA.MODULUS_BITS] = eCK.ULONG(2048) }, {}) })
    assert.are.same({ CKR.OK }, { call(t, "destroy_object", one({ [CKA.LABEL] = "CNS certificate" })) })
    assert.are.equal(string.rep("\0", 16), files(2)["3F00/1100/1101"]:sub(1, 16))
    assert.are.equal("00FAFE0000", entry(2, "4000", 3))
    local rv = call(t, "create_object", { [CKA.CLASS] = ulong(CKO.CERTIFICATE), [CKA.ID] = "CNS0",
                                          [CKA.LABEL] = "new CNS certificate", [CKA.VALUE] = cert })
    assert.are.equal(CKR.OK, rv)
    assert.are.equal(cert, files(2)["3F00/1100/1101"]:sub(1, #cert))
    assert.are.equal("FF2001" .. string.format("%04X", #cert), entry(2, "4000", 3))

    assert.are.same({ CKR.OK }, { call(t, "destroy_object", one({ [CKA.CLASS] = ulong(CKO.PUBLIC_KEY) })) })
    assert.are.same({ "\16\0", "\17\0" }, { files(2)["3F00/3F01#1"], files(2)["3F00/3F01#2"] })
    assert.are.same({ CKR.OK }, { call(t, "destroy_object", one({ [CKA.CLASS] = ulong(CKO.PRIVATE_KEY) })) })
    assert.is_nil(files(2)["3F00/1400/9002/3101"])
    local rvg, hpub, hpriv = call(t, "generate_key_pair", { mechanism = CKM.RSA_PKCS_KEY_PAIR_GEN },
                                  { [CKA.ID] = "CNS0", [CKA.LABEL] = "CNS key" }, { [CKA.LABEL] = "CNS key" })
    assert.are.equal(CKR.OK, rvg)
    assert.are.same({ "FF30010400", "FF10010400" }, { entry(2, "5000", 1), entry(2, "4000", 2) })
    local n = attr(t, hpub, CKA.MODULUS)
    assert.are.equal("\16\130\129\0" .. n, files(2)["3F00/3F01#1"])
    signs(t, hpriv, n)
    local t2 = token(2)
    signs(t2, find(t2, { [CKA.CLASS] = ulong(CKO.PRIVATE_KEY), [CKA.LABEL] = "CNS key" })[1], n)
    -- an imported CNS key goes into key 01 and the records of 3F01
    assert.are.same({ CKR.OK }, { call(t, "destroy_object", hpriv) })
    assert.are.same({ CKR.OK }, { call(t, "destroy_object", hpub) })
    local priv = rsa_template(1024, "CNS0")
    local rvi, hi = call(t, "create_object", priv)
    assert.are.equal(CKR.OK, rvi)
    signs(t, hi, priv[CKA.MODULUS])
    local pubt = { [CKA.CLASS] = ulong(CKO.PUBLIC_KEY), [CKA.KEY_TYPE] = ulong(CKK.RSA), [CKA.ID] = "CNS0",
                   [CKA.MODULUS] = priv[CKA.MODULUS], [CKA.PUBLIC_EXPONENT] = priv[CKA.PUBLIC_EXPONENT] }
    assert.are.equal(CKR.OK, (call(t, "create_object", pubt)))
    assert.are.equal("\16\130\129\0" .. priv[CKA.MODULUS], files(2)["3F00/3F01#1"])
    assert.are.equal("\17\5\4\0\1\0\1", files(2)["3F00/3F01#2"])

    assert.are.same({ CKR.OK }, { call(t, "destroy_object", one({ [CKA.LABEL] = "Personal data" })) })
    assert.are.equal(string.rep("\0", 400), files(2)["3F00/1100/1102"])
    assert.are.equal(CKR.OK, (call(t, "create_object", { [CKA.CLASS] = ulong(CKO.DATA), [CKA.LABEL] = "PDATA",
                                                        [CKA.VALUE] = "0000500A08NEW CNS" })))
    assert.are.equal("0000500A08NEW CNS", files(2)["3F00/1100/1102"]:sub(1, 17))
    assert.are.equal("FF5001FFFF", entry(2, "4000", 1))
    assert.are.equal("PDATA", util_parse("data", files(2)["3F00/1400/9001/5101"]).label)
  end)

  it("writes the PIN policy for the SO only, with the PIN object's new retry count", function()
    local t = token(2)
    local policy = { [CKA.CLASS] = ulong(oberthur.class.CKO_PIN_POLICY), [CKA.VALUE] = "\6\8\0\2\5\0\0\0\0\0" }
    assert.are.same({ CKR.USER_TYPE_INVALID }, { call(t, "create_object", policy) })
    local so = token(2, nil, false)
    assert.are.equal(CKR.OK, call(so, "verify_pin", "87654321", CKU.SO))
    assert.are.same({ CKR.OK, 1 }, { call(so, "create_object", policy) })
    assert.are.equal(policy[CKA.VALUE], files(2)["3F00/1400/9001/FFF0"])
    assert.are.equal(40, #files(2)["3F00/1400/9001/FFF1"])
    assert.are.equal("\5\5", files(2)["3F00!PIN10"])
    assert.are.same({ CKR.OK, 0 }, { call(so, "create_object", { [CKA.CLASS] = policy[CKA.CLASS],
                                                                 [CKA.VALUE] = string.rep("\0", 10) }) })
    assert.is_nil(files(2)["3F00/1400/9001/FFF0"])
  end)

  it("places keys by the number table and undoes a pair whose public half has no room", function()
    local t = token(1)
    local hc = t.cns_hcard
    -- private entries 3-12: RSA keys 2-6 and EC keys 7-11 (the shared numbers of DS keys)
    local list = ""
    for n = 2, 11 do list = list .. string.char(0xFF, n <= 6 and 0x30 or 0x70, n, 4, 0) end
    hc:select("\63\0\20\0\80\0")
    hc:update_binary(10, list)
    t = token(1)
    assert.are.same({ CKR.DEVICE_MEMORY }, { call(t, "create_object", rsa_template(1024, "DS full")) })
    local rv, h = call(t, "create_object", rsa_template(1024, "other"))
    assert.are.equal(CKR.OK, rv)
    assert.are.equal(12, t.attributes[h].num)
    -- the personal data's entry 1 is taken
    assert.are.same({ CKR.FUNCTION_FAILED }, { call(t, "create_object", { [CKA.CLASS] = ulong(CKO.DATA),
                                                                         [CKA.LABEL] = "PDATA" }) })
    -- public list full: the generated private key is removed again
    local pub = ""
    for i = 4, 20 do pub = pub .. string.char(0xFF, 0x50, i + 10, 0, 0) end
    hc:select("\63\0\20\0\64\0")
    hc:update_binary(15, pub)
    t = token(1)
    local before = used(1, "5000")
    assert.are.same({ CKR.DEVICE_MEMORY }, { call(t, "generate_key_pair", { mechanism = CKM.RSA_PKCS_KEY_PAIR_GEN },
                                                  { [CKA.LABEL] = "no room" }, {}) })
    assert.are.equal(before, used(1, "5000"))
    assert.are.same({}, find(token(1), { [CKA.LABEL] = "no room" }))
  end)
end)
