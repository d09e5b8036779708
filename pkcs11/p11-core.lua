-- p11-core: the engine's state (global `p11`: slots, sessions, object handles, slot
-- drivers), the session lookup with device-removal and PIN-expiry handling, the
-- token-cache check, and the slot and token listing functions of `C`.
--
-- Dependencies: the native libraries log, bin and p11 (CK tables, CKF, eCK);
-- handle_wrapper.
local handle_wrapper = require "handle_wrapper"

local error, getmetatable, ipairs, pairs, pcall, select, tostring, type, unpack, xpcall =
  error, getmetatable, ipairs, pairs, pcall, select, tostring, type, unpack, xpcall
local string_format, table_concat, table_sort = string.format, table.concat, table.sort
local traceback = debug.traceback

CKH = CKH or {}
local function ckh(name, value)
  if CKH[name] == nil then CKH[name] = value end
end
ckh("MONOTONIC_COUNTER", 1)
ckh("CLOCK", 2)
ckh("USER_INTERFACE", 3)
ckh("VENDOR_DEFINED", 0x80000000)
ckh("PIN_INFO", CKH.VENDOR_DEFINED + 0x10000001)

local p11 = {
  slot_drivers = {},
  info = {},
  slots = {},
  nextSlotID = 0,
  sessions = {},
  nextHSession = 3001,
  handle_wrapper = handle_wrapper.new_wrapper(),
  cfg = {},
  is_browser_process = false,
  pinexpire = nil,
  pinexpire_mode_invalidate = true,
}
_G.p11 = p11
_G.C = {}
local C = C

local function logv(...) log.output(...) end
local function logf(fmt, ...) log.output(string_format(fmt, ...)) end
p11.logv, p11.logf = logv, logf

-- ---- helpers shared by the engine modules -----------------------------------------

-- A CK_FLAGS value as the `flags` userdata, whatever form it came in.
function p11.to_flags(v)
  if v == nil then return bin.flags(0) end
  if type(v) == "number" or type(v) == "string" then return bin.flags(v) end
  return v
end

-- An optional token method, looked up in the token's class only.
function p11.class_method(token, name)
  local cls = getmetatable(token)
  local f = type(cls) == "table" and cls[name] or nil
  if type(f) == "function" then return f end
  return nil
end

-- An optional token method looked up as a field of the token.
function p11.field_method(token, name)
  local f = token[name]
  if type(f) == "function" then return f end
  return nil
end

local function pack(...) return { n = select("#", ...), ... } end

-- Calls f(token, ...) inside a card transaction. A driver error is logged (with
-- `what` and its traceback), the transaction ended, and the error raised again.
function p11.transact(token, what, f, ...)
  local args, trace = pack(...), nil
  token:begin_transaction()
  local r = pack(xpcall(function() return f(token, unpack(args, 1, args.n)) end,
    function(e)
      trace = traceback(tostring(e), 2)
      return e
    end))
  token:end_transaction()
  if not r[1] then
    logv(what or "ERROR: token call failed:", trace)
    error(r[2], 0)
  end
  return unpack(r, 2, r.n)
end

-- The same for a method given by name (looked up on the token).
function p11.call(token, name, what, ...)
  return p11.transact(token, what, token[name], ...)
end

-- As p11.transact, but errors are swallowed: true and the results, or false.
function p11.try(token, what, f, ...)
  return pcall(p11.transact, token, what, f, ...)
end

-- ---- slot drivers and slots -----------------------------------------------------------

