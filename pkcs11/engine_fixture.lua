-- Spec fixture for the engine scripts: a fresh engine loaded from the source files
-- (p11-core, p11 and its parts, handle_wrapper, token-session, test-global), with the fake slot
-- driver of pkcs11/testing registered and its slots inserted, and a controllable clock.
--
--   local F = require "pkcs11.engine_fixture"
--   local e = F.engine { readers = 2, tokens = { fake.new() }, cfg = { pintr = "true" } }
--   e.driver, e.tokens[1], F.clock.now = F.clock.now + 301
local fake = require "pkcs11.testing.fake_token"
local slots = require "pkcs11.testing.fake_slot"

local F = { fake = fake, slots = slots }

local ENGINE = { "p11-core", "p11", "p11-objects", "p11-sign", "p11-crypt", "handle_wrapper", "token-session",
  "test-global" }

if not package.path:find("pkcs11/?.lua", 1, true) then
  package.path = "pkcs11/?.lua;" .. package.path
end

-- os.time stand-in: the engine reads the time only through os.time().
F.clock = { now = 1700000000 }
local real_time = os.time
function F.use_clock()
  os.time = function(t)
    if t ~= nil then return real_time(t) end
    return F.clock.now
  end
end
function F.real_clock() os.time = real_time end

-- Object search and destruction over a session's card token, as C_InitToken needs
-- them (the full object functions live elsewhere; these are stand-ins).
local function install_object_functions()
  function C.FindObjectsInit(h)
    local rv, s = p11.sessions_get(h)
    if rv ~= CKR.OK then return rv end
    s.find_objects_state = { search = {} }
    return CKR.OK
  end
  function C.FindObjects(h, max)
    local rv, s = p11.sessions_get(h)
    if rv ~= CKR.OK then return rv end
    local st = s.find_objects_state
    if not st then return CKR.OPERATION_NOT_INITIALIZED end
    local found = {}
    while #found < max do
      local internal = s.token:get_item(st.search, true, {})
      if internal == 0 then break end
      found[#found + 1] = p11.handle_wrapper:wrap_handle(internal, s.token)
    end
    return CKR.OK, found
  end
  function C.FindObjectsFinal(h)
    local rv, s = p11.sessions_get(h)
    if rv ~= CKR.OK then return rv end
    s.find_objects_state = nil
    return CKR.OK
  end
  function C.DestroyObject(h, obj)
    local rv, s = p11.sessions_get(h)
    if rv ~= CKR.OK then return rv end
    local internal, owner = p11.handle_wrapper:unwrap_handle(obj)
    if not owner then return CKR.OBJECT_HANDLE_INVALID end
    rv = owner:destroy_object(internal)
    if rv == CKR.OK then p11.handle_wrapper:remove_external_handle(obj) end
    return rv
  end
end

-- A fresh engine. opts: readers (default 1), tokens (reader index -> token), cfg,
-- with_object_functions. Returns { driver, tokens, slot ids by reader index }.
function F.engine(opts)
  opts = opts or {}
  for _, m in ipairs(ENGINE) do package.loaded[m] = nil end
  -- the engine alone: the build's registry would also register the PC/SC slot driver
  package.loaded["tokens_table"] = { active_tokens_mask = bin.flags(0) }
  require "p11"
  p11.cfg = opts.cfg or {}
  C._plugin_valid = opts.plugin_valid
  local driver = slots.new { readers = opts.readers or 1, tokens = opts.tokens }
  p11.register_slot_driver(driver)
  assert(driver:initialize(p11, nil, nil, p11.cfg) == CKR.OK)
  if opts.with_object_functions then install_object_functions() end
  local ids = {}
  for i = 1, driver.count do ids[i] = driver:slot(i).id end
  return { driver = driver, tokens = opts.tokens or {}, ids = ids }
end

F.RW = CKF.SERIAL_SESSION + CKF.RW_SESSION
F.RO = CKF.SERIAL_SESSION

-- Opens a session and checks it worked.
function F.open(slotID, flags)
  local rv, h = C.OpenSession(slotID, flags or F.RW)
  assert(rv == CKR.OK, "OpenSession rv " .. tostring(rv))
  return h
end

function F.state(h)
  local rv, s = C.GetSessionInfo(h)
  if rv ~= CKR.OK then return nil, rv end
  return s.state
end

return F
