-- Sessions and login: per-slot login shared by every session, states from each
-- session's own flags, SO/USER conflicts, PIN functions and C_InitToken.
local F = require "pkcs11.engine_fixture"
local fake = F.fake

local function one(opts)
  opts = opts or {}
  local t = opts.token or fake.new()
  local e = F.engine { tokens = { t }, cfg = opts.cfg, with_object_functions = opts.with_object_functions }
  return t, e.ids[1], e
end

describe("opening sessions", function()
  it("checks the flags", function()
    local _, slot = one()
    assert.are.equal(CKR.SESSION_PARALLEL_NOT_SUPPORTED, (C.OpenSession(slot, CKF.RW_SESSION)))
    assert.are.equal(CKR.ARGUMENTS_BAD, (C.OpenSession(slot, F.RW + bin.flags(0x10))))
    assert.are.equal(CKR.OK, (C.OpenSession(slot, F.RO + CKF.EXCLUSIVE_SESSION)))
    assert.are.equal(CKR.OK, (C.OpenSession(slot, 6)))  -- a plain number works too
    assert.are.equal(CKR.SLOT_ID_INVALID, (C.OpenSession(9, F.RW)))
  end)

  it("needs a card, and starts public", function()
    local e = F.engine { readers = 2, tokens = { fake.new() } }
    assert.are.equal(CKR.TOKEN_NOT_PRESENT, (C.OpenSession(e.ids[2], F.RW)))
    local rw, ro = F.open(e.ids[1], F.RW), F.open(e.ids[1], F.RO)
    assert.are.same({ CKS.RW_PUBLIC_SESSION, CKS.RO_PUBLIC_SESSION }, { F.state(rw), F.state(ro) })
    local _, s = C.GetSessionInfo(rw)
    assert.are.equal(0, s.ulDeviceError)
    assert.are.equal(e.ids[1], s.slotID)
  end)
end)

