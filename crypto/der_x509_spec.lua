-- der script module: OIDs, INTEGERs, BER splitting and X.509 parsing of
-- certificates made here with openssl, checked field by field against
-- python3-cryptography; zlib certificate compression with the shipped dictionary.
local der = require("der")
local zlib = require("zlib")
local hex = require("hex")
local H, X = hex.hexf, hex.hexify

local ORACLE = "python3 tests/fixtures/scriptcrypto_oracle.py "

local function read(path)
  local f = assert(io.open(path, "rb"))
  local s = f:read("*a")
  f:close()
  return s
end

local function oracle(path)
  local f = assert(io.popen(ORACLE .. "cert " .. path))
  local out = f:read("*a")
  f:close()
  return assert(loadstring(out), out)()
end

-- Makes a self-signed certificate; returns its DER bytes and the path.
local function make_cert(dir, name, key, extra)
  local path = dir .. "/" .. name .. ".der"
  local cmd = "openssl req -x509 -nodes -newkey " .. key .. " -keyout " .. dir .. "/" .. name .. ".key"
              .. " -outform DER -out " .. path .. " -days 30 -set_serial 0x0123456789 -subj '/C=XX/O=Tavo/CN="
              .. name .. "' " .. (extra or "") .. " 2>/dev/null"
  assert(os.execute(cmd) == 0, cmd)
  return read(path), path
end

