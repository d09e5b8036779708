-- token-ts-p11: the full-PKCS#11 file system of the InCard/TS token driver, read side:
-- the main file's tables, the file identifiers of objects, attribute files, the two
-- layouts of main attribute files, the listing and the lazy readers of its objects.
local TS = require("token-ts-class")
local cardutil = require("cardutil")
local p11objects = require("token-p11-objects")

local H, U = cardutil.tohex, cardutil.fromhex
local num, u16 = cardutil.num, cardutil.u16
local byte, char, format = string.byte, string.char, string.format
local logline = TS.logline

local TRUE, FALSE = eCK.BBOOL(true), eCK.BBOOL(false)

local P11 = {
  PUB = 0, PRIV = 1, CERT = 2, SECRET = 3, DATA = 4, ECPRIV = 6, ECPUB = 7,
  MAIN = 0, LABEL = 1, ID = 2, SUBJECT = 3, ISSUER = 4, SERIAL = 5, MODULUS = 6, EXPONENT = 7,
  VALUE = 8, APPLICATION = 9, OBJECT_ID = 10,
}
TS.P11 = P11

-- Flags of version-2 main attribute files (big-endian) and what readers take per kind.
local F2 = { MODIFIABLE = 0x0001, TRUSTED = 0x0002, LOCAL = 0x0004, ENCRYPT = 0x0008, DECRYPT = 0x0010,
             SIGN = 0x0020, VERIFY = 0x0040, SIGN_RECOVER = 0x0080, VERIFY_RECOVER = 0x0100, WRAP = 0x0200,
             UNWRAP = 0x0400, ALWAYS_AUTHENTICATE = 0x0800, DERIVE = 0x1000, COPYABLE = 0x2000 }
local READ2 = {
  [P11.DATA] = { "MODIFIABLE" },
  [P11.CERT] = { "MODIFIABLE", "TRUSTED", "ALWAYS_AUTHENTICATE" },
  [P11.PUB] = { "MODIFIABLE", "LOCAL", "ENCRYPT", "DECRYPT", "VERIFY", "VERIFY_RECOVER", "WRAP", "ALWAYS_AUTHENTICATE" },
  [P11.PRIV] = { "MODIFIABLE", "LOCAL", "ENCRYPT", "DECRYPT", "SIGN", "SIGN_RECOVER", "UNWRAP", "ALWAYS_AUTHENTICATE" },
}
-- Version-2 fields (2-byte length and value) per kind, in file order.
local FIELDS2 = {
  [P11.PUB] = { "label", "id", "subject", "start", "end", "bits" },
  [P11.PRIV] = { "label", "id", "subject", "start", "end", "modulus", "exponent" },
  [P11.CERT] = { "label", "id" },
  [P11.DATA] = { "label", "application", "object_id" },
}
-- Flags of version-1 main attribute files (little-endian), per kind.
local CERT1 = { MODIFIABLE = 0x01, TRUSTED = 0x04 }
local F1 = {
  [P11.PUB] = { MODIFIABLE = 0x01, DERIVE = 0x04, LOCAL = 0x08, TRUSTED = 0x10, ENCRYPT = 0x20, VERIFY = 0x40,
                VERIFY_RECOVER = 0x80, WRAP = 0x100 },
  [P11.PRIV] = { MODIFIABLE = 0x01, DERIVE = 0x04, LOCAL = 0x08, DECRYPT = 0x10, SIGN = 0x20, SIGN_RECOVER = 0x40,
                 UNWRAP = 0x80 },
  [P11.CERT] = CERT1,
  [P11.DATA] = { MODIFIABLE = 0x01 },
}
TS.P11_F2, TS.P11_F1, TS.P11_FIELDS2 = F2, F1, FIELDS2

local function has(flags, bit)
  return math.floor(flags / bit) % 2 == 1
end

