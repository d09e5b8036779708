-- The driver registry as the engine's slot registry: the engine finds it under the
-- driver contract's name, and it registers the PC/SC slot driver only while its class
-- bit is active.
local registry = require "tokens_table"

describe("slot registry", function()
  it("is the module the driver contract names", function()
    assert.are.equal(registry, require(require("driver_contract").SLOT_REGISTRY))
  end)

  it("registers the PC/SC slots, logged, only while 0x400 is active", function()
    local saved = registry.active_tokens_mask
    local cases = {
      { mask = bin.flags(registry.CLASS_MASK), registered = true },
      { mask = bin.flags(0x400), registered = true },
      { mask = bin.flags(0x80), registered = false },
      { mask = nil, registered = false },
    }
    for i, case in ipairs(cases) do
      registry.active_tokens_mask = case.mask
      local got, logged = {}, {}
      local ok, err = pcall(registry.register_slot_drivers,
        function(driver) got[#got + 1] = driver end,
        function(...) logged[#logged + 1] = table.concat({ ... }, " ") end)
      registry.active_tokens_mask = saved
      assert(ok, err)
      if case.registered then
        assert.are.same({ require "slot-pcsc" }, got, "case " .. i)
        assert.are.same({ "--LUA: registering PCSC slots" }, logged, "case " .. i)
      else
        assert.are.same({}, got, "case " .. i)
        assert.are.same({}, logged, "case " .. i)
      end
    end
  end)
end)
