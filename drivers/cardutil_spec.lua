-- The card error shared by every card family, and the byte helpers.
local cardutil = require("cardutil")

describe("card errors", function()
  it("are caught as exactly '<message> ;sw=<HEX>'", function()
    local cases = {
      { "select Error", "\106\130", "select Error ;sw=6A82" },
      { "sm_verify Error", 0x6a88, "sm_verify Error ;sw=6A88" },
      { "transmit error: 0x80100069", nil, "transmit error: 0x80100069 ;sw=" },
      { "create_file(): exists", "\0\0", "create_file(): exists ;sw=0000" },
    }
    for _, c in ipairs(cases) do
      local ok, err = pcall(cardutil.raise, c[1], c[2])
      assert.is_false(ok)
      assert.are.equal(c[3], err)
      assert.are.equal(c[3], cardutil.error_text(c[1], c[2]))
    end
  end)

  it("give back their status word and message", function()
    local _, err = pcall(cardutil.raise, "cds_cns error", "\105\130")
    assert.are.equal("\105\130", cardutil.sw_bytes_of_error(err))
    assert.are.equal("cds_cns error", cardutil.message_of(err))
    assert.is_true(cardutil.is_card_error(err))
    local _, plain = pcall(cardutil.raise, "bad thing")
    assert.is_nil(cardutil.sw_bytes_of_error(plain))
    assert.are.equal("bad thing", cardutil.message_of(plain))
    -- errors that are not card errors
    local _, other = pcall(error, "x.lua:3: attempt to index a nil value")
    assert.is_nil(cardutil.sw_bytes_of_error(other))
    assert.is_false(cardutil.is_card_error(other))
    assert.is_nil(cardutil.sw_bytes_of_error({}))
  end)
end)

describe("byte helpers", function()
  it("convert hex, numbers and bits", function()
    assert.are.equal("00FF3F", cardutil.tohex("\0\255\63"))
    assert.are.equal("\0\255\63", cardutil.fromhex("00 ff3F"))
    assert.has_error(function() cardutil.fromhex("ABC") end)
    assert.are.equal("\1\2", cardutil.u16(258))
    assert.are.equal(0x0102, cardutil.num("\1\2"))
    assert.are.equal(0x0C, cardutil.bor(cardutil.band(0x8F, 0xF0), 0x0C) - 0x80)
    assert.are.equal(0x9A, cardutil.bor(0x1A, 0x80))
  end)
end)
