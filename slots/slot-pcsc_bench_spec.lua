-- slot-pcsc over the real pcsc library and a private pcscd (tests/cards): run by
-- `pcscd_fixture.py run --card demo`, so reader 0 starts with the demo card.
local double = require "slots.testing.pcsc_double"

local env = os.getenv

local function ctl(...)
  local cmd = "/usr/bin/python3 tests/cards/pcscd_fixture.py ctl " .. table.concat({ ... }, " ")
  local rc = os.execute(cmd)
  assert(rc == 0 or rc == true, cmd .. " failed")
end

local function bench_readers()
  local n = tonumber(env("TAVO_BENCH_READERS"))
  assert(n and n > 1, "run this spec under pcscd_fixture.py")
  local names = {}
  for i = 0, n - 1 do names[#names + 1] = env("TAVO_BENCH_READER_" .. i) end
  return names
end

local function has_token(slot) return slot:get_info().flags[CKF.TOKEN_PRESENT] end

-- A token class that reads the demo card's serial number (3F00 2F02) in initialize.
local function demo_class()
  local class = { name = "demo", mt = {} }
  local m = {}
  class.mt.__index = m
  function m:initialize(cfg)
    local r = self.hcard:transmit("\0\164\0\12\2\63\0")
    assert(r and r:sub(-2) == "\144\0", "select MF")
    r = self.hcard:transmit("\0\164\0\12\2\47\2")
    assert(r and r:sub(-2) == "\144\0", "select serial")
    r = self.hcard:transmit("\0\176\0\0\8")
    assert(r and r:sub(-2) == "\144\0", "read serial")
    self.serial = r:sub(1, -3)
  end
  function m:begin_transaction() return self.hcard:begintransaction() end
  function m:end_transaction() return self.hcard:endtransaction() end
  function m:get_info() return { label = "demo", serialNumber = self.serial } end
  function m:valid() return self.hcard:status() ~= nil end
  function m:finalize() class.finalized = (class.finalized or 0) + 1 end
  return class
end

describe("slot-pcsc with pcscd", function()
  local s, mgr, readers, class

  setup(function()
    readers = bench_readers()
    s = double.fresh("slot-pcsc")
    assert.are.equal(pcsc, s.pcsc)
    class = demo_class()
    s._choose_token_class = function() return class end
    mgr = double.manager()
    assert.are.equal(CKR.OK, s:initialize(mgr, nil, nil, {}))
  end)

  teardown(function()
    if s then s:finalize() end
  end)

  it("makes one slot per reader, the token only where the card is", function()
    local got = {}
    for i, slot in ipairs(s.slots) do got[i] = slot.reader_name end
    assert.are.same(readers, got)
    assert.is_true(has_token(s.slots[1]))
    for i = 2, #s.slots do assert.is_false(has_token(s.slots[i])) end
    assert.are.same({ CKR.TOKEN_NOT_PRESENT }, { s.slots[2]:get_token_info() })
    assert.is_nil(s:refresh_slots())
  end)

  it("detects the card on first use and reads it through the placeholder's handle", function()
    local rv, info = s.slots[1]:get_token_info()
    assert.are.equal(CKR.OK, rv)
    assert.are.equal("\0\17\34\51\68\85\102\119", info.serialNumber)
    assert.are.equal(class.mt, getmetatable(s.slots[1].token))
  end)

  it("turns removal and insertion into slot events", function()
    local slot = s.slots[1]
    assert.is_false(slot:event_occurred())
    ctl("remove", 0)
    assert.is_true(slot:event_occurred())
    assert.is_false(slot:event_occurred())
    assert.is_false(has_token(slot))
    ctl("insert", 0, "demo")
    assert.is_true(slot:event_occurred())
    assert.is_false(slot:event_occurred())
    assert.is_true(has_token(slot))
    -- the reader set never changed
    assert.is_nil(s:refresh_slots())
  end)

  it("gives the device-removed path for a card pulled between calls", function()
    local slot = s.slots[1]
    local token = slot:_get_token()
    local finalized = class.finalized or 0
    assert.are.equal(CKR.OK, (slot:get_token_info()))
    local hcard = token.hcard
    ctl("remove", 0)
    assert.is_false(s.hcard_valid(hcard))
    assert.is_false(token:valid())
    assert.is_nil(slot:_get_token())
    assert.are.equal(finalized + 1, class.finalized)
    assert.are.same({ CKR.TOKEN_NOT_PRESENT }, { slot:get_token_info() })

    -- a placeholder whose card goes before detection answers valid false, untouched
    ctl("insert", 0, "demo")
    local fresh = slot:_get_token()
    assert.are.equal(s.dummytoken_mt, getmetatable(fresh))
    ctl("remove", 0)
    assert.is_false(fresh:valid())
    assert.is_false(rawget(fresh, "initialized"))
    assert.is_false(has_token(slot))
    ctl("insert", 0, "demo")
    assert.is_true(has_token(slot))
  end)
end)
