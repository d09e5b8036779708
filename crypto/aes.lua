-- aes: AES-CMAC (RFC 4493), the CMAC counter-mode key derivation, paddings and
-- block modes over the sm AES functions.
local sm, bignum = sm, bignum
local string_byte, string_char, string_rep = string.byte, string.char, string.rep
local floor = math.floor

local xor_string = require("hmac").xor_string

local BLOCK_LEN = 16
local ZERO_BLOCK = string_rep("\0", BLOCK_LEN)
local Rb = string_rep("\0", 15) .. "\135"

local M = { BLOCK_LEN = BLOCK_LEN }

M.xor_string = xor_string

-- AND of nibble pairs, made on the first use: each entry is twice the entry of the
-- halved pair (already made) plus the AND of the low bits.
local AND4

local function make_and4()
  AND4 = { [0] = 0 }
  for i = 1, 255 do
    local a, b = (i - i % 16) / 16, i % 16
    AND4[i] = 2 * AND4[(a - a % 2) * 8 + (b - b % 2) / 2] + (a % 2) * (b % 2)
  end
end

function M.and_string(a, b)
  assert(#a == #b, "and_string(): strings of different lengths")
  if not AND4 then make_and4() end
  local out = {}
  for i = 1, #a do
    local x, y = string_byte(a, i), string_byte(b, i)
    out[i] = string_char(AND4[floor(x / 16) * 16 + floor(y / 16)] * 16 + AND4[(x % 16) * 16 + y % 16])
  end
  return table.concat(out)
end

-- The big-endian bytes of n fitted to len bytes: cut on the left, or zero-padded.
local function fit(n, len)
  local raw = bignum.add(n, "", true)
  if #raw >= len then return raw:sub(#raw - len + 1) end
  return string_rep("\0", len - #raw) .. raw
end

function M.lshift_string(s, v)
  return fit(bignum.create(s, true):lshift(v), #s)
end

function M.rshift_string(s, v)
  return fit(bignum.create(s, true):rshift(v), #s)
end

-- PAD(N): N followed by 0x80 and zeros up to a multiple of 16 (a full block when
-- N is aligned).
function M.PAD(N)
  return N .. "\128" .. string_rep("\0", BLOCK_LEN - 1 - #N % BLOCK_LEN)
end

local function shift_one(s)
  local k = M.lshift_string(s, 1)
  if string_byte(s, 1) >= 128 then k = xor_string(k, Rb) end
  return k
end

function M.Generate_Subkey(K)
  local L = sm.aes_enc_block(K, ZERO_BLOCK)
  local K1 = shift_one(L)
  return K1, shift_one(K1)
end

function M.AES_CMAC(K, M_, length)
  local msg = M_
  if length ~= nil then msg = msg:sub(1, length) end
  local K1, K2 = M.Generate_Subkey(K)
  local n = floor((#msg + BLOCK_LEN - 1) / BLOCK_LEN)
  local last
  if n == 0 or #msg % BLOCK_LEN ~= 0 then
    if n == 0 then n = 1 end
    last = xor_string(M.PAD(msg:sub((n - 1) * BLOCK_LEN + 1)), K2)
  else
    last = xor_string(msg:sub((n - 1) * BLOCK_LEN + 1), K1)
  end
  local X = ZERO_BLOCK
  for i = 1, n - 1 do
    X = sm.aes_enc_block(K, xor_string(X, msg:sub((i - 1) * BLOCK_LEN + 1, i * BLOCK_LEN)))
  end
  return sm.aes_enc_block(K, xor_string(X, last))
end

-- KDF(k, Label, Context, L): counter-mode derivation with AES-CMAC in the
-- Label || 00 || L || i || Context layout; L in bits, at most 256.
function M.KDF(k, Label, Context, L)
  assert(type(L) == "number" and L > 0 and L <= 256 and L % 8 == 0,
         "KDF(): L must be a multiple of 8 up to 256")
  local head = Label .. "\0" .. string_char(floor(L / 256), L % 256)
  local D1 = M.AES_CMAC(k, head .. "\1" .. Context)
  local D2 = M.AES_CMAC(k, head .. "\2" .. Context)
  return (D1 .. D2):sub(1, L / 8)
end

function M.pkcs5_padding2(block_size, input)
  local n = block_size - #input % block_size
  return input .. string_rep(string_char(n), n)
end

function M.pkcs5_padding(block_size, input)
  if #input == 0 then return "" end
  return M.pkcs5_padding2(block_size, input)
end

function M.pkcs5_unpad(input)
  local n = string_byte(input, -1) or 0
  return input:sub(1, #input - n)
end

function M.aes_encrypt_check(key, data, check)
  assert(#check <= BLOCK_LEN, "aes_encrypt_check(): check longer than a block")
  local head = check
  if #check < BLOCK_LEN then head = check .. sm.gen_random(BLOCK_LEN - #check) end
  return sm.aes_enc_cbc(key, head .. data)
end

function M.aes_decrypt_check(key, encData, check)
  local plain = sm.aes_dec_cbc(key, encData)
  if plain:sub(1, #check) ~= check then return nil end
  return plain:sub(BLOCK_LEN + 1)
end

-- AES_CBC2(K, data, enc [, iv]) -> output, the last chaining block. No padding.
function M.AES_CBC2(K, data, enc, iv)
  assert(#data % BLOCK_LEN == 0, "AES_CBC2(): data must be a multiple of 16 bytes")
  iv = iv or ZERO_BLOCK
  if #data == 0 then return "", iv end
  if enc then
    local out = sm.aes_enc_cbc(K, data, iv, true)
    return out, out:sub(-BLOCK_LEN)
  end
  return sm.aes_dec_cbc(K, data, iv, true), data:sub(-BLOCK_LEN)
end

function M.AES_CBC(K, data, enc, iv)
  return (M.AES_CBC2(K, data, enc, iv))
end

function M.AES_ECB(K, data, enc)
  assert(#data % BLOCK_LEN == 0, "AES_ECB(): data must be a multiple of 16 bytes")
  local f = enc and sm.aes_enc_block or sm.aes_dec_block
  local out = {}
  for i = 1, #data, BLOCK_LEN do
    out[#out + 1] = f(K, data:sub(i, i + BLOCK_LEN - 1))
  end
  return table.concat(out)
end

return M
