-- Card errors and byte helpers shared by every card family.
local hex = require("hex")

local M = {}

local tohex = hex.hexify

-- A line to the script log, when there is one.
function M.logline(...)
  if log and log.output then
    log.output(...)
  end
end
local logline = M.logline

-- Hexadecimal text as bytes; white space between the digits is allowed.
local function fromhex(h)
  return hex.unhexify((h:gsub("%s", "")))
end

M.tohex = tohex
M.fromhex = fromhex

-- The card errors (slots/card_error.lua), under the names the card families use.
local card_error = require "card_error"
M.error_text = card_error.error_text
M.raise = card_error.raise
M.sw_bytes_of_error = card_error.sw_bytes_of_error
M.message_of = card_error.message_of
M.is_card_error = card_error.is_card_error

-- Big-endian bytes of a number.
function M.u16(n)
  return string.char(math.floor(n / 256) % 256, n % 256)
end

function M.u8(n)
  return string.char(n % 256)
end

-- The number of big-endian bytes.
function M.num(s)
  local n = 0
  for i = 1, #s do
    n = n * 256 + s:byte(i)
  end
  return n
end

-- Byte-wise AND / OR of one byte with a mask (Lua 5.1 has no bit operators).
function M.band(a, b)
  local r, bit = 0, 1
  for _ = 1, 8 do
    if a % 2 == 1 and b % 2 == 1 then r = r + bit end
    a, b, bit = math.floor(a / 2), math.floor(b / 2), bit * 2
  end
  return r
end

function M.bor(a, b)
  local r, bit = 0, 1
  for _ = 1, 8 do
    if a % 2 == 1 or b % 2 == 1 then r = r + bit end
    a, b, bit = math.floor(a / 2), math.floor(b / 2), bit * 2
  end
  return r
end

-- Whether object `h` (its table `obj`) matches a search template: class and token from
-- the object's own table, every other attribute as the driver reads it; serial numbers
-- compare without their leading zero bytes.
function M.verify_template(token, obj, h, template)
  for _, t in ipairs({ CKA.CLASS, CKA.TOKEN }) do
    if template[t] ~= nil and obj[t] ~= template[t] then return false end
  end
  for t, want in pairs(template) do
    local rv, have = token:get_attribute_value(h, t, false)
    if rv ~= CKR.OK then return false end
    if t == CKA.SERIAL_NUMBER then have, want = have:gsub("^%z+", ""), want:gsub("^%z+", "") end
    if have ~= want then return false end
  end
  return true
end

-- The value of attribute `attr` of object `h` (its table `obj`): a function in the table
-- reads the object's attributes from the card first; a number marks a sensitive value.
function M.attribute_value(token, obj, h, attr, onlysize)
  local v = obj[attr]
  if v == nil then
    logline("get_attribute_value(): object", h, "doesn't define sepcified attribute", attr)
    return CKR.ATTRIBUTE_TYPE_INVALID
  end
  if type(v) == "function" then
    local rv = v(token, obj, attr, onlysize)
    if rv ~= CKR.OK then return rv end
    v = obj[attr]
  end
  if type(v) == "number" then return CKR.ATTRIBUTE_SENSITIVE end
  if type(v) ~= "string" then return CKR.ATTRIBUTE_TYPE_INVALID end
  if onlysize then return CKR.OK, #v end
  return CKR.OK, v
end

-- A configuration value in lower case; anything but text stays as it is.
function M.lower(v)
  if type(v) == "string" then return v:lower() end
  return v
end

-- A setting a driver reads both under its own prefixed key and under the generic one: the
-- prefixed value wins unless `generic_wins`.
function M.pick_setting(cfg, prefixed, generic, generic_wins)
  local pre, gen = M.lower(cfg[prefixed]), M.lower(cfg[generic])
  if generic_wins then
    if gen ~= nil then return gen end
    return pre
  end
  if pre ~= nil then return pre end
  return gen
end

-- The PIN-policy object answers under a handle of its own, outside the object list.
M.PIN_POLICY_HANDLE = 1

-- Object `h` of the token's list (`get_objects`, min_index to max_index), or its
-- PIN-policy object under PIN_POLICY_HANDLE; nil for any other handle.
function M.object_at(token, h)
  local a = token:get_objects()
  if h == M.PIN_POLICY_HANDLE and token.pin_policy_object then return token.pin_policy_object end
  if type(h) ~= "number" or h < a.min_index or h > a.max_index then return nil end
  return a[h]
end

-- One step of a search over the token's list: the next handle from `state.pos` on
-- whose object `shown` (h, obj) accepts and `token:verify_template` matches, or 0 at
-- the end.
function M.next_item(token, state, template, shown)
  local a = token:get_objects()
  local pos = state.pos or a.min_index
  while pos <= a.max_index do
    local h, obj = pos, a[pos]
    pos = pos + 1
    if obj and shown(h, obj) and token:verify_template(h, template) then
      state.pos = pos
      return h
    end
  end
  state.pos = a.max_index + 1
  return 0
end

