-- The byte helpers shared by every card family, and the card errors it passes on.
local cardutil = require("cardutil")

describe("card errors", function()
  it("are the slot layer's, under the same names", function()
    local card_error = require("card_error")
    for _, name in ipairs({ "error_text", "raise", "sw_bytes_of_error", "message_of", "is_card_error" }) do
      assert.are.equal(card_error[name], cardutil[name], name)
    end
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
