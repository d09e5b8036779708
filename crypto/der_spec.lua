-- der (native part): top-level parsing and building of single objects.
local function hex(s)
  return (s:gsub(".", function(c) return string.format("%02X", c:byte()) end))
end
local function unhex(h)
  return (h:gsub("%s", ""):gsub("%x%x", function(x) return string.char(tonumber(x, 16)) end))
end
local function objects(h, strict)
  local out = {}
  for i, o in ipairs(der.parse(unhex(h), strict)) do out[i] = { o.tag, hex(o.value) } end
  return out
end

describe("der.parse", function()
  it("splits top-level objects", function()
    assert.are.same({ { 2, "05" }, { 4, "" } }, objects("02 01 05 04 00"))
    assert.are.same({ { 0x30, "020105" } }, objects("30 03 02 01 05"))
    assert.are.same({ { 4, "AABB" } }, objects("04 82 00 02 AA BB", true))
  end)

  it("ignores trailing 00 and FF padding", function()
    assert.are.same({ { 0x30, "020105" } }, objects("30 03 02 01 05 00 00", true))
    assert.are.same({ { 0x30, "020105" } }, objects("30 03 02 01 05 FF FF FF", true))
  end)

  it("returns what it found on bad data without strict", function()
    assert.are.same({}, objects("30 05 02 01"))
    assert.are.same({ { 2, "05" } }, objects("02 01 05 3F 01 00"))
    assert.are.same({}, objects("30 80 02 01 05 00 00"))
    -- long-form length bytes all missing at the very end: an empty value
    assert.are.same({ { 2, "05" }, { 4, "" } }, objects("02 01 05 04 82"))
  end)

  it("raises with strict", function()
    local cases = {
      { "30 05 02 01", "unexpected end of the der object" },
      { "1F 01 00", "unsupported high tag number at der object offset 1" },
      { "30 80 02 01 05 00 00", "unsupported undefinite length at der object offset 2" },
      { "04 85 00 00 00 00 01 AA", "unsupported long definite length greater than 4 bytes at der object offset 2" },
      { "02 01 05 04 82", "unexpected end of the der object" },
    }
    for _, c in ipairs(cases) do
      assert.has_error(function() objects(c[1], true) end, c[2])
    end
  end)
end)

describe("der.build", function()
  it("writes the shortest DER length", function()
    assert.are.equal("0481C8", hex(der.build(4, string.rep("a", 200)):sub(1, 3)))
    assert.are.equal("0482012C", hex(der.build(4, string.rep("a", 300)):sub(1, 4)))
    assert.are.equal("0406616263646566", hex(der.build(4, "a", "bc", "def")))
    assert.are.equal("0500", hex(der.build(5)))
    assert.are.equal("02023132", hex(der.build(2, 12)))
  end)

  it("round-trips through parse at the length seams", function()
    for _, n in ipairs({ 0, 127, 128, 255, 256, 65535, 65536 }) do
      local v = string.rep("x", n)
      assert.are.same({ { tag = 4, value = v } }, der.parse(der.build(4, v), true))
    end
  end)

  it("refuses high tag numbers and tags from 256", function()
    assert.has_error(function() der.build(0x1F, "a") end, "unsupported high tag number")
    assert.has_error(function() der.build(256, "a") end, "bad tag number")
  end)
end)
