-- Engine core: handles, slot and token listing, session lookup rules.
local F = require "pkcs11.engine_fixture"
local fake = F.fake

describe("session handles", function()
  it("count from 3001 and are never reused", function()
    local e = F.engine { tokens = { fake.new() } }
    local a, b = F.open(e.ids[1]), F.open(e.ids[1])
    assert.are.same({ 3001, 3002 }, { a, b })
    assert.are.equal(CKR.OK, C.CloseSession(a))
    assert.are.equal(CKR.SESSION_CLOSED, (C.CloseSession(a)))
    assert.are.equal(3003, F.open(e.ids[1]))
    -- the closed entry was dropped by that open
    assert.are.equal(CKR.SESSION_HANDLE_INVALID, (C.CloseSession(a)))
    assert.are.equal(CKR.SESSION_HANDLE_INVALID, (C.CloseSession(4711)))
  end)
end)

describe("object handle map", function()
  local hw = require "handle_wrapper"

  it("starts at 1001, reuses a (handle, owner) pair and gives another owner a new handle", function()
    local w = hw.new_wrapper()
    local t1, t2 = {}, {}
    assert.are.equal(1001, w:wrap_handle(7, t1))
    assert.are.equal(1002, w:wrap_handle(8, t1))
    assert.are.equal(1001, w:wrap_handle(7, t1))
    assert.are.equal(1003, w:wrap_handle(7, t2))
    assert.are.same({ 7, t2 }, { w:unwrap_handle(1003) })
    assert.are.same({ 0, nil }, { w:unwrap_handle(5555) })
    assert.are.equal(0, w:wrap_handle(0, t1))
    assert.are.equal(0, w:wrap_handle(nil, t1))
  end)

  it("removes by owner or external handle, and hands out freed numbers only after the range", function()
    local w = hw.new_wrapper()
    local t1, t2 = {}, {}
    w:wrap_handle(1, t1)
    w:wrap_handle(2, t1)
    w:wrap_handle(1, t2)
    assert.is_not_nil(w:remove_internal_handle(nil, t1))
    assert.are.same({ 0, nil }, { w:unwrap_handle(1001) })
    assert.are.same({ 1, t2 }, { w:remove_external_handle(1003) })
    assert.are.same({ nil, nil }, { w:remove_external_handle(1003) })
    -- the same pair wraps to a fresh number, not the removed one
    assert.are.equal(1004, w:wrap_handle(1, t1))
    -- at the end of the range the first free number is taken
    w.objects_next = w.last_value
    assert.are.equal(1001, w:wrap_handle(9, t1))
    assert.are.equal(1002, w.objects_next)
  end)
end)

