-- The InCard/TS token driver's dialog bracket (on a scripted card handle) and its
-- answers to card refusals (over the InCard/TS simulator behind a private pcscd;
-- reader 0: a card whose PUK cannot be changed).
local cardutil = require("cardutil")
local contract = require("driver_contract")
local tokents = require("token-ts")
local fake = require("drivers.testing.fake_scardhandle")

local PIN, PUK = "123456", "87654321"

local ctx = assert(pcsc.establishcontext())
local function new_token(i, fields)
  local reader = assert(os.getenv("TAVO_BENCH_READER_" .. i))
  local h, err
  for _ = 1, 50 do
    h, err = ctx:connect(reader, pcsc.SHARE_SHARED, pcsc.PROTOCOL_T1)
    if h then break end
    os.execute("sleep 0.1")
  end
  assert(h, err)
  local t = tokents.new({ hcard = h, reader_name = reader, slotID = i })
  for k, v in pairs(fields or {}) do t[k] = v end
  assert.are.equal(CKR.OK, t:initialize({ xproc = "false" }))
  return t
end

describe("InCard/TS token dialogs", function()
  local saved
  before_each(function()
    saved = w32.change_pin_ds
  end)
  after_each(function()
    w32.change_pin_ds = saved
  end)

  -- A handle whose transactions can be switched off, recording what happens to it.
  local function handle(disabled)
    local h = fake.new({})
    h.disabled = disabled
    function h:transactionsdisabled() return self.disabled end
    function h:disabletransactions(f)
      local old = self.disabled
      self.disabled = f
      self.events[#self.events + 1] = "disable " .. tostring(f)
      return old
    end
    local status = h.status
    function h:status()
      self.events[#self.events + 1] = "status"
      return status(self)
    end
    return h
  end

  local cases = {
    { "transactions disabled: the PC/SC transaction is released and taken back", true, false,
      { "disable false", "end", "dialog", "status", "begin", "disable true" } },
    { "in a card transaction: it ends and begins again", false, true,
      { "end", "dialog", "status", "begin" } },
    { "outside any transaction: only the status is read", false, false, { "dialog", "status" } },
  }
  for _, c in ipairs(cases) do
    it(c[1], function()
      local h = handle(c[2])
      local t = tokents.new({ hcard = h })
      t.cns_hcard = require("CnsSmartcard").new(h)
      t.cns_hcard._in_transaction = c[3]
      w32.change_pin_ds = function()
        h.events[#h.events + 1] = "dialog"
        return 1, "old", nil
      end
      local r, o, n = t:gui_change_pin_ds()
      assert.are.same({ 1, "old" }, { r, o })
      assert.is_nil(n)
      assert.are.same(c[4], h.events)
      assert.are.equal(c[2], h.disabled)
    end)
  end

  it("takes the transaction back when the dialog fails", function()
    local h = handle(true)
    local t = tokents.new({ hcard = h })
    t.cns_hcard = require("CnsSmartcard").new(h)
    w32.change_pin_ds = function() error("dialog crashed", 0) end
    assert.has_error(function() t:gui_change_pin_ds() end, "dialog crashed")
    assert.are.same({ "disable false", "end", "status", "begin", "disable true" }, h.events)
  end)
end)

describe("InCard/TS token on a CNS-only card", function()
  it("answers CKR_TOKEN_WRITE_PROTECTED when the card refuses to change the PUK", function()
    local t = new_token(0, { cns_only = true })
    assert.are.equal(CKR.OK, contract.call(t, "verify_pin", PUK, CKU.SO))
    assert.are.equal(CKR.TOKEN_WRITE_PROTECTED, contract.call(t, "change_pin", PUK, "11223344"))
    -- the PUK is unchanged
    assert.are.equal(CKR.OK, contract.call(t, "verify_pin", PUK, CKU.SO))
    -- the user PIN still changes (and back)
    assert.are.equal(CKR.OK, contract.call(t, "verify_pin", PIN, CKU.USER))
    assert.are.equal(CKR.OK, contract.call(t, "change_pin", PIN, "654321"))
    assert.are.equal(CKR.OK, contract.call(t, "change_pin", "654321", PIN))
  end)
end)
