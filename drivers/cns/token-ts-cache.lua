-- token-ts-cache: the value cache of the InCard/TS token driver: file reads, APDUs and
-- SELECT results through the host cache, the card's cache version file and the
-- cross-process change mark.
local TS = require("token-ts-class")
local cardutil = require("cardutil")
local CnsSmartcard = require("CnsSmartcard")
local utility = require("utility")

local H, U = cardutil.tohex, cardutil.fromhex
local SW_OK, logline = TS.SW_OK, TS.logline

function TS:cache_enabled()
  return utility.cache_can_use() == true and self.cfg ~= nil and self.cfg.fastread == "true"
end

function TS:cache_read(name)
  if not self:cache_enabled() or self.serial == nil then return nil end
  return utility.cache_read(self.serial, name, self._AvoidUseLastUpdate, self._qvcachepath)
end

function TS:cache_write(name, value)
  if not self:cache_enabled() or self.serial == nil then return end
  utility.cache_write(self.serial, name, value, self._qvcachepath)
end

function TS:cache_wipe()
  if self.serial ~= nil and utility.cache_can_use() then
    utility.cache_write(self.serial, nil, nil, self._qvcachepath)
  end
end

-- The logged-in PIN again, after the card forgot it (a refused read).
function TS:verify_cached_main_pin()
  self.cns_hcard:verify_pin_cns(self.cached_main_pin, self.userType == CKU.SO)
end

--- Reads a file (count -1: from offset to the end) through the cache.
function TS:read_cached_file(path, offset, count, update_cache, update_on_read_failure)
  local hc, name = self.cns_hcard, H(path)
  offset, count = offset or 0, count or -1
  local cached = self:cache_read(name)
  if cached ~= nil then
    if count == -1 then return cached:sub(offset + 1) end
    if #cached >= offset + count then return cached:sub(offset + 1, offset + count) end
  end
  local function read()
    local info = hc:select(path, count == -1) or {}
    local n = count
    if n == -1 then n = (info.size or 255) - offset end
    return hc:mread_binary(offset, n)
  end
  local ok, data = pcall(read)
  if not ok and cardutil.sw_bytes_of_error(data) == "\105\130" and self.cached_main_pin ~= nil then
    self:verify_cached_main_pin()
    ok, data = pcall(read)
  end
  if not ok then
    if update_on_read_failure and self:cache_enabled() then
      self:cache_write(name, "")
      return ""
    end
    error(data, 0)
  end
  if update_cache and offset == 0 and count == -1 then
    self:cache_write(name, data)
  end
  return data
end

function TS:send_cached_apdu(apdu, update_cache, force_refresh)
  local name = "APDU_" .. H(apdu)
  if not force_refresh then
    local cached = self:cache_read(name)
    if cached ~= nil and #cached >= 2 then return cached end
  end
  local resp = self.cns_hcard:transmit(apdu)
  if update_cache ~= false then self:cache_write(name, resp) end
  return resp
end

function TS:select_with_cache(path)
  local name = "SELECT" .. H(path)
  local sw = self:cache_read(name)
  if sw == nil or #sw ~= 2 then
    local ok, err = pcall(self.cns_hcard.select, self.cns_hcard, path)
    sw = ok and SW_OK or cardutil.sw_bytes_of_error(err) or "\111\0"
    self:cache_write(name, sw)
  end
  if sw ~= SW_OK then
    cardutil.raise("select_with_cache(): file not found, sw=" .. H(sw))
  end
end

local function random_bytes(n)
  return sm.gen_random(n)
end

function TS:read_cache_version_file(root, create)
  local hc = self.cns_hcard
  local path = U(root) .. "\0\202"
  local ok, v = pcall(function()
    hc:select(path)
    return hc:read_binary(0, 8)
  end)
  if ok and #v == 8 then return v end
  if not create or self._cache_version_create_failed then return nil end
  local value = "\0\0" .. random_bytes(6)
  ok = pcall(function()
    hc:select(U(root))
    hc:create_file({ fid = "\0\202", filetype = CnsSmartcard.fileTypes.Binary, size = 8,
                     aac = { read = 0, update = 0, delete = 0, admin = 0 } })
    hc:update_binary(0, value)
  end)
  if not ok then
    self._cache_version_create_failed = true
    return nil
  end
  return value
end

function TS:read_cache_version()
  return self:read_cache_version_file("2FFF", false)
end

function TS:drop_state()
  self.info, self.attributes, self.dsx_state = nil, nil, nil
end

function TS:check_clear_cache(root, create, clear_memory)
  if not self:cache_enabled() then return end
  if self._clear_cache then
    self:cache_wipe()
    self._clear_cache = false
  end
  local version = self:read_cache_version_file(root, create)
  if version == nil then return end
  local known = self.cache_id_val
  if self:cache_read("CACHE_ID") ~= version then
    logline("check_clear_cache(): card changed, cache wiped")
    self:cache_wipe()
    self:cache_write("CACHE_ID", version)
  end
  self.cache_id_val = version
  if clear_memory and known ~= nil and known ~= version then
    self:drop_state()
    self:get_info()
    self:get_objects()
  end
end

function TS:update_cache_id(root)
  root = root or (self.p11_info and self.p11_info.root) or "2FFF"
  local value = "\0\0" .. random_bytes(6)
  local hc = self.cns_hcard
  pcall(function()
    hc:select(U(root) .. "\0\202")
    hc:update_binary(0, value)
  end)
  self:cache_wipe()
  self.cache_id_val = value
  self:cache_write("CACHE_ID", value)
  self:invalidate_xproc_cache()
end

function TS:flush_cache()
  local changed, id = cardutil.token_changed_elsewhere(self)
  if changed then
    self:drop_state()
    self:get_info()
    self:get_objects()
  end
  return changed, id
end

function TS:invalidate_xproc_cache()
  cardutil.mark_token_changed(self)
end

return TS
