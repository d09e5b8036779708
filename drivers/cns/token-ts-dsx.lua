-- token-ts-dsx: the DSX key containers of Vexon cards with a DS application. One DF
-- per key under the DS root (DF00 + id, id 1 to 64), each with its own pair of
-- secure-messaging keys derived from the installation's master key and the card's
-- serial number; an index file (DF00) lists the objects with their PKCS#11 names and
-- switches; certificates sit in DC00 + id.
local TS = require("token-ts-class")
local cardutil = require("cardutil")
local CnsSmartcard = require("CnsSmartcard")
local der = require("der")
local ecdhlib = require("ecdhlib")
local hmac = require("hmac")
local zlib = require("zlib")
local CnsSmartcardCommon = require("CnsSmartcardCommon")

local H, U = cardutil.tohex, cardutil.fromhex
local u8, u16, num = cardutil.u8, cardutil.u16, cardutil.num
local byte, char, rep, format = string.byte, string.char, string.rep, string.format
local logline = TS.logline
local sw_of = CnsSmartcardCommon.sw_bytes_of_response
local TRUE, FALSE = eCK.BBOOL(true), eCK.BBOOL(false)

local INDEX_SIZE = 2048
local DEFAULT_INDEX = "\0\1" .. rep("\0", 6) .. "\48\0"
local MAX_ID = 64
local KID = "41"
local TYPE_RSA, TYPE_CERT = 0x01, 0x81
local FLAG_DS_PIN, FLAG_NOT_DS_PIN = 0, 1
local ALL_FF = rep("\255", 24)
-- Files anyone reads but only the CNS PIN holder rewrites (labels, switches and public
-- keys other programs rely on); deleting needs the CNS PIN too.
local OPEN_READ = "\0\16\16\0\0\16\0\0\0"

-- The four curves a container can hold, by index type.
local CURVES = { [0x10] = "secp256r1", [0x11] = "secp384r1", [0x12] = "secp521r1", [0x13] = "secp256k1" }

local SWITCHES = {
  { "MODIFIABLE", 0x0001 }, { "TRUSTED", 0x0002 }, { "LOCAL", 0x0004 }, { "ENCRYPT", 0x0008 },
  { "DECRYPT", 0x0010 }, { "SIGN", 0x0020 }, { "VERIFY", 0x0040 }, { "SIGN_RECOVER", 0x0080 },
  { "VERIFY_RECOVER", 0x0100 }, { "WRAP", 0x0200 }, { "UNWRAP", 0x0400 },
  { "ALWAYS_AUTHENTICATE", 0x0800 }, { "DERIVE", 0x1000 }, { "COPYABLE", 0x2000 },
}
local NOT_DESTROYABLE = 0x8000

---------------------------------------------------------------- small helpers

local function bit_set(v, b) return math.floor(v / b) % 2 == 1 end

local function ulong(v)
  if type(v) ~= "string" or #v == 0 then return nil end
  local n = 0
  for i = #v, 1, -1 do n = n * 256 + byte(v, i) end
  return n
end

local function ber_len(n)
  if n < 0x80 then return u8(n) end
  if n < 0x100 then return "\129" .. u8(n) end
  return "\130" .. u16(n)
end

