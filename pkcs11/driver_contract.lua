--- The token-driver and slot-driver interface as the engine calls it: which token
-- methods exist, which are optional, where each is looked up, and the engine's
-- answer when an optional one is absent.
--
-- Where a method is looked up matters and is easy to get wrong:
--   * "class" methods are read from the token's class (its metatable), so a method
--     set only on an instance is not seen;
--   * "field" methods (change_pin2, reset_pin2, set_param, get_param) and the
--     hardware-feature methods are read from the token itself.
-- Every call to a driver goes through `call` (or `try`), which brackets it with
-- begin_transaction / end_transaction; an absent method answers without a
-- transaction.
--
-- Dependencies: the p11 library's CKR table; log.
local contract = {}

local CKR = CKR
local error, getmetatable, ipairs, pairs, pcall, rawget, select, tostring, type, unpack, xpcall =
  error, getmetatable, ipairs, pairs, pcall, rawget, select, tostring, type, unpack, xpcall
local traceback = debug.traceback

--- The slot layer's registry: the module of this name, when the build has it, registers
-- the slot layer's drivers with the engine through
-- `register_slot_drivers(register, logv)`; the engine names no slot driver itself.
contract.SLOT_REGISTRY = "tokens_table"

--- Token methods every driver class has.
contract.required = {
  "valid", "begin_transaction", "end_transaction", "get_info", "get_mechanisms",
  "verify_pin", "unverify_pin", "change_pin", "reset_pin", "get_item",
  "get_attribute_value", "sign_buffer", "decrypt_buffer",
}

--- Optional token methods: name -> {lookup = "class" | "field", absent = results}.
-- `absent` is what the engine answers without calling the driver.
contract.optional = {
  flush_cache = { lookup = "class", absent = { false } },
  set_label = { lookup = "class", absent = {} },
  get_object_size = { lookup = "class", absent = { CKR.OK, -1 } },
  create_object = { lookup = "class", absent = { CKR.TOKEN_WRITE_PROTECTED } },
  destroy_object = { lookup = "class", absent = { CKR.TOKEN_WRITE_PROTECTED } },
  set_attribute_value = { lookup = "class", absent = { CKR.TOKEN_WRITE_PROTECTED } },
  generate_key = { lookup = "class", absent = { CKR.FUNCTION_NOT_SUPPORTED } },
  generate_key_pair = { lookup = "class", absent = { CKR.TOKEN_WRITE_PROTECTED } },
  derive_key = { lookup = "class", absent = { CKR.KEY_FUNCTION_NOT_PERMITTED } },
  encrypt_buffer = { lookup = "class", absent = { CKR.KEY_FUNCTION_NOT_PERMITTED } },
  verify_buffer = { lookup = "class", absent = { CKR.KEY_FUNCTION_NOT_PERMITTED } },
  change_pin2 = { lookup = "field", absent = { CKR.FUNCTION_NOT_SUPPORTED } },
  reset_pin2 = { lookup = "field", absent = { CKR.FUNCTION_NOT_SUPPORTED } },
  set_param = { lookup = "field", absent = { CKR.FUNCTION_NOT_SUPPORTED } },
  get_param = { lookup = "field", absent = { CKR.FUNCTION_NOT_SUPPORTED } },
  -- hardware-feature objects: absent means the feature is not offered
  read_cache_version = { lookup = "field", absent = {} },
  get_dual_pin = { lookup = "field", absent = {} },
  set_dual_pin = { lookup = "field", absent = {} },
  get_product_infos = { lookup = "field", absent = {} },
  -- minidriver and token-interface fronts
  get_special_ids = { lookup = "class", absent = {} },
  _delete_by_id = { lookup = "class", absent = { CKR.FUNCTION_NOT_SUPPORTED } },
  _call_on_begin_transaction = { lookup = "class", absent = {} },
  _call_on_end_transaction = { lookup = "class", absent = {} },
  change_pin1 = { lookup = "class", absent = { CKR.FUNCTION_NOT_SUPPORTED } },
}

--- Optional fields extra to CK_TOKEN_INFO that get_info may give.
contract.info_extras = {
  "pinRetry", "pinRetryMax", "pukRetry", "pukRetryMax", "pinMinLen", "pinMaxLen",
  "supportsPinpolicy", "has_pss_qscd", "has_fp_hardware", "maxFingerprints",
}

