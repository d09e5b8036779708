-- A cardmod stand-in for the bridge tests (CARDMOD_MAINLUA): no card, no drivers.
-- CARDMOD_STUB_INIT sets the code initialize returns.
local init_rv = tonumber(os.getenv("CARDMOD_STUB_INIT") or "0")
local m = { calls = {} }
function m.initialize(ctx, hcard, reinit, read_only)
  m.read_only = read_only
  m.ctx, m.hcard = ctx, hcard
  return init_rv
end
function m.finalize() return 0 end
function m._call_on_begin() m.calls[#m.calls + 1] = "begin" return 0 end
function m._call_on_end() m.calls[#m.calls + 1] = "end" return 0 end
function m.ok() return 0, "a", "b" end
function m.big() return 4294967296 end
function m.neg() return -1 end
function m.str() return "0" end
function m.none() end
function m.keep() return 0x80100030, "x", "y" end
function m.boom() error("boom") end
m.notfn = 5
cardmod = m
package.loaded.cardmod = m
