--- Card detection for the PC/SC slot driver: the probe chain that names a card's file
-- system, its per-reader cache, the restriction by the cfg key `tokens` and the class
-- choice of the placeholder switch.
--
-- `install(s, registry)` adds to the slot driver table `s` the functions the slot
-- driver calls (`_choose_token_class`, `_configure_tokens`) and those other code uses
-- (`_detect_fs`, `_detect_fs_cached`, `_file_exist`, `files_detect_table`), and gives it
-- the registry's active driver map and mask. The registry (`tokens_table`) installs it
-- into `slot-pcsc`; tests install it into a table of their own.
--
-- Probes run only while their class is active in `s._active_tokens_mask`; a probe that
-- needs the card class of a family whose module is not registered stays inert. A class
-- choice row whose class has no driver in `s.token_types` is inert too, so a card of a
-- family without a driver ends unsupported.
local util = require "utility"
local card_error = require "card_error"
local hex = require "hex"

local bin, log = bin, log
local error, ipairs, pairs, pcall, rawget, rawset, require, select, tostring, type =
  error, ipairs, pairs, pcall, rawget, rawset, require, select, tostring, type
local string_format, table_concat, table_sort = string.format, table.concat, table.sort
local loaded = package.loaded
local tohex, fromhex = hex.hexify, hex.hexf

local M = {}

local SW_OK = "\144\0"
local SW_NOT_FOUND = "\106\130"

local function out(...) log.output(...) end

-- Class identifiers (own bit plus 0x400).
local C = {
  pinpad = 0x401, oberthur = 0x402, gemalto = 0x404, athena = 0x408, gemalto_classic = 0x410,
  aet = 0x420, cmd = 0x440, cns_only = 0x480, p11wrap = 0x500, it_telecom = 0xC00,
  cardos44 = 0x1400, cmg = 0x2400, iasecc = 0x4400, inside = 0x8400, cns_full = 0x10400,
  cns_incard = 0x20400, eida = 0x40400, dni_peru = 0x80400, piv = 0x100400,
  quilvane = 0x200400, arjo = 0x400400, cie3 = 0x800400, siae = 0x1000400,
  nxpias = 0x2000400, nxpcdlite = 0x4000400, idacosmox = 0x8000400, acxcns = 0x10000400,
}
M.classes = C

M.files_detect_table = {
  { files = { "3F0010001003", "3F0014008100" }, name = "cns_incard" },
  { files = { "3F0010001003", "3F0014009002" }, name = "cns_oberthur" },
  { files = { "3F0010001010", "3F0014009002" }, name = "cns_oberthur_postecom" },
  { files = { "3F0010001003", "3F0014007100" }, name = "cns_athena" },
  { files = { "3F008100" }, name = "ds_incard" },
  { files = { "3F007F00" }, name = "ds_incard" },
  { files = { "3F0010001003", "3F002FFF" }, name = "cns_incard" },
  { files = { "3F002FFF" }, name = "cns_incard" },
  { files = { "3F0014008100" }, name = "ds_incard" },
  { files = { "3F0010001003", "3F0014009101" }, name = "cns_gemalto" },
  { files = { "3F0010001003" }, name = "cns" },
}

local function set(list)
  local r = {}
  for _, v in ipairs(list) do r[v] = true end
  return r
end

local ATR = {
  acxcns = set { "3BFF1800FF8131FE4D006B0404B85B01F101434E531031809D", "3B8580018073C821100E" },
  nxpias = set { "3BDF18FF8191FE1FC30031B8640C01ECC173940180829000B3",
                 "3BDC18FF8191FE1FC38073C821136605036351000250",
                 "3BDC18FF8091FE1FC38073C8211366010B0352000539" },
  nxpcdlite = set { "3BFF9400008131FE45006B150C0302010101434E53103180ED",
                    "3BFF1800008131FE45006B150C0302010101434E5310318061",
                    "3BFF1800008131FE45006B150C03020101015158561031800D" },
  idacosmox = set { "3BDF96008131FE4580738421E0574D44415F415350810176",
                    "3BDF96008131FE4580738421E0574D44415F415350810F78",
                    "3B8F800180738421E0574D44415F41535081003B",
                    "3BDF96FF8131FE4580738421E0574D44415F415350810F87" },
  inside = set { "3B9F11108076656C6D6F7220312E303020202020", "3B9F1110805661756C74494320343035312E3030" },
  siae = set { "3BFB1100FF81318055006802001010534941450004" },
  oberthur_v2_first = "3BFF1800008131FE45006B05052000012101434E5310318079",
  iasecc_part = fromhex("008131FE4580F9A000000077010800079000"),
}

