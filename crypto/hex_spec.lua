-- hex: the byte-template builder and the conversions.
local hex = require("hex")

describe("hex", function()
  local X = hex.hexify

  it("builds bytes from templates", function()
    local long = ("x"):rep(300)
    local cases = {
      { "00%H%>%L", { 258, 1 }, "00010200000001" },
      { "%<%H", { 258 }, "0201" },
      { "%<%L%>%L", { 0x01020304, 0x01020304 }, "0403020101020304" },
      { "%l", { 0xFFFFFFFF }, "FFFFFFFF" },
      { "aBcD%b%S", { 7, "AZ" }, "ABCD07415A" },
      { "%P", { ("y"):rep(255) }, "FF" .. ("79"):rep(255) },
      { "%P", { ("y"):rep(256) }, "000100" .. ("79"):rep(256) },
      { "%p", { long }, "00012C" .. ("78"):rep(300) },
      { "", {}, "" },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[3], X(hex.hexf(c[1], unpack(c[2], 1, #c[2]))), c[1])
    end
  end)

  it("refuses bad templates and missing or out-of-range arguments", function()
    local cases = {
      { "001", {}, "len of first hex parameter must be even." },
      { "zz", {}, "bad char in format string." },
      { "0g", {}, "bad char in format string." },
      { "0%0B", { 1 }, "bad char in format string." },  -- "%" in second place
      { "%%", { 1 }, "bad char in format string." },
      { "%Q", { 1 }, "bad char in format string." },
      { "%B", {}, "not enought arguments." },
      { "%B%>", { 1 }, "not enought arguments." },   -- a switch needs an argument left
      { "%B", { 256 }, "out of range" },
      { "%H", { 65536 }, "out of range" },
      { "%L", { -1 }, "out of range" },
      { "%P", { ("z"):rep(65536) }, "too long" },
    }
    for _, c in ipairs(cases) do
      local ok, err = pcall(hex.hexf, c[1], unpack(c[2], 1, #c[2]))
      assert.is_false(ok, c[1])
      assert.truthy(err:find(c[3], 1, true), c[1] .. ": " .. err)
    end
  end)

  it("converts to and from hexadecimal text", function()
    assert.are.equal("00FF7F", X("\0\255\127"))
    assert.are.equal("", X(""))
    assert.are.equal("\0\255\127", hex.unhexify("00fF7F"))
    assert.are.equal("", hex.unhexify(""))
    local all, text = {}, {}
    for b = 0, 255 do
      all[#all + 1] = string.char(b)
      text[#text + 1] = string.format("%02X", b)
    end
    all, text = table.concat(all), table.concat(text)
    assert.are.equal(text, X(all))
    assert.are.equal(all, hex.unhexify(text))
    assert.are.equal(all, hex.unhexify(text:lower()))
    assert.are.equal("3132", X(12))
    for _, bad in ipairs({ "ABC", "0G", "G0", "00 11", "0\0", "/0", ":0", "@0", "`0", "0g", 12, {} }) do
      local ok, err = pcall(hex.unhexify, bad)
      assert.is_false(ok, tostring(bad))
      assert.truthy(err:find("not hexadecimal text", 1, true), tostring(bad))
    end
    assert.are.equal(0xBEEF, hex.h2i("beEF"))
    assert.is_nil(hex.h2i("12G"))
    assert.is_nil(hex.h2i(""))
    assert.are.equal("0x0000ABCD", hex.tohex8(0xABCD))
    local digits = { ["0"] = 0, ["9"] = 9, a = 10, F = 15, g = nil, [" "] = nil }
    for c, v in pairs(digits) do assert.are.equal(v, hex.get_digit(c)) end
    assert.is_nil(hex.get_digit("G"))
  end)

  it("reverses bytes and refuses nil", function()
    assert.are.equal("\3\2\1", hex.reverse("\1\2\3"))
    local ok, err = pcall(hex.reverse, nil)
    assert.is_false(ok)
    assert.matches("invalid string$", err)
  end)
end)
