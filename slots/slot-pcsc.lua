--- slot-pcsc: PC/SC readers as slots of a slot manager (the engine's `p11`, or a front's
-- own). One slot per reader found at start, optional virtual slots that attach to
-- readers plugged in later, re-listing when the reader set changes, card-presence
-- events, and per slot a token that starts as a placeholder over the connected card
-- and turns into a driver instance on its first use.
--
-- The module table is the driver: every front calls its methods with it as self.
--
-- Card detection plugs in through two module functions, absent until the driver
-- registry provides them:
--   s._choose_token_class(token, status, cfg) -> driver module (with `mt`) or nil,
--       options {foreign = true (p11_lib and slotBase already set on the token),
--       no_cfg = true (initialise without configuration), end_call = false (no
--       `_call_on_end_transaction` after the initialising transaction)}
--   s._configure_tokens(self, tokens_text): the cfg key `tokens` at initialize.
--
-- Rule for code that inspects a token: read `initialized` and `hcard` raw (token_field)
-- before looking at methods such as `finalize`; any other read of a placeholder detects
-- the card.
--
-- Dependencies: pcsc (or a double in `s.pcsc`), bin (flags), log, CKR, CKF, utility.
local util = require "utility"

local bin, log, CKR, CKF = bin, log, CKR, CKF
local debug_traceback, error, getmetatable, ipairs, pcall, rawget, rawset, setmetatable, tonumber, tostring, type, xpcall =
  debug.traceback, error, getmetatable, ipairs, pcall, rawget, rawset, setmetatable, tonumber, tostring, type, xpcall
local math_floor, string_format = math.floor, string.format

local s = {}

s.type = "slot-pcsc"
s.pcsc = pcsc
s.token_types = {}
s._active_tokens_mask = bin.flags(0)
s.p11wrap_util = nil
s.slots = {}
s.readers = nil
s.ctx = nil
s.pre_ctx = nil
s.mobile = false

-- Signed codes as the pcsc library returns them.
local function signed(code) return code - 4294967296 end
s.SCARD_E_NO_SERVICE = signed(0x8010001D)
s.SCARD_E_SERVICE_STOPPED = signed(0x8010001E)
s.SCARD_E_NO_READERS_AVAILABLE = signed(0x8010002E)
s.SCARD_E_READER_UNAVAILABLE = signed(0x80100017)

-- pcsc constants, fixed numbers (a double need not carry them).
local SCARD_LEAVE_CARD = 0
local PROTOCOL_Tx = 3
local STATE_PRESENT = bin.flags(0x20)

-- Slot id for "the reader list changed and no slot is to blame".
local NO_SLOT_EVENT = 1000

local mt = { __index = s }
local slot_mt = {}
slot_mt.__index = slot_mt
local virtual_slot_mt = {}
virtual_slot_mt.__index = virtual_slot_mt
local dummytoken_mt = {}
s.mt, s.slot_mt, s.virtual_slot_mt, s.dummytoken_mt = mt, slot_mt, virtual_slot_mt, dummytoken_mt

local function out(...) log.output(...) end

local function copy(list)
  local c = {}
  for i, v in ipairs(list or {}) do c[i] = v end
  return c
end

local function contains(list, value)
  for _, v in ipairs(list or {}) do
    if v == value then return true end
  end
  return false
end

local function set_of(list)
  local set = {}
  for _, v in ipairs(list or {}) do set[v] = true end
  return set
end

local function hex32(code)
  code = tonumber(code) or 0
  return string_format("%08X", code % 4294967296)
end

local function is_virtual(slot) return getmetatable(slot) == virtual_slot_mt end

-- A field of a token without detecting the card.
local function token_field(token, name)
  if getmetatable(token) == dummytoken_mt then return rawget(token, name) end
  return token[name]
end

-- ---- contexts ------------------------------------------------------------------------

local function establish()
  return s.pcsc.establishcontext()
end

