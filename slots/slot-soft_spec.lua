-- slot-soft registers a do-nothing slot driver when loaded.
local double = require "slots.testing.pcsc_double"

describe("slot-soft", function()
  local saved_p11

  before_each(function()
    saved_p11 = package.loaded.p11
  end)

  after_each(function()
    package.loaded.p11 = saved_p11
  end)

  it("registers a driver named soft-token whose calls do nothing", function()
    local registered = {}
    package.loaded.p11 = { register_slot_driver = function(d) registered[#registered + 1] = d end }
    local driver = double.fresh("slot-soft")
    assert.are.equal(1, #registered)
    assert.are.equal(driver, registered[1])
    assert.are.equal("soft-token", driver.type)
    local mgr = { slots_insert = function() error("no slots expected") end }
    assert.are.equal(0, select("#", driver:initialize(mgr, nil, nil, {})))
    assert.are.equal(0, select("#", driver:finalize()))
  end)

  it("says so when there is no engine to register with", function()
    package.loaded.p11 = {}
    local ok, err = pcall(double.fresh, "slot-soft")
    assert.is_false(ok)
    assert.matches("register_slot_driver is not available", err)
  end)
end)