--- File identifier (2 bytes) of attribute `attr` of object `n` of kind `kind`.
function TS.buildP11Fid(n, kind, attr)
  return u16(0x8000 + n * 0x100 + kind * 0x10 + attr)
end
local fid = TS.buildP11Fid

---------------------------------------------------------------- main file tables

-- Byte positions (1-based) of the object table: objects 0-31, then 32-63.
local OBJECT_BYTES = { 3, 4, 5, 6, 12, 13, 14, 64 }

--- The tables of a main file: objects[n], keys1024[i], keys2048[i] (true when in use).
function TS.parse_p11_tables(main)
  local t = { objects = {}, keys1024 = {}, keys2048 = {} }
  for n = 0, 63 do
    t.objects[n] = has(byte(main, OBJECT_BYTES[math.floor(n / 8) + 1]), 2 ^ (n % 8))
  end
  local k1 = byte(main, 7) + 256 * byte(main, 8)
  for i = 0, 15 do t.keys1024[i] = has(k1, 2 ^ i) end
  for i = 0, 7 do t.keys2048[i] = has(byte(main, 11), 2 ^ i) end
  return t
end

local function bits_byte(set, first)
  local b = 0
  for i = 0, 7 do
    if set[first + i] then b = b + 2 ^ i end
  end
  return char(b)
end

--- The table bytes: (bytes 3-8, byte 11, bytes 12-14, byte 64) of a main file.
function TS.p11_table_bytes(t)
  local low = bits_byte(t.objects, 0) .. bits_byte(t.objects, 8) .. bits_byte(t.objects, 16)
    .. bits_byte(t.objects, 24) .. bits_byte(t.keys1024, 0) .. bits_byte(t.keys1024, 8)
  local high = bits_byte(t.objects, 32) .. bits_byte(t.objects, 40) .. bits_byte(t.objects, 48)
  return low, bits_byte(t.keys2048, 0), high, bits_byte(t.objects, 56)
end

---------------------------------------------------------------- attribute files

local function root_path(self)
  return U(self.p11_info.root)
end

--- Value of attribute file root/FID(n, kind, attr), nil when absent; cached unless
--- `private` (values of private objects never reach the disk cache).
function TS:get_p11_attribute(n, kind, attr, private)
  local path = root_path(self) .. fid(n, kind, attr)
  local name = H(path) .. "attr"
  local v = not private and self:cache_read(name) or nil
  if v == nil then
    local hc = self.cns_hcard
    local ok, got = pcall(function()
      hc:select(path)
      local len = num(hc:read_binary(1, 2))
      if len == 0 then return "" end
      return hc:mread_binary(5, len)
    end)
    v = ok and got or ""
    if not private then self:cache_write(name, v) end
  end
  if v == "" then return nil end
  return v
end

-- The main attribute file of object n of `kind` (nil when missing).
local function read_main(self, n, kind, private)
  local ok, d = pcall(self.read_cached_file, self, root_path(self) .. fid(n, kind, P11.MAIN), 0, -1,
                      not private)
  if ok then return d end
  return nil
end

--- Version-2 main attribute file: {flags, kid, fields...}, nil when it does not parse.
function TS.parse_main2(kind, d)
  if #d < 2 then return nil end
  local p = { flags = num(d:sub(1, 2)) }
  local pos = 3
  if kind == P11.PRIV then
    if #d < 3 then return nil end
    p.kid, pos = byte(d, 3), 4
  end
  for _, name in ipairs(FIELDS2[kind]) do
    if pos > #d then break end
    if pos + 1 > #d then return nil end
    local len = num(d:sub(pos, pos + 1))
    if pos + 1 + len > #d then return nil end
    p[name] = d:sub(pos + 2, pos + 1 + len)
    pos = pos + 2 + len
  end
  if p.bits then p.bits = #p.bits == 2 and num(p.bits) or nil end
  return p
end

