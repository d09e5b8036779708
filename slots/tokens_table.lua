--- The driver registry: every token driver of this build under its token class
-- identifier (its own bit plus 0x400, the bit that also enables the PC/SC slot driver),
-- and the mask of active classes, which decides which detection probes run.
--
-- Only drivers that exist are listed, each in its place in the order below; the other
-- places are kept as comments so a new driver goes in where it belongs. A listed driver
-- whose module is not registered in this build is left out (logged), so it cannot break
-- detection. The mask keeps every family's class, so cards of families without a driver
-- are still named by detection and then reported as not supported.
local log, bin = log, bin
local ipairs, pairs, require, string_format, table_concat, type =
  ipairs, pairs, require, string.format, table.concat, type
local loaded = package.loaded

local M = {}

-- Requiring order; the same module may serve two classes.
M.drivers = {
  -- { 0x500, "token-p11wrap" },
  { 0x10000400, "token-acx-cns" },
  -- { 0x8000400, "token-cosmox-ida" },
  -- { 0x2000400, "token-nxp-chipdoc" },
  -- { 0x4000400, "token-nxp-chipdoc-lite" },
  { 0x1000400, "token-siae" },
  -- { 0x800400, "token-cie3" },
  -- { 0x200400, "token-quilvane" },
  -- { 0x8400, "token-inside" },
  { 0x480, "token-ts" },
  { 0x10400, "token-ts" },
  { 0x401, "token-ts-pinpad" },
  { 0x402, "token-cns-oberthur" },
  { 0x408, "token-athena" },
  -- { 0x400400, "token-arjo" },
  { 0x410, "token-gemalto-classic" },
  -- { 0x420, "token-aet" },
  { 0x100400, "token-piv" },
  -- { 0x4400, "token-iasecc" },
  { 0x2400, "token-cmg" },
  -- { 0x40400, "token-eida" },
  { 0x440, "token-cmd" },
  { 0xC00, "token-it-telecom" },
  { 0x1400, "token-cardos44" },
  { 0x80400, "token-dni-peru" },
}

-- Every class of the table except 0x4 and 0x20400 (no driver) and 0x200, plus 0x400.
M.CLASS_MASK = 0x1FFDFDFB

local function out(...) log.output(...) end

M.active_tokens = {}
M.compiled_tokens = {}
local names = {}
for _, row in ipairs(M.drivers) do
  local id, module = row[1], row[2]
  if loaded[module] == nil then
    out("tokens_table: driver not in this build:", module)
  else
    local driver = require(module)
    if type(driver) == "table" and type(driver.mt) == "table" then
      M.active_tokens[id] = driver
      names[#names + 1] = string_format("%s(0x%X)", tostring(driver.name), id)
    else
      out("tokens_table: not a token driver:", module)
    end
  end
end
for id, driver in pairs(M.active_tokens) do M.compiled_tokens[id] = driver end

M.active_tokens_mask = bin.flags(M.CLASS_MASK)
M.compiled_tokens_mask = bin.flags(M.CLASS_MASK)

M.build_id = "tavo drivers: " .. table_concat(names, ", ")
out("build_id:", M.build_id)

-- The engine's slot drivers (the driver contract's SLOT_REGISTRY): the PC/SC slots
-- while their class bit is active.
function M.register_slot_drivers(register, logv)
  local mask = M.active_tokens_mask
  if mask and mask[bin.flags(0x400)] then
    logv("--LUA: registering PCSC slots")
    register(require "slot-pcsc")
  end
end

-- Detection and the class choice go into the PC/SC slot driver of this state.
M.detect = require "slot-pcsc-detect"
if loaded["slot-pcsc"] ~= nil then M.detect.install(require "slot-pcsc", M) end

return M
