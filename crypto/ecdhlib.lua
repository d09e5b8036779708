-- ecdhlib: elliptic curves over prime fields on bignum numbers: named curves,
-- affine point arithmetic, point encoding, ECDH key pairs and ECDSA verification.
-- Written for correctness over speed; scalar multiplication is not constant-time,
-- which suits the host-side uses (signature checks, ephemeral keys).
local bignum, sm = bignum, sm
local string_byte, string_rep = string.byte, string.rep

local function trace(...)
  if log and log.output then log.output(...) end
end

local M = {}

M.Ed25519_GNU_OID = "1.3.6.1.4.1.11591.15.1"
M.Ed25519_THAWTE_OID = "1.3.101.112"
M.X25519_THAWTE_OID = "1.3.101.110"
M.Ed25519_curves_oids = { [M.Ed25519_GNU_OID] = "Ed25519", [M.Ed25519_THAWTE_OID] = "Ed25519" }
M.X25519_curves_oids = { [M.X25519_THAWTE_OID] = "X25519" }
M.Ed25519_curves_names = { Ed25519 = M.Ed25519_THAWTE_OID, EdDSA25519 = M.Ed25519_THAWTE_OID,
                           Edwards25519 = M.Ed25519_THAWTE_OID }
M.X25519_curves_names = { X25519 = M.X25519_THAWTE_OID, Curve25519 = M.X25519_THAWTE_OID }
M.ulMinKeySizeEd25519 = 256
M.ulMaxKeySizeEd25519 = 256
M.ulMinKeySizeX25519 = 256
M.ulMaxKeySizeX25519 = 256

local ZERO, ONE, TWO, THREE = bignum.create(0), bignum.create(1), bignum.create(2), bignum.create(3)

local function num(h) return bignum.create("0x" .. h) end

-- The big-endian bytes of a non-negative number, without leading zeros.
local function raw(n) return bignum.add(n, "", true) end

local Point = {}
Point.__index = Point
Point.__tostring = function(P)
  if P.is_infinite then return "{infinity}" end
  return string.format("{x=%s, y=%s}", tostring(P.x), tostring(P.y))
end

local function point(x, y, curve) return setmetatable({ x = x, y = y, curve = curve }, Point) end
local function infinity(curve) return setmetatable({ curve = curve, is_infinite = true }, Point) end