--- Version-1 main attribute file (32 bytes): flags, key bits, kid; other fields are
--- attribute files.
function TS.parse_main1(kind, d)
  d = d .. string.rep("\0", 32 - #d)
  local p = { flags = byte(d, 1) + 256 * byte(d, 2), v1 = true }
  if kind == P11.PUB or kind == P11.PRIV then
    p.bits = num(d:sub(19, 20))
    p.start, p["end"] = d:sub(3, 10), d:sub(11, 18)
  end
  if kind == P11.PRIV then p.kid = byte(d, 25) end
  return p
end

local function apply_flags(obj, kind, p)
  if p.v1 then
    for name, bit in pairs(F1[kind]) do
      obj[CKA[name]] = has(p.flags, bit) and TRUE or FALSE
    end
    return
  end
  for _, name in ipairs(READ2[kind]) do
    obj[CKA[name]] = has(p.flags, F2[name]) and TRUE or FALSE
  end
end

-- Fields that version 1 keeps in attribute files, per kind.
local ATTR_FILES1 = {
  [P11.PUB] = { label = P11.LABEL, id = P11.ID, subject = P11.SUBJECT },
  [P11.PRIV] = { label = P11.LABEL, id = P11.ID, subject = P11.SUBJECT, modulus = P11.MODULUS,
                 exponent = P11.EXPONENT },
  [P11.CERT] = { label = P11.LABEL, id = P11.ID },
  [P11.DATA] = { label = P11.LABEL, application = P11.APPLICATION, object_id = P11.OBJECT_ID },
}

-- The parsed main file of object `obj` ("v1" or "v2" layout, with the fallbacks of
-- 32-byte files): nil when the file is missing.
local function main_of(self, obj, kind, looks_v1)
  local d = read_main(self, obj.num, kind, obj.private)
  if d == nil then return nil end
  local p
  if self.p11_info.major >= 2 then
    p = TS.parse_main2(kind, d)
    if #d == 32 and (p == nil or looks_v1(p)) then
      p, obj.v1_fallback = nil, true
    end
  end
  if p == nil then
    p = TS.parse_main1(kind, d)
    for name, attr in pairs(ATTR_FILES1[kind]) do
      p[name] = self:get_p11_attribute(obj.num, kind, attr, obj.private)
    end
  end
  obj.main_size, obj.v1 = #d, p.v1 or false
  return p
end

local function set_common(obj, kind, p, names)
  apply_flags(obj, kind, p)
  for attr, field in pairs(names) do
    obj[CKA[attr]] = p[field] or ""
  end
end

---------------------------------------------------------------- populate functions

function TS:get_privkey_p11(obj)
  self:auto_verify_pin_main()
  local p = main_of(self, obj, P11.PRIV, function(q)
    return q.modulus == nil or q.modulus == ""
  end)
  if obj.v1_fallback then logline("get_privkey_p11(): detected possible v1 object on Vexon!") end
  if p == nil then
    obj.kid, obj.key_bits = 0, 1024
    for _, a in ipairs({ "LABEL", "ID", "MODULUS", "PUBLIC_EXPONENT", "MODULUS_BITS" }) do
      if type(obj[CKA[a]]) == "function" then obj[CKA[a]] = a == "ID" and "" or -2 end
    end
    obj[CKA.MODULUS_BITS] = eCK.ULONG(1024)
    obj.populated = true
    return CKR.OK
  end
  set_common(obj, P11.PRIV, p, { LABEL = "label", ID = "id", SUBJECT = "subject", START_DATE = "start",
                                 END_DATE = "end" })
  local m = p.modulus
  local bits = p.v1 and p.bits or (m and 8 * #m) or 1024
  if bits < 1024 then
    bits = math.max(1024, 8 * #(m or ""))
    logline("get_privkey_p11(): WARNING: wrong key_bits, patched to " .. bits)
  end
  obj.kid, obj.key_bits = p.kid or 0, bits
  obj[CKA.MODULUS] = (m and m ~= "") and m or -2
  obj[CKA.PUBLIC_EXPONENT] = (p.exponent and p.exponent ~= "") and p.exponent or -2
  obj[CKA.MODULUS_BITS] = eCK.ULONG(bits)
  obj.populated = true
  return CKR.OK
end

local function strip_leading_zeros(s)
  return (s:gsub("^%z+", ""))
end

function TS:get_pubkey_p11(obj)
  local p = main_of(self, obj, P11.PUB, function(q)
    return (q.id == nil or q.id == "") and (q.label == nil or q.label == "")
  end)
  local bits = 1024
  if p then
    set_common(obj, P11.PUB, p, { LABEL = "label", ID = "id", SUBJECT = "subject", START_DATE = "start",
                                  END_DATE = "end" })
    bits = p.bits or 1024
    if bits < 1024 then bits = 1024 end
  else
    if type(obj[CKA.LABEL]) == "function" then obj[CKA.LABEL] = "" end
    if type(obj[CKA.ID]) == "function" then obj[CKA.ID] = "" end
  end
  obj.key_bits = bits
  if bits <= 1024 then
    return self:get_public_key(obj)
  end
  local name = obj.path .. "rmodexp"
  local v = self:cache_read(name)
  if v == nil or #v <= 256 then
    local hc = self.cns_hcard
    local ok, d = pcall(function()
      hc:select(U(obj.path))
      return hc:mread_binary(0, 264)
    end)
    if not ok or #d < 264 then return CKR.ATTRIBUTE_TYPE_INVALID end
    v = d:sub(1, 256) .. strip_leading_zeros(d:sub(257, 264))
    self:cache_write(name, v)
  end
  obj[CKA.MODULUS], obj[CKA.PUBLIC_EXPONENT] = v:sub(1, 256), v:sub(257)
  obj[CKA.MODULUS_BITS] = eCK.ULONG(bits)
  obj.populated = true
  return CKR.OK
end

function TS:get_certificate_p11(obj)
  local ok, raw = pcall(self.read_cached_file, self, U(obj.path), 0, -1, true)
  local value
  if ok and #raw >= 5 then
    value = self.decode_certificate(raw:sub(6, 5 + num(raw:sub(2, 3))))
  end
  obj[CKA.VALUE] = value or ""
  self.set_certificate_fields(obj, value)
  local p = main_of(self, obj, P11.CERT, function() return false end)
  if p then
    set_common(obj, P11.CERT, p, { LABEL = "label", ID = "id" })
  else
    obj[CKA.LABEL], obj[CKA.ID] = "", ""
  end
  obj.populated = true
  return CKR.OK
end

function TS:get_data_p11(obj)
  obj[CKA.VALUE] = self:get_p11_attribute(obj.num, P11.DATA, P11.VALUE, obj.private) or ""
  local p = main_of(self, obj, P11.DATA, function() return false end)
  set_common(obj, P11.DATA, p or { flags = 1 }, { LABEL = "label", APPLICATION = "application",
                                                  OBJECT_ID = "object_id" })
  obj.populated = true
  return CKR.OK
end

---------------------------------------------------------------- listing

local KIND_ORDER = { P11.CERT, P11.PRIV, P11.PUB, P11.DATA }

-- A listed object of kind `kind` for object number n.
function TS:new_p11_object(n, kind)
  local root = self.p11_info.root
  local value_path = root .. H(fid(n, kind, P11.VALUE))
  local o
  if kind == P11.CERT then
    o = p11objects.GetP11CertTemplate(TS.get_certificate_p11)
    o.path = value_path
  elseif kind == P11.PRIV then
    o = p11objects.GetP11PrivKeyTemplate(TS.get_privkey_p11)
    o.path, o.pso_dec, o.private = root, true, true
    o.kid, o.key_bits = TS.get_privkey_p11, TS.get_privkey_p11
  elseif kind == P11.PUB then
    o = p11objects.GetP11PubKeyTemplate(TS.get_pubkey_p11)
    o.path, o.key_bits = value_path, TS.get_pubkey_p11
  else
    o = p11objects.GetP11DataTemplate(TS.get_data_p11)
    o.path = value_path
  end
  o.num, o.isp11, o.p11_kind = n, true, kind
  return o
end

function TS:add_p11_objects()
  local p = self.p11_info
  if not p then return end
  local hc = self.cns_hcard
  local saved = hc.use_0c_flag
  hc.use_0c_flag = true
  local tables = p.tables
  for n = 0, 63 do
    if tables.objects[n] then
      local kind
      for _, k in ipairs(KIND_ORDER) do
        if pcall(self.select_with_cache, self, root_path(self) .. fid(n, k, P11.MAIN)) then
          kind = k
          break
        end
      end
      if kind == nil then
        logline("add_p11_objects(): main file not found, object type not supported! Index:", n)
      else
        local o = self:new_p11_object(n, kind)
        if kind == P11.DATA then
          local ok, info = pcall(hc.select, hc, U(o.path), true)
          local ac = ok and info and info.ac or ""
          o.private = #ac > 0 and byte(ac, 1) ~= 0
        end
        o[CKA.PRIVATE] = o.private and TRUE or FALSE
        local h = self:alloc_object_handle()
        self.attributes[h] = o
      end
    end
  end
  hc.use_0c_flag = saved
end

---------------------------------------------------------------- sizes

local function len_of(v)
  return type(v) == "string" and #v or 0
end

--- Size of a full-P11 object (populated first); nil for other objects.
function TS:p11_object_size(h, obj)
  if not obj.isp11 then return nil end
  if not obj.populated then self:get_attribute_value(h, -1) end
  local kind = obj.p11_kind
  local bits = tonumber(obj.key_bits) or 1024
  local bytes = math.floor(bits / 8)
  if kind == P11.DATA then
    return 32 + len_of(obj[CKA.VALUE]) + len_of(obj[CKA.APPLICATION]) + len_of(obj[CKA.OBJECT_ID])
  elseif kind == P11.PRIV then
    if bits <= 1024 then return 32 + (2 * bytes + 10) + 2 * bytes + 64 end
    return 32 + 264 + (bytes + 3 * bits / 16 + 8) + 64
  elseif kind == P11.PUB then
    if bits <= 1024 then return 32 + (2 * bytes + 32) + 64 end
    return 32 + 264 + 64
  elseif kind == P11.CERT then
    return 32 + len_of(obj[CKA.VALUE]) + len_of(obj[CKA.SUBJECT]) + len_of(obj[CKA.ISSUER])
      + len_of(obj[CKA.SERIAL_NUMBER])
  end
  return nil
end

---------------------------------------------------------------- elliptic-curve public keys

local function der_octet_string(v)
  local n = #v
  local len = n < 128 and char(n) or n < 256 and ("\129" .. char(n)) or ("\130" .. u16(n))
  return "\4" .. len .. v
end

--- CKA_EC_POINT of an EC public key (the point file at the object's path).
function TS:get_public_key_ecc(obj)
  local name = obj.path .. "point"
  local point = self:cache_read(name)
  if point == nil or point == "" then
    local hc = self.cns_hcard
    local ok, pt = pcall(hc.vexon_ecdsa_read_public_key, hc, U(obj.path), obj.sm_enc, obj.sm_sig)
    if not ok or pt == nil or pt == "" then
      logline("get_public_key_ecc(): point not readable:", tostring(pt))
      obj[CKA.EC_POINT] = -2
      obj.populated = true
      return CKR.OK
    end
    point = pt
    self:cache_write(name, point)
  end
  obj[CKA.EC_POINT] = der_octet_string(point)
  obj.populated = true
  return CKR.OK
end

return TS
