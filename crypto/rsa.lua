-- rsa: PKCS #1 v1.5, OAEP and PSS paddings with MGF1 over the md digests, raw
-- RSA over bignum, signature checks and key generation as hexadecimal text.
-- Messages, seeds, masks and decrypted blocks are never logged.
local md, sm, bignum = md, sm, bignum
local string_byte, string_char, string_rep = string.byte, string.char, string.rep
local floor = math.floor

local hex = require("hex")
local binxor = require("hmac").xor_string

local function trace(...)
  if log and log.output then log.output(...) end
end

local M = {}

M.binxor = binxor

local function digest(hash_fn, ...)
  local ctx = hash_fn()
  for i = 1, select("#", ...) do ctx:update((select(i, ...))) end
  return ctx:final()
end

local function be32(i)
  return string_char(floor(i / 0x1000000) % 256, floor(i / 0x10000) % 256, floor(i / 256) % 256, i % 256)
end

-- MGF1: H(seed || counter) for counter 0, 1, ... until size bytes are collected.
function M.mask_generation_function(seed, size, hash_fn)
  local out, have, i = {}, 0, 0
  while have < size do
    local h = digest(hash_fn, seed, be32(i))
    out[#out + 1] = h
    have = have + #h
    i = i + 1
  end
  return table.concat(out):sub(1, size)
end
local mgf1 = M.mask_generation_function

function M.mask_generation_function_sha1(seed, size) return mgf1(seed, size, md.sha1) end
function M.mask_generation_function_sha224(seed, size) return mgf1(seed, size, md.sha224) end
function M.mask_generation_function_sha256(seed, size) return mgf1(seed, size, md.sha256) end
function M.mask_generation_function_sha384(seed, size) return mgf1(seed, size, md.sha384) end
function M.mask_generation_function_sha512(seed, size) return mgf1(seed, size, md.sha512) end

-- The encoded message is size bytes without the leading 00 of RFC 3447: callers
-- pass the key length - 1 and put the zero byte in front themselves.
function M.oaep_encode(message, size, encoding_parameter, hash_fn, mgf, binrandom)
  hash_fn = hash_fn or md.sha256
  mgf = mgf or M.mask_generation_function_sha256
  binrandom = binrandom or sm.gen_random
  local lHash = digest(hash_fn, encoding_parameter or "")
  local hLen = #lHash
  trace("oaep_encode(): hash_len=", hLen, "size=", size, "message_len=", #message)
  local ps = size - #message - 2 * hLen - 1
  if ps < 0 then error("MessageTooLong", 2) end
  local DB = lHash .. string_rep("\0", ps) .. "\1" .. message
  local seed = binrandom(hLen)
  local maskedDB = binxor(DB, mgf(seed, size - hLen))
  local maskedSeed = binxor(seed, mgf(maskedDB, hLen))
  return maskedSeed .. maskedDB
end

function M.oaep_decode(encoded_message, encoding_parameter, hash_fn, mgf)
  hash_fn = hash_fn or md.sha256
  mgf = mgf or M.mask_generation_function_sha256
  local lHash = digest(hash_fn, encoding_parameter or "")
  local hLen = #lHash
  trace("oaep_decode(): hash_len=", hLen, "size=", #encoded_message)
  assert(#encoded_message >= 2 * hLen + 1, "oaep_decode(): encoded message too short")
  local maskedSeed, maskedDB = encoded_message:sub(1, hLen), encoded_message:sub(hLen + 1)
  local seed = binxor(maskedSeed, mgf(maskedDB, hLen))
  local DB = binxor(maskedDB, mgf(seed, #encoded_message - hLen))
  assert(DB:sub(1, hLen) == lHash, "oaep_decode(): label hash mismatch")
  local i = hLen + 1
  while string_byte(DB, i) == 0 do i = i + 1 end
  assert(string_byte(DB, i) == 1, "oaep_decode(): separator 01 not found")
  return DB:sub(i + 1)
end

-- Type 1: data exactly as long as the key is taken as a ready block; otherwise
-- the block must fit the key.
function M.pkcs1_bt01_pad(pData, keyBytes)
  if #pData == keyBytes then return pData end
  if #pData > keyBytes - 3 then error("pkcs1_bt01_pad(): data too long for the key", 2) end
  return "\0\1" .. string_rep("\255", keyBytes - 3 - #pData) .. "\0" .. pData
end

-- Type 2 (encryption): at least 8 non-zero random bytes, so data longer than the
-- key length - 11 is refused, a block of key length included.
function M.pkcs1_bt02_pad(pData, keyBytes)
  local n = keyBytes - 3 - #pData
  if n < 8 then error("pkcs1_bt02_pad(): data too long for the key", 2) end
  local filler = sm.gen_random(n):gsub("%z", "\1")
  return "\0\2" .. filler .. "\0" .. pData
end

function M.pkcs1_unpad(padded_data)
  local b1, b2 = string_byte(padded_data, 1, 2)
  if b1 ~= 0 or (b2 ~= 1 and b2 ~= 2) then
    trace("invalid padding:", "block type", b2)
    return nil
  end
  local z = padded_data:find("\0", 3, true)
  if z == nil then
    trace("invalid padding:", "no separator")
    return nil
  end
  return padded_data:sub(z + 1)
end

local function salt_length(who, sLen, emLen, hLen)
  if type(sLen) == "string" then return #sLen, sLen end
  sLen = sLen or 0
  if sLen == -1 then return hLen end
  if sLen == -2 then return emLen - hLen - 2 end
  if sLen < -2 then error(who .. "(): invalid sLen: " .. sLen, 3) end
  return sLen
end

-- EMSA-PSS with the encoded message taken as 8 x emLen - 1 bits.
function M.pkcs1_pss_pad(mHash, emLen, hash_fn, mgf, sLen)
  hash_fn = hash_fn or md.sha256
  mgf = mgf or M.mask_generation_function_sha256
  local hLen = #digest(hash_fn)
  mHash = mHash:sub(1, hLen)
  local n, salt = salt_length("pkcs1_pss_pad", sLen, emLen, hLen)
  trace("pkcs1_pss_pad(): emLen=", emLen, "hLen=", hLen, "sLen=", n)
  if emLen < hLen + n + 2 then error("pkcs1_pss_pad(): emLen too small for the hash and salt", 2) end
  if salt == nil then salt = n > 0 and sm.gen_random(n) or "" end
  local H = digest(hash_fn, string_rep("\0", 8), mHash, salt)
  local DB = string_rep("\0", emLen - n - hLen - 2) .. "\1" .. salt
  local maskedDB = binxor(DB, mgf(H, emLen - hLen - 1))
  maskedDB = string_char(string_byte(maskedDB, 1) % 128) .. maskedDB:sub(2)
  return maskedDB .. H .. "\188"
end

function M.pkcs1_pss_pad_verify(mHash, emLen, hash_fn, mgf, EM, sLen)
  hash_fn = hash_fn or md.sha256
  mgf = mgf or M.mask_generation_function_sha256
  local hLen = #digest(hash_fn)
  mHash = mHash:sub(1, hLen)
  local n = salt_length("pkcs1_pss_pad_verify", sLen, emLen, hLen)
  local function fail(reason)
    trace("pkcs1_pss_pad_verify(): " .. reason)
    return false
  end
  if type(EM) ~= "string" or #EM ~= emLen then return fail("RSA_R_WRONG_LENGTH") end
  if string_byte(EM, 1) >= 128 then return fail("RSA_R_FIRST_OCTET_INVALID") end
  if emLen < hLen + 2 then return fail("RSA_R_DATA_TOO_LARGE") end
  if string_byte(EM, emLen) ~= 0xBC then return fail("RSA_R_LAST_OCTET_INVALID") end
  local maskedDB, H = EM:sub(1, emLen - hLen - 1), EM:sub(emLen - hLen, emLen - 1)
  local DB = binxor(maskedDB, mgf(H, emLen - hLen - 1))
  DB = string_char(string_byte(DB, 1) % 128) .. DB:sub(2)
  local i = 1
  while string_byte(DB, i) == 0 do i = i + 1 end
  if string_byte(DB, i) ~= 1 then return fail("RSA_R_SLEN_RECOVERY_FAILED") end
  local salt = DB:sub(i + 1)
  if #salt ~= n then return fail("RSA_R_SLEN_CHECK_FAILED") end
  return digest(hash_fn, string_rep("\0", 8), mHash, salt) == H
end

function M._pad(n, minlen)
  if #n >= minlen then return n end
  return string_rep("\0", minlen - #n) .. n
end
local pad = M._pad

-- A key part as bignum operand: hexadecimal text becomes its bytes.
local function key_part(v)
  if v == nil or type(v) == "userdata" then return v end
  return hex.hexf(v)
end

local function key_bytes(n)
  return type(n) == "userdata" and bignum.sizeof(n) or bignum.sizeof(bignum.create(n, true))
end

local function powmod(data, exp, n)
  return bignum.powmod(data, exp, n, true)
end

function M.encrypt(data, n, e, d)
  n, e, d = key_part(n), key_part(e), key_part(d)
  local k = key_bytes(n)
  trace("rsa.encrypt(): key_len=", k, "data_len=", #data, d and "private" or "public")
  if d ~= nil then return pad(powmod(M.pkcs1_bt01_pad(data, k), d, n), k) end
  return pad(powmod(M.pkcs1_bt02_pad(data, k), e, n), k)
end

function M.decrypt_raw(data, n, e, d)
  n, e, d = key_part(n), key_part(e), key_part(d)
  local k = key_bytes(n)
  if #data > k then k = #data end
  return pad(powmod(data, d or e, n), k)
end

function M.decrypt(data, n, e, d)
  return M.pkcs1_unpad(M.decrypt_raw(data, n, e, d))
end

-- PKCS #1 v1.5 signature check: the opened block must be exactly
-- 00 01 FF..FF (at least 8) 00 || hash, hash being the DigestInfo.
function M.verify(hash, signature, n, e)
  n, e = key_part(n), key_part(e)
  local k = key_bytes(n)
  trace("rsa.verify(): hash", #hash, "signature", #signature, "key", k)
  if #signature ~= k or #hash > k - 11 then return false end
  local N = type(n) == "userdata" and n or bignum.create(n, true)
  if not (bignum.create(signature, true) < N) then return false end
  return pad(powmod(signature, e, n), k) == M.pkcs1_bt01_pad(hash, k)
end

function M.bn_gen_key(bits, pubexp)
  return bignum.rsa_gen_key(bits, pubexp)
end

-- Key parts as upper-case hexadecimal text, each left-padded to its width (the
-- library writes no leading zero bytes, and a part may start with one).
function M.gen_key(bits, pubexp)
  local N, E, D, P, Q, DP, DQ, QP, len = bignum.rsa_gen_key(bits, pubexp)
  local keylen = 2 * len
  local half = 2 * floor((len + 1) / 2)
  local function text(v, width)
    local t = bignum.tostring(v, 16, true)
    if #t % 2 == 1 then t = "0" .. t end
    if width and #t < width then t = string_rep("0", width - #t) .. t end
    assert(#t == keylen or #t == half or #t == #bignum.tostring(E, 16, true) + #bignum.tostring(E, 16, true) % 2,
           "invalid len:" .. #t)
    return t
  end
  return text(N, keylen), text(E), text(D, keylen), text(P, half), text(Q, half),
         text(DP, half), text(DQ, half), text(QP, half)
end

return M
