-- Login through the extension plug-in's PIN dialog and the C_InitToken installation
-- settings. Run with the test plug-in on the loader path answering "1234" and 1, and
-- a settings file giving inittoken_user_pin and inittoken_so_puk (see engine.cmake).
local F = require "pkcs11.engine_fixture"
local fake = F.fake

local record = os.getenv("EXTPLG_RECORD")

local function plugin_calls()
  local f = io.open(record)
  if not f then return {} end
  local out = {}
  for line in f:lines() do
    local what = line:match("^(request mode=%d+)") or line:match("^(message %d+)")
    if what then out[#out + 1] = what end
  end
  f:close()
  return out
end

local function fresh_record() io.open(record, "w"):close() end

local function one(opts)
  opts = opts or {}
  local t = opts.token or fake.new()
  local e = F.engine { tokens = { t }, cfg = opts.cfg, with_object_functions = true }
  return t, e.ids[1]
end

describe("GUI PIN", function()
  before_each(fresh_record)

  it("is asked again after a wrong PIN until the card accepts it", function()
    local t, slot = one()
    local h = F.open(slot)
    t:answer("verify_pin", CKR.PIN_INCORRECT)
    assert.are.equal(CKR.OK, C.Login(h, CKU.USER, ""))
    assert.is_true(C._plugin_valid)
    assert.are.same({ "request mode=10", "message 8", "request mode=10" }, plugin_calls())
    assert.are.equal("1234", t:calls_to("verify_pin")[2].args[1])
    assert.are.equal(CKS.RW_USER_FUNCTIONS, F.state(h))
  end)

  it("shows the locked message and stops", function()
    local t, slot = one()
    local h = F.open(slot)
    t:answer("verify_pin", CKR.PIN_LOCKED)
    assert.are.equal(CKR.PIN_LOCKED, C.Login(h, CKU.USER, nil))
    assert.are.same({ "request mode=10", "message 9" }, plugin_calls())
  end)

  it("takes a logged-in user as done, but verifies a context-specific login", function()
    local t, slot = one()
    local h = F.open(slot)
    assert.are.equal(CKR.OK, C.Login(h, CKU.USER, "1234"))
    assert.are.equal(CKR.OK, C.Login(h, CKU.USER, nil))
    assert.are.equal(1, #t:calls_to("verify_pin"))
    p11.sessions[h].sign_state = {}
    assert.are.equal(CKR.OK, C.Login(h, CKU.CONTEXT_SPECIFIC, nil))
    assert.are.equal(2, #t:calls_to("verify_pin"))
    assert.are.equal(CKU.CONTEXT_SPECIFIC, t:calls_to("verify_pin")[2].args[2])
    assert.are.same({ "request mode=10" }, plugin_calls())
  end)

  it("logs in on demand with loginrequired=false", function()
    local t, slot = one { cfg = { loginrequired = "false" } }
    local h = F.open(slot)
    t:answer("verify_pin", CKR.PIN_INCORRECT)
    assert.are.equal(CKR.OK, C._CheckNoLoginRequired(h, p11.sessions[h]))
    assert.are.equal(CKS.RW_USER_FUNCTIONS, F.state(h))
    assert.are.same({ "request mode=10", "message 8", "request mode=10" }, plugin_calls())
    assert.are.equal(CKR.OK, C._CheckNoLoginRequired(h, p11.sessions[h]))
  end)
end)

describe("C_InitToken settings", function()
  local label = "New label" .. string.rep(" ", 23)

  it("sets the installation's user PIN and turns the SO PUK into the given SO PIN", function()
    assert.are.equal("24682468", modules.setting("inittoken_user_pin"))
    local t, slot = one { token = fake.new { so_pin = "12345678" } }
    assert.are.equal(CKR.OK, C.InitToken(slot, "11112222", label))
    assert.are.equal("24682468", t.pins.user.value)
    assert.are.equal("11112222", t.pins.so.value)
  end)

  it("answers USER_PIN_CHANGED when the label fails after the new user PIN was set", function()
    local cls = fake.class {}
    cls.set_label = function() error("label not written", 0) end
    local t, slot = one { token = fake.new { class = cls } }
    assert.are.equal(CKR.USER_PIN_CHANGED, C.InitToken(slot, "87654321", label))
    assert.are.equal("24682468", t.pins.user.value)
  end)

  it("goes on when the PUK login fails", function()
    local t, slot = one()
    assert.are.equal(CKR.OK, C.InitToken(slot, "87654321", label))
    assert.are.equal("24682468", t.pins.user.value)
    assert.are.equal("87654321", t.pins.so.value)
  end)
end)
