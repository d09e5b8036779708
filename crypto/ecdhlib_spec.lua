-- ecdhlib: curve tables, point arithmetic, ECDH with python3-cryptography and
-- ECDSA verification of signatures made by python3-cryptography (openssl for
-- brainpoolP224r1, which it lacks).
local ec = require("ecdhlib")
local hex = require("hex")
local H, X = hex.hexf, hex.hexify

local ORACLE = "python3 tests/fixtures/scriptcrypto_oracle.py "

local function run(cmd)
  local f = assert(io.popen(cmd))
  local out = f:read("*a")
  f:close()
  return assert(loadstring(out), out)()
end

describe("ecdhlib", function()
  it("has each generator on its curve with n g at infinity", function()
    for _, name in ipairs(ec.get_curve_names()) do
      local c = ec.get_curve(name)
      assert.is_true(c.g:is_on_curve(), name)
      local m = c.g:scalar_mult(c.n - 1)
      assert.is_true(m:point_is_equal(c.g:point_neg()), name)
      assert.is_true(m:point_add(c.g).is_infinite, name)
      assert.is_true(c.g:scalar_mult(c.n).is_infinite, name)
      assert.is_true(c.n:rshift(c.keybits - 1) == bignum.create(1), name)
    end
  end)

  it("finds curves by name and OID, unlisted ones by name only", function()
    assert.are.same({ "brainpoolP224r1", "brainpoolP256r1", "secp192r1", "secp224r1", "secp256k1", "secp256r1",
                      "secp384r1", "secp521k", "secp521r1" }, ec.get_curve_names())
    assert.is_nil(ec.get_curve_by_asciioid("1.3.132.0.10"))
    assert.are.equal("secp256k1", ec.get_curve("secp256k1").name)
    assert.are.equal("secp521r1", ec.get_curve_by_asciioid("1.3.132.0.35").name)
    assert.are.equal("secp256r1", ec.get_curve_by_deroid(H("06082A8648CE3D030107")).name)
    assert.is_nil(ec.get_curve_by_deroid(H("04082A8648CE3D030107")))
    assert.are.equal("Ed25519", ec.Ed25519_curves_oids["1.3.101.112"])
    assert.are.equal("1.3.101.110", ec.X25519_curves_names.Curve25519)
  end)

  it("makes its curves once, whichever lookup comes first after a fresh load", function()
    local source = debug.getinfo(1, "S").source:sub(2):gsub("ecdhlib_spec%.lua$", "ecdhlib.lua")
    local firsts = {
      function(m) return m.get_curve_by_deroid(H("06082A8648CE3D030107")) end,
      function(m) return m.get_curve_by_asciioid("1.2.840.10045.3.1.7") end,
      function(m) return m.get_curve("secp256r1") end,
      function(m) return m.get_curves().secp256r1 end,
      function(m) return m.get_curves()[m.get_curve_names()[6]] end,
    }
    for i, first in ipairs(firsts) do
      local m = dofile(source)
      local c = first(m)
      assert.are.equal("secp256r1", c.name, i)
      assert.are.equal(c, m.get_curve("secp256r1"), i)
      assert.are.equal(c, m.get_curve_by_asciioid("1.2.840.10045.3.1.7"), i)
      assert.are.equal(m.get_curves(), m.get_curves(), i)
      assert.is_true(c.g:is_on_curve(), i)
      assert.are.equal(c.g.x, ec.get_curve("secp256r1").g.x, i)
    end
  end)

  it("agrees on ECDH secrets with python3-cryptography", function()
    for _, name in ipairs({ "secp256r1", "brainpoolP256r1" }) do
      local c = ec.get_curve(name)
      local priv, pub = c.g:make_keypair()
      local peer = run(ORACLE .. "ecdh " .. name .. " " .. X(pub:encode_point(true)))
      local Q = c.g:decode_point(H(peer.point), true)
      local shared = Q:scalar_mult(priv)
      assert.are.equal(peer.shared, X(ec.trim_pad_bn(bignum.add(shared.x, "", true), c.keysize)), name)
    end
    local c = ec.get_curve("secp256r1")
    local a, A = c.g:make_keypair()
    local b, B = c.g:make_keypair()
    assert.is_true(A:scalar_mult(b):point_is_equal(B:scalar_mult(a)))
    assert.is_true(A:scalar_mult_v1(b):point_is_equal(B:scalar_mult_v3(a)))
    assert.is_true(c.g:point_add_v1(c.g, true):point_is_equal(c.g:scalar_mult(2)))
  end)

  it("decodes and encodes points", function()
    local c = ec.get_curve("secp256r1")
    local enc = c.g:encode_point(true)
    assert.are.equal(65, #enc)
    assert.is_true(c.g:decode_point(enc, true):point_is_equal(c.g))
    assert.is_true(c.g:decode_point(enc:sub(2)):point_is_equal(c.g))
    assert.is_nil(c.g:decode_point("\3" .. enc:sub(2, 33), true))
    assert.has.error(function() c.g:decode_point(enc:sub(1, 64) .. "\0", true) end)
    assert.are.equal(1 + 2 * 66, #ec.get_curve("secp521r1").g:encode_point(true))
    assert.has.error(function() c.g:encode_point(false, 16) end)
    assert.are.equal("{x=", tostring(c.g):sub(1, 3))
  end)

  it("fits hashes to the order and reads signature formats", function()
    local p256, p521 = ec.get_curve("secp256r1"), ec.get_curve("secp521r1")
    local h512 = ("\255"):rep(64)
    assert.are.equal(("\255"):rep(32), ec.trunk_to_curve_order(p256, h512))
    -- 521 bits: a 66-byte hash keeps its leftmost 521 bits.
    assert.are.equal("\1" .. ("\255"):rep(65), ec.trunk_to_curve_order(p521, ("\255"):rep(66)))
    assert.are.equal(("\255"):rep(64), ec.trunk_to_curve_order(p521, h512))
    -- Cut by length even when the value is small: leading zero bytes are dropped.
    assert.are.equal("\1", ec.trunk_to_curve_order(p256, ("\0"):rep(31) .. "\1" .. ("\9"):rep(32)))
    local r, s = ec.decode_der_ecdsa_signature(H("3008020200FF02020100"), 4)
    assert.are.equal("000000FF", X(r))
    assert.are.equal("00000100", X(s))
    r, s = ec.decode_der_ecdsa_signature("abcdefgh", 4)
    assert.are.equal("abcd", r)
    assert.are.equal("efgh", s)
    assert.are.equal("\1\0", ec.trim_leding_zero("\0\0\1\0"))
  end)

  local fixtures = run(ORACLE .. "ecdsa-fixture")

  it("verifies signatures of other implementations on every curve", function()
    local seen = {}
    for _, f in ipairs(fixtures) do
      local c = ec.get_curve(f.curve)
      local Q = c.g:decode_point(H(f.point), true)
      local r, s = ec.decode_der_ecdsa_signature(H(f.der), c.keysize)
      local what = f.curve .. "/" .. f.hash .. " by " .. f.signer
      assert.is_true(Q:ecdsa_verifies(H(f.digest), r, s), what)
      assert.is_true(Q:ecdsa_verifies(H(f.digest), H(f.r .. f.s)), what)
      seen[f.curve] = true
    end
    -- secp521k shares secp521r1's numbers: one P-521 case through it.
    for _, f in ipairs(fixtures) do
      if f.curve == "secp521r1" then
        local c = ec.get_curve("secp521k")
        assert.is_true(c.g:decode_point(H(f.point), true):ecdsa_verifies(H(f.digest), H(f.r), H(f.s)))
        seen.secp521k = true
      end
    end
    for _, name in ipairs(ec.get_curve_names()) do assert.is_true(seen[name], name) end
  end)

  it("answers false for bad signatures, never an error", function()
    local f
    for _, x in ipairs(fixtures) do if x.curve == "secp256r1" and x.hash == "sha256" then f = x end end
    local c = ec.get_curve("secp256r1")
    local Q = c.g:decode_point(H(f.point), true)
    local n = bignum.add(c.n, "", true)
    local n1 = bignum.add(c.n, 1, true)
    local r, s, digest = H(f.r), H(f.s), H(f.digest)
    local function flip(v) return v:sub(1, 5) .. string.char((v:byte(6) + 1) % 256) .. v:sub(7) end
    local zero = ("\0"):rep(32)
    local cases = {
      { "r = 0", zero, s }, { "s = 0", r, zero }, { "r = n", n, s }, { "s = n", r, n },
      { "r = n + 1", n1, s }, { "r and s swapped", s, r }, { "r changed", flip(r), s },
      { "s changed", r, flip(s) }, { "hash changed", r, s, flip(digest) },
      { "r + n (the same r mod n)", bignum.add(bignum.create(r, true), c.n, true), s },
    }
    for _, x in ipairs(cases) do
      local ok, res = pcall(Q.ecdsa_verifies, Q, x[4] or digest, x[2], x[3])
      assert.is_true(ok, x[1] .. ": " .. tostring(res))
      assert.is_false(res, x[1])
    end
    -- Another key.
    local _, other = c.g:make_keypair()
    assert.is_false(other:ecdsa_verifies(digest, r, s))
    -- u1 G + u2 Q at infinity: Q = G and a hash of n - r make u1 + u2 = 0 mod n.
    local rr = ("\1"):rep(32)
    local e = bignum.add(bignum.sub(c.n, bignum.create(rr, true)), "", true)
    local ok, res = pcall(c.g.ecdsa_verifies, c.g, e, rr, ("\2"):rep(32))
    assert.is_true(ok, tostring(res))
    assert.is_false(res)
    -- A public point off the curve.
    local bad = setmetatable({ x = Q.x, y = Q.y + 1, curve = c }, getmetatable(Q))
    ok, res = pcall(bad.ecdsa_verifies, bad, digest, r, s)
    assert.is_true(ok, tostring(res))
    assert.is_false(res)
  end)
end)