-- A reader slot made at start without a host context gets a context of its own when it
-- first connects a card, so that the card's calls never wait for another reader's;
-- polls before that go through the general context. Establishing costs the PC/SC
-- service a round of work per context, and most readers never hold a card.
local function card_ctx(slot)
  if slot.pcsc_ctx == nil and slot.own_ctx then
    out("--LUA: slot-pcsc: acquiring slot specific context...")
    slot.pcsc_ctx = establish()
  end
  return slot.pcsc_ctx or s.ctx
end

--- A new context in place of `old`; the old one stays when none can be made.
local function re_establish(old)
  local new = establish()
  if new then
    if old then pcall(old.release, old) end
    return new
  end
  return old
end
s.re_establish = re_establish

-- The reader list of the general context, re-established once when listing fails; a
-- list that still fails counts as empty.
local function read_readers(self, who)
  if not self.ctx then
    self.ctx = establish()
    out(who .. "(): general ctx established:", tostring(self.ctx))
  end
  local list, code
  if self.ctx then list, code = self.ctx:listreaders() end
  if type(list) ~= "table" then
    out(who .. "(): general ctx list readers error:", code)
    local new = establish()
    if new then
      if self.ctx then pcall(self.ctx.release, self.ctx) end
      self.ctx = new
      list = new:listreaders()
      out(who .. "(): NEW general ctx:", tostring(new))
    end
  end
  if type(list) ~= "table" then list = {} end
  return list
end

-- Readers in `new` and not in `old`, and the reverse (sets).
local function changes(old, new)
  local was, now = set_of(old), set_of(new)
  local attached, detached = {}, {}
  for _, name in ipairs(new) do
    if not was[name] then attached[name] = true end
  end
  for _, name in ipairs(old or {}) do
    if not now[name] then detached[name] = true end
  end
  return attached, detached
end

-- ---- tokens --------------------------------------------------------------------------

--- True while the card behind `hcard` still answers with a protocol and an ATR.
function s.hcard_valid(hcard)
  if hcard == nil then return false end
  local st, code = hcard:status()
  if not st then
    out("--LUA: hcard_valid(): status() error", code)
    return false
  end
  if st.protocol == 0 or st.atr == nil or st.atr == "" then
    out("--LUA: hcard_valid(): card removed? status=", util.repr(st))
    return false
  end
  return true
end

local function new_placeholder(hcard, slot)
  return setmetatable({ initialized = false, hcard = hcard, slotID = slot.slotID,
                        reader_name = slot.reader_name }, dummytoken_mt)
end

-- Finalises an initialised token and disconnects its card, both protected.
local function drop_token(token)
  if token_field(token, "initialized") and getmetatable(token) ~= dummytoken_mt then
    local fin = token.finalize
    if type(fin) == "function" then pcall(fin, token) end
  end
  local hcard = token_field(token, "hcard")
  if hcard ~= nil then pcall(hcard.disconnect, hcard, SCARD_LEAVE_CARD) end
end

local function card_gone() return false end

-- The placeholder switch: the first read of a missing field detects the card, gives the
-- table its driver class and initialises it.
dummytoken_mt.__index = function(self, index)
  local hcard = rawget(self, "hcard")
  local status, code
  if hcard ~= nil then status, code = hcard:status() end
  out("--LUA: s.dummytoken_mt:__index():", index)
  if rawget(self, "initialized") then
    out("--LUA: s.dummytoken_mt:__index(): already initialized")
    return nil
  end
  -- A card pulled since the placeholder was made: nothing to detect. `valid` answers
  -- false so callers take their device-removed path; the next _get_token drops us.
  if not status then
    out("--LUA: s.dummytoken_mt:__index(): card status error:", code)
    if index == "valid" then return card_gone end
    return nil
  end

  local cfg = util.parse_cfg()
  local driver, how
  if s._choose_token_class then driver, how = s._choose_token_class(self, status, cfg) end
  if type(driver) ~= "table" or type(driver.mt) ~= "table" then
    out("--LUA: s.dummytoken_mt:__index(): unsupported token!")
    out("--LUA: s.dummytoken_mt:__index(): forcing already initialized to avoid polling the card")
    rawset(self, "initialized", true)
    error("unsupported token", 0)
  end
  how = how or {}
  if getmetatable(self) == dummytoken_mt then setmetatable(self, driver.mt) end

  local special = index == "begin_transaction" and not how.foreign
  if special then
    out("--LUA: s.dummytoken_mt:__index(): special case, calling 'begintransaction' before token:initialize()")
    hcard:begintransaction()
  end
  local init_cfg = cfg
  if how.no_cfg then init_cfg = nil end
  local ok, err = xpcall(function()
    self:initialize(init_cfg)
    rawset(self, "initialized", true)
  end, debug_traceback)
  if special then
    out("--LUA: s.dummytoken_mt:__index(): special case, calling 'endtransaction' after token:initialize()")
    hcard:endtransaction()
    if ok and how.end_call ~= false then
      local f = self._call_on_end_transaction
      if type(f) == "function" then f(self) end
    end
  end
  if not ok then
    out("--LUA: s.dummytoken_mt:__index(): ERROR: " .. tostring(err))
    error(err, 0)
  end
  return self[index]
