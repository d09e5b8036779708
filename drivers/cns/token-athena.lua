-- token-athena: the token driver of CNS cards on the Athena card operating system. It is
-- the InCard/TS driver (token-ts) over Athena's own layout: the DS application under
-- DF 7100 with its keys in DF 7110, the full-P11 main file 4FFF 7FFF with the object
-- and security-object tables, and the Athena commands for deleting files and security
-- objects, creating RSA key objects and reading a generated public key. Every RSA
-- operation uses the 1024-bit command forms, whatever the key size.
local cardutil = require("cardutil")
local CnsSmartcard = require("CnsSmartcard")
local CnsSmartcard_w = require("CnsSmartcard_w")
local CnsSmartcardCommon = require("CnsSmartcardCommon")
local ts = require("token-ts")

local TS = ts.class
local H, U = cardutil.tohex, cardutil.fromhex
local logline = TS.logline
local sw_bytes = CnsSmartcardCommon.sw_bytes_of_response
local byte, char, rep, format = string.byte, string.char, string.rep, string.format
local SW_OK = TS.SW_OK

local AT = setmetatable({ name = "athena" }, { __index = TS })
AT.__index = AT

local M = { name = AT.name, mt = AT, class = AT, CnsSmartcard = CnsSmartcard, CnsSmartcard_w = CnsSmartcard_w }

M.P11_MAIN = "3F004FFF7FFF"
M.MEMORY = 0x10000

-- Later additions of token-ts that this card family does not have.
AT.get_product_infos, AT.read_cache_version = false, false

function M.new(fields)
  return setmetatable(fields or {}, AT)
end

---------------------------------------------------------------- card class additions

local function raise(text, sw)
  cardutil.raise(text, sw)
end

local function expect(resp, text)
  if sw_bytes(resp) ~= SW_OK then raise(text, sw_bytes(resp)) end
  return resp:sub(1, -3)
end

--- DELETE FILE with P1 `mode` (default 2: an EF); `file` is a number (2-byte id) or bytes.
function CnsSmartcard:delete_file_athena(file, mode)
  local data = ""
  if type(file) == "number" then
    data = char(math.floor(file / 256) % 256, file % 256)
  elseif file ~= nil then
    data = file
  end
  local apdu = "\0\228" .. char(mode or 2) .. "\0"
  if #data > 0 then apdu = apdu .. char(#data) .. data end
  expect(self:transmit(apdu), "delete_file Error")
end

function CnsSmartcard:delete_ef_athena(file) return self:delete_file_athena(file, 2) end
function CnsSmartcard:delete_df_athena(file) return self:delete_file_athena(file, 1) end
function CnsSmartcard:delete_bso_athena(object) return self:delete_file_athena(object, 0x0A) end
function CnsSmartcard:delete_current_df_athena() return self:delete_file_athena(nil, 4) end

--- Modulus and public exponent of key `k` (a number), under SM when `keys` {enc, mac}.
function CnsSmartcard:read_public_key_athena(k, keys)
  local enc, mac = keys and keys[1], keys and keys[2]
  for _, apdu in ipairs({ "\0\34\243\3", "\0\34\241\184\3\131\1" .. char(k), "\0\34\241\182\3\131\1" .. char(k) }) do
    expect(self:transmit(apdu), "read_public_key_athena Error")
  end
  local function get(p2)
    local apdu = "\0\42\138" .. char(p2) .. "\0"
    local resp = enc and self:sm_transmit(apdu, enc, mac) or self:transmit(apdu)
    return expect(resp, "read_public_key_athena Error")
  end
  return get(0x10), get(0x11)
end

