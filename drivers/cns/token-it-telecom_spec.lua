-- SecureSIM: the certificate store's layout, key slots and the asynchronous answers.
local securesim = require("token-it-telecom")
local IT = securesim.ITTelecomSmartcard
local H = require("cardutil").tohex

describe("SecureSIM certificate store", function()
  it("puts the header of offsets, 7B, the streams and a zero byte", function()
    local data = IT.build_store({ string.rep("a", 700), string.rep("b", 800) })
    assert.are.equal("0008006503210641" .. string.rep("00", 92) .. "7B", H(data:sub(1, 101)))
    assert.are.equal(101 + 1500 + 1, #data)
    assert.are.equal("\0", data:sub(-1))
    local back = IT.parse_store(data)
    assert.are.same({ 101, 801 }, { back[1].start, back[2].start })
    assert.are.same({ string.rep("a", 700), string.rep("b", 800) }, { back[1].data, back[2].data })
  end)

  it("reads a blank store, and a header that is not one, as no certificates", function()
    for _, data in ipairs({ "\255\255", "", "\0\7" .. string.rep("\0", 98), "\0\200" .. string.rep("\0", 98) }) do
      assert.are.same({}, IT.parse_store(data))
    end
  end)

  it("refuses more certificates than the header holds", function()
    local list = {}
    for i = 1, 48 do list[i] = "c" end
    assert.is_not_nil(IT.build_store(list))
    list[49] = "c"
    assert.is_nil(IT.build_store(list))
  end)
end)

describe("SecureSIM key slots", function()
  local ff = function(n) return string.rep("\255", n) end
  it("reads a 1024-bit key from the first halves, leading zeros dropped", function()
    local m, e = IT.decode_slot("\0\1" .. string.rep("\2", 126) .. ff(128) .. string.rep("\0", 125) .. "\1\0\1" .. ff(128))
    assert.are.equal("\1" .. string.rep("\2", 126), m)
    assert.are.equal("\1\0\1", e)
  end)

  it("reads empty slots as none", function()
    assert.is_nil(IT.decode_slot(ff(512)))
    assert.is_nil(IT.decode_slot(ff(8) .. string.rep("\1", 504)))
    assert.is_nil(IT.decode_slot(string.rep("\0", 256) .. string.rep("\1", 256)))
  end)
end)

describe("SecureSIM asynchronous answers", function()
  local function card(answers)
    local sent = {}
    local hc = IT.new({ transmit = function(_, apdu)
      sent[#sent + 1] = apdu
      return table.remove(answers, 1) or "\146\1"
    end })
    hc.ASYNC_WAIT_MS = 0
    return hc, sent
  end

  it("sends the command again while the card answers 9201 or 9202", function()
    local hc, sent = card({ "\146\1", "\146\2", "\7\144\0" })
    assert.are.equal("\7\144\0", hc:transmit("\0\70\0\2\0"))
    assert.are.equal(3, #sent)
  end)

  it("gives up with a card error when the card never finishes", function()
    local hc, sent = card({})
    local ok, err = pcall(hc.transmit, hc, "\0\70\0\2\0")
    assert.is_false(ok)
    assert.truthy(tostring(err):find("async APDU", 1, true))
    assert.are.equal(IT.ASYNC_MAX_TRIES + 1, #sent)
  end)
end)
