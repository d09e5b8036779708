-- cardmod over the fake token: containers and the virtual files, PIN results, key
-- sizes, container creation rules, and the decryption block.
local fake = require "pkcs11.testing.fake_token"
local cardmod = require "cardmod"

local E = cardmod.scard_errors

local function rsa_token(n, opts)
  local t = fake.new(opts)
  for i = 1, n do t:add_rsa_pair({ id = "ID" .. i, label = "key " .. i }) end
  return t
end

-- A state over `tok` as initialisation leaves it, without a slot driver.
local function use(tok, cfg)
  cardmod.read_only = false
  cardmod.state = { time = 0x12345, pinfreshness = 1, cfg = cfg or {}, token = tok,
    default_container_data_obj = "default_container", slot = { reader_name = "Reader 0" } }
  cardmod._discover()
  cardmod.state.initialized = true
  return cardmod.state
end

local function login(tok)
  assert.are.equal(E.SCARD_S_SUCCESS, (cardmod.CardAuthenticatePin("user", "1234")))
end

describe("cardmod files", function()
  it("show one 86-byte map record per container, the first one default", function()
    use(rsa_token(3))
    local rv, map = cardmod.CardReadFile("mscp", "cmapfile", bin.flags(0))
    assert.are.equal(E.SCARD_S_SUCCESS, rv)
    assert.are.equal(258, #map)
    assert.are.equal("I\0D\0001\0", map:sub(1, 6))
    assert.are.same({ 3, 0, 0, 4, 0, 4 }, { map:byte(81, 86) })
    assert.are.equal(1, map:byte(86 + 81))
    cardmod.read_only = true
    local _, ro = cardmod.CardReadFile("mscp", "cmapfile", bin.flags(0))
    assert.are.same({ 0, 0, 0, 4 }, { ro:byte(83, 86) })
  end)

  it("give cardcf the counter three times and cardapps mscp", function()
    use(rsa_token(1))
    assert.are.same({ E.SCARD_S_SUCCESS, "\1\1\69\35\69\35\69\35" }, { cardmod.CardReadFile(nil, "cardcf", bin.flags(0)) })
    assert.are.same({ E.SCARD_S_SUCCESS, "mscp\0\0\0\0" }, { cardmod.CardReadFile("", "cardapps", bin.flags(0)) })
    assert.are.equal(E.SCARD_E_INVALID_PARAMETER, (cardmod.CardReadFile(nil, "cardid", bin.flags(1))))
    assert.are.equal(E.SCARD_E_DIR_NOT_FOUND, (cardmod.CardReadFile("nodir", "x", bin.flags(0))))
  end)

  it("list certificate files by hexadecimal index, as reads parse them", function()
    use(rsa_token(11))
    cardmod.state.containers[11].cert = "certificate of container 10"
    local rv, names = cardmod.CardEnumFiles("mscp", bin.flags(0))
    assert.are.equal(E.SCARD_S_SUCCESS, rv)
    assert.are.same({ "cmapfile", "ksc0a", "kxc0a" }, names)
    assert.are.same({ E.SCARD_S_SUCCESS, "certificate of container 10" }, { cardmod.CardReadFile("mscp", names[2], bin.flags(0)) })
    assert.are.equal(E.SCARD_E_FILE_NOT_FOUND, (cardmod.CardReadFile("mscp", "ksc0b", bin.flags(0))))
  end)

  it("refuse container-map writes from a host nobody logged in for", function()
    local t = rsa_token(1)
    use(t)
    local rec = cardmod._unicodize("NEW" .. string.rep("\0", 37)) .. "\3\0\0\4\0\4"
    assert.are.equal(E.SCARD_W_SECURITY_VIOLATION, (cardmod.CardWriteFile("mscp", "cmapfile", bin.flags(0), rec)))
    login(t)
    assert.are.equal(E.SCARD_S_SUCCESS, (cardmod.CardWriteFile("mscp", "cmapfile", bin.flags(0), rec .. rec)))
    assert.are.equal(2, cardmod.state.ncontainers)
    assert.is_true(cardmod.state.containers[2].dummy)
  end)

  it("show the stand-by container of an empty card only when asked to", function()
    use(fake.new(), { cspallowempty = "false" })
    assert.are.equal(1, cardmod.state.ncontainers)
    assert.are.equal(128, #cardmod.state.containers[1].modulus)
    use(fake.new())
    assert.are.equal(0, cardmod.state.ncontainers)
  end)
end)

describe("cardmod PINs", function()
  it("map the token's answers and give the tries left after a wrong PIN", function()
    local t = rsa_token(1)
    use(t)
    assert.are.same({ E.SCARD_W_WRONG_CHV, 2 }, { cardmod.CardAuthenticatePin("user", "9999") })
    assert.are.equal(E.SCARD_E_INVALID_PARAMETER, (cardmod.CardAuthenticatePin("guest", "1234")))
    t:answer("verify_pin", CKR.PIN_LOCKED)
    assert.are.equal(E.SCARD_W_CHV_BLOCKED, (cardmod.CardAuthenticatePin("user", "1234")))
    t:reset_calls()
    assert.are.equal(E.SCARD_W_WRONG_CHV, (cardmod.CardAuthenticatePin("user", "123456789")))
    assert.are.same({}, t:calls_to("verify_pin"))
  end)

  it("change the identified user's PIN whoever is logged in", function()
    local t = rsa_token(1)
    use(t)
    assert.are.equal(E.SCARD_S_SUCCESS, (cardmod.CardChangeAuthenticator("user", "1234", "5678", 0, 2)))
    assert.are.equal(CKU.USER, t:calls_to("verify_pin")[1].args[2])
    assert.are.equal(E.SCARD_E_INVALID_PARAMETER, (cardmod.CardChangeAuthenticator("user", "5678", "1", 0, 1)))
    assert.are.equal(E.SCARD_S_SUCCESS, (cardmod.CardAuthenticatePin("user", "5678")))
  end)
end)

describe("cardmod keys", function()
  it("report key sizes from the token's mechanism", function()
    local m = fake.mechanisms()
    m[CKM.RSA_PKCS_KEY_PAIR_GEN] = { ulMinKeySize = 1024, ulMaxKeySize = 2048 }
    use(rsa_token(1, { mechanisms = m }))
    assert.are.same({ E.SCARD_S_SUCCESS, 1024, 2048, 1024 }, { cardmod.CardQueryKeySizes(1, bin.flags(0)) })
    assert.are.same({ E.SCARD_S_SUCCESS, 256, 384, 128 }, { cardmod.CardQueryKeySizes(3, bin.flags(0)) })
    assert.are.equal(E.SCARD_E_UNSUPPORTED_FEATURE, (cardmod.CardQueryKeySizes(9, bin.flags(0))))
  end)

  it("create a container only at an existing index or the first free one", function()
    local t = rsa_token(2)
    use(t)
    assert.are.equal(E.SCARD_W_SECURITY_VIOLATION, (cardmod.CardCreateContainer(2, bin.flags(1), 1, 1024)))
    login(t)
    assert.are.equal(E.SCARD_E_NO_KEY_CONTAINER, (cardmod.CardCreateContainer(3, bin.flags(1), 1, 1024)))
    assert.are.equal(E.SCARD_S_SUCCESS, (cardmod.CardCreateContainer(2, bin.flags(1), 1, 1024)))
    assert.are.equal(3, cardmod.state.ncontainers)
    local rv, modulus = cardmod.CardGetContainerInfo(2, bin.flags(0))
    assert.are.equal(E.SCARD_S_SUCCESS, rv)
    assert.are.equal(128, #modulus)
  end)

  it("refuse an EC import whose point does not fit the curve", function()
    local t = rsa_token(1)
    use(t)
    login(t)
    local key = { ecPoint = string.rep("\1", 63), ecValue = string.rep("\2", 32) }
    assert.are.equal(E.SCARD_E_INVALID_PARAMETER, (cardmod.CardCreateContainer(1, bin.flags(2), 3, 256, key)))
  end)

  it("rebuild the type-2 block and refuse a plaintext without room for it", function()
    local t = fake.new()
    t:add_rsa_pair({ id = "K", bits = 2048 })
    use(t)
    login(t)
    t:answer("decrypt_buffer", CKR.OK, string.rep("p", 48))
    local rv, block = cardmod.RSADecrypt(0, string.rep("c", 256), 1)
    assert.are.equal(E.SCARD_S_SUCCESS, rv)
    assert.are.equal("\0\2" .. string.rep("\255", 205) .. "\0" .. string.rep("p", 48), block)
    t:answer("decrypt_buffer", CKR.OK, string.rep("p", 250))
    assert.are.equal(E.SCARD_E_UNEXPECTED, (cardmod.RSADecrypt(0, string.rep("c", 256), 1)))
  end)
end)
