-- Set-up shared by the Oberthur specs that run against the simulator behind a private
-- pcscd: its oracle, a connection to reader i, a token on it, calls as the engine makes
-- them (through the driver contract), object searches and the log lines of a run.
local contract = require("driver_contract")
local equal = require("luassert").are.equal

local F = {}

--- The simulator's oracle (python3-cryptography, python3-nacl): its answer, trimmed.
function F.oracle(...)
  local f = assert(io.popen("/usr/bin/python3 tests/cards/oberthur_card.py oracle " .. table.concat({ ... }, " ")
                            .. " 2>/dev/null"))
  local out = f:read("*a")
  f:close()
  return (out:gsub("%s+$", ""))
end

--- ctx, card handle and reader name of reader i.
function F.connect(i)
  local ctx = assert(pcsc.establishcontext())
  local reader = assert(os.getenv("TAVO_BENCH_READER_" .. i))
  local h = assert(ctx:connect(reader, pcsc.SHARE_SHARED, pcsc.PROTOCOL_T1))
  return ctx, h, reader
end

function F.call(t, name, ...)
  return contract.call(t, name, ...)
end

--- An initialised token on reader i; logged in as the user when `pin` is given.
function F.token(i, cfg, pin)
  local ctx, h, reader = F.connect(i)
  local t = require("token-cns-oberthur").new({ hcard = h, reader_name = reader, slotID = i, ctx = ctx })
  equal(CKR.OK, t:initialize(cfg or {}))
  if pin then equal(CKR.OK, F.call(t, "verify_pin", pin, CKU.USER)) end
  return t
end

--- An attribute's value; anything but CKR_OK fails the test.
function F.attr(t, h, a)
  local rv, v = F.call(t, "get_attribute_value", h, a, false)
  equal(CKR.OK, rv, "attribute " .. tostring(a) .. " of " .. tostring(h))
  return v
end

--- Every handle a search finds, in order.
function F.find(t, showprivate, template)
  local out, state = {}, {}
  while true do
    local h = F.call(t, "get_item", state, showprivate, template or {})
    if h == 0 then return out end
    out[#out + 1] = h
  end
end

--- Runs fn; the lines it logged (each line's parts joined by blanks).
function F.logged(fn)
  local lines, saved = {}, log.output
  log.output = function(...)
    local parts = {}
    for i = 1, select("#", ...) do parts[i] = tostring((select(i, ...))) end
    lines[#lines + 1] = table.concat(parts, " ")
    if saved then return saved(...) end
  end
  local ok, err = pcall(fn)
  log.output = saved
  assert(ok, err)
  return lines
end

return F
