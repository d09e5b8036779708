-- Card errors and byte helpers shared by every card family.
--
-- A card error is the text "<message> ;sw=<HEX>", raised with level 0 so the text a
-- driver catches is exactly that (no "chunk:line:" prefix). HEX is the status word in
-- upper-case hexadecimal, empty for argument and protocol errors.
local hex = require("hex")

local M = {}

local tohex = hex.hexify

-- Hexadecimal text as bytes; white space between the digits is allowed.
local function fromhex(h)
  return hex.unhexify((h:gsub("%s", "")))
end

M.tohex = tohex
M.fromhex = fromhex

-- Status word as upper-case hex: 2 bytes, a number (0 to 0xFFFF) or nothing.
local function sw_hex(sw)
  if sw == nil or sw == "" then
    return ""
  end
  if type(sw) == "number" then
    return string.format("%04X", sw)
  end
  return tohex(sw)
end

-- The error text.
function M.error_text(msg, sw)
  return tostring(msg) .. " ;sw=" .. sw_hex(sw)
end

-- Raises the card error.
function M.raise(msg, sw)
  error(M.error_text(msg, sw), 0)
end

-- The status word of a caught error as its bytes ("\105\130" for 6982), or nil when
-- the error is not a card error or carries none.
function M.sw_bytes_of_error(err)
  if type(err) ~= "string" then
    return nil
  end
  local sw = err:match(" ;sw=(%x*)$")
  if sw == nil or sw == "" or #sw % 2 ~= 0 then
    return nil
  end
  return fromhex(sw)
end

-- The message of a caught card error (the whole text for other errors).
function M.message_of(err)
  err = tostring(err)
  return err:match("^(.*) ;sw=%x*$") or err
end

-- Whether a caught error is a card error.
function M.is_card_error(err)
  return type(err) == "string" and err:find(" ;sw=%x*$") ~= nil
end

-- Big-endian bytes of a number.
function M.u16(n)
  return string.char(math.floor(n / 256) % 256, n % 256)
end

function M.u8(n)
  return string.char(n % 256)
end

-- The number of big-endian bytes.
function M.num(s)
  local n = 0
  for i = 1, #s do
    n = n * 256 + s:byte(i)
  end
  return n
end

-- Byte-wise AND / OR of one byte with a mask (Lua 5.1 has no bit operators).
function M.band(a, b)
  local r, bit = 0, 1
  for _ = 1, 8 do
    if a % 2 == 1 and b % 2 == 1 then r = r + bit end
    a, b, bit = math.floor(a / 2), math.floor(b / 2), bit * 2
  end
  return r
end

function M.bor(a, b)
  local r, bit = 0, 1
  for _ = 1, 8 do
    if a % 2 == 1 or b % 2 == 1 then r = r + bit end
    a, b, bit = math.floor(a / 2), math.floor(b / 2), bit * 2
  end
  return r
end

return M
