-- A stand-in for the script engine, loaded through P11_MAINLUA: every C function
-- answers what the front-door tests need to see each marshalling rule. Calls are
-- counted in `calls`; C.GetObjectSize(h, o) answers the count for h 0, global_lock_id
-- (4242 when unset) for h 1, and echoes o otherwise. Environment: STUB_INIT_RV
-- (C.Initialize's rv), STUB_SLOT_EVENT (the slot id C.GetSlotEvent reports; unset:
-- CKR_NO_EVENT).
calls = 0
local last_mechanism

local function counted(f)
  return function(...)
    calls = calls + 1
    return f(...)
  end
end

local sig = string.rep("s", 64)

local function describe(m)
  if type(m) ~= "table" then return "none" end
  local d = m.parameter_decoded
  if not d then return "mech=" .. m.mechanism .. " plain" end
  local parts = { "mech=" .. m.mechanism }
  for _, k in ipairs { "hashAlg", "mgf", "source", "sLen" } do
    if d[k] then parts[#parts + 1] = k .. "=" .. d[k] end
  end
  if d.pSourceData then parts[#parts + 1] = "label=" .. d.pSourceData end
  return table.concat(parts, " ")
end

C = {
  Initialize = function() return tonumber(os.getenv("STUB_INIT_RV") or "0") end,
  Finalize = function() return 0 end,
  GetInfo = function()
    return 0, { cryptokiVersion = { major = 2, minor = 20 }, manufacturerID = "Stub", flags = bin.flags(0),
      libraryDescription = "stub engine", libraryVersion = { major = 1, minor = 4 } }
  end,
  GetSlotEvent = function()
    local id = os.getenv("STUB_SLOT_EVENT")
    if id then return 0, tonumber(id) end
    return 8
  end,
  GetSlotList = counted(function(present, only_count)
    if only_count then return 0, 3 end
    return 0, { 1, 2, 3 }
  end),
  GetMechanismList = counted(function(slot)
    if slot == 9 then return 0, { 1, "x" } end
    return 0, { 0x40, 0x41 }
  end),
  GetSessionInfo = counted(function(h)
    return 0, { slotID = 1, state = 2, flags = bin.flags(6), ulDeviceError = 0 }
  end),
  GetObjectSize = function(h, o)
    if h == 0 then return 0, calls end
    if h == 1 then return 0, global_lock_id or 4242 end
    return 0, o
  end,
  -- size 64; data "table" answers a table, "mech" the last mechanism's description
  Sign = counted(function(h, data, space)
    if data == "table" then return 0, {} end
    if data == "mech" then
      local d = describe(last_mechanism)
      if space == nil then return 0, #d end
      return 0, d
    end
    if space == nil then return 0, #sig end
    return 0, sig
  end),
  EncryptInit = counted(function(h, m, key) last_mechanism = m return 0 end),
  SignInit = counted(function(h, m, key) last_mechanism = m return 0 end),
  Login = counted(function(h, user, pin) return 0 end),
  Verify = counted(function(h, data, signature) return 0 end),
  CreateObject = counted(function(h, t) return 0, 77 end),
  FindObjects = counted(function(h, max)
    if h == 2 then return 0, { 5, 6, 7 } end
    if h == 3 then return 0, 12 end
    local out = {}
    for i = 1, math.min(max, 2) do out[i] = 100 + i end
    return 0, out
  end),
  GenerateKeyPair = counted(function(h, m, pub, priv)
    if h == 2 then return 0, 10, "bad" end
    return 0, 10, 11
  end),
  GetTokenParam = counted(function(h, name)
    if name == "number" then return 0, 12 end
    return 0, "value:" .. tostring(name)
  end),
}
