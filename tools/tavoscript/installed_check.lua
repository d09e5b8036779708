-- Run in a state built from the installed library's parts: the token chunk's modules
-- are registered and load, and the parts sit after the ELF image, not inside it.
local path = assert(arg[1])
local f = assert(io.open(path, "rb"))
local image = f:read("*a")
f:close()

local function le(at, n)
  local v = 0
  for i = n, 1, -1 do v = v * 256 + image:byte(at + i) end
  return v
end
-- ELF64: section headers are the last part of the linked image.
assert(image:sub(1, 4) == "\127ELF", "not an ELF file")
local image_end = le(0x28, 8) + le(0x3A, 2) * le(0x3C, 2)

local base = "96169CE9-6B02-4d82-8BAE-738650CFF60"
local p1 = assert(image:find(base .. "1", 1, true), "no part 1")
local p2 = assert(image:find(base .. "2", 1, true), "no part 2")
assert(p1 > image_end and p2 > p1, "parts must follow the image")

assert(package.loaded["@require_old"], "main chunk did not run")
local json = require("json")
assert(json.encode({ 1, 2 }) == "[1,2]")
assert(json.decode('{"a":3}').a == 3)
print("installed library: parts at " .. p1 .. " and " .. p2 .. ", image ends at " .. image_end)
