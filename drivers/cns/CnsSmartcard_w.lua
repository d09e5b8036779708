-- Writing unit of the CNS card class: file creation, key objects (BSOs), key values and
-- on-card key generation, and the encoders of identifiers, conditions and TLV data.
-- Every function of `methods` becomes a method of CnsSmartcard.
local cardutil = require("cardutil")
local CnsSmartcardCommon = require("CnsSmartcardCommon")

local tohex, fromhex = cardutil.tohex, cardutil.fromhex
local u8, u16 = cardutil.u8, cardutil.u16
local raise = cardutil.raise

local M = {}
local methods = {}
M.methods = methods

-- This unit's own copy, taken when it loaded: later changes of the class's chunk size
-- do not reach the writes.
M.MAX_TRANSMIT_BUFFER_SIZE = CnsSmartcardCommon.MAX_TRANSMIT_BUFFER_SIZE

local fileTypes = CnsSmartcardCommon.fileTypes
local SW_OK = CnsSmartcardCommon.SW_OK
local logline, lc = CnsSmartcardCommon.logline, CnsSmartcardCommon.lc
local sw_bytes, expect_ok = CnsSmartcardCommon.sw_bytes_of_response, CnsSmartcardCommon.expect_ok

function M.fid2bin(fid)
  if type(fid) == "number" then
    return u16(fid)
  end
  if type(fid) ~= "string" then
    return nil
  end
  if #fid == 4 and not fid:find("[^%x]") then
    return fromhex(fid)
  end
  if #fid == 2 then
    return fid
  end
  return nil
end

function M.ac2bin(ac)
  if type(ac) == "number" then
    return u8(ac)
  end
  if type(ac) == "string" then
    if #ac == 1 then
      return ac
    end
    if #ac == 2 and not ac:find("[^%x]") then
      return fromhex(ac)
    end
  end
  return nil
end