local APDU = {
  oberthur_v1 = "00A4040010A0000000770103000610000000000002",
  oberthur_v2 = "00A4040010A000000077010800071000FE00000900",
  quilvane_data = "00CA010000", quilvane_mf = "00A40800043F00501100", quilvane_ef = "00A4020002000100",
  cardos_app = "00A404000405040200", cardos_ef = "00A40900020001",
  vexon = "00A4040009A00000009501004D00", vexon_legacy = "00A404000CA00000009501004D00000001",
  piv = "00A404000BA00000030800001000010000",
  dni_app = "00A4040010A0000000770100700A1000F100000100",
  arjo = "00A404000CA000000063504B43532D313500",
  cie3_app = "00A4040C0DA000000030800000000981600100", cie3_read = "00B09C0000",
}

-- ---- helpers -------------------------------------------------------------------------

local function is_active(s, id)
  local mask = s._active_tokens_mask
  return mask ~= nil and mask[bin.flags(id)] == true
end

-- A card class of a registered module (optionally a field of it); nil when the module is
-- not part of this build, so the probe that needs it stays inert.
local function card_class(module, field)
  if loaded[module] == nil then return nil end
  local m = require(module)
  if field ~= nil and type(m) == "table" then m = m[field] end
  if type(m) ~= "table" or type(m.new) ~= "function" then return nil end
  return m
end

local function atr_of(hcard)
  local ok, st = pcall(hcard.status, hcard)
  if ok and type(st) == "table" and type(st.atr) == "string" and st.atr ~= "" then return st.atr end
  return nil
end

-- Runs fn inside a card transaction of the raw handle; the transaction ends on every
-- path and an error of fn is raised again after it.
local function in_raw_transaction(hcard, fn)
  hcard:begintransaction()
  local ok, res = pcall(fn)
  local eok, eerr = pcall(hcard.endtransaction, hcard)
  if not ok then error(res, 0) end
  if not eok then error(eerr, 0) end
  return res
end

-- The same through a card class over the handle (its own, possibly deferred, transaction).
local function in_class_transaction(class, hcard, fn)
  local card = class.new(hcard)
  card:begin_transaction()
  local ok, res = pcall(fn, card)
  local eok, eerr = pcall(card.end_transaction, card)
  if not ok then error(res, 0) end
  if not eok then error(eerr, 0) end
  return res
end

-- A probe whose errors are logged and count as failure.
local function protected(what, fn, ...)
  local ok, res = pcall(fn, ...)
  if ok then return res end
  out("--LUA: _detect_fs(): " .. what .. " error:", tostring(res))
  return nil
end

-- One command; the data and the status word. PC/SC failures are card errors.
local function exchange(sender, hex)
  local resp, code = sender:transmit(fromhex(hex))
  if type(resp) ~= "string" then card_error.raise("transmit error: " .. tostring(code)) end
  if #resp < 2 then card_error.raise("transmit error: response without status word") end
  return resp:sub(1, -3), resp:sub(-2)
end

local function expect_ok(sender, hex, what)
  local data, sw = exchange(sender, hex)
  if sw ~= SW_OK then card_error.raise(what .. " error", sw) end
  return data
end

--- 1 when selecting the path succeeds, 0 when it raises.
function M._file_exist(card, file_path)
  local ok, err = pcall(card.select, card, file_path)
  if ok then return 1 end
  out("--LUA: _file_exist() error:", tostring(err))
  return 0
end

-- ---- probes --------------------------------------------------------------------------
-- Each probe: {class, run(s, hcard, atr)} -> name or nil. `atr` is nil when the status
-- query failed; ATR probes are then skipped.

local function cns_class() return card_class("CnsSmartcard") end

local function probe_atr_class(atrs, name, module, field, steps)
  return function(_, hcard, atr)
    if not atr or not atrs[tohex(atr)] then return nil end
    if not steps then return name end
    local class = card_class(module, field)
    if not class then return nil end
    return protected(name, in_class_transaction, class, hcard, function(card)
      for _, step in ipairs(steps) do card[step](card) end
      return name
    end)
  end
end

local function probe_class(name, module, field, steps, check)
  return function(s, hcard)
    local class = card_class(module, field)
    if not class then return nil end
    return protected(name, in_class_transaction, class, hcard, function(card)
      for _, step in ipairs(steps) do card[step](card) end
      if check then check(s, card) end
      return name
    end)
  end
