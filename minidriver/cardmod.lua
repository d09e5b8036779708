--- cardmod: the minidriver front's script module. One state per card context: the
-- token driver of the card's PC/SC slot (over the host's own card handle) presented
-- as minidriver containers and a virtual file system, the PIN functions, key
-- creation, signing and RSA decryption. Every function returns an SCARD code first;
-- byte strings are big-endian (the native side turns the host's blobs around).
--
-- Dependencies: slot-pcsc, tokens_table (detection), utility, der, ecdhlib; the
-- native libraries log, bin, p11 (CK tables), sm, w32.
local utility = require "utility"
local der = require "der"

local bin, log, w32, sm = bin, log, w32, sm
local CKA, CKC, CKK, CKM, CKO, CKR, CKU, CKF, eCK = CKA, CKC, CKK, CKM, CKO, CKR, CKU, CKF, eCK
local byte, char, concat, format, rep = string.byte, string.char, table.concat, string.format, string.rep
local error, ipairs, os_time, pairs, pcall, tonumber, tostring, type =
  error, ipairs, os.time, pairs, pcall, tonumber, tostring, type
local floor = math.floor

_dont_finalize_pkcs11_libs = true

local cardmod = {}
package.loaded["cardmod"] = cardmod
_G.cardmod = cardmod  -- the bridge calls the functions of the global

local function out(...) log.output(...) end

local E = {
  SCARD_S_SUCCESS = 0, SCARD_E_UNEXPECTED = 0x8010001F, SCARD_E_NO_KEY_CONTAINER = 0x80100030,
  SCARD_W_WRONG_CHV = 0x8010006B, SCARD_W_CHV_BLOCKED = 0x8010006C, SCARD_E_FILE_NOT_FOUND = 0x80100024,
  SCARD_E_UNSUPPORTED_FEATURE = 0x80100022, SCARD_E_DIR_NOT_FOUND = 0x80100023,
  SCARD_E_INVALID_PARAMETER = 0x80100004, SCARD_W_SECURITY_VIOLATION = 0x8010006A,
}
cardmod.scard_errors = E

cardmod.AT_OTHER, cardmod.AT_KEYEXCHANGE, cardmod.AT_SIGNATURE = 0, 1, 2
cardmod.AT_ECDSA_P256, cardmod.AT_ECDSA_P384, cardmod.AT_ECDSA_P521 = 3, 4, 5
cardmod.AT_ECDHE_P256, cardmod.AT_ECDHE_P384, cardmod.AT_ECDHE_P521 = 6, 7, 8
cardmod.AT_MAX_VALUE = 8
cardmod.CARD_AUTHENTICATE_SESSION_PIN = bin.flags(0x20000000)
cardmod.CARD_AUTHENTICATE_GENERATE_SESSION_PIN = bin.flags(0x10000000)
cardmod.CARD_PIN_SILENT_CONTEXT = bin.flags(0x40)
local CRYPT_NOHASHOID = bin.flags(1)
cardmod.msg = { OperationOk = 0, OperationFailed = 1, PinIncorrect = 8, PinLocked = 9, PinDeactivated = 10,
  PinLocked2 = 11, PukIncorrect = 16, PukLocked = 17 }

cardmod.ec_at_to_curve_names = { [3] = "secp256r1", [6] = "secp256r1", [4] = "secp384r1", [7] = "secp384r1",
  [5] = "secp521r1", [8] = "secp521r1" }

cardmod.state = {}
cardmod.read_only = false
cardmod.slot_driver_pcsc = require "slot-pcsc"
pcall(require, "tokens_table")  -- installs card detection into the PC/SC slot driver

local slot_mgr = { slots = {}, nextSlotID = 0 }
function slot_mgr.slots_insert(slot)
  local id = slot_mgr.nextSlotID
  slot_mgr.slots[id] = slot
  slot_mgr.nextSlotID = id + 1
  return id, slot
end
cardmod.slot_mgr = slot_mgr

local TRUE, FALSE = eCK.BBOOL(true), eCK.BBOOL(false)
local FAKE_ID = "FC-1029384756-AF25BD-FD4"
local EXCLUDED_DEFAULT = { DS0 = true, DS1 = true, DS2 = true, Sign_Keypair0 = true }

-- Flags come as numbers or as `flags` values.
local function flag_set(flags, bit)
  if flags == nil or bit == nil then return false end
  if type(flags) ~= "userdata" then flags = bin.flags(flags) end
  if type(bit) ~= "userdata" then bit = bin.flags(bit) end
  return flags[bit]
end

local function cfg_key(name)
  local cfg = cardmod.state.cfg
  return cfg and cfg[name]
end

local function token() return cardmod.state.token end

local function class_method(tok, name)
  local mt = getmetatable(tok)
  if type(mt) == "table" then
    local f = mt[name]
    if f == nil and type(mt.__index) == "table" then f = mt.__index[name] end
    if type(f) == "function" then return f end
  end
  return nil
end

-- PIN-pad placeholders: settings with the documented defaults (empty, 9 and 1 characters).
local function placeholder_pins()
  return { [""] = true, [cfg_key("csppinpadmarker") or "#PINPAD#!"] = true, [cfg_key("csppinpadmarker1") or "#"] = true }
end

-- ---- state -------------------------------------------------------------------------------

local function find_slot_of(hcard)
  local st = hcard:status()
  local reader = type(st) == "table" and st.reader or nil
  for _, slot in pairs(slot_mgr.slots) do
    if slot.reader_name == reader then return slot, st end
  end
  return nil, st
end

function cardmod.initialize(context, hcard, reinitialize, read_only)
  local state = cardmod.state
  if not reinitialize then
    slot_mgr.slots, slot_mgr.nextSlotID = {}, 0
    state = { time = os_time(), context = context, hcard = hcard, pinfreshness = 1 }
    cardmod.state = state
  end
  cardmod.read_only = read_only and true or false
  state.cfg = utility.parse_cfg() or {}
  if state.cfg.forcefilecache == "true" and utility.init_cache then utility.init_cache(true) end
  state.request_plugin_valid = w32.request_plugin_valid and w32.request_plugin_valid() or false
  if not cardmod._interop_done then
    cardmod._interop_done = true
    local path = modules and modules.modulepath and modules.modulepath()
    if path then pcall(utility.run_file, path .. ".interop.plugin") end
  end
  if not reinitialize then
    cardmod.slot_driver_pcsc:initialize(slot_mgr, context, hcard, state.cfg)
  end
  local slot, st = find_slot_of(hcard)
  if not slot then
    out("cardmod.initialize(): unexpected error!")
    return E.SCARD_E_UNEXPECTED
  end
  out("cardmod.initialize(): using reader ", slot.reader_name)
  local ok, sinfo = pcall(slot.get_info, slot)
  if not ok or type(sinfo) ~= "table" or not flag_set(sinfo.flags, CKF.TOKEN_PRESENT) then
    out("cardmod.initialize(): token was not present or detection failed!", not ok and sinfo or "")
    return E.SCARD_E_UNEXPECTED
  end
  state.slot = slot
  state.atr = st.atr
  local tok = slot:_get_token()
  local ok2, info = pcall(function() return tok:get_info() end)
  if not ok2 or type(info) ~= "table" then
    out("cardmod.initialize(): token was not present or detection failed!")
    return E.SCARD_E_UNEXPECTED
  end
  state.token = tok
  if state.cfg.cspfastread == "true" then tok.slow_card = true elseif state.cfg.cspfastread == "false" then tok.slow_card = nil end
  state.default_container_data_obj = tok.default_container_data_obj or utility.default_container_data_obj
  state.protected_auth_path = flag_set(info.flags, CKF.PROTECTED_AUTHENTICATION_PATH) and true or false
  state.cardid = info.serialNumber
  cardmod._discover()
  state.initialized = true
  local flush = class_method(tok, "flush_cache")
  if flush then
    local _, id = flush(tok)
    state.time = state.time + (tonumber(id) or 0)
  end
  return E.SCARD_S_SUCCESS
end

function cardmod.recycled_initialize(context, hcard)
  local state = cardmod.state
  local old_atr = state.atr
  cardmod.slot_driver_pcsc:set_ctx(context)
  state.context = context
  local st = hcard:status()
  -- another card behind the new handle: its state must not serve the old card's
  if type(st) ~= "table" or st.atr ~= old_atr then
    out("cardmod.recycled_initialize(): another card, initialising anew")
    cardmod.finalize()
    return cardmod.initialize(context, hcard, false, cardmod.read_only)
  end
  if state.hcard and state.hcard ~= hcard then state.hcard:swap(hcard) end
  state.pin = nil
  return E.SCARD_S_SUCCESS
end

function cardmod.finalize()
  local state = cardmod.state
  if state.initialized then
    pcall(cardmod.slot_driver_pcsc.finalize, cardmod.slot_driver_pcsc)
    slot_mgr.slots, slot_mgr.nextSlotID = {}, 0
    cardmod.state = {}
  else
    out("cardmod.finalize(): not initialized!")
  end
  return E.SCARD_S_SUCCESS
end

local function token_hook(name)
  local state = cardmod.state
  if state.initialized and state.token then
    local f = class_method(state.token, name)
    if f then pcall(f, state.token) end
  end
  return E.SCARD_S_SUCCESS
end
function cardmod._call_on_begin() return token_hook("_call_on_begin_transaction") end
function cardmod._call_on_end() return token_hook("_call_on_end_transaction") end

-- ---- objects ----------------------------------------------------------------------------

local function template(id, class, label, application)
  local t = {}
  if id ~= nil then t[CKA.ID] = id end
  if class ~= nil then t[CKA.CLASS] = eCK.ULONG(class) end
  if label ~= nil then t[CKA.LABEL] = label end
  if application ~= nil then t[CKA.APPLICATION] = application end
  return t
end

local function has_criteria(t) return next(t) ~= nil end

function cardmod._find_by_id(tok, id, class, label, application, private)
  local t = template(id, class, label, application)
  if not has_criteria(t) then error("cardmod._find_by_id: invalid parameters!", 0) end
  local list, search = {}, {}
  while true do
    local h = tok:get_item(search, private and true or false, t)
    if not h or h == 0 then break end
    list[#list + 1] = h
  end
  return list
end

function cardmod._delete_by_id(tok, id, class, label, application)
  local t = template(id, class, label, application)
  if not has_criteria(t) then error("cardmod._delete_by_id: invalid parameters!", 0) end
  for _, h in ipairs(cardmod._find_by_id(tok, id, class, label, application, true)) do tok:destroy_object(h) end
end

function cardmod._set_new_id(tok, old_id, class, new_id)
  if (old_id == nil and class == nil) or new_id == nil then error("cardmod._set_new_id: invalid parameters!", 0) end
  for _, h in ipairs(cardmod._find_by_id(tok, old_id, class, nil, nil, true)) do
    tok:set_attribute_value(h, { [CKA.ID] = new_id })
  end
end

local function attr(tok, h, t)
  local rv, v = tok:get_attribute_value(h, t, false)
  if rv == CKR.OK then return v end
  return nil, rv
end

local function ulong_of(v)
  if type(v) ~= "string" or #v < 4 then return nil end
  local a, b, c, d = byte(v, 1, 4)
  return a + b * 256 + c * 65536 + d * 16777216
end

-- The content of a DER OCTET STRING (the CKA_EC_POINT form).
local function octet_content(v)
  if type(v) ~= "string" or #v < 2 or byte(v, 1) ~= 0x04 then return v end
  local ok, objs = pcall(der.parse, v, true)
  if ok and type(objs) == "table" and objs[1] and objs[1].value then return objs[1].value end
  return v
end

-- ---- containers -------------------------------------------------------------------------

function cardmod._chk_rdr(name)
  name = tostring(name or ""):lower()
  for _, s in ipairs({ "zup", "rq470", "tessadrive", "moxa7", "mx7", "velmor" }) do
    if name:find(s, 1, true) then return true end
  end
  return false
end

local function container_name(id)
  local name = utility.asciify(id):sub(1, 39)
  if name:sub(-1) == "%" then
    name = name:sub(1, -2)
  elseif name:sub(-2, -2) == "%" then
    name = name:sub(1, -3)
  end
  return name
end
cardmod._container_name = container_name

local function containers() return cardmod.state.containers end

local function usable_cert(c, has_pub)
  if not (c.modulus or c.eccPoint) then return false end
  local self_signed = c.issuer == c.subject
  local ca = c.basicConstraints and c.basicConstraints.ca
  if ca then return os.getenv("IS_VELMOR_AUTOIMPORTER") ~= nil end
  if self_signed then return cfg_key("cspallowselfsigned") == "true" or has_pub end
  return true
end

function cardmod._discover()
  local state, tok = cardmod.state, token()
  local cands, by_id = {}, {}
  local certs = cardmod._find_by_id(tok, nil, CKO.CERTIFICATE, nil, nil, true)
  for _, h in ipairs(certs) do
    local id = attr(tok, h, CKA.ID)
    if id and attr(tok, h, CKA.TOKEN) ~= FALSE and not by_id[id] then
      local c = { id = id, cert_h = h }
      cands[#cands + 1], by_id[id] = c, c
    end
  end
  if not tok.slow_card then
    for _, h in ipairs(cardmod._find_by_id(tok, nil, CKO.PUBLIC_KEY, nil, nil, true)) do
      local id = attr(tok, h, CKA.ID)
      if id then
        if by_id[id] then
          by_id[id].pub_h = h
        else
          local c = { id = id, pub_h = h }
          cands[#cands + 1], by_id[id] = c, c
        end
      end
    end
  end
  local list, n = {}, 0
  for _, cand in ipairs(cands) do
    local modulus, pubexp, point, certv
    if cand.cert_h then
      local value = attr(tok, cand.cert_h, CKA.VALUE)
      local ok, c = pcall(der.parse_x509cer, value)
      if ok and type(c) == "table" and usable_cert(c, cand.pub_h ~= nil) then
        modulus, pubexp, point, certv = c.modulus, c.pubexp, c.eccPoint, value
        if modulus and (pubexp == nil or pubexp == "") then pubexp = "\1\0\1" end
      else
        out("cardmod.initialize(): certificate skipped:", utility.asciify(cand.id))
      end
    else
      modulus = attr(tok, cand.pub_h, CKA.MODULUS)
      pubexp = attr(tok, cand.pub_h, CKA.PUBLIC_EXPONENT)
      if modulus and (pubexp == nil or pubexp == "") then pubexp = "\1\0\1" end
      point = octet_content(attr(tok, cand.pub_h, CKA.EC_POINT))
    end
    if (point and point ~= "") or (modulus and modulus ~= "" and pubexp and pubexp ~= "") then
      n = n + 1
      list[n] = { id = cand.id, name = container_name(cand.id), modulus = (point == nil or point == "") and modulus or nil,
        pubexp = (point == nil or point == "") and pubexp or nil,
        eccpoint = (point and point ~= "") and point:sub(2) or nil, cert = certv }
    else
      out("cardmod.initialize(): container jumped!")
    end
  end
  state.containers, state.ncontainers = list, n
  -- default container
  local def
  local dh = cardmod._find_by_id(tok, nil, CKO.DATA, state.default_container_data_obj, nil, true)[1]
  if dh then def = attr(tok, dh, CKA.VALUE) end
  def = def or "SmartLogon"
  local chosen
  for i = 1, n do
    local id = list[i].id
    if id == def or (def:sub(-1) == "\0" and id == def:sub(1, -2)) then chosen = i break end
  end
  if not chosen then
    for i = 1, n do
      if list[i].cert and w32.is_smartlogon_cert and w32.is_smartlogon_cert(list[i].cert) then chosen = i break end
    end
  end
  if not chosen then
    for i = 1, n do
      if not EXCLUDED_DEFAULT[list[i].id] then chosen = i break end
    end
  end
  if not chosen and n > 0 then chosen = 1 end
  if chosen then list[chosen].default = true end
  if n == 0 and cfg_key("cspallowempty") == "false" then
    list[1] = { id = FAKE_ID, name = FAKE_ID, modulus = "\191" .. rep("\255", 127), pubexp = "\1", default = true, fake = true }
    state.ncontainers = 1
  end
end

-- ---- files ------------------------------------------------------------------------------

function cardmod._unicodize(s) return (s:gsub(".", "%0\0")) end
function cardmod._deunicodize(s)
  local t = {}
  for i = 1, #s, 2 do t[#t + 1] = s:sub(i, i) end
  return concat(t)
end
local function le16(v) v = v % 65536 return char(v % 256, floor(v / 256)) end
function cardmod._format_cardcf(version, pin_freshness, value)
  local v = le16(value)
  return char(version % 256, pin_freshness % 256) .. v .. v .. v
end

local function key_sizes(c)
  if c.eccpoint then
    local half = #c.eccpoint / 2
    local sig = half == 66 and 521 or 8 * half
    if cardmod.read_only then sig = 0 end
    return sig, 0
  end
  local bits = 8 * #(c.modulus or "")
  if cardmod.read_only then return 0, bits end
  return bits, bits
end

local function cmapfile()
  local t = {}
  local list = containers()
  for i = 1, cardmod.state.ncontainers or 0 do
    local c = list[i]
    local name = (c.name or ""):sub(1, 40)
    name = name .. rep("\0", 40 - #name)
    local fl = c.deleted and 0 or (c.default and 3 or 1)
    local sig, kx = 0, 0
    if not c.dummy then sig, kx = key_sizes(c) end
    t[#t + 1] = cardmod._unicodize(name) .. char(fl, 0) .. le16(sig) .. le16(kx)
  end
  return concat(t)
end

local function cert_index(file)
  local p, hexd = file:match("^(k[sx]c)(%x+)$")
  if not p then return nil end
  return tonumber(hexd, 16)
end

local function container_cert(i)
  local c = containers()[i + 1]
  if not c or i >= (cardmod.state.ncontainers or 0) then return E.SCARD_E_FILE_NOT_FOUND end
  if c.cert then return E.SCARD_S_SUCCESS, c.cert end
  local tok = token()
  local h = c.id and cardmod._find_by_id(tok, c.id, CKO.CERTIFICATE, nil, nil, true)[1]
  if not h then return E.SCARD_E_FILE_NOT_FOUND end
  local rv, v = tok:get_attribute_value(h, CKA.VALUE, false)
  if rv ~= CKR.OK then return rv end
  c.cert = v
  return E.SCARD_S_SUCCESS, v
end

local function read_cardcf()
  local state, tok = cardmod.state, token()
  local flush = class_method(tok, "flush_cache")
  if flush and flush(tok) then
    state.time = state.time + 20
    cardmod.initialize(state.context, state.hcard, true, cardmod.read_only)
  end
  return E.SCARD_S_SUCCESS, cardmod._format_cardcf(1, state.pinfreshness or 1, state.time)
end

function cardmod.CardReadFile(dir, file, fl)
  if fl ~= nil and (type(fl) ~= "userdata" or fl.asnumber ~= 0) and fl ~= 0 then return E.SCARD_E_INVALID_PARAMETER end
  dir = dir and dir:lower() or ""
  file = file and file:lower() or ""
  if dir == "" then
    if file == "" then return E.SCARD_E_INVALID_PARAMETER end
    if file == "cardid" then
      local id = cardmod.state.cardid
      if type(id) ~= "string" or #id ~= 16 then return E.SCARD_E_UNEXPECTED end
      return E.SCARD_S_SUCCESS, id
    elseif file == "cardapps" then
      return E.SCARD_S_SUCCESS, "mscp\0\0\0\0"
    elseif file == "cardcf" then
      return read_cardcf()
    end
    return E.SCARD_E_FILE_NOT_FOUND
  elseif dir == "mscp" then
    if file == "cmapfile" then return E.SCARD_S_SUCCESS, cmapfile() end
    local i = cert_index(file)
    if i then return container_cert(i) end
    return E.SCARD_E_FILE_NOT_FOUND
  end
  return E.SCARD_E_DIR_NOT_FOUND
end

local function flags_zero(fl)
  return fl == nil or fl == 0 or (type(fl) == "userdata" and fl.asnumber == 0)
end

-- Completes a pending PIN-pad login; false when the pad entry failed.
function cardmod.check_protected_auth_path_login()
  local state = cardmod.state
  if state.protected_auth_path == 1 then
    local rv = token():verify_pin(nil, state.userType)
    if rv == CKR.OK then state.protected_auth_path = 0 end
    return rv
  end
  return CKR.OK
end

local function pinpad_ok() return cardmod.check_protected_auth_path_login() == CKR.OK end

local function write_cmapfile(data)
  local state, list = cardmod.state, containers()
  local nrec = floor(#data / 86)
  for r = 0, nrec - 1 do
    local rec = data:sub(r * 86 + 1, r * 86 + 86)
    local name = cardmod._deunicodize(rec:sub(1, 80)):gsub("%z+$", "")
    local fl = byte(rec, 81)
    local i = r + 1
    local c = list[i]
    if i > (state.ncontainers or 0) or c == nil or c.dummy or c.deleted then
      c = { name = name, id = name, dummy = true }
      list[i] = c
      if i > (state.ncontainers or 0) then state.ncontainers = i end
    elseif c.created and not c.renamed and c.id ~= name and fl ~= 0 then
      cardmod._set_new_id(token(), c.id, nil, name)
      c.id, c.name, c.renamed = name, name, true
    end
    if fl == 0 then
      c.deleted = true
    elseif fl == 1 then
      c.deleted = nil
    elseif fl == 3 then
      c.deleted = nil
      for j = 1, state.ncontainers do if list[j] then list[j].default = nil end end
      c.default = true
    end
  end
  return E.SCARD_S_SUCCESS
end

local function write_cert(i, data)
  local state, tok = cardmod.state, token()
  local c = containers()[i + 1]
  if not c or i >= (state.ncontainers or 0) then return E.SCARD_E_FILE_NOT_FOUND end
  pcall(cardmod._delete_by_id, tok, c.id, CKO.CERTIFICATE)
  local ok, cert = pcall(der.parse_x509cer, data)
  if not ok or type(cert) ~= "table" then return E.SCARD_E_UNEXPECTED end
  local label = utility.asciify(c.id) == c.id and c.id or ("CSP cert " .. i)
  local t = { [CKA.CLASS] = eCK.ULONG(CKO.CERTIFICATE), [CKA.CERTIFICATE_TYPE] = eCK.ULONG(CKC.X_509),
    [CKA.TOKEN] = TRUE, [CKA.PRIVATE] = FALSE, [CKA.MODIFIABLE] = TRUE, [CKA.ID] = c.id, [CKA.LABEL] = label,
    [CKA.VALUE] = data, [CKA.SUBJECT] = cert.subject, [CKA.ISSUER] = cert.issuer,
    [CKA.SERIAL_NUMBER] = cert.serialNumber }
  w32.broadcast_message("WM_VELMOR_MW_ACTIVITY_IMPORT_START")
  local ok2, rv = pcall(tok.create_object, tok, t)
  w32.broadcast_message("WM_VELMOR_MW_ACTIVITY_IMPORT_END")
  if not ok2 or rv ~= CKR.OK then return E.SCARD_E_UNEXPECTED end
  c.cert = data
  if w32.is_smartlogon_cert and w32.is_smartlogon_cert(data) then
    local label2 = state.default_container_data_obj
    pcall(cardmod._delete_by_id, tok, nil, CKO.DATA, label2)
    local rv2 = tok:create_object({ [CKA.TOKEN] = TRUE, [CKA.CLASS] = eCK.ULONG(CKO.DATA), [CKA.LABEL] = label2,
      [CKA.APPLICATION] = label2, [CKA.VALUE] = c.id })
    if rv2 == CKR.OK then
      for j = 1, state.ncontainers do if containers()[j] then containers()[j].default = nil end end
      c.default = true
    end
  end
  return E.SCARD_S_SUCCESS
end

function cardmod.CardWriteFile(dir, file, fl, data)
  dir = dir and dir:lower() or ""
  file = file and file:lower() or ""
  if dir == "" then
    if file == "cardcf" then
      cardmod.state.time = cardmod.state.time + 2
      if w32.sleep then w32.sleep(250) end
      return E.SCARD_S_SUCCESS
    end
    return E.SCARD_E_FILE_NOT_FOUND
  elseif dir == "mscp" then
    -- the directory's access condition is user-write
    if cardmod.state.userType ~= CKU.USER then return E.SCARD_W_SECURITY_VIOLATION end
    if not pinpad_ok() then return E.SCARD_W_WRONG_CHV end
    if file == "cmapfile" then return write_cmapfile(data or "") end
    local i = cert_index(file)
    if i then return write_cert(i, data or "") end
    return E.SCARD_E_FILE_NOT_FOUND
  end
  return E.SCARD_E_DIR_NOT_FOUND
end

local function dummy_file(dir, file)
  dir = dir and dir:lower() or ""
  file = file and file:lower() or ""
  if dir == "" then return file == "cardcf" end
  if dir == "mscp" then return file == "cmapfile" or file:sub(1, 3) == "ksc" or file:sub(1, 3) == "kxc" end
  return nil
end

function cardmod.CardCreateFile(dir, file)
  local ok = dummy_file(dir, file)
  if ok == nil then return E.SCARD_E_DIR_NOT_FOUND end
  if not ok then return E.SCARD_E_UNEXPECTED end
  out("OK dummy create on file:", file)
  return E.SCARD_S_SUCCESS
end

function cardmod.CardDeleteFile(dir, file)
  local ok = dummy_file(dir, file)
  if ok == nil then return E.SCARD_E_DIR_NOT_FOUND end
  if not ok then return E.SCARD_E_FILE_NOT_FOUND end
  out("OK dummy delete on file:", file)
  return E.SCARD_S_SUCCESS
end

function cardmod.CardEnumFiles(dir, fl)
  if not flags_zero(fl) then return E.SCARD_E_INVALID_PARAMETER end
  dir = dir and dir:lower() or ""
  if dir == "" then return E.SCARD_S_SUCCESS, { "cardid", "cardapps", "cardcf" } end
  if dir == "mscp" then
    local names = { "cmapfile" }
    local list = containers()
    for i = 1, cardmod.state.ncontainers or 0 do
      -- hexadecimal, as reads and writes parse the index
      if list[i] and list[i].cert then
        names[#names + 1] = format("ksc%02x", i - 1)
        names[#names + 1] = format("kxc%02x", i - 1)
      end
    end
    return E.SCARD_S_SUCCESS, names
  end
  return E.SCARD_E_DIR_NOT_FOUND
end

function cardmod.CardGetFileInfo(dir, file)
  local rv, data = cardmod.CardReadFile(dir, file, 0)
  if rv ~= E.SCARD_S_SUCCESS then return rv end
  return E.SCARD_S_SUCCESS, #data, 1
end

function cardmod.CardDeleteContainer(index)
  local state = cardmod.state
  local c = containers()[index + 1]
  if not c or index >= (state.ncontainers or 0) then return E.SCARD_E_NO_KEY_CONTAINER end
  if state.userType ~= CKU.USER then return E.SCARD_W_SECURITY_VIOLATION end
  if c.deleted then return E.SCARD_E_NO_KEY_CONTAINER end
  if c.dummy then return E.SCARD_S_SUCCESS end
  local mode = cfg_key("cspdeletecontainer")
  if mode ~= "true" then
    if cardmod._chk_rdr(state.slot and state.slot.reader_name) or mode == "simulate" then
      state.time = state.time + 200
      return E.SCARD_S_SUCCESS
    end
    return E.SCARD_E_UNSUPPORTED_FEATURE
  end
  if not pinpad_ok() then return E.SCARD_W_WRONG_CHV end
  if not c.fake then cardmod._delete_by_id(token(), c.id) end
  state.time = state.time + 200
  return E.SCARD_S_SUCCESS
end

-- ---- PINs -------------------------------------------------------------------------------

local USERS = { user = CKU.USER, admin = CKU.SO }
local PIN_IDS = { [1] = CKU.USER, [2] = CKU.SO, [3] = CKU.CONTEXT_SPECIFIC }

local function tries_left(user)
  local ok, info = pcall(function() return token():get_info() end)
  if not ok or type(info) ~= "table" then return nil end
  if user == CKU.SO then return tonumber(info.pukRetry) end
  return tonumber(info.pinRetry)
end

local function blocked_message()
  local state = cardmod.state
  if state.request_plugin_valid and cfg_key("cspalertblockedpin") == "true" and w32.show_message then
    pcall(w32.show_message, cardmod.msg.PinLocked2)
  end
end

-- A placeholder login on a PIN-pad card: the card is not touched.
local function placeholder_login(user, keep_state)
  local state = cardmod.state
  if state.protected_auth_path == 0 then
    out("cardmod.CardAuthenticatePin(): dummy pinpad login already done, protected_auth_path=", 0)
    return E.SCARD_S_SUCCESS
  end
  state.protected_auth_path = 1
  if not keep_state then state.userType, state.pin = user, nil end
  return E.SCARD_S_SUCCESS
end

local function max_pin_len()
  local ok, info = pcall(function() return token():get_info() end)
  if ok and type(info) == "table" then return tonumber(info.ulMaxPinLen) end
  return nil
end

function cardmod.CardAuthenticatePin(user_id, pin)
  local state = cardmod.state
  local user = USERS[user_id]
  if not user then return E.SCARD_E_INVALID_PARAMETER end
  out("cardmod.CardAuthenticatePin(): user=", user_id, "pin length=", #(pin or ""))
  if state.protected_auth_path and placeholder_pins()[pin or ""] then return placeholder_login(user) end
  local maxlen = max_pin_len()
  if maxlen and maxlen > 0 and #pin > maxlen then return E.SCARD_W_WRONG_CHV end
  local rv = token():verify_pin(pin, user)
  if rv == CKR.OK then
    state.userType, state.pin = user, pin
    return E.SCARD_S_SUCCESS
  end
  if rv == CKR.PIN_LOCKED then
    blocked_message()
    return E.SCARD_W_CHV_BLOCKED
  end
  return E.SCARD_W_WRONG_CHV, tries_left(user)
end

function cardmod.CardAuthenticateEx(pin_id, fl, pin)
  local state = cardmod.state
  if fl and (fl[cardmod.CARD_AUTHENTICATE_GENERATE_SESSION_PIN] or fl[cardmod.CARD_AUTHENTICATE_SESSION_PIN]) then
    return E.SCARD_E_UNSUPPORTED_FEATURE
  end
  if fl and (fl - cardmod.CARD_PIN_SILENT_CONTEXT).asnumber ~= 0 then return E.SCARD_E_INVALID_PARAMETER end
  if pin == nil and not state.protected_auth_path then return E.SCARD_E_INVALID_PARAMETER end
  local user = PIN_IDS[pin_id]
  if not user then return E.SCARD_E_INVALID_PARAMETER end
  local ctx_specific = user == CKU.CONTEXT_SPECIFIC
  if state.protected_auth_path and placeholder_pins()[pin or ""] then return placeholder_login(user, ctx_specific) end
  local rv = token():verify_pin(pin, user)
  if rv == CKR.OK then
    if not ctx_specific then state.userType, state.pin = user, pin end
    return E.SCARD_S_SUCCESS
  end
  if rv == CKR.PIN_INCORRECT then return E.SCARD_W_WRONG_CHV, nil, tries_left(user) end
  if rv == CKR.PIN_LOCKED then
    blocked_message()
    return E.SCARD_W_CHV_BLOCKED
  end
  return E.SCARD_E_UNEXPECTED
end

function cardmod.CardChangeAuthenticator(user_id, current, new, retry_count, fl)
  local state = cardmod.state
  local user = USERS[user_id]
  if not user then return E.SCARD_E_INVALID_PARAMETER end
  local mode = type(fl) == "userdata" and fl.asnumber or tonumber(fl)
  if mode ~= 2 then return E.SCARD_E_INVALID_PARAMETER end
  local maxlen = max_pin_len()
  if maxlen and maxlen > 0 and #current > maxlen then
    out("cardmod.CardChangeAuthenticator(): currentAuthenticator too long")
    return E.SCARD_W_WRONG_CHV
  end
  if maxlen and maxlen > 0 and #new > maxlen then
    out("cardmod.CardChangeAuthenticator(): newAuthenticator too long")
    return E.SCARD_E_INVALID_PARAMETER
  end
  local tok = token()
  -- the identified user's PIN, not whoever is logged in now
  local rv = tok:verify_pin(current, user)
  if rv == CKR.OK then rv = tok:change_pin(current, new) end
  if rv == CKR.OK then
    state.userType, state.pin = user, new
    return E.SCARD_S_SUCCESS
  end
  if rv == CKR.PIN_INCORRECT then return E.SCARD_W_WRONG_CHV, tries_left(user) end
  if rv == CKR.PIN_LEN_RANGE or rv == CKR.PIN_INVALID then
    out("cardmod.CardChangeAuthenticator(): newAuthenticator has invalid value")
    return E.SCARD_E_INVALID_PARAMETER
  end
  if rv == CKR.PIN_LOCKED then return E.SCARD_W_CHV_BLOCKED end
  return E.SCARD_W_WRONG_CHV
end

local function deauthenticate()
  local state = cardmod.state
  if state.protected_auth_path ~= false and state.protected_auth_path ~= nil then
    out("cardmod.CardDeauthenticate(): nothing to do: protected_auth_path=", tostring(state.protected_auth_path))
    return E.SCARD_S_SUCCESS
  end
  pcall(function() token():unverify_pin() end)
  state.userType, state.pin = nil, nil
  return E.SCARD_S_SUCCESS
end

function cardmod.CardDeauthenticate() return deauthenticate() end

function cardmod.CardDeauthenticateEx(pin_set)
  if pin_set ~= 255 and (pin_set < 0 or pin_set > 0x0F) then return E.SCARD_E_INVALID_PARAMETER end
  return deauthenticate()
end

-- ---- keys -------------------------------------------------------------------------------

function cardmod.CardQueryKeySizes(key_spec, fl)
  if not flags_zero(fl) then return E.SCARD_E_INVALID_PARAMETER end
  if type(key_spec) ~= "number" or key_spec > 8 then return E.SCARD_E_UNSUPPORTED_FEATURE end
  local mech, min, max, inc
  if key_spec == 1 or key_spec == 2 then
    mech, min, max, inc = CKM.RSA_PKCS_KEY_PAIR_GEN, 1024, 1024, nil
  else
    mech, min, max, inc = CKM.EC_KEY_PAIR_GEN, 256, 521, 128
  end
  local ok, mechs = pcall(function() return token():get_mechanisms() end)
  local m = ok and type(mechs) == "table" and mechs[mech] or nil
  if type(m) == "table" then
    min, max = tonumber(m.ulMinKeySize) or min, tonumber(m.ulMaxKeySize) or max
    if inc == nil then inc = max - min end
    if inc > 1024 then inc = 1024 end
  end
  out(format("cardmod.CardQueryKeySizes(): MinimumBitlen=%d, MaximumBitlen=%d, IncrementalBitlen=%d", min, max, inc or 0))
  return E.SCARD_S_SUCCESS, min, max, inc or 0
end

local function der_octet(s)
  local n = #s
  if n < 128 then return "\4" .. char(n) .. s end
  if n < 256 then return "\4\129" .. char(n) .. s end
  return "\4\130" .. char(floor(n / 256), n % 256) .. s
end

-- DER OBJECT IDENTIFIER of a dotted text.
local function der_oid(text)
  local arcs = {}
  for a in text:gmatch("%d+") do arcs[#arcs + 1] = tonumber(a) end
  local body = { char(40 * arcs[1] + arcs[2]) }
  for i = 3, #arcs do
    local v, t = arcs[i], {}
    t[1] = char(v % 128)
    v = floor(v / 128)
    while v > 0 do
      table.insert(t, 1, char(128 + v % 128))
      v = floor(v / 128)
    end
    body[#body + 1] = concat(t)
  end
  local b = concat(body)
  return "\6" .. char(#b) .. b
end

local function new_identifier()
  local rnd = sm.gen_random(8)
  return rnd, utility.asciify(rnd)
end

local function writable(tok)
  return class_method(tok, "create_object") and class_method(tok, "generate_key_pair")
    and class_method(tok, "set_attribute_value")
end

local function used_ids()
  local used = {}
  for i = 1, cardmod.state.ncontainers or 0 do
    local c = containers()[i]
    if c and c.id then used[c.id] = true end
  end
  return used
end

local function prepare_container(index, rsa, key_spec)
  local state, tok = cardmod.state, token()
  if not writable(tok) then
    out("cardmod.initialize(): token not writable!")
    return E.SCARD_E_UNSUPPORTED_FEATURE
  end
  local n = state.ncontainers or 0
  local c = containers()[index + 1]
  if index >= n then c = nil end
  if not c and index ~= n then
    out("cardmod.CardCreateContainer(): the container specified isn't the first free")
    return E.SCARD_E_NO_KEY_CONTAINER
  end
  if c and not c.dummy and not c.deleted then pcall(cardmod._delete_by_id, tok, c.id) end
  local id, label = new_identifier()
  local name = label
  local no_decrypt = false
  if c then
    id = c.name or "unnamed_id"
    label, name = c.name or "unnamed", c.name or "unnamed"
  elseif rsa and key_spec == 2 and class_method(tok, "get_special_ids") then
    local used = used_ids()
    for _, sid in ipairs(tok:get_special_ids() or {}) do
      if not used[sid] then
        id, label, name, no_decrypt = sid, sid, sid, true
        break
      end
    end
  end
  return E.SCARD_S_SUCCESS, { id = id, label = label, name = name, no_decrypt = no_decrypt }
end

local function store_container(index, rec)
  local state = cardmod.state
  rec.created = true
  containers()[index + 1] = rec
  if index + 1 > (state.ncontainers or 0) then state.ncontainers = index + 1 end
  return E.SCARD_S_SUCCESS
end

function cardmod.CardCreateContainerRSA(index, fl, key_spec, key_size, key)
  local tok = token()
  if key_size < 1024 then key_size = 1024 end
  local rv, p = prepare_container(index, true, key_spec)
  if rv ~= E.SCARD_S_SUCCESS then return rv end
  local priv = { [CKA.CLASS] = eCK.ULONG(CKO.PRIVATE_KEY), [CKA.TOKEN] = TRUE, [CKA.PRIVATE] = TRUE,
    [CKA.DECRYPT] = p.no_decrypt and FALSE or TRUE, [CKA.SIGN] = TRUE, [CKA.MODIFIABLE] = TRUE,
    [CKA.LABEL] = p.label or ("CSP priv Key " .. index), [CKA.ID] = p.id }
  local pub = { [CKA.CLASS] = eCK.ULONG(CKO.PUBLIC_KEY), [CKA.TOKEN] = TRUE, [CKA.PRIVATE] = FALSE,
    [CKA.ENCRYPT] = TRUE, [CKA.VERIFY] = TRUE, [CKA.MODIFIABLE] = TRUE,
    [CKA.LABEL] = p.label or ("CSP pub Key " .. index), [CKA.ID] = p.id }
  local modulus, pubexp
  if key then
    priv[CKA.KEY_TYPE], pub[CKA.KEY_TYPE] = eCK.ULONG(CKK.RSA), eCK.ULONG(CKK.RSA)
    priv[CKA.MODULUS], priv[CKA.PUBLIC_EXPONENT] = key.modulus, key.publicExponent
    priv[CKA.PRIVATE_EXPONENT], priv[CKA.PRIME_1], priv[CKA.PRIME_2] = key.privateExponent, key.prime1, key.prime2
    priv[CKA.EXPONENT_1], priv[CKA.EXPONENT_2], priv[CKA.COEFFICIENT] = key.exponent1, key.exponent2, key.coefficient
    pub[CKA.MODULUS], pub[CKA.PUBLIC_EXPONENT] = key.modulus, key.publicExponent
    w32.broadcast_message("WM_VELMOR_MW_ACTIVITY_IMPORT_START")
    local r1, hpriv = tok:create_object(priv)
    w32.broadcast_message("WM_VELMOR_MW_ACTIVITY_IMPORT_END")
    if r1 ~= CKR.OK then return E.SCARD_E_UNSUPPORTED_FEATURE end
    local r2 = tok:create_object(pub)
    if r2 ~= CKR.OK then
      pcall(tok.destroy_object, tok, hpriv)
      return E.SCARD_E_UNSUPPORTED_FEATURE
    end
    modulus, pubexp = key.modulus, key.publicExponent
  else
    pub[CKA.MODULUS_BITS] = eCK.ULONG(key_size)
    w32.broadcast_message("WM_VELMOR_MW_ACTIVITY_GENERATE_START")
    local r, _, hpriv = tok:generate_key_pair({ mechanism = CKM.RSA_PKCS_KEY_PAIR_GEN, parameter = "" }, pub, priv)
    w32.broadcast_message("WM_VELMOR_MW_ACTIVITY_GENERATE_END")
    if r ~= CKR.OK then return E.SCARD_E_UNEXPECTED end
    modulus = attr(tok, hpriv, CKA.MODULUS)
    pubexp = attr(tok, hpriv, CKA.PUBLIC_EXPONENT)
    if pubexp == nil or pubexp == "" then pubexp = "\1\0\1" end
  end
  return store_container(index, { id = p.id, name = p.name, modulus = modulus, pubexp = pubexp })
end

function cardmod.CardCreateContainerECDSA(index, fl, key_spec, key_size, key)
  local tok = token()
  if key_spec == 0 then
    out("cardmod.CardCreateContainerECDSA(): invalid ECC keySpec type")
    return E.SCARD_E_UNSUPPORTED_FEATURE
  end
  local ecdh = require "ecdhlib"
  local curve = ecdh.get_curve(cardmod.ec_at_to_curve_names[key_spec])
  if not curve then return E.SCARD_E_UNSUPPORTED_FEATURE end
  local ks = curve.keysize
  if key and (type(key.ecPoint) ~= "string" or #key.ecPoint ~= 2 * ks or type(key.ecValue) ~= "string"
      or #key.ecValue ~= ks) then
    return E.SCARD_E_INVALID_PARAMETER
  end
  local rv, p = prepare_container(index, false, key_spec)
  if rv ~= E.SCARD_S_SUCCESS then return rv end
  local params = der_oid(curve.asciiOid)
  local priv = { [CKA.CLASS] = eCK.ULONG(CKO.PRIVATE_KEY), [CKA.TOKEN] = TRUE, [CKA.PRIVATE] = TRUE,
    [CKA.DECRYPT] = FALSE, [CKA.SIGN] = TRUE, [CKA.MODIFIABLE] = TRUE,
    [CKA.LABEL] = p.label or ("CSP priv EC Key " .. index), [CKA.ID] = p.id, [CKA.EC_PARAMS] = params }
  local pub = { [CKA.CLASS] = eCK.ULONG(CKO.PUBLIC_KEY), [CKA.TOKEN] = TRUE, [CKA.PRIVATE] = FALSE,
    [CKA.ENCRYPT] = FALSE, [CKA.VERIFY] = TRUE, [CKA.MODIFIABLE] = TRUE,
    [CKA.LABEL] = p.label or ("CSP pub EC Key " .. index), [CKA.ID] = p.id, [CKA.EC_PARAMS] = params }
  local point
  if key then
    local ptder = der_octet("\4" .. key.ecPoint)
    priv[CKA.KEY_TYPE], pub[CKA.KEY_TYPE] = eCK.ULONG(CKK.ECDSA), eCK.ULONG(CKK.ECDSA)
    priv[CKA.VALUE], priv[CKA.EC_POINT], pub[CKA.EC_POINT] = key.ecValue, ptder, ptder
    w32.broadcast_message("WM_VELMOR_MW_ACTIVITY_IMPORT_START")
    local r1, hpriv = tok:create_object(priv)
    w32.broadcast_message("WM_VELMOR_MW_ACTIVITY_IMPORT_END")
    if r1 ~= CKR.OK then return E.SCARD_E_UNSUPPORTED_FEATURE end
    if tok:create_object(pub) ~= CKR.OK then
      pcall(tok.destroy_object, tok, hpriv)
      return E.SCARD_E_UNSUPPORTED_FEATURE
    end
    point = key.ecPoint
  else
    w32.broadcast_message("WM_VELMOR_MW_ACTIVITY_GENERATE_START")
    local r, _, hpriv = tok:generate_key_pair({ mechanism = CKM.EC_KEY_PAIR_GEN, parameter = "" }, pub, priv)
    w32.broadcast_message("WM_VELMOR_MW_ACTIVITY_GENERATE_END")
    if r ~= CKR.OK then return E.SCARD_E_UNEXPECTED end
    point = (octet_content(attr(tok, hpriv, CKA.EC_POINT)) or ""):sub(2)
  end
  return store_container(index, { id = p.id, name = p.name, eccpoint = point })
end

function cardmod.CardCreateContainer(index, fl, key_spec, key_size, key)
  local state = cardmod.state
  if state.userType ~= CKU.USER then
    out("cardmod.CardCreateContainer(): user not logged in")
    return E.SCARD_W_SECURITY_VIOLATION
  end
  if type(key_spec) ~= "number" or key_spec > 8 then return E.SCARD_E_INVALID_PARAMETER end
  if not pinpad_ok() then return E.SCARD_W_WRONG_CHV end
  if key_spec == 1 or key_spec == 2 then return cardmod.CardCreateContainerRSA(index, fl, key_spec, key_size, key) end
  return cardmod.CardCreateContainerECDSA(index, fl, key_spec, key_size, key)
end

function cardmod.CardGetContainerInfo(index, fl)
  if not flags_zero(fl) then return E.SCARD_E_INVALID_PARAMETER end
  local c = containers()[index + 1]
  if not c or index >= (cardmod.state.ncontainers or 0) or c.deleted then return E.SCARD_E_NO_KEY_CONTAINER end
  if c.eccpoint and c.eccpoint ~= "" then return E.SCARD_S_SUCCESS, nil, nil, c.eccpoint end
  if c.modulus and c.pubexp then return E.SCARD_S_SUCCESS, c.modulus, c.pubexp, nil end
  return E.SCARD_E_NO_KEY_CONTAINER
end

local function private_key_of(c)
  return cardmod._find_by_id(token(), c.id, CKO.PRIVATE_KEY, nil, nil, true)[1]
end

local function may_replay(tok, h)
  if cfg_key("csppinreplay") == "true" then return true end
  return attr(tok, h, CKA.ALWAYS_AUTHENTICATE) ~= TRUE
end

function cardmod.SignData(index, data, key_spec, signing_flags, hash_alg)
  local state, tok = cardmod.state, token()
  if type(key_spec) ~= "number" or key_spec > 8 then return E.SCARD_E_INVALID_PARAMETER end
  local c = containers()[index + 1]
  if not c or index >= (state.ncontainers or 0) then return E.SCARD_E_NO_KEY_CONTAINER end
  if state.userType ~= CKU.USER then return E.SCARD_W_SECURITY_VIOLATION end
  if not pinpad_ok() then return E.SCARD_W_WRONG_CHV end
  local h = private_key_of(c)
  if not h then return E.SCARD_E_NO_KEY_CONTAINER end
  local kt = ulong_of(attr(tok, h, CKA.KEY_TYPE))
  local nohash = type(signing_flags) == "userdata" and signing_flags[CRYPT_NOHASHOID]
  local mech
  if kt == CKK.ECDSA then
    mech = CKM.ECDSA
  elseif kt == CKK.RSA then
    mech = CKM.RSA_PKCS
    local k = #(c.modulus or attr(tok, h, CKA.MODULUS) or "")
    if #data == k then
      -- a block the host padded itself (PSS among them): the raw operation
      mech = CKM.RSA_X_509
    elseif nohash and #data < k then
      out("cardmod.SignData(): CRYPT_NOHASHOID was set, try  signing raw buffer!")
      data = "\0\1" .. rep("\255", k - 3 - #data) .. "\0" .. data
      mech = CKM.RSA_X_509
    end
  else
    return E.SCARD_E_UNEXPECTED
  end
  local function sign() return tok:sign_buffer(h, { mechanism = mech, parameter = "" }, data, 1024) end
  local rv, sig = sign()
  if rv == CKR.USER_NOT_LOGGED_IN and state.pin and may_replay(tok, h) then
    if tok:verify_pin(state.pin, CKU.CONTEXT_SPECIFIC) == CKR.OK then rv, sig = sign() end
  end
  if rv ~= CKR.OK then
    out("cardmod.SignData(): sign_buffer failed: rv=", rv)
    return E.SCARD_E_UNEXPECTED
  end
  return E.SCARD_S_SUCCESS, sig
end

function cardmod.RSADecrypt(index, data, key_spec)
  local state, tok = cardmod.state, token()
  local c = containers()[index + 1]
  if not c or index >= (state.ncontainers or 0) then return E.SCARD_E_NO_KEY_CONTAINER end
  if state.userType ~= CKU.USER then return E.SCARD_W_SECURITY_VIOLATION end
  if not pinpad_ok() then return E.SCARD_W_WRONG_CHV end
  if cardmod.read_only and key_spec == 2 then return E.SCARD_E_INVALID_PARAMETER end
  if key_spec ~= 1 and key_spec ~= 2 then return E.SCARD_E_INVALID_PARAMETER end
  local h = private_key_of(c)
  if not h then return E.SCARD_E_NO_KEY_CONTAINER end
  local rv, plain = tok:decrypt_buffer(h, { mechanism = CKM.RSA_PKCS, parameter = "" }, data, 1024)
  if rv ~= CKR.OK or type(plain) ~= "string" then return E.SCARD_E_UNEXPECTED end
  local k = #(c.modulus or "")
  if k == 0 then k = #data end
  -- a plaintext that leaves no room for the padding is no PKCS #1 plaintext
  if #plain > k - 11 then return E.SCARD_E_UNEXPECTED end
  return E.SCARD_S_SUCCESS, "\0\2" .. rep("\255", k - 3 - #plain) .. "\0" .. plain
end

return cardmod
