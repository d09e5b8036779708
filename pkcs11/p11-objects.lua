-- p11-objects: the object functions of `C` (searches, attribute reads and writes,
-- object creation and destruction, key making) and their helpers, p11.objects.
--
-- Dependencies: p11-core; the native libraries log, bin, w32 and p11 (CK tables, eCK);
-- hex, der and utility on demand.
local p11 = require "p11-core"

local ipairs, pairs, pcall, require, tostring, type = ipairs, pairs, pcall, require, tostring, type

local C = C
local logv = p11.logv
local CKS = CKS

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

-- s.objects lists a session's objects in creation order; a forgotten one leaves false
-- in its place (s.object_at: handle -> place), and the list is packed again once half
-- of it is such gaps, so that forgetting is O(1) amortised.
function obj.add_session_object(s, ext)
  s.objects = s.objects or {}
  s.objects[#s.objects + 1] = ext
  s.object_at = s.object_at or {}
  s.object_at[ext] = #s.objects
end

local function pack_session_objects(s)
  local list, at = {}, {}
  for _, ext in ipairs(s.objects) do
    if ext then
      list[#list + 1] = ext
      at[ext] = #list
    end
  end
  s.objects, s.object_at, s.object_gaps = list, at, 0
end

function obj.forget_session_object(ext)
  for _, s in pairs(p11.sessions) do
    if p11.is_open(s) and s.objects then
      local i = s.object_at and s.object_at[ext]
      if i then
        s.objects[i] = false
        s.object_at[ext] = nil
        s.object_gaps = (s.object_gaps or 0) + 1
        if s.object_gaps * 2 > #s.objects then pack_session_objects(s) end
      elseif not s.object_at then  -- a list kept without places
        for j = #s.objects, 1, -1 do
          if s.objects[j] == ext then table.remove(s.objects, j) end
        end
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
  local dict = obj.dict(template)
  -- CKA_TOKEN defaults to false: a session key, which a read-only session may make
  if dict[CKA.TOKEN] == nil then dict[CKA.TOKEN] = obj.FALSE end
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
  local pub, priv = obj.dict(pub_template), obj.dict(priv_template)
  -- both keys of a pair live on one token; CKA_TOKEN defaults to false: a session pair,
  -- which a read-only session may make
  if priv[CKA.TOKEN] ~= nil then
    pub[CKA.TOKEN] = priv[CKA.TOKEN]
  elseif pub[CKA.TOKEN] ~= nil then
    priv[CKA.TOKEN] = pub[CKA.TOKEN]
  else
    pub[CKA.TOKEN], priv[CKA.TOKEN] = obj.FALSE, obj.FALSE
  end
  local target, session
  rv, target, session = obj.target(s, priv, "C.GenerateKeyPair")
  if rv ~= CKR.OK then return rv end
  local gen = target and obj.method(target, "generate_key_pair")
  if not gen then return CKR.TOKEN_WRITE_PROTECTED end
  C._CheckTokenCache(s.token)
  rv = obj.login_on_demand(hSession, s)
  if rv ~= CKR.OK then return rv end
  obj.broadcast("WM_VELMOR_MW_ACTIVITY_GENERATE_START", "p11.GenerateKeyPair(): sending WM_VELMOR_MW_ACTIVITY_GENERATE_START...")
  local ok, r, hpub, hpriv = pcall(p11.transact, target, "C.GenerateKeyPair(): generate_key_pair error:", gen,
    mechanism, pub, priv)
  obj.broadcast("WM_VELMOR_MW_ACTIVITY_GENERATE_END", "p11.GenerateKeyPair(): sending WM_VELMOR_MW_ACTIVITY_GENERATE_END...")
  if not ok then error(r, 0) end
  if r ~= CKR.OK then return r, 0, 0 end
  local epriv = obj.wrap_new(s, hpriv, target, session)
  local epub = obj.wrap_new(s, hpub, target, session)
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

return obj