end

-- ---- reader slots --------------------------------------------------------------------

function slot_mt:_get_token()
  local token = self.token
  if token ~= nil and not s.hcard_valid(token_field(token, "hcard")) then
    out("--LUA: detectd invalid token...")
    drop_token(token)
    self.token = nil
  end
  if self.token == nil then
    local ctx = self.pcsc_ctx or s.ctx
    local atr, code
    if ctx then atr, code = ctx:getatr(self.reader_name, true) end
    if atr then
      ctx = card_ctx(self)
    elseif not s.pre_ctx and (code == s.SCARD_E_SERVICE_STOPPED or code == s.SCARD_E_NO_SERVICE) then
      -- the PC/SC service restarted: every old context is dead
      local own = establish()
      if own then
        self.pcsc_ctx = own
        ctx = own
        atr, code = own:getatr(self.reader_name, true)
      end
      local general = establish()
      if general then
        s.ctx = general
        ctx = general
      end
    end
    if atr then
      out("--LUA: slot-pcsc:_get_token() (re)connecting...")
      local hcard, err = ctx:connect(self.reader_name)
      if not hcard and err and err ~= 0 then
        hcard, err = ctx:connect(self.reader_name, nil, PROTOCOL_Tx)
      end
      if not hcard then
        out("--LUA: slot-pcsc:_get_token() connect() error: " .. hex32(err))
      elseif not s.hcard_valid(hcard) then
        out("--LUA: slot-pcsc:_get_token() connect() error: invalid handle?")
        pcall(hcard.disconnect, hcard, SCARD_LEAVE_CARD)
      else
        self.token = new_placeholder(hcard, self)
      end
    else
      out("--LUA: slot-pcsc:_get_token() no smartcard in reader")
    end
  end
  return self.token
end

local function slot_info(description, present)
  local flags = CKF.REMOVABLE_DEVICE + CKF.HW_SLOT
  if present then flags = flags + CKF.TOKEN_PRESENT end
  return { slotDescription = description:sub(1, 64), manufacturerID = "unknown", flags = flags,
           hardwareVersion = { major = 0, minor = 0 }, firmwareVersion = { major = 0, minor = 0 } }
end

function slot_mt:get_info()
  return slot_info(self.reader_name, slot_mt._get_token(self) ~= nil)
end

function slot_mt:get_token_info()
  local token = slot_mt._get_token(self)
  if token == nil then return CKR.TOKEN_NOT_PRESENT, nil end
  local info
  local ok, err = pcall(function()
    token:begin_transaction()
    local got, r = pcall(function() return token:get_info() end)
    token:end_transaction()
    if got then
      info = r
    else
      out("--LUA: s.slot_mt:get_token_info(): failed with error:", r)
    end
  end)
  if not ok then out("--LUA: s.slot_mt:get_token_info(): error:", err) end
  if not ok or info == nil then return CKR.TOKEN_NOT_RECOGNIZED, nil end
  return CKR.OK, info
end

