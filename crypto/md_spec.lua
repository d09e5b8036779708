-- md: SHA contexts and PBKDF2-HMAC-SHA1 as scripts see them.
local function hex(s)
  return (s:gsub(".", function(c) return string.format("%02X", c:byte()) end))
end

describe("md contexts", function()
  it("hash the empty message and abc", function()
    assert.are.equal("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
      hex(md.sha256():final()))
    local c = md.sha256()
    c:update("abc")
    assert.are.equal("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", hex(c:final()))
    c = md.sha1()
    c:update("a")
    c:update("bc")
    assert.are.equal("A9993E364706816ABA3E25717850C26C9CD0D89D", hex(tostring(c)))
  end)

  it("give digests of 20, 28, 32, 48 and 64 bytes", function()
    assert.are.same({ 20, 28, 32, 48, 64 }, {
      #md.sha1():final(), #md.sha224():final(), #md.sha256():final(),
      #md.sha384():final(), #md.sha512():final() })
  end)

  it("refuse input after final until reset", function()
    local c = md.sha256()
    c:update("abc")
    local d = c:final()
    assert.are.equal(d, c:final())
    assert.has_error(function() c:update("x") end, "USHAInput error: 3")
    assert.has_error(function() c:final() end, "USHAResult error: 3")
    c:reset()
    c:update("abc")
    assert.are.equal(d, c:final())
  end)

  it("refuse other values as self", function()
    local c = md.sha1()
    assert.has_error(function() c.update(bin.flags(1), "x") end, "bad argument #1 to 'update' (bad USHACTX)")
    assert.has_error(function() c.final({}) end, "bad argument #1 to 'final' (bad USHACTX)")
  end)
end)

describe("md.pkcs5_pbkdf2", function()
  it("gives the RFC 6070 values", function()
    assert.are.equal("0C60C80F961F0E71F3A9B524AF6012062FE037A6", hex(md.pkcs5_pbkdf2("password", "salt", 20, 1)))
    assert.are.equal("EA6C014DC72D6F8CCD1ED92ACE1D41F0D8DE8957", hex(md.pkcs5_pbkdf2("password", "salt", 20, 2)))
    assert.are.equal("4B007901B765489ABEAD49D926F721D065A429C1", hex(md.pkcs5_pbkdf2("password", "salt", 20, 4096)))
  end)

  it("defaults to 8 bytes and one iteration", function()
    assert.are.equal("0C60C80F961F0E71", hex(md.pkcs5_pbkdf2("password", "salt")))
  end)

  it("raises -1 for an empty salt, zero iterations or a zero length", function()
    assert.has_error(function() md.pkcs5_pbkdf2("password", "") end, "pkcs5_pbkdf2 error: -1")
    assert.has_error(function() md.pkcs5_pbkdf2("password", "salt", 8, 0) end, "pkcs5_pbkdf2 error: -1")
    assert.has_error(function() md.pkcs5_pbkdf2("password", "salt", 0) end, "pkcs5_pbkdf2 error: -1")
  end)
end)
