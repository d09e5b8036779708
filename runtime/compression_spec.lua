-- compression: one-shot zlib for scripts.
describe("compression", function()
  local text = string.rep("The issuer and the subject of a certificate. ", 20)
  local dict = "The issuer and the subject of a certificate, its public key and its signature."

  it("deflates and inflates back", function()
    local packed = compression.process(text, false)
    assert.is_true(#packed < #text)
    assert.are.equal(text, compression.process(packed, true))
  end)

  it("round-trips with a preset dictionary, and refuses to inflate without it", function()
    local packed = compression.process(text, false, dict)
    assert.are.equal(text, compression.process(packed, true, dict))
    assert.is_nil(compression.process(packed, true))
    assert.is_nil(compression.process(packed, true, "another dictionary"))
  end)

  it("grows the inflate buffer at most 2^10 times", function()
    local data = string.rep("0123456789", 500)
    local packed = compression.process(data, false)
    -- from a given size s the largest buffer is s * 1024
    assert.is_nil(compression.process(packed, true, nil, 4))
    assert.are.equal(data, compression.process(packed, true, nil, 5))
    assert.are.equal(data, compression.process(packed, true, nil, #data))
    -- the default start (4 times the input) grows as far as it needs
    local zeros = string.rep("\0", 2 * 1024 * 1024)
    local z = compression.process(zeros, false)
    assert.is_true(#zeros > 64 * #z)
    assert.are.equal(zeros, compression.process(z, true))
  end)

  it("gives nil for data that is not a zlib stream, and for a truncated one", function()
    assert.is_nil(compression.process("not a zlib stream", true))
    local packed = compression.process(text, false)
    assert.is_nil(compression.process(packed:sub(1, -5), true))
  end)

  it("computes Adler-32 from 1", function()
    assert.are.equal(1, compression.adler32(""))
    assert.are.equal(0x11E60398, compression.adler32("Wikipedia"))
    assert.are.equal(0x00620062, compression.adler32("a"))
  end)

  it("checks its arguments", function()
    assert.has_error(function() compression.process(nil, true) end)
    assert.has_error(function() compression.adler32({}) end)
  end)
end)
