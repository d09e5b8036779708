-- utility: configuration, trusted code, PIN policy, helpers, the value cache and the
-- token-change counters. Run with the test settings file (TAVO_KEYS_FILE) and a
-- private registry root (TAVO_REGISTRY_ROOT) that hostsvc/CMakeLists.txt provides.
local utility = require("utility")

local function unhex(h) return (h:gsub("%x%x", function(x) return string.char(tonumber(x, 16)) end)) end
local function shq(s) return "'" .. s:gsub("'", "'\\''") .. "'" end

local function sh(cmd)
  local p = io.popen(cmd .. " 2>&1")
  local out = p:read("*a")
  p:close()
  return out
end

-- Runs code in a fresh script host with extra environment settings; its printed text.
local function child(env, code)
  return sh("env " .. env .. " " .. shq(modules.exepath()) .. " -e " .. shq(code))
end

local function read_file(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local s = f:read("*a")
  f:close()
  return s
end

local function write_file(path, data)
  local f = assert(io.open(path, "wb"))
  f:write(data)
  f:close()
end

local function exists(path) return os.execute("test -e " .. shq(path)) == 0 end

local function tempdir()
  local d = os.tmpname()
  os.remove(d)
  assert(os.execute("mkdir -m 700 " .. shq(d)) == 0)
  return d
end

local function le32(n)
  local b = {}
  for i = 1, 4 do
    b[i] = string.char(n % 256)
    n = math.floor(n / 256)
  end
  return table.concat(b)
end

-- Test settings (hostsvc/CMakeLists.txt writes the same values).
local trusted_marker = unhex("54455354204D41524B45522D2D74617600112233445566AA")

describe("modules.setting", function()
  it("gives scripts only the settings marked for them", function()
    assert.are.equal(trusted_marker, modules.setting("trusted_code_marker"))
    assert.are.equal(24, #modules.setting("cache_master_key"))
    assert.are.equal(24, #modules.setting("trusted_code_key"))
    assert.is_nil(modules.setting("sm_key_default"))  -- present in the file, not for scripts
    assert.is_nil(modules.setting("no_such_setting"))
    assert.has_error(function() modules.setting() end)
  end)
end)

describe("utility configuration", function()
  it("parses lines as specified", function()
    local cases = {
      { "  Logging=false", { logging = "false" } },
      { "x = y", {} },
      { "a=b=c", { a = "b=c" } },
      { "key=value\r", { key = "value" } },
      { "# mt=Enabled", { mt = "Enabled" } },
      { "Path= /a b \r\r", { path = " /a b \r" } },
      { "k=1\nK=2", { k = "2" } },
      { "no equals here\n\n=x\nlast_one=", { last_one = "" } },
      { "", {} },
    }
    for _, c in ipairs(cases) do
      assert.are.same(c[2], utility.parse_cfg_str(c[1]), c[1])
    end
  end)

  it("reads a file, and gives an empty table when none opens", function()
    local d = tempdir()
    write_file(d .. "/lib.conf", "telemetry=true\r\nTelemetryPath=${HOME}/t\n")
    assert.are.same({ telemetry = "true", telemetrypath = "${HOME}/t" }, utility.parse_cfg(d .. "/lib.conf"))
    assert.are.same({}, utility.parse_cfg(d .. "/missing.conf"))
    os.execute("rm -rf " .. shq(d))
  end)

  it("reads past a byte-order mark, and refuses a FIFO without waiting for a writer", function()
    local d = tempdir()
    write_file(d .. "/bom.conf", "\239\187\191telemetry=true\nmt=Enabled\n")
    assert.are.same({ telemetry = "true", mt = "Enabled" }, utility.parse_cfg(d .. "/bom.conf"))
    assert.are.equal(0, os.execute("mkfifo " .. shq(d .. "/fifo.conf") .. " " .. shq(d .. "/fifo.plugin")))
    -- In a child with a deadline: a reader that waits for a writer would wait for ever.
    local code = string.format("local u = require('utility') print(next(u.parse_cfg(%q)) == nil, u.run_file(%q))",
      d .. "/fifo.conf", d .. "/fifo.plugin")
    local out = sh("timeout 10 " .. shq(modules.exepath()) .. " -e " .. shq(code))
    assert.matches("true\tfalse\n$", out)
    os.execute("rm -rf " .. shq(d))
  end)
end)

describe("utility trusted code", function()
  -- Enciphered with python3-cryptography: 3DES-CBC, zero IV, ISO 9797 method 2
  -- padding, under the test trusted-code key, after the test marker.
  local des3_blob = unhex("6865616465722062797465732054455354204D41524B45522D2D74617600112233445566AA"
    .. "61A7D35EB2B2E43182F7C4CA994A75DB3211ADA78BEC800493D9E53C17520CC9")
  -- The same key and marker, a plain text whose last block carries no padding.
  local bad_padding = unhex("7854455354204D41524B45522D2D74617600112233445566AA61A7D35EB2B2E431"
    .. "1A4DCC075A5DCB6399856BE9212BC095")

  it("takes plain code after the tag and enciphered code after the marker", function()
    assert.are.same({ "print(1)", "MTC" }, { utility.load_trusted_code("ABCDEF1234567890print(1)") })
    assert.are.same({ "return 'trusted ' .. 42", "DES3" }, { utility.load_trusted_code(des3_blob) })
  end)

  it("gives nothing for a missing marker, bad padding or a broken cipher text", function()
    local cases = {
      "ABCDEF123456789 print(1)",                 -- tag one character short
      "no marker in here at all",
      bad_padding,
      "x" .. trusted_marker .. "1234567",          -- not a whole block
      "x" .. trusted_marker,                       -- nothing after the marker
      des3_blob:sub(1, -2),
    }
    for i, text in ipairs(cases) do
      assert.are.equal(0, select("#", utility.load_trusted_code(text)), "case " .. i)
    end
  end)

  it("runs a file: errors at run time still count as launched", function()
    local d = tempdir()
    write_file(d .. "/ok.plugin", "ABCDEF1234567890utility_spec_ran = (utility_spec_ran or 0) + 1")
    write_file(d .. "/fails.plugin", "ABCDEF1234567890error('boom')")
    write_file(d .. "/syntax.plugin", "ABCDEF1234567890this is not code")
    write_file(d .. "/untrusted.plugin", "utility_spec_ran = 100")
    write_file(d .. "/des3.plugin", des3_blob)
    assert.is_true(utility.run_file(d .. "/ok.plugin"))
    assert.are.equal(1, utility_spec_ran)
    assert.is_true(utility.run_file(d .. "/fails.plugin"))
    assert.is_true(utility.run_file(d .. "/des3.plugin"))
    assert.is_false(utility.run_file(d .. "/syntax.plugin"))
    assert.is_false(utility.run_file(d .. "/untrusted.plugin"))
    assert.is_false(utility.run_file(d .. "/missing.plugin"))
    assert.are.equal(1, utility_spec_ran)
    assert.are.equal(0, select("#", utility.load_trusted_file(d .. "/missing.plugin")))
    utility_spec_ran = nil
    os.execute("rm -rf " .. shq(d))
  end)
end)

describe("utility PIN policy", function()
  it("counts characters over the whole PIN and in runs", function()
    local cases = {
      { utility.check_max_same_char, "1213", 1, false },
      { utility.check_max_same_char, "1213", 2, true },
      { utility.check_max_same_char, "1111", 0, true },
      { utility.check_max_repeat_same_char, "1213", 1, true },
      { utility.check_max_repeat_same_char, "1123", 1, false },
      { utility.check_max_repeat_same_char, "1112", 2, false },
      { utility.check_max_repeat_same_char, "1121", 2, true },
      { utility.check_max_repeat_same_char, "1111", 0, true },
    }
    for i, c in ipairs(cases) do
      assert.are.equal(c[4], c[1](c[2], c[3]), "case " .. i)
    end
  end)

  it("applies class bit fields: 0x80 allows, the rest is the minimum", function()
    local cases = {
      { "check_numeric", "abc1", 0x00, false },
      { "check_numeric", "abcd", 0x00, true },
      { "check_numeric", "abc1", 0x80, true },
      { "check_numeric", "abc1", 0x82, false },
      { "check_numeric", "ab12", 0x82, true },
      { "check_alpha", "12aB", 0x82, true },
      { "check_alpha_upper", "12aB", 0x82, false },
      { "check_alpha_lower", "12ab", 0x82, true },
      { "check_alpha_numeric", "a1!", 0x00, false },
      { "check_symbols", "ab c", 0x00, false },
      { "check_symbols", "ab!\t", 0x82, true },
      { "check_nonascii", "abc\200", 0x00, false },
      { "check_nonascii", "abc\200", 0x81, true },
      { "check_nonascii", "abc!", 0x00, true },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[4], utility[c[1]](c[2], c[3]), c[1] .. " " .. c[2])
    end
  end)

  it("runs the extended policy in order up to the first failure", function()
    assert.is_true(utility.check_ext_policy("12ab", 1, 1, 0x81, 0x81, 0x00, 0x00))
    assert.is_false(utility.check_ext_policy("12ab!", 1, 1, 0x81, 0x81, 0x00, 0x00))
    assert.is_false(utility.check_ext_policy("112ab", 0, 1, 0x81, 0x81, 0x00, 0x00))
    assert.is_false(utility.check_ext_policy("1212", 1, 0, 0x80, 0x80, 0x80, 0x80))
    assert.has_error(function() utility.check_ext_policy("1234") end,
      "check_max_same_char: the limit must be a number")
  end)
end)

describe("utility text helpers", function()
  it("asciify and unasciify round-trip every byte", function()
    local all = {}
    for b = 0, 255 do all[#all + 1] = string.char(b) end
    all = table.concat(all)
    local text = utility.asciify(all .. all:reverse())
    assert.is_nil(text:find("[^ -~]"))
    assert.are.equal(all .. all:reverse(), utility.unasciify(text))
    assert.are.equal("%2541", utility.asciify("%41"))
    assert.are.equal("%41", utility.unasciify("%2541"))
    assert.are.equal("%4g%40%5C%0A%7F%FF%", utility.asciify("%4g@\\\n\127\255%"))
    -- lower-case digits are no escape, in either direction
    assert.are.equal("%4a", utility.asciify("%4a"))
    assert.are.equal("%4a", utility.unasciify("%4a"))
  end)

  it("repr writes every kind of value", function()
    local cyc = { name = "c" }
    cyc.self = cyc
    local shared = {}
    local cases = {
      { nil, "nil" },
      { 1.5, "1.5" },
      { 1e20, "1e+20" },
      { 'a"b\\c\n\0\255~', '"a\\"b\\\\c\\010\\000\\255~"' },
      { true, "<true>" },
      { {}, "{}" },
      { { [1] = "x" }, '{[1]="x"}' },
      { { _a1 = 2 }, "{_a1=2}" },
      { { ["a b"] = 1 }, '{["a b"]=1}' },
      { { ["1a"] = 1 }, '{["1a"]=1}' },
      { cyc, nil },
      { { inner = { shared, shared } }, "{inner={[1]={}, [2]=<ref#2>}}" },
    }
    for i, c in ipairs(cases) do
      if c[2] then assert.are.equal(c[2], utility.repr(c[1]), "case " .. i) end
    end
    local r = utility.repr(cyc)
    assert.is_true(r == '{name="c", self=<ref#0>}' or r == '{self=<ref#0>, name="c"}', r)
    assert.matches("^<function: ", utility.repr(print))
  end)

  it("expands %NAME% and ${NAME}, leaving unset names as written", function()
    local home = assert(os.getenv("HOME"))
    local unset = "UTILITY_SPEC_SURELY_UNSET_VARIABLE"
    assert.is_nil(os.getenv(unset))
    local cases = {
      { "%HOME%/a", home .. "/a" },
      { "${HOME}/a", home .. "/a" },
      { "%HOME%${HOME}", home .. home },
      { "%" .. unset .. "%/${" .. unset .. "}", "%" .. unset .. "%/${" .. unset .. "}" },
      { "50% and 20%", "50% and 20%" },
      { "%%", "%%" },
      { "${}", "${}" },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[2], utility.expand_env_var(c[1]), c[1])
    end
    local tab = { A = "1", B = 2 }
    assert.are.equal("1-2-%C%", utility.interp_win32("%A%-${B}-%C%", tab))
    assert.are.equal("%A%-2", utility.interp_posix("%A%-${B}", tab))
  end)

  it("splits, trims and cuts paths", function()
    assert.are.same({ "", "a", "", "b", "" }, utility.split(";a;;b;", ";"))
    assert.are.same({ "a", "b" }, utility.split("a b"))
    assert.are.same({ "a", "b" }, utility.split("a.b", ".", true))
    assert.are.same({ "a.b" }, utility.split("a.b", "%.", true))
    assert.are.same({ "C:\\dir\\sub", "file.txt" }, { utility.splitpath("C:\\dir\\sub/file.txt") })
    assert.are.same({ "", "file" }, { utility.splitpath("file") })
    assert.are.equal("/a", utility.getparentpath("/a/b"))
    assert.are.equal("b", utility.getbasename("/a/b"))
    assert.are.equal("x  ", utility.ltrim("  x  "))
    assert.are.equal("00x", utility.rtrim("00x00", "0"))
    assert.are.equal("x", utility.trim("--x--", "-"))
    assert.are.equal("", utility.trim("    "))
  end)

  it("reads length-value fields", function()
    local buf = "\0\2AB\0\1C"
    assert.are.same({ "AB", "C" }, utility.LV_get(buf, 0, 2))
    assert.are.same({ "AB", "C" }, utility.LV_get(buf, 0, 3))
    assert.are.same({ "C" }, utility.LV_get("xxxx" .. buf, 8, 1))
    assert.are.same({ "AB", "C" }, utility.LV_get("\2AB\0\0\1C", 0, 2, { 1, 3 }))
    assert.are.same({ "AB" }, utility.LV_get("\0\9AB", 0, 1))  -- cut at the end
  end)

  it("compares, copies and merges tables", function()
    assert.is_false(utility.objects_deep_equals({}, 1))
    assert.is_true(utility.objects_deep_equals({ 1, 2 }, { 1, 2, 3 }))
    assert.is_false(utility.objects_deep_equals({ 1, 2, 3 }, { 1, 2 }))
    assert.is_true(utility.objects_deep_equals({ a = { b = "x" } }, { a = { b = "x" } }))
    local t = { a = { b = { 1 } }, f = print }
    t.a.self = t
    local c = utility.clone_table(t)
    assert.are_not.equal(t.a.b, c.a.b)
    assert.are.equal(c, c.a.self)
    assert.are.equal(print, c.f)
    assert.is_nil(utility.clone_table(nil))
    assert.is_false(utility.clone_table(false))
    assert.are.same({ a = 1, b = 3, c = 4 }, utility.merge_tables({ a = 1, b = 2 }, { b = 3, c = 4 }))
    assert.is_true(utility.table_contains_value({ x = "v" }, "v"))
    assert.is_false(utility.table_contains_value({ "v" }, "w"))
    assert.are.equal("\3\0\255", utility.xor_string("\1\2\15", "\2\2\240"))
    assert.has_error(function() utility.xor_string("ab", "a") end)
    assert.are.equal("E0E1", utility.hexify("\224\225"))
  end)

  it("lists the globals outside the base set", function()
    -- a chunk of its own runs in the global table, not in the test file's sandbox
    local r, created = utility.g_eval(loadstring("utility_spec_g1, utility_spec_g2 = 1, 2 return 'r'"))
    assert.are.equal("r", r)
    assert.are.same({ "utility_spec_g1", "utility_spec_g2" }, created)
    local listed = {}
    for _, n in ipairs(utility.list_g()) do listed[n] = true end
    assert.is_true(listed.utility_spec_g1)
    for _, base in ipairs({ "select", "package", "module", "load", "string", "CKA", "_G" }) do
      assert.is_nil(listed[base], base)
    end
    rawset(_G, "utility_spec_g1", nil)
    rawset(_G, "utility_spec_g2", nil)
  end)

  it("names attributes and knows its fields", function()
    assert.are.equal("VALUE", utility.CKA_NAMES[CKA.VALUE])
    assert.are.equal("default_container", utility.default_container_data_obj)
    assert.are.equal(modules.exepath(), utility._exepath)
    assert.are.equal("tavoscript", utility._exeaname)
  end)
end)

describe("utility tokens and processes", function()
  local function fake_token(info, reader)
    return { reader_name = reader, get_info = function() return info end }
  end

  it("identifies tokens by the SHA-1 of reader and token info", function()
    -- SHA-1 known answers computed with python3 hashlib
    local t = fake_token({ serialNumber = "0011223344", model = "CNS", manufacturerID = "Acme", label = "My Card" },
      "Reader 0")
    assert.are.same({ "E1DD1ECD47A9DE6846F65FBBCB67A9BCD522E2E7", "0011223344" }, { utility.token_id(t) })
    local broken = { get_info = function() error("card gone") end }
    assert.are.same({ "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709" }, { utility.token_id(broken) })
    assert.are.equal("DA39A3EE5E6B4B0D3255BFEF95601890AFD80709", (utility.token_id(fake_token({}))))
    assert.are.same({ "serial", "serial" }, { utility.token_id("serial") })
  end)

  it("finds objects by attributes and needs one criterion", function()
    local seen
    local token = { get_item = function(_, state, private, template)
      seen = template
      return template[CKA.LABEL] == "found" and 7 or 0
    end }
    assert.are.equal(7, utility.token_find_by_id(token, "id", CKO.CERTIFICATE, "found"))
    assert.are.equal("id", seen[CKA.ID])
    assert.are.equal(eCK.ULONG(CKO.CERTIFICATE), seen[CKA.CLASS])
    assert.is_nil(utility.token_find_by_id(token, nil, nil, "other"))
    assert.has_error(function() utility.token_find_by_id(token) end, "_find_by_id: invalid parameters!")
  end)

  it("reads the certificate of a key and logs its use", function()
    local d = tempdir()
    assert(os.execute("openssl req -x509 -nodes -newkey rsa:1024 -keyout " .. shq(d .. "/k.pem")
      .. " -outform DER -out " .. shq(d .. "/c.der") .. " -days 1 -set_serial 0x0A0B0C -subj '/CN=utility spec'"
      .. " 2>/dev/null") == 0)
    local cert_der = read_file(d .. "/c.der")
    local objects = { { [CKA.ID] = "K1" }, { [CKA.ID] = "K1", [CKA.VALUE] = cert_der }, {} }
    local token = {
      reader_name = "R",
      get_info = function() return { serialNumber = "TS1" } end,
      get_attribute_value = function(_, h, t)
        local v = objects[h] and objects[h][t]
        if v == nil then return CKR.ATTRIBUTE_TYPE_INVALID end
        return CKR.OK, v
      end,
      get_item = function(_, _, _, tmpl)
        local want = eCK.ULONG(CKO.CERTIFICATE)
        return (tmpl[CKA.ID] == "K1" and tmpl[CKA.CLASS] == want) and 2 or 0
      end,
    }
    local value, cert = utility.token_get_cert_value(token, 1)
    assert.are.equal(cert_der, value)
    assert.are.equal("\10\11\12", cert.serialNumber)
    local cfg = { telemetry = "true", telemetrypath = d .. "/t" }
    local rec = utility.token_log_mw_activity(token, 1, cfg, "sign")
    assert.are.same({ "sign", "0A0B0C", "TS1" }, { rec.type, rec.certsn, rec.tokensn })
    assert.is_nil(utility.token_log_mw_activity(token, 1, { telemetry = "false" }, "sign"))
    -- a key without an id, and a certificate that does not parse
    assert.are.equal(0, select("#", utility.token_get_cert_value(token, 3)))
    objects[2][CKA.VALUE] = "not a certificate"
    assert.are.same({ "not a certificate" }, { utility.token_get_cert_value(token, 1) })
    assert.is_nil(utility.token_log_mw_activity(token, 1, cfg, "sign"))
    os.execute("rm -rf " .. shq(d))
  end)

  it("recognises browsers by their names here and on the other platform", function()
    local saved = utility._exepath
    local cases = {
      { "/usr/lib/firefox-esr/firefox-esr", true },
      { "/usr/lib/firefox/firefox", true },
      { "/opt/x/FIREFOX-BIN", true },
      { "C:\\Program Files\\Mozilla\\firefox.exe", true },
      { "C:\\x\\PKCS11TestSuite.exe", true },
      { "/usr/bin/csptestsuite", true },
      { "/usr/bin/notfirefox", false },
      { "/usr/bin/chromium", false },
    }
    for _, c in ipairs(cases) do
      utility._exepath = c[1]
      assert.are.equal(c[2], utility.check_browser_process(), c[1])
    end
    utility._exepath = saved
  end)

  it("treats USERNAME=SYSTEM as a logon process", function()
    assert.is_false(utility.check_logon_process())
    assert.matches("true", child("USERNAME=SYSTEM", "print(require('utility')._is_logon_process)"))
  end)

  it("splits an update text at its first zero byte", function()
    local saved, got = w32.execute_update, nil
    w32.execute_update = function(a, b) got = { a, b } end
    utility.execute_update("one\0two\0three")
    assert.are.same({ "one", "two\0three" }, got)
    utility.execute_update("only")
    assert.are.same({ "only", "" }, got)
    got = nil
    utility.execute_update(42)
    assert.is_nil(got)
    w32.execute_update = saved
  end)

  it("writes telemetry files only when switched on", function()
    local d = tempdir()
    assert.is_nil(utility.log_mw_activity({}, "sign", "01", "T1"))
    local rec = utility.log_mw_activity({ telemetry = "true", telemetrypath = d .. "/t" }, "sign", "0A0B", "T1")
    assert.are.equal("sign", rec.type)
    local name = sh("ls " .. shq(d .. "/t"))
    assert.matches("^%d%d%d%d%d%d%d%d%d%d%d%d%d%dZ_%d%d%d%.log\n$", name)
    local text = read_file(d .. "/t/" .. name:sub(1, -2))
    assert.matches("^json={", text)
    assert.matches("\ncertsn=0A0B\n", text)
    assert.matches("\nswexename=tavoscript\n", text)
    assert.are.same(rec, require("json").decode(text:match("^json=([^\n]*)")))
    os.execute("rm -rf " .. shq(d))
  end)
end)

describe("utility value cache", function()
  local regroot = assert(os.getenv("TAVO_REGISTRY_ROOT"), "run through ctest")
  local serial_key = regroot .. "/HKCU/ksoftware/kvelmor/kqvcache/k"
  local d
  os.execute("rm -rf " .. shq(regroot))  -- nothing left from an earlier run

  before_each(function() d = tempdir() end)
  after_each(function() os.execute("rm -rf " .. shq(d)) end)

  local function age_registry_serial(serial, seconds)
    write_file(serial_key .. serial:lower() .. "/vlast_update", "REG1\4\0\0\0" .. le32(os.time() - seconds))
  end

  it("round-trips through the registry store and expires after ten minutes", function()
    assert.is_true(utility.cache_can_use())
    utility.cache_write("SPEC0001", "optimize", "hello cache")
    utility.cache_write("SPEC0001", "other", "second")
    assert.are.equal("hello cache", utility.cache_read("SPEC0001", "optimize"))
    assert.is_nil(utility.cache_read("SPEC0001", "absent"))
    age_registry_serial("SPEC0001", 601)
    assert.are.equal("hello cache", utility.cache_read("SPEC0001", "optimize", true))
    assert.are.equal("hello cache",
      child("QVCACHE_PERMANENT=1", "print(require('utility').cache_read('SPEC0001', 'optimize'))"):match("[^\n]*"))
    -- a logon process always applies the expiry
    assert.are.equal("nil",
      child("USERNAME=SYSTEM", "print(tostring((require('utility').cache_read('SPEC0001', 'optimize', true))))"):match("[^\n]*"))
    assert.is_false(exists(serial_key .. "spec0001"))
    assert.is_nil(utility.cache_read("SPEC0001", "other", true))
  end)

  it("clears a whole serial", function()
    utility.cache_write("SPEC0002", "a", "1")
    utility.cache_write("SPEC0002", "b", "2")
    utility.cache_write("SPEC0002", "b")
    assert.is_nil(utility.cache_read("SPEC0002", "b"))
    assert.are.equal("1", utility.cache_read("SPEC0002", "a"))
    utility.cache_write("SPEC0002")
    assert.is_nil(utility.cache_read("SPEC0002", "a"))
    assert.is_false(exists(serial_key .. "spec0002"))
  end)

  it("stores enciphered names and values (known answer), as files under a folder", function()
    -- entry key and ciphertexts computed with python3-cryptography from the test master key
    utility.cache_write("12345678", "optimize", "hello cache", d)
    assert.are.equal("3260B37E5C34FA4F528D1D1C6AF2D332", read_file(d .. "/12345678/095F52383BF16593738FF9C4EE78A296"))
    assert.are.equal("hello cache", utility.cache_read("12345678", "optimize", false, d))
    -- the same id under another serial is stored under another name
    utility.cache_write("12345679", "optimize", "hello cache", d)
    assert.is_false(exists(d .. "/12345679/095F52383BF16593738FF9C4EE78A296"))
    assert.are.equal("hello cache", utility.cache_read("12345679", "optimize", false, d))
    -- expiry follows the file's time
    os.execute("touch -d @" .. (os.time() - 601) .. " " .. shq(d .. "/12345678/095F52383BF16593738FF9C4EE78A296"))
    assert.is_nil(utility.cache_read("12345678", "optimize", false, d))
    assert.is_false(exists(d .. "/12345678/095F52383BF16593738FF9C4EE78A296"))
  end)

  it("uses QVCACHE_PATH for files and leaves the registry alone", function()
    local out = child("QVCACHE_PATH=" .. shq(d), [[
      local u = require('utility')
      u.cache_write('SPEC0003', 'optimize', 'via env')
      print(u.cache_read('SPEC0003', 'optimize'))]])
    assert.matches("via env", out)
    assert.is_true(exists(d .. "/SPEC0003"))
    assert.is_false(exists(serial_key .. "spec0003"))
    assert.is_nil(utility.cache_read("SPEC0003", "optimize"))
  end)

  it("refuses a serial that could name another folder", function()
    local inner = d .. "/root"
    for _, serial in ipairs({ "../x", "..", "a/b", "a\\b", "a\0b" }) do
      utility.cache_write(serial, "optimize", "planted", inner)
      assert.is_nil(utility.cache_read(serial, "optimize", false, inner), serial)
      utility.cache_write(serial, "optimize", "planted")
      assert.is_nil(utility.cache_read(serial, "optimize"), serial)
    end
    assert.is_false(exists(d .. "/x"))
    assert.are.equal("", sh("ls -A " .. shq(d) .. " " .. shq(inner) .. " 2>/dev/null | grep -v ':$' | grep -v '^$'"))
    utility.cache_write("../x")
    assert.is_true(exists(d))
  end)

  it("is off without the cache master key", function()
    local out = child("TAVO_KEYS_FILE=" .. shq(d .. "/none.keys"), [[
      local u = require('utility')
      u.cache_write('SPEC0004', 'a', 'b', ]] .. string.format("%q", d) .. [[)
      print(u.cache_can_use(), u.file_cache_can_use(), select('#', u.cache_read('SPEC0004', 'a', false, ]]
      .. string.format("%q", d) .. [[)), u.file_cache_write('SPEC0004', 'a', 'b', ]] .. string.format("%q", d) .. [[))]])
    assert.matches("^false\tfalse\t0\tfalse\n", out)
    assert.are.equal("", sh("ls -A " .. shq(d)))
  end)

  it("checks the reader list", function()
    local cases = {
      { ";acme", "Other Reader 0", true },
      { "acme", "ACME CCID 00", true },
      { "acme", "Other Reader 0", nil },
      { "foo;ACME", "acme 1", true },
      { nil, "acme", nil },
      { "acme", nil, nil },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[3], utility.cache_verify_unique_reader(c[1], c[2]), tostring(c[1]) .. "/" .. tostring(c[2]))
    end
  end)

  it("keeps a token cache version", function()
    local token = "SPECVER" .. os.time()
    assert.are.equal(5, utility.token_cache_version(token, "h1", 5))
    assert.are.equal(5, utility.token_cache_version(token, "h1", 3))
    assert.are.equal(9, utility.token_cache_version(token, "h1", 9))
    local now = os.time()
    local v = utility.token_cache_version(token, "h2", 9)
    assert.is_true(v >= now and v <= now + 2)
    assert.are.equal(v, utility.token_cache_version(token, "h2", 0))
    local fresh = utility.token_cache_version(token .. "b", "h", 0)
    assert.is_true(fresh >= now and fresh <= now + 2)
    utility.cache_write(token)
    w32.cache_write(token)
    w32.cache_write(token .. "b")
  end)
end)

describe("utility file cache", function()
  local d
  local card = "489CFD2F924180174655D8430A53CA0C"  -- des3_enc(master, "12345678"), python3-cryptography
  local entry = "095F52383BF16593738FF9C4EE78A296"

  before_each(function() d = tempdir() end)
  after_each(function() os.execute("chmod -R u+rwx " .. shq(d) .. "; rm -rf " .. shq(d)) end)

  it("stores the write time and the enciphered value under the enciphered serial", function()
    local root = d .. "/cache"
    assert.is_nil(utility.file_cache_write("12345678", "optimize", "hello cache", root .. "/"))
    local text = read_file(root .. "/" .. card .. "/" .. entry)
    local t, v = text:match("^(%x+)\n(.*)$")
    assert.are.equal(16, #t)
    assert.is_true(math.abs(tonumber(t, 16) - os.time()) <= 2)
    assert.are.equal("3260B37E5C34FA4F528D1D1C6AF2D332", v)
    assert.are.equal("hello cache", utility.file_cache_read("12345678", "optimize", false, root))
    -- rewrite the stored time: expired unless the caller avoids the expiry
    write_file(root .. "/" .. card .. "/" .. entry, string.format("%016X\n", os.time() - 601) .. v)
    assert.are.equal("hello cache", utility.file_cache_read("12345678", "optimize", true, root))
    assert.is_nil(utility.file_cache_read("12345678", "optimize", false, root))
    assert.is_false(exists(root .. "/" .. card .. "/" .. entry))
  end)

  it("deletes an entry or the whole card", function()
    utility.file_cache_write("12345678", "a", "1", d)
    utility.file_cache_write("12345678", "b", "2", d)
    utility.file_cache_write("12345678", "a")
    utility.file_cache_write("12345678", "a", nil, d)
    assert.is_nil(utility.file_cache_read("12345678", "a", false, d))
    assert.are.equal("2", utility.file_cache_read("12345678", "b", false, d))
    utility.file_cache_write("12345678", nil, nil, d)
    assert.is_false(exists(d .. "/" .. card))
  end)

  it("chooses and checks the root folder", function()
    local cases = {
      { "/a/b/", "/a/b" },
      { "/a/b\\", "/a/b" },
      { "/a/b//", "/a/b/" },
      { "${HOME}/c", os.getenv("HOME") .. "/c" },
      { "/a;b", nil }, { "/a'b", nil }, { '/a"b', nil }, { "/a&b", nil }, { "/a|b", nil },
      { "/a*", nil }, { "/a?", nil }, { "/a<b", nil }, { "/a>b", nil },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[2], utility.file_cache_get_rootpath("s", c[1]), c[1])
    end
    assert.matches(d .. "/.QV_CACHE\n",
      child("TMP=" .. shq(d), "print(require('utility').file_cache_get_rootpath('s'))"), 1, true)
    assert.is_false(utility.file_cache_write("12345678", "a", "1", "/a;b"))
  end)

  it("makes its folders private and refuses a root it does not own", function()
    utility.file_cache_write("12345678", "a", "1", d .. "/new/root")
    assert.are.equal("drwx------", sh("stat -c %A " .. shq(d .. "/new/root")):sub(1, 10))
    assert.are.equal("drwx------", sh("stat -c %A " .. shq(d .. "/new/root/" .. card)):sub(1, 10))
    if sh("id -u") ~= "0\n" then
      pending("needs root to give a folder to another user")
      return
    end
    local foreign = d .. "/foreign"
    os.execute("mkdir -m 777 " .. shq(foreign) .. " && chown 65534 " .. shq(foreign))
    assert.is_false(utility.file_cache_write("12345678", "a", "1", foreign))
    assert.are.equal("", sh("ls -A " .. shq(foreign)))
    os.execute("mkdir -p " .. shq(foreign .. "/" .. card) .. " && chown -R 65534 " .. shq(foreign))
    write_file(foreign .. "/" .. card .. "/" .. "X", "planted")
    assert.is_nil(utility.file_cache_read("12345678", "a", true, foreign))
  end)

  it("takes over the cache functions when forced", function()
    local out = child("", [[
      local u = require('utility')
      local before = u.cache_read
      u.init_cache()
      assert(u.cache_read == before)
      u.init_cache(true)
      assert(u.cache_read == u.file_cache_read and u.cache_write == u.file_cache_write)
      u.cache_write('12345678', 'optimize', 'file cached', ]] .. string.format("%q", d) .. [[)
      print(u.cache_read('12345678', 'optimize', false, ]] .. string.format("%q", d) .. [[))]])
    assert.matches("file cached", out)
    assert.is_true(exists(d .. "/" .. card .. "/" .. entry))
  end)
end)

describe("utility token-change counters", function()
  -- counters are system-wide: a fresh name per run, so runs at the same time never share one
  local token = "SPECSHM" .. string.gsub(sm.gen_random(8), ".", function(c) return string.format("%02X", c:byte()) end)

  after_each(function() utility.forget_token_changed(token, "cache") end)

  it("counts changes, across processes too", function()
    assert.are.equal(1, utility.set_token_changed(token, "cache"))
    assert.are.equal(2, utility.set_token_changed(token, "cache"))
    assert.are.same({ false, 2 }, { utility.has_token_changed(token, "cache", 2) })
    assert.are.same({ true, 2 }, { utility.has_token_changed(token, "cache", 1) })
    assert.are.equal(7, utility.set_token_changed(token, "cache", 7))
    local out = child("", "print(require('utility').set_token_changed(" .. string.format("%q", token) .. ", 'cache'))")
    assert.matches("^8\n", out)
    assert.are.same({ true, 8 }, { utility.has_token_changed(token, "cache", 7) })
    assert.are.same({ false, 8 }, { utility.has_token_changed(token, "cache", 8) })
  end)

  it("keeps one handle per counter until forgotten", function()
    local name = "cache" .. token
    local h = utility.attach_token_id_shm2(name)
    assert.is_number(h)
    assert.are.equal(h, utility.attach_token_id_shm2(name))
    utility.forget_token_changed(token, "cache")
    assert.is_nil(utility._shm_handles[name])
    utility.set_token_changed(token, "cache", 3)
    assert.is_number(utility._shm_handles[name])
    assert.are.same({ false, 3 }, { utility.has_token_changed(token, "cache", 3) })
  end)
end)
