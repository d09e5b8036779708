--- Spec helper: a `pcsc` library double for driving slot-pcsc, built on a fresh
-- fake-pcsc. It adds what fake-pcsc leaves out: the reader state (`get_state`) and ATR
-- (`getatr`) of each reader, transactions, a host-card flag, connects refused per
-- protocol and a PC/SC service that can restart. The fake's `readers` table is the
-- one truth: put `inserted` to false and the card is gone.
--
--   local double = require "slots.testing.pcsc_double"
--   local lib = double.new { { name = "A", inserted = true }, { name = "B" } }
--   lib.refuse[lib.PROTOCOL_T1] = code      -- connect with T1 fails with code
--   lib.restart_service()                    -- every existing context now fails
local double = {}

-- The embedded modules' placeholders, kept so each test can load a fresh copy.
local records = {}
for _, name in ipairs({ "fake-pcsc", "slot-pcsc", "slot-soft" }) do
  local r = package.loaded[name]
  if type(r) == "table" and r.magic == "__TOBELOADED__" then records[name] = r end
end

--- A fresh copy of an embedded module (this helper must load before the module).
function double.fresh(name)
  local r = records[name]
  if not r then error("pcsc_double: " .. name .. " was loaded before the helper", 0) end
  package.loaded[name] = r
  return require(name)
end

local function signed(code) return code - 4294967296 end
double.SCARD_E_NO_SMARTCARD = signed(0x8010000C)
double.SCARD_E_UNKNOWN_READER = signed(0x80100009)
double.SCARD_E_NO_SERVICE = signed(0x8010001D)

local STATE_EMPTY, STATE_PRESENT = 0x10, 0x20

function double.new(readers)
  local fake = double.fresh("fake-pcsc")
  fake.readers = readers or {}

  local lib = { fake = fake, generation = 0, refuse = {}, connects = {}, contexts = {},
    PROTOCOL_T0 = 1, PROTOCOL_T1 = 2, PROTOCOL_Tx = 3, SCARD_LEAVE_CARD = 0,
    SCARD_STATE_PRESENT = STATE_PRESENT }

  local function reader(name)
    for _, r in ipairs(fake.readers) do
      if r.name == name then return r end
    end
  end

  -- nil, code when the context cannot be used
  local function dead(ctx)
    if ctx.released then return fake.ERROR end
    if ctx.generation ~= lib.generation then return double.SCARD_E_NO_SERVICE end
  end

  local function decorate_card(card)
    local base_status = card.status
    card.transactions = 0
    card.disconnects = {}
    function card:status()
      local st, code = base_status(self)
      if st then st.reader = self.reader.name end
      return st, code
    end
    function card:begintransaction()
      self.transactions = self.transactions + 1
      return true
    end
    function card:endtransaction()
      self.transactions = self.transactions - 1
      return true
    end
    function card:disconnectdisabled() return self.host == true end
    local base_disconnect = card.disconnect
    function card:disconnect(disposition)
      self.disconnects[#self.disconnects + 1] = disposition
      if self.host then return true end     -- a host's card stays connected
      return base_disconnect(self, disposition)
    end
    if lib.on_connect then lib.on_connect(card) end
    return card
  end

  function lib.establishcontext()
    if lib.service_down then return nil, double.SCARD_E_NO_SERVICE end
    local ctx, code = fake.establishcontext()
    if not ctx then return nil, code end
    ctx.generation = lib.generation
    lib.contexts[#lib.contexts + 1] = ctx

    local base_list, base_connect = ctx.listreaders, ctx.connect
    function ctx:listreaders()
      local code = dead(self)
      if code then return nil, code end
      return base_list(self)
    end
    function ctx:get_state(name)
      local code = dead(self)
      if code then return nil, code end
      local r = reader(name)
      if not r then return nil, double.SCARD_E_UNKNOWN_READER end
      return r.inserted and STATE_PRESENT or STATE_EMPTY
    end
    function ctx:getatr(name)
      local code = dead(self)
      if code then return nil, code end
      local r = reader(name)
      if not r then return nil, double.SCARD_E_UNKNOWN_READER end
      if not r.inserted then return nil, double.SCARD_E_NO_SMARTCARD end
      return r.atr or "\59\0"
    end
    function ctx:connect(name, share, protocols)
      protocols = protocols or lib.PROTOCOL_T1
      lib.connects[#lib.connects + 1] = { reader = name, protocols = protocols, ctx = self }
      local code = dead(self) or lib.refuse[protocols]
      if code then return nil, code end
      local card, err = base_connect(self, name)
      if not card then return nil, err end
      return decorate_card(card)
    end
    return ctx
  end

  --- The service went away and came back: old contexts answer SCARD_E_NO_SERVICE.
  function lib.restart_service() lib.generation = lib.generation + 1 end

  return lib
end

--- A slot manager as the engine's (ids from 1, never reused), recording removals.
function double.manager()
  local mgr = { slots = {}, next_id = 1, removed = {} }
  function mgr.slots_insert(slot)
    local id = mgr.next_id
    mgr.next_id = id + 1
    mgr.slots[id] = slot
    return id, slot
  end
  function mgr.slots_remove(id)
    mgr.removed[#mgr.removed + 1] = id
    mgr.slots[id] = nil
  end
  return mgr
end

--- A fresh slot-pcsc module over `lib`.
function double.driver(lib)
  local s = double.fresh("slot-pcsc")
  s.pcsc = lib
  return s
end

return double