describe("slot list", function()
  it("relists the readers only for a count of all slots", function()
    local e = F.engine { readers = 2, tokens = { fake.new() } }
    local i = e.driver:add_reader()
    assert.are.same({ CKR.OK, { 0, 1 } }, { C.GetSlotList(false, false) })
    assert.are.same({ CKR.OK, { 0 } }, { C.GetSlotList(true, true) })
    assert.are.same({ CKR.OK, { 0, 1, 2 } }, { C.GetSlotList(false, true) })
    assert.are.equal(2, e.driver:slot(i).id)
    local relists = 0
    for _, c in ipairs(e.driver.calls) do
      if c.name == "relist_slots" then relists = relists + 1 end
    end
    assert.are.equal(1, relists)
  end)

  it("gives slot info cut to the structure's sizes", function()
    local e = F.engine {}
    e.driver:slot(1).description = string.rep("d", 80)
    local rv, info = C.GetSlotInfo(0)
    assert.are.equal(CKR.OK, rv)
    assert.are.equal(64, #info.slotDescription)
    assert.are.equal("Fake readers", info.manufacturerID)
    assert.are.equal(CKR.SLOT_ID_INVALID, (C.GetSlotInfo(9)))
  end)
end)

describe("token info", function()
  it("applies the configuration overrides", function()
    local t = fake.new()
    local e = F.engine { readers = 3, tokens = { nil, nil, t },
      cfg = { defaultlabel = "Card", defaultmanufacturer = "Maker", defaultmodel = string.rep("m", 20),
        loginrequired = "false" } }
    local rv, info = C.GetTokenInfo(e.ids[3])
    assert.are.equal(2, e.ids[3])
    assert.are.equal(CKR.OK, rv)
    assert.are.equal("Card 2", info.label)
    assert.are.equal("Maker", info.manufacturerID)
    assert.are.equal(16, #info.model)
    assert.is_false(info.flags[CKF.LOGIN_REQUIRED])
    assert.is_true(info.flags[CKF.TOKEN_INITIALIZED])
  end)

  it("answers a missing card and a failing card", function()
    local t = fake.new()
    local e = F.engine { readers = 2, tokens = { t } }
    assert.are.equal(CKR.TOKEN_NOT_PRESENT, (C.GetTokenInfo(e.ids[2])))
    t:answer("get_info", nil)
    assert.are.equal(CKR.TOKEN_NOT_RECOGNIZED, (C.GetTokenInfo(e.ids[1])))
    assert.are.equal(CKR.SLOT_ID_INVALID, (C.GetTokenInfo(7)))
  end)

  it("drops the token's object handles when its cache was flushed", function()
    local t = fake.new()
    local e = F.engine { tokens = { t } }
    local ext = p11.handle_wrapper:wrap_handle(5, t)
    C.GetTokenInfo(e.ids[1])
    assert.are.same({ 5, t }, { p11.handle_wrapper:unwrap_handle(ext) })
    t.changed = true
    C.GetTokenInfo(e.ids[1])
    assert.are.same({ 0, nil }, { p11.handle_wrapper:unwrap_handle(ext) })
    assert.are.same({}, t:unbracketed())
  end)
end)

describe("session lookup", function()
  after_each(F.real_clock)

  it("answers DEVICE_REMOVED once for a removed token, then SESSION_CLOSED", function()
    local t = fake.new()
    local e = F.engine { tokens = { t } }
    local a, b = F.open(e.ids[1]), F.open(e.ids[1])
    local ext = p11.handle_wrapper:wrap_handle(3, t)
    e.driver:remove(1)
    assert.are.equal(CKR.DEVICE_REMOVED, (p11.sessions_get(a)))
    assert.are.equal(CKR.SESSION_CLOSED, (p11.sessions_get(a)))
    assert.are.equal(CKR.SESSION_CLOSED, (p11.sessions_get(b)))
    assert.are.same({ 0, nil }, { p11.handle_wrapper:unwrap_handle(ext) })
    -- a new card in the reader: closed sessions are dropped at the next open
    local t2 = fake.new()
    e.driver:insert(1, t2)
    local c = F.open(e.ids[1])
    assert.are.equal(CKR.SESSION_HANDLE_INVALID, (p11.sessions_get(a)))
    assert.are.equal(CKR.OK, (p11.sessions_get(c)))
  end)

  local function logged_in(cfg)
    F.use_clock()
    local t = fake.new()
    local e = F.engine { readers = 2, tokens = { t, fake.new() }, cfg = cfg }
    p11.pinexpire = 300
    p11.pinexpire_mode_invalidate = cfg.pinexpiremode ~= "expire"
    local a, b = F.open(e.ids[1]), F.open(e.ids[1], F.RO)
    local other = F.open(e.ids[2])
    assert.are.equal(CKR.OK, C.Login(a, CKU.USER, "1234"))
    assert.are.equal(F.clock.now, t._pintime)
    return t, a, b, other
  end

  it("closes every session of the slot when the PIN expired (default mode)", function()
    local t, a, b, other = logged_in({})
    F.clock.now = F.clock.now + 300
    assert.are.equal(CKS.RW_USER_FUNCTIONS, F.state(a))
    F.clock.now = F.clock.now + 1
    assert.are.equal(CKR.SESSION_CLOSED, (p11.sessions_get(b)))
    assert.are.equal(CKR.SESSION_CLOSED, (p11.sessions_get(a)))
    assert.is_nil(t.logged_in)
    assert.is_nil(t._pintime)
    assert.are.equal(CKR.OK, (p11.sessions_get(other)))
  end)

  it("logs the user out and goes on when the PIN expired in expire mode", function()
    local t, a, b = logged_in({ pinexpiremode = "expire" })
    F.clock.now = F.clock.now + 301
    local rv, s = p11.sessions_get(b)
    assert.are.equal(CKR.OK, rv)
    assert.are.equal(CKS.RO_PUBLIC_SESSION, s.state)
    assert.are.equal(CKS.RW_PUBLIC_SESSION, F.state(a))
    assert.is_nil(t.logged_in)
    assert.is_nil(t._pintime)
  end)
end)

describe("slot events", function()
  it("come from refresh_slots first, then from event_occurred", function()
    local e = F.engine { readers = 2 }
    assert.are.equal(CKR.NO_EVENT, (C.GetSlotEvent()))
    e.driver:insert(2, fake.new())
    assert.are.same({ CKR.OK, e.ids[2] }, { C.GetSlotEvent() })
    -- the queue is empty now, the slot's own flag still reports the change once
    e.driver.queue = {}
    e.driver:slot(2).event = true
    assert.are.same({ CKR.OK, e.ids[2] }, { C.GetSlotEvent() })
    assert.are.equal(CKR.NO_EVENT, (C.GetSlotEvent()))
  end)

  it("refreshes every driver even after one reported", function()
    local e = F.engine { readers = 1 }
    local second = F.slots.new { readers = 1 }
    p11.register_slot_driver(second)
    second:initialize(p11, nil, nil, {})
    e.driver:insert(1, fake.new())
    second:insert(1, fake.new())
    assert.are.same({ CKR.OK, e.ids[1] }, { C.GetSlotEvent() })
    assert.are.same({}, second.queue)
  end)
end)

describe("test-global driver", function()
  it("reports globals that appeared between initialize and finalize", function()
    F.engine {}
    local tg = p11.slot_drivers[1]
    assert.are.equal("test-global", tg.type)
    assert.are.equal(CKR.OK, tg:initialize(p11, nil, nil, {}))
    assert.are.equal(CKR.OK, tg:finalize())
    tg:initialize()
    rawset(_G, "leaked_by_a_script", 1)
    assert.are.equal(CKR.GENERAL_ERROR, tg:finalize())
    assert.are.same({ "leaked_by_a_script" }, tg.newG)
    rawset(_G, "leaked_by_a_script", nil)
  end)
end)