local function tlv_sorted(t, length)
  local out = {}
  for tag = 0, 255 do
    local v = t[tag]
    if v ~= nil then
      out[#out + 1] = u8(tag) .. length(#v) .. v
    end
  end
  return table.concat(out)
end

function M.build_tlv(t)
  return tlv_sorted(t, function(n)
    return n > 255 and ("\130" .. u16(n)) or u8(n)
  end)
end

function M.build_ext_tlv(t)
  return tlv_sorted(t, function(n)
    return n > 254 and ("\255" .. u16(n)) or u8(n)
  end)
end

function M._ccms_format(v)
  if #v <= 128 then
    return u8(#v + 1) .. "\0" .. v
  end
  return u16(#v) .. v
end

-- Condition bytes from a table of named entries: each position takes the first name of
-- its list that is set; missing entries are FF (never).
local function conditions(aac, names, n)
  local out = {}
  for i = 1, n do
    local b
    for _, name in ipairs(names[i] or {}) do
      if aac[name] ~= nil then
        b = M.ac2bin(aac[name])
        break
      end
    end
    out[i] = b or "\255"
  end
  return table.concat(out)
end

local FILE_AC = {
  { "read", "ac1" }, { "update", "ac2" }, { "append", "ac3" }, { "deactivate", "ac4" },
  { "activate", "ac5" }, { "erase", "delete", "ac6" }, { "admin", "ac7" }, { "create", "ac8" },
  { "ac9" }, { "terminate", "ac10" },
}

local KEY_AC = {
  { "use", "ac1" }, { "change", "ac2" }, { "unblock", "ac3" }, { "deactivate", "ac4" },
  { "activate", "ac5" }, { "delete", "ac6" }, { "generate", "ac7" }, { "ac8" }, { "ac9" },
  { "terminate", "ac10" },
}

local function fit(bytes, padto)
  bytes = bytes:sub(1, padto)
  return bytes .. string.rep("\255", padto - #bytes)
end

local function file_ac(info, padto)
  if info.ac then
    return info.ac
  end
  if info.aac then
    return fit(conditions(info.aac, FILE_AC, 10), padto)
  end
  return string.rep("\0", padto)
end

local function key_ac(info)
  local padto = info._ac_padto or 7
  if info.ac then
    return info.ac
  end
  if info.aac then
    return fit(conditions(info.aac, KEY_AC, 10), padto)
  end
  return string.rep("\255", padto)
end

local FILE_SM = {
  { "read_out_enc" }, { "read_out_sig" }, { "update_enc" }, { "update_sig" }, { "append_enc" },
  { "append_sig" }, {}, {}, {}, {}, {}, {}, { "admin_enc" }, { "admin_sig" },
  {}, {}, {}, {}, {}, {}, {}, {}, { "read_in_enc" }, { "read_in_sig" },
}

local KEY_SM = {
  { "use_in_enc" }, { "use_in_sig" }, { "change_enc" }, { "change_sig" }, { "unblock_enc" },
  { "unblock_sig" }, {}, {}, {}, {}, {}, {}, {}, {}, { "use_out_enc" }, { "use_out_sig" },
}

local function sm_conditions(info, names)
  if info.sm then
    return info.sm
  end
  if info.asm then
    return conditions(info.asm, names, #names)
  end
  return nil
end

M.file_ac, M.key_ac = file_ac, key_ac

function methods:create_file(file_info, delete, sm_enc, sm_sig, no_fail_on_exists)
  local fi = file_info or {}
  if fi.fid == nil or fi.filetype == nil then
    raise("create_file(): missing required parameter: fid, filetype")
  end
  local fid = M.fid2bin(fi.fid)
  if fid == nil then
    raise("create_file(): File ID not valid")
  end
  local ft = fi.filetype
  local descriptor = fi.options
  if descriptor == nil then
    if ft == fileTypes.RecordFixed or ft == fileTypes.RecordCyclic then
      descriptor = u8(ft) .. "\0" .. u8(fi.record_size or 0)
    else
      descriptor = u8(ft) .. "\0\0"
    end
  end
  local padto
  if fi.parent then
    local pinfo = self:select(fi.parent, true) or {}
    if type(self._ef_ac_padto) == "number" then
      padto = self._ef_ac_padto
    else
      padto = math.max(9, #(pinfo.ac or ""))
    end
  else
    padto = type(self._ef_ac_padto) == "number" and self._ef_ac_padto or 9
  end
  if delete then
    local ok, err = pcall(self.delete_file, self, fid, padto == 10)
    if not ok then
      logline("delete_file() error:", tostring(err))
    end
  end
  if no_fail_on_exists then
    local ok, info = pcall(self.select, self, fid, true, true)
    if ok and info then
      if (info.size or 0) >= (fi.size or 0) then
        logline("create_file(): specified file already exists, reusing")
        return
      end
      logline("create_file(): specified file already exists and isn't large enough")
      raise("create_file(): specified file already exists and isn't large enough", "\0\0")
    end
  end
  local t = {
    [ft == fileTypes.DF and 0x81 or 0x80] = u16(fi.size or 0),
    [0x82] = descriptor,
    [0x83] = fid,
    [0x85] = "\1",
    [0x86] = file_ac(fi, padto),
    [0xCB] = sm_conditions(fi, FILE_SM),
  }
  local body = M.build_tlv(t)
  local data = "\98" .. (#body > 255 and ("\130" .. u16(#body)) or u8(#body)) .. body
  local resp = self:sm_transmit("\0\224\0\0" .. lc(#data) .. data, sm_enc, sm_sig)
  expect_ok(resp, "create_file Error")
end

local function key_id(kid)
  if type(kid) == "number" then
    return kid
  end
  if #kid == 1 then
    return kid:byte(1)
  end
  return tonumber(kid, 16)
end

local function put_data_oci(self, data, extended, errname, sm_enc, sm_sig)
  local len = extended and ("\0" .. u16(#data)) or lc(#data)
  local resp = self:sm_transmit("\0\218\1\110" .. len .. data, sm_enc, sm_sig)
  expect_ok(resp, errname)
end

local function extend_bso(self, obj, kid, errname, sm_enc, sm_sig)
  local resp = self:sm_transmit("\176\223" .. u8(obj) .. u8(kid), sm_enc, sm_sig)
  expect_ok(resp, errname)
end

function methods:create_rsa_bso(rsa_info, sm_enc, sm_sig)
  local ri = rsa_info or {}
  local bits = ri.modulus and #ri.modulus * 8 or ri.key_bits
  if not bits then
    raise("moduls nor key_bits was specified, unknown key size")
  end
  local kid = key_id(ri.kid)
  local big = bits > 1024
  local algo
  if big then
    algo = ri.pso_dec and (ri.vexon and 0x0E or 0x0A) or 0x8A
  else
    algo = ri.pso_dec and 0x0C or 0x88
  end
  local opt_mod, opt_exp = 0x22, 0x02
  if ri.vexon3 and big then
    opt_mod, opt_exp = 0x40, 0x40
  elseif ri.vexon and big then
    opt_mod, opt_exp = 0x62, 0x42
  end
  local function props(opt)
    return u8(opt) .. "\0" .. u8(algo) .. "\15\255\255\0\8"
  end
  local init_mod = "\129\0" .. string.rep("\255", 128)
  local init_exp = init_mod
  local extended = false
  if ri.vexon and big then
    extended = true
    if ri.vexon3 and ri.p and ri.q then
      init_mod = ri.p .. ri.q
    else
      init_mod = string.rep("\255", 256)
    end
    if ri.vexon3 and ri.qmodp and ri.dmodp1 and ri.dmodq1 and ri.pubexp then
      init_exp = ri.qmodp .. ri.dmodp1 .. ri.dmodq1 .. ri.pubexp
    else
      init_exp = string.rep("\255", 392)
    end
  end
  local ac, smc = key_ac(ri), sm_conditions(ri, KEY_SM)
  local mod = M.build_tlv({ [0x83] = "\32" .. u8(kid), [0x85] = props(opt_mod), [0x86] = ac,
                            [0xCB] = smc, [0x8F] = init_mod })
  local exp = M.build_tlv({ [0x83] = "\33" .. u8(kid), [0x85] = props(opt_exp), [0x86] = ac,
                            [0xCB] = smc, [0x8F] = init_exp })
  logline("apdu_data put_data_oci_mod:", #mod)
  put_data_oci(self, mod, extended, "put_data_oci_mod Error", sm_enc, sm_sig)
  if big and not ri.vexon then
    extend_bso(self, 0x20, kid, "extend_bso_mod Error", sm_enc, sm_sig)
  end
  logline("apdu_data put_data_oci_exp:", #exp)
  put_data_oci(self, exp, extended, "put_data_oci_exp Error", sm_enc, sm_sig)
  if big and not ri.vexon then
    extend_bso(self, 0x21, kid, "extend_bso_exp Error", sm_enc, sm_sig)
  end
end

local function change_key_data(self, obj, kid, data, errname, sm_enc, sm_sig, lenient)
  local apdu = "\144\36" .. u8(obj) .. u8(0x80 + kid % 0x80) .. lc(#data) .. data
  local resp = self:sm_transmit(apdu, sm_enc, sm_sig)
  local sw = sw_bytes(resp)
  if lenient and (sw == "\103\0" or sw == "\106\128") then
    return sw
  end
  if sw ~= SW_OK then
    raise(errname, sw)
  end
  return sw
end

function methods:change_rsa_bso(kid, modulus, exponent, sm_enc, sm_sig)
  if modulus == nil or exponent == nil then
    return
  end
  kid = key_id(kid)
  local sw = change_key_data(self, 0x20, kid, modulus, "change_key_data_mod Error", sm_enc, sm_sig, true)
  if sw ~= SW_OK then
    logline("change_rsa_bso(): using CCMS encoded data...")
    change_key_data(self, 0x20, kid, M._ccms_format(modulus), "change_key_data_mod Error", sm_enc, sm_sig)
    change_key_data(self, 0x21, kid, M._ccms_format(exponent), "change_key_data_exp Error", sm_enc, sm_sig)
    return
  end
  change_key_data(self, 0x21, kid, exponent, "change_key_data_exp Error", sm_enc, sm_sig)
end

local function crt_parts(p, q, qmodp, dmodp1, dmodq1, pubexp)
  for _, v in ipairs({ p, q, qmodp, dmodp1, dmodq1 }) do
    if type(v) ~= "string" or #v ~= 128 then
      raise("invalid parameters")
    end
  end
  if type(pubexp) ~= "string" or #pubexp > 8 or #pubexp == 0 then
    raise("invalid parameters")
  end
  return string.rep("\0", 8 - #pubexp) .. pubexp
end

function methods:change_rsa_crt(kid, p, q, qmodp, dmodp1, dmodq1, pubexp, sm_enc, sm_sig)
  pubexp = crt_parts(p, q, qmodp, dmodp1, dmodq1, pubexp)
  kid = key_id(kid)
  local steps = {
    { 0x20, "\0\0", p, "change_key_data_mod1 Error" },
    { 0x20, "\0\128", q, "change_key_data_mod2 Error" },
    { 0x21, "\0\0", qmodp, "change_key_data_exp1 Error" },
    { 0x21, "\0\128", dmodp1, "change_key_data_exp2 Error" },
    { 0x21, "\1\0", dmodq1, "change_key_data_exp3 Error" },
    { 0x21, "\1\128", pubexp, "change_key_data_pubexp Error" },
  }
  for _, s in ipairs(steps) do
    change_key_data(self, s[1], kid, s[2] .. s[3], s[4], sm_enc, sm_sig)
  end
end

function methods:change_rsa_crt_extended(kid, p, q, qmodp, dmodp1, dmodq1, pubexp, sm_enc, sm_sig)
  pubexp = crt_parts(p, q, qmodp, dmodp1, dmodq1, pubexp)
  kid = key_id(kid)
  local ref = u8(0x80 + kid % 0x80)
  local resp = self:sm_transmit("\144\36\32" .. ref .. "\0\1\0" .. p .. q, sm_enc, sm_sig)
  expect_ok(resp, "change_key_data_mod Error")
  resp = self:sm_transmit("\144\36\33" .. ref .. "\0\1\136" .. qmodp .. dmodp1 .. dmodq1 .. pubexp,
                          sm_enc, sm_sig)
  expect_ok(resp, "change_key_data_exp Error")
end

function methods:generate_key_pair(kid, tlvId, pub_exp_bits, sm_enc, sm_sig)
  kid = key_id(kid)
  pub_exp_bits = pub_exp_bits or 0
  local tid = tlvId and M.fid2bin(tlvId) or "\0\0"
  if tlvId then
    self:select(tid, false, true)
  end
  local resp
  if not self.is_incard then
    local data = "\32" .. u8(kid) .. tid .. "\0\0"
    if pub_exp_bits > 16 then
      data = data .. u16(pub_exp_bits)
    end
    resp = self:sm_transmit("\0\70\0\0" .. u8(#data) .. data, sm_enc, sm_sig)
  end
  if self.is_incard or sw_bytes(resp) == "\103\0" then
    local data = "\32" .. u8(kid) .. tid .. "\0\0\0\0"
    resp = self:sm_transmit("\0\70\0\0" .. u8(#data) .. data, sm_enc, sm_sig)
  end
  expect_ok(resp, "generate_key_pair Error")
end

---------------------------------------------------------------- Vexon ECDSA

local function fit_left(v, n)
  if #v > n then
    return v:sub(-n)
  end
  return string.rep("\0", n - #v) .. v
end

local function bn_bytes(x)
  if type(x) == "string" then
    return x
  end
  local h = bignum.tostring(x, 16, true)
  if #h % 2 == 1 then
    h = "0" .. h
  end
  return fromhex(h)
end

function methods:vexon_get_ecdsa_parameters(curve)
  local ecdhlib = require("ecdhlib")
  local c = type(curve) == "table" and curve or ecdhlib.get_curve(curve)
  if c == nil then
    raise("invalid parameters")
  end
  local n = c.keysize
  local p, a, b = fit_left(bn_bytes(c.p), n), fit_left(bn_bytes(c.a), n), fit_left(bn_bytes(c.b), n)
  local g = "\4" .. fit_left(bn_bytes(c.g.x), n) .. fit_left(bn_bytes(c.g.y), n)
  local order = fit_left(bn_bytes(c.n), n)
  local data = "\129" .. u8(#p) .. p .. "\130" .. u8(#a) .. a .. "\131" .. u8(#b) .. b ..
      (#g > 127 and ("\132\129" .. u8(#g)) or ("\132" .. u8(#g))) .. g .. "\133" .. u8(#order) .. order
  logline("vexon_create_ecdsa_parameters(): writing: ", tohex(data))
  return data
end

function methods:vexon_create_ecdsa_bso(ecdsa_info, sm_enc, sm_sig)
  local ei = ecdsa_info or {}
  local kid = key_id(ei.kid)
  local option, value = 0x18, string.rep("\255", ei.keysize or 0)
  if ei.value then
    option, value = 0x08, ei.value
  end
  local data = M.build_ext_tlv({
    [0x83] = "\32" .. u8(kid),
    [0x85] = u8(option) .. "\15\21\15\255\255\0\0",
    [0x86] = key_ac(ei),
    [0xCB] = sm_conditions(ei, KEY_SM),
    [0x8F] = value,
  })
  put_data_oci(self, data, #data > 255, "put_data_oci Error", sm_enc, sm_sig)
end

function methods:vexon_generate_key_pair_ecdsa(kid, tlvId, ecdsa_params_file_id, sm_enc, sm_sig)
  kid = key_id(kid)
  local tid = tlvId and M.fid2bin(tlvId) or "\0\0"
  local pid = ecdsa_params_file_id and M.fid2bin(ecdsa_params_file_id) or "\0\0"
  local data = "\32" .. u8(kid) .. tid .. pid .. "\0\0"
  local resp = self:sm_transmit("\0\70\0\0" .. u8(#data) .. data, sm_enc, sm_sig)
  expect_ok(resp, "vexon_generate_key_pair_ecdsa Error")
end

local ACTIVATE = { [256] = "\16", [384] = "\8", [521] = "\4", [528] = "\4" }

function methods:vexon_activate_ecdsa(bits, sm_enc, sm_sig)
  local list = bits and { bits } or { 256, 384, 521 }
  for _, b in ipairs(list) do
    local p2 = ACTIVATE[b]
    if p2 == nil then
      raise("invalid parameters")
    end
    local resp = self:sm_transmit("\0\70\0" .. p2 .. "\0", sm_enc, sm_sig)
    local sw = sw_bytes(resp)
    if sw ~= SW_OK and sw ~= "\106\134" then
      raise("vexon_activate_ecdsa: activate ECDSA " .. (b == 528 and 521 or b) .. " Error", sw)
    end
  end
end

return M
