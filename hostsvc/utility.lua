-- utility: shared helpers of every front and driver. Configuration reading, trusted
-- extra code, PIN policies, token identity, telemetry files, text/table/path helpers,
-- the enciphered card value cache and the cross-process token-change counters. The PIN
-- policy checks and the value cache are modules of their own (utility-pin-policy,
-- utility-cache) that install their functions here.
--
-- Dependencies: hex; the native libraries sm, md, w32, modules, log and the p11 tables
-- (CKA, CKO, CKR, eCK); json and der (script modules) are required when first used.
local hex = require("hex")
local string_byte, string_char, string_format = string.byte, string.char, string.format
local string_rep = string.rep
local table_concat, table_sort = table.concat, table.sort
local os_getenv = os.getenv

local M = {}

-- tonumber that takes nil (the engine's raises on it).
local function tonum(v)
  if v == nil then return nil end
  return tonumber(v)
end

M.default_container_data_obj = "default_container"

local function logf(fmt, ...)
  log.output(string_format(fmt, ...))
end

local function logv(text, ...)
  log.output(text, ...)
end

-- ---- text helpers ---------------------------------------------------------------

M.hexify = hex.hexify
local hexify, unhexify = hex.hexify, hex.unhexify

local shared = { logf = logf, logv = logv, tonum = tonum, unhexify = unhexify }  -- for its parts

local function is_upper_hex(c)
  return c ~= "" and ("0123456789ABCDEF"):find(c, 1, true) ~= nil
end

-- A byte is escaped when below 32, 127 or above, "\", "@", or a "%" that would
-- otherwise read back as an escape.
function M.asciify(bytes)
  local s = tostring(bytes)
  local out = {}
  for i = 1, #s do
    local b = string_byte(s, i)
    local escape = b < 32 or b >= 127 or b == 92 or b == 64
    if b == 37 then
      escape = is_upper_hex(s:sub(i + 1, i + 1)) and is_upper_hex(s:sub(i + 2, i + 2))
    end
    out[i] = escape and string_format("%%%02X", b) or string_char(b)
  end
  return table_concat(out)
end

function M.unasciify(text)
  return (tostring(text):gsub("%%([0-9A-F][0-9A-F])", function(h) return string_char(tonumber(h, 16)) end))
end

function M.split(text, sep, plain)
  sep = sep or "%s"
  local out, pos = {}, 1
  while true do
    local s, e = text:find(sep, pos, plain)
    if s == nil then break end
    if e < s then error("split: the separator matches the empty text", 2) end
    out[#out + 1] = text:sub(pos, s - 1)
    pos = e + 1
  end
  out[#out + 1] = text:sub(pos)
  return out
end
local split = M.split

-- parent, name; backslashes count as separators, the parent keeps them as written.
function M.splitpath(path)
  local last = 0
  for i = #path, 1, -1 do
    local c = path:sub(i, i)
    if c == "/" or c == "\\" then
      last = i
      break
    end
  end
  if last == 0 then return "", path end
  return path:sub(1, last - 1), path:sub(last + 1)
end

function M.getbasename(path)
  local _, name = M.splitpath(path)
  return name
end

function M.getparentpath(path)
  return (M.splitpath(path))
end

function M.ltrim(s, c)
  c = c or " "
  local i = 1
  while s:sub(i, i) == c do i = i + 1 end
  return s:sub(i)
end

function M.rtrim(s, c)
  c = c or " "
  local j = #s
  while j > 0 and s:sub(j, j) == c do j = j - 1 end
  return s:sub(1, j)
end

function M.trim(s, c)
  return M.rtrim(M.ltrim(s, c), c)
end

local function bxor8(x, y)
  local r, p = 0, 1
  for _ = 1, 8 do
    local a, b = x % 2, y % 2
    if a ~= b then r = r + p end
    x, y, p = (x - a) / 2, (y - b) / 2, p * 2
  end
  return r
end

function M.xor_string(a, b)
  assert(#a == #b, "xor_string: the two strings differ in length")
  local out = {}
  for i = 1, #a do out[i] = string_char(bxor8(string_byte(a, i), string_byte(b, i))) end
  return table_concat(out)
end

-- Fields of length-value records; length fields big-endian, 2 bytes unless sizes says.
function M.LV_get(buf, offset, nfields, sizes)
  local fields, pos = {}, (offset or 0) + 1
  for i = 1, nfields do
    local size = sizes and sizes[i] or 2
    local lenbytes = buf:sub(pos, pos + size - 1)
    if lenbytes == "" then
      log.output("utility.LV_get(): invalid size")
      break
    end
    local len = 0
    for k = 1, #lenbytes do len = len * 256 + string_byte(lenbytes, k) end
    pos = pos + size
    fields[i] = buf:sub(pos, pos + len - 1)
    pos = pos + len
  end
  return fields
end

-- ---- tables ---------------------------------------------------------------------

local function clone(t, seen)
  if type(t) ~= "table" then return t end
  if seen[t] then return seen[t] end
  local c = {}
  seen[t] = c
  for k, v in pairs(t) do c[k] = clone(v, seen) end
  return c
end

function M.clone_table(t)
  if not t then return t end
  return clone(t, {})
end

function M.objects_deep_equals(o1, o2)
  if type(o1) ~= type(o2) then return false end
  if type(o1) ~= "table" then return o1 == o2 end
  for k, v in pairs(o1) do
    if not M.objects_deep_equals(v, o2[k]) then return false end
  end
  return true
end

function M.merge_tables(t1, t2)
  local out = {}
  for k, v in pairs(t1 or {}) do out[k] = v end
  for k, v in pairs(t2 or {}) do out[k] = v end
  return out
end

function M.table_contains_value(t, value)
  for _, v in pairs(t) do
    if v == value then return true end
  end
  return false
end

-- ---- repr -----------------------------------------------------------------------

local function repr_string(s)
  return '"' .. s:gsub('[%z\1-\31"\\\127-\255]', function(c)
    if c == '"' or c == "\\" then return "\\" .. c end
    return string_format("\\%03d", string_byte(c))
  end) .. '"'
end

local function repr(x, refs)
  local t = type(x)
  if x == nil then return "nil" end
  if t == "number" then return string_format("%g", x) end
  if t == "string" then return repr_string(x) end
  if t ~= "table" then return "<" .. tostring(x) .. ">" end
  if refs[x] then return string_format("<ref#%d>", refs[x]) end
  refs[x] = refs.n
  refs.n = refs.n + 1
  local parts = {}
  for k, v in pairs(x) do
    local key
    if type(k) == "string" and k:match("^[%a_][%w_]*$") then
      key = k
    else
      key = "[" .. repr(k, refs) .. "]"
    end
    parts[#parts + 1] = key .. "=" .. repr(v, refs)
  end
  return "{" .. table_concat(parts, ", ") .. "}"
end

function M.repr(x)
  return repr(x, { n = 0 })
end

-- ---- globals --------------------------------------------------------------------

-- The globals of a fresh state, which list_g leaves out; made on its first call.
local base_globals

local function base_global_set()
  if not base_globals then
    base_globals = {}
    for _, n in ipairs({
      "string", "xpcall", "CKO", "CKC", "tostring", "gcinfo", "CKK", "loadlib", "os", "unpack", "CK",
      "require", "getfenv", "setmetatable", "next", "_TRACEBACK", "assert", "der", "tonumber", "io",
      "rawequal", "collectgarbage", "getmetatable", "p11", "CKF", "CKS", "bin", "_LOADED", "rawset",
      "CKM", "newproxy", "CKU", "coroutine", "CKR", "log", "math", "pcsc", "pcall", "debug", "__pow",
      "type", "table", "eCK", "print", "_G", "CKA", "rawget", "loadstring", "_VERSION", "dofile",
      "setfenv", "pairs", "ipairs", "error", "loadfile", "arg",
      -- base globals the engine's version adds
      "load", "module", "package", "select",
    }) do
      base_globals[n] = true
    end
  end
  return base_globals
end

local function global_names()
  local names = {}
  for k in pairs(_G) do names[tostring(k)] = true end
  return names
end

function M.g_eval(fn)
  local before = global_names()
  local result = fn()
  local created = {}
  for k in pairs(global_names()) do
    if not before[k] then created[#created + 1] = k end
  end
  table_sort(created)
  return result, created
end

function M.list_g()
  local base = base_global_set()
  local names = {}
  for k in pairs(global_names()) do
    if not base[k] then names[#names + 1] = k end
  end
  table_sort(names)
  return names
end

-- ---- reference expansion --------------------------------------------------------

local function expand(s, lookup, percent)
  s = tostring(s)
  local function sub(name)
    local v = lookup(name)
    if v ~= nil then return tostring(v) end
  end
  if percent then
    s = s:gsub("%%([^%%]+)%%", function(name)
      local v = sub(name)
      return v
    end)
  end
  s = s:gsub("%${([^}]+)}", sub)
  return s
end

function M.expand_env_var(s)
  return expand(s, os_getenv, true)
end

function M.interp_win32(s, tab)
  return expand(s, function(n) return tab[n] end, true)
end

function M.interp_posix(s, tab)
  return expand(s, function(n) return tab[n] end, false)
end

-- ---- configuration --------------------------------------------------------------

local default_cfg_base = "/usr/local/etc/velmor/tavoxkit"

-- The key is the first run of letters, digits and underscores directly followed by
-- "="; there is no comment syntax.
function M.parse_cfg_str(text)
  local cfg = {}
  if type(text) ~= "string" or text == "" then
    log.output("utility.parse_cfg_str(): unable to open config file")
    return cfg
  end
  for _, line in ipairs(split(text, "\n", true)) do
    logv("utility.parse_cfg_str(): line:", line)
    local key, value = line:match("([%w_]+)=(.*)$")
    if key then
      if value:sub(-1) == "\r" then value = value:sub(1, -2) end
      cfg[key:lower()] = value
    end
  end
  return cfg
end

function M.parse_cfg(cfg_path)
  local path = cfg_path
  if path == nil then
    local mp = modules.modulepath()
    if type(mp) ~= "string" or mp == "" then mp = default_cfg_base end
    path = mp .. ".conf"
  end
  logv("utility.parse_cfg(): config file:", path)
  local text, why = modules.read_settings_file(path)
  if not text then
    logv("utility.parse_cfg(): unable to open config file:", why)
    return {}
  end
  return M.parse_cfg_str(text)
end

-- ---- trusted extra code ---------------------------------------------------------

local plain_code_tag = "ABCDEF1234567890"

local function setting(name, what)
  local v = modules.setting and modules.setting(name)
  if v == nil then error(what .. " is not configured (installation setting " .. name .. ")", 0) end
  return v
end

-- Strict ISO 9797-1 method 2: 0x80 then at most seven zeros.
local function unpad_method2(s)
  for i = #s, math.max(1, #s - 7), -1 do
    local b = string_byte(s, i)
    if b == 0x80 then return s:sub(1, i - 1) end
    if b ~= 0 then break end
  end
  error("bad padding", 0)
end

local function decode_trusted(text)
  if type(text) ~= "string" then error("no code text", 0) end
  if text:sub(1, #plain_code_tag) == plain_code_tag then
    return text:sub(#plain_code_tag + 1), "MTC"
  end
  local marker = setting("trusted_code_marker", "trusted-code marker")
  local key = setting("trusted_code_key", "trusted-code key")
  local _, e = text:find(marker, 1, true)
  if not e then error("trusted-code marker not found", 0) end
  local plain = unpad_method2(sm.des3_dec(key, text:sub(e + 1), true))
  return plain:sub(9), "DES3"
end

function M.load_trusted_code(text)
  local ok, code, kind = pcall(decode_trusted, text)
  if not ok then
    logv("load_trusted_code: ERROR:", code)
    return
  end
  logf("load_trusted_code: source %d bytes, code %d bytes, kind %s", #text, #code, kind)
  return code, kind
end

function M.load_trusted_file(path)
  local text, why = modules.read_settings_file(path)
  if not text then
    logv("load_trusted_file: unable to open file:", why)
    return
  end
  return M.load_trusted_code(text)
end

function M.run_file(path)
  local code = M.load_trusted_file(path)
  if not code then return false end
  local fn, err = loadstring(code, "@" .. path)
  if not fn then
    logv("utility.run_file: external code error:", err)
    return false
  end
  local ok, rerr = pcall(fn)
  if not ok then logv("utility.run_file: external code error:", rerr) end
  log.output("utility.run_file: external code launched")
  return true
end

-- ---- PIN policy -----------------------------------------------------------------

require("utility-pin-policy")(M, shared)

-- ---- process checks -------------------------------------------------------------

local function ends_with(s, tail)
  return #s >= #tail and s:sub(-#tail) == tail
end

function M.check_logon_process()
  if M._is_logon_process == nil then
    local exe = (M._exepath or ""):lower()
    M._is_logon_process = os_getenv("USERNAME") == "SYSTEM" or ends_with(exe, "logonui.exe")
      or ends_with(exe, "lsass.exe")
  end
  return M._is_logon_process
end

local browser_exe = { "iexplore.exe", "firefox.exe", "pkcs11testsuite.exe", "csptestsuite.exe" }
-- The same programs under their names on this platform.
local browser_names = { firefox = true, ["firefox-bin"] = true, ["firefox-esr"] = true,
                        pkcs11testsuite = true, csptestsuite = true }

function M.check_browser_process()
  local exe = (M._exepath or ""):lower()
  for _, tail in ipairs(browser_exe) do
    if ends_with(exe, tail) then return true end
  end
  return browser_names[M.getbasename(exe)] == true
end

function M.is_execute_update_process()
  if type(w32.is_execute_update_process) ~= "function" then return true end
  return w32.is_execute_update_process()
end

function M.execute_update(update_string)
  if type(update_string) ~= "string" or type(w32.execute_update) ~= "function" then return end
  local z = update_string:find("\0", 1, true)
  local part1 = z and update_string:sub(1, z - 1) or update_string
  local part2 = z and update_string:sub(z + 1) or ""
  w32.execute_update(part1, part2)
end

-- ---- token helpers --------------------------------------------------------------

local function sha1_hex(text)
  local ctx = md.sha1()
  ctx:update(text)
  return hexify(ctx:final())
end

function M.token_id(token)
  if type(token) == "string" then return token, token end
  local ok, res = xpcall(function()
    local info = token:get_info()
    if type(info) ~= "table" then error("the token gave no info") end
    return info
  end, debug.traceback)
  if not ok then
    logv("utility.token_id(): get_info error:", res)
    return sha1_hex("")
  end
  local parts = { token.reader_name or "", res.serialNumber or "", res.model or "", res.manufacturerID or "",
                  res.label or "" }
  for i, p in ipairs(parts) do parts[i] = tostring(p) end
  return sha1_hex(table_concat(parts)), res.serialNumber
end

function M.token_find_by_id(token, cka_id, cka_class, cka_label, cka_application)
  if cka_id == nil and cka_class == nil and cka_label == nil and cka_application == nil then
    error("_find_by_id: invalid parameters!", 2)
  end
  local template = {}
  if cka_id ~= nil then template[CKA.ID] = cka_id end
  if cka_class ~= nil then template[CKA.CLASS] = eCK.ULONG(cka_class) end
  if cka_application ~= nil then template[CKA.APPLICATION] = cka_application end
  if cka_label ~= nil then template[CKA.LABEL] = cka_label end
  local h = token:get_item({}, true, template)
  if h ~= nil and h ~= 0 then return h end
end

function M.token_get_cert_value(token, hObj)
  local rv, id = token:get_attribute_value(hObj, CKA.ID)
  if rv == CKR.OK and type(id) == "string" then
    local hCert = M.token_find_by_id(token, id, CKO.CERTIFICATE)
    if hCert then
      local rv2, value = token:get_attribute_value(hCert, CKA.VALUE)
      if rv2 == CKR.OK and type(value) == "string" then
        local ok, cert = pcall(function() return require("der").parse_x509cer(value) end)
        return value, ok and cert or nil
      end
    end
  end
  log.output("utility.token_get_cert_value(): failed!")
end

-- ---- telemetry ------------------------------------------------------------------

local function utc_stamp()
  local t = os.date("!*t")
  return string_format("%04d%02d%02d%02d%02d%02dZ", t.year, t.month, t.day, t.hour, t.min, t.sec)
end

function M.log_mw_activity(cfg, activity_type, certsn, tokensn)
  if M._log_id == nil then M._log_id = string_byte(sm.gen_random(1)) end
  if type(cfg) ~= "table" or cfg.telemetry ~= "true" then return end
  local ok, res = pcall(function()
    local folder
    if cfg.telemetrypath ~= nil then
      folder = M.expand_env_var(cfg.telemetrypath)
    else
      folder = (os_getenv("USERPROFILE") or os_getenv("HOME") or ".") .. "/.ruvedezever"
    end
    w32.mkdir(folder)
    local date = utc_stamp()
    local record = { type = activity_type, date = date, certsn = certsn, tokensn = tokensn,
                     swexename = M._exeaname, swexepath = M._exepath }
    local lines = { "json=" .. require("json").encode(record) }
    for k, v in pairs(record) do lines[#lines + 1] = string_format("%s=%s", k, tostring(v)) end
    local name = string_format("%s/%s_%03d.log", folder, date, M._log_id)
    M._log_id = M._log_id + 1
    local f = io.open(name, "wb")
    if f then
      f:write(table_concat(lines, "\n"), "\n")
      f:close()
    end
    return record
  end)
  if not ok then
    logv("utility.log_mw_activity(): error", res)
    return
  end
  return res
end

function M.token_log_mw_activity(token, hObj, cfg, activity_type)
  if type(cfg) ~= "table" or cfg.telemetry ~= "true" then return end
  local ok, info = pcall(token.get_info, token)
  if not ok or type(info) ~= "table" then
    log.output("utility.token_log_mw_activity(): cannot get token info!")
    return
  end
  local _, cert = M.token_get_cert_value(token, hObj)
  if type(cert) ~= "table" or type(cert.serialNumber) ~= "string" then
    log.output("utility.token_log_mw_activity(): cannot parse certificate!")
    return
  end
  return M.log_mw_activity(cfg, activity_type, hexify(cert.serialNumber), info.serialNumber)
end

-- ---- card value cache -----------------------------------------------------------

require("utility-cache")(M, shared)

-- ---- token-change counters ------------------------------------------------------
-- One shared 32-bit counter per card and purpose; writers increment it, readers
-- compare it with what they saw when they filled their cache.

M._shm_handles = {}

local function shm_can_use()
  return type(w32.shm_can_use) == "function" and w32.shm_can_use() == true
end

function M.attach_token_id_shm2(id)
  local h = M._shm_handles[id]
  if h ~= nil then return h end
  h = w32.shm_open(id)
  if h ~= nil then M._shm_handles[id] = h end
  logf("utility.attach_token_id_shm2: attached %s -> 0x%x", tostring(id), h or -1)
  return h
end

function M.has_token_changed_shm2(token, changed_name, oldValue)
  if not shm_can_use() then return false, 0 end
  local tid, serial = M.token_id(token)
  local h = M.attach_token_id_shm2(changed_name .. tid)
  if h == nil then return false, 0 end
  local value = w32.shm_read_dword(h) or 0
  local changed = tonum(oldValue) ~= value
  if changed then
    logf("utility.has_token_changed_shm2: token %s (%s) changed: %s -> %s", tid, tostring(serial),
         tostring(oldValue), tostring(value))
  end
  return changed, value
end

function M.set_token_changed_shm2(token, changed_name, newValueExt)
  if not shm_can_use() then return 0 end
  local tid, serial = M.token_id(token)
  local h = M.attach_token_id_shm2(changed_name .. tid)
  if h == nil then return 0 end
  local old = w32.shm_read_dword(h)
  local new
  if newValueExt ~= nil then
    new = newValueExt
  elseif old ~= nil then
    new = (old + 1) % 4294967296
  else
    new = 0
  end
  if w32.shm_write_dword(h, new) then return new end
  logf("utility.set_token_changed_shm2: token %s (%s): shm write error", tid, tostring(serial))
  return old or 0
end

function M.forget_token_changed_shm2(token, changed_name)
  local id = changed_name .. (M.token_id(token))
  local h = M._shm_handles[id]
  if h ~= nil then
    w32.shm_close(h)
    logf("utility.forget_token_changed_shm2: detached %s -> 0x%x", id, h)
    M._shm_handles[id] = nil
  end
end

M.set_token_changed = M.set_token_changed_shm2
M.has_token_changed = M.has_token_changed_shm2
M.forget_token_changed = M.forget_token_changed_shm2

-- ---- load ---------------------------------------------------------------------

M.CKA_NAMES = {}
for name, number in pairs(CKA) do M.CKA_NAMES[number] = name end

M._exepath = modules.exepath()
M._exeaname = M.getbasename(M._exepath)
M.init_cache()
M.check_logon_process()

return M