local function tlv(tag, value) return u8(tag) .. ber_len(#value) .. value end

-- One level of DER elements in order: {tag, value, raw}; nil when malformed.
local function elements(data)
  local out, p = {}, 1
  while p <= #data do
    local tag, l = byte(data, p, p + 1)
    if l == nil then return nil end
    local hdr = 2
    if l == 0x81 then
      l, hdr = byte(data, p + 2), 3
    elseif l == 0x82 then
      l, hdr = num(data:sub(p + 2, p + 3)), 4
    elseif l >= 0x80 then
      return nil
    end
    if l == nil or p + hdr + l - 1 > #data then return nil end
    out[#out + 1] = { tag = tag, value = data:sub(p + hdr, p + hdr + l - 1), raw = data:sub(p, p + hdr + l - 1) }
    p = p + hdr + l
  end
  return out
end

local function id_hex(id) return format("%02X", id) end

function TS:dsx_root()
  return self.ds_info.path_root
end

function TS:dsx_container_path(id) return self:dsx_root() .. "DF" .. id_hex(id) end
function TS:dsx_cert_path(id) return self:dsx_root() .. "DC" .. id_hex(id) end
local function index_path(self) return self:dsx_root() .. "DF00" end

local function master_key()
  return modules.setting and modules.setting("ts_dsx_master_key")
end

-- DSX is there on Vexon cards with a DS application, when the installation has the
-- master key (without it no container could be opened).
function TS:dsx_available()
  if self.vexon_product_name == nil or self.ds_info == nil or self.cns_only then return false end
  if master_key() == nil then
    if not self.dsx_no_key_logged then
      logline("dsx: no master key configured (setting ts_dsx_master_key): DSX containers not used")
      self.dsx_no_key_logged = true
    end
    return false
  end
  return true
end

local function dsx_curve_by_type(t)
  local name = CURVES[t]
  return name and ecdhlib.get_curve(name)
end

-- The index type and curve of DER-encoded curve parameters (an OID), when DSX has it.
local function dsx_curve_by_params(params)
  for t, name in pairs(CURVES) do
    local c = ecdhlib.get_curve(name)
    if c and der.derEncodeOID(c.asciiOid) == params then return t, c end
  end
end

---------------------------------------------------------------- switches

-- Attribute names by type, for the log.
local CKA_NAMES = require("utility").CKA_NAMES

-- Key material and values are logged by name only.
local RSA_PRIVATE_PARTS = { "PRIVATE_EXPONENT", "PRIME_1", "PRIME_2", "EXPONENT_1", "EXPONENT_2", "COEFFICIENT" }
local SECRET = { [CKA.VALUE] = true }
for _, n in ipairs(RSA_PRIVATE_PARTS) do SECRET[CKA[n]] = true end

local function loggable(t, value)
  return not SECRET[t] and type(value) == "string"
end

function TS.serialize_bools(template)
  for t, value in pairs(template) do
    if type(t) == "number" then
      logline(format("CKA.%s (0x%08X) -> value: %s", CKA_NAMES[t] or "?", t, loggable(t, value) and H(value) or "-"))
    end
  end
  local v = 0
  for _, s in ipairs(SWITCHES) do
    if template[CKA[s[1]]] == TRUE then v = v + s[2] end
  end
  if template[CKA.DESTROYABLE] == FALSE then v = v + NOT_DESTROYABLE end
  return u16(v)
end

function TS.deserialize_bools(bytes)
  local v, out = num(bytes or "\0\0"), {}
  for _, s in ipairs(SWITCHES) do
    out[CKA[s[1]]] = bit_set(v, s[2]) and TRUE or FALSE
  end
  out[CKA.DESTROYABLE] = bit_set(v, NOT_DESTROYABLE) and FALSE or TRUE
  return out
end

---------------------------------------------------------------- index

function TS.parse_dsx_fs(data)
  if type(data) ~= "string" or #data < 10 or byte(data, 9) ~= 0x30 then return nil end
  local outer = elements(data:sub(9))
  if outer == nil or outer[1] == nil or outer[1].tag ~= 0x30 then return nil end
  local objs = elements(outer[1].value)
  if objs == nil then return nil end
  local fs = { version = data:sub(1, 2), cache_id = data:sub(3, 8), objects = {} }
  for _, e in ipairs(objs) do
    if e.tag ~= 0xA0 then return nil end
    local fields = elements(e.value)
    if fields == nil then return nil end
    local o = { extra = {} }
    for _, f in ipairs(fields) do
      if f.tag == 0xA1 and #f.value == 2 then
        o.type, o.id = byte(f.value, 1, 2)
      elseif f.tag == 0xA2 and #f.value == 2 then
        o.flags = num(f.value)
      elseif f.tag == 0xA3 and #f.value == 2 then
        o.size = num(f.value)
      elseif f.tag == 0xA4 then
        o.label = f.value
      elseif f.tag == 0xA5 then
        o.cka_id = f.value
      elseif f.tag == 0xA6 and #f.value == 2 then
        o.switches = f.value
      else
        o.extra[#o.extra + 1] = f.raw
      end
    end
    if o.type == nil then return nil end
    o.flags, o.size = o.flags or 0, o.size or 0
    o.label, o.cka_id, o.switches = o.label or "", o.cka_id or "", o.switches or "\0\0"
    fs.objects[#fs.objects + 1] = o
  end
  return fs
end

-- The index bytes of `fs`; a fresh random cache id unless `use_cache_id`. Nil (and a
-- log line) when the objects do not fit the index file.
function TS.build_dsx_fs(fs, use_cache_id)
  local parts = {}
  for _, o in ipairs(fs.objects) do
    parts[#parts + 1] = tlv(0xA0, tlv(0xA1, char(o.type, o.id)) .. tlv(0xA2, u16(o.flags)) ..
      tlv(0xA3, u16(o.size)) .. tlv(0xA4, o.label) .. tlv(0xA5, o.cka_id) .. tlv(0xA6, o.switches) ..
      table.concat(o.extra or {}))
  end
  local cache_id = fs.cache_id
  if not use_cache_id or cache_id == nil then cache_id = "\0\0" .. w32.gen_random(4) end
  local out = (fs.version or "\0\1") .. cache_id .. tlv(0x30, table.concat(parts))
  if #out > INDEX_SIZE then
    logline("build_dsx_fs(): the objects do not fit the index file:", #out)
    return nil
  end
  return out
end

function TS:dsx_derived_key()
  if self.dsx_derived == nil then
    local mk = master_key()
    if mk == nil then return nil end
    self.dsx_derived = hmac.derive_keys(mk, self.serial or "")
  end
  return self.dsx_derived
end

-- Encryption and MAC keys of container `id` (24 bytes each: K1 K2 K1).
function TS:get_dsx_sm_keys(id)
  local dk = self:dsx_derived_key()
  if dk == nil then return nil end
  local function key(n)
    local k = hmac.hmac_sha256(dk, u8(id) .. "\0\0\0" .. u8(n))
    return k:sub(1, 16) .. k:sub(1, 8)
  end
  return key(1), key(2)
end

-- Writes the index (the given bytes or the default content), creating the file when
-- missing (with `delete`, re-creating it). True when written.
function TS:create_dsx_fs(new_data, delete)
  local hc = self.cns_hcard
  local data = new_data or DEFAULT_INDEX
  local ok, err = pcall(function()
    local path = U(index_path(self))
    local found, sel = pcall(hc.select, hc, path, true)
    local missing = not found and cardutil.sw_bytes_of_error(sel) == "\106\130"
    if not found and not missing then error(sel, 0) end
    if found and delete then
      hc:select(U(self:dsx_root()))
      hc:delete_file(U("DF00"))
      missing = true
    end
    if missing then
      hc:select(U(self:dsx_root()))
      hc:create_file({ fid = "DF00", filetype = CnsSmartcard.fileTypes.Binary, size = INDEX_SIZE,
                       ac = OPEN_READ, sm = ALL_FF })
    end
    hc:mupdate_binary(0, data)
  end)
  if not ok then
    logline("create_dsx_fs(): error 1:", tostring(err))
    return false
  end
  self:cache_write(H(U(index_path(self))), data)
  self:dsx_derived_key()
  return true
end

function TS:read_dsx_fs(force, create_on_fail)
  if create_on_fail == nil then create_on_fail = true end
  if self.dsx_state and not force then return self.dsx_state end
  local hc, path = self.cns_hcard, U(index_path(self))
  local ok, data = pcall(function()
    if self:cache_enabled() then return self:read_cached_file(path, 0, -1, true) end
    hc:select(path, true)
    local head = hc:read_binary(0, 12)
    if byte(head, 9) ~= 0x30 then return head end
    local l, at = byte(head, 10), 11
    if l == 0x81 then
      l, at = byte(head, 11), 12
    elseif l == 0x82 then
      l, at = num(head:sub(11, 12)), 13
    end
    local want = at - 1 + l - 12
    if want > 0 then head = head .. hc:mread_binary(12, want) end
    return head
  end)
  if not ok then
    if cardutil.sw_bytes_of_error(data) == "\106\130" and create_on_fail then
      if not self:create_dsx_fs(nil) then return nil end
      data = DEFAULT_INDEX
    else
      logline("read_dsx_fs(): index not readable:", tostring(data))
      return nil
    end
  end
  local fs = TS.parse_dsx_fs(data)
  if fs == nil then
    logline("read_dsx_fs(): index not valid")
    return nil
  end
  self.dsx_state = fs
  self:dsx_derived_key()
  return fs
end

-- Rebuilds and writes the index; false when it does not fit or the write failed.
function TS:write_dsx_fs(fs)
  local data = TS.build_dsx_fs(fs, false)
  if data == nil or not self:create_dsx_fs(data) then
    self.dsx_state = nil
    return false
  end
  self.dsx_state = TS.parse_dsx_fs(data)
  return true
end

function TS.look_for_dsx_free_id(fs)
  local used = {}
  for _, o in ipairs(fs.objects) do used[o.id] = true end
  for id = 1, MAX_ID do
    if not used[id] then return id end
  end
  return nil
end

---------------------------------------------------------------- containers

function TS:create_dsx_container(id)
  local hc = self.cns_hcard
  local enc, mac = self:get_dsx_sm_keys(id)
  if enc == nil then cardutil.raise("create_dsx_container: no master key") end
  hc:select(U(self:dsx_root()))
  local ok, err = pcall(hc.delete_file, hc, U("DF" .. id_hex(id)))
  if not ok then logline("create_dsx_container(): delete:", tostring(err)) end
  local fcp = "\98\54\129\2\0\0\130\3\56\0\0\131\2\223" .. u8(id) .. "\133\1\1\134\10" .. rep("\0", 10) ..
      "\203\24\255\255\2\1" .. rep("\255", 10) .. "\8\7" .. rep("\255", 8)
  local resp = hc:transmit("\0\224\0\0\56" .. fcp)
  if sw_of(resp) ~= TS.SW_OK then
    cardutil.raise("create_dsx_container create_dfXX_apdu Error", sw_of(resp))
  end
  local ds_enc, ds_mac = self:ds_keys()
  local function key_object(ref, props, value, errname)
    local data = "\131\2\16" .. ref .. "\133\8" .. props .. "\134\7\0" .. rep("\255", 6) ..
        "\203\16" .. rep("\255", 16) .. "\143\24" .. value
    local r = hc:sm_transmit("\0\218\1\110\67" .. data, ds_enc, ds_mac)
    if sw_of(r) ~= TS.SW_OK then
      cardutil.raise(errname, sw_of(r))
    end
  end
  key_object("\7", "\131\0\130\15\255\255\0\0", mac, "create_dsx_container create_sm_sig_07 Error")
  key_object("\8", "\131\0\3\15\255\255\0\8", enc, "create_dsx_container create_sm_enc_08 Error")
end

function TS:lock_dsx_container(id)
  local hc = self.cns_hcard
  hc:select(U(self:dsx_container_path(id)))
  local resp = hc:transmit("\0\218\1\111\12\134\10\255\255\255\255\255\16\16\16\255\255")
  if sw_of(resp) ~= TS.SW_OK then
    cardutil.raise("lock_dsx_container apdulock Error", sw_of(resp))
  end
end

---------------------------------------------------------------- objects

local function base(class, label, id)
  return { [CKA.CLASS] = eCK.ULONG(class), [CKA.TOKEN] = TRUE, [CKA.START_DATE] = "", [CKA.END_DATE] = "",
           [CKA.LABEL] = label, [CKA.ID] = id, dsx = true }
end

local function key_template(class, ec, label, id)
  local o = base(class, label, id)
  o[CKA.KEY_TYPE] = eCK.ULONG(ec and CKK.EC or CKK.RSA)
  o[CKA.KEY_GEN_MECHANISM] = eCK.ULONG(ec and CKM.EC_KEY_PAIR_GEN or CKM.RSA_PKCS_KEY_PAIR_GEN)
  o[CKA.SUBJECT] = ""
  if class == CKO.PUBLIC_KEY then
    o[CKA.PRIVATE], o[CKA.ENCRYPT], o[CKA.VERIFY], o[CKA.VERIFY_RECOVER] = FALSE, TRUE, TRUE, FALSE
    o[CKA.WRAP], o[CKA.TRUSTED] = FALSE, TRUE
  else
    o[CKA.PRIVATE], o[CKA.SENSITIVE], o[CKA.SIGN_RECOVER], o[CKA.UNWRAP] = TRUE, TRUE, FALSE, FALSE
    o[CKA.EXTRACTABLE], o[CKA.ALWAYS_SENSITIVE], o[CKA.NEVER_EXTRACTABLE] = FALSE, TRUE, TRUE
    o[CKA.WRAP_WITH_TRUSTED], o[CKA.DERIVE] = FALSE, FALSE
    if ec then
      o[CKA.DECRYPT], o[CKA.VALUE] = FALSE, -1
    else
      for _, n in ipairs(RSA_PRIVATE_PARTS) do
        o[CKA[n]] = -1
      end
    end
  end
  return o
end

local function set_switches(o, switches, names)
  local b = TS.deserialize_bools(switches)
  for _, n in ipairs(names) do o[CKA[n]] = b[CKA[n]] end
end

local PRIV_SWITCHES = { "MODIFIABLE", "LOCAL", "DECRYPT", "SIGN", "DERIVE", "DESTROYABLE" }

-- The public half of a listed private key: the private key's names and switches.
local function public_of(priv, ec)
  local p = key_template(CKO.PUBLIC_KEY, ec, priv[CKA.LABEL], priv[CKA.ID])
  for _, t in ipairs({ CKA.LOCAL, CKA.MODIFIABLE, CKA.ALWAYS_AUTHENTICATE, CKA.DESTROYABLE }) do p[t] = priv[t] end
  p[CKA.ENCRYPT], p[CKA.VERIFY], p[CKA.DERIVE] = priv[CKA.DECRYPT], priv[CKA.SIGN], FALSE
  p.num, p.path, p.key_bits, p.curve = priv.num, priv.related_public_key, priv.key_bits, priv.curve
  return p
end

-- Lazy public values: the RSA modulus and exponent or the EC point, read from 8041.
local function dsx_public(self, obj)
  local hc, path = self.cns_hcard, obj.path
  local ok, err = pcall(function()
    if obj.curve then
      local point = self:cache_read(path .. "point")
      if point == nil then
        point = hc:vexon_ecdsa_read_public_key(path)
        if point then self:cache_write(path .. "point", point) end
      end
      obj[CKA.EC_POINT] = point and tlv(0x04, point) or -2
    else
      local m, e = hc:read_public_key(U(path))
      obj[CKA.MODULUS], obj[CKA.PUBLIC_EXPONENT] = m or -2, e or -2
    end
  end)
  if not ok then
    logline("dsx: public value of", tostring(path), "not readable:", tostring(err))
    return CKR.FUNCTION_FAILED
  end
  obj.populated = true
  return CKR.OK
end

local function key_pair(self, o, ec)
  local priv = key_template(CKO.PRIVATE_KEY, ec, o.label, o.cka_id)
  set_switches(priv, o.switches, PRIV_SWITCHES)
  -- A key asks for the PIN at every use exactly when it belongs to the DS PIN, as when made.
  priv[CKA.LOCAL], priv[CKA.DERIVE] = TRUE, FALSE
  priv[CKA.ALWAYS_AUTHENTICATE] = o.flags == FLAG_DS_PIN and TRUE or FALSE
  priv.num, priv.path, priv.kid, priv.key_bits, priv.key_flags = o.id, self:dsx_container_path(o.id), KID, o.size, o.flags
  priv.related_public_key = priv.path .. "8041"
  if ec then
    priv.curve = dsx_curve_by_type(o.type)
    priv[CKA.EC_PARAMS] = der.derEncodeOID(priv.curve.asciiOid)
  else
    priv[CKA.MODULUS_BITS] = eCK.ULONG(o.size)
  end
  local pub = public_of(priv, ec)
  pub[CKA.MODULUS_BITS], pub[CKA.EC_PARAMS] = priv[CKA.MODULUS_BITS], priv[CKA.EC_PARAMS]
  local lazy = ec and { CKA.EC_POINT } or { CKA.MODULUS, CKA.PUBLIC_EXPONENT }
  for _, t in ipairs(lazy) do priv[t], pub[t] = dsx_public, dsx_public end
  return priv, pub
end

local function certificate_object(self, o)
  local c = base(CKO.CERTIFICATE, o.label, o.cka_id)
  c[CKA.PRIVATE], c[CKA.MODIFIABLE], c[CKA.CERTIFICATE_TYPE] = FALSE, FALSE, eCK.ULONG(CKC.X_509)
  c[CKA.CERTIFICATE_CATEGORY], c[CKA.URL] = eCK.ULONG(1), ""
  c[CKA.HASH_OF_SUBJECT_PUBLIC_KEY], c[CKA.HASH_OF_ISSUER_PUBLIC_KEY] = "", ""
  c[CKA.JAVA_MIDP_SECURITY_DOMAIN] = eCK.ULONG(0)
  set_switches(c, o.switches, { "TRUSTED", "ALWAYS_AUTHENTICATE", "DESTROYABLE" })
  for _, t in ipairs({ CKA.SUBJECT, CKA.ISSUER, CKA.SERIAL_NUMBER, CKA.VALUE }) do c[t] = TS.get_certificate end
  c.num, c.path = o.id, self:dsx_cert_path(o.id)
  return c
end

function TS:add_dsx_objects()
  if not self:dsx_available() then return end
  local fs = self:read_dsx_fs(false, false)
  if fs == nil then return end
  for _, o in ipairs(fs.objects) do
    if o.type == TYPE_RSA or CURVES[o.type] then
      local priv, pub = key_pair(self, o, o.type ~= TYPE_RSA)
      self:add_object(priv)
      self:add_object(pub)
    elseif o.type == TYPE_CERT then
      self:add_object(certificate_object(self, o))
    else
      logline("token-cns:add_dsx_objects(): unknown object type:", o.type)
    end
  end
end

---------------------------------------------------------------- signing

-- Runs `op` (container keys) with the contextual DS PIN rules; returns rv[, result].
local function dsx_private_op(self, obj, op)
  local enc, mac = self:get_dsx_sm_keys(obj.num)
  if enc == nil then return CKR.FUNCTION_FAILED end
  local rv, pin = self:check_ask_ds_pin(obj)
  if rv ~= CKR.OK then return rv end
  local contextual = self.contextual_pin_verified
  self.contextual_pin_verified = false
  local hc = self.cns_hcard
  local ok, res = pcall(op, enc, mac)
  local sw = not ok and cardutil.sw_bytes_of_error(res)
  if not ok and sw == "\105\130" and pin ~= nil then
    local code = hc:verify_pin_ds(pin, self:ds_keys())
    if code ~= 0 then
      sw = hc.last_sw
    else
      ok, res = pcall(op, enc, mac)
      sw = not ok and cardutil.sw_bytes_of_error(res)
    end
  end
  if ok then return CKR.OK, res end
  if pin ~= nil and sw and (byte(sw, 1) == 0x63 or sw == "\105\131") then
    self.cached_ds_pin = nil
    return sw == "\105\131" and CKR.PIN_LOCKED or CKR.PIN_INCORRECT
  end
  if sw == "\105\130" and not contextual and self.cfg.dspiniscnspin ~= "true" then
    return CKR.USER_NOT_LOGGED_IN
  end
  logline("sign_buffer_dsx(): failed:", tostring(res))
  return CKR.FUNCTION_FAILED
end

function TS:sign_buffer_dsx(obj, pData, allocated_space)
  local k = math.floor((tonumber(obj.key_bits) or 2048) / 8)
  local n = #pData
  if n > k or (n >= k - 3 and n <= k - 1) then return CKR.DATA_LEN_RANGE end
  if allocated_space == nil then return CKR.OK, k end
  self:auto_verify_pin_main()
  local block = pData
  if n ~= k then block = "\0\1" .. rep("\255", k - 3 - n) .. "\0" .. pData end
  logline("sign_buffer_dsx(): using RSA-Decrypt mode on " .. obj.path .. "/" .. obj.kid)
  local hc = self.cns_hcard
  return dsx_private_op(self, obj, function(enc, mac)
    return hc:rsa_extended(block, obj.path, obj.kid, enc, mac)
  end)
end

function TS:sign_buffer_ecdsa_dsx(obj, pData, allocated_space)
  local c = obj.curve
  if obj[CKA.CLASS] ~= eCK.ULONG(CKO.PRIVATE_KEY) or c == nil then return CKR.KEY_TYPE_INCONSISTENT end
  if allocated_space == nil then return CKR.OK, 2 * c.keysize end
  self:auto_verify_pin_main()
  local hc = self.cns_hcard
  local rv, res = dsx_private_op(self, obj, function(enc, mac)
    local _, r, s = hc:vexon_cds_ecdsa(c, pData, obj.path, obj.kid, enc, mac)
    return r .. s
  end)
  return rv, res
end

---------------------------------------------------------------- key generation

local function logged_in(self) return self.userType ~= nil end

local function template_value(pub, priv, t)
  if priv[t] ~= nil then return priv[t] end
  return pub[t]
end

local function is_dsx_name(v) return type(v) == "string" and v:sub(1, 3) == "DX#" end
local function is_ds_name(v) return type(v) == "string" and v:sub(1, 2) == "DS" end

-- Private switches of a generated key: SIGN, LOCAL; MODIFIABLE and DESTROYABLE unless
-- the template says otherwise; never DECRYPT nor DERIVE.
local function generated_switches(priv, always_auth, is_local)
  local s = {}
  for t, v in pairs(priv) do s[t] = v end
  s[CKA.SIGN], s[CKA.DECRYPT], s[CKA.DERIVE] = TRUE, FALSE, FALSE
  s[CKA.LOCAL] = is_local and TRUE or FALSE
  if s[CKA.MODIFIABLE] == nil then s[CKA.MODIFIABLE] = TRUE end
  if s[CKA.DESTROYABLE] == nil then s[CKA.DESTROYABLE] = TRUE end
  s[CKA.ALWAYS_AUTHENTICATE] = always_auth and TRUE or FALSE
  return TS.serialize_bools(s)
end

-- Free id, contextual PIN and the fresh container: rv, id, pin.
local function prepare_container(self, ds_pin_key, what)
  local fs = self:read_dsx_fs(false, true)
  if fs == nil then return CKR.FUNCTION_FAILED end
  local id = TS.look_for_dsx_free_id(fs)
  if id == nil then
    logline(what .. "(): no more free DSX slots")
    return CKR.DEVICE_MEMORY
  end
  local pin
  if ds_pin_key and self.ds_info.alw_verify_pin then
    local rv
    rv, pin = self:check_ask_ds_pin({ [CKA.ALWAYS_AUTHENTICATE] = TRUE })
    if rv ~= CKR.OK then return rv end
  end
  local ok, err = pcall(self.create_dsx_container, self, id)
  if not ok then
    logline(what .. "():", tostring(err))
    return CKR.FUNCTION_FAILED
  end
  return CKR.OK, id, pin
end

local function verify_contextual(self, pin)
  if pin ~= nil and self.cns_hcard:verify_pin_ds(pin, self:ds_keys()) ~= 0 then
    cardutil.raise("contextual pin verify error", self.cns_hcard.last_sw)
  end
end

-- Adds the index entry, writes the index and lists the new objects: rv, hpub, hpriv.
local function finish_key(self, entry, ec, values, with_public)
  self:get_objects() -- listed before the entry exists, so the new pair is added once
  local fs = self:read_dsx_fs(false, true)
  if fs == nil then return CKR.FUNCTION_FAILED end
  fs.objects[#fs.objects + 1] = entry
  if not self:write_dsx_fs(fs) then
    -- The container is on the card but unlisted: the caller must not be told success.
    logline("dsx: index not written, key in container", entry.id, "not recorded")
    return CKR.DEVICE_MEMORY
  end
  local priv, pub = key_pair(self, entry, ec)
  for t, v in pairs(values) do priv[t], pub[t] = v, v end
  local hpriv = self:add_object(priv)
  local hpub = with_public and self:add_object(pub) or nil
  self:invalidate_xproc_cache()
  return CKR.OK, hpub, hpriv
end

local function extended_put_data(self, data, what)
  local enc, mac = self:ds_keys()
  local r = self.cns_hcard:sm_transmit2("\0\218\1\110\0" .. u16(#data) .. data, enc, mac, true)
  if sw_of(r) ~= TS.SW_OK then cardutil.raise(what, sw_of(r)) end
end

function TS:generate_dsx_rsa_key_pair(pub, priv)
  if not logged_in(self) then return CKR.USER_NOT_LOGGED_IN end
  local label = template_value(pub, priv, CKA.LABEL) or ""
  local cka_id = template_value(pub, priv, CKA.ID) or ""
  local bits = ulong(pub[CKA.MODULUS_BITS]) or 2048
  if bits ~= 2048 then
    logline("generate_dsx_rsa_key_pair(): key size invalid for DSX filesystem:", bits)
    return CKR.ATTRIBUTE_VALUE_INVALID
  end
  local switches = generated_switches(priv, true, true)
  local rv, id, pin = prepare_container(self, true, "generate_dsx_rsa_key_pair")
  if rv ~= CKR.OK then return rv end
  local hc, path = self.cns_hcard, self:dsx_container_path(id)
  local modulus, exponent
  local ok, err = pcall(function()
    local ac_sm = "\134\7\26\255\255\28\26\16\26\203\16\8\7" .. rep("\255", 12) .. "\8\7"
    extended_put_data(self, "\131\2\32\65\133\8\98\0\14\15\255\255\0\8" .. ac_sm .. "\143\130\1\0" .. rep("\255", 256),
      "put_data_oci_mod Error")
    extended_put_data(self, "\131\2\33\65\133\8\66\0\14\15\255\255\0\8" .. ac_sm .. "\143\130\1\136" .. rep("\255", 392),
      "put_data_oci_exp Error")
    local enc, mac = self:get_dsx_sm_keys(id)
    local r = hc:sm_transmit("\0\224\0\0\30\111\28\129\2\1\44\130\3\1\0\0\131\2\128\65\133\1\1\134\10" ..
      OPEN_READ .. "\0", enc, mac)
    if sw_of(r) ~= TS.SW_OK then cardutil.raise("create_file Error") end
    local attempts = tonumber(self.cfg.keygen2048attempts) or 3
    for _ = 1, attempts do
      verify_contextual(self, pin)
      hc:select(U(path .. "8041"))
      local g = hc:transmit("\0\70\0\0\8\32\65\128\65\0\0\0\0")
      if sw_of(g) ~= TS.SW_OK then cardutil.raise("generate_key_pair Error") end
      local data = hc:mread_binary(0, 264)
      modulus, exponent = data:sub(1, 256), (data:sub(257, 264):gsub("^%z+", ""))
      if byte(modulus, 1) >= 0x80 then break end
      logline("generate_dsx_rsa_key_pair(): short modulus, generating again")
    end
    self:lock_dsx_container(id)
  end)
  if not ok then
    logline("generate_dsx_rsa_key_pair():", tostring(err))
    return CKR.FUNCTION_FAILED
  end
  local entry = { type = TYPE_RSA, id = id, flags = FLAG_DS_PIN, size = 2048, label = label, cka_id = cka_id,
                  switches = switches, extra = {} }
  return finish_key(self, entry, false, { [CKA.MODULUS] = modulus, [CKA.PUBLIC_EXPONENT] = exponent }, true)
end

-- An EC key in a fresh container: generated on the card, or (with `value`) the given
-- private value, whose point the host computes. rv, index entry, point.
local function ec_container_key(self, pub, priv, value, what)
  if not logged_in(self) then return CKR.USER_NOT_LOGGED_IN end
  local ds_pin_key = is_dsx_name(priv[CKA.LABEL]) or is_dsx_name(priv[CKA.ID]) or is_ds_name(priv[CKA.LABEL])
    or is_ds_name(priv[CKA.ID])
  local params = template_value(pub, priv, CKA.EC_PARAMS)
  if params == nil then return CKR.TEMPLATE_INCOMPLETE end
  local ctype, curve = dsx_curve_by_params(params)
  if ctype == nil then
    logline(what .. "(): curve not supported in DSX")
    return CKR.ATTRIBUTE_VALUE_INVALID
  end
  local point
  if value ~= nil then
    if #value ~= curve.keysize then
      logline(what .. "(): private value of", #value, "bytes for a curve of", curve.keysize)
      return CKR.ATTRIBUTE_VALUE_INVALID
    end
    local ok, _, P = pcall(curve.g.make_keypair, curve.g, bignum.create(value, true))
    if not ok then return CKR.ATTRIBUTE_VALUE_INVALID end
    point = P:encode_point(true)
  end
  local switches = generated_switches(priv, ds_pin_key, value == nil)
  local rv, id, pin = prepare_container(self, ds_pin_key, what)
  if rv ~= CKR.OK then return rv end
  local hc, path = self.cns_hcard, self:dsx_container_path(id)
  local ok, err = pcall(function()
    local use = ds_pin_key and CnsSmartcard.BSO_DS_PIN or CnsSmartcard.BSO_CNS_PIN
    local ds_enc, ds_mac = self:ds_keys()
    local del = hc:transmit("\0\228\0\0\2\32\65")
    logline(what .. "(): old key object:", H(sw_of(del)))
    hc:vexon_create_ecdsa_bso({ kid = KID, keysize = curve.keysize, value = value,
                                ac = u8(use) .. "\16\255\255\255\16\16",
                                sm = "\8\7" .. rep("\255", 12) .. "\8\7" }, ds_enc, ds_mac)
    local enc, mac = self:get_dsx_sm_keys(id)
    local params_data = hc:vexon_get_ecdsa_parameters(curve)
    hc:create_file({ fid = "ECDC", filetype = CnsSmartcard.fileTypes.Binary, size = #params_data, ac = OPEN_READ },
      false, enc, mac)
    hc:mupdate_binary(0, params_data)
    hc:select(U(path))
    hc:create_file({ fid = "8041", filetype = CnsSmartcard.fileTypes.RecordTLV, size = 192, ac = OPEN_READ },
      false, enc, mac)
    if point then hc:append_record("\16" .. u8(#point) .. point) end
    verify_contextual(self, pin)
    hc:select(U(path .. "8041"))
    hc:vexon_generate_key_pair_ecdsa(0x41, value == nil and "8041" or nil, "ECDC")
    point = hc:vexon_ecdsa_read_public_key(path .. "8041")
    if point == nil then cardutil.raise("no public point in the container") end
    self:lock_dsx_container(id)
  end)
  if not ok then
    logline(what .. "():", tostring(err))
    return CKR.FUNCTION_FAILED
  end
  local label = template_value(pub, priv, CKA.LABEL) or ""
  local cka_id = template_value(pub, priv, CKA.ID) or ""
  return CKR.OK, { type = ctype, id = id, flags = ds_pin_key and FLAG_DS_PIN or FLAG_NOT_DS_PIN,
                   size = curve.keybits, label = label, cka_id = cka_id, switches = switches, extra = {} }, point
end

function TS:generate_dsx_ecdsa_key_pair(pub, priv)
  local rv, entry, point = ec_container_key(self, pub, priv, nil, "generate_dsx_ecdsa_key_pair")
  if rv ~= CKR.OK then return rv end
  return finish_key(self, entry, true, { [CKA.EC_POINT] = tlv(0x04, point) }, true)
end

function TS:create_object_dsx_ecdsa_private_key(template)
  local value = template[CKA.VALUE]
  if value == nil then return CKR.TEMPLATE_INCOMPLETE end
  local rv, entry, point = ec_container_key(self, template, template, value, "create_object_dsx_ecdsa_private_key")
  if rv ~= CKR.OK then return rv end
  local done, _, hpriv = finish_key(self, entry, true, { [CKA.EC_POINT] = tlv(0x04, point) }, false)
  if done ~= CKR.OK then return done end
  return CKR.OK, hpriv
end

-- A public EC key is kept in the object list only: the container holds its point already.
function TS:create_object_dsx_ecdsa_public_key(template)
  if not logged_in(self) then return CKR.USER_NOT_LOGGED_IN end
  local params, point = template[CKA.EC_PARAMS], template[CKA.EC_POINT]
  if params == nil or point == nil then return CKR.TEMPLATE_INCOMPLETE end
  if dsx_curve_by_params(params) == nil then return CKR.ATTRIBUTE_VALUE_INVALID end
  local label, cka_id = template[CKA.LABEL] or "", template[CKA.ID] or ""
  local o = key_template(CKO.PUBLIC_KEY, true, label, cka_id)
  for t, v in pairs(template) do o[t] = v end
  o[CKA.MODIFIABLE], o[CKA.DERIVE], o[CKA.DESTROYABLE], o[CKA.LOCAL] = TRUE, FALSE, TRUE, FALSE
  o[CKA.KEY_GEN_MECHANISM] = nil
  local named = is_dsx_name(label) or is_dsx_name(cka_id) or is_ds_name(label) or is_ds_name(cka_id)
  o[CKA.ALWAYS_AUTHENTICATE] = named and TRUE or FALSE
  self:get_objects()
  return CKR.OK, self:add_object(o)
end

-- The stored form of a certificate: compressed when that reads back to the same bytes.
local function stored_certificate(self, value)
  if not self.use_cpr_mode then return value end
  local z = self.use_cpr_mode2 and zlib.compresscer2(value) or zlib.compresscer(value)
  if z ~= value then
    local ok, back = pcall(self.use_cpr_mode2 and zlib.decompresscer2 or zlib.decompresscer, z)
    if ok and back == value then return z end
  end
  logline("create_object_certificate(): compression failed!")
  return value
end

function TS:create_object_dsx_certificate(template)
  if not logged_in(self) then return CKR.USER_NOT_LOGGED_IN end
  local value = template[CKA.VALUE]
  if value == nil then return CKR.TEMPLATE_INCOMPLETE end
  local okc, cert = pcall(der.parse_x509cer, value)
  if not okc then cert = {} end
  local fs = self:read_dsx_fs(false, true)
  if fs == nil then return CKR.FUNCTION_FAILED end
  local id = TS.look_for_dsx_free_id(fs)
  if id == nil then
    logline("create_object_dsx_certificate(): no more free DSX slots")
    return CKR.DEVICE_MEMORY
  end
  local s = {}
  for t, v in pairs(template) do s[t] = v end
  if s[CKA.TRUSTED] == nil then s[CKA.TRUSTED] = FALSE end
  if s[CKA.MODIFIABLE] == nil then s[CKA.MODIFIABLE] = TRUE end
  if s[CKA.DESTROYABLE] == nil then s[CKA.DESTROYABLE] = TRUE end
  s[CKA.ALWAYS_AUTHENTICATE] = TRUE
  local stored = stored_certificate(self, value)
  local hc = self.cns_hcard
  local ok, err = pcall(function()
    hc:select(U(self:dsx_root()))
    local made, e = pcall(hc.create_file, hc, { fid = "DC" .. id_hex(id), filetype = CnsSmartcard.fileTypes.Binary,
                                                 size = #stored, aac = { read = 0, update = 0x10, delete = 0x10 } })
    local sw = not made and cardutil.sw_bytes_of_error(e)
    if not made and sw ~= "\105\130" and sw ~= "\106\137" then error(e, 0) end
    hc:select(U(self:dsx_cert_path(id)))
    hc:mupdate_binary(0, stored)
  end)
  if not ok then
    logline("create_object_dsx_certificate():", tostring(err))
    return CKR.FUNCTION_FAILED
  end
  local entry = { type = TYPE_CERT, id = id, flags = FLAG_DS_PIN, size = #stored, label = template[CKA.LABEL] or "",
                  cka_id = template[CKA.ID] or "", switches = TS.serialize_bools(s), extra = {} }
  self:get_objects()
  fs.objects[#fs.objects + 1] = entry
  if not self:write_dsx_fs(fs) then return CKR.DEVICE_MEMORY end
  local c = certificate_object(self, entry)
  c[CKA.VALUE] = value
  c[CKA.SUBJECT] = template[CKA.SUBJECT] or cert.subject or ""
  c[CKA.ISSUER] = template[CKA.ISSUER] or cert.issuer or ""
  c[CKA.SERIAL_NUMBER] = template[CKA.SERIAL_NUMBER] or (cert.serialNumber and der.derEncodeINTEGER(cert.serialNumber)) or ""
  c.populated = true
  self:invalidate_xproc_cache()
  return CKR.OK, self:add_object(c)
end

---------------------------------------------------------------- destruction

function TS:destroy_object_dsx(hObject)
  local a = self:get_objects()
  local obj = type(hObject) == "number" and a[hObject] or nil
  if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
  if not obj.dsx then return CKR.FUNCTION_FAILED end
  if self.cfg.dsdisabledestroy == "true" then return CKR.TOKEN_WRITE_PROTECTED end
  self:invalidate_xproc_cache()
  local class = obj[CKA.CLASS]
  if class ~= eCK.ULONG(CKO.PUBLIC_KEY) then
    local fs = self:read_dsx_fs(false, false)
    if fs == nil then return CKR.FUNCTION_FAILED end
    local removed
    for i, o in ipairs(fs.objects) do
      if o.id == obj.num then
        removed = table.remove(fs.objects, i)
        break
      end
    end
    if removed then
      local hc = self.cns_hcard
      local fid = class == eCK.ULONG(CKO.CERTIFICATE) and "DC" or "DF"
      local ok, err = pcall(function()
        hc:select(U(self:dsx_root()))
        hc:delete_file(U(fid .. id_hex(obj.num)), true)
      end)
      if not ok then logline("destroy_object_dsx(): delete:", tostring(err)) end
      logline("destroy_object_dsx(): updating DSX FS index...")
      if not self:write_dsx_fs(fs) then return CKR.FUNCTION_FAILED end
    end
    -- The listed public half goes with its container.
    for h = a.min_index, a.max_index do
      local o = a[h]
      if o and o.dsx and o.num == obj.num and h ~= hObject and class == eCK.ULONG(CKO.PRIVATE_KEY)
          and o[CKA.CLASS] == eCK.ULONG(CKO.PUBLIC_KEY) then
        a[h] = nil
      end
    end
  end
  a[hObject] = nil
  self:update_cache_id()
  self:update_free_mem(self.info, true)
  return CKR.OK
end

---------------------------------------------------------------- routing

-- Whether a key-pair generation belongs to DSX: every EC pair and RSA pairs with a DSX name.
function TS:dsx_generation(pMechanism, pub, priv)
  local m = pMechanism and pMechanism.mechanism
  if m == CKM.EC_KEY_PAIR_GEN then return "ec" end
  if is_dsx_name(pub[CKA.LABEL]) or is_dsx_name(pub[CKA.ID]) then return "rsa" end
  return nil
end

function TS:generate_key_pair_dsx(pMechanism, pub, priv)
  local kind = self:dsx_generation(pMechanism, pub, priv)
  self:get_info()
  if kind == "ec" then
    if not (self.mechanisms[CKM.EC_KEY_PAIR_GEN] and self:dsx_available()) then return CKR.MECHANISM_INVALID end
    return self:generate_dsx_ecdsa_key_pair(pub, priv)
  end
  if not self:dsx_available() then return CKR.ATTRIBUTE_VALUE_INVALID end
  return self:generate_dsx_rsa_key_pair(pub, priv)
end

local function is_ec_certificate(value)
  local ok, key = pcall(function()
    return der.parseSubjectPublicKeyInfo(der.parse_x509cer(value).subjectPublicKeyInfo)
  end)
  return ok and key.keyTypeOid == der.ecPublicKeyOid
end

-- The DSX entry for creating the object of `template`: the method name, or nil and the
-- answer when DSX refuses it; nil when it is not a DSX object.
function TS:dsx_creation(template)
  local class = ulong(template[CKA.CLASS])
  local ec = ulong(template[CKA.KEY_TYPE]) == CKK.EC
  local named = is_dsx_name(template[CKA.LABEL]) or is_dsx_name(template[CKA.ID])
  if class == CKO.PUBLIC_KEY then
    if ec then return "create_object_dsx_ecdsa_public_key" end
    if named then
      logline("create_object(): cannot create DSX PUBLIC_KEY!")
      return nil, CKR.ATTRIBUTE_VALUE_INVALID
    end
  elseif class == CKO.PRIVATE_KEY then
    if ec then
      self:get_info()
      if not (self.mechanisms[CKM.ECDSA] and self:dsx_available()) then
        logline("create_object(): ECDSA not supported!")
        return nil, CKR.ATTRIBUTE_VALUE_INVALID
      end
      return "create_object_dsx_ecdsa_private_key"
    end
    if named then return nil, CKR.ATTRIBUTE_VALUE_INVALID end
  elseif class == CKO.CERTIFICATE then
    if named or (template[CKA.VALUE] and is_ec_certificate(template[CKA.VALUE])) then
      return "create_object_dsx_certificate"
    end
  end
  return nil
end

-- Until the token's own writing entries exist, DSX is reachable through these.
if TS.create_object == nil then
  function TS:create_object(template)
    local method, refusal = self:dsx_creation(template)
    if method == nil then return refusal or CKR.TOKEN_WRITE_PROTECTED end
    self:get_info()
    if not self:dsx_available() then return CKR.FUNCTION_FAILED end
    return self[method](self, template)
  end
end
if TS.generate_key_pair == nil then
  function TS:generate_key_pair(pMechanism, pub, priv)
    if self:dsx_generation(pMechanism, pub, priv) then return self:generate_key_pair_dsx(pMechanism, pub, priv) end
    return CKR.TOKEN_WRITE_PROTECTED
  end
end
if TS.destroy_object == nil then
  function TS:destroy_object(hObject)
    local obj = self:get_objects()[hObject]
    if obj and obj.dsx then return self:destroy_object_dsx(hObject) end
    return obj and CKR.TOKEN_WRITE_PROTECTED or CKR.OBJECT_HANDLE_INVALID
  end
end

return TS
