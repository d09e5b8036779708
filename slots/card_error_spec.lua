-- The card error of the slot layer and every card family.
local card_error = require("card_error")

describe("card errors", function()
  it("are caught as exactly '<message> ;sw=<HEX>'", function()
    local cases = {
      { "select Error", "\106\130", "select Error ;sw=6A82" },
      { "sm_verify Error", 0x6a88, "sm_verify Error ;sw=6A88" },
      { "transmit error: 0x80100069", nil, "transmit error: 0x80100069 ;sw=" },
      { "create_file(): exists", "\0\0", "create_file(): exists ;sw=0000" },
    }
    for _, c in ipairs(cases) do
      local ok, err = pcall(card_error.raise, c[1], c[2])
      assert.is_false(ok)
      assert.are.equal(c[3], err)
      assert.are.equal(c[3], card_error.error_text(c[1], c[2]))
    end
  end)

  it("give back their status word and message", function()
    local _, err = pcall(card_error.raise, "cds_cns error", "\105\130")
    assert.are.equal("\105\130", card_error.sw_bytes_of_error(err))
    assert.are.equal("cds_cns error", card_error.message_of(err))
    assert.is_true(card_error.is_card_error(err))
    local _, plain = pcall(card_error.raise, "bad thing")
    assert.is_nil(card_error.sw_bytes_of_error(plain))
    assert.are.equal("bad thing", card_error.message_of(plain))
    -- errors that are not card errors
    local _, other = pcall(error, "x.lua:3: attempt to index a nil value")
    assert.is_nil(card_error.sw_bytes_of_error(other))
    assert.is_false(card_error.is_card_error(other))
    assert.is_nil(card_error.sw_bytes_of_error({}))
  end)
end)
