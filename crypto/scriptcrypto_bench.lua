-- Script-level RSA-2048 and ECDSA P-256 verification times beside OpenSSL's.
-- Run from the repository root (not part of ctest):
--   build/tools/tavoscript/tavoscript crypto/scriptcrypto_bench.lua
local rsa = require("rsa")
local ec = require("ecdhlib")
local hex = require("hex")
local H = hex.hexf

local ORACLE = "python3 tests/fixtures/scriptcrypto_oracle.py "

local function run(cmd)
  local f = assert(io.popen(cmd))
  local out = f:read("*a")
  f:close()
  return out
end

-- Wall-clock-free timing: os.clock is process CPU time, which is what we spend.
local function per_op(fn, min_seconds)
  fn()  -- warm up
  local n, t0 = 0, os.clock()
  repeat
    fn()
    n = n + 1
  until os.clock() - t0 >= min_seconds
  return (os.clock() - t0) / n
end

local pem = os.tmpname()
local k = assert(loadstring(run(ORACLE .. "rsa-fixture 2048 " .. pem)))()
os.remove(pem)
local di = H("3031300D060960864801650304020105000420") .. H(k.sha256)
local sig = H(k.pkcs1_sha256)
assert(rsa.verify(di, sig, k.n, k.e))
local t_rsa = per_op(function() assert(rsa.verify(di, sig, k.n, k.e)) end, 1)

local f
for _, x in ipairs(assert(loadstring(run(ORACLE .. "ecdsa-fixture")))()) do
  if x.curve == "secp256r1" and x.hash == "sha256" then f = x end
end
local c = ec.get_curve("secp256r1")
local Q = c.g:decode_point(H(f.point), true)
local r, s, d = H(f.r), H(f.s), H(f.digest)
local t_ec = per_op(function() assert(Q:ecdsa_verifies(d, r, s)) end, 2)

-- openssl speed prints "rsa 2048 bits <sign s> <verify s> <sign/s> <verify/s>" and
-- "256 bits ecdsa (nistp256) <sign s> <verify s> <sign/s> <verify/s>".
local speed = run("openssl speed -seconds 1 rsa2048 ecdsap256 2>/dev/null")
local o_rsa = speed:match("rsa%s+2048 bits%s+[%d.]+s%s+([%d.]+)s")
local o_ec = speed:match("256 bits ecdsa %(nistp256%)%s+[%d.]+s%s+([%d.]+)s")

print(string.format("%-22s %14s %14s", "verify", "script (ms)", "openssl (ms)"))
print(string.format("%-22s %14.3f %14.3f", "RSA-2048 PKCS#1 v1.5", t_rsa * 1000, (tonumber(o_rsa) or 0 / 0) * 1000))
print(string.format("%-22s %14.3f %14.3f", "ECDSA P-256", t_ec * 1000, (tonumber(o_ec) or 0 / 0) * 1000))
