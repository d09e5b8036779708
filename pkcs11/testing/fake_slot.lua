--- Fake slot driver: N readers whose cards (fake tokens) tests insert and remove,
-- with an event queue for refresh_slots, readers added later for relist_slots, a
-- fake slot manager like the engine's, and call recording.
--
-- Usage:
--   local slots = require "pkcs11.testing.fake_slot"
--   local driver = slots.new { readers = 2 }
--   local mgr = slots.manager()
--   driver:initialize(mgr, nil, nil, {})                  -- inserts the slots in mgr
--   driver:insert(1, fake_token.standard())               -- card in the first reader
--   driver:refresh_slots()                                -- -> that slot's id, then nil
--
-- Dependencies: the p11 library (CKF, CKR), pkcs11/driver_contract (get_token_info
-- calls the token through it, so the call is bracketed).
local contract = require "driver_contract"

local slots = {}

local ipairs, pcall, select, setmetatable, table, type = ipairs, pcall, select, setmetatable, table, type

local function pack(...) return { n = select("#", ...), ... } end

local function record(self, name, ...)
  self.calls[#self.calls + 1] = { name = name, args = pack(...) }
end

-- ---- slot objects ------------------------------------------------------------------------

local Slot = {}
Slot.__index = Slot
slots.Slot = Slot

function Slot:get_info()
  local flags = CKF.REMOVABLE_DEVICE + CKF.HW_SLOT
  if self.token then flags = flags + CKF.TOKEN_PRESENT end
  return { slotDescription = self.description, manufacturerID = "Fake readers", flags = flags,
    hardwareVersion = { major = 1, minor = 0 }, firmwareVersion = { major = 1, minor = 0 } }
end

function Slot:get_token_info()
  if not self.token then return CKR.TOKEN_NOT_PRESENT, nil end
  local ok, info = contract.try(self.token, "get_info")
  if not ok or type(info) ~= "table" then return CKR.TOKEN_NOT_RECOGNIZED, nil end
  return CKR.OK, info
end

function Slot:_get_token() return self.token end

--- True once per change of card presence.
function Slot:event_occurred()
  local e = self.event
  self.event = false
  return e
end

-- ---- the driver ----------------------------------------------------------------------------

local Driver = {}
Driver.__index = Driver
slots.Driver = Driver

local function new_slot(self, i)
  local s = setmetatable({ description = "Fake reader " .. i, index = i, event = false }, Slot)
  self.readers[i] = s
  return s
end

function Driver:initialize(mgr, ctx, card, cfg)
  record(self, "initialize", mgr, ctx, card, cfg)
  if self.initialize_rv ~= CKR.OK then return self.initialize_rv end
  self.mgr = mgr
  for i = 1, self.count do
    local s = self.readers[i] or new_slot(self, i)
    s.id = mgr.slots_insert(s)
  end
  return CKR.OK
end

function Driver:finalize()
  record(self, "finalize")
  return self.finalize_rv
end

--- Inserts the slots of readers added since the last listing.
function Driver:relist_slots(mgr)
  record(self, "relist_slots", mgr)
  for i = 1, self.count do
    local s = self.readers[i] or new_slot(self, i)
    if s.id == nil then s.id = mgr.slots_insert(s) end
  end
end

--- The id of a slot whose card changed since the last call, or nil.
function Driver:refresh_slots()
  record(self, "refresh_slots")
  return table.remove(self.queue, 1)
end

-- Test controls.

local function changed(self, s)
  s.event = true
  if s.id ~= nil then self.queue[#self.queue + 1] = s.id end
end

--- Puts `token` in reader i (1-based).
function Driver:insert(i, token)
  local s = self.readers[i]
  s.token = token
  changed(self, s)
end

--- Takes the card out of reader i; the token object reports itself gone.
function Driver:remove(i)
  local s = self.readers[i]
  if s.token then s.token.present = false end
  s.token = nil
  changed(self, s)
end

--- Adds a reader (found by the next relist_slots); returns its index.
function Driver:add_reader()
  self.count = self.count + 1
  new_slot(self, self.count)
  return self.count
end

function Driver:slot(i) return self.readers[i] end

--- A new driver. opts: readers (count, default 1), tokens (reader index -> token),
-- initialize_rv, finalize_rv, type.
function slots.new(opts)
  opts = opts or {}
  local d = setmetatable({ type = opts.type or "fake", count = opts.readers or 1, readers = {},
    queue = {}, calls = {}, initialize_rv = opts.initialize_rv or CKR.OK,
    finalize_rv = opts.finalize_rv or CKR.OK }, Driver)
  for i = 1, d.count do
    local s = new_slot(d, i)
    s.token = opts.tokens and opts.tokens[i] or nil
  end
  return d
end

--- A slot manager as the engine's: slots (id -> slot), slots_insert, slots_remove.
function slots.manager()
  local mgr = { slots = {}, next_id = 1 }
  function mgr.slots_insert(s)
    local id = mgr.next_id
    mgr.next_id = id + 1
    mgr.slots[id] = s
    return id, s
  end
  function mgr.slots_remove(id) mgr.slots[id] = nil end
  return mgr
end

return slots
