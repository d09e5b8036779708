-- The driver interface as the engine calls it: where methods are looked up, the
-- transaction bracket, and the answers for absent optional methods.
local contract = require "driver_contract"
local fake = require "pkcs11.testing.fake_token"

describe("driver_contract lookup", function()
  it("reads optional methods from the class, not the instance", function()
    local cls = fake.class { without = { "create_object" } }
    local token = fake.new { class = cls }
    token.create_object = function() return CKR.OK, 99 end  -- instance only: not seen
    assert.is_nil(contract.lookup(token, "create_object"))
    assert.are.same({ CKR.TOKEN_WRITE_PROTECTED }, { contract.call(token, "create_object", {}) })
    assert.are.same({ "create_object is on the instance only: define it on the class" },
      contract.check_token(token))
  end)

  it("reads field methods from the token itself", function()
    local token = fake.new { class = fake.class { without = { "set_param", "change_pin2" } } }
    assert.are.same({ CKR.FUNCTION_NOT_SUPPORTED }, { contract.call(token, "set_param", "x", "1") })
    token.set_param = function(self, name, value) return CKR.OK end
    assert.are.equal(CKR.OK, contract.call(token, "set_param", "x", "1"))
    assert.are.same({ CKR.FUNCTION_NOT_SUPPORTED }, { contract.call(token, "change_pin2", "1", "2") })
  end)

  it("follows inheritance through the class", function()
    local Base = fake.class()
    local Child = setmetatable({ name = "child" }, { __index = Base })
    Child.__index = Child
    local token = fake.new { class = Child }
    assert.are.equal(Base.generate_key, contract.lookup(token, "generate_key"))
    assert.are.same({}, contract.check_token(token))
  end)
end)

describe("driver_contract call", function()
  local absent = {
    { "create_object", { {} }, { CKR.TOKEN_WRITE_PROTECTED } },
    { "destroy_object", { 1 }, { CKR.TOKEN_WRITE_PROTECTED } },
    { "set_attribute_value", { 1, {} }, { CKR.TOKEN_WRITE_PROTECTED } },
    { "generate_key", { { mechanism = CKM.AES_KEY_GEN }, {} }, { CKR.FUNCTION_NOT_SUPPORTED } },
    { "generate_key_pair", { { mechanism = CKM.RSA_PKCS_KEY_PAIR_GEN }, {}, {} }, { CKR.TOKEN_WRITE_PROTECTED } },
    { "derive_key", { { mechanism = CKM.ECDH1_DERIVE }, 1, {} }, { CKR.KEY_FUNCTION_NOT_PERMITTED } },
    { "encrypt_buffer", { 1, { mechanism = CKM.AES_CBC }, "x" }, { CKR.KEY_FUNCTION_NOT_PERMITTED } },
    { "verify_buffer", { 1, { mechanism = CKM.SHA256_HMAC }, "x" }, { CKR.KEY_FUNCTION_NOT_PERMITTED } },
    { "get_object_size", { 1 }, { CKR.OK, -1 } },
    { "flush_cache", {}, { false } },
    { "set_label", { "pin", "label" }, {} },
    { "change_pin2", { "a", "b" }, { CKR.FUNCTION_NOT_SUPPORTED } },
    { "reset_pin2", { "a", "b" }, { CKR.FUNCTION_NOT_SUPPORTED } },
    { "get_param", { "a" }, { CKR.FUNCTION_NOT_SUPPORTED } },
  }
  for _, case in ipairs(absent) do
    local name, args, answer = case[1], case[2], case[3]
    it("answers an absent " .. name .. " without a card transaction", function()
      local token = fake.new { class = fake.class { without = { name } } }
      assert.are.same(answer, { contract.call(token, name, unpack(args)) })
      assert.are.same({}, token:call_names())
    end)
  end

  it("brackets each call with a transaction", function()
    local token = fake.standard()
    local rv, value = contract.call(token, "get_attribute_value", token.keys.data, CKA.VALUE, false)
    assert.are.same({ CKR.OK, "public data" }, { rv, value })
    assert.are.same({ "begin_transaction", "get_attribute_value", "end_transaction" }, token:call_names())
    assert.are.same({}, token:unbracketed())
    assert.are.equal(0, token.depth)
  end)

  it("ends the transaction and raises again when the driver raises", function()
    local token = fake.standard()
    token:raise("get_attribute_value", "card fell out")
    assert.has_error(function() contract.call(token, "get_attribute_value", 1, CKA.LABEL, false) end,
      "card fell out")
    assert.are.same({ "begin_transaction", "get_attribute_value", "end_transaction" }, token:call_names())
    assert.are.same({ 0, 0 }, { token.depth, token.unbalanced })
  end)

  it("swallows errors through try", function()
    local token = fake.standard()
    token:raise("get_info", "no answer")
    local ok, err = contract.try(token, "get_info")
    assert.are.same({ false, "no answer" }, { ok, err })
    local ok2, info = contract.try(token, "get_info")
    assert.is_true(ok2)
    assert.are.equal("Fake token", info.label)
  end)

  it("refuses an unknown method", function()
    assert.has_error(function() contract.call(fake.new(), "no_such_method") end)
  end)
end)

describe("driver_contract checks", function()
  it("names missing required methods", function()
    local token = fake.new { class = fake.class { without = { "sign_buffer", "valid" } } }
    assert.are.same({ "missing sign_buffer", "missing valid" }, contract.check_token(token))
    assert.are.same({ "token has no class (metatable)" }, contract.check_token({}))
  end)

  it("checks slot drivers", function()
    assert.are.same({ "type is not a text", "missing finalize" },
      contract.check_slot_driver({ initialize = function() end }))
    assert.are.same({ "refresh_slots is not a function" },
      contract.check_slot_driver({ type = "x", initialize = print, finalize = print, refresh_slots = 1 }))
  end)
end)
