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

describe("the shared PIN dialogs", function()
  local fake = require("drivers.testing.fake_scardhandle")
  local MSG = { OperationFailed = 1, PinIncorrect = 8, PinLocked = 9, PukIncorrect = 16, PukLocked = 17 }
  local saved = {}
  before_each(function()
    for _, k in ipairs({ "show_message", "request_pin_ds", "change_pin_ds" }) do saved[k] = w32[k] end
  end)
  after_each(function()
    for k, v in pairs(saved) do w32[k] = v end
  end)

  -- A token class with the dialogs, in a card transaction; the message ids shown.
  local function token(opts)
    local class = {}
    class.__index = class
    opts.messages, opts.card = MSG, function(self) return self.hc end
    cardutil.install_pin_dialogs(class, opts)
    local h = fake.new({})
    local t = setmetatable({ hc = require("CnsSmartcard").new(h), check_box_visible = 0 }, class)
    t.hc._in_transaction = true
    local shown = {}
    w32.show_message = function(id)
      shown[#shown + 1] = id
      return 1
    end
    return t, h, shown
  end

  -- result, ispuk -> message id (nil: nothing shown), for the two kinds of driver
  local cases = {
    { 1, false, 8, 8 }, { 1, true, 16, 16 }, { 2, false, 9, 9 }, { 2, true, 17, 17 },
    { 0, false, nil, 1 }, { nil, true, nil, 1 },
  }
  for _, c in ipairs(cases) do
    it(string.format("result %s (PUK %s) shows %s, or %s where other results show a failure",
                     tostring(c[1]), tostring(c[2]), tostring(c[3]), tostring(c[4])), function()
      for i, opts in ipairs({ {}, { other_message = true } }) do
        local t, _, shown = token(opts)
        local want = c[2 + i]
        assert.are.equal(want and 1 or -1, t:gui_show_pin_message(c[1], c[2]))
        assert.are.same(want and { want } or {}, shown)
      end
    end)
  end

  it("asks with the token's check box unless given one, the card taken back after", function()
    local t, h = token({})
    local seen
    w32.request_pin_ds = function(box)
      seen = box
      h.events[#h.events + 1] = "dialog"
      return 1, "1234", true
    end
    assert.are.same({ 1, "1234", true }, { t:gui_request_pin_ds() })
    assert.are.equal(0, seen)
    t:gui_request_pin_ds(5)
    assert.are.equal(5, seen)
    assert.are.same({ "end", "dialog", "begin", "end", "dialog", "begin" }, h.events)
    assert.is_true(t.hc._in_transaction)
  end)

  it("a failing dialog: raised again, or the `failed` answer; the card is taken back either way", function()
    w32.change_pin_ds = function() error("dialog crashed", 0) end
    local t, h = token({})
    assert.has_error(function() t:gui_change_pin_ds() end, "dialog crashed")
    local t2, h2 = token({ failed = -1 })
    w32.change_pin_ds = function() error("dialog crashed", 0) end
    assert.are.equal(-1, t2:gui_change_pin_ds())
    for _, x in ipairs({ { t, h }, { t2, h2 } }) do
      assert.are.same({ "end", "begin" }, x[2].events)
      assert.is_true(x[1].hc._in_transaction)
    end
  end)

  it("answers -1 without touching the card when the plug-in has no such dialog", function()
    local t, h = token({})
    w32.change_pin_ds = nil
    assert.are.equal(-1, t:gui_change_pin_ds())
    assert.are.same({}, h.events)
  end)
end)

describe("changeable attributes", function()
  it("are listed by class, with a driver's extra classes", function()
    local c = require("cardutil")
    local priv = c.changeable(CKO.PRIVATE_KEY)
    assert.is_true(priv[CKA.LABEL] and priv[CKA.SIGN])
    assert.is_nil(priv[CKA.MODULUS])
    assert.is_true(c.changeable(CKO.DATA)[CKA.VALUE])
    assert.is_nil(c.changeable(CKO.SECRET_KEY))
    local extra = { SECRET_KEY = { "LABEL", "ENCRYPT" } }
    assert.are.same({ [CKA.LABEL] = true, [CKA.ENCRYPT] = true }, c.changeable(CKO.SECRET_KEY, extra))
    assert.is_true(c.changeable(CKO.CERTIFICATE, extra)[CKA.TRUSTED])
  end)
end)

describe("digest", function()
  it("hashes the parts one after the other", function()
    local c = require("cardutil")
    assert.are.equal("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
                     c.tohex(c.digest(md.sha256, "a", "", "bc")))
    assert.are.equal("DA39A3EE5E6B4B0D3255BFEF95601890AFD80709", c.tohex(c.digest(md.sha1)))
  end)
end)

describe("destroy_matching", function()
  it("destroys what matched before any went, the first failure ending it", function()
    local c = require("cardutil")
    local objs = { min_index = 1, max_index = 4, [1] = { k = "a" }, [2] = { k = "b" }, [4] = { k = "a" } }
    local gone = {}
    local t = { get_objects = function() return objs end }
    function t:destroy_object(h)
      gone[#gone + 1] = h
      objs[h] = nil
      return h == 4 and CKR.FUNCTION_FAILED or CKR.OK
    end
    assert.are.equal(CKR.FUNCTION_FAILED, c.destroy_matching(t, function(_, o) return o.k == "a" end))
    assert.are.same({ 1, 4 }, gone)
    assert.are.equal(CKR.OK, c.destroy_matching(t, function() return false end))
    assert.are.same({ 1, 4 }, gone)
  end)
end)

describe("the object list", function()
  local TRUE = eCK.BBOOL(true)
  local function token(policy)
    local a = { min_index = 11001, max_index = 11004 }
    a[11001] = { [CKA.LABEL] = "a" }
    a[11003] = { [CKA.LABEL] = "b", [CKA.PRIVATE] = TRUE }
    a[11004] = { [CKA.LABEL] = "a" }
    return {
      pin_policy_object = policy,
      get_objects = function() return a end,
      verify_template = function(self, h, t) return t.label == nil or a[h][CKA.LABEL] == t.label end,
    }
  end

  it("answers a handle inside the list, the policy under its own handle, nothing else", function()
    local policy = {}
    local t = token(policy)
    for _, c in ipairs({ { 11001, "a" }, { 11002, nil }, { 11000, nil }, { 11005, nil }, { "11001", nil } }) do
      local obj = cardutil.object_at(t, c[1])
      assert.are.equal(c[2], obj and obj[CKA.LABEL], tostring(c[1]))
    end
    assert.are.equal(policy, cardutil.object_at(t, cardutil.PIN_POLICY_HANDLE))
    assert.is_nil(cardutil.object_at(token(nil), cardutil.PIN_POLICY_HANDLE))
  end)

  it("searches from where the last step stopped, skipping holes and what is not shown", function()
    local t = token()
    local function all(template, shown)
      local out, state = {}, {}
      repeat
        local h = cardutil.next_item(t, state, template, shown)
        out[#out + 1] = h
      until h == 0
      return out
    end
    local public = function(_, obj) return obj[CKA.PRIVATE] ~= TRUE end
    assert.are.same({ 11001, 11003, 11004, 0 }, all({}, function() return true end))
    assert.are.same({ 11001, 11004, 0 }, all({}, public))
    assert.are.same({ 11001, 11004, 0 }, all({ label = "a" }, function() return true end))
    assert.are.same({ 0 }, all({ label = "b" }, public))
  end)

  it("finds the PIN policy once per search, ten zero bytes when the token has none", function()
    local t, state = token(), {}
    assert.are.equal(cardutil.PIN_POLICY_HANDLE, cardutil.pin_policy_item(t, state, 0x80000001))
    assert.are.equal(string.rep("\0", 10), t.pin_policy_object[CKA.VALUE])
    assert.are.equal(0, cardutil.pin_policy_item(t, state, 0x80000001))
  end)
end)
