-- utility-cache: the enciphered card value cache of utility, in the registry or in
-- files. Names and values are stored enciphered under keys derived per card and entry
-- from the installation's cache master key; without that key the cache is off.
--
-- Installs its functions into the utility table it is given, with the helpers it
-- shares with utility (logf, logv, tonum, unhexify).
local string_format = string.format
local os_getenv, os_time = os.getenv, os.time

return function(M, shared)
  local logf, logv, tonum, unhexify = shared.logf, shared.logv, shared.tonum, shared.unhexify
  local hexify, split = M.hexify, M.split

  local max_age = 600  -- seconds

  local function cache_master()
    return modules.setting and modules.setting("cache_master_key")
  end

  -- Serials come from cards; one that could name another place is never used.
  local function usable_serial(serial)
    return type(serial) == "string" and serial ~= "" and not serial:find("[/\\%z]") and not serial:find("..", 1, true)
  end

  local function entry_key(master, serial, id)
    return sm.des3_mac(master, serial) .. sm.des3_mac(master, id) .. sm.des3_mac(master, serial .. id)
  end

  local function seal(key, text)
    return hexify(sm.des3_enc(key, text))
  end

  local function unseal(key, stored)
    return sm.des3_dec(key, unhexify(stored))
  end

  local function traceback(err)
    return debug.traceback(tostring(err), 2)
  end

  local function logon_forces_expiry(avoid, fname)
    if avoid and M.check_logon_process() then
      logf("%s: force AvoidUseLastUpdate=false for logon process", fname)
      return false
    end
    return avoid
  end

  local function reg_cache_can_use()
    return type(w32.cache_can_use) == "function" and w32.cache_can_use() == true and cache_master() ~= nil
  end

  local function reg_cache_write(serialNumber, id, value, cachePath)
    local master = cache_master()
    if not master then
      log.output("utility.cache_write(): no cache master key, cache off")
      return
    end
    if serialNumber ~= nil and not usable_serial(serialNumber) then
      log.output("utility.cache_write(): serial refused as a cache name")
      return
    end
    local stored_id, stored_value
    if serialNumber ~= nil and id ~= nil then
      local key = entry_key(master, serialNumber, id)
      stored_id = seal(key, id)
      if value ~= nil then stored_value = seal(key, value) end
    end
    logf("utility.cache_write(%s, %s)", tostring(serialNumber), stored_id or "<none>")
    local res = w32.cache_write(serialNumber, stored_id, stored_value, cachePath)
    logv("utility.cache_write(): res=", tostring(res))
  end

  local function reg_cache_read(serialNumber, id, AvoidUseLastUpdate, cachePath)
    AvoidUseLastUpdate = logon_forces_expiry(AvoidUseLastUpdate, "utility.cache_read()")
    local ok, res = xpcall(function()
      local master = cache_master()
      if not master then error("no cache master key, cache off", 0) end
      if not usable_serial(serialNumber) then error("serial refused as a cache name", 0) end
      local key = entry_key(master, serialNumber, id)
      local stored = w32.cache_read(serialNumber, seal(key, id), AvoidUseLastUpdate, cachePath)
      if stored == nil then return nil end
      return unseal(key, stored)
    end, traceback)
    if not ok then
      logv("utility.cache_read(): error:", res)
      return
    end
    log.output(res ~= nil and "utility.cache_read(): FOUND" or "utility.cache_read(): MISS")
    if res ~= nil then return res end
  end

  -- Script file cache. Files go through the native file store (w32.cache_write and
  -- w32.cache_read with the root as folder), which creates folders 0700, refuses a
  -- root this user does not own and replaces files whole.

  function M.file_cache_get_rootpath(serialNumber, cachePath)
    local root
    if type(cachePath) == "string" and cachePath ~= "" then
      root = M.expand_env_var(cachePath)
    else
      local base = os_getenv("TMP") or os_getenv("TEMP") or os_getenv("LocalAppData") or os_getenv("AppData")
        or os_getenv("XDG_CACHE_HOME")
      if base == nil and os_getenv("HOME") then base = os_getenv("HOME") .. "/.cache" end
      if base == nil then return nil end
      root = base .. "/.QV_CACHE"
    end
    if root:find("[\"'&;|*?<>]") then
      logf("utility.file_cache_get_rootpath(): forbidden char found in rootPath='%s'", root)
      return nil
    end
    local last = root:sub(-1)
    if (last == "/" or last == "\\") and #root > 1 then root = root:sub(1, -2) end
    return root
  end

  local function file_cache_place(serialNumber, cachePath, fname)
    local root = M.file_cache_get_rootpath(serialNumber, cachePath)
    if not root then
      logv(fname .. ": invalid rootPath...", tostring(cachePath))
      return nil
    end
    local master = cache_master()
    if not master then error("no cache master key, cache off", 0) end
    if type(serialNumber) ~= "string" or serialNumber == "" then error("no serial number", 0) end
    return root, seal(master, serialNumber), master
  end

  function M.file_cache_write(serialNumber, id, value, cachePath)
    local ok, res = xpcall(function()
      local root, card, master = file_cache_place(serialNumber, cachePath, "utility.file_cache_write()")
      if not root then return false end
      if id == nil then
        w32.cache_write(card, nil, nil, root)
        return
      end
      local key = entry_key(master, serialNumber, id)
      local stored_id = seal(key, id)
      if value == nil then
        w32.cache_write(card, stored_id, nil, root)
        return
      end
      local content = string_format("%016X\n", os_time()) .. seal(key, value)
      if not w32.cache_write(card, stored_id, content, root) then
        logv("utility.file_cache_write(): error opening file:", root .. "/" .. card .. "/" .. stored_id)
        return false
      end
    end, traceback)
    if not ok then
      logv("utility.file_cache_write(): error:", res)
      return false
    end
    if res == false then return false end
  end

  function M.file_cache_read(serialNumber, id, AvoidUseLastUpdate, cachePath)
    AvoidUseLastUpdate = logon_forces_expiry(AvoidUseLastUpdate, "utility.file_cache_read()")
    local ok, res = xpcall(function()
      local root, card, master = file_cache_place(serialNumber, cachePath, "utility.file_cache_read()")
      if not root then return nil end
      local key = entry_key(master, serialNumber, id)
      local stored_id = seal(key, id)
      -- The expiry is the stored write time's, not the file's.
      local content = w32.cache_read(card, stored_id, true, root)
      if content == nil then return nil end
      local lines = split(content, "\n", true)
      if #lines < 2 then return nil end
      local written = tonumber(lines[1], 16)
      if not AvoidUseLastUpdate and (written == nil or written + max_age < os_time()) then
        logf("utility.file_cache_read(): cache expired, removing %s", root .. "/" .. card .. "/" .. stored_id)
        w32.cache_write(card, stored_id, nil, root)
        return nil
      end
      return unseal(key, lines[2])
    end, traceback)
    if not ok then
      logv("utility.file_cache_read(): error:", res)
      return
    end
    if res ~= nil then return res end
  end

  function M.file_cache_can_use()
    return cache_master() ~= nil
  end

  M.cache_write = reg_cache_write
  M.cache_read = reg_cache_read
  M.cache_can_use = reg_cache_can_use

  function M.init_cache(force)
    if force then
      log.output("utility.init_cache(): enabling full LUA file cache")
      M.cache_read = M.file_cache_read
      M.cache_write = M.file_cache_write
      M.cache_can_use = M.file_cache_can_use
    end
  end

  function M.cache_verify_unique_reader(uniquereadernames, reader_name)
    if not M.cache_can_use() or uniquereadernames == nil or reader_name == nil then return nil end
    local reader = reader_name:lower()
    for _, piece in ipairs(split(uniquereadernames, ";", true)) do
      piece = piece:lower()
      if piece == "" or reader:find(piece, 1, true) then return true end
    end
    return nil
  end

  function M.token_cache_version(token, currentHash, currentCacheVer)
    local _, serial = M.token_id(token)
    local cur = tonum(currentCacheVer) or 0
    local stored_id = w32.cache_read(serial, "token_cache_id", true)
    local stored_ver = tonum(w32.cache_read(serial, "token_cache_ver", true))
    local version, update = stored_ver, true
    if stored_ver == nil then
      version = cur > 0 and cur or os_time()
    elseif stored_id ~= currentHash then
      version = os_time()
    elseif stored_ver < cur then
      version = cur
    else
      update = false
    end
    if update then
      w32.cache_write(serial, "token_cache_id", currentHash)
      w32.cache_write(serial, "token_cache_ver", string_format("%d", version))
    end
    return version
  end
end