end

local function select_fids(fids)
  return function(s, card)
    for _, fid in ipairs(fids) do card:select(fromhex(fid)) end
  end
end

local function select_paths(paths)
  return function(_, hcard)
    local class = cns_class()
    if not class then return nil end
    return protected(paths.name, in_class_transaction, class, hcard, function(card)
      for _, p in ipairs(paths) do card:select(fromhex(p)) end
      return paths.name
    end)
  end
end

local function probe_oberthur(s, hcard, atr)
  local class = cns_class()
  if not class then return nil end
  return in_class_transaction(class, hcard, function(card)
    local first, second = APDU.oberthur_v1, APDU.oberthur_v2
    if atr and tohex(atr) == ATR.oberthur_v2_first then
      out("--LUA: _detect_fs(): oberthur detect order v2 -> v1")
      first, second = second, first
    else
      out("--LUA: _detect_fs(): oberthur detect order v1 -> v2")
    end
    local ok, _, sw = pcall(exchange, card, first)
    if not ok or sw ~= SW_OK then pcall(exchange, card, second) end
    local found, err = pcall(card.select, card, fromhex("3F0014009002"))
    if not found then
      out("--LUA: _detect_fs(): oberthur detect error:", tostring(err))
      return nil
    end
    if M._file_exist(card, fromhex("3F0010001003")) == 1 then return "cns_oberthur" end
    if M._file_exist(card, fromhex("3F0010001010")) == 1 then return "cns_oberthur_postecom" end
    return nil
  end)
end

local function probe_quilvane(s, hcard, atr)
  return protected("quilvane", in_raw_transaction, hcard, function()
    local data, sw = exchange(hcard, APDU.quilvane_data)
    -- the data come from the card: a plain find, and empty data prove nothing
    if sw ~= SW_OK or data == "" or not atr or not atr:find(data, 1, true) then return nil end
    expect_ok(hcard, APDU.quilvane_mf, "quilvane select")
    expect_ok(hcard, APDU.quilvane_ef, "quilvane select")
    return "quilvane"
  end)
end

local function probe_cardos44(s, hcard)
  local class = cns_class()
  if not class then return nil end
  return protected("cardos44", in_class_transaction, class, hcard, function(card)
    local _, sw = exchange(card, APDU.cardos_app)
    if sw ~= SW_OK then return nil end
    _, sw = exchange(card, APDU.cardos_ef)
    if sw ~= SW_OK then return nil end
    return "cardos44"
  end)
end

local function probe_vexon(s, hcard)
  local class = cns_class()
  if not class then return nil end
  out("--LUA: _detect_fs(): probing VEXON CNS generic applet")
  return protected("vexon", in_class_transaction, class, hcard, function(card)
    local _, sw = exchange(card, APDU.vexon)
    if sw == SW_NOT_FOUND then
      out("--LUA: _detect_fs(): probing VEXON CNS legacy applet")
      _, sw = exchange(card, APDU.vexon_legacy)
    end
    if sw == SW_OK then return "cns_incard" end
    return nil
  end)
end

local function probe_raw(name, apdus)
  return function(_, hcard)
    return protected(name, in_raw_transaction, hcard, function()
      for _, hex in ipairs(apdus) do expect_ok(hcard, hex, name) end
      return name
    end)
  end
end

local function probe_dni(s, hcard)
  local class = card_class("DniSmartcard")
  if not class then return nil end
  return in_class_transaction(class, hcard, function(card)
    pcall(exchange, card, APDU.dni_app)
    local ok, err = pcall(card.select, card, fromhex("3F0050153402"))
    if ok then return "dni_peru" end
    out("--LUA: _detect_fs(): DNI Peru detect error:", tostring(err))
    return nil
  end)
end

local function probe_file_table(s, hcard)
  local class = cns_class()
  if not class then return "unknown" end
  local ok, res = pcall(in_class_transaction, class, hcard, function(card)
    local seen = {}
    local function exists(path)
      if seen[path] == nil then
        out("--LUA: _detect_fs(): select not in cache", path)
        seen[path] = M._file_exist(card, fromhex(path)) == 1
      end
      return seen[path]
    end
    for _, row in ipairs(s.files_detect_table or M.files_detect_table) do
      local complete = true
      for _, path in ipairs(row.files) do
        if not exists(path) then complete = false; break end
      end
      if complete then
        out("--LUA: _detect_fs(): detected fs", row.name)
        return row.name
      end
    end
    out("--LUA: _detect_fs(): unknown fs")
    return "unknown"
  end)
  if ok then return res end
  out("--LUA: _detect_fs(): file table error:", tostring(res))
  return "unknown"