describe("login", function()
  it("is shared by the sessions of the slot, each keeping its own RO or RW state", function()
    local t, slot = one()
    local ro, rw = F.open(slot, F.RO), F.open(slot, F.RW)
    assert.are.equal(CKR.OK, C.Login(ro, CKU.USER, "1234"))
    assert.are.same({ CKS.RO_USER_FUNCTIONS, CKS.RW_USER_FUNCTIONS }, { F.state(ro), F.state(rw) })
    local later = F.open(slot, F.RW)
    assert.are.equal(CKS.RW_USER_FUNCTIONS, F.state(later))
    -- sessions opened during the login share the logged-in session's session token
    assert.are.equal(p11.sessions[ro].session_token, p11.sessions[later].session_token)
    assert.are.equal(CKR.OK, C.Logout(later))
    assert.are.same({ CKS.RO_PUBLIC_SESSION, CKS.RW_PUBLIC_SESSION, CKS.RW_PUBLIC_SESSION },
      { F.state(ro), F.state(rw), F.state(later) })
    assert.is_nil(t.logged_in)
    assert.are.equal(CKR.USER_NOT_LOGGED_IN, C.Logout(ro))
  end)

  it("verifies a second USER login on the card and then answers ALREADY_LOGGED_IN", function()
    local t, slot = one()
    local h = F.open(slot)
    assert.are.equal(CKR.OK, C.Login(h, CKU.USER, "1234"))
    assert.are.equal(CKR.USER_ALREADY_LOGGED_IN, C.Login(h, CKU.USER, "1234"))
    assert.are.equal(2, #t:calls_to("verify_pin"))
    assert.are.equal(CKR.PIN_INCORRECT, C.Login(h, CKU.USER, "9999"))
    assert.are.equal(CKS.RW_USER_FUNCTIONS, F.state(h))
    for _, name in ipairs(t:unbracketed()) do assert.are.equal("valid", name) end
  end)

  it("refuses SO and USER together, and SO beside read-only sessions", function()
    local _, slot = one()
    local a, b = F.open(slot), F.open(slot)
    assert.are.equal(CKR.OK, C.Login(a, CKU.USER, "1234"))
    assert.are.equal(CKR.SESSION_EXISTS, C.Login(b, CKU.SO, "87654321"))
    C.Logout(a)
    assert.are.equal(CKR.OK, C.Login(a, CKU.SO, "87654321"))
    assert.are.same({ CKS.RW_SO_FUNCTIONS, CKS.RW_SO_FUNCTIONS }, { F.state(a), F.state(b) })
    assert.are.equal(CKR.SESSION_READ_WRITE_SO_EXISTS, C.Login(b, CKU.USER, "1234"))
    assert.are.equal(CKR.SESSION_READ_WRITE_SO_EXISTS, (C.OpenSession(slot, F.RO)))
    assert.are.equal(CKS.RW_SO_FUNCTIONS, F.state(F.open(slot, F.RW)))
    C.Logout(a)
    F.open(slot, F.RO)
    assert.are.equal(CKR.SESSION_READ_ONLY_EXISTS, C.Login(a, CKU.SO, "87654321"))
  end)

  it("checks the user type, the context-specific operation and a missing PIN", function()
    local t, slot = one()
    local h = F.open(slot)
    assert.are.equal(CKR.USER_TYPE_INVALID, C.Login(h, 7, "1234"))
    assert.are.equal(CKR.OPERATION_NOT_INITIALIZED, C.Login(h, CKU.CONTEXT_SPECIFIC, "1234"))
    assert.are.equal(CKR.ARGUMENTS_BAD, C.Login(h, CKU.USER, nil))
    assert.are.equal(0, #t:calls_to("verify_pin"))
    assert.are.equal(CKR.OK, C.Login(h, CKU.USER, "1234"))
    p11.sessions[h].sign_state = {}
    assert.are.equal(CKR.OK, C.Login(h, CKU.CONTEXT_SPECIFIC, "1234"))
    assert.is_true(t.context_ok)
    assert.are.equal(CKS.RW_USER_FUNCTIONS, F.state(h))
  end)

  it("uses the protected authentication path for a nil PIN", function()
    local t, slot = one { token = fake.new { protected_path = true, pinpad_entry = "1234" } }
    local h = F.open(slot)
    assert.are.equal(CKR.OK, C.Login(h, CKU.USER, nil))
    assert.is_nil(t:calls_to("verify_pin")[1].args[1])
  end)

  it("cuts PINs to 8 characters with pintr", function()
    local t, slot = one { token = fake.new { user_pin = "12345678", max_len = 12 }, cfg = { pintr = "true" } }
    local h = F.open(slot)
    assert.are.equal(CKR.OK, C.Login(h, CKU.USER, "1234567890"))
    assert.are.equal("12345678", t:calls_to("verify_pin")[1].args[1])
  end)

  it("re-raises a driver error during verification, with the transaction ended", function()
    local t, slot = one()
    local h = F.open(slot)
    t:raise("verify_pin", "card fell silent")
    assert.has_error(function() C.Login(h, CKU.USER, "1234") end, "card fell silent")
    assert.are.equal(0, t.depth)
  end)
end)

describe("closing sessions", function()
  it("logs out at the last close and destroys the session's own objects", function()
    local t, slot = one()
    local a, b = F.open(slot), F.open(slot)
    C.Login(a, CKU.USER, "1234")
    local st = p11.sessions[a].session_token
    local _, internal = st:create_object({ [CKA.CLASS] = eCK.ULONG(CKO.DATA), [CKA.PRIVATE] = fake.FALSE })
    local ext = p11.handle_wrapper:wrap_handle(internal, st)
    table.insert(p11.sessions[a].objects, ext)
    assert.are.equal(CKR.OK, C.CloseSession(a))
    assert.are.equal(CKR.OBJECT_HANDLE_INVALID, (st:get_attribute_value(internal, CKA.CLASS)))
    assert.are.same({ 0, nil }, { p11.handle_wrapper:unwrap_handle(ext) })
    assert.are.equal(CKU.USER, t.logged_in)
    assert.are.equal(CKR.OK, C.CloseSession(b))
    assert.is_nil(t.logged_in)
  end)

  it("unpowers the card at the last close with disconnectonlastsession, unless refused", function()
    local t, slot = one { cfg = { disconnectonlastsession = "true" } }
    C.CloseSession(F.open(slot))
    assert.are.equal(1, t.hcard.disconnects)
    t.hcard.disabled = true
    C.CloseSession(F.open(slot))
    assert.are.equal(1, t.hcard.disconnects)
  end)

  it("closes every session of a slot at once, and ignores a logout error", function()
    local e = F.engine { readers = 2, tokens = { fake.new(), fake.new() } }
    local a, b, other = F.open(e.ids[1]), F.open(e.ids[1]), F.open(e.ids[2])
    C.Login(a, CKU.USER, "1234")
    e.tokens[1]:raise("unverify_pin", "no answer")
    assert.are.equal(CKR.OK, C.CloseAllSessions(e.ids[1]))
    assert.are.same({ CKR.SESSION_CLOSED, CKR.SESSION_CLOSED, CKR.OK },
      { (p11.sessions_get(a)), (p11.sessions_get(b)), (p11.sessions_get(other)) })
    assert.are.equal(0, e.tokens[1].depth)
  end)

  it("reports a removed card from GetSessionInfo", function()
    local _, slot, e = one()
    local h = F.open(slot)
    e.driver:remove(1)
    assert.are.equal(CKR.DEVICE_REMOVED, (C.GetSessionInfo(h)))
    assert.are.equal(CKR.SESSION_CLOSED, (C.GetSessionInfo(h)))
  end)
end)

describe("PIN functions", function()
  it("SetPIN logs in first from a public session, then changes the PIN", function()
    local t, slot = one()
    local h = F.open(slot)
    assert.are.equal(CKR.OK, C.SetPIN(h, "1234", "5678"))
    assert.are.equal("5678", t.pins.user.value)
    assert.are.equal(CKS.RW_USER_FUNCTIONS, F.state(h))
    assert.are.equal(CKR.PIN_INCORRECT, C.SetPIN(h, "0000", "1111"))
  end)

  it("InitPIN needs the SO", function()
    local t, slot = one()
    local h = F.open(slot)
    assert.are.equal(CKR.USER_NOT_LOGGED_IN, C.InitPIN(h, "4444"))
    C.Login(h, CKU.SO, "87654321")
    assert.are.equal(CKR.OK, C.InitPIN(h, "4444"))
    assert.are.equal("4444", t.pins.user.value)
  end)

  it("vendor PIN and parameter calls use the token's fields, or are not supported", function()
    local t, slot = one()
    local h = F.open(slot)
    assert.are.equal(CKR.OK, C.SetPIN4(h, "4321", "9876"))
    assert.are.equal("9876", t.pins.pin2.value)
    assert.are.equal(CKR.OK, C.InitPIN4(h, "12345678", "2222"))
    assert.are.equal("2222", t.pins.user.value)
    assert.are.equal(CKR.OK, C.SetTokenParam(h, "mode", "x"))
    assert.are.same({ CKR.OK, "x" }, { C.GetTokenParam(h, "mode") })
    local bare = fake.new { class = fake.class {} }
    local _, slot2 = one { token = bare }
    local h2 = F.open(slot2)
    for _, name in ipairs({ "change_pin2", "reset_pin2", "set_param", "get_param" }) do bare[name] = false end
    assert.are.equal(CKR.FUNCTION_NOT_SUPPORTED, C.SetPIN4(h2, "1", "2"))
    assert.are.equal(CKR.FUNCTION_NOT_SUPPORTED, C.InitPIN4(h2, "1", "2"))
    assert.are.equal(CKR.FUNCTION_NOT_SUPPORTED, C.SetTokenParam(h2, "a", "b"))
    assert.are.equal(CKR.FUNCTION_NOT_SUPPORTED, (C.GetTokenParam(h2, "a")))
  end)
end)

describe("PIN lengths", function()
  -- a token taking 6 to 10 characters; each call with each length, and whether the
  -- token saw the PIN (refused lengths never reach it)
  local MIN, MAX = 6, 10
  local lengths = { 0, MIN - 1, MIN, MAX, MAX + 1, 255 }
  local calls = {
    { "C_Login", "verify_pin", function(h, pin) return C.Login(h, CKU.USER, pin) end },
    { "C_SetPIN (new)", "change_pin", function(h, pin) return C.SetPIN(h, "123456", pin) end, login = true },
    { "C_SetPIN (old)", "change_pin", function(h, pin) return C.SetPIN(h, pin, "654321") end, login = true },
    { "C_InitPIN", "reset_pin", function(h, pin) return C.InitPIN(h, pin) end, so = true },
    { "C_SetPIN4", "change_pin2", function(h, pin) return C.SetPIN4(h, "432100", pin) end },
    { "C_InitPIN4 (PUK)", "reset_pin2", function(h, pin) return C.InitPIN4(h, pin, "222222") end },
  }
  it("outside the token's range answer CKR_PIN_LEN_RANGE before the token", function()
    for _, c in ipairs(calls) do
      for _, n in ipairs(lengths) do
        local t = fake.new { min_len = MIN, max_len = MAX, user_pin = "123456", so_pin = "87654321",
          pin2 = "432100" }
        local _, slot = one { token = t }
        local h = F.open(slot)
        if c.login then assert.are.equal(CKR.OK, C.Login(h, CKU.USER, "123456")) end
        if c.so then assert.are.equal(CKR.OK, C.Login(h, CKU.SO, "87654321")) end
        t:reset_calls()
        local rv = c[3](h, string.rep("9", n))
        local what = c[1] .. " with " .. n .. " characters"
        if n < MIN or n > MAX then
          assert.are.equal(CKR.PIN_LEN_RANGE, rv, what)
          assert.are.same({}, t:calls_to(c[2]), what)
          assert.are.same({}, t:calls_to("verify_pin"), what)
        else
          assert.are.equal(1, #t:calls_to(c[2]), what)  -- the token decides
        end
      end
    end
  end)

  it("pintr=true still cuts a PIN to 8 characters before the length check", function()
    for _, c in ipairs({ { {}, CKR.PIN_LEN_RANGE }, { { pintr = "true" }, CKR.OK } }) do
      local t = fake.new { user_pin = "12345678" }
      local _, slot = one { token = t, cfg = c[1] }
      assert.are.equal(c[2], C.Login(F.open(slot), CKU.USER, "12345678" .. "extra"))
    end
  end)
end)

describe("C_InitToken", function()
  local function label(text) return text .. string.rep(" ", 32 - #text) end

  it("takes the user PIN from a pin: label, writes no label and destroys every object", function()
    local t = fake.new()
    for i = 1, 1100 do
      t:add_object({ [CKA.CLASS] = eCK.ULONG(CKO.DATA), [CKA.PRIVATE] = fake.FALSE, [CKA.LABEL] = "o" .. i })
    end
    local _, slot = one { token = t, with_object_functions = true }
    local old = F.open(slot)
    assert.are.equal(CKR.OK, C.InitToken(slot, "87654321", label("pin:1234")))
    assert.are.equal("1234", t.pins.user.value)
    assert.are.equal("Fake token", t.label)
    assert.is_nil(next(t.objects))
    assert.are.equal(CKR.SESSION_HANDLE_INVALID, (p11.sessions_get(old)))
    assert.are.equal(0, p11.get_sessions_count(slot))
  end)

  local function data_object(t, extra)
    local attrs = { [CKA.CLASS] = eCK.ULONG(CKO.DATA), [CKA.PRIVATE] = fake.FALSE }
    for k, v in pairs(extra or {}) do attrs[k] = v end
    return t:add_object(attrs)
  end

  -- The lines the engine logs while `fn` runs.
  local function logged(fn)
    local lines, real = {}, log.output
    log.output = function(...) lines[#lines + 1] = table.concat({ ... }, " ") end
    local ok, err = pcall(fn)
    log.output = real
    assert(ok, err)
    return table.concat(lines, "\n")
  end

  it("refuses what it can tell will fail before any PIN changes", function()
    local no_destroy = fake.class { without = { "destroy_object" } }
    local cases = {
      { "write-protected token", { write_protected = true }, nil, CKR.TOKEN_WRITE_PROTECTED },
      { "object not destroyable", {}, { [CKA.DESTROYABLE] = fake.FALSE }, CKR.ACTION_PROHIBITED },
      { "token without destroy_object", { class = no_destroy }, {}, CKR.TOKEN_WRITE_PROTECTED },
    }
    for _, c in ipairs(cases) do
      local t = fake.new(c[2])
      data_object(t)
      if c[3] then data_object(t, c[3]) end
      local _, slot = one { token = t, with_object_functions = true }
      assert.are.equal(c[4], C.InitToken(slot, "87654321", label("pin:5678")), c[1])
      assert.are.equal("1234", t.pins.user.value, c[1])
      assert.are.same({}, t:calls_to("reset_pin"), c[1])
      assert.is_not_nil(next(t.objects), c[1])
    end
  end)

  it("says so when a step fails after the user PIN changed", function()
    -- (a failing set_label after the PIN changed: engine_dialogs_spec, which has the
    -- installation's user PIN a plain label needs)
    local function count(t)
      local n = 0
      for _ in pairs(t.objects) do n = n + 1 end
      return n
    end
    local cases = {
      { "a failed destruction", function(t) t:answer("destroy_object", CKR.DEVICE_MEMORY) end, 2 },
      { "an object that survives its destruction", function(t) t:always("destroy_object", CKR.OK) end, 2 },
      -- seen only after the user login, and found before any object is destroyed
      { "a private object that cannot be destroyed", function(t)
        data_object(t, { [CKA.PRIVATE] = fake.TRUE, [CKA.DESTROYABLE] = fake.FALSE })
      end, 3 },
    }
    for _, c in ipairs(cases) do
      local t = fake.new()
      data_object(t)
      data_object(t)
      local _, slot = one { token = t, with_object_functions = true }
      c[2](t)
      local rv
      local text = logged(function() rv = C.InitToken(slot, "87654321", label("pin:5678")) end)
      assert.are.equal(CKR.USER_PIN_CHANGED, rv, c[1])
      assert.are.equal("5678", t.pins.user.value, c[1])
      assert.are.equal(c[3], count(t), c[1])
      assert.truthy(text:find("the new user PIN is set, but the token is not initialised", 1, true), c[1])
    end
    assert.is_true(CKR.USER_PIN_CHANGED >= CKR.VENDOR_DEFINED)
  end)

  it("ends at a failing step with its result", function()
    local _, slot = one { with_object_functions = true }
    assert.are.equal(CKR.PIN_INCORRECT, C.InitToken(slot, "00000000", label("pin:1234")))
  end)

  it("writes a plain label without an SO PIN, and reports a failing set_label", function()
    local cls = fake.class {}
    cls.set_label = function(self, pin, text)
      if self.refuse then error("label not written", 0) end
      self.label = text
    end
    local t = fake.new { class = cls }
    local _, slot = one { token = t, with_object_functions = true }
    assert.are.equal(CKR.OK, C.InitToken(slot, nil, label("My card") .. "\0junk"))
    assert.are.equal("My card", t.label)
    t.refuse = true
    assert.are.equal(CKR.FUNCTION_FAILED, C.InitToken(slot, "", label("Other")))
    assert.are.equal(0, t.depth)
    -- a new user PIN cannot be set without the SO PIN
    assert.are.equal(CKR.ARGUMENTS_BAD, C.InitToken(slot, nil, label("pin:5555")))
    assert.are.equal("1234", t.pins.user.value)
  end)

  it("fails without a user PIN when no installation setting gives one", function()
    local _, slot = one { with_object_functions = true }
    if modules.setting("inittoken_user_pin") ~= nil then
      pending("an installation setting is present")
      return
    end
    assert.are.equal(CKR.FUNCTION_FAILED, C.InitToken(slot, "87654321", label("New label")))
  end)
end)

describe("login on demand", function()
  it("does nothing unless loginrequired is false and the session public", function()
    local t, slot = one()
    local h = F.open(slot)
    assert.are.equal(CKR.OK, C._CheckNoLoginRequired(h, p11.sessions[h]))
    assert.are.equal(0, #t:calls_to("verify_pin"))
  end)

  it("answers CANCEL without a plug-in dialog", function()
    local _, slot = one { cfg = { loginrequired = "false" } }
    local h = F.open(slot)
    assert.are.equal(CKR.CANCEL, C._CheckNoLoginRequired(h, p11.sessions[h]))
  end)
end)
