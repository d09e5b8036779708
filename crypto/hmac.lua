-- hmac: HMAC over the md digests (RFC 2104, RFC 4231) and the serial-number key
-- diversification the drivers use.
local md = md
local string_byte, string_char, string_rep = string.byte, string.char, string.rep
local floor = math.floor

local M = {}

-- Lua 5.1 has no bit operators: XOR through a table of nibble pairs, made on the
-- first use. Each entry is twice the entry of the halved pair (already made) plus
-- the XOR of the low bits.
local XOR4

local function make_xor4()
  XOR4 = { [0] = 0 }
  for i = 1, 255 do
    local a, b = (i - i % 16) / 16, i % 16
    XOR4[i] = 2 * XOR4[(a - a % 2) * 8 + (b - b % 2) / 2] + (a + b) % 2
  end
end

local function xor_byte(x, y)
  return XOR4[floor(x / 16) * 16 + floor(y / 16)] * 16 + XOR4[(x % 16) * 16 + y % 16]
end

function M.xor_string(a, b)
  assert(#a == #b, "xor_string(): strings of different lengths")
  if not XOR4 then make_xor4() end
  local out = {}
  for i = 1, #a do
    out[i] = string_char(xor_byte(string_byte(a, i), string_byte(b, i)))
  end
  return table.concat(out)
end
local xor_string = M.xor_string

local function digest(mdfunc, ...)
  local ctx = mdfunc()
  for i = 1, select("#", ...) do ctx:update((select(i, ...))) end
  return ctx:final()
end

-- SHA-384 and SHA-512 work on 128-byte blocks, the others on 64.
local function block_len(mdfunc)
  return #digest(mdfunc) >= 48 and 128 or 64
end

function M.hmac(key, text, mdfunc)
  mdfunc = mdfunc or md.sha256
  local blen = block_len(mdfunc)
  if #key > blen then key = digest(mdfunc, key) end
  local k0 = key .. string_rep("\0", blen - #key)
  local inner = digest(mdfunc, xor_string(k0, string_rep("\54", blen)), text)
  return digest(mdfunc, xor_string(k0, string_rep("\92", blen)), inner)
end
local hmac = M.hmac

function M.hmac_sha256(key, text) return hmac(key, text, md.sha256) end
function M.hmac_sha384(key, text) return hmac(key, text, md.sha384) end
function M.hmac_sha512(key, text) return hmac(key, text, md.sha512) end

-- derive_keys(MK, SN [, chars [, mdfunc]]) -> DERIVED_KEY, KEY_RANGE, Ki, PARTIALKEYi
function M.derive_keys(MK, SN, chars, mdfunc)
  chars = chars or 8
  mdfunc = mdfunc or md.sha256
  assert(chars >= 1 and chars <= 255, "derive_keys(): chars must be 1 to 255")
  local Ki, PARTIALKEYi, KEY_RANGE = {}, {}, nil
  for i = 1, chars do
    Ki[i] = hmac(MK, "\0\0\0" .. string_char(i), mdfunc)
    PARTIALKEYi[i] = hmac(Ki[i], SN:sub(i, i) .. "\0\0\0\2", mdfunc)
    KEY_RANGE = KEY_RANGE and xor_string(KEY_RANGE, PARTIALKEYi[i]) or PARTIALKEYi[i]
  end
  return hmac(KEY_RANGE, SN, mdfunc), KEY_RANGE, Ki, PARTIALKEYi
end

function M.derive_keys_sha256(MK, SN, chars) return M.derive_keys(MK, SN, chars, md.sha256) end
function M.derive_keys_sha384(MK, SN, chars) return M.derive_keys(MK, SN, chars, md.sha384) end
function M.derive_keys_sha512(MK, SN, chars) return M.derive_keys(MK, SN, chars, md.sha512) end

return M