end

local function atr_only(atrs, name)
  return function(_, _, atr)
    if atr and atrs[tohex(atr)] then return name end
    return nil
  end
end

local PART1 = {
  { C.acxcns, probe_atr_class(ATR.acxcns, "acxcns", "token-acx-cns", "Smartcard",
                              { "select_aid_CNS", "select_aid_IAS" }) },
  { C.nxpias, atr_only(ATR.nxpias, "nxpias") },
  { C.nxpcdlite, atr_only(ATR.nxpcdlite, "nxpcdlite") },
  { C.idacosmox, probe_atr_class(ATR.idacosmox, "idacosmox", "CosmoXIASSmartCard", nil, { "select_Applet" }) },
}

local PART2 = {
  { C.oberthur, probe_oberthur },
  { C.nxpcdlite, probe_class("nxpcdlite", "NXPChipDocLite", nil, { "select_applet", "select_Generic" }) },
  { C.idacosmox, probe_class("idacosmox", "CosmoXIASSmartCard", nil, { "select_Applet", "select_Generic" }) },
  { C.nxpias, probe_class("nxpias", "NXPIASSmartCard", nil, { "select_Applet" }) },
  { C.quilvane, probe_quilvane, inactive = function(s)
      out("--LUA: _detect_fs(): _etokensf:", tostring(s._active_tokens_mask))
    end },
  { C.aet, probe_class("aet_startcos", "StarCosSKP23Smartcard", nil, { "select_p15" },
                       select_fids { "4601", "4400" }) },
  { C.gemalto_classic, probe_class("gemalto_classic", "GemaltoSmartcard", nil, { "select_p15" },
                                   select_fids { "0001" }) },
  { C.eida, probe_class("eida", "EIDASmartcard", nil, { "select_p15" }, select_fids { "0003" }) },
  { C.cmd, select_paths { "3F0012001400C000", "3F0010001003", name = "cmd_milcard" } },
  { C.cmg, select_paths { "3F0012001F073F01", "3F001400150124002401", "3F0010001003", name = "cmg" } },
  { C.it_telecom, function(_, hcard)
      local class = card_class("token-it-telecom", "ITTelecomSmartcard")
      if not class then return nil end
      return protected("itTelecom detect", in_class_transaction, class, hcard, function(card)
        card:select_aid(true)
        return "it_telecom"
      end)
    end },
  { C.cardos44, probe_cardos44 },
  { C.iasecc, function(_, _, atr)
      if atr and atr:find(ATR.iasecc_part, 1, true) then return "iasecc" end
      return nil
    end },
  { C.inside, atr_only(ATR.inside, "inside") },
  { { C.cns_full, C.cns_incard, C.pinpad }, probe_vexon },
  { C.piv, probe_raw("piv", { APDU.piv }) },
  { C.dni_peru, probe_dni },
  { C.arjo, probe_raw("arjo", { APDU.arjo }) },
  { C.cie3, function(s, hcard)
      out("--LUA: _detect_fs(): detecting token_class_cie3")
      return probe_raw("cie3", { APDU.cie3_app, APDU.cie3_read })(s, hcard)
    end },
  { C.siae, atr_only(ATR.siae, "siae") },
}

local function probe_active(s, class)
  if type(class) ~= "table" then return is_active(s, class) end
  for _, id in ipairs(class) do
    if is_active(s, id) then return true end
  end
  return false
end

local function run_probes(s, list, hcard, atr)
  for _, p in ipairs(list) do
    if probe_active(s, p[1]) then
      local name = p[2](s, hcard, atr)
      if name then return name end
    elseif p.inactive then
      p.inactive(s)
    end
  end
  return nil
end

--- The file-system name of the card behind hcard.
local function detect_fs(s, hcard, cfg)
  local atr = atr_of(hcard)
  out("--LUA: _detect_fs(): detect part 1: cards detected by ATR only")
  local name = run_probes(s, PART1, hcard, atr)
  if name then return name end
  out("--LUA: _detect_fs(): detect part 2: all other cards")
  name = run_probes(s, PART2, hcard, atr)
  if name then return name end
  return probe_file_table(s, hcard)
end