--- True once per change of card presence in the slot's reader.
function slot_mt:event_occurred()
  local ctx = self.pcsc_ctx or s.ctx
  if not ctx then return false end
  if self.fold_state == nil then
    local st = ctx:get_state(self.reader_name)
    if not st then return false end
    self.fold_state = bin.flags(st)
    out("--LUA: s.slot_mt:event_occurred(): initial state: ", tostring(self.fold_state))
    -- asked again at once, pcscd would give the same state: no change to report
    return false
  end
  local st = ctx:get_state(self.reader_name)
  if not st then return false end
  local new = bin.flags(st)
  local changed = self.fold_state[STATE_PRESENT] ~= new[STATE_PRESENT]
  self.fold_state = new
  return changed
end

-- ---- virtual slots -------------------------------------------------------------------

local function detach(self)
  if self.initialized then
    self.detached_reader_name = self.reader_name
    out("--LUA: virtual slot:_check_reader(): detached from reader:", self.reader_name)
  end
  if self.reader_name ~= self.virtual_name then self.used_readers[self.reader_name] = nil end
  self.initialized = false
  self.reader_name = self.virtual_name
end

--- Attaches to the first reader nobody else may or does take; detaches from a
-- reader that is gone.
function virtual_slot_mt:_check_reader()
  local list
  if self.pcsc_ctx then list = self.pcsc_ctx:listreaders() end
  if type(list) ~= "table" then
    out("--LUA: virtual slot:_check_reader(): pcsc error")
    self.pcsc_ctx = re_establish(self.pcsc_ctx)
    if self.pcsc_ctx then list = self.pcsc_ctx:listreaders() end
  end
  if type(list) ~= "table" then
    -- the readers it must not take stay: when the service is back, a start reader
    -- that has its own reader slot would otherwise show up a second time here
    detach(self)
    return
  end
  if not self.initialized then
    for _, name in ipairs(list) do
      if not contains(self.readers, name) and not self.used_readers[name] then
        self.initialized = true
        self.reader_name = name
        self.detached_reader_name = nil
        self.used_readers[name] = true
        slot_mt.event_occurred(self)
        out("--LUA: virtual slot:_check_reader(): attached to reader:", name)
        break
      end
    end
  elseif not contains(list, self.reader_name) then
    detach(self)
  end
end

function virtual_slot_mt:_get_token()
  self:_check_reader()
  if not self.initialized then return nil end
  return slot_mt._get_token(self)
end

function virtual_slot_mt:get_info()
  self:_check_reader()
  if not self.initialized then return slot_info(self.virtual_name, false) end
  return slot_mt.get_info(self)
end

function virtual_slot_mt:get_token_info()
  self:_check_reader()
  if not self.initialized then return CKR.TOKEN_NOT_PRESENT, nil end
  return slot_mt.get_token_info(self)
end

function virtual_slot_mt:event_occurred()
  self:_check_reader()
  if not self.initialized then return false end
  return slot_mt.event_occurred(self)
end

-- ---- the driver ----------------------------------------------------------------------

function s:new(reader_name)
  local slot = setmetatable({ reader_name = reader_name }, slot_mt)
  slot_mt.event_occurred(slot)
  return slot
end

function s:new_virtual(readers, used_readers, id, slotname)
  local name = slotname .. " " .. id
  return setmetatable({ virtual_name = name, virtual_slot_id = id, readers = readers,
                        used_readers = used_readers, reader_name = name, initialized = false,
                        pcsc_ctx = establish() }, virtual_slot_mt)
end

function s:set_ctx(ctx)
  self.ctx = ctx
end

