-- The PIV card class against the maker's PIV simulator behind a private pcscd (reader 0:
-- production key set; reader 1: test key set), with the administration keys of the test
-- settings file: the channel opened when the card asks for it, a tampered MAC refused,
-- key discovery, and card management over the channel.
local cardutil = require("cardutil")
local Smartcard = require("token-piv-card")

local H, U = cardutil.tohex, cardutil.fromhex

local function connect(i)
  local ctx = assert(pcsc.establishcontext())
  local h = assert(ctx:connect(assert(os.getenv("TAVO_BENCH_READER_" .. i)), pcsc.SHARE_SHARED, pcsc.PROTOCOL_T1))
  return ctx, h
end

local function answers(i)
  local out = {}
  for line in io.lines(os.getenv("TAVO_BENCH_APDU_LOG_" .. i)) do
    local cmd, resp = line:match("^(%x+) (%x+)$")
    out[#out + 1] = { cmd = cmd, sw = resp:sub(-4) }
  end
  return out
end

local function in_transaction(o, fn)
  o:begin_transaction()
  local ok, err = pcall(fn)
  o:end_transaction()
  if not ok then error(err, 0) end
end

describe("PIV maker card end to end", function()
  local ctx, h, o
  setup(function()
    ctx, h = connect(0)
    o = Smartcard.new(h)
  end)

  it("opens the channel when the card refuses a plain VERIFY, and reads through it", function()
    in_transaction(o, function()
      local sw = o:transmit(U("0020008000")):sub(-2)
      assert.are.equal("6982", H(sw))
      o:create_secure_channel()
      assert.is_true(o._sm_active)
      local cert = o:get_certificate(U("5FC105"))
      assert.are.equal(0x30, cert:byte(1))
      assert.are.equal(10, (o:get_pin_puk_status()))
    end)
  end)

  it("refuses a command whose MAC was tampered with, then opens the channel again", function()
    local real = h.transmit
    local wrapper = setmetatable({}, { __index = function(_, k)
      return function(_, ...) return h[k](h, ...) end
    end })
    function wrapper.transmit(_, apdu)
      if apdu:byte(1) == 0x04 and apdu:byte(2) == 0xCB then
        local at = #apdu - 8
        apdu = apdu:sub(1, at - 1) .. string.char((apdu:byte(at) + 1) % 256) .. apdu:sub(at + 1)
      end
      return real(h, apdu)
    end
    o.card = wrapper
    local err
    in_transaction(o, function()
      local ok, e = pcall(o.get_certificate, o, U("5FC105"))
      assert.is_false(ok)
      err = e
    end)
    o.card = h
    assert.are.equal("get_certificate(): GET DATA 5FC105 ;sw=6982", err)
    local last = answers(0)
    assert.are.equal("6982", last[#last].sw)
    -- next transaction: the channel check sees it lost and opens a new one
    in_transaction(o, function()
      assert.are.equal(0x30, o:get_certificate(U("5FC105")):byte(1))
    end)
    local after, reopened = answers(0), 0
    for i = #last + 1, #after do
      if after[i].cmd:sub(1, 4) == "8050" then reopened = reopened + 1 end
    end
    assert.are.equal(1, reopened)
  end)

  it("authenticates the AES card management key and writes a container through the channel", function()
    in_transaction(o, function()
      local major, minor = o:get_PIV_Version()
      assert.are.same({ 2, 40 }, { major, minor })
      o._external_auth_use_aes = true
      o:external_auth()
      local cert = o:get_certificate(U("5FC105"))
      -- longer than one chunk: chained PUT DATA under the channel
      o:write_certificate(cert, U("5FC10D"), 2, nil, U("0003414243"))
      local again, info, _, record = o:get_certificate(U("5FC10D"))
      assert.are.same({ H(cert), 2, "0003414243" }, { H(again), info, H(record) })
    end)
  end)

  it("finds the test key set by trying the test key after the production key", function()
    local ctx1, h1 = connect(1)
    local t = Smartcard.new(h1)
    assert.are_not.equal(t.piv_admin_key_test, t.piv_admin_key)
    in_transaction(t, function()
      t:create_secure_channel()
      local serial, label, flag = t:get_sn_label_license()
      assert.are.same({ "PIV0000123456789", "PIV MAKER TEST", 1 }, { serial, label, flag })
    end)
    assert.are.equal(t.piv_admin_key_test, t.piv_admin_key)
    h1:disconnect(0)
    ctx1:release()
  end)

  teardown(function()
    h:disconnect(0)
    ctx:release()
  end)
end)