--- detect_fs through the per-reader card cache, where the cache allows it.
local function detect_fs_cached(s, hcard, cfg)
  cfg = cfg or {}
  local path = cfg.qvcachepath or cfg.oqvcachepath or cfg.iqvcachepath
  local ok, st = pcall(hcard.status, hcard)
  local reader = ok and type(st) == "table" and st.reader or nil
  local allowed = false
  if type(reader) == "string" and reader ~= "" then
    allowed = util.cache_verify_unique_reader(cfg.uniquereadernames, reader) == true
  end
  if allowed then
    local cached = util.cache_read(reader, "detect_fsname", nil, path)
    if type(cached) == "string" and cached ~= "" then
      out("--LUA: _detect_fs_cached(): returning cached fsname=" .. cached)
      return cached
    end
  end
  local name = s._detect_fs(hcard, cfg)
  if allowed then util.cache_write(reader, "detect_fsname", name, path) end
  return name
end

-- ---- class choice --------------------------------------------------------------------

local function pinpad_atr(atr)
  return type(atr) == "string" and #atr == 25 and atr:byte(13) == 0x09
end

-- Most choices take one name, which needs no set.
local function named(first, ...)
  if select("#", ...) == 0 then
    return function(name) return name == first end
  end
  local names = set { first, ... }
  return function(name) return names[name] == true end
end

local incard_or_pinpad = function(name, atr)
  return name == "cns_incard" or name == "ds_incard" or (name == "cns" and pinpad_atr(atr))
end

local CHOICE = {
  { C.pinpad, incard_or_pinpad, "token_class_cns_incard_pinpad" },
  { C.cns_full, named("cns_incard", "ds_incard", "cns"), "token_class_cns_full" },
  { C.cns_incard, incard_or_pinpad, "token_class_cns_incard" },
  { C.piv, named "piv", "token_class_piv" },
  { C.quilvane, named "quilvane", "token_class_quilvane" },
  { C.arjo, named "arjo", "token_class_arjo" },
  { C.oberthur, named "cns_oberthur", "token_class_oberthur" },
  { C.iasecc, named "iasecc", "token_class_iasecc" },
  { C.inside, named "inside", "token_class_inside" },
  { C.gemalto, named "cns_gemalto", "token_class_gemalto" },
  { C.athena, named "cns_athena", "token_class_athena" },
  { C.gemalto_classic, named "gemalto_classic", "token_class_gemalto_classic" },
  { C.eida, named "eida", "token_class_eida" },
  { C.aet, named "aet_startcos", "token_class_aet_startcos" },
  { C.cmd, named "cmd_milcard", "token_class_cmd" },
  { C.it_telecom, named "it_telecom", "token_class_it_telecom" },
  { C.cardos44, named "cardos44", "token_class_cardos44" },
  { C.cmg, named "cmg", "token_class_cmg" },
  { C.dni_peru, named "dni_peru", "token_class_dni_peru" },
  { C.cie3, named "cie3", "token_class_cie3" },
  { C.siae, named "siae", "token_class_siae" },
  { C.nxpias, named "nxpias", "token_class_nxpias" },
  { C.nxpcdlite, named "nxpcdlite", "token_class_nxpcdlite" },
  { C.idacosmox, named "idacosmox", "token_class_idacosmox" },
  { C.acxcns, named "acxcns", "token_class_acxcns" },
}
M.choice_table = CHOICE

-- CNS-only mode leaves these names to their own classes when those are active.
local function specific_class_active(s, name)
  return (name == "cns_gemalto" and is_active(s, C.gemalto))
      or ((name == "cns_oberthur" or name == "cns_oberthur_postecom") and is_active(s, C.oberthur))
      or (name == "cns_incard" and (is_active(s, C.cns_incard) or is_active(s, C.cns_full)))
      or (name == "cns_athena" and is_active(s, C.athena))
      or (name == "acxcns" and is_active(s, C.acxcns))
end

local function driver_of(s, id)
  local d = s.token_types and s.token_types[id]
  if type(d) == "table" and type(d.mt) == "table" then return d end
  return nil
end