--- Default of the class field read_cache_version_max_size.
contract.read_cache_version_max_size = 128

local function class_of(token)
  local mt = getmetatable(token)
  if type(mt) == "table" then return mt end
  return nil
end

--- The function the engine would call for `name` on `token`, or nil.
function contract.lookup(token, name)
  local spec = contract.optional[name]
  local f
  if spec and spec.lookup == "field" then
    f = token[name]
  else
    local cls = class_of(token)
    f = cls and cls[name]
  end
  if type(f) == "function" then return f end
  return nil
end

local function pack(...) return { n = select("#", ...), ... } end

--- Calls token:name(...) between begin_transaction and end_transaction. A driver
-- error is logged with its traceback, the transaction is ended, and the driver's
-- error is raised again. An absent optional method gives its `absent` answer without a
-- transaction; an absent required one is an error.
function contract.call(token, name, ...)
  local f = contract.lookup(token, name)
  if not f then
    local spec = contract.optional[name]
    if not spec then error("token driver has no method " .. name, 2) end
    return unpack(spec.absent)
  end
  local args, trace = pack(...), nil
  local function handler(e)
    trace = traceback(tostring(e), 2)
    return e
  end
  token:begin_transaction()
  local r = pack(xpcall(function() return f(token, unpack(args, 1, args.n)) end, handler))
  token:end_transaction()
  if not r[1] then
    log.output("ERROR: token " .. name .. ": " .. trace)
    error(r[2], 0)  -- the driver's own error, so callers can read its text
  end
  return unpack(r, 2, r.n)
end

--- Like call, for the calls whose errors the engine swallows (get_info,
-- get_mechanisms, flush_cache, set_label, unverify_pin at session close):
-- true and the results, or false and the error (already logged).
function contract.try(token, name, ...)
  return pcall(contract.call, token, name, ...)
end

--- Problems of a token against the interface (an empty list when it conforms):
-- required methods missing from the class, optional "class" methods that sit only
-- on the instance (the engine would not see them).
function contract.check_token(token)
  local problems = {}
  local cls = class_of(token)
  if not cls then return { "token has no class (metatable)" } end
  for _, name in ipairs(contract.required) do
    if type(cls[name]) ~= "function" then problems[#problems + 1] = "missing " .. name end
  end
  for name, spec in pairs(contract.optional) do
    if spec.lookup == "class" and type(rawget(token, name)) == "function" and cls[name] == nil then
      problems[#problems + 1] = name .. " is on the instance only: define it on the class"
    end
  end
  if type(cls.name) ~= "string" then problems[#problems + 1] = "class field name is not a text" end
  table.sort(problems)
  return problems
end

--- Problems of a slot driver table (an empty list when it conforms).
function contract.check_slot_driver(driver)
  local problems = {}
  if type(driver) ~= "table" then return { "slot driver is not a table" } end
  if type(driver.type) ~= "string" then problems[#problems + 1] = "type is not a text" end
  for _, name in ipairs({ "initialize", "finalize" }) do
    if type(driver[name]) ~= "function" then problems[#problems + 1] = "missing " .. name end
  end
  for _, name in ipairs({ "relist_slots", "refresh_slots" }) do
    if driver[name] ~= nil and type(driver[name]) ~= "function" then
      problems[#problems + 1] = name .. " is not a function"
    end
  end
  return problems
end

--- Problems of a slot object (an empty list when it conforms).
function contract.check_slot(slot)
  local problems = {}
  for _, name in ipairs({ "get_info", "get_token_info", "_get_token" }) do
    if type(slot[name]) ~= "function" then problems[#problems + 1] = "missing " .. name end
  end
  local cls = class_of(slot)
  if rawget(slot, "event_occurred") ~= nil and not (cls and cls.event_occurred) then
    problems[#problems + 1] = "event_occurred is on the instance only: define it on the class"
  end
  return problems
end

--- Whether a slot has a card-presence change to report (false without event_occurred).
function contract.slot_event(slot)
  local cls = class_of(slot)
  local f = cls and cls.event_occurred
  if type(f) ~= "function" then return false end
  return f(slot) and true or false
end

return contract
