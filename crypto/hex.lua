-- hex: hexadecimal conversion and the byte-template builder the scripts use to
-- write APDUs and structures.
local string_byte, string_char, string_format = string.byte, string.char, string.format
local floor = math.floor
local bin_hexify, bin_unhexify = bin.hexify, bin.unhexify

local M = {}

local function digit(c)
  local b = string_byte(c)
  if b == nil then return nil end
  if b >= 48 and b <= 57 then return b - 48 end
  if b >= 65 and b <= 70 then return b - 55 end
  if b >= 97 and b <= 102 then return b - 87 end
  return nil
end
M.get_digit = digit

local function number_arg(v, limit)
  local n = tonumber(v)
  if n == nil or n < 0 or n >= limit then
    error("number out of range in format: " .. tostring(v), 3)
  end
  return floor(n)
end

-- hexf(template, ...): pairs of hex digits give bytes; "%x" pairs take the next
-- argument (see the letters below). The order switches need an argument left too.
function M.hexf(template, ...)
  local fmt = tostring(template)
  if #fmt % 2 ~= 0 then error("len of first hex parameter must be even.", 2) end
  local args, nargs, ai = { ... }, select("#", ...), 1
  local out, bigendian = {}, true
  local i, len = 1, #fmt
  while i <= len do
    local j = fmt:find("%", i, true) or len + 1
    if j > i then  -- a run of hex digit pairs; an odd run puts a "%" in second place
      local bytes = (j - i) % 2 == 0 and bin_unhexify(fmt:sub(i, j - 1))
      if not bytes then error("bad char in format string.", 2) end
      out[#out + 1] = bytes
    end
    if j > len then break end
    local c2 = fmt:sub(j + 1, j + 1)
    i = j + 2
    if ai > nargs then error("not enought arguments.", 2) end
    if c2 == ">" then
      bigendian = true
    elseif c2 == "<" then
      bigendian = false
    else
      local v = args[ai]
      ai = ai + 1
      if c2 == "B" or c2 == "b" then
        out[#out + 1] = string_char(number_arg(v, 256))
      elseif c2 == "H" or c2 == "h" then
        local n = number_arg(v, 65536)
        local hi, lo = floor(n / 256), n % 256
        out[#out + 1] = bigendian and string_char(hi, lo) or string_char(lo, hi)
      elseif c2 == "L" or c2 == "l" then
        local n = number_arg(v, 4294967296)
        local b1, b2 = floor(n / 0x1000000), floor(n / 0x10000) % 256
        local b3, b4 = floor(n / 256) % 256, n % 256
        out[#out + 1] = bigendian and string_char(b1, b2, b3, b4) or string_char(b4, b3, b2, b1)
      elseif c2 == "P" or c2 == "p" then
        local s = tostring(v)
        if #s <= 255 then
          out[#out + 1] = string_char(#s) .. s
        elseif #s <= 65535 then
          out[#out + 1] = string_char(0, floor(#s / 256), #s % 256) .. s
        else
          error("string too long for a length prefix.", 2)
        end
      elseif c2 == "S" or c2 == "s" then
        out[#out + 1] = tostring(v)
      else
        error("bad char in format string.", 2)
      end
    end
  end
  return table.concat(out)
end

-- Bytes as upper-case hexadecimal text.
function M.hexify(bytes)
  return bin_hexify(tostring(bytes))
end

-- Hexadecimal text (either case, an even number of digits, nothing else) as bytes.
function M.unhexify(text)
  local bytes = type(text) == "string" and bin_unhexify(text)
  if not bytes then error("not hexadecimal text", 2) end
  return bytes
end

function M.h2i(text)
  if type(text) ~= "string" or not text:match("^%x+$") then return nil end
  return tonumber(text, 16)
end

function M.tohex8(n)
  return string_format("0x%08X", n)
end

function M.reverse(s)
  if s == nil then error("invalid string", 2) end
  return tostring(s):reverse()
end

return M
