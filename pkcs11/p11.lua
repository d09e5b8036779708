-- p11: the engine's entry module. Registers the slot drivers and holds the script
-- functions of `C` behind the session and PIN calls. Login state is kept per slot:
-- every open session of a slot carries the same login; each session's state follows
-- from that login and the session's own read-only or read-write flag.
--
-- Dependencies: p11-core, p11-objects, p11-sign, p11-crypt, token-session, driver_contract,
-- test-global, utility; the native libraries log, bin, w32, modules and p11 (CK
-- tables, CKF).
local p11 = require "p11-core"
local token_session = require "token-session"
local test_global = require "test-global"
local contract = require "driver_contract"

local ipairs, pairs, pcall, require, select, tonumber, tostring, type =
  ipairs, pairs, pcall, require, select, tonumber, tostring, type

local C = C
local logv = p11.logv
local CKS, CKU = CKS, CKU

-- ---- slot drivers -----------------------------------------------------------------------

p11.register_slot_driver(test_global)
do
  local ok, registry = pcall(require, contract.SLOT_REGISTRY)
  if ok and type(registry) == "table" and type(registry.register_slot_drivers) == "function" then
    registry.register_slot_drivers(p11.register_slot_driver, logv)
  end
end

-- ---- helpers -----------------------------------------------------------------------------

local function cfg() return p11.cfg or {} end

-- PINs are cut to 8 characters when the configuration asks for it.
local function pintr(pin)
  if cfg().pintr == "true" and type(pin) == "string" then return pin:sub(1, 8) end
  return pin
end

local function is_public(state)
  return state == CKS.RO_PUBLIC_SESSION or state == CKS.RW_PUBLIC_SESSION
end

local function is_rw(s) return p11.to_flags(s.flags)[CKF.RW_SESSION] end

