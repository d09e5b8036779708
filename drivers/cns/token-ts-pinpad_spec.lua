-- Memory figures of token-ts-pinpad against a scripted card.
local pinpad = require("token-ts-pinpad")
local fake = require("drivers.testing.fake_scardhandle")

local UNAVAILABLE = CK.UNAVAILABLE_INFORMATION

describe("token-ts-pinpad free memory", function()
  local function info(pub, priv)
    return { ulTotalPublicMemory = pub, ulTotalPrivateMemory = priv,
             ulFreePublicMemory = UNAVAILABLE, ulFreePrivateMemory = UNAVAILABLE }
  end

  local cases = {
    { "signature applet, free above the totals: the totals stay", "Vexon3", { "01F2A09000" },
      info(0x10000, 0x8000), { "00CA018A03" }, { 0x10000, 0x1F2A0, 0x8000, 0x1F2A0 } },
    { "signature applet, free below the totals", "Vexon3", { "0012349000" },
      info(0x13880, 0x13880), { "00CA018A03" }, { 0x13880, 0x1234, 0x13880, 0x1234 } },
    { "signature applet refusing the query: nothing changes", "Vexon3", { "6A88" },
      info(0x10000, 0x8000), { "00CA018A03" }, { 0x10000, UNAVAILABLE, 0x8000, UNAVAILABLE } },
    { "short answer: nothing changes", "Vexon3", { "12349000" },
      info(0x10000, 0x8000), { "00CA018A03" }, { 0x10000, UNAVAILABLE, 0x8000, UNAVAILABLE } },
    { "no signature applet: the card is not asked", nil, {},
      info(0x10000, 0x8000), {}, { 0x10000, UNAVAILABLE, 0x8000, UNAVAILABLE } },
  }
  for _, case in ipairs(cases) do
    it(case[1], function()
      local card, h = fake.card_with(unpack(case[3]))
      local tok = pinpad.new({ cns_hcard = card, vexon_product_name = case[2] })
      local i = case[4]
      tok:update_free_mem(i, true)
      assert.are.same(case[5], h.sent)
      assert.are.same(case[6], { i.ulTotalPublicMemory, i.ulFreePublicMemory, i.ulTotalPrivateMemory,
                                 i.ulFreePrivateMemory })
    end)
  end

  it("sends the query directly, also without force (no card cache)", function()
    local card, h = fake.card_with("0001009000")
    local i = info(0x10000, 0x8000)
    pinpad.new({ cns_hcard = card, vexon_product_name = "Vexon3" }):update_free_mem(i)
    assert.are.same({ "00CA018A03" }, h.sent)
    assert.are.equal(0x100, i.ulFreePrivateMemory)
  end)
end)