describe("der module", function()
  local dir = os.tmpname()
  os.remove(dir)
  assert(os.execute("mkdir -p " .. dir) == 0)
  local certs = {
    rsa = { make_cert(dir, "rsa", "rsa:2048",
                      "-addext 'basicConstraints=critical,CA:TRUE,pathlen:0' -addext 'keyUsage=critical,keyCertSign'") },
    ec = { make_cert(dir, "ec", "ec -pkeyopt ec_paramgen_curve:P-256", "-addext 'extendedKeyUsage=clientAuth'") },
  }
  teardown(function() os.execute("rm -rf " .. dir) end)

  it("encodes and decodes OIDs and INTEGERs", function()
    assert.are.equal("06092A864886F70D010101", X(der.derEncodeOID("1.2.840.113549.1.1.1")))
    local text, parts = der.decodeOID(H("2A864886F70D010101"))
    assert.are.equal("1.2.840.113549.1.1.1", text)
    assert.are.same({ 1, 2, 840, 113549, 1, 1, 1 }, parts)
    assert.are.equal("2A8100", X(der.encodeOID("1.2.128")))
    assert.are.equal("1.3.132.0.35", der.der_oid_to_ascii_oid(H("06052B81040023")))
    assert.is_nil(der.der_oid_to_ascii_oid(H("04052B81040023")))
    local ints = {
      { 0x80, "02020080" }, { 0, "020100" }, { "0x00FF", "020200FF" }, { "0x7F", "02017F" },
      { "\0\0\1", "020101" }, { "\128", "02020080" }, { bignum.create(65537), "0203010001" }, { "", "020100" },
    }
    for _, c in ipairs(ints) do assert.are.equal(c[2], X(der.derEncodeINTEGER(c[1])), tostring(c[1])) end
    assert.are.equal(161, der.CONTEXT(1))
    assert.are.equal(131, der.CONTEXT_SPECIFIC(3))
    assert.are.equal(65, der.APPLICATION(1))
    assert.are.equal(48, der.SEQUENCE)
  end)

  it("splits BER elements by tag", function()
    local t = der.parse_tlv_ber(H("5F200241429F100100"))
    assert.are.equal("4142", X(t[0x5F20]))
    assert.are.equal("0100", X(t[0x9F]))
    t = der.parse_tlv_ber(H("BFA00502AABB" .. "7F498200020102" .. "0101EE" .. "0102FF"))
    assert.are.equal("AABB", X(t[0xBFA005]))
    assert.are.equal("0102", X(t[0x7F49]))
    assert.are.equal("FF", X(t[0x01]))   -- a later equal tag replaces the earlier
  end)

  for _, kind in ipairs({ "rsa", "ec" }) do
    it("parses a " .. kind .. " certificate as python3-cryptography reads it", function()
      local cert, path = certs[kind][1], certs[kind][2]
      local want = oracle(path)
      local c = der.parse_x509cer(cert)
      assert.are.equal("02", X(c.version))
      assert.are.equal("0123456789", X(c.serialNumber))
      assert.are.equal(want.serial, X(c.serialNumber))
      assert.are.equal(want.issuer, X(c.issuer))
      assert.are.equal(want.subject, X(c.subject))
      assert.are.equal(want.spki, X(c.subjectPublicKeyInfo))
      assert.are.equal(X(der.build(der.SEQUENCE, c.signatureAlgorithm)), X(c.signature))
      assert.are.equal(want.sigalg, (der.decodeOID(der.parse(c.signatureAlgorithm)[1].value)))
      assert.are.equal("00" .. want.signature, X(c.signatureValue))
      assert.are.equal(#want.extensions, #c.extensions)
      for i, e in ipairs(want.extensions) do
        assert.are.equal(e.oid, c.extensions[i].oidstr)
        assert.are.equal(e.critical, c.extensions[i].critical)
        assert.are.equal(e.value, X(c.extensions[i].value))
        assert.are.equal(X(der.encodeOID(e.oid)), X(c.extensions[i].oid))
      end
      assert.is_true(der.parse(c.validity)[1].tag == der.SEQUENCE)
      if kind == "rsa" then
        assert.are.equal(want.modulus, X(c.modulus))
        assert.are.equal(want.pubexp, X(c.pubexp))
        assert.are.equal(der.rsaEncryptionOid, c.publicKey.keyTypeOid)
        assert.are.equal("", c.publicKey.keyParamsOid)
        assert.are.equal("0500", X(c.publicKey.keyParamsOidDer))
        assert.are.same({ ca = true, path = 0 }, c.basicConstraints)
        local m, e = der.parseRSASubjectPublicKeyInfo(c.subjectPublicKeyInfo)
        assert.are.equal(c.modulus, m)
        assert.are.equal(c.pubexp, e)
      else
        assert.are.equal(want.point, X(c.eccPoint))
        assert.are.equal(der.ecPublicKeyOid, c.publicKey.keyTypeOid)
        assert.are.equal("1.2.840.10045.3.1.7", c.publicKey.keyParamsOid)
        assert.are.equal("06082A8648CE3D030107", X(c.eccParams))
        assert.are.same({ ca = true }, c.basicConstraints)   -- openssl's default, without a path length
        assert.has.error(function() der.parseRSASubjectPublicKeyInfo(c.subjectPublicKeyInfo) end)
      end
    end)
  end

  it("reads a certificate without version and extensions as v1", function()
    -- Rebuilt from the RSA certificate: the tbsCertificate without [0] and [3].
    local outer = der.parse(der.parse(certs.rsa[1])[1].value)
    local fields = der.parse(outer[1].value)
    local parts = {}
    for i = 2, 7 do parts[#parts + 1] = der.build(fields[i].tag, fields[i].value) end
    local v1 = der.build(der.SEQUENCE, der.build(der.SEQUENCE, table.concat(parts)),
                         der.build(outer[2].tag, outer[2].value), der.build(outer[3].tag, outer[3].value))
    local c = der.parse_x509cer(v1)
    assert.are.equal("00", X(c.version))
    assert.is_nil(c.extensions)
    assert.is_nil(c.basicConstraints)
    assert.are.equal("0123456789", X(c.serialNumber))
  end)

  it("refuses what is not a certificate", function()
    local cert = certs.rsa[1]
    local cases = {
      { "wrapped in an OCTET STRING", der.build(der.STRING, cert) },
      { "empty", "" },
      { "cut short", cert:sub(1, 200) },
      { "tbsCertificate only", der.build(der.SEQUENCE, der.build(der.SEQUENCE, "")) },
    }
    for _, c in ipairs(cases) do
      local ok, err = pcall(der.parse_x509cer, c[2])
      assert.is_false(ok, c[1])
      assert.matches("X509 certificate parse error", err, 1, true)
    end
  end)
end)

describe("zlib", function()
  it("ships the dictionary of crypto/data", function()
    local dict = read("crypto/data/certdict.bin")
    assert.are.equal(dict, zlib.compression_dictionary)
    assert.are.equal(dict:sub(16) .. dict:sub(1, 15), zlib.compression_dictionary2)
  end)

  it("round-trips certificates with and without the dictionary", function()
    local dir = os.tmpname()
    os.remove(dir)
    os.execute("mkdir -p " .. dir)
    local cert = make_cert(dir, "z", "rsa:2048", "-addext 'basicConstraints=critical,CA:TRUE'")
    os.execute("rm -rf " .. dir)
    local plain = zlib.compress(cert)
    assert.are.equal(cert, zlib.decompress(plain))
    local z = zlib.compresscer(cert)
    assert.are.equal("5A82", X(z:sub(1, 2)))
    assert.are.equal(#z - 4, z:byte(3) * 256 + z:byte(4))
    assert.are.equal(cert, zlib.decompresscer(z))
    assert.is_true(#z - 4 < #plain, "the dictionary should help")
    local z2 = zlib.compresscer2(cert)
    assert.are.equal("7A82", X(z2:sub(1, 2)))
    assert.are.equal(cert, zlib.decompresscer2(z2))
    -- The stored form ends with the Adler-32 of the certificate.
    assert.are.equal(string.format("%08X", compression.adler32(cert)), X(z:sub(-4)))
    assert.is_nil(zlib.decompress(z:sub(5), false))   -- needs its dictionary
    assert.is_nil(zlib.decompress2(z:sub(5), true))   -- and not the other one
    assert.are.equal(cert, zlib.decompress2(zlib.compress2(cert, true), true))
  end)

  it("refuses a dictionary of another length or checksum on every first use", function()
    local src = read("crypto/zlib.lua")
    local len = tonumber(src:match("local DICT_LEN = (%d+)"))
    local uses = {
      function(z) return z.compression_dictionary end,
      function(z) return z.compression_dictionary2 end,
      function(z) return z.compress("data", true) end,
      function(z) return z.decompresscer2("\122\130\0\0data") end,
    }
    for _, edit in ipairs({ { "local DICT_LEN = %d+", "local DICT_LEN = " .. (len + 1), "wrong length" },
                            { "local DICT_ADLER = 0x%x+", "local DICT_ADLER = 0x12345678", "corrupted" },
                            { "local DICT2_ADLER = 0x%x+", "local DICT2_ADLER = 0x12345678", "corrupted" } }) do
      local chunk = assert(loadstring((src:gsub(edit[1], edit[2])), "=zlib"))
      for i, use in ipairs(uses) do
        local z = chunk()
        for _ = 1, 2 do  -- a failed unpack is not remembered as done
          local ok, err = pcall(use, z)
          assert.is_false(ok, edit[3] .. " " .. i)
          assert.matches(edit[3], err)
        end
      end
    end
  end)

  it("unpacks the same dictionaries whichever use comes first", function()
    local chunk = assert(loadstring(read("crypto/zlib.lua"), "=zlib"))
    local cert = zlib.compression_dictionary:sub(100, 900)
    local z = chunk()
    assert.are.equal(cert, z.decompresscer2(zlib.compresscer2(cert)))
    assert.are.equal(zlib.compression_dictionary, z.compression_dictionary)
    z = chunk()
    assert.are.equal(zlib.compression_dictionary2, z.compression_dictionary2)
    assert.are.equal(zlib.compresscer(cert), z.compresscer(cert))
  end)
end)
