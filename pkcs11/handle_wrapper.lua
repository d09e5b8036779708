-- handle_wrapper: the map between the object handles applications see (external)
-- and the handles token drivers give (internal). Each external handle names one
-- (internal handle, owning token) pair; wrapping the same pair twice gives the same
-- external handle, so applications can compare handles across searches.
local setmetatable, next, pairs, tostring = setmetatable, next, pairs, tostring
local string_format = string.format

local M = {}
M.__index = M

local function logf(fmt, ...)
  log.output(string_format(fmt, ...))
end

-- new_wrapper([first_value]) -> a fresh map whose handles start at first_value (1001).
function M.new_wrapper(first_value)
  first_value = first_value or 1001
  return setmetatable({
    objects = {},        -- external -> { handle = internal, data = owner }
    by_owner = {},       -- owner -> { internal -> external }: the reverse index
    first_value = first_value,
    last_value = first_value + 2 ^ 30,
    objects_next = first_value,
  }, M)
end

function M:alloc_object_handle()
  local n = self.objects_next
  if n < self.last_value and self.objects[n] == nil then
    self.objects_next = n + 1
    return n
  end
  for h = self.first_value, self.last_value do
    if self.objects[h] == nil then
      self.objects_next = h + 1
      return h
    end
  end
  error("handle_wrapper: no free object handle")
end

function M:wrap_handle(internal, owner)
  if internal == nil or internal == 0 then
    logf("Invalid internalHandle '%s'", tostring(internal))
    return 0
  end
  local index = self.by_owner[owner]
  local ext = index and index[internal]
  if ext then
    logf("Existing internalHandle '%s'->'%s'", tostring(internal), tostring(ext))
    return ext
  end
  ext = self:alloc_object_handle()
  self.objects[ext] = { handle = internal, data = owner }
  if not index then
    index = {}
    self.by_owner[owner] = index
  end
  index[internal] = ext
  logf("New internalHandle '%s'->'%s'", tostring(internal), tostring(ext))
  return ext
end

function M:unwrap_handle(external)
  if external == nil or external == 0 then
    logf("Invalid externalHandle '%s'", tostring(external))
    return 0
  end
  local e = self.objects[external]
  if not e then
    logf("Unknown externalHandle '%s'", tostring(external))
    return 0, nil
  end
  return e.handle, e.data
end

-- Removes every entry of `owner` (only the one with `internal` when given); gives the
-- last external handle removed.
function M:remove_internal_handle(internal, owner)
  local index = self.by_owner[owner]
  if not index then return nil end
  local last
  if internal ~= nil then
    last = index[internal]
    if last then
      self.objects[last] = nil
      index[internal] = nil
    end
  else
    for _, ext in pairs(index) do
      self.objects[ext] = nil
      last = ext
    end
    index = {}
  end
  if next(index) == nil then self.by_owner[owner] = nil end
  return last
end

function M:remove_external_handle(external)
  local e = external and self.objects[external]
  if not e then return nil, nil end
  self.objects[external] = nil
  local index = self.by_owner[e.data]
  if index then
    index[e.handle] = nil
    if next(index) == nil then self.by_owner[e.data] = nil end
  end
  return e.handle, e.data
end

return M
