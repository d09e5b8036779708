-- p11: the engine's entry module. Registers the slot drivers and holds the script
-- functions of `C` behind the session and PIN calls. Login state is kept per slot:
-- every open session of a slot carries the same login; each session's state follows
-- from that login and the session's own read-only or read-write flag.
--
-- Dependencies: p11-core, token-session, test-global, utility; the native libraries
-- log, bin, w32, modules and p11 (CK tables, CKF).
local p11 = require "p11-core"
local token_session = require "token-session"
local test_global = require "test-global"

local ipairs, pairs, pcall, require, tostring, type = ipairs, pairs, pcall, require, tostring, type

local C = C
local logv = p11.logv
local CKS, CKU = CKS, CKU

-- ---- slot drivers -----------------------------------------------------------------------

p11.register_slot_driver(test_global)
do
  local ok, tokens_table = pcall(require, "tokens_table")
  local mask = ok and type(tokens_table) == "table" and tokens_table.active_tokens_mask
  if mask and mask[bin.flags(0x400)] then
    logv("--LUA: registering PCSC slots")
    p11.register_slot_driver(require "slot-pcsc")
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
  if card:disconnectdisabled() == false then card:disconnect(SCARD_UNPOWER_CARD or 2) end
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
  if not protected_path(info) and public then
    rv = C.Login(hSession, CKU.USER, old)
    if rv ~= CKR.OK then return rv end
  end
  if old ~= nil and new ~= nil then old, new = pintr(old), pintr(new) end
  return p11.transact(s.token, "C.SetPIN(): change_pin() error:", s.token.change_pin, old, new)
end

function C.InitPIN(hSession, pin)
  logv("--LUA: C.InitPIN", tostring(hSession))
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  if not protected_path(token_infos(s.token)) and s.state ~= CKS.RW_SO_FUNCTIONS then
    return CKR.USER_NOT_LOGGED_IN
  end
  pin = pintr(pin)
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

-- The steps after the read-write session is open: rv.
local function init_token_steps(h, so_pin, new_pin, label, token)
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
    { "C.InitToken: InitPIN error:", function() return C.InitPIN(h, new_pin) end },
    { nil, function() C.Logout(h) return CKR.OK end },
    { "C.InitToken: USER Login error:", function() return C.Login(h, CKU.USER, new_pin) end },
  }
  for _, step in ipairs(steps) do
    local rv = step[2]()
    if rv ~= CKR.OK then
      logv(step[1], tostring(rv))
      return rv
    end
  end
  local rv = destroy_all(h)
  if rv ~= CKR.OK then return rv end
  if label and not write_label(token, so_pin, label) then return CKR.FUNCTION_FAILED end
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

-- =========================================================================================
-- objects
-- =========================================================================================
-- Searches, attribute reads and writes, object creation and destruction, key making.
-- Objects with CKA_TOKEN false live in the session token; the application sees external
-- handles from p11.handle_wrapper for both kinds. Helpers sit in one table: this chunk
-- is one function body and its locals are limited.
local obj = {}
p11.objects = obj

CKA.ALWAYS_AUTHENTICATE2 = CKA.ALWAYS_AUTHENTICATE2 or (0x80000000 + 0x10000000 + CKA.ALWAYS_AUTHENTICATE)

obj.TRUE, obj.FALSE = eCK.BBOOL(true), eCK.BBOOL(false)

-- Attributes whose values a template dump may show; all others show type and length only.
obj.public_types = {}
for _, n in ipairs({ "CLASS", "TOKEN", "PRIVATE", "LABEL", "APPLICATION", "CERTIFICATE_TYPE", "TRUSTED",
    "CERTIFICATE_CATEGORY", "KEY_TYPE", "ID", "SENSITIVE", "ENCRYPT", "DECRYPT", "WRAP", "UNWRAP", "SIGN",
    "SIGN_RECOVER", "VERIFY", "VERIFY_RECOVER", "DERIVE", "MODULUS_BITS", "VALUE_BITS", "VALUE_LEN",
    "EXTRACTABLE", "LOCAL", "NEVER_EXTRACTABLE", "ALWAYS_SENSITIVE", "KEY_GEN_MECHANISM", "MODIFIABLE",
    "COPYABLE", "DESTROYABLE", "ALWAYS_AUTHENTICATE", "WRAP_WITH_TRUSTED", "HW_FEATURE_TYPE",
    "DEFAULT_CONTAINER", "DEFAULT_CONTAINER_NAME", "ALWAYS_AUTHENTICATE2" }) do
  if CKA[n] then obj.public_types[CKA[n]] = true end
end

-- Key parts a session object keeps to itself while it is sensitive or not extractable.
obj.secret_types = {}
for _, n in ipairs({ "VALUE", "PRIVATE_EXPONENT", "PRIME_1", "PRIME_2", "EXPONENT_1", "EXPONENT_2",
    "COEFFICIENT" }) do
  obj.secret_types[CKA[n]] = true
end