function p11.register_slot_driver(driver)
  p11.slot_drivers[#p11.slot_drivers + 1] = driver
end

function p11.slots_insert(slot)
  local id = p11.nextSlotID
  p11.slots[id] = slot
  p11.nextSlotID = id + 1
  return id, slot
end

function p11.slots_remove(slotID)
  p11.slots[slotID] = nil
end

function p11.slots_get(slotID)
  local slot = slotID ~= nil and p11.slots[slotID] or nil
  if not slot then
    logv("p11.slots_get(): specified slot invalid:", tostring(slotID))
    return CKR.SLOT_ID_INVALID
  end
  return CKR.OK, slot
end

function p11.slots_get_token(slotID)
  local rv, slot = p11.slots_get(slotID)
  if rv ~= CKR.OK then return rv end
  local token = slot:_get_token()
  if not token then return CKR.TOKEN_NOT_PRESENT end
  return CKR.OK, token
end

-- ---- sessions -----------------------------------------------------------------------------

function p11.sessions_insert(record)
  local h = p11.nextHSession
  p11.sessions[h] = record
  p11.nextHSession = h + 1
  return h, record
end

local function is_open(s) return type(s) == "table" end
p11.is_open = is_open

-- Destroys the session objects a session created (their handles go too).
function p11.destroy_session_objects(s)
  local wrapper = p11.handle_wrapper
  for _, ext in ipairs(s.objects or {}) do
    if ext then  -- false: an object destroyed before
      local internal, owner = wrapper:unwrap_handle(ext)
      if owner and internal ~= 0 and s.session_token then
        pcall(s.session_token.destroy_object, s.session_token, internal)
      end
      wrapper:remove_external_handle(ext)
    end
  end
  s.objects, s.object_at, s.object_gaps = {}, nil, 0
end

function p11.get_sessions_count(slotID)
  local n = 0
  for _, s in pairs(p11.sessions) do
    if is_open(s) and s.slotID == slotID then n = n + 1 end
  end
  return n
end

function p11.validate_token(token)
  if token == nil then return false end
  if token:valid() == false then
    p11.handle_wrapper:remove_internal_handle(nil, token)
    return false
  end
  return true
end

function p11.sessions_get(hSession, from_logout)
  local s = hSession ~= nil and p11.sessions[hSession] or nil
  if s == nil then return CKR.SESSION_HANDLE_INVALID end
  if s == "closed" then return CKR.SESSION_CLOSED end
  local token = s.token
  if token == nil or token:valid() == false then
    logv("p11.sessions_get(): token was removed, removing all object handles associated to it")
    if token then p11.handle_wrapper:remove_internal_handle(nil, token) end
    logv("p11.sessions_get(): token was removed, session not anymore valid:", tostring(hSession))
    for h, o in pairs(p11.sessions) do
      if is_open(o) and o.slotID == s.slotID and o.token == token then
        p11.destroy_session_objects(o)
        p11.sessions[h] = "closed"
      end
    end
    return CKR.DEVICE_REMOVED
  end
  if p11.pinexpire and token._pintime and token._pintime + p11.pinexpire < os.time() then
    logv("p11.sessions_get(): pin expired")
    -- cleared first: the forced logout looks the session up again
    token._pintime = nil
    if not from_logout then
      logv("p11.sessions_get(): pin expired: forced logout")
      C.Logout(hSession)
    end
    if p11.pinexpire_mode_invalidate then
      C.CloseAllSessions(s.slotID)
      logv("p11.sessions_get(): pin expired: forcing close of all token sessions!")
      return CKR.SESSION_CLOSED
    end
  end
  return CKR.OK, s
end

function p11.remove_closed_sessions(slotID, token)
  logv("p11.remove_closed_sessions(): removing all closed sessions...")
  for h, s in pairs(p11.sessions) do
    if s == "closed" then
      p11.sessions[h] = nil
      logv("p11.remove_closed_sessions(): closed session removed:", tostring(h))
    elseif s.slotID == slotID and (token == nil or s.token ~= token) then
      p11.sessions[h] = nil
      logv("p11.remove_closed_sessions(): invalid additional session removed:", tostring(h))
      logv("p11.remove_closed_sessions(): clearing all object handles associated with that token...")
      p11.destroy_session_objects(s)
      if s.token then p11.handle_wrapper:remove_internal_handle(nil, s.token) end
    end
  end
end

-- ---- token-cache check ----------------------------------------------------------------

function C._CheckTokenCache(token)
  if not token then return end
  local flush = p11.class_method(token, "flush_cache")
  if not flush then return end
  local ok, changed = p11.try(token, "C._CheckTokenCache: flush_cache() error:", flush)
  if ok and changed then
    logv("--LUA: C._CheckTokenCache: removing all object handles associated to token")
    p11.handle_wrapper:remove_internal_handle(nil, token)
  end
end

-- ---- slot and token listing --------------------------------------------------------------

local function cut(s, n)
  if type(s) ~= "string" then return "" end
  return s:sub(1, n)
end

function C.GetSlotList(tokenPresent, getOnlyCount)
  logv("--LUA: C.GetSlotList", tostring(tokenPresent), tostring(getOnlyCount))
  if not tokenPresent and getOnlyCount then
    logv("GetSlotList: tokenPresent=false and getOnlyCount: refreshing slots list...")
    for _, d in ipairs(p11.slot_drivers) do
      if d.relist_slots then d:relist_slots(p11) end
    end
  end
  local list = {}
  for id, slot in pairs(p11.slots) do
    if not tokenPresent or p11.to_flags(slot:get_info().flags)[CKF.TOKEN_PRESENT] then
      list[#list + 1] = id
    end
  end
  table_sort(list)
  logv("GetSlotList: slots:", table_concat(list, ","))
  return CKR.OK, list
end

function C.GetSlotInfo(slotID)
  local rv, slot = p11.slots_get(slotID)
  if rv ~= CKR.OK then return rv end
  local info = {}
  for k, v in pairs(slot:get_info() or {}) do info[k] = v end
  info.slotDescription = cut(info.slotDescription, 64)
  info.manufacturerID = cut(info.manufacturerID, 32)
  logv("GetSlotInfo: info:", info.slotDescription, info.manufacturerID, tostring(info.flags))
  return CKR.OK, info
end

function C.GetTokenInfo(slotID)
  local rv, slot = p11.slots_get(slotID)
  if rv ~= CKR.OK then return rv end
  local token
  rv, token = p11.slots_get_token(slotID)
  if rv ~= CKR.OK then return rv end
  C._CheckTokenCache(token)
  local ti
  rv, ti = slot:get_token_info()
  if rv ~= CKR.OK then return rv end
  if not ti then return CKR.TOKEN_NOT_PRESENT end
  local info = {}
  for k, v in pairs(ti) do info[k] = v end
  local cfg = p11.cfg or {}
  if cfg.defaultlabel then info.label = cfg.defaultlabel .. " " .. tostring(slotID) end
  if cfg.defaultmanufacturer then info.manufacturerID = cfg.defaultmanufacturer end
  if cfg.defaultmodel then info.model = cfg.defaultmodel end
  if cfg.loginrequired == "false" then
    info.flags = p11.to_flags(info.flags) - CKF.LOGIN_REQUIRED
  end
  info.label = cut(info.label, 32)
  info.manufacturerID = cut(info.manufacturerID, 32)
  info.model = cut(info.model, 16)
  info.serialNumber = cut(info.serialNumber, 16)
  logv("GetTokenInfo: token_info:", info.label, info.manufacturerID, info.model, info.serialNumber,
    tostring(info.flags))
  return CKR.OK, info
end

function C.GetSlotEvent()
  logv("--LUA: C.GetSlotEvent()")
  local found
  for _, d in ipairs(p11.slot_drivers) do
    if d.refresh_slots then
      local id = d:refresh_slots()
      if found == nil and id ~= nil then found = id end
    end
  end
  if found ~= nil then
    logv("--LUA: C.GetSlotEvent(): event on slotID=", tostring(found))
    return CKR.OK, found
  end
  for id, slot in pairs(p11.slots) do
    local ev = p11.class_method(slot, "event_occurred")
    if ev and ev(slot) then
      logv("--LUA: C.GetSlotEvent(): event on slot: ", tostring(id))
      return CKR.OK, id
    end
  end
  return CKR.NO_EVENT
end

return p11
