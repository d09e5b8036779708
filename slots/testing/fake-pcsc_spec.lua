-- fake-pcsc: the card commands it answers, its error injection and its dead objects.
local double = require "slots.testing.pcsc_double"

local function fresh(readers)
  local fake = double.fresh("fake-pcsc")
  fake.readers = readers
  return fake
end

local function hex(s) return (s:gsub("..", function(h) return string.char(tonumber(h, 16)) end)) end

local function reader(extra)
  local r = { name = "R0", inserted = true, serial = "SN-0042", certificate = string.rep("C", 300), pin = "1234" }
  for k, v in pairs(extra or {}) do r[k] = v end
  return r
end

describe("fake-pcsc", function()
  it("lists its readers and connects only to a reader with a card", function()
    local fake = fresh({ reader(), { name = "R1" } })
    local ctx = fake.establishcontext()
    assert.are.same({ "R0", "R1" }, ctx:listreaders())
    assert.is_table(ctx:connect("R0"))
    assert.are.same({ nil, fake.ERROR }, { ctx:connect("R1") })
    assert.are.same({ nil, fake.ERROR }, { ctx:connect("nowhere") })
    assert.are.equal(1, fake.readers[1].connections)
  end)

  it("answers SELECT and READ BINARY from the selected file", function()
    local fake = fresh({ reader() })
    local card = fake.establishcontext():connect("R0")
    for _, case in ipairs({
      { "00B0000004", "FF02" },                      -- nothing selected
      { "00A4080C063F0010001002", "9000" },
      { "00B0000003", hex("534E2D") .. "9000" },     -- "SN-"
      { "00B0000310", hex("30303432") .. "9000" },   -- offset 3, asks more than there is
      { "00A4080C063F0011001101", "9000" },
      { "00B0012C00", string.rep("C", 0) .. "9000" },  -- offset 300: past the end
      { "00B0000000", string.rep("C", 256) .. "9000" }, -- Le 0 means 256
      { "00A4080C063F0010001003", "FF01" },
      { "00B0000001", "FF02" },                      -- a failed select forgets the file
      { "00CA010100", "FFFF" },
    }) do
      local want = case[2]
      if #want == 4 then want = hex(want) elseif want:sub(-4) == "9000" then want = want:sub(1, -5) .. hex("9000") end
      assert.are.equal(want, card:transmit(hex(case[1])), case[1])
    end
  end)

  it("counts VERIFY tries down from 3, blocks at 0 and resets on the right PIN", function()
    local fake = fresh({ reader() })
    local r = fake.readers[1]
    local card = fake.establishcontext():connect("R0")
    local function verify(pin) return card:transmit(hex("00200010") .. string.char(#pin) .. pin) end
    assert.are.equal(hex("6300"), verify("0000"))
    assert.are.equal(2, r.retry_counter)
    assert.are.equal(hex("9000"), verify("1234"))
    assert.are.equal(3, r.retry_counter)
    assert.is_true(r.logged_in)
    for left = 2, 0, -1 do
      assert.are.equal(hex("6300"), verify("9999"))
      assert.are.equal(left, r.retry_counter)
    end
    assert.is_false(r.logged_in)
    assert.are.equal(hex("6983"), verify("1234"))
    assert.are.equal(0, r.retry_counter)
  end)

  it("returns injected errors as nil and the value", function()
    local fake = fresh({ reader() })
    local ctx = fake.establishcontext()
    local card = ctx:connect("R0")
    local targets = {
      { fake, "establishcontext_error", function() return fake.establishcontext() end },
      { fake, "listreaders_error", function() return ctx:listreaders() end },
      { ctx, "connect_error", function() return ctx:connect("R0") end },
      { card, "status_error", function() return card:status() end },
      { card, "transmit_error", function() return card:transmit(hex("00B0000001")) end },
      { card, "disconnect_error", function() return card:disconnect() end },
      { ctx, "release_error", function() return ctx:release() end },
    }
    for i, t in ipairs(targets) do
      t[1][t[2]] = -100 - i
      assert.are.same({ nil, -100 - i }, { t[3]() }, t[2])
      t[1][t[2]] = nil
    end
    assert.are.same({ state = "?", protocol = "?", atr = "?" }, card:status())
  end)

  it("gives the fixed error for released contexts, disconnected and pulled cards", function()
    local fake = fresh({ reader(), reader({ name = "R1" }) })
    local ctx = fake.establishcontext()
    local card, pulled = ctx:connect("R0"), ctx:connect("R1")
    assert.is_true(card:disconnect())
    assert.are.equal(0, fake.readers[1].connections)
    fake.readers[2].inserted = false
    local E = { nil, fake.ERROR }
    for _, c in ipairs({ card, pulled }) do
      assert.are.same(E, { c:status() })
      assert.are.same(E, { c:transmit(hex("00A4080C063F0010001002")) })
    end
    assert.are.same(E, { card:disconnect() })
    assert.is_true(ctx:release())
    assert.are.same(E, { ctx:listreaders() })
    assert.are.same(E, { ctx:connect("R0") })
    assert.are.same(E, { ctx:release() })
  end)
end)