-- The open sessions of a slot, as (handle, record) pairs.
local function slot_sessions(slotID)
  local list = {}
  for h, s in pairs(p11.sessions) do
    if p11.is_open(s) and s.slotID == slotID then list[#list + 1] = { h, s } end
  end
  return list
end

-- The user logged on to a slot (CKU number and that session) or nil.
local function loggedon_user(slotID)
  for h, s in pairs(p11.sessions) do
    if p11.is_open(s) and s.slotID == slotID then
      if s.state == CKS.RW_SO_FUNCTIONS then return CKU.SO, s, h end
      if s.state == CKS.RO_USER_FUNCTIONS or s.state == CKS.RW_USER_FUNCTIONS then return CKU.USER, s, h end
      return nil
    end
  end
  return nil
end

-- The state a session has with `user` logged on, from its own flags.
local function state_for(s, user)
  if user == CKU.SO then return CKS.RW_SO_FUNCTIONS end
  if user == CKU.USER then return is_rw(s) and CKS.RW_USER_FUNCTIONS or CKS.RO_USER_FUNCTIONS end
  return is_rw(s) and CKS.RW_PUBLIC_SESSION or CKS.RO_PUBLIC_SESSION
end

local function set_slot_login(slotID, user)
  for _, e in ipairs(slot_sessions(slotID)) do e[2].state = state_for(e[2], user) end
end

local function token_infos(token)
  local ok, info = p11.try(token, "_get_token_infos: ", token.get_info)
  if not ok then
    logv("_get_token_infos: ", tostring(info))
    return nil
  end
  return info
end

-- CKR_PIN_LEN_RANGE for a given PIN outside the token's ulMinPinLen..ulMaxPinLen, so
-- that it never reaches the card: there a short one costs a try and a long one is cut
-- to the card's PIN field. nil when every PIN may go on.
local function pin_len_refused(info, ...)
  if info == nil then return nil end
  local minl, maxl = tonumber(info.ulMinPinLen), tonumber(info.ulMaxPinLen)
  if maxl and maxl <= 0 then maxl = nil end  -- unavailable
  for i = 1, select("#", ...) do
    local pin = select(i, ...)
    if type(pin) == "string" and (minl and #pin < minl or maxl and #pin > maxl) then
      logv("PIN of " .. #pin .. " characters outside the token's range", tostring(minl), tostring(maxl))
      return CKR.PIN_LEN_RANGE
    end
  end
  return nil
end

local function protected_path(info)
  return info ~= nil and p11.to_flags(info.flags)[CKF.PROTECTED_AUTHENTICATION_PATH]
end

local function unverify_quietly(token)
  p11.try(token, "unverify_pin() error:", token.unverify_pin)
end

-- Unpowers the card at its last session when the configuration asks for it.
local function disconnect_rule(token)
  if cfg().disconnectonlastsession ~= "true" then return end
  local card = token.hcard
  if type(card) ~= "table" or type(card.disconnectdisabled) ~= "function" or type(card.disconnect) ~= "function" then
    return
  end
  if card:disconnectdisabled() == false then card:disconnect(pcsc.SCARD_UNPOWER_CARD) end
end

local function logged_out_at_close(token)
  unverify_quietly(token)
  disconnect_rule(token)
  token._pintime = nil
end

-- ---- sessions ----------------------------------------------------------------------------

local SESSION_FLAGS = CKF.SERIAL_SESSION + CKF.RW_SESSION + CKF.EXCLUSIVE_SESSION

function C.OpenSession(slotID, flags)
  logv("--LUA: C.OpenSession", tostring(slotID), tostring(flags))
  flags = p11.to_flags(flags)
  if (flags - SESSION_FLAGS).asbool then
    logv("--LUA: C.OpenSession() invalid flags")
    return CKR.ARGUMENTS_BAD
  end
  if not flags[CKF.SERIAL_SESSION] then return CKR.SESSION_PARALLEL_NOT_SUPPORTED end
  local rv, slot = p11.slots_get(slotID)
  if rv ~= CKR.OK then return rv end
  local info
  rv, info = slot:get_token_info()
  if rv ~= CKR.OK then return rv end
  if not info then return CKR.TOKEN_NOT_PRESENT end
  local token
  rv, token = p11.slots_get_token(slotID)
  p11.remove_closed_sessions(slotID, token)
  if rv ~= CKR.OK then return rv end
  local user, owner = loggedon_user(slotID)
  local record = { slotID = slotID, flags = flags, ulDeviceError = 0, token = token, objects = {} }
  if user == CKU.SO and not flags[CKF.RW_SESSION] then return CKR.SESSION_READ_WRITE_SO_EXISTS end
  record.state = state_for(record, user)
  C._CheckTokenCache(token)
  record.session_token = owner and owner.session_token or token_session.new_token()
  local h = p11.sessions_insert(record)
  logv("--LUA: C.OpenSession(): session", tostring(h), "state", tostring(record.state))
  return CKR.OK, h
end

local function close_record(hSession, s)
  p11.sessions[hSession] = "closed"
  p11.destroy_session_objects(s)
end

function C.CloseSession(hSession)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  p11.sessions[hSession] = "closed"
  if p11.get_sessions_count(s.slotID) == 0 then
    logv("CloseSession(): last session closed, logging out from token")
    logged_out_at_close(s.token)
  end
  p11.destroy_session_objects(s)
  return CKR.OK
end

function C.CloseAllSessions(slotID)
  logv("CloseAllSessions")
  for _, e in ipairs(slot_sessions(slotID)) do close_record(e[1], e[2]) end
  local slot = p11.slots[slotID]
  local token = slot and slot:_get_token()
  if token and p11.validate_token(token) then
    logv("CloseAllSessions(): logging out from token")
    logged_out_at_close(token)
  end
  return CKR.OK
end

function C.GetSessionInfo(hSession)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  if not p11.validate_token(s.token) then
    C.CloseSession(hSession)
    return CKR.DEVICE_REMOVED
  end
  return CKR.OK, s
end

-- ---- login ---------------------------------------------------------------------------------

-- Login state transition of the calling session: rv, new state.
local function check_loggedon_user(state, user_type)
  if user_type == CKU.SO then
    if state == CKS.RW_SO_FUNCTIONS then return CKR.USER_ALREADY_LOGGED_IN end
    if is_public(state) then
      logv("check_loggedon_user: Logged on as SO")
      return CKR.OK, CKS.RW_SO_FUNCTIONS
    end
  elseif user_type == CKU.USER then
    if state == CKS.RO_USER_FUNCTIONS or state == CKS.RW_USER_FUNCTIONS then return CKR.USER_ALREADY_LOGGED_IN end
    if state == CKS.RO_PUBLIC_SESSION then
      logv("check_loggedon_user: Logged on as USER RO")
      return CKR.OK, CKS.RO_USER_FUNCTIONS
    end
    if state == CKS.RW_PUBLIC_SESSION then
      logv("check_loggedon_user: Logged on as USER RW")
      return CKR.OK, CKS.RW_USER_FUNCTIONS
    end
  elseif user_type == CKU.CONTEXT_SPECIFIC then
    return CKR.OK, state
  end
  logv("check_loggedon_user: invalid session state:", tostring(state))
  return CKR.GENERAL_ERROR
end

local function verify(token, what, pin, user_type)
  return p11.transact(token, what, token.verify_pin, pin, user_type)
end

local function plugin_valid()
  if C._plugin_valid == nil then C._plugin_valid = w32.request_plugin_valid() == true end
  return C._plugin_valid
end

local function logon_process()
  local ok, utility = pcall(require, "utility")
  return ok and type(utility) == "table" and utility.check_logon_process() == true
end

-- Asks the plug-in for the PIN until the card accepts it: rv.
local function gui_pin_loop(token, user_type)
  while true do
    local answer, pin = w32.request_pin_main()
    if answer ~= 1 then return CKR.CANCEL end
    local rv = verify(token, "C.Login(): GUI pin, verify_pin() error:", pin, user_type)
    if rv == CKR.PIN_LOCKED then
      w32.show_message(9)
      return rv
    elseif rv == CKR.PIN_INCORRECT then
      if w32.show_message(8) ~= 1 then return rv end
    elseif rv == CKR.OK then
      logv("C.Login(): GUI pin OK...")
      return rv
    else
      return rv
    end
  end
end

function C.Login(hSession, userType, pin)
  logv("--LUA: C.Login", tostring(hSession), "user type", tostring(userType))
  if userType ~= CKU.CONTEXT_SPECIFIC and userType ~= CKU.USER and userType ~= CKU.SO then
    return CKR.USER_TYPE_INVALID
  end
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  if userType == CKU.CONTEXT_SPECIFIC and not (s.sign_state or s.decrypt_state) then
    return CKR.OPERATION_NOT_INITIALIZED
  end
  local user = (s.state == CKS.RO_USER_FUNCTIONS or s.state == CKS.RW_USER_FUNCTIONS)
  if user and userType == CKU.SO then
    logv("C.Login(): unable to login SO user: USER already logged")
    return CKR.SESSION_EXISTS
  end
  if s.state == CKS.RW_SO_FUNCTIONS and userType == CKU.USER then
    logv("C.Login(): unable to login USER: SO already logged")
    return CKR.SESSION_READ_WRITE_SO_EXISTS
  end
  if userType == CKU.SO then
    for _, e in ipairs(slot_sessions(s.slotID)) do
      if not is_rw(e[2]) then
        logv("C.Login(): unable to login SO user: read-only session open:", tostring(e[1]))
        return CKR.SESSION_READ_ONLY_EXISTS
      end
    end
  end
  pin = pintr(pin)
  local token = s.token
  local info = token_infos(token)
  local pap = protected_path(info)
  logv("C.Login(): PROTECTED_AUTHENTICATION_PATH:", tostring(pap))
  local allow_empty_pin = not logon_process() and info ~= nil and not pap and plugin_valid()
  C._CheckTokenCache(token)
  if allow_empty_pin and (pin == nil or pin == "") then
    logv("C.Login(): allow_empty_pin with empty/nil pin: asking GUI pin...")
    -- Only a user login may be taken as done; a context-specific one must verify.
    if userType == CKU.USER and not is_public(s.state) then
      logv("C.Login(): GUI pin, already logged in, nothing to verify, returning OK")
      return CKR.OK
    end
    rv = gui_pin_loop(token, userType)
    if rv ~= CKR.OK then return rv end
  else
    if info ~= nil and pin == nil and not pap then
      logv("C.Login(): token doesn't support PROTECTED_AUTHENTICATION_PATH nor allow_empty_pin")
      return CKR.ARGUMENTS_BAD
    end
    local refused = pin_len_refused(info, pin)
    if refused then return refused end
    rv = verify(token, "C.Login(): verify_pin() error:", pin, userType)
    if rv ~= CKR.OK then
      logv("C.Login(): verify_pin() rv:", tostring(rv))
      return rv
    end
  end
  logv("C.Login(): check_loggedon_user...")
  local state
  rv, state = check_loggedon_user(s.state, userType)
  if rv ~= CKR.OK then return rv end
  if userType ~= CKU.CONTEXT_SPECIFIC then set_slot_login(s.slotID, userType) end
  if p11.pinexpire then
    token._pintime = os.time()
    logv("C.Login(): new pintime:", tostring(token._pintime))
  end
  logv("C.Login(): return OK!")
  return CKR.OK
end

function C.Logout(hSession)
  logv("--LUA: C.Logout", tostring(hSession))
  local rv, s = p11.sessions_get(hSession, true)
  if rv ~= CKR.OK then return rv end
  if is_public(s.state) then return CKR.USER_NOT_LOGGED_IN end
  set_slot_login(s.slotID, nil)
  p11.transact(s.token, "C.Logout(): unverify_pin() error:", s.token.unverify_pin)
  s.token._pintime = nil
  return CKR.OK
end

-- ---- PIN management --------------------------------------------------------------------------

function C.SetPIN(hSession, old, new)
  logv("--LUA: C.SetPIN", tostring(hSession))
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local public = is_public(s.state)
  if not public and s.state ~= CKS.RO_USER_FUNCTIONS and s.state ~= CKS.RW_USER_FUNCTIONS
      and s.state ~= CKS.RW_SO_FUNCTIONS then
    logv("SetPIN(): invalid state")
    return CKR.GENERAL_ERROR
  end
  local info = token_infos(s.token)
  if old ~= nil and new ~= nil then old, new = pintr(old), pintr(new) end
  local refused = pin_len_refused(info, old, new)
  if refused then return refused end
  if not protected_path(info) and public then
    rv = C.Login(hSession, CKU.USER, old)
    if rv ~= CKR.OK then return rv end
  end
  return p11.transact(s.token, "C.SetPIN(): change_pin() error:", s.token.change_pin, old, new)
end

function C.InitPIN(hSession, pin)
  logv("--LUA: C.InitPIN", tostring(hSession))
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local info = token_infos(s.token)
  if not protected_path(info) and s.state ~= CKS.RW_SO_FUNCTIONS then
    return CKR.USER_NOT_LOGGED_IN
  end
  pin = pintr(pin)
  local refused = pin_len_refused(info, pin)
  if refused then return refused end
  return p11.transact(s.token, "C.InitPIN(): reset_pin() error:", s.token.reset_pin, pin)
end

function C.SetPIN4(hSession, old, new)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  if old ~= nil and new ~= nil then old, new = pintr(old), pintr(new) end
  local f = p11.field_method(s.token, "change_pin2")
  if not f then
    logv("C.SetPIN4(): token don't has change_pin2")
    return CKR.FUNCTION_NOT_SUPPORTED
  end
  local refused = pin_len_refused(token_infos(s.token), old, new)
  if refused then return refused end
  return p11.transact(s.token, "C.SetPIN4(): change_pin2() error:", f, old, new)
end

function C.InitPIN4(hSession, puk, pin)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  pin = pintr(pin)
  local f = p11.field_method(s.token, "reset_pin2")
  if not f then
    logv("C.InitPIN4(): token don't has reset_pin2")
    return CKR.FUNCTION_NOT_SUPPORTED
  end
  local refused = pin_len_refused(token_infos(s.token), puk, pin)
  if refused then return refused end
  return p11.transact(s.token, "C.InitPIN4(): reset_pin2() error:", f, puk, pin)
end

function C.SetTokenParam(hSession, name, value)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local f = p11.field_method(s.token, "set_param")
  if not f then
    logv("C.SetTokenParam(): token don't has set_param")
    return CKR.FUNCTION_NOT_SUPPORTED
  end
  rv = p11.transact(s.token, "C.SetTokenParam(): set_param() error:", f, name, value)
  logv("C.SetTokenParam(): rv:", tostring(rv))
  return rv
end

function C.GetTokenParam(hSession, name)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local f = p11.field_method(s.token, "get_param")
  if not f then
    logv("C.GetTokenParam(): token don't has get_param")
    return CKR.FUNCTION_NOT_SUPPORTED
  end
  local value
  rv, value = p11.transact(s.token, "C.GetTokenParam(): get_param() error:", f, name)
  logv("C.GetTokenParam(): rv:", tostring(rv))
  return rv, value
end

-- ---- token initialisation ----------------------------------------------------------------

local function setting(name)
  if type(modules) ~= "table" or type(modules.setting) ~= "function" then return nil end
  local v = modules.setting(name)
  if v == "" then return nil end
  return v
end
p11.setting = setting

-- The label up to its first zero byte, trailing blanks removed; a "pin:" label
-- carries the new user PIN instead of a label.
local function parse_label(label)
  label = tostring(label or "")
  local z = label:find("\0", 1, true)
  if z then label = label:sub(1, z - 1) end
  label = label:gsub(" +$", "")
  if label:sub(1, 4) == "pin:" then return nil, label:sub(5) end
  if label == "" then return nil end
  return label
end

-- Writes the label when the token can; false when the driver failed.
local function write_label(token, pin, label)
  local f = p11.class_method(token, "set_label")
  if not f then return true end
  logv("--LUA: calling set_label: label length", #label)
  local ok, err = p11.try(token, "--LUA: set_label error:", f, pin, label)
  if not ok then logv("--LUA: set_label error:", tostring(err)) end
  return ok
end

-- Destroys every object the session sees, searching again until none is left.
local MAX_FOUND, MAX_ROUNDS = 1024, 1000

local function destroy_all(h)
  local saw_all = false
  for _ = 1, MAX_ROUNDS do
    local rv = C.FindObjectsInit(h, nil)
    if rv ~= CKR.OK then
      logv("C.InitToken: FindObjectsInit error:", tostring(rv))
      return rv
    end
    local found
    rv, found = C.FindObjects(h, MAX_FOUND)
    C.FindObjectsFinal(h)
    if rv ~= CKR.OK then
      logv("C.InitToken: FindObjects error:", tostring(rv))
      return rv
    end
    if type(found) ~= "table" or #found == 0 then return CKR.OK end
    -- the last round saw every object and destroyed it, yet some are still there
    if saw_all then
      logv("C.InitToken: objects left after DestroyObject:", #found)
      return CKR.FUNCTION_FAILED
    end
    saw_all = #found < MAX_FOUND
    for _, obj in ipairs(found) do
      rv = C.DestroyObject(h, obj)
      logv("C.InitToken: DestroyObject rv:", tostring(rv))
      if rv ~= CKR.OK then return rv end
    end
  end
  logv("C.InitToken: objects left after DestroyObject")
  return CKR.FUNCTION_FAILED
end

-- C_InitToken's answer when it has set the new user PIN and a later step failed: the
-- application must not take the old PIN for still valid.
CKR.USER_PIN_CHANGED = CKR.USER_PIN_CHANGED or (CKR.VENDOR_DEFINED + 0x10000001)

-- CKR_OK when the token can destroy every object it lists (the private ones too with
-- `private`). The token is asked directly: no search state, no login on demand.
local function all_destroyable(token, private)
  local objects = p11.objects
  local can_destroy = objects.method(token, "destroy_object") ~= nil
  local ok, rv = p11.try(token, "C.InitToken: object check error:", function()
    local st = {}
    for _ = 1, MAX_FOUND * MAX_ROUNDS do
      local h = token:get_item(st, private, {})
      if not h or h == 0 then return CKR.OK end
      if not can_destroy then
        logv("C.InitToken: the token cannot destroy objects")
        return CKR.TOKEN_WRITE_PROTECTED
      end
      local r, v = token:get_attribute_value(h, CKA.DESTROYABLE, false)
      if r == CKR.OK and v == objects.FALSE then
        logv("C.InitToken: an object cannot be destroyed:", tostring(h))
        return CKR.ACTION_PROHIBITED
      end
    end
    return CKR.FUNCTION_FAILED
  end)
  if not ok then return CKR.FUNCTION_FAILED end
  return rv
end

-- What can be checked before any PIN changes: the token takes writes and every object
-- in sight can be destroyed.
local function init_token_check(token)
  local info = token_infos(token)
  if info and p11.to_flags(info.flags)[CKF.WRITE_PROTECTED] then
    logv("C.InitToken: the token is write-protected")
    return CKR.TOKEN_WRITE_PROTECTED
  end
  return all_destroyable(token, false)
end

-- The steps after the read-write session is open: rv.
local function init_token_steps(h, so_pin, new_pin, label, token)
  local rv = init_token_check(token)
  if rv ~= CKR.OK then
    logv("C.InitToken: refused before any change:", tostring(rv))
    return rv
  end
  local puk = setting("inittoken_so_puk")
  if puk then
    local rv = C.Login(h, CKU.SO, puk)
    if rv ~= CKR.OK then
      logv("C.InitToken: SO DEFAULT Login error:", tostring(rv))
    else
      rv = C.SetPIN(h, puk, so_pin)
      if rv ~= CKR.OK then
        logv("C.InitToken: SO DEFAULT SetPIN error:", tostring(rv))
        return rv
      end
    end
    C.Logout(h)
  end
  local steps = {
    { "C.InitToken: SO Login error:", function() return C.Login(h, CKU.SO, so_pin) end },
    { "C.InitToken: InitPIN error:", function() return C.InitPIN(h, new_pin) end, pin_changed = true },
    { nil, function() C.Logout(h) return CKR.OK end },
    { "C.InitToken: USER Login error:", function() return C.Login(h, CKU.USER, new_pin) end },
    -- the private objects are in sight now: none is destroyed unless all can be
    { "C.InitToken: objects that cannot be destroyed:", function() return all_destroyable(token, true) end },
    { "C.InitToken: destroying the objects failed:", function() return destroy_all(h) end },
    { "C.InitToken: set_label failed:", function()
      if label and not write_label(token, so_pin, label) then return CKR.FUNCTION_FAILED end
      return CKR.OK
    end },
  }
  local changed = false
  for _, step in ipairs(steps) do
    rv = step[2]()
    if rv ~= CKR.OK then
      logv(step[1], tostring(rv))
      if changed then
        logv("C.InitToken: the new user PIN is set, but the token is not initialised")
        return CKR.USER_PIN_CHANGED
      end
      return rv
    end
    changed = changed or step.pin_changed == true
  end
  return CKR.OK
end

function C.InitToken(slotID, so_pin, label_bytes)
  logv("--LUA: C.InitToken", tostring(slotID))
  local label, label_pin = parse_label(label_bytes)
  if so_pin == nil or so_pin == "" then
    local rv, token = p11.slots_get_token(slotID)
    if rv ~= CKR.OK then return rv end
    if label_pin then
      logv("C.InitToken: a new user PIN needs the SO PIN")
      return CKR.ARGUMENTS_BAD
    end
    if label and not write_label(token, so_pin, label) then return CKR.FUNCTION_FAILED end
    return CKR.OK
  end
  local new_pin = label_pin
  if not new_pin then
    new_pin = setting("inittoken_user_pin")
    if not new_pin then
      logv("C.InitToken: no new user PIN: the installation setting inittoken_user_pin is missing")
      return CKR.FUNCTION_FAILED
    end
    logv("C.InitToken: using default new pin:", "length", #new_pin)
  end
  C.CloseAllSessions(slotID)
  local rv, token = p11.slots_get_token(slotID)
  if rv ~= CKR.OK then return rv end
  local h
  rv, h = C.OpenSession(slotID, CKF.SERIAL_SESSION + CKF.RW_SESSION)
  if rv ~= CKR.OK then return rv end
  C.Logout(h)
  rv = init_token_steps(h, so_pin, new_pin, label, token)
  C.CloseSession(h)
  return rv
end

-- ---- login on demand ---------------------------------------------------------------------

function C._CheckNoLoginRequired(hSession, s)
  if cfg().loginrequired ~= "false" or not s or not is_public(s.state) then return CKR.OK end
  while true do
    local answer, pin = w32.request_pin_main()
    if answer ~= 1 then return CKR.CANCEL end
    local rv = C.Login(hSession, CKU.USER, pin)
    if rv == CKR.PIN_LOCKED then
      w32.show_message(9)
      return rv
    elseif rv == CKR.PIN_INCORRECT then
      if w32.show_message(8) ~= 1 then return rv end
    else
      return rv
    end
  end
end

-- ---- objects, signing and verification, encryption and decryption ---------------------

require "p11-objects"
require "p11-sign"
require "p11-crypt"

-- {==========================================================================================
-- Start and stop: C.Initialize, C.Finalize and C.GetInfo, called by the native
-- C_Initialize, C_Finalize and C_GetInfo.
-- ===========================================================================================
local handle_wrapper = require "handle_wrapper"

p11.info = {
  cryptokiVersion = { major = 3, minor = 0 },
  manufacturerID = "Velmor",
  flags = bin.flags(0),
  libraryDescription = "velmor PKCS#11",
  libraryVersion = { major = 1, minor = 4 },
}

-- Declared here so that the test-global driver does not count it as a new global.
PKCS11_INITIALIZED = false

local interop_plugin_run = false  -- the extra trusted code runs once per state

local function apply_start_settings(cfg, utility)
  p11.pinexpire = nil
  local seconds = type(cfg.pinexpire) == "string" and cfg.pinexpire:match("^%s*(%d+)%s*$")
  if seconds and tonumber(seconds) > 0 then p11.pinexpire = tonumber(seconds) end
  p11.pinexpire_mode_invalidate = cfg.pinexpiremode ~= "expire"
  if cfg.nohashmechanisms == "true" then
    -- the mechanism tables read this setting from p11.cfg
    logv("--LUA: C.Initialize: disabling internal hash mechanisms")
  end
  if cfg.loginrequired ~= nil and plugin_valid() then
    cfg.loginrequired = tostring(cfg.loginrequired):lower()
  else
    cfg.loginrequired = "true"
  end
  if cfg.forcefilecache == "true" then utility.init_cache(true) end
end

function C.Initialize()
  logv("--LUA: C.Initialize: initialized=", tostring(PKCS11_INITIALIZED))
  if PKCS11_INITIALIZED then return CKR.OK end
  local utility = require "utility"
  p11.is_browser_process = utility.check_browser_process()
  local cfg = utility.parse_cfg()
  p11.cfg = cfg
  for i, driver in ipairs(p11.slot_drivers) do
    logv("--LUA: Initialize#", i, driver.type)
    local rv = driver:initialize(p11, nil, nil, cfg)
    if rv ~= CKR.OK then return rv end
  end
  if not interop_plugin_run then
    interop_plugin_run = true
    utility.run_file(modules.modulepath() .. ".interop.plugin")
  end
  p11.sessions = {}
  p11.handle_wrapper = handle_wrapper.new_wrapper()
  apply_start_settings(cfg, utility)
  PKCS11_INITIALIZED = true
  return CKR.OK
end

function C.Finalize()
  logv("--LUA: C.Finalize: initialized=", tostring(PKCS11_INITIALIZED))
  if not PKCS11_INITIALIZED then return CKR.OK end
  local drivers = p11.slot_drivers
  for i = #drivers, 1, -1 do
    local driver = drivers[i]
    logv("--LUA: Finalize#", i, driver.type)
    -- a failing driver must not keep the others from stopping
    local _, rv = pcall(driver.finalize, driver)
    logv("--LUA: Finalize#", i, " result:", tostring(rv))
  end
  p11.sessions = {}
  p11.handle_wrapper = handle_wrapper.new_wrapper()
  PKCS11_INITIALIZED = false
  return CKR.OK
end

function C.GetInfo()
  logv("--LUA: C.GetInfo")
  return CKR.OK, p11.info
end
-- }==========================================================================================

return p11
