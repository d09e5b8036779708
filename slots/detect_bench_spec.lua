-- Card detection through the private pcscd: every profile of tests/cards/detect_profiles.py
-- goes into a reader, is named by the probe chain and gets its driver class from the
-- class choice. Run by slots/CMakeLists.txt inside `pcscd_fixture.py run`.
--
-- pcscd notices a card change only at its next look at the reader, but looks at all
-- readers in parallel: cards go in as many at a time as there are readers, and a card
-- already in a reader serves every test that asks for its profile.
local detect = require "slot-pcsc-detect"
local card_error = require "card_error"
local tohex, fromhex = require("hex").hexify, require("hex").hexf

local fixture = assert(os.getenv("TAVO_DETECT_FIXTURE"), "TAVO_DETECT_FIXTURE")
local profiles = assert(os.getenv("TAVO_DETECT_PROFILES"), "TAVO_DETECT_PROFILES")
local n_readers = assert(tonumber(os.getenv("TAVO_BENCH_READERS")), "no bench readers")

local ctx = assert(pcsc.establishcontext())

local function ctl(...)
  local cmd = table.concat({ "/usr/bin/python3", fixture, "ctl", ... }, " ")
  local rc = os.execute(cmd)
  assert(rc == 0 or rc == true, cmd)
end

-- held[i]: the card in reader i, { i, reader, profile, hcard, used }.
local held, clock = {}, 0