--- The driver class for a placeholder token: driver module and options for the switch
-- ({class, fsname, no_cfg, end_call, foreign}); nil and {fsname} when none serves it.
local function choose_token_class(s, token, status, cfg)
  local hcard = rawget(token, "hcard")
  local atr = type(status) == "table" and status.atr or nil
  local name
  if is_active(s, C.cns_only) then
    out("--LUA: CNS ONLY mode...")
    name = s._detect_fs(hcard, cfg)
    out("fsname:", name)
    if specific_class_active(s, name) then
      out("--LUA: CNS ONLY mode: specific CNS tokens are enabled, skipping...")
    elseif name:sub(1, 3) == "cns" and driver_of(s, C.cns_only) then
      out("--LUA: CNS ONLY mode: s.dummytoken_mt:__index(): recognized CNS generic token")
      rawset(token, "cns_only", true)
      return driver_of(s, C.cns_only), { class = C.cns_only, fsname = name, no_cfg = true, end_call = false }
    else
      out("--LUA: CNS ONLY mode: s.dummytoken_mt:__index(): CNS ONLY mode: unsupported token")
    end
  end
  local foreign = driver_of(s, C.p11wrap)
  if is_active(s, C.p11wrap) and foreign and s.p11wrap_util then
    out("--LUA: trying P11 tokens...")
    local lib, slot_base = s.p11wrap_util.get_p11(hcard)
    if lib then
      rawset(token, "p11_lib", lib)
      rawset(token, "slotBase", slot_base)
      return foreign, { class = C.p11wrap, foreign = true }
    end
  end
  if name == nil then name = s._detect_fs_cached(hcard, cfg) end
  out("fsname:", name)
  if name == "cns_oberthur_postecom" then
    name = "cns_oberthur"
    out("NEW fsname:", name)
  end
  for _, row in ipairs(CHOICE) do
    local id, matches, label = row[1], row[2], row[3]
    if is_active(s, id) and matches(name, atr) then
      local driver = driver_of(s, id)
      if driver then
        out("--LUA: s.dummytoken_mt:__index(): recognized " .. label .. " token", string_format("0x%X", id))
        if id == C.cns_full then rawset(token, "cns_only", name == "cns") end
        return driver, { class = id, fsname = name }
      end
      out("--LUA: s.dummytoken_mt:__index(): no driver for " .. label, name)
    end
  end
  return nil, { fsname = name }
end

-- ---- restriction by configuration ----------------------------------------------------

local function sorted_ids(map)
  local ids = {}
  for id in pairs(map) do ids[#ids + 1] = id end
  table_sort(ids)
  return ids
end

--- The cfg key `tokens`: only the compiled drivers it names stay active.
local function configure_tokens(s, registry, text)
  if type(text) ~= "string" or text == "" or type(registry.compiled_tokens) ~= "table" then return end
  out("--LUA: slot-pcsc: conf: checking tokens(1):", text)
  local list = util.split(text, ";", true)
  local wanted = set(list)
  out("--LUA: slot-pcsc: conf: tokens(2):", util.repr(list))
  out("--LUA: slot-pcsc: conf: tokens(3):", util.repr(wanted))
  local compiled, disabled, enabled = {}, {}, {}
  if #list > 0 then
    local map, mask = {}, bin.flags(0)
    for _, id in ipairs(sorted_ids(registry.compiled_tokens)) do
      local driver = registry.compiled_tokens[id]
      local label = string_format("%s(0x%X)", tostring(driver.name), id)
      compiled[#compiled + 1] = label
      if wanted[driver.name] then
        out("--LUA: slot-pcsc: conf: enabling token:", label)
        mask = mask + bin.flags(id)
        map[id] = driver
        enabled[#enabled + 1] = label
      else
        disabled[#disabled + 1] = label
      end
    end
    registry.active_tokens, registry.active_tokens_mask = map, mask
    s.token_types, s._active_tokens_mask = map, mask
    s.p11wrap_util = map[C.p11wrap] and map[C.p11wrap].p11_util or nil
  end
  out("--LUA: slot-pcsc: conf: compiled tokens:", table_concat(compiled, ", "))
  out("--LUA: slot-pcsc: conf: disabled tokens:", table_concat(disabled, ", "))
  out("--LUA: slot-pcsc: conf: enabled tokens:", table_concat(enabled, ", "))
end

--- Gives the slot driver table `s` detection, class choice and the registry's classes.
function M.install(s, registry)
  s.files_detect_table = M.files_detect_table
  s.token_types = registry.active_tokens
  s._active_tokens_mask = registry.active_tokens_mask
  local foreign = registry.active_tokens[C.p11wrap]
  s.p11wrap_util = foreign and foreign.p11_util or nil
  s._file_exist = M._file_exist
  s._detect_fs = function(hcard, cfg) return detect_fs(s, hcard, cfg) end
  s._detect_fs_cached = function(hcard, cfg) return detect_fs_cached(s, hcard, cfg) end
  s._choose_token_class = function(token, status, cfg) return choose_token_class(s, token, status, cfg) end
  s._configure_tokens = function(self, text) return configure_tokens(self, registry, text) end
  return s
end

return M
