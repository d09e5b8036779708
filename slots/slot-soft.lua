--- slot-soft: a slot driver named "soft-token" that owns no slots. A test double:
-- loading it registers it with the engine; required by nothing in the product.
local p11 = require "p11"

local driver = { type = "soft-token", name = "soft-token" }

function driver:initialize(slot_mgr, pre_ctx, pre_hcard, cfg) end

function driver:finalize() end

if type(p11) ~= "table" or type(p11.register_slot_driver) ~= "function" then
  error("slot-soft: p11.register_slot_driver is not available", 0)
end
p11.register_slot_driver(driver)

return driver