-- A search for the PIN-policy class (`cko`) finds the token's policy once: the object
-- (its value the token's `pin_policy_value`, ten zero bytes without one) under
-- PIN_POLICY_HANDLE, then 0.
function M.pin_policy_item(token, state, cko)
  if state.policy_done then return 0 end
  state.policy_done = true
  token.pin_policy_object = { [CKA.CLASS] = eCK.ULONG(cko), [CKA.TOKEN] = eCK.BBOOL(true),
                              [CKA.VALUE] = token.pin_policy_value or string.rep("\0", 10), populated = true }
  return M.PIN_POLICY_HANDLE
end

-- Whether another process changed the token since this one last looked: the machine-wide
-- "cache" flag of the token, read only when `xproc` is on; what was seen stays in
-- `token._cache_id`.
function M.token_changed_elsewhere(token)
  if token.cfg == nil or token.cfg.xproc ~= "true" then return false end
  local utility = require("utility")
  if token._cache_id == nil then
    local _, id = utility.has_token_changed(token, "cache", 0)
    token._cache_id = id
  end
  local changed, id = utility.has_token_changed(token, "cache", token._cache_id)
  token._cache_id = id
  return changed, id
end

-- Tells the token's other users (other processes) that this one changed it.
function M.mark_token_changed(token)
  if token.cfg and token.cfg.xproc == "true" then
    token._cache_id = require("utility").set_token_changed(token, "cache")
  end
end

-- The plug-in's PIN dialogs as methods of a CNS token class (`gui_change_pin_ds`,
-- `gui_unlock_pin_ds`, `gui_request_pin_ds` (check_box_visible), `gui_show_pin_message`
-- (result, ispuk)). A dialog runs with the card released: the card transaction ends (the
-- PC/SC one when the handle's transactions are disabled, i.e. held by the slot layer),
-- the dialog runs, the card status is read (a card reset meanwhile is reconnected) and
-- the transaction is taken back the same way. A missing dialog entry answers -1.
-- opts: `card` (token) -> its CnsSmartcard object; `messages`: PinIncorrect, PinLocked,
-- PukIncorrect, PukLocked and OperationFailed ids; `other_message`: a result other than
-- 1 or 2 shows OperationFailed (else nothing is shown and -1 returned); `failed`: what a
-- dialog that raised an error answers (nil: the error is raised again).
function M.install_pin_dialogs(class, opts)
  local msg = opts.messages

  local function bracket(self, name, ...)
    local fn = w32 and w32[name]
    if fn == nil then return -1 end
    local hc = opts.card(self)
    local handle = hc.card
    local disabled = handle.transactionsdisabled ~= nil and handle:transactionsdisabled() == true
    local was_in = hc._in_transaction
    if disabled then
      handle:disabletransactions(false)
      handle:endtransaction()
    elseif was_in then
      hc:end_transaction()
    end
    local r = { pcall(fn, ...) }
    local n = table.maxn(r)
    if handle.status then pcall(handle.status, handle) end
    if disabled then
      handle:begintransaction()
      handle:disabletransactions(true)
    elseif was_in then
      hc:real_begin_transaction()
    end
    if not r[1] then
      logline("PIN dialog " .. name .. " failed:", tostring(r[2]))
      if opts.failed ~= nil then return opts.failed end
      error(r[2], 0)
    end
    return unpack(r, 2, n)
  end

  function class:gui_change_pin_ds()
    return bracket(self, "change_pin_ds")
  end

  function class:gui_unlock_pin_ds()
    return bracket(self, "unlock_pin_ds")
  end

  function class:gui_request_pin_ds(check_box_visible)
    if check_box_visible == nil then check_box_visible = self.check_box_visible end
    return bracket(self, "request_pin_ds", check_box_visible)
  end

  function class:gui_show_pin_message(result, ispuk)
    local id
    if result == 2 then
      id = ispuk and msg.PukLocked or msg.PinLocked
    elseif result == 1 then
      id = ispuk and msg.PukIncorrect or msg.PinIncorrect
    elseif opts.other_message then
      id = msg.OperationFailed
    else
      return -1
    end
    return bracket(self, "show_message", id)
  end
end

-- The attributes an attribute change writes to the card, by class name.
local CHANGEABLE = {
  PRIVATE_KEY = { "ID", "LABEL", "SUBJECT", "START_DATE", "END_DATE", "MODIFIABLE", "DESTROYABLE", "DECRYPT", "SIGN" },
  CERTIFICATE = { "ID", "LABEL", "SUBJECT", "ISSUER", "SERIAL_NUMBER", "MODIFIABLE", "DESTROYABLE", "TRUSTED" },
  PUBLIC_KEY = { "ID", "LABEL", "SUBJECT", "MODIFIABLE", "DESTROYABLE", "START_DATE", "END_DATE" },
  DATA = { "LABEL", "APPLICATION", "OBJECT_ID", "VALUE", "MODIFIABLE", "DESTROYABLE" },
}

--- The set (attribute type -> true) of what a change of an object of `class` may
--- write; nil for a class without changes. `extra` adds classes (name -> attribute names).
function M.changeable(class, extra)
  for _, lists in ipairs({ extra or {}, CHANGEABLE }) do
    for name, names in pairs(lists) do
      if CKO[name] == class then
        local set = {}
        for _, a in ipairs(names) do set[CKA[a]] = true end
        return set
      end
    end
  end
end

--- The digest of the parts, one after the other, with `hash_fn` (md.sha1, md.sha256, ...).
function M.digest(hash_fn, ...)
  local ctx = hash_fn()
  for i = 1, select("#", ...) do ctx:update((select(i, ...))) end
  return ctx:final()
end

--- Destroys every object of the token that `matches` (handle, object) accepts, found
--- before any goes; the first failure ends it and is the answer.
function M.destroy_matching(token, matches)
  local a = token:get_objects()
  local found = {}
  for h = a.min_index, a.max_index do
    if a[h] and matches(h, a[h]) then found[#found + 1] = h end
  end
  for _, h in ipairs(found) do
    local rv = token:destroy_object(h)
    if rv ~= CKR.OK then return rv end
  end
  return CKR.OK
end

return M
