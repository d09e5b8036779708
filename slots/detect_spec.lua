-- Card detection and the driver registry in-process, over a card handle double that
-- answers by a function of the command.
local detect = require "slot-pcsc-detect"
local hex = require "hex"

local tohex, fromhex = hex.hexify, hex.hexf

-- A handle whose card answers `answer(hex)` (hex text, or {code = n} for a PC/SC
-- failure); nil answers are 6A82. Counts transactions.
local function handle(answer, atr)
  local h = { sent = {}, began = 0, ended = 0 }
  function h:transmit(apdu)
    local cmd = tohex(apdu)
    self.sent[#self.sent + 1] = cmd
    local r = answer(cmd) or "6A82"
    if type(r) == "table" then return nil, r.code end
    return fromhex(r)
  end
  function h:begintransaction() self.began = self.began + 1 end
  function h:endtransaction() self.ended = self.ended + 1 end
  function h:status() return { state = 6, protocol = 2, atr = fromhex(atr or "3B8101"), reader = "r" } end
  return h
end

local function slot_driver()
  return detect.install({}, { active_tokens = {}, compiled_tokens = {},
                              active_tokens_mask = bin.flags(0x1FFDFDFB) })
end

local function sent(h, prefix)
  for _, cmd in ipairs(h.sent) do
    if cmd:sub(1, #prefix) == prefix then return true end
  end
  return false
end

describe("detection probes", function()
  it("ends the card transaction when the CardOS 4.4 probe meets a PC/SC failure", function()
    local h = handle(function(cmd)
      if cmd == "00A404000405040200" then return { code = -2146435030 } end
    end)
    local s = slot_driver()
    assert.are.equal("unknown", s._detect_fs(h, {}))
    assert.is_true(sent(h, "00A404000405040200"))
    assert.is_true(h.began > 0)
    assert.are.equal(h.began, h.ended)
  end)

  it("takes a GET DATA answer for the quilvane probe only when its data occur in the ATR", function()
    local atr = "3B88800151564C3143415244" -- historical bytes "QVL1CARD"
    local cases = {
      { "51564C31", "quilvane" },     -- "QVL1": in the ATR
      { "58585858", "unknown" },      -- not in the ATR
      { "", "unknown" },              -- empty data prove nothing
      { "2E2A", "unknown" },          -- ".*" is text, not a pattern
    }
    for _, case in ipairs(cases) do
      local h = handle(function(cmd)
        if cmd == "00CA010000" then return case[1] .. "9000" end
        if cmd == "00A40800043F00501100" or cmd == "00A4020002000100" then return "9000" end
      end, atr)
      assert.are.same({ case[1], case[2] }, { case[1], slot_driver()._detect_fs(h, {}) })
      assert.are.equal(h.began, h.ended)
    end
  end)

  it("selects every file of the file table at most once and stops a row at its first missing file", function()
    local h = handle(function(cmd)
      if cmd == "00A408000410001003" or cmd == "00A408000414009101" then return "9000" end
    end)
    local s = slot_driver()
    s._active_tokens_mask = bin.flags(0) -- the file table alone
    assert.are.equal("cns_gemalto", s._detect_fs(h, {}))
    local seen = {}
    for _, cmd in ipairs(h.sent) do
      assert.is_nil(seen[cmd], "selected twice: " .. cmd)
      seen[cmd] = true
    end
    -- rows 1 and 2 stop at 1400 8100 and 1400 9002; row 3 at its first file, 1000 1010
    assert.is_true(seen["00A408000410001010"])
    assert.is_true(seen["00A408000414009002"])
    assert.are.equal(9, #h.sent)
  end)

  it("answers _file_exist with 1 or 0", function()
    -- a card class whose SELECT finds only 3F00 1000
    local card = { select = function(_, path)
      if path ~= fromhex("3F001000") then error("file not found ;sw=6A82", 0) end
    end }
    assert.are.equal(1, detect._file_exist(card, fromhex("3F001000")))
    assert.are.equal(0, detect._file_exist(card, fromhex("3F001400")))
  end)
end)

describe("class choice", function()
  local function with_drivers(ids)
    local s = slot_driver()
    for _, id in ipairs(ids) do s.token_types[id] = { name = "d" .. id, mt = {} } end
    return s
  end

  it("treats the postecom file system as Oberthur and reports unsupported cards", function()
    local s = with_drivers { 0x402 }
    s._detect_fs_cached = function() return "cns_oberthur_postecom" end
    s._active_tokens_mask = bin.flags(0x1FFDFDFB) - bin.flags(0x80)
    local driver, how = s._choose_token_class({ hcard = handle(function() end) }, { atr = "\59" }, {})
    assert.are.same({ 0x402, "cns_oberthur" }, { how.class, how.fsname })
    assert.are.equal(s.token_types[0x402], driver)
    s._detect_fs_cached = function() return "piv" end
    driver, how = s._choose_token_class({ hcard = handle(function() end) }, { atr = "\59" }, {})
    assert.is_nil(driver)
    assert.are.same({ "piv" }, { how.fsname, how.class })
  end)

  it("initialises a CNS-only token without configuration and without the end call", function()
    local s = with_drivers { 0x480 }
    s._detect_fs = function() return "cns" end
    local token = { hcard = handle(function() end) }
    local driver, how = s._choose_token_class(token, { atr = "\59" }, {})
    assert.are.equal(s.token_types[0x480], driver)
    assert.are.same({ 0x480, true, false, true }, { how.class, how.no_cfg, how.end_call, token.cns_only })
  end)
end)

describe("driver registry", function()
  local source = debug.getinfo(1, "S").source:sub(2):gsub("detect_spec%.lua$", "tokens_table.lua")

  local function build(modules)
    local saved = {}
    for name, value in pairs(modules) do saved[name] = package.loaded[name]; package.loaded[name] = value end
    local ok, reg = pcall(dofile, source)
    for name in pairs(modules) do package.loaded[name] = saved[name] end
    assert(ok, reg)
    return reg
  end

  it("lists token-ts under both its classes, the other drivers under their own, and nothing else", function()
    local drivers = {
      { "token-ts", "incardts", { 0x480, 0x10400 } }, { "token-ts-pinpad", "incardtspinpad", { 0x401 } },
      { "token-athena", "athena", { 0x408 } }, { "token-piv", "piv", { 0x100400 } },
      { "token-gemalto-classic", "gemalto_classic", { 0x410 } }, { "token-cns-oberthur", "oberthur", { 0x402 } },
    }
    local modules = {}
    for _, d in ipairs(drivers) do modules[d[1]] = { name = d[2], mt = {} } end
    local reg = build(modules)
    for _, d in ipairs(drivers) do
      for _, id in ipairs(d[3]) do assert.are.equal(modules[d[1]], reg.active_tokens[id]) end
    end
    local n, listed = 0, 0
    for _ in pairs(reg.compiled_tokens) do n = n + 1 end
    for _, row in ipairs(reg.drivers) do
      if modules[row[2]] ~= nil or package.loaded[row[2]] ~= nil then listed = listed + 1 end
    end
    assert.are.equal(listed, n)
    assert.are.equal("flags(0x1FFDFDFB)", tostring(reg.active_tokens_mask))
    assert.are.equal("flags(0x1FFDFDFB)", tostring(reg.compiled_tokens_mask))
    assert.is_truthy(reg.build_id:find("incardts(0x480)", 1, true))
  end)

  it("leaves out a listed driver whose module is not in the build", function()
    local names = { "token-ts", "token-ts-pinpad", "token-athena", "token-piv", "token-gemalto-classic",
                    "token-cns-oberthur" }
    local saved = {}
    for _, n in ipairs(names) do saved[n], package.loaded[n] = package.loaded[n], nil end
    local ok, reg = pcall(dofile, source)
    for _, n in ipairs(names) do package.loaded[n] = saved[n] end
    assert(ok, reg)
    assert.is_nil(reg.active_tokens[0x480])
    assert.is_nil(reg.active_tokens[0x10400])
    assert.is_nil(reg.active_tokens[0x401])
    assert.is_nil(reg.active_tokens[0x408])
    assert.is_nil(reg.active_tokens[0x402])
    assert.is_nil(reg.active_tokens[0x100400])
    assert.are.equal("flags(0x1FFDFDFB)", tostring(reg.active_tokens_mask))
  end)

  it("installs detection into the PC/SC slot driver of the state", function()
    local slot = { type = "slot-pcsc" }
    build { ["slot-pcsc"] = slot }
    assert.are.equal("function", type(slot._choose_token_class))
    assert.are.equal("function", type(slot._configure_tokens))
    assert.are.equal("function", type(slot._detect_fs_cached))
    assert.are.equal(11, #slot.files_detect_table)
  end)
end)