-- An optional token method, looked up in the token's class: the metatable itself or
-- the table its __index names (the session token's class is reached that way).
function obj.method(token, name)
  local cls = getmetatable(token)
  if type(cls) ~= "table" then return nil end
  local f = rawget(cls, name)
  if f == nil and type(rawget(cls, "__index")) == "table" then f = cls.__index[name] end
  if type(f) == "function" then return f end
  return nil
end

function obj.count(template)
  if template == nil then return 0 end
  return template:getcount()
end

-- Template dump: type and length of every attribute, the value only for public types.
function obj.dump(template)
  if not (log.canlog and log.canlog()) then return end
  local line = string.rep("=", 59)
  logv(line)
  for i = 1, obj.count(template) do
    local a = template[i]
    local t, v = a.type, a.value
    local shown = "<NULL>"
    if v ~= nil then shown = obj.public_types[t] and require("hex").hexify(v) or "<hidden>" end
    logv(string.format(">>>[0x%08X]==>0x%08X,\"%s\",%d", i - 1, t, shown, a.value_len))
  end
  logv(line)
end

-- Attribute dictionary: type -> value, built from the last attribute to the first so
-- that the first of two attributes of one type wins.
function obj.dict(template)
  local d = {}
  for i = obj.count(template), 1, -1 do
    local a = template[i]
    local v = a.value
    if v ~= nil then d[a.type] = v end
  end
  return d
end

function obj.lookup(hObject)
  local internal, owner = p11.handle_wrapper:unwrap_handle(hObject)
  if not internal or internal == 0 or not owner then return CKR.OBJECT_HANDLE_INVALID end
  if not p11.validate_token(owner) then return CKR.DEVICE_REMOVED end
  return CKR.OK, internal, owner
end

function obj.read_only(s)
  return s.state == CKS.RO_PUBLIC_SESSION or s.state == CKS.RO_USER_FUNCTIONS
end

-- One attribute of an object, read in a card transaction.
function obj.read(token, internal, t, what)
  return p11.transact(token, what, token.get_attribute_value, internal, t, false)
end

-- True when the attribute reads as the given packed value.
function obj.reads_as(token, internal, t, value)
  local rv, v = obj.read(token, internal, t)
  return rv == CKR.OK and v == value
end

function obj.login_on_demand(hSession, s)
  if C._CheckNoLoginRequired then return C._CheckNoLoginRequired(hSession, s) end
  return CKR.OK
end

function obj.broadcast(name, what)
  logv(what)
  if w32 and w32.broadcast_message then w32.broadcast_message(name) end
end

function obj.is_session_token(token)
  for _, s in pairs(p11.sessions) do
    if p11.is_open(s) and s.session_token == token then return true end
  end
  return false
end

function obj.add_session_object(s, ext)
  s.objects = s.objects or {}
  s.objects[#s.objects + 1] = ext
end

function obj.forget_session_object(ext)
  for _, s in pairs(p11.sessions) do
    if p11.is_open(s) and s.objects then
      for i = #s.objects, 1, -1 do
        if s.objects[i] == ext then table.remove(s.objects, i) end
      end
    end
  end
end

function obj.show_private(s)
  if s.state == CKS.RO_USER_FUNCTIONS or s.state == CKS.RW_USER_FUNCTIONS then return true end
  local ok, info = p11.try(s.token, "C.FindObjects(): get_info error:", s.token.get_info)
  if not ok or type(info) ~= "table" then return false end
  return not p11.to_flags(info.flags)[CKF.LOGIN_REQUIRED]
end

-- Merge rule of C_GetAttributeValue: CKR_BUFFER_TOO_SMALL sticks, CKR_OK never
-- replaces an error, any other error replaces the previous one.
function obj.merge(rv, new)
  if rv == CKR.BUFFER_TOO_SMALL or new == CKR.OK then return rv end
  return new
end

function obj.default_container_label(token)
  return token and token.default_container_data_obj or require("utility").default_container_data_obj
end

-- Internal handle of the token's default-container data object, or nil.
function obj.find_default_container(token)
  local label = obj.default_container_label(token)
  local dict = { [CKA.CLASS] = eCK.ULONG(CKO.DATA), [CKA.TOKEN] = obj.TRUE, [CKA.LABEL] = label,
    [CKA.APPLICATION] = label }
  local h = token:get_item({}, true, dict)
  if h and h ~= 0 then return h end
  return nil
end

-- Session objects: CKA_VALUE and private-key parts of a sensitive or unextractable key
-- never leave the engine (the session token answers for CKA_VALUE as well).
function obj.hidden_in_session(token, internal, t)
  if not obj.secret_types[t] or not obj.is_session_token(token) then return false end
  local _, sens = token:get_attribute_value(internal, CKA.SENSITIVE, false)
  local _, extr = token:get_attribute_value(internal, CKA.EXTRACTABLE, false)
  return sens == obj.TRUE or extr == obj.FALSE
end

function C.FindObjectsInit(hSession, template)
  logv("--LUA: C.FindObjectsInit", tostring(hSession), obj.count(template))
  obj.dump(template)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  s.find_objects_state = nil
  C._CheckTokenCache(s.token)
  obj.login_on_demand(hSession, s)
  local dict = obj.dict(template)
  if dict[CKA.CLASS] == eCK.ULONG(CKO.CERTIFICATE) and dict[CKA.PRIVATE] ~= obj.FALSE then
    dict[CKA.PRIVATE] = nil
    logv("--LUA: C.FindObjectsInit PRIVATE CERTIFICATE search: PATCHED")
  end
  s.find_objects_state = { session_token_state = {}, token_state = {}, template = dict }
  return CKR.OK
end

function C.FindObjects(hSession, max)
  logv("--LUA: C.FindObjects", tostring(hSession), tostring(max))
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local st = s.find_objects_state
  if not st then return CKR.OPERATION_NOT_INITIALIZED end
  max = max or 0
  local found, wrapper, st_token = {}, p11.handle_wrapper, s.session_token
  local dict = st.template
  if dict[CKA.CLASS] == eCK.ULONG(CKO.HW_FEATURE) then
    logv("C.FindObjects(): HW_FEATURE objects...")
    while st_token and #found < max do
      local h = st_token:get_hw_feature_item(st.session_token_state, dict, s.token)
      if not h or h == 0 then break end
      found[#found + 1] = wrapper:wrap_handle(h, st_token)
    end
    return CKR.OK, found
  end
  local show = obj.show_private(s)
  logv("C.FindObjects(): session objects...")
  while st_token and #found < max do
    local h = st_token:get_item(st.session_token_state, show, dict)
    if not h or h == 0 then break end
    found[#found + 1] = wrapper:wrap_handle(h, st_token)
  end
  local n_session = #found
  logv("C.FindObjects(): token objects...")
  local token = s.token
  local internals = p11.transact(token, "C.FindObjects(): get_item error:", function()
    local list = {}
    while #found + #list < max do
      local h = token:get_item(st.token_state, show, dict)
      if not h or h == 0 then break end
      list[#list + 1] = h
    end
    return list
  end)
  for _, h in ipairs(internals) do found[#found + 1] = wrapper:wrap_handle(h, token) end
  logv("C.FindObjects(): session objects found:", n_session)
  logv("C.FindObjects(): token objects found:", #found - n_session)
  logv("!!!C.FindObjects", table.concat(found, ":"))
  return CKR.OK, found
end

function C.FindObjectsFinal(hSession)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  if not s.find_objects_state then return CKR.OPERATION_NOT_INITIALIZED end
  s.find_objects_state = nil
  return CKR.OK
end

function obj.read_pass(hSession, hObject, template, internal, owner)
  local rv = CKR.OK
  for i = 1, obj.count(template) do
    local a = template[i]
    local t = a.type
    local has_buffer = a.value ~= nil
    if t == CKA.DEFAULT_CONTAINER then
      if has_buffer then
        a.value = eCK.BBOOL(C._IsDefaultContainer(hSession, hObject) == CKR.OK)
      else
        a.value_len = 1
      end
    elseif t == CKA.ALWAYS_AUTHENTICATE and p11.is_browser_process then
      logv("C.GetAttributeValue(): ignoring CKA.ALWAYS_AUTHENTICATE in browser process: firefox workaround")
      a.value_len = -1
      rv = obj.merge(rv, CKR.ATTRIBUTE_VALUE_INVALID)
    else
      if t == CKA.ALWAYS_AUTHENTICATE2 then
        logv("C.GetAttributeValue(): CKA.ALWAYS_AUTHENTICATE2 mapped to CKA.ALWAYS_AUTHENTICATE")
        t = CKA.ALWAYS_AUTHENTICATE
        a.type = t
      end
      local r, v
      if obj.hidden_in_session(owner, internal, t) then
        r = CKR.ATTRIBUTE_SENSITIVE
      else
        r, v = owner:get_attribute_value(internal, t, not has_buffer)
      end
      if r ~= CKR.OK then
        a.value_len = -1
        rv = obj.merge(rv, r)
      elseif not has_buffer then
        a.value_len = type(v) == "string" and #v or v
      elseif #v > a.value_len then
        a.value_len = -1
        rv = obj.merge(rv, CKR.BUFFER_TOO_SMALL)
        break
      else
        a.value = v
      end
    end
  end
  return rv
end

function C.GetAttributeValue(hSession, hObject, template)
  logv("--LUA: C.GetAttributeValue", tostring(hSession), tostring(hObject), obj.count(template))
  obj.dump(template)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  if obj.count(template) == 1 and template[1].type == CKA.DEFAULT_CONTAINER_NAME then
    local a, label = template[1], obj.default_container_label(s.token)
    if a.value == nil then a.value_len = #label else a.value = label end
    return CKR.OK
  end
  local internal, owner
  rv, internal, owner = obj.lookup(hObject)
  if rv ~= CKR.OK then return rv end
  rv = p11.transact(owner, "C.GetAttributeValue(): error:", function()
    return obj.read_pass(hSession, hObject, template, internal, owner)
  end)
  obj.dump(template)
  return rv
end

function C._IsDefaultContainer(hSession, hObject)
  local rv, internal, owner = obj.lookup(hObject)
  if rv ~= CKR.OK then return rv end
  return p11.transact(owner, "C._IsDefaultContainer(): error:", function()
    local r, id = owner:get_attribute_value(internal, CKA.ID, false)
    if r ~= CKR.OK then return r end
    local h = obj.find_default_container(owner)
    if h then
      local r2, v = owner:get_attribute_value(h, CKA.VALUE, false)
      if r2 == CKR.OK and v == id then return CKR.OK end
    end
    return CKR.CANCEL
  end)
end

function C._SetDefaultContainer(hSession, hObject)
  local rv, internal, owner = obj.lookup(hObject)
  if rv ~= CKR.OK then return rv end
  if not obj.method(owner, "create_object") or not obj.method(owner, "destroy_object") then
    return CKR.TOKEN_WRITE_PROTECTED
  end
  return p11.transact(owner, "C._SetDefaultContainer(): error:", function()
    local r, id = owner:get_attribute_value(internal, CKA.ID, false)
    if r ~= CKR.OK then
      logv("--LUA: C._SetDefaultContainer: get_attribute_value error: ", tostring(r))
      return r
    end
    local old = obj.find_default_container(owner)
    if old then
      r = owner:destroy_object(old)
      if r ~= CKR.OK then
        logv("--LUA: C._SetDefaultContainer: destroy_object error: ", tostring(r))
        return r
      end
      p11.handle_wrapper:remove_internal_handle(old, owner)
    end
    local label = obj.default_container_label(owner)
    r = owner:create_object({ [CKA.TOKEN] = obj.TRUE, [CKA.CLASS] = eCK.ULONG(CKO.DATA), [CKA.LABEL] = label,
      [CKA.APPLICATION] = label, [CKA.VALUE] = id })
    return r
  end)
end

-- Changes a session object may not make: CKA_CLASS or CKA_KEY_TYPE, clearing
-- CKA_SENSITIVE, setting CKA_EXTRACTABLE, anything when CKA_MODIFIABLE is false.
function obj.session_change_refused(owner, internal, dict)
  if not obj.is_session_token(owner) then return false end
  local function cur(t)
    local r, v = owner:get_attribute_value(internal, t, false)
    if r == CKR.OK then return v end
    return nil
  end
  if cur(CKA.MODIFIABLE) == obj.FALSE then return true end
  for _, t in ipairs({ CKA.CLASS, CKA.KEY_TYPE }) do
    if dict[t] ~= nil and dict[t] ~= cur(t) then return true end
  end
  if dict[CKA.SENSITIVE] ~= nil and dict[CKA.SENSITIVE] ~= obj.TRUE and cur(CKA.SENSITIVE) == obj.TRUE then
    return true
  end
  if dict[CKA.EXTRACTABLE] ~= nil and dict[CKA.EXTRACTABLE] ~= obj.FALSE and cur(CKA.EXTRACTABLE) == obj.FALSE then
    return true
  end
  return false
end

function C.SetAttributeValue(hSession, hObject, template)
  logv("--LUA: C.SetAttributeValue", tostring(hSession), tostring(hObject), obj.count(template))
  obj.dump(template)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local internal, owner
  rv, internal, owner = obj.lookup(hObject)
  if rv ~= CKR.OK then return rv end
  if not obj.reads_as(owner, internal, CKA.TOKEN, obj.FALSE) and obj.read_only(s) then
    logv("C.SetAttributeValue(): cannot modify token objects on read only session")
    return CKR.SESSION_READ_ONLY
  end
  C._CheckTokenCache(s.token)
  rv = obj.login_on_demand(hSession, s)
  if rv ~= CKR.OK then return rv end
  local dict = obj.dict(template)
  if dict[CKA.DEFAULT_CONTAINER] == obj.TRUE then return C._SetDefaultContainer(hSession, hObject) end
  local set = obj.method(owner, "set_attribute_value")
  if not set then return CKR.TOKEN_WRITE_PROTECTED end
  return p11.transact(owner, "C.SetAttributeValue(): error:", function()
    if obj.session_change_refused(owner, internal, dict) then return CKR.ATTRIBUTE_READ_ONLY end
    return set(owner, internal, dict)
  end)
end

function C.DestroyObject(hSession, hObject)
  logv("--LUA: C.DestroyObject", tostring(hSession), tostring(hObject))
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local internal, owner
  rv, internal, owner = obj.lookup(hObject)
  if rv ~= CKR.OK then return rv end
  local destroy = obj.method(owner, "destroy_object")
  if not destroy then return CKR.TOKEN_WRITE_PROTECTED end
  if not obj.reads_as(owner, internal, CKA.TOKEN, obj.FALSE) and obj.read_only(s) then
    logv("C.DestroyObject(): cannot destroy token objects on read only session")
    return CKR.SESSION_READ_ONLY
  end
  C._CheckTokenCache(s.token)
  rv = obj.login_on_demand(hSession, s)
  if rv ~= CKR.OK then return rv end
  local ok, r = pcall(p11.transact, owner, "C.DestroyObject(): error:", destroy, internal)
  p11.handle_wrapper:remove_external_handle(hObject)
  obj.forget_session_object(hObject)
  if not ok then error(r, 0) end
  return r
end

function C.GetObjectSize(hSession, hObject)
  local rv = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local internal, owner
  rv, internal, owner = obj.lookup(hObject)
  if rv ~= CKR.OK then return rv end
  local size = obj.method(owner, "get_object_size")
  if not size then return CKR.OK, -1 end
  return p11.transact(owner, "C.GetObjectSize(): error:", size, internal)
end

-- Target token of a new object: the session token for CKA_TOKEN false, else the card.
function obj.target(s, dict, what)
  if dict[CKA.TOKEN] == obj.FALSE then
    logv("--LUA: " .. what .. "(): SESSION OBJECT")
    return CKR.OK, s.session_token, true
  end
  if obj.read_only(s) then
    logv("--LUA: Cannot create token objects on a read only session")
    return CKR.SESSION_READ_ONLY
  end
  return CKR.OK, s.token, false
end

function obj.wrap_new(s, internal, target, session)
  local ext = p11.handle_wrapper:wrap_handle(internal or 0, target)
  if session and ext ~= 0 then obj.add_session_object(s, ext) end
  return ext
end

function obj.is_ca_certificate(value)
  local ok, cert = pcall(require("der").parse_x509cer, value)
  return ok and type(cert) == "table" and cert.basicConstraints ~= nil and cert.basicConstraints.ca == true
end

function C.CreateObject(hSession, template)
  logv("--LUA: C.CreateObject", tostring(hSession), obj.count(template))
  obj.dump(template)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local dict = obj.dict(template)
  if dict[CKA.CLASS] == nil then
    logv("--LUA: C.CreateObject(): object class not specified")
    return CKR.TEMPLATE_INCOMPLETE
  end
  if dict[CKA.MODIFIABLE] == nil then dict[CKA.MODIFIABLE] = obj.TRUE end
  if dict[CKA.TOKEN] == nil then dict[CKA.TOKEN] = obj.FALSE end
  local target, session
  rv, target, session = obj.target(s, dict, "C.CreateObject")
  if rv ~= CKR.OK then return rv end
  local create = target and obj.method(target, "create_object")
  if not create then return CKR.TOKEN_WRITE_PROTECTED end
  local modulus = dict[CKA.MODULUS]
  if modulus and #modulus % 128 == 1 and modulus:byte(1) == 0 then
    dict[CKA.MODULUS] = modulus:sub(2)
    logv("--LUA: CreateObject(): removed leading zero from modulus:", #modulus - 1)
  end
  C._CheckTokenCache(s.token)
  rv = obj.login_on_demand(hSession, s)
  if rv ~= CKR.OK then return rv end
  local class = dict[CKA.CLASS]
  local cert = class == eCK.ULONG(CKO.CERTIFICATE)
  local import = cert or class == eCK.ULONG(CKO.PRIVATE_KEY)
  if import then
    obj.broadcast("WM_VELMOR_MW_ACTIVITY_IMPORT_START", "p11.CreateObject(): sending WM_VELMOR_MW_ACTIVITY_IMPORT_START...")
  end
  local ok, r, internal = pcall(p11.transact, target, "C.CreateObject(): create_object error:", create, dict)
  if import then
    obj.broadcast("WM_VELMOR_MW_ACTIVITY_IMPORT_END", "p11.CreateObject(): sending WM_VELMOR_MW_ACTIVITY_IMPORT_END...")
  end
  if not ok then error(r, 0) end
  local ext = obj.wrap_new(s, r == CKR.OK and internal or 0, target, session)
  if cert and r == CKR.OK and dict[CKA.VALUE] then
    if obj.is_ca_certificate(dict[CKA.VALUE]) then
      logv("--LUA: CreateObject(): imported a CA certificate")
    else
      obj.broadcast("WM_REFRESH_QX_CERT_STORE_MAIN_WINDOW_CLASS", "--LUA: CreateObject(): refreshing certificate store")
    end
  end
  return r, ext
end

function C.GenerateKey(hSession, mechanism, template)
  logv("--LUA: C.GenerateKey", tostring(hSession))
  logv("mechanism:", tostring(mechanism and mechanism.mechanism))
  obj.dump(template)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  if obj.read_only(s) then return CKR.SESSION_READ_ONLY end
  local dict = obj.dict(template)
  local target, session
  rv, target, session = obj.target(s, dict, "C.GenerateKey")
  if rv ~= CKR.OK then return rv end
  local gen = target and obj.method(target, "generate_key")
  if not gen then return CKR.FUNCTION_NOT_SUPPORTED end
  C._CheckTokenCache(s.token)
  rv = obj.login_on_demand(hSession, s)
  if rv ~= CKR.OK then return rv end
  obj.broadcast("WM_VELMOR_MW_ACTIVITY_GENERATE_START", "p11.GenerateKey(): sending WM_VELMOR_MW_ACTIVITY_GENERATE_START...")
  local ok, r, internal = pcall(p11.transact, target, "C.GenerateKey(): generate_key error:", gen, mechanism, dict)
  obj.broadcast("WM_VELMOR_MW_ACTIVITY_GENERATE_END", "p11.GenerateKey(): sending WM_VELMOR_MW_ACTIVITY_GENERATE_END...")
  if not ok then error(r, 0) end
  return r, obj.wrap_new(s, r == CKR.OK and internal or 0, target, session)
end

function C.GenerateKeyPair(hSession, mechanism, pub_template, priv_template)
  logv("--LUA: C.GenerateKeyPair", tostring(hSession), tostring(mechanism and mechanism.mechanism))
  obj.dump(pub_template)
  obj.dump(priv_template)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  if obj.read_only(s) then return CKR.SESSION_READ_ONLY end
  local pub, priv = obj.dict(pub_template), obj.dict(priv_template)
  if priv[CKA.TOKEN] ~= nil then
    pub[CKA.TOKEN] = priv[CKA.TOKEN]
  elseif pub[CKA.TOKEN] ~= nil then
    priv[CKA.TOKEN] = pub[CKA.TOKEN]
  end
  if pub[CKA.TOKEN] == obj.FALSE or priv[CKA.TOKEN] == obj.FALSE then
    logv("--LUA: C.GenerateKeyPair(): SESSION key pair generation not supported!")
    return CKR.ATTRIBUTE_VALUE_INVALID
  end
  local token = s.token
  local gen = obj.method(token, "generate_key_pair")
  if not gen then return CKR.TOKEN_WRITE_PROTECTED end
  C._CheckTokenCache(token)
  rv = obj.login_on_demand(hSession, s)
  if rv ~= CKR.OK then return rv end
  obj.broadcast("WM_VELMOR_MW_ACTIVITY_GENERATE_START", "p11.GenerateKeyPair(): sending WM_VELMOR_MW_ACTIVITY_GENERATE_START...")
  local ok, r, hpub, hpriv = pcall(p11.transact, token, "C.GenerateKeyPair(): generate_key_pair error:", gen,
    mechanism, pub, priv)
  obj.broadcast("WM_VELMOR_MW_ACTIVITY_GENERATE_END", "p11.GenerateKeyPair(): sending WM_VELMOR_MW_ACTIVITY_GENERATE_END...")
  if not ok then error(r, 0) end
  if r ~= CKR.OK then return r, 0, 0 end
  local epriv = p11.handle_wrapper:wrap_handle(hpriv, token)
  local epub = p11.handle_wrapper:wrap_handle(hpub, token)
  return r, epub, epriv
end

function C.DeriveKey(hSession, mechanism, hBaseKey, template)
  logv("--LUA: C.DeriveKey", tostring(hSession), tostring(mechanism and mechanism.mechanism), tostring(hBaseKey))
  obj.dump(template)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local dict = obj.dict(template)
  if dict[CKA.CLASS] == nil then
    logv("--LUA: C.CreateObject(): object class not specified")
    return CKR.TEMPLATE_INCOMPLETE
  end
  if dict[CKA.MODIFIABLE] == nil then dict[CKA.MODIFIABLE] = obj.TRUE end
  if dict[CKA.TOKEN] == nil then dict[CKA.TOKEN] = obj.FALSE end
  local target, session
  rv, target, session = obj.target(s, dict, "C.CreateObject")
  if rv ~= CKR.OK then return rv end
  local derive = target and obj.method(target, "derive_key")
  if not derive then return CKR.KEY_FUNCTION_NOT_PERMITTED end
  C._CheckTokenCache(s.token)
  rv = obj.login_on_demand(hSession, s)
  if rv ~= CKR.OK then return rv end
  -- drivers get the base key's handle as the caller gave it
  local r, internal = p11.transact(target, "C.DeriveKey(): derive_key error:", derive, mechanism, hBaseKey, dict)
  return r, obj.wrap_new(s, r == CKR.OK and internal or 0, target, session)
end

-- =========================================================================================
-- mechanisms, digests, signing, verification
-- =========================================================================================
-- The engine offers the SHA digests, hash-and-sign mechanisms over the card's RSA and
-- ECDSA, software PSS padding, and software verification of RSA and ECDSA signatures.
local sig = {}
p11.signing = sig

sig.rsa = require "rsa"

sig.digests = { [CKM.SHA_1] = md.sha1, [CKM.SHA256] = md.sha256, [CKM.SHA384] = md.sha384, [CKM.SHA512] = md.sha512 }
sig.digest_order = { CKM.SHA_1, CKM.SHA256, CKM.SHA384, CKM.SHA512 }

do
  local H = function(h) return (h:gsub("%x%x", function(x) return string.char(tonumber(x, 16)) end)) end
  local P1 = H("3021300906052b0e03021a05000414")
  local P256 = H("3031300d060960864801650304020105000420")
  local P384 = H("3041300d060960864801650304020205000430")
  local P512 = H("3051300d060960864801650304020305000440")
  local function pss(hashAlg, mgf, sLen) return { hashAlg = hashAlg, mgf = mgf, sLen = sLen } end
  C._hash_mechanisms = {
    [CKM.SHA1_RSA_PKCS] = { digest = md.sha1, prefix = P1, mechanism = CKM.RSA_PKCS },
    [CKM.SHA256_RSA_PKCS] = { digest = md.sha256, prefix = P256, mechanism = CKM.RSA_PKCS },
    [CKM.SHA384_RSA_PKCS] = { digest = md.sha384, prefix = P384, mechanism = CKM.RSA_PKCS },
    [CKM.SHA512_RSA_PKCS] = { digest = md.sha512, prefix = P512, mechanism = CKM.RSA_PKCS },
    [CKM.SHA1_RSA_PKCS_PSS] = { digest = md.sha1, prefix = "", mechanism = CKM.RSA_PKCS_PSS,
      pss = pss(CKM.SHA_1, 1, 20) },
    [CKM.SHA256_RSA_PKCS_PSS] = { digest = md.sha256, prefix = "", mechanism = CKM.RSA_PKCS_PSS,
      pss = pss(CKM.SHA256, 2, 32) },
    [CKM.SHA384_RSA_PKCS_PSS] = { digest = md.sha384, prefix = "", mechanism = CKM.RSA_PKCS_PSS,
      pss = pss(CKM.SHA384, 3, 48) },
    [CKM.SHA512_RSA_PKCS_PSS] = { digest = md.sha512, prefix = "", mechanism = CKM.RSA_PKCS_PSS,
      pss = pss(CKM.SHA512, 4, 64) },
    [CKM.ECDSA_SHA1] = { digest = md.sha1, prefix = "", mechanism = CKM.ECDSA },
    [CKM.ECDSA_SHA256] = { digest = md.sha256, prefix = "", mechanism = CKM.ECDSA },
    [CKM.ECDSA_SHA384] = { digest = md.sha384, prefix = "", mechanism = CKM.ECDSA },
    [CKM.ECDSA_SHA512] = { digest = md.sha512, prefix = "", mechanism = CKM.ECDSA },
  }
  C._default_pss_params_sha256 = pss(CKM.SHA256, 2, 32)
end

C._oaep_pss_mgf_type = {
  [1] = sig.rsa.mask_generation_function_sha1,
  [2] = sig.rsa.mask_generation_function_sha256,
  [3] = sig.rsa.mask_generation_function_sha384,
  [4] = sig.rsa.mask_generation_function_sha512,
  [5] = sig.rsa.mask_generation_function_sha224,
}
C._oaep_pss_hash_mechanisms = { [CKM.SHA_1] = md.sha1, [CKM.SHA256] = md.sha256, [CKM.SHA384] = md.sha384,
  [CKM.SHA512] = md.sha512 }

-- The hash-and-sign table in force (empty with nohashmechanisms=true).
function sig.hash_table()
  if (p11.cfg or {}).nohashmechanisms == "true" then return {} end
  return C._hash_mechanisms
end

function sig.mechanisms(token)
  local ok, m = p11.try(token, "--LUA: get_mechanisms() error:", token.get_mechanisms)
  if not ok then return {} end
  return m
end

function sig.copy(t)
  local c = {}
  for k, v in pairs(t or {}) do c[k] = v end
  return c
end

function sig.modulus(token, key)
  local rv, n = p11.transact(token, "get_attribute_value error:", token.get_attribute_value, key, CKA.MODULUS, false)
  if rv ~= CKR.OK or type(n) ~= "string" or n == "" then return nil end
  n = n:gsub("^%z+", "")
  return n
end

function sig.bn(bytes) return bignum.create(bytes, true) end

function C.GetMechanismList(slotID, onlyCount)
  local rv, token = p11.slots_get_token(slotID)
  if rv ~= CKR.OK then return rv end
  local m = sig.mechanisms(token)
  if type(m) ~= "table" then return CKR.TOKEN_NOT_PRESENT end
  local list = {}
  for k in pairs(m) do
    if type(k) == "number" then list[#list + 1] = k end
  end
  table.sort(list)
  for _, d in ipairs(sig.digest_order) do
    if m[d] == nil then list[#list + 1] = d end
  end
  local extra = {}
  for hm, e in pairs(sig.hash_table()) do
    if m[hm] == nil and m[e.mechanism] ~= nil then extra[#extra + 1] = hm end
  end
  table.sort(extra)
  for _, hm in ipairs(extra) do
    logv("--LUA: C.GetMechanismList: adding HASH mechanism:", hm)
    list[#list + 1] = hm
  end
  logv("--LUA: C.GetMechanismList: resulting mechanisms list:", table.concat(list, ","))
  return CKR.OK, list
end

function C.GetMechanismInfo(slotID, mtype)
  local rv, token = p11.slots_get_token(slotID)
  if rv ~= CKR.OK then return rv end
  if sig.digests[mtype] then return CKR.OK, { flags = CKF.DIGEST, ulMinKeySize = 0, ulMaxKeySize = 0 } end
  local m = sig.mechanisms(token)
  if type(m) ~= "table" then return CKR.TOKEN_NOT_PRESENT end
  local e = sig.hash_table()[mtype]
  if e and m[mtype] == nil and m[e.mechanism] ~= nil then
    local u = m[e.mechanism]
    return CKR.OK, { flags = CKF.HW + CKF.SIGN, ulMinKeySize = u.ulMinKeySize or 0, ulMaxKeySize = u.ulMaxKeySize or 0 }
  end
  local info = m[mtype]
  if type(info) ~= "table" then
    logv("--LUA: C.GetMechanismInfo: mechanism type not found")
    return CKR.MECHANISM_INVALID
  end
  local flags = p11.to_flags(info.flags)
  if flags[CKF.DECRYPT] then flags = flags + CKF.ENCRYPT end
  return CKR.OK, { flags = flags, ulMinKeySize = info.ulMinKeySize or 0, ulMaxKeySize = info.ulMaxKeySize or 0 }
end

-- ---- digests ---------------------------------------------------------------------------------

function C.DigestInit(hSession, mechanism)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local ctor = sig.digests[mechanism and mechanism.mechanism]
  if not ctor then return CKR.MECHANISM_INVALID end
  s.digest_state = { mechanism = mechanism, ctx = ctor() }
  return CKR.OK
end

-- Digest result rule: a size query keeps the state; a buffer too small keeps it too,
-- so the caller can fetch the digest with a larger one; otherwise the state ends.
function sig.digest_result(s, st, result, space, what)
  if space == nil then return CKR.OK, #result end
  if space < #result then return CKR.BUFFER_TOO_SMALL, #result end
  s.digest_state = nil
  logv("--LUA: " .. what .. "(): digest returned, resetting state...")
  return CKR.OK, result
end

function C.Digest(hSession, data, space)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local st = s.digest_state
  if not st then return CKR.OPERATION_NOT_INITIALIZED end
  data = data or ""
  if not (st.cached_result and st.cached_data == data) then
    st.ctx:reset()
    st.ctx:update(data)
    st.cached_data, st.cached_result = data, st.ctx:final()
  end
  return sig.digest_result(s, st, st.cached_result, space, "C.Digest")
end

function C.DigestUpdate(hSession, data)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local st = s.digest_state
  if not st then return CKR.OPERATION_NOT_INITIALIZED end
  st.cached_data, st.cached_result = nil, nil
  st.ctx:update(data or "")
  return CKR.OK
end

function C.DigestFinal(hSession, space)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local st = s.digest_state
  if not st then return CKR.OPERATION_NOT_INITIALIZED end
  st.final_result = st.final_result or st.ctx:final()
  return sig.digest_result(s, st, st.final_result, space, "C.DigestFinal")
end

-- ---- PSS -----------------------------------------------------------------------------------

function sig.pss_tables(mechanism, default_mgf, default_slen)
  local p = mechanism.parameter_decoded or {}
  local hash = C._oaep_pss_hash_mechanisms[p.hashAlg] or md.sha256
  local mgf = C._oaep_pss_mgf_type[p.mgf or default_mgf] or C._oaep_pss_mgf_type[default_mgf]
  return hash, mgf, p.sLen or default_slen
end

-- The message representative must be exactly one hash long (the padding functions
-- would cut a longer one).
function C.make_pss_processor(mechanism, k)
  local hash, mgf, slen = sig.pss_tables(mechanism, 2, 32)
  local hlen = #hash():final()
  return function(mhash)
    if #mhash ~= hlen then error("PSS: message representative is not one hash long", 0) end
    return sig.rsa.pkcs1_pss_pad(mhash, k, hash, mgf, slen)
  end
end

function C.make_pss_verify_processor(mechanism, k)
  local hash, mgf, slen = sig.pss_tables(mechanism, 1, 0)
  local hlen = #hash():final()
  return function(mhash, block)
    return #mhash == hlen and sig.rsa.pkcs1_pss_pad_verify(mhash, k, hash, mgf, block, slen)
  end
end

-- ---- signing -------------------------------------------------------------------------------

-- A key usage attribute that reads as false forbids that use.
function sig.usage_refused(token, key, t)
  local rv, v = p11.transact(token, "get_attribute_value error:", token.get_attribute_value, key, t, false)
  return rv == CKR.OK and v == eCK.BBOOL(false)
end

function sig.has(mechs, m) return mechs.p11wrap or mechs[m] ~= nil end

function sig.new_state(mechanism, internal, owner)
  local st = { state = {}, key = internal, token = owner, mechanism = sig.copy(mechanism),
    actual_mechanism = mechanism.mechanism }
  local e = sig.hash_table()[mechanism.mechanism]
  if e then
    st.md_obj, st.oid_string, st.actual_mechanism, st.hash = e.digest(), e.prefix, e.mechanism, e
  end
  if st.actual_mechanism == CKM.RSA_PKCS_PSS and st.mechanism.parameter_decoded == nil then
    st.mechanism.parameter_decoded = sig.copy(e and e.pss or C._default_pss_params_sha256)
  end
  return st
end

-- Common start of an Init: the key, the session, the mechanism and the key's usage.
function sig.init(what, hSession, mechanism, hKey, usage)
  local rv, internal, owner = p11.objects.lookup(hKey)
  if rv == CKR.OBJECT_HANDLE_INVALID then
    logv(what .. "(): object handle invalid:", tostring(hKey))
    return rv
  elseif rv == CKR.DEVICE_REMOVED then
    logv(what .. "(): device removed")
    return rv
  end
  local s
  rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  return CKR.OK, s, internal, owner
end

function C.SignInit(hSession, mechanism, hKey)
  logv("--LUA: C.SignInit", tostring(hSession), tostring(mechanism and mechanism.mechanism),
    mechanism and mechanism.parameter and require("hex").hexify(mechanism.parameter) or "<null>", tostring(hKey))
  local rv, s, internal, owner = sig.init("C.SignInit", hSession, mechanism, hKey)
  if rv ~= CKR.OK then return rv end
  local mechs = sig.mechanisms(owner)
  if not (sig.has(mechs, mechanism.mechanism) or sig.hash_table()[mechanism.mechanism]) then
    logv("C.SignInit(): specified mechanism type is not handled")
    return CKR.MECHANISM_INVALID
  end
  rv = p11.objects.login_on_demand(hSession, s)
  if rv ~= CKR.OK then return rv end
  s._prev_sign_result = nil
  s.sign_state = nil
  if sig.usage_refused(owner, internal, CKA.SIGN) then return CKR.KEY_FUNCTION_NOT_PERMITTED end
  local st = sig.new_state(mechanism, internal, owner)
  if st.md_obj then logv("C.SignInit(): specified mechanism type is a HASH mechanism") end
  if st.actual_mechanism == CKM.RSA_PKCS_PSS then
    local pss = mechs[CKM.RSA_PKCS_PSS]
    if type(pss) == "table" and p11.to_flags(pss.flags)[CKF.EXTENSION] then
      logv("C.SignInit(): token supports HW based RSA_PKCS_PSS, not using preprocessor...")
    else
      logv("C.SignInit(): RSA_PKCS_PSS, configuring preprocessor...")
      local n = sig.modulus(owner, internal)
      if not n then
        logv("C.SignInit(): RSA_PKCS_PSS: unable to recover key modulus len: rv=", tostring(CKR.FUNCTION_FAILED))
        return CKR.FUNCTION_FAILED
      end
      st.preprocess = C.make_pss_processor(st.mechanism, #n)
    end
  end
  s.sign_state = st
  return CKR.OK
end

-- Checks of every signing call after the Init.
function sig.active(s, field, what)
  local st = s[field]
  if not st or not st.key or not st.mechanism or not st.token then
    logv("--LUA: " .. what .. "(): OPERATION_NOT_INITIALIZED")
    return CKR.OPERATION_NOT_INITIALIZED
  end
  if not p11.validate_token(st.token) then return CKR.DEVICE_REMOVED end
  return CKR.OK, st
end

-- Signs `tbs` on the card. A signature for a size query is kept with the data it was
-- made over (`key`) and handed out by the next call for the same data; a signature
-- handed to a buffer too small for it is kept once for a retry with the same data.
function sig.sign(s, st, key, m, tbs, space, what)
  local p = st.pending
  st.pending = nil
  local out
  if p and p.key == key then
    out = p.sig
  else
    if st.preprocess then
      logv("--LUA: " .. what .. "(): applying preprocess ti data to sign...")
      local ok, block = pcall(st.preprocess, tbs)
      if not ok then return CKR.DATA_LEN_RANGE end
      tbs = block
    end
    local rv
    rv, out = p11.transact(st.token, "--LUA: " .. what .. "(): sign_buffer error:", st.token.sign_buffer,
      st.key, m, tbs, space)
    if rv ~= CKR.OK then return rv end
  end
  if type(out) ~= "string" then return CKR.OK, out end
  if space == nil then
    st.pending = { key = key, sig = out }
    return CKR.OK, #out
  end
  logv("--LUA: " .. what .. "(): signature returned, resetting sign state...")
  s.sign_state = nil
  s._prev_sign_result = nil
  if space < #out then s._prev_sign_result = { key = key, sig = out } end
  return CKR.OK, out
end

-- A kept signature for this data, once; nil otherwise.
function sig.take_prev(s, key)
  local prev = s._prev_sign_result
  s._prev_sign_result = nil
  if prev and prev.key == key then return prev.sig end
  return nil
end

function C.Sign(hSession, data, space)
  data = data or ""
  logv("--LUA: C.Sign", #data)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  if not s.sign_state and type(space) == "number" and s._prev_sign_result then
    logv("--LUA: C.Sign(): called to get last sign result")
    local out = sig.take_prev(s, "data:" .. data)
    if out then return CKR.OK, out end
  end
  local st
  rv, st = sig.active(s, "sign_state", "C.Sign")
  if rv ~= CKR.OK then return rv end
  local m, tbs = sig.copy(st.mechanism), data
  if st.hash and sig.has(sig.mechanisms(st.token), st.hash.mechanism) then
    logv("--LUA: C.Sign(): HASH DATA mechanism, hashing actual data...")
    local ctx = st.hash.digest()
    ctx:update(data)
    tbs = st.oid_string .. ctx:final()
    m.mechanism = st.hash.mechanism
  end
  return sig.sign(s, st, "data:" .. data, m, tbs, space, "C.Sign")
end

function C.SignUpdate(hSession, data)
  data = data or ""
  logv("--LUA: C.SignUpdate", #data)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local st = s.sign_state
  if not st then
    logv("--LUA: C.SignUpdate(): OPERATION_NOT_INITIALIZED")
    return CKR.OPERATION_NOT_INITIALIZED
  end
  if not st.md_obj then
    logv("--LUA: C.SignUpdate(): md_obj not set!")
    return CKR.FUNCTION_FAILED
  end
  st.pending = nil
  st.md_obj:update(data)
  logv("--LUA: C.SignUpdate(): part successfully digested!")
  return CKR.OK
end

function C.SignFinal(hSession, space)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  if not s.sign_state and type(space) == "number" then
    logv("--LUA: C.SignFinal(): called to finalize or get last sign result")
    local out = sig.take_prev(s, "final")
    if out then return CKR.OK, out end
    return CKR.OPERATION_NOT_INITIALIZED
  end
  local st
  rv, st = sig.active(s, "sign_state", "C.SignFinal")
  if rv ~= CKR.OK then return rv end
  if not st.md_obj then return CKR.FUNCTION_FAILED end
  local m = sig.copy(st.mechanism)
  m.mechanism = st.actual_mechanism
  return sig.sign(s, st, "final", m, st.oid_string .. st.md_obj:final(), space, "C.SignFinal")
end

-- ---- verification ----------------------------------------------------------------------------

function C.VerifyInit(hSession, mechanism, hKey)
  logv("--LUA: C.VerifyInit", tostring(hSession), tostring(mechanism and mechanism.mechanism), tostring(hKey))
  local rv, s, internal, owner = sig.init("C.VerifyInit", hSession, mechanism, hKey)
  if rv ~= CKR.OK then return rv end
  rv = p11.objects.login_on_demand(hSession, s)
  if rv ~= CKR.OK then return rv end
  local class
  rv, class = p11.transact(owner, "C.VerifyInit(): error:", owner.get_attribute_value, internal, CKA.CLASS, false)
  if rv ~= CKR.OK then return rv end
  if class ~= eCK.ULONG(CKO.PUBLIC_KEY) and class ~= eCK.ULONG(CKO.PRIVATE_KEY) and class ~= eCK.ULONG(CKO.SECRET_KEY) then
    logv("C.VerifyInit(): invalid object class")
    return CKR.KEY_TYPE_INCONSISTENT
  end
  local mechs = sig.mechanisms(owner)
  if not (sig.has(mechs, mechanism.mechanism) or sig.hash_table()[mechanism.mechanism]) then
    logv("C.VerifyInit(): specified mechanism type is not handled")
    return CKR.MECHANISM_INVALID
  end
  s.verify_state = nil
  if sig.usage_refused(owner, internal, CKA.VERIFY) then return CKR.KEY_FUNCTION_NOT_PERMITTED end
  local st = sig.new_state(mechanism, internal, owner)
  if st.actual_mechanism == CKM.RSA_PKCS_PSS then
    local n = sig.modulus(owner, internal)
    if not n then return CKR.FUNCTION_FAILED end
    st.verify = C.make_pss_verify_processor(st.mechanism, #n)
  end
  s.verify_state = st
  return CKR.OK
end

-- The public point of CKA_EC_POINT (a DER OCTET STRING, or the bare point).
function sig.ec_point(curve, value)
  local ks = curve.keysize
  local pt = value
  if not ((#pt == 2 * ks + 1 and pt:byte(1) == 4) or (#pt == ks + 1 and (pt:byte(1) == 2 or pt:byte(1) == 3))) then
    local len, off = pt:byte(2), 3
    if pt:byte(1) ~= 4 or not len then return nil end
    if len == 0x81 then len, off = pt:byte(3), 4 elseif len == 0x82 then len, off = pt:byte(3) * 256 + pt:byte(4), 5 end
    pt = pt:sub(off, off + len - 1)
  end
  local lead = pt:byte(1)
  if lead == 2 or lead == 3 then
    -- compressed: y = sqrt(x^3 + ax + b) for p = 3 mod 4, of the parity given
    local p, x = curve.p, sig.bn(pt:sub(2))
    local rhs = bignum.mod(x * x * x + curve.a * x + curve.b, p)
    local y = bignum.powmod(rhs, (p + sig.bn("\1")) / sig.bn("\4"), p)
    if not (bignum.mod(y * y, p) == rhs) then return nil end
    local yb = require("ecdhlib").trim_pad_bn(bignum.add(y, "", true), ks)
    if (yb:byte(-1) % 2) ~= (lead - 2) then
      y = p - y
      yb = require("ecdhlib").trim_pad_bn(bignum.add(y, "", true), ks)
    end
    pt = "\4" .. pt:sub(2) .. yb
  end
  local ok, P = pcall(curve.g.decode_point, curve.g, pt, true)
  if ok then return P end
  return nil
end

function sig.verify_in_card(st, data, raw, signature)
  local token, key = st.token, st.key
  local rv, kt = token:get_attribute_value(key, CKA.KEY_TYPE, false)
  if rv ~= CKR.OK then return rv end
  if kt == eCK.ULONG(CKK.RSA) then
    local n, e
    rv, n = token:get_attribute_value(key, CKA.MODULUS, false)
    if rv ~= CKR.OK then return rv end
    rv, e = token:get_attribute_value(key, CKA.PUBLIC_EXPONENT, false)
    if rv ~= CKR.OK or e == nil or e == "" then e = "\1\0\1" end
    n = n:gsub("^%z+", "")
    if st.actual_mechanism == CKM.RSA_X_509 then
      -- raw RSA: the opened block is the data itself, left-padded with zeros
      if #signature ~= #n or #data > #n or not (sig.bn(signature) < sig.bn(n)) then return CKR.OK, false end
      return CKR.OK, sig.rsa.decrypt_raw(signature, sig.bn(n), sig.bn(e)) == string.rep("\0", #n - #data) .. data
    end
    if st.verify then
      if #signature ~= #n or not (sig.bn(signature) < sig.bn(n)) then return CKR.OK, false end
      local block = sig.rsa.decrypt_raw(signature, sig.bn(n), sig.bn(e))
      return CKR.OK, st.verify(data, block)
    end
    return CKR.OK, sig.rsa.verify(data, signature, sig.bn(n), sig.bn(e))
  elseif kt == eCK.ULONG(CKK.EC) then
    local params, point
    rv, params = token:get_attribute_value(key, CKA.EC_PARAMS, false)
    if rv ~= CKR.OK then return rv end
    rv, point = token:get_attribute_value(key, CKA.EC_POINT, false)
    if rv ~= CKR.OK then return rv end
    local ecdh = require "ecdhlib"
    local ok, curve = pcall(ecdh.get_curve_by_deroid, params)
    if not ok or not curve then
      logv("--LUA: C.Verify(): curve type not supported")
      return CKR.KEY_FUNCTION_NOT_PERMITTED
    end
    local Q = sig.ec_point(curve, point)
    if not Q then return CKR.OK, false end
    local okr, r, s = pcall(ecdh.decode_der_ecdsa_signature, signature, curve.keysize)
    if not okr then return CKR.OK, false end
    return CKR.OK, Q:ecdsa_verifies(data, r, s)
  end
  local vb = obj.method(token, "verify_buffer")
  if not vb then
    logv("--LUA: C.Verify(): cka_key_type not supported or token not supporting verify_buffer: KEY_FUNCTION_NOT_PERMITTED")
    return CKR.KEY_FUNCTION_NOT_PERMITTED
  end
  local m = sig.copy(st.mechanism)
  if st.hash and sig.has(sig.mechanisms(token), st.hash.mechanism) then
    m.mechanism = st.hash.mechanism
  else
    data = raw
  end
  local result
  rv, result = vb(token, key, m, data, nil)
  if rv ~= CKR.OK then return rv end
  return CKR.OK, result == true or (type(result) == "string" and result == signature)
end

function C.Verify(hSession, data, signature)
  data, signature = data or "", signature or ""
  logv("--LUA: C.Verify", #data, #signature)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local st
  rv, st = sig.active(s, "verify_state", "C.Verify")
  if rv ~= CKR.OK then return rv end
  -- software verification always works on the hash; a card's verify_buffer gets it
  -- only when the card has the underlying mechanism
  local tbv = data
  if st.hash then
    local ctx = st.hash.digest()
    ctx:update(data)
    tbv = st.oid_string .. ctx:final()
  end
  local ok
  rv, ok = p11.transact(st.token, "--LUA: C.Verify(): error:", function()
    return sig.verify_in_card(st, tbv, data, signature)
  end)
  if rv ~= CKR.OK then return rv end
  if ok == true then return CKR.OK end
  return CKR.SIGNATURE_INVALID
end

-- =========================================================================================
-- encryption and decryption
-- =========================================================================================
-- RSA encryption in software from the key's public parts (PKCS #1 v1.5, OAEP, raw);
-- RSA decryption on the card, with OAEP decoding here when the card returns the raw
-- block; AES CBC and CBC-pad by the token's cipher calls, whole blocks per part, the
-- IV carried in the state's mechanism parameter.
--
-- A size query never changes the operation: its result (with the state it leads to)
-- waits for the next call, which takes it when it brings the same data and drops it
-- otherwise. A result handed to a buffer too small for it waits the same way.
local enc = {}
p11.ciphers = enc

enc.BLOCK = 16
enc.CBC = { [CKM.AES_CBC] = true, [CKM.AES_CBC_PAD] = true }

function C.make_oaep_processor(mechanism, encode)
  local p = mechanism.parameter_decoded or {}
  local hash = C._oaep_pss_hash_mechanisms[p.hashAlg] or md.sha256
  local mgf = C._oaep_pss_mgf_type[p.mgf or 1] or C._oaep_pss_mgf_type[1]
  local label = p.pSourceData or ""
  local rsa = p11.signing.rsa
  if encode then
    return function(data, k)
      return "\0" .. rsa.oaep_encode(data, k - 1, label, hash, mgf, sm.gen_random)
    end
  end
  local hlen = #hash():final()
  -- Decoder: a result too long to be a message is the raw block, which must decode;
  -- nil when it does not (never the raw block itself).
  return function(out, k)
    k = k or #out
    if #out <= k - 2 * hlen - 2 then return out end
    local block = out
    if #block < k then block = string.rep("\0", k - #block) .. block end
    if #block ~= k or block:byte(1) ~= 0 then return nil end
    local ok, msg = pcall(rsa.oaep_decode, block:sub(2), label, hash, mgf)
    if ok then return msg end
    return nil
  end
end

function enc.start(hSession, field, what)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local st = s[field]
  if not st or not st.key or not st.mechanism or not st.token then
    logv("--LUA: " .. what .. "(): OPERATION_NOT_INITIALIZED")
    return CKR.OPERATION_NOT_INITIALIZED
  end
  if not p11.validate_token(st.token) then
    logv(what .. "(): device removed")
    return CKR.DEVICE_REMOVED
  end
  return CKR.OK, s, st
end

-- The result rule. `compute` gives rv, result (text or length) and the state the
-- operation moves to once the result is handed out ({remaining, iv}).
function enc.run(s, field, st, kind, data, space, ends, what, compute)
  local c = st.cache
  st.cache = nil
  local rv, out, post
  if c and c.kind == kind and c.data == data then
    logv("--LUA: " .. what .. "(): returning " .. (field == "encrypt_state" and "encrypted" or "decrypted")
      .. " data from cache...")
    out, post = c.out, c.post
  else
    rv, out, post = compute()
    if rv ~= CKR.OK then return rv end
  end
  if type(out) ~= "string" then return CKR.OK, out end
  if space == nil or space < #out then
    st.cache = { kind = kind, data = data, out = out, post = post }
    if space == nil then return CKR.OK, #out end
    return CKR.OK, out
  end
  if post then
    st.remaining = post.remaining
    if post.iv then st.mechanism.parameter = post.iv end
  end
  if ends then
    s[field] = nil
    if field == "encrypt_state" then
      logv("--LUA: " .. what .. "(): encrypted data returned, resetting encrypt state...")
    elseif kind == "final" then
      logv("--LUA: C.DecryptFinal(): decrypted data returned, resetting encrypt state...")
    else
      logv("--LUA: " .. what .. "(): decrypted data returned, resetting decrypt state...")
    end
  end
  return CKR.OK, out
end

-- Common Init: key, session, login, the token's mechanism, the key's usage.
function enc.init(what, field, hSession, mechanism, hKey, usage, check_class)
  logv("--LUA: " .. what, tostring(hSession), tostring(mechanism and mechanism.mechanism),
    mechanism and mechanism.parameter and require("hex").hexify(mechanism.parameter) or "<null>", tostring(hKey))
  local rv, s, internal, owner = p11.signing.init(what, hSession, mechanism, hKey)
  if rv ~= CKR.OK then return rv end
  rv = p11.objects.login_on_demand(hSession, s)
  if rv ~= CKR.OK then return rv end
  if check_class then
    local class
    rv, class = p11.transact(owner, what .. "(): error:", owner.get_attribute_value, internal, CKA.CLASS, false)
    if rv ~= CKR.OK then return rv end
    if class ~= eCK.ULONG(CKO.PUBLIC_KEY) and class ~= eCK.ULONG(CKO.PRIVATE_KEY)
        and class ~= eCK.ULONG(CKO.SECRET_KEY) then
      logv(what .. "(): invalid object class")
      return CKR.KEY_TYPE_INCONSISTENT
    end
  end
  local mechs = p11.signing.mechanisms(owner)
  if not p11.signing.has(mechs, mechanism.mechanism) then
    logv(what .. "(): invalid mechanism")
    return CKR.MECHANISM_INVALID
  end
  if p11.signing.usage_refused(owner, internal, usage) then return CKR.KEY_FUNCTION_NOT_PERMITTED end
  local st = { state = {}, key = internal, token = owner, mechanism = p11.signing.copy(mechanism), remaining = "" }
  if mechanism.mechanism == CKM.RSA_PKCS_OAEP then
    if type(mechanism.parameter_decoded) ~= "table" then return CKR.MECHANISM_PARAM_INVALID end
    local n = p11.signing.modulus(owner, internal)
    st.k = n and #n or nil
    if field == "encrypt_state" then
      st.preprocess = C.make_oaep_processor(st.mechanism, true)
    else
      st.postprocess = C.make_oaep_processor(st.mechanism, false)
    end
  end
  s[field] = st
  return CKR.OK
end

function C.EncryptInit(hSession, mechanism, hKey)
  return enc.init("C.EncryptInit", "encrypt_state", hSession, mechanism, hKey, CKA.ENCRYPT, true)
end

function C.DecryptInit(hSession, mechanism, hKey)
  return enc.init("C.DecryptInit", "decrypt_state", hSession, mechanism, hKey, CKA.DECRYPT, false)
end

function enc.rsa_encrypt(st, data)
  local token, key = st.token, st.key
  local rv, n = token:get_attribute_value(key, CKA.MODULUS, false)
  if rv ~= CKR.OK then return rv end
  local e
  rv, e = token:get_attribute_value(key, CKA.PUBLIC_EXPONENT, false)
  if rv ~= CKR.OK and rv ~= CKR.ATTRIBUTE_TYPE_INVALID then return rv end
  if e == nil or e == "" then e = "\1\0\1" end
  n = n:gsub("^%z+", "")
  local k, rsa, bn = #n, p11.signing.rsa, p11.signing.bn
  local N, E = bn(n), bn(e)
  local m = st.mechanism.mechanism
  if m == CKM.RSA_PKCS_OAEP then
    -- no fallback to PKCS #1 v1.5: data OAEP cannot carry is refused
    local ok, block = pcall(st.preprocess, data, k)
    if not ok then return CKR.DATA_LEN_RANGE end
    return CKR.OK, rsa.decrypt_raw(block, N, E)
  elseif m == CKM.RSA_X_509 then
    if #data > k then return CKR.DATA_LEN_RANGE end
    local block = string.rep("\0", k - #data) .. data
    if not (bn(block) < N) then return CKR.DATA_LEN_RANGE end
    return CKR.OK, rsa.decrypt_raw(block, N, E)
  elseif m == CKM.RSA_PKCS then
    if #data > k - 11 then return CKR.DATA_LEN_RANGE end
    return CKR.OK, rsa.encrypt(data, N, E)
  end
  return CKR.MECHANISM_INVALID
end

function C.Encrypt(hSession, data, space)
  data = data or ""
  logv("--LUA: C.Encrypt", tostring(hSession), #data, tostring(space))
  local rv, s, st = enc.start(hSession, "encrypt_state", "C.Encrypt")
  if rv ~= CKR.OK then return rv end
  return enc.run(s, "encrypt_state", st, "single", data, space, true, "C.Encrypt", function()
    local token, key = st.token, st.key
    return p11.transact(token, "--LUA: C.Encrypt():", function()
      local r, kt = token:get_attribute_value(key, CKA.KEY_TYPE, false)
      if r ~= CKR.OK then return r end
      if kt == eCK.ULONG(CKK.RSA) then return enc.rsa_encrypt(st, data) end
      local f = obj.method(token, "encrypt_buffer")
      if not f then
        logv("--LUA: C.Encrypt(): cka_key_type not supported or token not supporting encrypt_buffer: KEY_FUNCTION_NOT_PERMITTED")
        return CKR.KEY_FUNCTION_NOT_PERMITTED
      end
      local out
      r, out = f(token, key, st.mechanism, data, space)
      return r, out
    end)
  end)
end

-- The AES multi-part cipher of a state, or an rv: the key must be AES, the mechanism
-- CBC or CBC-pad, and the token must offer the call.
function enc.aes_cipher(st, method, what)
  local token = st.token
  local r, kt = token:get_attribute_value(st.key, CKA.KEY_TYPE, false)
  if r ~= CKR.OK then return r end
  if kt ~= eCK.ULONG(CKK.AES) or not enc.CBC[st.mechanism.mechanism] then return CKR.GENERAL_ERROR end
  local f = obj.method(token, method)
  if not f then
    logv("--LUA: " .. what .. "(): token not supporting " .. method .. ": KEY_FUNCTION_NOT_PERMITTED")
    return CKR.KEY_FUNCTION_NOT_PERMITTED
  end
  return CKR.OK, f
end

-- One call of the token's cipher over whole blocks with the current IV.
-- The next IV is the one the token returns, else the last ciphertext block.
function enc.blocks(st, f, mechanism, blocks, rest, space, encrypting)
  local r, out, iv = f(st.token, st.key, mechanism, blocks, space)
  if r ~= CKR.OK or type(out) ~= "string" then return r, out end
  local post = { remaining = rest }
  local last = encrypting and out or blocks
  if type(st.mechanism.parameter) == "string" and #last >= enc.BLOCK then
    post.iv = iv or last:sub(-enc.BLOCK)
  end
  return CKR.OK, out, post
end

function enc.cbc_copy(st)
  local m = p11.signing.copy(st.mechanism)
  m.mechanism = CKM.AES_CBC
  return m
end

function C.EncryptUpdate(hSession, data, space)
  data = data or ""
  logv("--LUA: C.EncryptUpdate", tostring(hSession), #data, tostring(space))
  local rv, s, st = enc.start(hSession, "encrypt_state", "C.EncryptUpdate")
  if rv ~= CKR.OK then return rv end
  return enc.run(s, "encrypt_state", st, "update", data, space, false, "C.EncryptUpdate", function()
    return p11.transact(st.token, "--LUA: C.EncryptUpdate():", function()
      local r, f = enc.aes_cipher(st, "encrypt_buffer", "C.EncryptUpdate")
      if r ~= CKR.OK then return r end
      local joined = (st.remaining or "") .. data
      local n = #joined - #joined % enc.BLOCK
      if n == 0 then
        logv("--LUA: C.EncryptUpdate(): no input, no output, with remaining", #joined)
        return CKR.OK, "", { remaining = joined }
      end
      return enc.blocks(st, f, enc.cbc_copy(st), joined:sub(1, n), joined:sub(n + 1), space, true)
    end)
  end)
end

function C.EncryptFinal(hSession, space)
  logv("--LUA: C.EncryptFinal", tostring(hSession), tostring(space))
  local rv, s, st = enc.start(hSession, "encrypt_state", "C.EncryptFinal")
  if rv ~= CKR.OK then return rv end
  return enc.run(s, "encrypt_state", st, "final", nil, space, true, "C.EncryptFinal", function()
    return p11.transact(st.token, "--LUA: C.EncryptFinal():", function()
      local r, f = enc.aes_cipher(st, "encrypt_buffer", "C.EncryptFinal")
      if r ~= CKR.OK then return r end
      local rem = st.remaining or ""
      if st.mechanism.mechanism == CKM.AES_CBC and #rem > 0 then
        logv("--LUA: C.EncryptFinal(): the remaining encrypted data was not multiple of AES block len:", #rem)
        return CKR.DATA_LEN_RANGE
      end
      return enc.blocks(st, f, p11.signing.copy(st.mechanism), rem, "", space, true)
    end)
  end)
end

function C.Decrypt(hSession, data, space)
  data = data or ""
  logv("--LUA: C.Decrypt", tostring(hSession), #data, tostring(space))
  local rv, s, st = enc.start(hSession, "decrypt_state", "C.Decrypt")
  if rv ~= CKR.OK then return rv end
  return enc.run(s, "decrypt_state", st, "single", data, space, true, "C.Decrypt", function()
    local token = st.token
    local r, out = p11.transact(token, "--LUA: C.Decrypt():", token.decrypt_buffer, st.key, st.mechanism, data, space)
    if r ~= CKR.OK then return r end
    if st.postprocess and type(out) == "string" then
      out = st.postprocess(out, st.k)
      if out == nil then
        logv("--LUA: C.Decrypt(): OAEP decoding failed")
        return CKR.ENCRYPTED_DATA_INVALID
      end
    end
    return CKR.OK, out
  end)
end

function C.DecryptUpdate(hSession, data, space)
  data = data or ""
  logv("--LUA: C.DecryptUpdate", tostring(hSession), #data, tostring(space))
  local rv, s, st = enc.start(hSession, "decrypt_state", "C.DecryptUpdate")
  if rv ~= CKR.OK then return rv end
  return enc.run(s, "decrypt_state", st, "update", data, space, false, "C.DecryptUpdate", function()
    return p11.transact(st.token, "--LUA: C.DecryptUpdate():", function()
      local r, f = enc.aes_cipher(st, "decrypt_buffer", "C.DecryptUpdate")
      if r ~= CKR.OK then return r end
      local joined = (st.remaining or "") .. data
      -- the last whole block waits for the Final call, which strips the padding
      local n = #joined - enc.BLOCK - #joined % enc.BLOCK
      if n <= 0 then
        logv("--LUA: C.DecryptUpdate(): no input, no putput with remaining: ", #joined)
        return CKR.OK, "", { remaining = joined }
      end
      return enc.blocks(st, f, enc.cbc_copy(st), joined:sub(1, n), joined:sub(n + 1), space, false)
    end)
  end)
end

function C.DecryptFinal(hSession, space)
  logv("--LUA: C.DecryptFinal", tostring(hSession), tostring(space))
  local rv, s, st = enc.start(hSession, "decrypt_state", "C.DecryptFinal")
  if rv ~= CKR.OK then return rv end
  return enc.run(s, "decrypt_state", st, "final", nil, space, true, "C.DecryptFinal", function()
    return p11.transact(st.token, "--LUA: C.DecryptFinal():", function()
      local r, f = enc.aes_cipher(st, "decrypt_buffer", "C.DecryptFinal")
      if r ~= CKR.OK then return r end
      local rem = st.remaining or ""
      if rem == "" then
        logv("--LUA: C.DecryptFinal(): no input data, no putput data...")
        return CKR.OK, "", { remaining = "" }
      end
      if #rem < enc.BLOCK or #rem % enc.BLOCK ~= 0 then
        logv("--LUA: C.DecryptFinal(): the remaining data to decrypted was not multiple of AES block len:", #rem)
        return CKR.DATA_LEN_RANGE
      end
      return enc.blocks(st, f, p11.signing.copy(st.mechanism), rem, "", space, false)
    end)
  end)
end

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
