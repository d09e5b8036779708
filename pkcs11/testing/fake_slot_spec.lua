-- The fake slot driver follows the slot-driver interface.
local contract = require "driver_contract"
local fake = require "pkcs11.testing.fake_token"
local slots = require "pkcs11.testing.fake_slot"

describe("fake slot driver", function()
  it("conforms and inserts its slots into the manager", function()
    local driver = slots.new { readers = 2 }
    assert.are.same({}, contract.check_slot_driver(driver))
    local mgr = slots.manager()
    local cfg = { mt = "Enabled" }
    assert.are.equal(CKR.OK, driver:initialize(mgr, nil, nil, cfg))
    assert.are.same({ 1, 2 }, { driver:slot(1).id, driver:slot(2).id })
    assert.are.equal(driver:slot(2), mgr.slots[2])
    assert.are.same({}, contract.check_slot(mgr.slots[1]))
    assert.are.equal(cfg, driver.calls[1].args[4])
    assert.are.equal(CKR.OK, driver:finalize())
  end)

  it("stops initialisation with an injected result", function()
    local driver = slots.new { initialize_rv = CKR.GENERAL_ERROR }
    local mgr = slots.manager()
    assert.are.equal(CKR.GENERAL_ERROR, driver:initialize(mgr, nil, nil, {}))
    assert.is_nil(next(mgr.slots))
  end)

  it("reports card presence in slot info, events and refresh_slots", function()
    local driver = slots.new { readers = 2 }
    driver:initialize(slots.manager(), nil, nil, {})
    local s = driver:slot(2)
    assert.is_false(s:get_info().flags[CKF.TOKEN_PRESENT])
    assert.are.same({ CKR.TOKEN_NOT_PRESENT, nil }, { s:get_token_info() })
    local token = fake.standard()
    driver:insert(2, token)
    assert.is_true(s:get_info().flags[CKF.TOKEN_PRESENT])
    assert.are.equal(token, s:_get_token())
    assert.are.same({ true, false }, { contract.slot_event(s), contract.slot_event(s) })
    assert.are.same({ 2 }, { driver:refresh_slots() })
    assert.is_nil(driver:refresh_slots())
    driver:remove(2)
    assert.is_false(token:valid())
    assert.are.equal(2, driver:refresh_slots())
    assert.is_nil(s:_get_token())
  end)

  it("gives token info through a bracketed call, or not recognised", function()
    local token = fake.standard()
    local driver = slots.new { tokens = { token } }
    driver:initialize(slots.manager(), nil, nil, {})
    local rv, info = driver:slot(1):get_token_info()
    assert.are.same({ CKR.OK, "Fake token" }, { rv, info.label })
    assert.are.same({}, token:unbracketed())
    token:raise("get_info", "no answer")
    assert.are.same({ CKR.TOKEN_NOT_RECOGNIZED, nil }, { driver:slot(1):get_token_info() })
    token:answer("get_info", nil)
    assert.are.same({ CKR.TOKEN_NOT_RECOGNIZED, nil }, { driver:slot(1):get_token_info() })
    assert.are.equal(0, token.depth)
  end)

  it("lists readers added later", function()
    local driver = slots.new { readers = 1 }
    local mgr = slots.manager()
    driver:initialize(mgr, nil, nil, {})
    local i = driver:add_reader()
    driver:relist_slots(mgr)
    assert.are.equal(mgr.slots[driver:slot(i).id], driver:slot(i))
    driver:relist_slots(mgr)
    assert.are.equal(3, mgr.next_id)  -- no slot inserted twice
  end)
end)
