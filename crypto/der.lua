-- der: tag constants, OIDs, INTEGER encoding, a BER splitter and X.509
-- certificate and public-key parsers, added to the native der table.
local der, bignum = der, bignum
local string_byte, string_char = string.byte, string.char
local floor = math.floor

local function trace(...)
  if log and log.output then log.output(...) end
end

der.CLASS_APPLICATION = 64
der.CLASS_CONTEXTSPECIFIC = 128
der.CLASS_PRIVATE = 192
der.CONSTRUCTED = 32
der.BOOLEAN = 1
der.INTEGER = 2
der.BIT_STRING = 3
der.STRING = 4
der.NULL = 5
der.OID = 6
der.ENUMERATED = 10
der.UTF8STRING = 12
der.NUMERICSTRING = 18
der.PRINTABLESTRING = 19
der.UTCTIME = 23
der.GENERALIZEDTIME = 24
der.SEQUENCE = 48
der.SET = 49
der.ecPublicKeyOid = "1.2.840.10045.2.1"
der.rsaEncryptionOid = "1.2.840.113549.1.1.1"

function der.CONTEXT_SPECIFIC(x) return 128 + x end
function der.CONTEXT(x) return 160 + x end
function der.APPLICATION(x) return 64 + x end

function der.decodeOID(contents)
  local b = string_byte(contents, 1)
  if b == nil then return "", {} end
  local parts = { floor(b / 40), b % 40 }
  local v = 0
  for i = 2, #contents do
    local c = string_byte(contents, i)
    v = v * 128 + c % 128
    if c < 128 then
      parts[#parts + 1] = v
      v = 0
    end
  end
  return table.concat(parts, "."), parts
end

function der.der_oid_to_ascii_oid(oid_der)
  local ok, objs = pcall(der.parse, oid_der, true)
  if not ok or #objs ~= 1 or objs[1].tag ~= der.OID then
    trace("der.der_oid_to_ascii_oid(): format invalid?")
    return nil
  end
  return (der.decodeOID(objs[1].value))
end

local function base128(v)
  local bytes = { string_char(v % 128) }
  v = floor(v / 128)
  while v > 0 do
    table.insert(bytes, 1, string_char(128 + v % 128))
    v = floor(v / 128)
  end
  return table.concat(bytes)
end

function der.encodeOID(text)
  local parts = {}
  for c in tostring(text):gmatch("[^.]+") do
    local n = tonumber(c)
    assert(n and n >= 0 and n == floor(n), "encodeOID(): bad component: " .. c)
    parts[#parts + 1] = n
  end
  assert(#parts >= 2, "encodeOID(): an OID needs two components")
  local out = { base128(40 * parts[1] + parts[2]) }
  for i = 3, #parts do out[#out + 1] = base128(parts[i]) end
  return table.concat(out)
end

function der.derEncodeOID(text)
  return der.build(der.OID, der.encodeOID(text))
end

function der.derEncodeINTEGER(value)
  local bytes
  if type(value) == "string" and value:sub(1, 2) == "0x" then
    bytes = bignum.add(bignum.create(value), "", true)
  elseif type(value) == "string" then
    bytes = value
  else
    bytes = bignum.add(type(value) == "number" and bignum.create(value) or value, "", true)
  end
  bytes = bytes:gsub("^%z+", "")
  if bytes == "" then bytes = "\0" end
  if string_byte(bytes, 1) >= 128 then bytes = "\0" .. bytes end
  return der.build(der.INTEGER, bytes)
end

-- One level of BER elements by tag number: BF starts a three-byte tag, 5F, 7F
-- and DF two-byte ones; a value running past the end is cut there.
function der.parse_tlv_ber(data)
  local out, p, n = {}, 1, #data
  while p <= n do
    local t = string_byte(data, p)
    local tlen = (t == 0xBF) and 3 or ((t == 0x5F or t == 0x7F or t == 0xDF) and 2 or 1)
    local tag = 0
    for i = p, p + tlen - 1 do tag = tag * 256 + (string_byte(data, i) or 0) end
    p = p + tlen
    local l = string_byte(data, p)
    if l == nil then break end
    p = p + 1
    if l >= 128 then
      local k = l % 16
      l = 0
      for i = p, p + k - 1 do l = l * 256 + (string_byte(data, i) or 0) end
      p = p + k
    end
    out[tag] = data:sub(p, p + l - 1)
    p = p + l
  end
  return out
end

local function element(o)
  return der.build(o.tag, o.value)
end

function der.parseSubjectPublicKeyInfo(spki_der)
  local top = der.parse(spki_der, true)
  assert(#top >= 1 and top[1].tag == der.SEQUENCE, "SubjectPublicKeyInfo: not a SEQUENCE")
  local parts = der.parse(top[1].value, true)
  assert(#parts == 2 and parts[1].tag == der.SEQUENCE and parts[2].tag == der.BIT_STRING,
         "SubjectPublicKeyInfo: bad structure")
  local alg = der.parse(parts[1].value, true)
  assert(#alg >= 1 and alg[1].tag == der.OID, "SubjectPublicKeyInfo: bad algorithm")
  local bits = parts[2].value
  assert(string_byte(bits, 1) == 0, "SubjectPublicKeyInfo: unused bits in the key")
  local key = { keyTypeOid = (der.decodeOID(alg[1].value)), keyParamsOid = "", keyParamsOidDer = "" }
  if alg[2] then
    key.keyParamsOidDer = element(alg[2])
    if alg[2].tag ~= der.NULL then key.keyParamsOid = (der.decodeOID(alg[2].value)) end
  end
  if key.keyTypeOid == der.ecPublicKeyOid then
    key.eccPoint = bits:sub(2)
  else
    local seq = der.parse(bits:sub(2), true)
    assert(#seq == 1 and seq[1].tag == der.SEQUENCE, "SubjectPublicKeyInfo: bad RSA key")
    local ints = der.parse(seq[1].value, true)
    assert(#ints == 2 and ints[1].tag == der.INTEGER and ints[2].tag == der.INTEGER,
           "SubjectPublicKeyInfo: bad RSA key")
    key.modulus = ints[1].value:gsub("^%z+", "")
    key.pubexp = ints[2].value:gsub("^%z+", "")
  end
  return key
end

function der.parseRSASubjectPublicKeyInfo(spki_der)
  local key = der.parseSubjectPublicKeyInfo(spki_der)
  assert(key.modulus, "parseRSASubjectPublicKeyInfo(): not an RSA key")
  return key.modulus, key.pubexp
end

local function parse_extensions(cert, list)
  local exts = der.parse(list, true)
  assert(#exts == 1 and exts[1].tag == der.SEQUENCE, "extensions: not a SEQUENCE")
  cert.extensions = {}
  for _, e in ipairs(der.parse(exts[1].value, true)) do
    assert(e.tag == der.SEQUENCE, "extension: not a SEQUENCE")
    local f = der.parse(e.value, true)
    assert(f[1] and f[1].tag == der.OID, "extension: no OID")
    local ext = { oid = f[1].value, critical = false }
    ext.oidstr, ext.oidseq = der.decodeOID(f[1].value)
    local v = f[2]
    if v and v.tag == der.BOOLEAN then
      ext.critical = v.value ~= "\0"
      v = f[3]
    end
    assert(v and v.tag == der.STRING, "extension: no OCTET STRING")
    ext.value = v.value
    cert.extensions[#cert.extensions + 1] = ext
  end
end

local function parse_basic_constraints(cert)
  for _, ext in ipairs(cert.extensions or {}) do
    if ext.oidstr == "2.5.29.19" then
      local seq = der.parse(ext.value, true)
      assert(#seq == 1 and seq[1].tag == der.SEQUENCE, "basicConstraints: not a SEQUENCE")
      local f = der.parse(seq[1].value, true)
      local bc = { ca = false }
      local i = 1
      if f[1] and f[1].tag == der.BOOLEAN then
        bc.ca = f[1].value == "\255"
        i = 2
      end
      if f[i] then bc.path = string_byte(f[i].value, 1) end
      cert.basicConstraints = bc
    end
  end
end

local function cert_error()
  error("X509 certificate parse error", 3)
end

local function parse_strict(data)
  local ok, objs = pcall(der.parse, data, true)
  if not ok then cert_error() end
  return objs
end

function der.parse_x509cer(cert_der)
  local top = parse_strict(cert_der)
  if #top < 1 or top[1].tag ~= der.SEQUENCE then cert_error() end
  local outer = parse_strict(top[1].value)
  if #outer ~= 3 or outer[1].tag ~= der.SEQUENCE or outer[2].tag ~= der.SEQUENCE
      or outer[3].tag ~= der.BIT_STRING then
    cert_error()
  end
  local tbs = parse_strict(outer[1].value)
  if #tbs < 6 or #tbs > 10 then cert_error() end
  local cert = {}
  -- A certificate without the version field is v1, whose INTEGER value is 0.
  cert.version = "\0"
  if tbs[1].tag == 0xA0 then
    local v = parse_strict(tbs[1].value)
    if #v ~= 1 or v[1].tag ~= der.INTEGER then cert_error() end
    cert.version = v[1].value
    table.remove(tbs, 1)
  end
  if #tbs < 6 or tbs[1].tag ~= der.INTEGER then cert_error() end
  for i = 2, 6 do
    if tbs[i].tag ~= der.SEQUENCE then cert_error() end
  end
  cert.serialNumber = tbs[1].value
  cert.signature = element(tbs[2])
  cert.issuer = element(tbs[3])
  cert.validity = element(tbs[4])
  cert.subject = element(tbs[5])
  cert.subjectPublicKeyInfo = element(tbs[6])
  for i = 7, #tbs do
    if tbs[i].tag == 0xA3 then
      local ok, err = pcall(parse_extensions, cert, tbs[i].value)
      if not ok then trace("der.parse_x509cer(): error parsing extensions:", err) end
      ok, err = pcall(parse_basic_constraints, cert)
      if not ok then trace("der.parse_x509cer(): error parsing basicConstraints:", err) end
    end
  end
  cert.signatureAlgorithm = outer[2].value
  cert.signatureValue = outer[3].value
  local ok, key = pcall(der.parseSubjectPublicKeyInfo, cert.subjectPublicKeyInfo)
  if ok then
    cert.publicKey = key
    if key.modulus then
      cert.modulus, cert.pubexp = key.modulus, key.pubexp
    else
      cert.eccPoint, cert.eccParams = key.eccPoint, key.keyParamsOidDer
    end
  end
  return cert
end

return der