function s:initialize(slot_mgr, pre_ctx, pre_hcard, cfg)
  cfg = cfg or {}
  self.slots = {}
  self.readers = nil
  -- no readers seen yet is an empty list: with the PC/SC service down, a refresh that
  -- still finds none is not a change
  self._refresh_readers = {}
  local pre_reader
  if pre_ctx then
    self.ctx = pre_ctx
    self.pre_ctx = true
    if pre_hcard then
      local st = pre_hcard:status()
      if type(st) == "table" then pre_reader = st.reader end
    end
  else
    self.pre_ctx = nil
    local ctx, code = establish()
    if not ctx then
      out("--LUA: slot-pcsc: establishcontext() error:", code)
      return CKR.OK
    end
    self.ctx = ctx
  end

  local list = self.ctx:listreaders()
  if type(list) ~= "table" then list = {} end
  for _, name in ipairs(list) do
    local slot = self:new(name)
    self.slots[#self.slots + 1] = slot
    slot.slotID = slot_mgr.slots_insert(slot)
    if pre_hcard and name == pre_reader then slot.token = new_placeholder(pre_hcard, slot) end
    if not pre_ctx then slot.own_ctx = true end
  end
  -- relist_slots compares against the readers the slots were made for
  self.readers = copy(list)

  local count = tonumber(cfg.virtualslots) or 0
  local prefix = cfg.virtualslotsname
  if type(prefix) ~= "string" then prefix = "token" end
  local used = {}
  for i = 0, math_floor(count) - 1 do
    local v = self:new_virtual(copy(list), used, tostring(i), prefix)
    self.slots[#self.slots + 1] = v
    v.slotID = slot_mgr.slots_insert(v)
  end

  if type(cfg.tokens) == "string" and cfg.tokens ~= "" and self._configure_tokens then
    self:_configure_tokens(cfg.tokens)
  end
  if type(_etokens) == "string" then
    self._active_tokens_mask = bin.flags("0x" .. _etokens)
    out("ovverriding default active tokens with:", _etokens)
  end
  out("active tokens:", tostring(self._active_tokens_mask))

  self.mobile = cfg.mobile == "true"
  if not self.mobile then
    out("initial slots refresh...")
    local ok, err = pcall(self.refresh_slots, self)
    if not ok then out("initial slots refresh error:", err) end
  else
    out("initial slots refresh disabled on mobile")
  end
  return CKR.OK
end

--- The id of a slot whose reader came or went since the last call, NO_SLOT_EVENT when
-- the list changed and no slot is to blame, nil when nothing changed. Changes no slot.
function s:refresh_slots()
  local list = read_readers(self, "refresh_slots")
  -- refresh keeps its own "last seen" list: storing into `readers` would hide a new
  -- reader from the relist_slots that follows
  if util.repr(list) == util.repr(self._refresh_readers) then return nil end
  out("refresh_slots(): readers changed: ", util.repr(self._refresh_readers), util.repr(list))
  local attached, detached = changes(self._refresh_readers, list)
  local function hit(name) return name ~= nil and (attached[name] or detached[name]) end

  local event
  for _, slot in ipairs(self.slots) do
    local skip = false
    if is_virtual(slot) then
      local former = slot.reader_name
      slot:_check_reader()
      if not event and (hit(former) or hit(slot.reader_name) or hit(slot.detached_reader_name)) then
        event = slot
      end
      if slot.reader_name == slot.virtual_name then
        out("refresh_slots(): jumping virtual detached reader")
        skip = true
      end
    end
    if not skip and (slot.pcsc_ctx or slot.own_ctx) then
      if not event and hit(slot.reader_name) then event = slot end
      -- a context not made yet cannot have gone stale
      local st, code = true, nil
      if slot.pcsc_ctx then st, code = slot.pcsc_ctx:get_state(slot.reader_name) end
      if not st and code ~= nil and code ~= 0 then
        out("refresh_slots(): refresh context on reader: ", slot.reader_name)
        slot.pcsc_ctx = re_establish(slot.pcsc_ctx)
      end
    end
  end

  local id = event and event.slotID or NO_SLOT_EVENT
  out("refresh_slots(): SETTING event on slot: ", id)
  self._refresh_readers = list
  return id
end

--- Brings the slot list in line with the readers: slots of readers that are gone are
-- delisted, new readers get slots, virtual slots move behind the reader slots.
function s:relist_slots(slot_mgr)
  if self.mobile then
    out("relist_slots(): disabled on mobile")
    return
  end
  local list = read_readers(self, "relist_slots")
  if util.repr(list) == util.repr(self.readers) then return end
  out("relist_slots(): readers changed: ", util.repr(self.readers), util.repr(list))
  local attached, detached = changes(self.readers, list)

  local virtuals = {}
  for _, slot in ipairs(self.slots) do
    if is_virtual(slot) then
      virtuals[#virtuals + 1] = slot
      slot:_check_reader()
      local gone = slot.detached_reader_name
      if gone and detached[gone] then
        detached[gone] = nil
        out("relist_slots(): detached slot handled by virtual driver:", gone)
      end
      -- whether taken now or by an earlier refresh, a reader a virtual slot holds
      -- gets no reader slot of its own
      if slot.initialized and attached[slot.reader_name] then
        attached[slot.reader_name] = nil
        out("relist_slots(): attached slot handled by virtual driver:", slot.reader_name)
      end
    end
  end

  local present = set_of(list)
  local new_slots = {}
  for _, slot in ipairs(self.slots) do
    if not is_virtual(slot) then
      local name = slot.reader_name
      if present[name] then
        out("relist_slots(): re-adding existing reader:", name)
        if attached[name] then
          out("relist_slots(): WARNING: attached reader already in the slot list, ignoring:", name)
          attached[name] = nil
        end
        new_slots[#new_slots + 1] = slot
      else
        out("relist_slots(): delisting detached reader:", name)
        slot_mgr.slots_remove(slot.slotID)
        -- the card left with its reader: close the token as _get_token would
        if slot.token ~= nil then
          drop_token(slot.token)
          slot.token = nil
        end
        if slot.pcsc_ctx then pcall(slot.pcsc_ctx.release, slot.pcsc_ctx) end
      end
    end
  end
  for _, name in ipairs(list) do
    if attached[name] then
      out("relist_slots(): adding new reader:", name)
      local slot = self:new(name)
      slot.slotID = slot_mgr.slots_insert(slot)
      new_slots[#new_slots + 1] = slot
    end
  end
  for _, v in ipairs(virtuals) do
    out("relist_slots(): pushing back existing virtual slot:", v.virtual_name)
    slot_mgr.slots_remove(v.slotID)
    v.slotID = slot_mgr.slots_insert(v)
    v.readers = copy(list)
    out("relist_slots(): re-adding virtual slot with updated readers:", v.virtual_name)
    new_slots[#new_slots + 1] = v
  end
  self.slots = new_slots
  self.readers = list
end

-- Ends a host's card transaction around the foreign modules' close, then takes it back.
local function close_foreign_modules(self, host_cards)
  local ended = {}
  for _, hcard in ipairs(host_cards) do
    if hcard:transactionsdisabled() then
      if hcard:status() then
        hcard:disabletransactions(false)
        if hcard:endtransaction() then
          ended[#ended + 1] = hcard
        else
          out("pcsc-slot:finalize(): error ending transaction on hcard")
          hcard:disabletransactions(true)
        end
      else
        out("pcsc-slot:finalize(): cannot end transaction on hcard")
      end
    end
  end
  local fin = self.p11wrap_util.finalize
  if type(fin) == "function" then pcall(fin) end
  for _, hcard in ipairs(ended) do
    if hcard:status() then hcard:begintransaction() end
    hcard:disabletransactions(true)
  end
end

function s:finalize()
  out("pcsc-slot:finalize() entry")
  local host_cards = {}
  for _, slot in ipairs(self.slots) do
    local token = rawget(slot, "token")
    if token ~= nil then
      local hcard = token_field(token, "hcard")
      if hcard ~= nil and type(hcard.disconnectdisabled) == "function" and hcard:disconnectdisabled() then
        host_cards[#host_cards + 1] = hcard
      end
      drop_token(token)
      slot.token = nil
    end
  end
  if not self.pre_ctx and self.ctx then
    pcall(self.ctx.release, self.ctx)
    self.ctx = nil
  end
  if self.p11wrap_util then close_foreign_modules(self, host_cards) end
  for _, slot in ipairs(self.slots) do
    if slot.pcsc_ctx then
      pcall(slot.pcsc_ctx.release, slot.pcsc_ctx)
      slot.pcsc_ctx = nil
    end
  end
  return CKR.OK
end

return s
