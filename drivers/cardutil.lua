-- Card errors and byte helpers shared by every card family.
local M = {}

local function tohex(s)
  return (s:gsub(".", function(c) return string.format("%02X", c:byte()) end))
end

local function fromhex(h)
  h = h:gsub("%s", "")
  if #h % 2 ~= 0 or h:find("[^%x]") then
    error("bad hexadecimal text", 2)
  end
  return (h:gsub("%x%x", function(x) return string.char(tonumber(x, 16)) end))
end

M.tohex = tohex
M.fromhex = fromhex

-- The card errors (slots/card_error.lua), under the names the card families use.
local card_error = require "card_error"
M.error_text = card_error.error_text
M.raise = card_error.raise
M.sw_of = card_error.sw_of
M.message_of = card_error.message_of
M.is_card_error = card_error.is_card_error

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