-- Published domain parameters (SEC 2, RFC 5639), as hexadecimal text.
local PARAMS = {
  brainpoolP224r1 = {
    p = "D7C134AA264366862A18302575D1D787B09F075797DA89F57EC8C0FF",
    a = "68A5E62CA9CE6C1C299803A6C1530B514E182AD8B0042A59CAD29F43",
    b = "2580F63CCFE44138870713B1A92369E33E2135D266DBB372386C400B",
    gx = "0D9029AD2C7E5CF4340823B2A87DC68C9E4CE3174C1E6EFDEE12C07D",
    gy = "58AA56F772C0726F24C6B89E4ECDAC24354B9E99CAA3F6D3761402CD",
    n = "D7C134AA264366862A18302575D0FB98D116BC4B6DDEBCA3A5A7939F" },
  brainpoolP256r1 = {
    p = "A9FB57DBA1EEA9BC3E660A909D838D726E3BF623D52620282013481D1F6E5377",
    a = "7D5A0975FC2C3057EEF67530417AFFE7FB8055C126DC5C6CE94A4B44F330B5D9",
    b = "26DC5C6CE94A4B44F330B5D9BBD77CBF958416295CF7E1CE6BCCDC18FF8C07B6",
    gx = "8BD2AEB9CB7E57CB2C4B482FFC81B7AFB9DE27E1E3BD23C23A4453BD9ACE3262",
    gy = "547EF835C3DAC4FD97F8461A14611DC9C27745132DED8E545C1D54C72F046997",
    n = "A9FB57DBA1EEA9BC3E660A909D838D718C397AA3B561A6F7901E0E82974856A7" },
  secp192r1 = {
    p = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF",
    a = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFC",
    b = "64210519E59C80E70FA7E9AB72243049FEB8DEECC146B9B1",
    gx = "188DA80EB03090F67CBF20EB43A18800F4FF0AFD82FF1012",
    gy = "07192B95FFC8DA78631011ED6B24CDD573F977A11E794811",
    n = "FFFFFFFFFFFFFFFFFFFFFFFF99DEF836146BC9B1B4D22831" },
  secp224r1 = {
    p = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001",
    a = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFE",
    b = "B4050A850C04B3ABF54132565044B0B7D7BFD8BA270B39432355FFB4",
    gx = "B70E0CBD6BB4BF7F321390B94A03C1D356C21122343280D6115C1D21",
    gy = "BD376388B5F723FB4C22DFE6CD4375A05A07476444D5819985007E34",
    n = "FFFFFFFFFFFFFFFFFFFFFFFFFFFF16A2E0B8F03E13DD29455C5C2A3D" },
  secp256r1 = {
    p = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
    a = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC",
    b = "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
    gx = "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
    gy = "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5",
    n = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551" },
  secp384r1 = {
    p = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF",
    a = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFC",
    b = "B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D2A85C8EDD3EC2AEF",
    gx = "AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E3872760AB7",
    gy = "3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0E5F",
    n = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973" },
  secp521r1 = {
    p = "1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
    a = "1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC",
    b = "51953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E156193951EC7E937B1652C0BD3BB1BF073573DF883D2C34F1EF451FD46B503F00",
    gx = "00C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1DC127A2FFA8DE3348B3C1856A429BF97E7E31C2E5BD66",
    gy = "011839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E662C97EE72995EF42640C550B9013FAD0761353C7086A272C24088BE94769FD16650",
    n = "1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F709A5D03BB5C9B8899C47AEBB6FB71E91386409" },
  secp256k1 = {
    p = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F",
    a = "0",
    b = "7",
    gx = "79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798",
    gy = "483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8",
    n = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141" },
}

local LIST = {
  { "brainpoolP224r1", "1.3.36.3.3.2.8.1.1.5", 28, 224 },
  { "brainpoolP256r1", "1.3.36.3.3.2.8.1.1.7", 32, 256 },
  { "secp192r1", "1.2.840.10045.3.1.1", 24, 192 },
  { "secp224r1", "1.3.132.0.33", 28, 224 },
  { "secp256r1", "1.2.840.10045.3.1.7", 32, 256 },
  { "secp384r1", "1.3.132.0.34", 48, 384 },
  { "secp521r1", "1.3.132.0.35", 66, 521 },
  { "secp256k1", "1.3.132.0.10", 32, 256, true, "secp256k1" },
  { "secp521k", "1.3.132.0.35", 66, 521, true, "secp521r1" },
}

-- Most states never touch a curve: the numbers are made on the first lookup.
local curves, by_oid

local function curve_tables()
  if not curves then
    local all, oids = {}, {}
    for _, c in ipairs(LIST) do
      local d = PARAMS[c[6] or c[1]]
      local curve = { name = c[1], asciiOid = c[2], keysize = c[3], keybits = c[4], no_list = c[5],
                      p = num(d.p), a = num(d.a), b = num(d.b), n = num(d.n), h = ONE }
      curve.g = point(num(d.gx), num(d.gy), curve)
      all[c[1]] = curve
      if not c[5] then oids[c[2]] = curve end
    end
    curves, by_oid = all, oids
  end
  return curves, by_oid
end

function M.get_curves() return (curve_tables()) end

function M.get_curve_names()
  local names = {}
  for name in pairs(curve_tables()) do names[#names + 1] = name end
  table.sort(names)
  return names
end

function M.get_curve(name) return (curve_tables())[name] end

function M.get_curve_by_asciioid(oid_text)
  local _, oids = curve_tables()
  return oids[oid_text]
end

function M.get_curve_by_deroid(oid_der)
  local text = require("der").der_oid_to_ascii_oid(oid_der)
  if text then
    local _, oids = curve_tables()
    return oids[text]
  end
end

function M.trim_pad_bn(data, padto)
  if #data >= padto then return data:sub(#data - padto + 1) end
  return string_rep("\0", padto - #data) .. data
end
local trim_pad_bn = M.trim_pad_bn

function M.trim_leding_zero(data)
  return (data:gsub("^%z+", ""))
end

function M.decode_der_ecdsa_signature(signature, keybytes)
  if #signature == 2 * keybytes then
    return signature:sub(1, keybytes), signature:sub(keybytes + 1)
  end
  local der = require("der")
  local top = der.parse(signature, true)
  assert(#top >= 1 and top[1].tag == der.SEQUENCE, "decode_der_ecdsa_signature(): not a SEQUENCE")
  local rs = der.parse(top[1].value, true)
  assert(#rs == 2 and rs[1].tag == der.INTEGER and rs[2].tag == der.INTEGER,
         "decode_der_ecdsa_signature(): not two INTEGERs")
  return trim_pad_bn(rs[1].value, keybytes), trim_pad_bn(rs[2].value, keybytes)
end

-- FIPS 186 truncation: a hash longer than the order keeps its leftmost keybits
-- bits (by length, so a hash that is numerically small is cut as well).
function M.trunk_to_curve_order(curve, hash)
  if #hash * 8 > curve.keybits then
    hash = hash:sub(1, math.floor((curve.keybits + 7) / 8))
    local extra = (8 - curve.keybits % 8) % 8
    if extra > 0 then hash = trim_pad_bn(raw(bignum.create(hash, true):rshift(extra)), #hash) end
  end
  return (hash:gsub("^%z+", ""))
end

-- Bits of a non-negative number as text, most significant first.
local NIBBLES = {
  ["0"] = "0000", ["1"] = "0001", ["2"] = "0010", ["3"] = "0011",
  ["4"] = "0100", ["5"] = "0101", ["6"] = "0110", ["7"] = "0111",
  ["8"] = "1000", ["9"] = "1001", A = "1010", B = "1011",
  C = "1100", D = "1101", E = "1110", F = "1111",
}
local function bits_of(k)
  return (bignum.tostring(k, 16, true):gsub("%x", NIBBLES))
end

function Point:is_on_curve()
  if self.is_infinite then return true end
  local c = self.curve
  local x, y = self.x, self.y
  return bignum.mod(y * y - x * x * x - c.a * x - c.b, c.p) == ZERO
end

function Point:point_is_equal(p2)
  if self.is_infinite or p2.is_infinite then return (self.is_infinite and p2.is_infinite) == true end
  return self.x == p2.x and self.y == p2.y
end

function Point:point_neg(check)
  if self.is_infinite then return self end
  local r = point(self.x, bignum.mod(-self.y, self.curve.p), self.curve)
  if check then assert(r:is_on_curve(), "point_neg(): point not on the curve") end
  return r
end

local function add(P, Q, check, reduce_all)
  local c = P.curve
  if check then assert(Q:is_on_curve(), "point_add(): point not on the curve") end
  if P.is_infinite then return Q end
  if Q.is_infinite then return P end
  local p, mod = c.p, bignum.mod
  local m
  if P.x == Q.x then
    if P.y ~= Q.y or P.y == ZERO then return infinity(c) end
    if reduce_all then
      m = mod(mod(THREE * mod(P.x * P.x, p), p) + c.a, p) * bignum.invmod(mod(TWO * P.y, p), p)
    else
      m = (THREE * P.x * P.x + c.a) * bignum.invmod(mod(TWO * P.y, p), p)
    end
  else
    m = mod(P.y - Q.y, p) * bignum.invmod(mod(P.x - Q.x, p), p)
  end
  local x3, y3
  if reduce_all then
    m = mod(m, p)
    x3 = mod(mod(m * m, p) - P.x - Q.x, p)
    y3 = mod(mod(m * mod(P.x - x3, p), p) - P.y, p)
  else
    x3 = mod(m * m - P.x - Q.x, p)
    y3 = mod(m * (P.x - x3) - P.y, p)
  end
  local r = point(x3, y3, c)
  if check then assert(r:is_on_curve(), "point_add(): result not on the curve") end
  return r
end

function Point:point_add(p2, check) return add(self, p2, check, true) end
function Point:point_add_v1(p2, check) return add(self, p2, check, false) end

-- Right-to-left double-and-add over the bits of k.
local function mult(P, k, reduce_all)
  local c = P.curve
  if type(k) ~= "userdata" then k = bignum.create(k) end
  if P.is_infinite or bignum.mod(k, c.n) == ZERO then return infinity(c) end
  if k < ZERO then
    P, k = P:point_neg(), -k
  end
  local bits = bits_of(k)
  local result, addend = infinity(c), P
  for i = #bits, 1, -1 do
    if bits:byte(i) == 49 then result = add(result, addend, false, reduce_all) end
    if i > 1 then addend = add(addend, addend, false, reduce_all) end
  end
  assert(result:is_on_curve(), "scalar_mult(): result not on the curve")
  return result
end

function Point:scalar_mult(k) return mult(self, k, true) end
function Point:scalar_mult_v1(k) return mult(self, k, false) end
function Point:scalar_mult_v3(k) return mult(self, k, true) end

function Point:make_keypair(key)
  local n = self.curve.n
  local priv = key
  if priv == nil then
    repeat
      priv = bignum.create(sm.gen_random(bignum.sizeof(n)), true)
    until priv < n and not (priv == ZERO)
  elseif type(priv) ~= "userdata" then
    priv = bignum.create(priv)
  end
  return priv, self:scalar_mult(priv)
end

function Point:decode_point(bytes, useheader)
  if useheader then
    if string_byte(bytes, 1) ~= 4 then return nil end
    bytes = bytes:sub(2)
  end
  local half = #bytes / 2
  assert(half >= 1 and half == math.floor(half), "decode_point(): odd point length")
  local P = point(bignum.create(bytes:sub(1, half), true), bignum.create(bytes:sub(half + 1), true), self.curve)
  assert(P:is_on_curve(), "decode_point(): point not on the curve")
  return P
end

function Point:encode_point(useheader, bytes)
  bytes = bytes or self.curve.keysize
  local x, y = raw(self.x), raw(self.y)
  assert(#x <= bytes and #y <= bytes, "encode_point(): coordinate longer than the field")
  local out = trim_pad_bn(x, bytes) .. trim_pad_bn(y, bytes)
  if useheader then out = "\4" .. out end
  return out
end

-- SEC 1 verification with Q = self. Every failure answers false: r or s out of
-- range, Q not on the curve, and u1 G + u2 Q at infinity.
function Point:ecdsa_verifies(hash, r, s)
  local c = self.curve
  local n = c.n
  if s == nil then
    local half = math.floor(#r / 2)
    r, s = r:sub(1, half), r:sub(half + 1)
  end
  local e = bignum.create(M.trunk_to_curve_order(c, hash), true)
  local R = type(r) == "userdata" and r or bignum.create(r, true)
  local S = type(s) == "userdata" and s or bignum.create(s, true)
  if R < ONE or not (R < n) then
    trace("ecdsa_verifies(): r has invalid value: ", tostring(R))
    return false
  end
  if S < ONE or not (S < n) then
    trace("ecdsa_verifies(): s has invalid value: ", tostring(S))
    return false
  end
  if self.is_infinite or not self:is_on_curve() then
    trace("ecdsa_verifies(): public point not on the curve")
    return false
  end
  local w = bignum.invmod(S, n)
  local u1, u2 = bignum.mod(e * w, n), bignum.mod(R * w, n)
  -- u1 G + u2 Q with one shared doubling chain (Shamir's trick).
  local G, Q = c.g, self
  local GQ = add(G, Q, false, true)
  local b1, b2 = bits_of(u1), bits_of(u2)
  local len = math.max(#b1, #b2)
  b1, b2 = string_rep("0", len - #b1) .. b1, string_rep("0", len - #b2) .. b2
  local X = infinity(c)
  for i = 1, len do
    X = add(X, X, false, true)
    local x1, x2 = b1:byte(i) == 49, b2:byte(i) == 49
    if x1 and x2 then
      X = add(X, GQ, false, true)
    elseif x1 then
      X = add(X, G, false, true)
    elseif x2 then
      X = add(X, Q, false, true)
    end
  end
  if X.is_infinite then
    trace("ecdsa_verifies(): result at infinity")
    return false
  end
  return bignum.mod(X.x, n) == R
end

return M