local function put_data_oci(self, data, first_err, second_err)
  if #data > 200 then
    expect(self:transmit("\16\218\1\110" .. char(200) .. data:sub(1, 200)), first_err)
    data = data:sub(201)
    expect(self:transmit("\0\218\1\110" .. char(#data) .. data), second_err)
  else
    expect(self:transmit("\0\218\1\110" .. char(#data) .. data), first_err)
  end
end

local function pad_to(s, n, fill)
  s = s or ""
  if #s >= n then return s:sub(1, n) end
  return s .. rep(fill or "\0", n - #s)
end

-- A big-endian value in exactly n bytes.
local function fit(v, n)
  if #v >= n then return v:sub(-n) end
  return rep("\0", n - #v) .. v
end

--- Creates the modulus (20 K) and exponent (21 K) objects of RSA key `d.kid`.
-- d: kid, bits or modulus, decipher, ac (bytes), smc (bytes or nil), modulus, exponent.
function CnsSmartcard:create_rsa_bso_athena(d)
  local bits = d.modulus and 8 * #d.modulus or d.bits
  if not bits then raise("moduls nor key_bits was specified, unknown key size") end
  local alg = d.decipher and "\12" or "\136"
  local long = bits > 1024
  local prefix, size = long and "\1\0" or "\129\0", long and 256 or 128
  local ac = pad_to(d.ac, 8, "\255")
  local function object(id, kind, value)
    return CnsSmartcard_w.build_ext_tlv({
      [0x83] = char(id, d.kid),
      [0x85] = kind .. alg .. "\15\255\255\0\8",
      [0x86] = ac,
      [0x8F] = prefix .. (value and fit(value, size) or rep("\255", size)),
      [0xCB] = d.smc and pad_to(d.smc, 8, "\255") or nil,
    })
  end
  put_data_oci(self, object(0x20, "\34\0", d.modulus), "put_data_oci_mod Error", "put_data_oci_mod_2 Error")
  put_data_oci(self, object(0x21, "\2\0", d.exponent), "put_data_oci_exp Error", "put_data_oci_exp_2 Error")
end

---------------------------------------------------------------- key objects

local PIN = 0x10
-- use, change, delete, generate, three unused, condition 8: all the CNS PIN
local KEY_AC = char(PIN, PIN, PIN, PIN, 0xFF, 0xFF, 0xFF, PIN)

--- The key objects of full-P11 key `kid`: created (old ones deleted first) with
--- `create`, else the values written into the existing ones.
function AT:create_rsa_bso(kid, values, bits, create)
  if bits ~= 1024 and bits ~= 2048 then cardutil.raise("create_rsa_bso(): invalid key len: " .. tostring(bits)) end
  local hc = self.cns_hcard
  local v = values or {}
  local t = values and self._import_template
  if t then
    -- the card takes modulus and private exponent at every size, never the CRT parts
    v = { modulus = fit(t[CKA.MODULUS], bits / 8), d = fit(t[CKA.PRIVATE_EXPONENT], bits / 8) }
  end
  if not create then
    hc:change_rsa_bso(kid, v.modulus, v.d)
    return
  end
  if pcall(hc.delete_bso_athena, hc, char(0x20, kid)) then pcall(hc.delete_bso_athena, hc, char(0x21, kid)) end
  hc:create_rsa_bso_athena({ kid = kid, bits = bits, decipher = true, ac = KEY_AC, modulus = v.modulus,
                             exponent = v.d })
end

--- Generates key `kid` (one byte as a 1-character string, else hex, or a number) with
--- no public-key file, reads the public key back and stores it in `pubfile` of the
--- current DF: records 1 and 2 up to 1024 bits, else the modulus (256) and exponent
--- (8) at offsets 0 and 256 of a binary file. `keys`: {enc, mac} of the DS application.
function AT:generate_key_pair_athena(kid, pubfile, exponent_bits, keys)
  if type(kid) == "string" then kid = #kid == 1 and byte(kid) or tonumber(kid, 16) end
  local hc = self.cns_hcard
  local enc, mac = keys and keys[1], keys and keys[2]
  CnsSmartcard.generate_key_pair(hc, kid, nil, exponent_bits, enc, mac)
  local m, e = hc:read_public_key_athena(kid, keys)
  if pubfile == nil then return m, e end
  hc:select(CnsSmartcard_w.fid2bin(pubfile), false, true)
  if #m > 128 then
    hc:mupdate_binary(0, fit(m, 256) .. fit(e, 8))
    return m, e
  end
  local records = { "\16\130\129\0" .. fit(m, 128), char(0x11, #e + 2, #e + 1, 0) .. e }
  for i, r in ipairs(records) do
    if not pcall(hc.update_record, hc, i, 4, r) then hc:append_record(r) end
  end
  return m, e
end

function AT:create_object_privkey(template)
  self._import_template = template
  local r = { pcall(TS.create_object_privkey, self, template) }
  self._import_template = nil
  if not r[1] then error(r[2], 0) end
  return unpack(r, 2)
end

---------------------------------------------------------------- configuration

local function first(cfg, a, b)
  local v = cfg[a]
  if v == nil then v = cfg[b] end
  if type(v) == "string" then v = v:lower() end
  return v
end

function AT:normalise_cfg(cfg)
  local g = {}
  for k, v in pairs(cfg) do g[k] = v end
  -- the "t" and "a" keys of this driver stand where token-ts reads its "i" keys
  g.idspiniscnspin = first(cfg, "tdspiniscnspin", "dspiniscnspin")
  if g.idspiniscnspin == nil then g.idspiniscnspin = self.request_plugin_valid and "false" or nil end
  g.idspinusegui = first(cfg, "tdspinusegui", "dspinusegui")
  g.ihidecachedspincheck = first(cfg, "thidecachedspincheck", "hidecachedspincheck") or "false"
  g.fcpr = first(cfg, "fcpr", "afcpr")
  g.xproc = first(cfg, "xproc", "axproc")
  g.ihpc = "false"
  g.idefaultlabel, g.idefaultvendor, g.idefaultmodel = nil, nil, nil
  local c = TS.normalise_cfg(self, g)
  c.tdefaultlabel = cfg.tdefaultlabel
  c.fastread = cfg.fastread == "true" and "true" or "false"
  self._forcepinpolicy, self._mobile_enabled = false, false
  return c
end

-- Every RSA operation in the 1024-bit command forms.
local function use_short_forms(hc)
  hc.rsa_extended = function(card, data, path, id) return card:rsa_cns(data, path, id) end
  hc.rsa_2048 = function(card, data, path, id) return card:rsa_cns(data, path, id) end
  hc.cds_extended = function(card, data, path, id, enc, mac, pin, no_sm)
    return card:cds_cns(data, path, id, enc, mac, pin, no_sm)
  end
  hc.cds_2048 = function(card, data, path, id, _, _, enc, mac, pin, _, no_sm)
    return card:cds_cns(data, path, id, enc, mac, pin, no_sm)
  end
end

-- Athena's DELETE FILE names what goes in P1: of what token-ts deletes, only the key
-- objects (20 K, 21 K) have identifiers beginning 20 or 21.
local function athena_delete(hc)
  hc.delete_file = function(card, fid)
    if type(fid) == "string" and #fid == 2 and (byte(fid, 1) == 0x20 or byte(fid, 1) == 0x21) then
      return card:delete_bso_athena(fid)
    end
    return card:delete_ef_athena(fid)
  end
end

function AT:initialize(cfg)
  local rv = TS.initialize(self, cfg)
  self.cns_hcard._ef_ac_padto = 8
  use_short_forms(self.cns_hcard)
  athena_delete(self.cns_hcard)
  -- token-ts's generation paths reach the card through this method
  self.cns_hcard.generate_key_pair = function(_, kid, pubfile, bits, enc, mac)
    self:generate_key_pair_athena(kid, pubfile, bits, enc and { enc, mac })
  end
  self.mechanisms = {
    [CKM.RSA_PKCS_KEY_PAIR_GEN] = { ulMinKeySize = 1024, ulMaxKeySize = 2048, flags = CKF.HW + CKF.GENERATE_KEY_PAIR },
    [CKM.RSA_PKCS] = { ulMinKeySize = 1024, ulMaxKeySize = 2048, flags = CKF.HW + CKF.DECRYPT + CKF.SIGN },
    [CKM.RSA_X_509] = { ulMinKeySize = 1024, ulMaxKeySize = 2048, flags = CKF.HW + CKF.DECRYPT + CKF.SIGN },
  }
  return rv
end

---------------------------------------------------------------- card information

function AT:send_cached_apdu(apdu)
  return self.cns_hcard:transmit(apdu)
end

function AT:init_pin_policy() end
function AT:update_pin_history() end
function AT:check_pin_policy() return CKR.OK end
function AT:dsx_available() return false end
function AT:add_dsx_objects() end
function AT:_update_retry_counters() end

local SW_NOT_INITIALISED = "\98\131"

-- SELECT of the signature DF, whose 6283 (DS area not initialised) the card class
-- would raise; the response.
local function select_sig_df(self)
  local path = U(self.ds_info.ds_sig_path):sub(3)
  return self.cns_hcard:transmit("\0\164\8\0" .. char(#path) .. path)
end

-- After the DS PUK on the DS root: the signature DF, then ACTIVATE without data.
function AT:activate_ds_pin()
  select_sig_df(self)
  return self.cns_hcard:transmit("\0\68\0\0")
end

local DS_ROOTS = { { root = "3F001400" }, { root = "3F00", explicit = true } }

function AT:add_info_ds(info)
  self.ds_info = nil
  local hc = self.cns_hcard
  local data, where
  for _, w in ipairs(DS_ROOTS) do
    local ok, d = pcall(function()
      hc:select(U(w.root .. "7100"))
      return hc:read_binary(0, 32)
    end)
    if ok and #d > 0 then
      data, where = d, w
      break
    end
  end
  if data == nil or #data < 12 then
    logline("token-athena:get_info(): NO DS app found!")
    return
  end
  local version, st1, st2 = byte(data, 1, 3)
  local n1024, n2048 = 3, 0
  if version >= TS.DS_FS_VERSION_2 then n1024, n2048 = math.floor(st2 / 16), st2 % 16 end
  local total = n1024 + n2048
  if #data < 3 + 3 * total then return end
  local ds = {
    version = version, status1 = st1, status2 = st2, path_root = where.root, ds_index = "7100",
    ds_sig_path = where.root .. "7110", DS_MAX_INDEX = total - 1, n1024 = n1024, n2048 = n2048,
    use_sm = st1 % 2 == 1, alw_verify_pin = math.floor(st1 / 2) % 2 == 1, dsx = false,
    pin_initialized = true, changepin_explicit_test = where.explicit == true, slots = {},
  }
  for i = 0, total - 1 do
    local p = 4 + 3 * i
    ds.slots[i] = { priv = byte(data, p) == 1, pub = byte(data, p + 1) == 1, cert = byte(data, p + 2) == 1,
                    bits = i < n1024 and 1024 or 2048 }
  end
  if ds.use_sm then
    local ok, k = pcall(sm.sm_ask_keys, 0)
    if not ok or k == nil then
      logline("token-athena: no secure-messaging key for the DS application: DS application ignored")
      return
    end
    ds.sm_enc, ds.sm_mac = k, k
  end
  self.ds_info = ds
  if sw_bytes(select_sig_df(self)) == SW_NOT_INITIALISED then
    logline("token-athena:get_info(): DS area not initialised")
    ds.pin_initialized = false
  end
  info.ulMinPinLen, info.ulMaxPinLen = 5, 8
end

local function u32le(s, i)
  local a, b, c, d = byte(s, i, i + 3)
  return a + b * 0x100 + c * 0x10000 + d * 0x1000000
end

-- Objects 0-95 in three u32 LE bit sets from offset 2; key tables (u16 LE) at 18 and 22.
function M.parse_tables(d)
  local t = { objects = {}, keys1024 = {}, keys2048 = {}, last_2048 = 15 }
  for set = 0, 2 do
    local bits = u32le(d, 3 + 4 * set)
    for b = 0, 31 do t.objects[32 * set + b] = math.floor(bits / 2 ^ b) % 2 == 1 end
  end
  local t1, t2 = byte(d, 19) + 256 * byte(d, 20), byte(d, 23) + 256 * byte(d, 24)
  for b = 0, 15 do
    t.keys1024[b] = math.floor(t1 / 2 ^ b) % 2 == 1
    t.keys2048[b] = math.floor(t2 / 2 ^ b) % 2 == 1
  end
  return t
end

local function bits_of(set, first, count)
  local v = 0
  for i = 0, count - 1 do
    if set[first + i] then v = v + 2 ^ i end
  end
  local out = ""
  for _ = 1, count / 8 do
    out = out .. char(v % 256)
    v = math.floor(v / 256)
  end
  return out
end

function M.table_bytes(t)
  return bits_of(t.objects, 0, 32) .. bits_of(t.objects, 32, 32) .. bits_of(t.objects, 64, 32),
    bits_of(t.keys1024, 0, 16), bits_of(t.keys2048, 0, 16)
end

function AT:add_info_p11(info)
  self.p11_info = nil
  local hc = self.cns_hcard
  local ok, d = pcall(function()
    hc:select(U(M.P11_MAIN))
    return hc:read_binary(0, 64)
  end)
  if not ok or #d < 64 then return end
  -- the object files sit in 4FFF under token-ts's identifiers, in version-1 records
  self.p11_info = { root = "4FFF", major = 1, minor = 0, main = d, label = "", tables = M.parse_tables(d),
                    last_object = 95 }
end

function AT:write_p11_indexes()
  local p, hc = self.p11_info, self.cns_hcard
  local objects, k1024, k2048 = M.table_bytes(p.tables)
  hc:select(U(M.P11_MAIN))
  hc:update_binary(2, objects)
  hc:update_binary(18, k1024)
  hc:update_binary(22, k2048)
  p.main = p.main:sub(1, 2) .. objects .. p.main:sub(15, 18) .. k1024 .. p.main:sub(21, 22) .. k2048 .. p.main:sub(25)
end

function AT:update_free_mem(info)
  local hc = self.cns_hcard
  info.ulTotalPublicMemory, info.ulTotalPrivateMemory = M.MEMORY, M.MEMORY
  local r = hc:transmit("\0\202\1\28\0")
  if sw_bytes(r) == SW_OK and #r >= 6 then
    local free = cardutil.num(r:sub(1, 4))
    info.ulFreePublicMemory, info.ulFreePrivateMemory = free, free
    local total = math.max(free, M.MEMORY)
    info.ulTotalPublicMemory, info.ulTotalPrivateMemory = total, total
  end
  r = hc:transmit("\0\202\1\16\0")
  if sw_bytes(r) == SW_OK and #r >= 4 then info.ulFreePrivateMemory = cardutil.num(r:sub(1, 2)) end
end

function AT:build_info()
  self.support2048new = true
  local info = TS.build_info(self)
  info.label, info.manufacturerID, info.model = "Velmor Ferrona", "Athena", "2048"
  info.supportsPinpolicy, info.has_pss_qscd = nil, nil
  local cns = self.cns_info
  local has_cns = cns and cns.cns_fs_valid
  if self.p11_info and not has_cns and not self.ds_info then
    info.label = "Velmor PKCS11 Crypto Smart Card"
  elseif self.ds_info and not has_cns then
    info.label = "Velmor DS Crypto Smart Card"
  end
  if self.cfg.tdefaultlabel then info.label = self.cfg.tdefaultlabel end
  return info
end

return M