-- A fresh card of each profile in its reader ({ [reader index] = profile }), in one change.
local function change(assign)
  local items = {}
  for i, profile in pairs(assign) do
    if held[i] then pcall(held[i].hcard.disconnect, held[i].hcard, 0) end
    items[#items + 1] = i .. "=" .. profiles .. ":" .. profile
    held[i] = { i = i, reader = assert(os.getenv("TAVO_BENCH_READER_" .. i)), profile = profile }
  end
  ctl("place", table.unpack(items))
  for i in pairs(assign) do
    local card = held[i]
    local h, code = ctx:connect(card.reader)
    if not h then h, code = ctx:connect(card.reader, nil, pcsc.PROTOCOL_Tx) end
    card.hcard = assert(h, "connect failed: " .. tostring(code))
    card.used = clock
  end
end

-- Cards of the profiles asked for, in that order: those already in a reader as they are,
-- the others in one change, in the readers used longest ago.
local function place(wanted)
  clock = clock + 1
  local at, taken = {}, {}
  for n, profile in ipairs(wanted) do
    for i, card in pairs(held) do
      if card.profile == profile and not taken[i] then at[n], taken[i] = i, true; break end
    end
  end
  local free = {}
  for i = 0, n_readers - 1 do
    if not taken[i] then free[#free + 1] = i end
  end
  local function last_use(i) return held[i] and held[i].used or -1 end
  table.sort(free, function(a, b) return last_use(a) < last_use(b) or (last_use(a) == last_use(b) and a < b) end)
  local assign = {}
  for n, profile in ipairs(wanted) do
    if not at[n] then
      at[n] = assert(table.remove(free, 1), "more profiles at once than readers")
      assign[at[n]] = profile
    end
  end
  if next(assign) then change(assign) end
  local cards = {}
  for n, i in ipairs(at) do
    held[i].used = clock
    cards[n] = held[i]
  end
  return cards
end

-- A fresh card of `profile` in the reader of `card`.
local function swap(card, profile)
  clock = clock + 1
  change({ [card.i] = profile })
  return held[card.i]
end

local function apdus_sent(card)
  local f = io.open(assert(os.getenv("TAVO_BENCH_APDU_LOG_" .. card.i)))
  if not f then return {} end
  local lines = {}
  for line in f:lines() do lines[#lines + 1] = line end
  f:close()
  return lines
end

-- A driver double per class, the way drivers look to the registry.
local function fake_driver(name) return { name = name, mt = { __index = {} } } end

local ALL = {
  [0x401] = "incardtspinpad", [0x402] = "oberthur", [0x408] = "athena", [0x410] = "gemalto_classic",
  [0x420] = "aet_starcos", [0x440] = "cmd_milcard", [0x480] = "incardts", [0x500] = "p11wrap",
  [0xC00] = "it_telecom", [0x1400] = "cardos44", [0x2400] = "cmg", [0x4400] = "iasecc",
  [0x8400] = "velmor_me", [0x10400] = "incardts", [0x40400] = "eida", [0x80400] = "dni_peru",
  [0x100400] = "piv", [0x200400] = "quilvane", [0x400400] = "arjo", [0x800400] = "cie3",
  [0x1000400] = "siae", [0x2000400] = "nxpias", [0x4000400] = "nxpcdlite",
  [0x8000400] = "idacosmox", [0x10000400] = "acxcns",
}

local function registry(ids)
  local map = {}
  local ts = fake_driver("incardts")
  for id, name in pairs(ids) do map[id] = (name == "incardts") and ts or fake_driver(name) end
  return { active_tokens = map, compiled_tokens = map, active_tokens_mask = bin.flags(0x1FFDFDFB) }
end

local function slot_driver(reg)
  return detect.install({}, reg or registry(ALL))
end

local function choose(s, card, cfg)
  local token = { initialized = false, hcard = card.hcard, slotID = 1, reader_name = card.reader }
  local driver, how = s._choose_token_class(token, card.hcard:status(), cfg or {})
  return driver, how or {}, token
end

-- Test doubles of the card classes whose families have no card class in the build yet:
-- each sends the selections its family's class sends, over the card handle.
local function stub_class(methods)
  local class = {}
  class.__index = class
  function class.new(card) return setmetatable({ card = card }, class) end
  function class:transmit(apdu) return self.card:transmit(apdu) end
  function class:begin_transaction() self.card:begintransaction() end
  function class:end_transaction() self.card:endtransaction() end
  local function send(self, hex)
    local resp = self.card:transmit(fromhex(hex))
    if not resp or resp:sub(-2) ~= "\144\0" then card_error.raise("stub error", resp and resp:sub(-2)) end
  end
  function class:select(fid)
    if #fid == 2 then return send(self, "00A4000C02" .. tohex(fid)) end
    return send(self, "00A4080C" .. string.format("%02X", #fid - 2) .. tohex(fid:sub(3)))
  end
  for name, apdus in pairs(methods) do
    class[name] = function(self) for _, hex in ipairs(apdus) do send(self, hex) end end
  end
  return class
end

local STUBS = {
  StarCosSKP23Smartcard = stub_class { select_p15 = { "00A4040C0CA000000063504B43532D3135" } },
  EIDASmartcard = stub_class { select_p15 = { "00A404000CA000000063504B43532D313500" } },
  CosmoXIASSmartCard = stub_class {
    select_Applet = { "00A4040C0FE828BD080FD2500000044164617000" },
    select_Generic = { "00A4040C0EE828BD080FD25047656E65726963" } },
  NXPIASSmartCard = stub_class { select_Applet = { "00A4040C05A000000000" } },
  NXPChipDocLite = stub_class { select_applet = { "00A4040C05A000000000" } },
}

local function with_stubs(fn)
  for name, class in pairs(STUBS) do package.loaded[name] = class end
  local ok, err = pcall(fn)
  for name in pairs(STUBS) do package.loaded[name] = nil end
  if not ok then error(err, 0) end
end

-- profile, file-system name, class with every driver present, class with only token-ts;
-- `real`: the class of the build's own registry when the family has its driver in it.
local TABLE = {
  { "cns", "cns", 0x480, 0x480 },
  { "cns_pinpad_atr", "cns", 0x480, 0x480 },
  { "incard_legacy_applet", "cns_incard", 0x401, 0x10400, real = 0x401 },
  { "incard_files", "cns_incard", 0x401, 0x10400, real = 0x401 },
  { "ds_incard", "ds_incard", 0x401, 0x10400, real = 0x401 },
  { "oberthur", "cns_oberthur", 0x402, real = 0x402 },
  { "oberthur_postecom", "cns_oberthur", 0x402, real = 0x402 },
  { "cns_athena", "cns_athena", 0x408, real = 0x408 },
  { "cns_gemalto", "cns_gemalto", 0x480, 0x480 },
  { "cmd_milcard", "cmd_milcard", 0x440, real = 0x440 },
  { "cmg", "cmg", 0x2400, real = 0x2400 },
  { "cardos44", "cardos44", 0x1400, real = 0x1400 },
  { "piv", "piv", 0x100400, real = 0x100400 },
  { "piv_maker", "piv", 0x100400, real = 0x100400 },
  { "quilvane", "quilvane", 0x200400 },
  { "quilvane_foreign_data", "unknown" },
  { "arjo", "arjo", 0x400400 },
  { "cie3", "cie3", 0x800400 },
  { "iasecc", "iasecc", 0x4400 },
  { "inside", "inside", 0x8400 },
  { "siae", "siae", 0x1000400, real = 0x1000400 },
  { "nxpias", "nxpias", 0x2000400 },
  { "nxpcdlite", "nxpcdlite", 0x4000400 },
  { "gemalto_classic", "gemalto_classic", 0x410, real = 0x410 },
  { "aet_startcos", "aet_startcos", 0x420 },
  { "eida", "eida", 0x40400 },
  { "it_telecom", "it_telecom", 0xC00, real = 0xC00 },
  { "dni_peru", "dni_peru", 0x80400, real = 0x80400 },
  { "idacosmox", "idacosmox", 0x8000400 },
  { "acxcns", "acxcns", 0x10000400, real = 0x10000400 },
  { "unknown", "unknown" },
}

local function hex(n) return n and string.format("0x%X", n) or "not supported" end

describe("card detection through pcscd", function()
  it("names every profile and gives it the class of its row", function()
    with_stubs(function()
      local all, ts_only = slot_driver(), slot_driver(registry { [0x480] = "incardts", [0x10400] = "incardts" })
      local real = require "tokens_table"
      local s_real = slot_driver(real)
      local real_has_ts = real.active_tokens[0x480] ~= nil
      for first = 1, #TABLE, n_readers do
        local rows, wanted = {}, {}
        for k = first, math.min(first + n_readers - 1, #TABLE) do
          rows[#rows + 1], wanted[#wanted + 1] = TABLE[k], TABLE[k][1]
        end
        for n, card in ipairs(place(wanted)) do
          local profile, fsname, class_all, class_ts = rows[n][1], rows[n][2], rows[n][3], rows[n][4]
          local driver, how = choose(all, card)
          assert.are.same({ profile, fsname, hex(class_all) }, { profile, how.fsname, hex(how.class) })
          if class_all then assert.are.equal(all.token_types[class_all], driver) else assert.is_nil(driver) end
          local _, how_ts = choose(ts_only, card)
          assert.are.same({ profile, fsname, hex(class_ts) }, { profile, how_ts.fsname, hex(how_ts.class) })
          -- the build's own registry: only its drivers serve, other families are not supported
          local _, how_real = choose(s_real, card)
          local expected = rows[n].real or (real_has_ts and class_ts or nil)
          assert.are.same({ profile, fsname, hex(expected) }, { profile, how_real.fsname, hex(how_real.class) })
        end
      end
    end)
  end)

  it("leaves probes inert while their family's card class is not in the build", function()
    for _, card in ipairs(place { "idacosmox" }) do
      local driver, how = choose(slot_driver(), card)
      assert.are.same({ card.profile, "unknown" }, { card.profile, how.fsname })
      assert.is_nil(driver)
    end
  end)

  it("serves a CNS card from the CNS full class when CNS-only mode is off", function()
    local cns, pinpad = table.unpack(place { "cns", "cns_pinpad_atr" })
    local s = slot_driver()
    s._active_tokens_mask = bin.flags(0x1FFDFDFB) - bin.flags(0x80) - bin.flags(0x1)
    local driver, how, token = choose(s, cns)
    assert.are.same({ 0x10400, "cns", true }, { how.class, how.fsname, token.cns_only })
    assert.are.equal(s.token_types[0x10400], driver)
    s._active_tokens_mask = bin.flags(0x1FFDFDFB) - bin.flags(0x80)
    _, how = choose(s, pinpad)
    assert.are.equal(0x401, how.class)
  end)

  it("uses the reader's cached name on the second pass", function()
    local piv = place({ "piv" })[1]
    local s = slot_driver()
    s._active_tokens_mask = bin.flags(0x1FFDFDFB) - bin.flags(0x80)
    local cfg = { uniquereadernames = "", qvcachepath = os.getenv("TAVO_BENCH_DIR") .. "/pivcache" }
    local before = #apdus_sent(piv)
    local _, first = choose(s, piv, cfg)
    local after_first = #apdus_sent(piv)
    local _, second = choose(s, piv, cfg)
    assert.are.same({ "piv", "piv" }, { first.fsname, second.fsname })
    assert.is_true(after_first > before)
    assert.are.equal(after_first, #apdus_sent(piv))
  end)

  it("keeps a cached unknown for the next card of the reader", function()
    local s = slot_driver()
    s._active_tokens_mask = bin.flags(0x1FFDFDFB) - bin.flags(0x80)
    local cfg = { uniquereadernames = "", qvcachepath = os.getenv("TAVO_BENCH_DIR") .. "/unknowncache" }
    local card = place({ "unknown" })[1]
    assert.are.equal("unknown", s._detect_fs_cached(card.hcard, cfg))
    card = swap(card, "piv")
    local before = #apdus_sent(card)
    local driver, how = choose(s, card, cfg)
    assert.are.same({ "unknown", nil }, { how.fsname, driver })
    assert.are.equal(before, #apdus_sent(card))
  end)

  it("restricts the classes by the cfg key tokens", function()
    local oberthur, cns = table.unpack(place { "oberthur", "cns" })
    local s = slot_driver()
    s:_configure_tokens("incardts")
    assert.are.equal("flags(0x00010480)", tostring(s._active_tokens_mask))
    local _, how = choose(s, oberthur)
    assert.are.same({ 0x480, "cns_oberthur" }, { how.class, how.fsname })
    s = slot_driver()
    s:_configure_tokens("piv")
    local before = #apdus_sent(cns)
    local driver, how2 = choose(s, cns)
    assert.are.same({ "cns", nil }, { how2.fsname, driver })
    for i = before + 1, #apdus_sent(cns) do
      local cmd = apdus_sent(cns)[i]:match("^(%x+)")
      assert.is_nil(cmd:find("^00A4040010A00000007701"), "an Oberthur probe ran: " .. cmd)
    end
    s = slot_driver()
    s:_configure_tokens("nosuchdriver")
    assert.are.equal("flags(0x00000000)", tostring(s._active_tokens_mask))
  end)
end)
