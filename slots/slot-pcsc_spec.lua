-- slot-pcsc over the fake-pcsc double: slot lists, refresh and relist, events,
-- placeholder tokens and card removal.
local double = require "slots.testing.pcsc_double"

local function names(slots)
  local out = {}
  for i, slot in ipairs(slots) do out[i] = slot.reader_name end
  return out
end

local function ids(slots)
  local out = {}
  for i, slot in ipairs(slots) do out[i] = slot.slotID end
  return out
end

local function has_token(info) return info.flags[CKF.TOKEN_PRESENT] end

-- A token class as the registry would give: counts its calls.
local function token_class(opts)
  opts = opts or {}
  local class = { name = "stub", calls = {} }
  local methods = {}
  class.mt = { __index = methods }
  local function count(name) class.calls[name] = (class.calls[name] or 0) + 1 end
  function methods:initialize(cfg)
    count("initialize")
    class.cfg = cfg
    if opts.init_error then error(opts.init_error, 0) end
  end
  function methods:begin_transaction() count("begin_transaction") end
  function methods:end_transaction() count("end_transaction") end
  function methods:get_info() count("get_info"); return { label = "stub token" } end
  function methods:finalize() count("finalize") end
  function methods:valid() return true end
  if opts.end_hook then
    function methods:_call_on_end_transaction() count("_call_on_end_transaction") end
  end
  return class
end

-- Driver over readers; `chooser` is the class choice (nil: every card unsupported).
local function setup(readers, cfg, class)
  local lib = double.new(readers)
  local s = double.driver(lib)
  local chosen = 0
  if class then
    s._choose_token_class = function(token, status, config)
      chosen = chosen + 1
      return class
    end
  end
  local mgr = double.manager()
  assert.are.equal(CKR.OK, s:initialize(mgr, nil, nil, cfg or {}))
  return s, lib, mgr, function() return chosen end
end

