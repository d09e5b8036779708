-- CMG and CMD token drivers against their simulators behind a private pcscd (reader 0:
-- CMG, reader 1: CMD): what each DS mode lists and how the DS PIN of a signature is
-- found, with the DS PIN taken from the CNS PIN or not, and through the test plug-in's
-- PIN dialog (on the loader path, answering the card's PIN; see cns.cmake).
local cmg = require("token-cmg")
local cmd = require("token-cmd")

local PIN = "Tz4Wk7"
local DIGEST_INFO = "\48\49\48\13\6\9\96\134\72\1\101\3\4\2\1\5\0\4\32" .. string.rep("\171", 32)
local record = os.getenv("EXTPLG_RECORD")

local function dialogs()
  local n, f = 0, io.open(record)
  if not f then return 0 end
  for line in f:lines() do
    if line:match("^request mode=") then n = n + 1 end
  end
  f:close()
  return n
end

local PRODUCTS = {
  { name = "cmg", module = cmg, reader = 0, ids = { cns = "CNS0", ds = "DS0", crypt = "CMG1" } },
  { name = "cmd", module = cmd, reader = 1, ids = { cns = "CMD0", ds = "DS0", crypt = "CMD1" } },
}

-- ds: the DS signature's result after a user login (nil: no DS key listed); dialog: the
-- PIN dialog was shown for it.
local CASES = {
  { dsmode = nil, dspin = "true", plugin = false, ds = CKR.OK },
  { dsmode = nil, dspin = "false", plugin = false, ds = CKR.USER_NOT_LOGGED_IN },
  { dsmode = nil, dspin = nil, plugin = false, ds = CKR.OK },        -- no plug-in: taken as "true"
  { dsmode = nil, dspin = "false", plugin = true, ds = CKR.OK, dialog = true },
  { dsmode = nil, dspin = "true", plugin = true, ds = CKR.OK, dialog = true },
  { dsmode = "dsonly", dspin = "true", plugin = false, ds = CKR.OK },
  { dsmode = "dsonly", dspin = "false", plugin = false, ds = CKR.OK }, -- the login verified the DS PIN
  { dsmode = "dsonly", dspin = "false", plugin = true, ds = CKR.OK },
  { dsmode = "authonly", dspin = "true", plugin = false },
  { dsmode = "authonly", dspin = "false", plugin = true },
}

local function listed(t)
  local out, a = {}, t:get_objects()
  for h = a.min_index, a.max_index do
    local o = a[h]
    if o and o[CKA.CLASS] == eCK.ULONG(CKO.CERTIFICATE) then out[#out + 1] = o[CKA.ID] end
  end
  table.sort(out)
  return out
end

local function key(t, id)
  local a = t:get_objects()
  for h = a.min_index, a.max_index do
    local o = a[h]
    if o and o[CKA.CLASS] == eCK.ULONG(CKO.PRIVATE_KEY) and o[CKA.ID] == id then return h end
  end
end

describe("CMG and CMD DS modes", function()
  local ctx, saved_valid
  setup(function()
    ctx = assert(pcsc.establishcontext())
    saved_valid = w32.request_plugin_valid
  end)
  after_each(function() w32.request_plugin_valid = saved_valid end)

  for _, p in ipairs(PRODUCTS) do
    for _, c in ipairs(CASES) do
      local what = string.format("%s dsmode=%s dspiniscnspin=%s %s", p.name, tostring(c.dsmode), tostring(c.dspin),
                                 c.plugin and "with the plug-in" or "without plug-in")
      it(what, function()
        assert.is_true(saved_valid() == true or saved_valid() == 1, "the test plug-in is not on the loader path")
        if not c.plugin then w32.request_plugin_valid = function() return false end end
        local h = assert(ctx:connect(assert(os.getenv("TAVO_BENCH_READER_" .. p.reader)), pcsc.SHARE_SHARED,
                                     pcsc.PROTOCOL_T1))
        assert.is_true(h:reconnect(nil, nil, pcsc.SCARD_RESET_CARD))   -- no PIN verified yet
        local t = p.module.new({ hcard = h, reader_name = "r" })
        assert.are.equal(CKR.OK, t:initialize({ dsmode = c.dsmode, dspiniscnspin = c.dspin, xproc = "false" }))
        -- the engine's bracket: the dialog releases and takes the card again inside it
        t:begin_transaction()
        finally(function() t:end_transaction() end)
        local info = t:get_info()
        assert.are.equal(c.dsmode ~= "dsonly", info.flags[CKF.LOGIN_REQUIRED] == true, "login required")
        local want = c.dsmode == "dsonly" and { p.ids.ds } or c.dsmode == "authonly" and { p.ids.cns, p.ids.crypt }
          or { p.ids.cns, p.ids.crypt, p.ids.ds }
        table.sort(want)
        assert.are.same(want, listed(t))
        assert.are.equal(CKR.OK, t:verify_pin(PIN, CKU.USER))
        local hkey = key(t, p.ids.ds)
        assert.are.equal(c.ds ~= nil, hkey ~= nil, "DS key listed")
        if hkey then
          local before = dialogs()
          local rv, sig = t:sign_buffer(hkey, { mechanism = CKM.RSA_PKCS }, DIGEST_INFO, 256)
          assert.are.equal(c.ds, rv)
          if rv == CKR.OK then assert.are.equal(128, #sig) end
          assert.are.equal(c.dialog and 1 or 0, dialogs() - before, "PIN dialogs")
        end
      end)
    end
  end
end)