describe("slot-pcsc initialize", function()
  it("makes one slot per reader, then the virtual slots, with ids from the manager", function()
    local s, lib, mgr = setup({ { name = "A" }, { name = "B" } }, { virtualslots = "2" })
    assert.are.same({ "A", "B", "token 0", "token 1" }, names(s.slots))
    assert.are.same({ 1, 2, 3, 4 }, ids(s.slots))
    for id, slot in pairs(mgr.slots) do assert.are.equal(id, slot.slotID) end
    -- virtual slots do not take readers present at start
    assert.is_false(s.slots[3].initialized)
    assert.are.same({ "A", "B" }, s.slots[3].readers)
    assert.are.equal(s.slots[3].used_readers, s.slots[4].used_readers)
  end)

  it("gives a reader slot a context of its own when it first connects a card", function()
    local s, lib = setup({ { name = "A", inserted = true }, { name = "B", inserted = true }, { name = "C" } })
    local established = #lib.contexts
    for _, slot in ipairs(s.slots) do assert.is_nil(slot.pcsc_ctx) end
    for _, slot in ipairs(s.slots) do slot:get_info() end
    local a, b = s.slots[1].pcsc_ctx, s.slots[2].pcsc_ctx
    assert.is_not_nil(a)
    assert.is_not_nil(b)
    assert.are_not.equal(a, b)
    assert.are_not.equal(s.ctx, a)
    assert.is_nil(s.slots[3].pcsc_ctx)  -- an empty reader is polled on the general context
    assert.are.same({ a, b }, { lib.connects[1].ctx, lib.connects[2].ctx })
    assert.are.equal(established + 2, #lib.contexts)
    s.slots[1]:get_info()
    assert.are.equal(a, s.slots[1].pcsc_ctx)
    s:finalize()
    assert.is_true(a.released)
    assert.is_true(b.released)
  end)

  it("takes the virtual slot prefix from the configuration", function()
    local s = setup({}, { virtualslots = 1, virtualslotsname = "card" })
    assert.are.same({ "card 0" }, names(s.slots))
    local info = s.slots[1]:get_info()
    assert.are.equal("card 0", info.slotDescription)
    assert.is_false(has_token(info))
  end)

  it("ignores a virtualslots value that is not a number", function()
    local s = setup({ { name = "A" } }, { virtualslots = "many" })
    assert.are.same({ "A" }, names(s.slots))
  end)

  it("returns OK with no slots when no context can be made", function()
    local lib = double.new({ { name = "A" } })
    lib.service_down = true
    local s = double.driver(lib)
    local mgr = double.manager()
    assert.are.equal(CKR.OK, s:initialize(mgr, nil, nil, {}))
    assert.are.same({}, s.slots)
    assert.is_nil(next(mgr.slots))
  end)

  it("puts a placeholder over the host's card and makes no contexts of its own", function()
    local lib = double.new({ { name = "A", inserted = true }, { name = "B", inserted = true } })
    local host_ctx = lib.establishcontext()
    local host_card = host_ctx:connect("B")
    local s = double.driver(lib)
    s:initialize(double.manager(), host_ctx, host_card, {})
    assert.is_true(s.pre_ctx)
    assert.are.equal(host_ctx, s.ctx)
    assert.is_nil(s.slots[1].token)
    assert.are.equal(host_card, rawget(s.slots[2].token, "hcard"))
    assert.is_nil(s.slots[1].pcsc_ctx)
    s:finalize()
    assert.is_false(host_ctx.released)
  end)

  it("on mobile neither refreshes at start nor relists", function()
    local s, lib, mgr = setup({ { name = "A" } }, { mobile = "true" })
    assert.is_true(s.mobile)
    lib.fake.readers[2] = { name = "B" }
    s:relist_slots(mgr)
    assert.are.same({ "A" }, names(s.slots))
  end)
end)

describe("slot-pcsc refresh_slots and relist_slots", function()
  it("gives plugged readers to the virtual slots in turn, never a start reader", function()
    local s, lib, mgr = setup({ { name = "A" }, { name = "B" } }, { virtualslots = "2" })
    local readers = lib.fake.readers
    readers[3] = { name = "C" }
    assert.are.equal(s.slots[3].slotID, s:refresh_slots())
    assert.is_nil(s:refresh_slots())
    assert.are.equal("C", s.slots[3].reader_name)

    s:relist_slots(mgr)
    -- C stays with the virtual slot: no reader slot of its own
    assert.are.same({ "A", "B", "C", "token 1" }, names(s.slots))
    assert.are.same({ 1, 2, 5, 6 }, ids(s.slots))

    readers[4] = { name = "D" }
    s:relist_slots(mgr)
    assert.are.same({ "A", "B", "C", "D" }, names(s.slots))
    assert.are.same({ 1, 2, 7, 8 }, ids(s.slots))
    assert.are.equal(4, #s.slots)
  end)

  -- The PC/SC service away and back: the start readers keep their reader slots only.
  it("keeps the start readers from the virtual slots across a lost reader list", function()
    local s, lib, mgr = setup({ { name = "A" }, { name = "B" } }, { virtualslots = "2" })
    lib.fake.listreaders_error = double.SCARD_E_NO_SERVICE
    s:refresh_slots()
    lib.fake.listreaders_error = nil
    s:refresh_slots()
    assert.are.same({ "A", "B", "token 0", "token 1" }, names(s.slots))
    s:relist_slots(mgr)
    assert.are.same({ "A", "B", "token 0", "token 1" }, names(s.slots))
    lib.fake.readers[3] = { name = "C" }
    s:refresh_slots()
    assert.are.same({ "A", "B", "C", "token 1" }, names(s.slots))
  end)

  it("lets a virtual slot go back to detached when its reader leaves", function()
    local s, lib, mgr = setup({ { name = "A" } }, { virtualslots = "1" })
    lib.fake.readers[2] = { name = "C", inserted = true }
    s:refresh_slots()
    local v = s.slots[2]
    assert.is_true(has_token(v:get_info()))
    table.remove(lib.fake.readers, 2)
    assert.are.equal(v.slotID, s:refresh_slots())
    assert.is_false(v.initialized)
    assert.are.equal("C", v.detached_reader_name)
    assert.are.equal("token 0", v.reader_name)
    assert.is_false(has_token(v:get_info()))
    assert.are.equal(CKR.TOKEN_NOT_PRESENT, (v:get_token_info()))
    assert.is_false(v:event_occurred())
    assert.is_nil(next(v.used_readers))
  end)

  -- Refresh and relist keep separate "last seen" lists: an event poll between the
  -- plug and the next slot listing must not hide the new reader.
  it("gives a reader plugged in after a refresh its slot at the next relist", function()
    local s, lib, mgr = setup({ { name = "A" } })
    lib.fake.readers[2] = { name = "B", inserted = true }
    assert.are.equal(1000, s:refresh_slots())
    s:relist_slots(mgr)
    assert.are.same({ "A", "B" }, names(s.slots))
    assert.are.same({ 1, 2 }, ids(s.slots))
    assert.are.equal(s.slots[2], mgr.slots[2])
    assert.is_true(has_token(s.slots[2]:get_info()))
    -- the new slot has no context of its own and uses the general one
    assert.is_nil(s.slots[2].pcsc_ctx)
  end)

  it("blames the slot of an unplugged reader and delists it, closing its token", function()
    local class = token_class()
    local s, lib, mgr = setup({ { name = "A" }, { name = "B", inserted = true } }, { virtualslots = "1" }, class)
    local slot_b = s.slots[2]
    assert.are.equal(CKR.OK, (slot_b:get_token_info()))
    local card = rawget(slot_b.token, "hcard")
    table.remove(lib.fake.readers, 2)
    assert.are.equal(slot_b.slotID, s:refresh_slots())
    s:relist_slots(mgr)
    assert.are.same({ "A", "token 0" }, names(s.slots))
    assert.are.same({ 1, 4 }, ids(s.slots))
    assert.are.same({ 2, 3 }, mgr.removed)
    assert.are.equal(1, class.calls.finalize)
    assert.are.same({ 0 }, card.disconnects)
    assert.is_nil(slot_b.token)
  end)

  it("counts a change of order alone as a change, and nothing else as none", function()
    local s, lib, mgr = setup({ { name = "A" }, { name = "B" } }, { virtualslots = "1" })
    assert.is_nil(s:refresh_slots())
    s:relist_slots(mgr)
    assert.are.same({ 1, 2, 3 }, ids(s.slots))
    local r = lib.fake.readers
    r[1], r[2] = r[2], r[1]
    assert.are.equal(1000, s:refresh_slots())
    assert.is_nil(s:refresh_slots())
    s:relist_slots(mgr)
    assert.are.same({ "A", "B", "token 0" }, names(s.slots))
    assert.are.same({ 1, 2, 4 }, ids(s.slots))
  end)

  it("re-establishes a general context whose reader list fails", function()
    local s, lib, mgr = setup({ { name = "A" } })
    local old = s.ctx
    old:release()
    lib.fake.readers[2] = { name = "B" }
    s:relist_slots(mgr)
    assert.are_not.equal(old, s.ctx)
    assert.are.same({ "A", "B" }, names(s.slots))
  end)

  it("counts a list that keeps failing as empty", function()
    local s, lib, mgr = setup({ { name = "A" } })
    lib.fake.listreaders_error = -1
    assert.are.equal(s.slots[1].slotID, s:refresh_slots())
    s:relist_slots(mgr)
    assert.are.same({}, s.slots)
  end)
end)

describe("slot-pcsc events and slot info", function()
  it("reports each change of card presence once", function()
    local s, lib = setup({ { name = "A" } })
    local slot, reader = s.slots[1], lib.fake.readers[1]
    assert.is_false(slot:event_occurred())
    reader.inserted = true
    assert.is_true(slot:event_occurred())
    assert.is_false(slot:event_occurred())
    reader.inserted = false
    assert.is_true(slot:event_occurred())
    assert.is_false(slot:event_occurred())
  end)

  it("gives false when the reader state cannot be read", function()
    local s, lib = setup({ { name = "A" } })
    lib.fake.readers[1] = { name = "Z", inserted = true }
    assert.is_false(s.slots[1]:event_occurred())
  end)

  it("cuts the description to 64 characters", function()
    local long = string.rep("R", 70)
    local s = setup({ { name = long } })
    local info = s.slots[1]:get_info()
    assert.are.equal(string.rep("R", 64), info.slotDescription)
    assert.are.equal("unknown", info.manufacturerID)
    assert.is_true(info.flags == CKF.REMOVABLE_DEVICE + CKF.HW_SLOT)
    assert.are.same({ major = 0, minor = 0 }, info.hardwareVersion)
  end)

  local T1, Tx = 2, 3
  for _, case in ipairs({
    { "takes the default connect", {}, { T1 }, true },
    { "falls back to T0-or-T1", { [T1] = -5 }, { T1, Tx }, true },
    { "gives no token when neither connect works", { [T1] = -5, [Tx] = -6 }, { T1, Tx }, false },
  }) do
    it("connects: " .. case[1], function()
      local s, lib = setup({ { name = "A", inserted = true } })
      for k, v in pairs(case[2]) do lib.refuse[k] = v end
      lib.connects = {}
      local info = s.slots[1]:get_info()
      local tried = {}
      for i, c in ipairs(lib.connects) do tried[i] = c.protocols end
      assert.are.same(case[3], tried)
      assert.are.equal(case[4], has_token(info))
    end)
  end

  it("disconnects a handle whose status fails right after connect", function()
    local s, lib = setup({ { name = "A", inserted = true } })
    local made
    lib.on_connect = function(card) card.status_error = -7; made = card end
    assert.is_nil(s.slots[1]:_get_token())
    assert.are.same({ 0 }, made.disconnects)
    assert.are.equal(0, lib.fake.readers[1].connections)
  end)

  it("makes new contexts after the PC/SC service restarted", function()
    local s, lib = setup({ { name = "A", inserted = true } })
    local slot = s.slots[1]
    local old_own, old_general = slot.pcsc_ctx, s.ctx
    lib.restart_service()
    assert.is_not_nil(slot:_get_token())
    assert.are_not.equal(old_own, slot.pcsc_ctx)
    assert.are_not.equal(old_general, s.ctx)
    assert.are.equal(s.ctx, lib.connects[#lib.connects].ctx)
  end)
end)

describe("slot-pcsc placeholder token", function()
  it("detects on the first begin_transaction, inside a card transaction", function()
    local class = token_class({ end_hook = true })
    local s, lib, mgr, chosen = setup({ { name = "A", inserted = true } }, {}, class)
    local slot = s.slots[1]
    local token = slot:_get_token()
    assert.are.equal(s.dummytoken_mt, getmetatable(token))
    assert.are.same({ initialized = false, hcard = rawget(token, "hcard"), slotID = 1, reader_name = "A" },
      (function() local t = {} for k, v in pairs(token) do t[k] = v end return t end)())
    local card = rawget(token, "hcard")
    local seen
    card.begintransaction = function(self) seen = class.calls.initialize or 0; return true end
    card.endtransaction = function(self) seen = seen .. "/" .. class.calls.initialize; return true end
    local rv, info = slot:get_token_info()
    assert.are.equal(CKR.OK, rv)
    assert.are.equal("stub token", info.label)
    assert.are.equal("0/1", seen)
    assert.are.equal(class.mt, getmetatable(token))
    assert.is_true(rawget(token, "initialized"))
    assert.are.equal(1, class.calls._call_on_end_transaction)
    assert.are.equal(1, class.calls.begin_transaction)
    assert.is_table(class.cfg)
    -- the same instance serves later calls without detecting again
    slot:get_token_info()
    assert.are.equal(1, chosen())
    assert.are.equal(token, slot:_get_token())
  end)

  it("marks an unsupported card initialised and does not probe it again", function()
    local s, lib, mgr = setup({ { name = "A", inserted = true } })
    local calls = 0
    s._choose_token_class = function() calls = calls + 1 end
    local slot = s.slots[1]
    assert.are.same({ CKR.TOKEN_NOT_RECOGNIZED }, { slot:get_token_info() })
    local token = slot:_get_token()
    assert.is_true(rawget(token, "initialized"))
    assert.is_nil(token.get_info)
    assert.are.same({ CKR.TOKEN_NOT_RECOGNIZED }, { slot:get_token_info() })
    assert.are.equal(1, calls)
    local ok, err = pcall(function() return setmetatable({ hcard = rawget(token, "hcard") }, s.dummytoken_mt).x end)
    assert.is_false(ok)
    assert.are.equal("unsupported token", err)
  end)

  it("passes an initialise error on and leaves the class's own methods in charge", function()
    local class = token_class({ init_error = "card broke" })
    local s = setup({ { name = "A", inserted = true } }, {}, class)
    local token = s.slots[1]:_get_token()
    local ok, err = pcall(function() return token.get_info end)
    assert.is_false(ok)
    assert.matches("card broke", err)
    assert.are.equal(class.mt, getmetatable(token))
    assert.is_false(rawget(token, "initialized"))
    assert.is_function(token.get_info)
    assert.are.equal(1, class.calls.initialize)
  end)

  it("initialises without configuration when the class choice says so", function()
    local class = token_class()
    local s = setup({ { name = "A", inserted = true } }, {}, class)
    s._choose_token_class = function() return class, { no_cfg = true } end
    assert.are.equal(CKR.OK, (s.slots[1]:get_token_info()))
    assert.is_nil(class.cfg)
  end)
end)

describe("slot-pcsc card removal", function()
  it("finalises and drops a pulled card's token; a new card gets a new placeholder", function()
    local class = token_class()
    local s, lib = setup({ { name = "A", inserted = true } }, {}, class)
    local slot, reader = s.slots[1], lib.fake.readers[1]
    assert.are.equal(CKR.OK, (slot:get_token_info()))
    local first = slot:_get_token()
    local card = rawget(first, "hcard")
    reader.inserted = false
    assert.is_false(has_token(slot:get_info()))
    assert.are.equal(1, class.calls.finalize)
    assert.are.same({ 0 }, card.disconnects)
    assert.is_nil(slot.token)
    assert.are.same({ CKR.TOKEN_NOT_PRESENT }, { slot:get_token_info() })
    reader.inserted = true
    local second = slot:_get_token()
    assert.are_not.equal(first, second)
    assert.are.equal(s.dummytoken_mt, getmetatable(second))
  end)

  it("answers valid false on a placeholder whose card left, without detecting", function()
    local s, lib, mgr, chosen = setup({ { name = "A", inserted = true } }, {}, token_class())
    local token = s.slots[1]:_get_token()
    lib.fake.readers[1].inserted = false
    assert.is_false(token:valid())
    assert.is_nil(token.begin_transaction)
    assert.are.equal(0, chosen())
    assert.is_false(rawget(token, "initialized"))
    assert.are.same({ CKR.TOKEN_NOT_PRESENT }, { s.slots[1]:get_token_info() })
  end)

  it("gives TOKEN_NOT_RECOGNIZED when the card leaves inside get_token_info", function()
    local s, lib = setup({ { name = "A", inserted = true } }, {}, token_class())
    local slot = s.slots[1]
    local token = slot:_get_token()
    -- the card goes between the slot's check and the first token call
    local real = s.hcard_valid
    s.hcard_valid = function(h) local ok = real(h); lib.fake.readers[1].inserted = false; return ok end
    assert.are.same({ CKR.TOKEN_NOT_RECOGNIZED }, { slot:get_token_info() })
    s.hcard_valid = real
    assert.are.same({ CKR.TOKEN_NOT_PRESENT }, { slot:get_token_info() })
  end)
end)

describe("slot-pcsc finalize", function()
  it("finalises tokens, disconnects cards and releases every context", function()
    local class = token_class()
    local s, lib = setup({ { name = "A", inserted = true }, { name = "B" } }, { virtualslots = "1" }, class)
    assert.are.equal(CKR.OK, (s.slots[1]:get_token_info()))
    local card = rawget(s.slots[1].token, "hcard")
    assert.are.equal(CKR.OK, s:finalize())
    assert.are.equal(1, class.calls.finalize)
    assert.are.same({ 0 }, card.disconnects)
    for _, ctx in ipairs(lib.contexts) do assert.is_true(ctx.released) end
  end)

  it("hands a host card's transaction to the foreign modules while they close", function()
    local lib = double.new({ { name = "A", inserted = true } })
    local host_ctx = lib.establishcontext()
    local host_card = host_ctx:connect("A")
    host_card.host = true
    local steps = {}
    local disabled = true
    host_card.transactionsdisabled = function() return disabled end
    host_card.disabletransactions = function(_, f) local old = disabled; disabled = f; steps[#steps + 1] = "disable " .. tostring(f); return old end
    host_card.endtransaction = function() steps[#steps + 1] = "end"; return true end
    host_card.begintransaction = function() steps[#steps + 1] = "begin"; return true end
    local s = double.driver(lib)
    s:initialize(double.manager(), host_ctx, host_card, {})
    s.p11wrap_util = { finalize = function() steps[#steps + 1] = "close modules" end }
    s:finalize()
    assert.are.same({ "disable false", "end", "close modules", "begin", "disable true" }, steps)
  end)
end)
