-- token-cns-oberthur-write: writing the DS application of Oberthur cards: object
-- creation of every kind, key-pair generation on the card (RSA, EC) and in software
-- (large RSA keys without the DS options, Ed25519), AES key generation, destruction and
-- attribute changes. Its methods join the token class of token-cns-oberthur, which
-- hands over the helpers both share (`install`). On-card formats: FORMATS.md.
local cardutil = require("cardutil")
local CnsSmartcard = require("CnsSmartcard")
local TS_WRITE = require("token-ts-write")
local card = require("oberthur_card")
local util = require("oberthur_util")
local rsa = require("rsa")

local U, H = cardutil.fromhex, cardutil.tohex
local u8, u16 = cardutil.u8, cardutil.u16
local raise, logline = cardutil.raise, cardutil.logline
local fileTypes = CnsSmartcard.fileTypes

local TRUE, FALSE = eCK.BBOOL(true), eCK.BBOOL(false)
local CNS_PIN = card.card_settings.BSO_CNS_PIN
local DS_ROOT = "\63\0\20\0"
local SM_NONE = string.rep("\255", 24)
local FIDS = util.objFIDS

local W = {}
local I -- helpers of the base module, set by install

local M = {}

---------------------------------------------------------------- small helpers

local function ulong(v)
  if type(v) == "string" and #v > 0 then return cardutil.num(v:reverse()) end
end

local function is_true(v)
  return util.is_ck_true(v)
end

local function starts(v, prefix)
  return type(v) == "string" and v:sub(1, #prefix) == prefix
end

local function copy(t)
  local out = {}
  for k, v in pairs(t or {}) do out[k] = v end
  return out
end

local function is_class(t, cko)
  return t[CKA.CLASS] == eCK.ULONG(cko)
end

local unpack = table.unpack or unpack

-- A DER OCTET STRING (values up to 255 bytes: points and public keys).
local function octet_string(v)
  return "\4" .. (#v > 127 and "\129" or "") .. u8(#v) .. v
end

local function strip(v)
  return ((v or ""):gsub("^%z+", ""))
end

-- Never kept in an object in memory.
local SECRET = {}
for _, a in ipairs({ "VALUE", "PRIVATE_EXPONENT", "PRIME_1", "PRIME_2", "EXPONENT_1", "EXPONENT_2",
                     "COEFFICIENT" }) do
  SECRET[CKA[a]] = true
end

---------------------------------------------------------------- classifiers

function W:is_cns(t)
  return not is_class(t, CKO.DATA) and (t[CKA.ID] == "CNS0" or t[CKA.LABEL] == "CNS0")
end

function W:is_pdata(t)
  return is_class(t, CKO.DATA) and t[CKA.LABEL] == "PDATA"
end

function W:is_ds(t)
  local ds = self.ds_info or {}
  if ds._ignore_ds_pin or ds._ignore_ds_opt then return false end
  for _, a in ipairs({ CKA.ID, CKA.LABEL }) do
    if starts(t[a], "DS") or starts(t[a], "Firma") then return true end
  end
  return false
end

function W:is_dsx(t)
  return starts(t[CKA.ID], "DX#") or starts(t[CKA.LABEL], "DX#")
end

---------------------------------------------------------------- placement

-- Where a new object goes: list, DF, identifier class, numbers (first, last, classes
-- sharing the number space), first entry; `fixed` = the CNS object's entry.
local PLACES = {
  cns_pub = { list = "pub", df = "9001", class = FIDS.ePubKey, fixed = 2 },
  rsa_pub = { list = "pub", df = "9001", class = FIDS.ePubKey, first = 2, entry = 4 },
  ec_pub = { list = "pub", df = "9001", class = FIDS.ePubECC, first = 2, entry = 4 },
  ed_pub = { list = "pub", df = "9001", class = FIDS.ePubEdDSA, first = 2, entry = 4 },
  cns_cert = { list = "pub", df = "9001", class = FIDS.eCert, fixed = 3 },
  cert = { list = "pub", df = "9001", class = FIDS.eCert, first = 2, entry = 4 },
  data = { list = "pub", df = "9001", class = FIDS.eData, first = 2, entry = 4 },
  -- FORMATS.md: the personal data keeps entry 1 of the public list.
  pdata = { list = "pub", df = "9001", class = FIDS.eData, fixed = 1, taken = CKR.FUNCTION_FAILED },
  pdata_priv = { list = "priv", df = "9002", class = FIDS.eDataP, first = 2, entry = 2 },
  cns_priv = { list = "priv", df = "9002", class = FIDS.ePrivKey, fixed = 1 },
  ds_rsa = { list = "priv", df = "9002", class = FIDS.ePrivKey, first = 2, last = 11, entry = 2,
             shared = FIDS.ePrivECC },
  rsa = { list = "priv", df = "9002", class = FIDS.ePrivKey, first = 12, last = 27, entry = 2,
          shared = FIDS.ePrivECC },
  ec_sig = { list = "priv", df = "9002", class = FIDS.ePrivECC, first = 2, last = 27, entry = 2,
             shared = FIDS.ePrivKey },
  ec = { list = "priv", df = "9ECC", class = FIDS.ePrivECC, first = 2, last = 27, entry = 2 },
  ed = { list = "priv", df = "9ECC", class = FIDS.ePrivEdDSA, first = 2, last = 27, entry = 2 },
  aes = { list = "priv", df = "9002", class = FIDS.eAESKey, first = 2, entry = 4 },
}

local function entries_of(self, list)
  local ds = self.ds_info
  return list == "pub" and ds.ds_publist or ds.ds_prilist
end

-- (number, entry) of a new object, or nil and the CKR code; nothing is written.
function W:place(kind)
  local p = PLACES[kind]
  local entries = entries_of(self, p.list)
  if p.fixed then
    local e = entries[p.fixed]
    if not e or e.usage ~= 0 then
      logline("token-cns-oberthur: entry " .. p.fixed .. " of the CNS object is taken")
      return nil, p.taken or CKR.DEVICE_MEMORY
    end
    return 1, p.fixed
  end
  local n
  if p.shared then
    n = util.look_for_free_id2(p.class, p.shared, entries, p.first)
  else
    n = util.look_for_free_id(p.class, entries, p.first)
  end
  local slot = util.look_for_free_slots(entries, 1, p.entry)[1]
  if not n or n > (p.last or 255) or not slot then
    logline("token-cns-oberthur: no free object number or entry for " .. kind)
    return nil, CKR.DEVICE_MEMORY
  end
  return n, slot
end

---------------------------------------------------------------- card writes

local function admin_keys(self)
  local ds = self.ds_info or {}
  if ds.sm_admin_enc and ds.sm_admin_sig then return { enc = ds.sm_admin_enc, mac = ds.sm_admin_sig } end
end

--- Creates a file in the selected DF: conditions not given are read 00 (public) or the
--- CNS PIN, update, append and delete the CNS PIN; protected files go under secure
--- messaging with the administration keys when the DS application wants it.
function W:create_file(finfo, public, delete)
  local aac = finfo.aac or {}
  finfo.aac = { read = aac.read or (public and 0 or CNS_PIN), update = aac.update or CNS_PIN,
                append = aac.append or CNS_PIN, delete = aac.delete or CNS_PIN }
  finfo.sm = finfo.sm or SM_NONE
  local ds = self.ds_info or {}
  local enc, mac
  if not public then enc, mac = ds.sm_create_enc, ds.sm_create_sig end
  self.cns_hcard:create_file(finfo, delete ~= false, enc, mac)
end

-- A binary file `fid` in DF `df` (hex) holding `value`.
local function write_file(self, df, fid, value, public)
  local hc = self.cns_hcard
  hc:select(I.ds_path(self, df))
  self:create_file({ fid = fid, filetype = fileTypes.Binary, size = #value }, public)
  hc:select(I.ds_path(self, df .. fid))
  hc:mupdate_binary(0, value)
end

function W:write_objlist(public)
  local hc = self.cns_hcard
  hc:select(DS_ROOT .. (public and "\64\0" or "\80\0"))
  hc:mupdate_binary(0, util.serialize_ds_objlist(entries_of(self, public and "pub" or "priv")))
end

function W:update_append_record(path, n, value)
  local hc = self.cns_hcard
  hc:select(path)
  if pcall(hc.read_record, hc, n, 4, 3) then
    hc:update_record(n, 4, value)
  else
    hc:append_record(value)
  end
end

function W:_pad_bignum(value, len)
  if type(value) ~= "string" or value == "" then return CKR.ATTRIBUTE_VALUE_INVALID end
  value = strip(value)
  value = string.rep("\0", len - #value) .. value
  if #value ~= len then
    logline("_pad_bignum(): value len invalid; expected:", len, "got:", #value)
    return CKR.ATTRIBUTE_VALUE_INVALID
  end
  return CKR.OK, value
end

-- The DSX authentication object: a triple-DES key object under the derived key.
local function dsx_auth_object(self, keys)
  local hc = self.cns_hcard
  local key = self:dsx_auth_key()
  if type(key) ~= "string" or #key ~= 24 then
    logline("create_rsa_bso(): error creating BSO AUTH obj: no derived key")
    return
  end
  local body = "\131\2\0\30" .. "\133\8\131\3\130\3\255\255\2\8" .. "\134\7\29\29\29\255\255\16\255"
    .. "\203\16" .. string.rep("\255", 16) .. "\143\24" .. key
  local ok, resp = pcall(hc.sm_transmit, hc, "\0\218\1\110\67" .. body .. "\0", keys and keys.enc, keys and keys.mac)
  if not ok or resp:sub(-2) ~= "\144\0" then
    logline("create_rsa_bso(): error creating BSO AUTH obj")
  end
end

function W:create_rsa_bso(kid, modulus, exponent, bits, is_ds, create, is_dsx)
  local hc, ds = self.cns_hcard, self.ds_info or {}
  local d = { kid = kid, key_bits = bits, pso_dec = (not is_ds) or is_dsx,
              aac = { use = CNS_PIN, change = CNS_PIN, delete = CNS_PIN, generate = CNS_PIN } }
  if modulus and exponent then
    local rv, e = self:_pad_bignum(exponent, bits > 1024 and 256 or 128)
    if rv ~= CKR.OK then raise("create_rsa_bso(): private exponent invalid") end
    d.modulus, d.exponent = modulus, e
  end
  if is_ds then
    d.aac.use, d.aac.change = card.card_settings.BSO_DS_PIN, nil
    if ds.sm_admin_enc and ds.sm_admin_sig and ds.sm_use_enc and ds.sm_use_sig then d.sm = card.ds_key_sm() end
  end
  if is_dsx then d.aac.use = card.card_settings.BSO_DSX_AUTH end
  local keys = admin_keys(self)
  if not create and (is_ds or not d.modulus) then
    raise("create_rsa_bso(): NOTHING TO DO! Check parameters!")
  end
  if not create then
    hc:change_rsa_bso(kid, d.modulus, d.exponent)
    return
  end
  pcall(hc.transmit, hc, "\128\228\1\110\2\33" .. u8(kid))
  if is_dsx then dsx_auth_object(self, keys) end
  hc:create_rsa_bso_oberthur(d, keys)
end

---------------------------------------------------------------- the change bracket

local function verify_main(self)
  if self.cached_main_pin and self.userType then
    local ok, err = pcall(self.verify_cached_main_pin, self)
    if not ok then logline("token-cns-oberthur: cached PIN not verified again:", tostring(err)) end
  end
end

-- The cache version first (another process may have changed the card).
local function check_version(self)
  self:check_clear_cache(I.root_hex, true, true)
end

local function begin_change(self)
  verify_main(self)
  check_version(self)
  self:get_objects()
  self:cache_wipe()
end

-- After a write (whatever its outcome: a part may be on the card): a new cache version
-- and the other processes' flag, the free memory.
local function end_change(self, rv)
  self:update_cache_id()
  if rv == CKR.OK and self.info then self:update_free_mem(self.info) end
end

-- Runs `fn`; a card error raised inside becomes CKR_FUNCTION_FAILED (logged).
local function protected(what, fn)
  local r = { pcall(fn) }
  if not r[1] then
    logline("token-cns-oberthur:" .. what .. "(): card error:", tostring(r[2]))
    return CKR.FUNCTION_FAILED
  end
  return unpack(r, 2, table.maxn(r))
end

---------------------------------------------------------------- objects in memory

-- Registers the entry and adds the object: as the listing builds it when it knows the
-- kind (then a new process sees the same), else from the template.
local function add_object(self, kind, n, slot, infos, template, fields)
  local p = PLACES[kind]
  local id = p.class + n
  local usage = fields and fields.usage or 0xFF
  local entries = entries_of(self, p.list)
  local e = { index = slot, usage = usage, id = u16(id), id_numeric = id, infos = infos }
  entries[slot] = e
  self:write_objlist(p.list == "pub")
  local listdf = p.list == "pub" and "9001" or "9002"
  local o = { private = p.list == "priv", num = n, slot = slot, ds_parent_path = listdf, ds_id = I.hex4(id) }
  local make = I.KINDS[p.class]
  local obj = make and make(self, o, e, listdf)
  if not obj then
    obj = { [CKA.TOKEN] = TRUE, [CKA.PRIVATE] = eCK.BBOOL(p.list == "priv"), populated = true }
    for k, v in pairs(template) do
      if not SECRET[k] then obj[k] = v end
    end
    if p.list == "priv" then
      obj[CKA.VALUE], obj[CKA.SENSITIVE], obj[CKA.EXTRACTABLE] = -1, TRUE, FALSE
      obj[CKA.ALWAYS_SENSITIVE], obj[CKA.NEVER_EXTRACTABLE] = TRUE, TRUE
    end
  end
  for k, v in pairs(o) do obj[k] = v end
  for k, v in pairs(fields or {}) do obj[k] = v end
  obj.ds_parent_path = p.df
  local a = self.attributes
  a.max_index = a.max_index + 1
  a[a.max_index] = obj
  return a.max_index
end

local function attr_file(p, n)
  return I.hex4(p.class + 0x100 + n)
end

local function with_local(template, is_local)
  local t = copy(template)
  if t[CKA.DESTROYABLE] == nil then t[CKA.DESTROYABLE] = TRUE end
  t[CKA.LOCAL] = eCK.BBOOL(is_local == true)
  return t
end

local function logged_in(self)
  return self.userType ~= nil
end

---------------------------------------------------------------- EC parameters

local ED25519_OIDS = { ["1.3.6.1.4.1.11591.15.1"] = true, ["1.3.101.112"] = true }

local function oid_text(params)
  if type(params) ~= "string" or params:byte(1) ~= 6 or #params < 2 then return nil end
  local n = params:byte(2)
  if n > 127 then return nil end
  return require("der").der_oid_to_ascii_oid(params:sub(1, 2 + n))
end

function W:parse_ec_parameters_get_dp(params, check)
  local ok, oid = pcall(oid_text, params)
  if not ok or not oid then
    logline("parse_ec_parameters_get_dp(): EC parameters not an object identifier")
    return nil
  end
  local dp = card.get_domain_parameter_by_ascii_oid_oberthur(oid)
  if check and not ((self.ds_info or {}).supported_ecc_dp_oids or {})[oid] then dp = nil end
  return oid, dp
end

local function ed25519_params(params)
  local ok, oid = pcall(oid_text, params)
  return ok and oid and ED25519_OIDS[oid]
end

local function has_mech(self, m)
  return (self.mechanisms or {})[m] ~= nil
end

-- The Ed25519 secret enciphered for its value file (the key operations' protection).
local function enciphered(self, sk)
  local out = self._enc_dec_sensitive_data(sk, (self.info or {}).serialNumber, true)
  if not out then raise("token-cns-oberthur: secret not enciphered") end
  return out
end

---------------------------------------------------------------- creation: public objects

local function key_bits_of(modulus)
  return 8 * #strip(modulus)
end

function W:create_object_pubkey(template, is_local)
  if not logged_in(self) then return CKR.USER_NOT_LOGGED_IN end
  local m, e = template[CKA.MODULUS], template[CKA.PUBLIC_EXPONENT]
  if not m or not e then return CKR.TEMPLATE_INCOMPLETE end
  local cns = self:is_cns(template)
  local bits = key_bits_of(m)
  if bits ~= 1024 and (cns or bits ~= 2048) then return CKR.ATTRIBUTE_VALUE_INVALID end
  m, e = strip(m), strip(e)
  local kind = cns and "cns_pub" or "rsa_pub"
  local n, slot = self:place(kind)
  if not n then return slot end
  local t = with_local(template, is_local)
  t[CKA.MODULUS], t[CKA.PUBLIC_EXPONENT] = m, e
  local hc = self.cns_hcard
  if cns then
    if not is_local then
      for i, v in ipairs({ m, e }) do
        self:update_append_record("\63\0\63\1", i, u8(0x0F + i) .. u8(#v + 2) .. u8(#v + 1) .. "\0" .. v)
      end
    end
  elseif bits == 1024 then
    hc:select(I.ds_path(self, "9001"))
    self:create_file({ fid = I.hex4(FIDS.ePubKey + n), filetype = fileTypes.RecordTLV, size = #m + #e + 32 }, true)
    for i, v in ipairs({ m, e }) do
      hc:append_record(u8(0x0F + i) .. u8(#v + 2) .. u8(#v + 1) .. "\0" .. v)
    end
  else
    local rv, e8 = self:_pad_bignum(e, 8)
    if rv ~= CKR.OK then return rv end
    write_file(self, "9001", I.hex4(FIDS.ePubKey + n), m .. e8, true)
  end
  write_file(self, "9001", attr_file(PLACES[kind], n), util.serialize_attr_pubkey(t), true)
  return CKR.OK, add_object(self, kind, n, slot, bits, t)
end

-- The raw point inside CKA_EC_POINT (a DER OCTET STRING, or the point itself).
local function raw_point(point)
  if point:byte(1) == 4 and #point > 2 then
    local n = point:byte(2)
    if n < 128 and #point == n + 2 then return point:sub(3) end
    if n == 0x81 and #point == point:byte(3) + 3 then return point:sub(4) end
  end
  return point
end

function W:create_object_ecc_pubkey(template, is_local)
  if not logged_in(self) then return CKR.USER_NOT_LOGGED_IN end
  if not has_mech(self, CKM.ECDSA) then return CKR.ATTRIBUTE_VALUE_INVALID end
  if not template[CKA.EC_POINT] or not template[CKA.EC_PARAMS] then return CKR.TEMPLATE_INCOMPLETE end
  local _, dp = self:parse_ec_parameters_get_dp(template[CKA.EC_PARAMS], true)
  if not dp then return CKR.ATTRIBUTE_VALUE_INVALID end
  local point = template[CKA.EC_POINT]
  if point == "" then return CKR.ATTRIBUTE_VALUE_INVALID end
  if raw_point(point) == point or raw_point(point):byte(1) ~= 4 then
    logline("create_object(): EC point not a DER OCTET STRING of an uncompressed point")
  end
  local n, slot = self:place("ec_pub")
  if not n then return slot end
  local t = with_local(template, is_local)
  write_file(self, "9001", attr_file(PLACES.ec_pub, n), util.serialize_attr_ecc_priv_pub_key(t), true)
  return CKR.OK, add_object(self, "ec_pub", n, slot, (#raw_point(point) - 1) * 4, t, { key_bits = 8 * dp.keysize })
end

function W:create_object_eddsa_pubkey(template, is_local)
  if not logged_in(self) then return CKR.USER_NOT_LOGGED_IN end
  if not template[CKA.EC_POINT] or not template[CKA.EC_PARAMS] then return CKR.TEMPLATE_INCOMPLETE end
  if not has_mech(self, CKM.EDDSA) then return CKR.ATTRIBUTE_VALUE_INVALID end
  if not ed25519_params(template[CKA.EC_PARAMS]) then return CKR.ATTRIBUTE_VALUE_INVALID end
  if template[CKA.EC_POINT] == "" then return CKR.ATTRIBUTE_VALUE_INVALID end
  local n, slot = self:place("ed_pub")
  if not n then return slot end
  local t = with_local(template, is_local)
  write_file(self, "9001", attr_file(PLACES.ed_pub, n), util.serialize_attr_ecc_priv_pub_key(t), true)
  return CKR.OK, add_object(self, "ed_pub", n, slot, 8 * #raw_point(t[CKA.EC_POINT]), t, { key_bits = 256 })
end

function W:create_object_certificate(template)
  if not logged_in(self) then return CKR.USER_NOT_LOGGED_IN end
  local value = template[CKA.VALUE]
  if type(value) ~= "string" or value == "" then return CKR.TEMPLATE_INCOMPLETE end
  local cns = self:is_cns(template)
  local kind = cns and "cns_cert" or "cert"
  local n, slot = self:place(kind)
  if not n then return slot end
  local t = copy(template)
  if t[CKA.DESTROYABLE] == nil then t[CKA.DESTROYABLE] = TRUE end
  t[CKA.SUBJECT], t[CKA.ISSUER] = "", ""
  local stored = CnsSmartcard.encode_x509_certificate(value)
  local hc = self.cns_hcard
  if cns then
    hc:select("\63\0\17\0\17\1")
    hc:mupdate_binary(0, stored)
  else
    if self.use_cpr_mode then
      local zlib = require("zlib")
      local two = self.use_cpr_mode2
      local ok, c = pcall(two and zlib.compresscer2 or zlib.compresscer, stored)
      local back_ok, back = false, nil
      if ok and type(c) == "string" then back_ok, back = pcall(two and zlib.decompresscer2 or zlib.decompresscer, c) end
      if back_ok and back == stored then
        stored = c
      else
        logline("create_object_certificate(): compression failed!")
      end
    end
    write_file(self, "9001", I.hex4(FIDS.eCert + n), stored, true)
  end
  write_file(self, "9001", attr_file(PLACES[kind], n), util.serialize_attr_cert(t), true)
  return CKR.OK, add_object(self, kind, n, slot, #value, t)
end

function W:create_object_data(template)
  local value = template[CKA.VALUE]
  local pdata = self:is_pdata(template)
  local private = not pdata and is_true(template[CKA.PRIVATE])
  if not logged_in(self) then return CKR.USER_NOT_LOGGED_IN end
  local kind = pdata and "pdata" or (private and "pdata_priv" or "data")
  local n, slot = self:place(kind)
  if not n then return slot end
  local p = PLACES[kind]
  local t = copy(template)
  if t[CKA.DESTROYABLE] == nil then t[CKA.DESTROYABLE] = TRUE end
  local stored = (value ~= nil and value ~= "") and value or "\255"
  if pdata then
    local hc = self.cns_hcard
    hc:select("\63\0\17\0\17\2")
    hc:mupdate_binary(0, stored)
  else
    write_file(self, p.df, I.hex4(p.class + n), stored, not private)
  end
  write_file(self, p.df, attr_file(p, n), util.serialize_attr_data(t), true)
  return CKR.OK, add_object(self, kind, n, slot, (value ~= nil and value ~= "") and 0xFFFF or 0, t)
end

---------------------------------------------------------------- creation: keys

function W:create_object_privkey(template, is_local)
  if not logged_in(self) then return CKR.USER_NOT_LOGGED_IN end
  local m, e, d = template[CKA.MODULUS], template[CKA.PUBLIC_EXPONENT], template[CKA.PRIVATE_EXPONENT]
  if not m or not e or not d then return CKR.TEMPLATE_INCOMPLETE end
  local cns, dsx = self:is_cns(template), self:is_dsx(template)
  local ds = not cns and (self:is_ds(template) or dsx)
  local bits = key_bits_of(m)
  if bits ~= 1024 and (cns or bits ~= 2048) then return CKR.ATTRIBUTE_VALUE_INVALID end
  local kind = cns and "cns_priv" or (ds and "ds_rsa" or "rsa")
  local n, slot = self:place(kind)
  if not n then return slot end
  local rv, mp = self:_pad_bignum(m, bits / 8)
  local rv2, dp = self:_pad_bignum(d, bits / 8)
  if rv ~= CKR.OK or rv2 ~= CKR.OK then return CKR.ATTRIBUTE_VALUE_INVALID end
  local t = with_local(template, is_local)
  t[CKA.MODULUS], t[CKA.PUBLIC_EXPONENT] = mp, strip(e)
  if ds then t[CKA.DECRYPT] = FALSE end
  local hc = self.cns_hcard
  hc:select(cns and "\63\0" or I.ds_path(self, "9002"))
  self:create_rsa_bso(n, mp, dp, bits, ds, not cns, dsx)
  write_file(self, "9002", attr_file(PLACES[kind], n), util.serialize_attr_privkey(t), false)
  return CKR.OK, add_object(self, kind, n, slot, bits, t, { usage = dsx and 0xFE or nil })
end

local function signature_key(self, pub, priv)
  for _, t in ipairs({ pub, priv }) do
    if t and (self:is_ds(t) or self:is_dsx(t) or is_true(t[CKA.ALWAYS_AUTHENTICATE])) then return true end
  end
  return false
end

-- Writes the private half of an EC key whose key objects are on the card.
local function store_ecc_private(self, kind, n, slot, dp, t, sig)
  local p = PLACES[kind]
  write_file(self, p.df, attr_file(p, n), util.serialize_attr_ecc_priv_pub_key(t), false)
  local bits = 8 * dp.keysize
  return add_object(self, kind, n, slot, bits + (sig and 0x8000 or 0), t,
                    { key_bits = bits, kid = n, path = I.ds_path(self, p.df) })
end

function W:create_object_ecc_privkey(template, is_local)
  if not logged_in(self) then return CKR.USER_NOT_LOGGED_IN end
  if not has_mech(self, CKM.ECDSA) then return CKR.ATTRIBUTE_VALUE_INVALID end
  local scalar = template[CKA.VALUE]
  if not template[CKA.EC_PARAMS] or type(scalar) ~= "string" then return CKR.TEMPLATE_INCOMPLETE end
  local oid, dp = self:parse_ec_parameters_get_dp(template[CKA.EC_PARAMS], true)
  if not dp then return CKR.ATTRIBUTE_VALUE_INVALID end
  local sig = signature_key(self, template)
  local kind = sig and "ec_sig" or "ec"
  local n, slot = self:place(kind)
  if not n then return slot end
  local ecdh = require("ecdhlib")
  local curve = ecdh.get_curve_by_asciioid(oid)
  local rv, k = self:_pad_bignum(scalar, dp.keysize)
  -- a zero scalar is no key (and no point to compute)
  if rv ~= CKR.OK or not curve or strip(k) == "" then return CKR.ATTRIBUTE_VALUE_INVALID end
  local t = with_local(template, is_local)
  t[CKA.ALWAYS_AUTHENTICATE] = eCK.BBOOL(sig)
  t[CKA.EC_POINT] = octet_string(curve.g:scalar_mult(bignum.create(k, true)):encode_point(true))
  local p = PLACES[kind]
  self.cns_hcard:select(I.ds_path(self, p.df), true)
  self.cns_hcard:create_ecc_bso_oberthur({ scalar = k, kid = n, asciiOid = oid, path = I.ds_path(self, p.df) },
                                         admin_keys(self), sig, self.ds_info)
  return CKR.OK, store_ecc_private(self, kind, n, slot, dp, t, sig)
end

-- The Ed25519 key pair of a 64-byte secret or a 32-byte seed: (secret, public key).
local function ed25519_pair(value)
  if #value == 64 then return value, value:sub(33) end
  if #value == 32 then
    local pk, sk = sm.crypto_sign_ed25519_seed_keypair(value)
    return sk, pk
  end
end

local function store_eddsa_private(self, n, slot, t, sk, infos)
  local p = PLACES.ed
  write_file(self, p.df, I.hex4(p.class + n), enciphered(self, sk), false)
  write_file(self, p.df, attr_file(p, n), util.serialize_attr_ecc_priv_pub_key(t), false)
  return add_object(self, "ed", n, slot, infos, t, { key_bits = 256, kid = n, path = I.ds_path(self, p.df) })
end

function W:create_object_eddsa_privkey(template, is_local)
  if not logged_in(self) then return CKR.USER_NOT_LOGGED_IN end
  if not has_mech(self, CKM.EDDSA) then return CKR.ATTRIBUTE_VALUE_INVALID end
  local value = template[CKA.VALUE]
  if not template[CKA.EC_PARAMS] or type(value) ~= "string" then return CKR.TEMPLATE_INCOMPLETE end
  if not ed25519_params(template[CKA.EC_PARAMS]) then return CKR.ATTRIBUTE_VALUE_INVALID end
  -- FORMATS.md: other lengths are refused.
  local sk, pk = ed25519_pair(value)
  if not sk then return CKR.ATTRIBUTE_VALUE_INVALID end
  local n, slot = self:place("ed")
  if not n then return slot end
  local t = with_local(template, is_local)
  t[CKA.EC_POINT] = octet_string(pk)
  return CKR.OK, store_eddsa_private(self, n, slot, t, sk, 8 * #value)
end

function W:create_object_secret_key(template, is_local)
  if not logged_in(self) then return CKR.USER_NOT_LOGGED_IN end
  if template[CKA.KEY_TYPE] ~= eCK.ULONG(CKK.AES) then
    logline("create_object_secret_key(): KEY TYPE invalid!")
    return CKR.ATTRIBUTE_VALUE_INVALID
  end
  local value = template[CKA.VALUE]
  if type(value) ~= "string" then return CKR.TEMPLATE_INCOMPLETE end
  if #value ~= 16 and #value ~= 24 and #value ~= 32 then return CKR.ATTRIBUTE_VALUE_INVALID end
  local mk = self:secret_key_mk()
  if type(mk) ~= "string" then
    logline("create_object_secret_key(): no per-card key for secret-key values")
    return CKR.FUNCTION_FAILED
  end
  local n, slot = self:place("aes")
  if not n then return slot end
  local t = with_local(template, is_local)
  for _, a in ipairs({ CKA.MODIFIABLE, CKA.DESTROYABLE, CKA.ENCRYPT, CKA.DECRYPT }) do
    if t[a] == nil then t[a] = TRUE end
  end
  local stored = copy(t)
  stored[CKA.VALUE] = require("aes").aes_encrypt_check(mk, value, "00000001")
  write_file(self, "9002", attr_file(PLACES.aes, n), util.serialize_attr_secretkey(stored), false)
  return CKR.OK, add_object(self, "aes", n, slot, #value, t, { value = value, key_bits = 8 * #value })
end

function W:create_object_pin_policy(template)
  if self.userType ~= CKU.SO then return CKR.USER_TYPE_INVALID end
  local hc = self.cns_hcard
  local df = I.ds_path(self, "9001")
  local PUK = card.card_settings.BSO_CNS_PUK
  local rv, stored = TS_WRITE.store_pin_policy(self, template, {
    root = df, puk = PUK, pin = CNS_PIN,
    drop = function(fid)
      pcall(function()
        hc:select(df)
        hc:delete_file(fid)
      end)
    end,
    taken = function(value)
      if value ~= "" then self.pin_policy_value = value end
      if self.init_pin_policy then self:init_pin_policy(value) end
    end,
  })
  return rv, stored
end

local CREATE_BY_CLASS = {
  [CKO.PUBLIC_KEY] = { [CKK.ECDSA] = { "create_object_ecc_pubkey", CKM.EC_KEY_PAIR_GEN, "ECDSA" },
                       [CKK.EC_EDWARDS] = { "create_object_eddsa_pubkey", CKM.EC_EDWARDS_KEY_PAIR_GEN, "EDDSA" },
                       other = { "create_object_pubkey" } },
  [CKO.PRIVATE_KEY] = { [CKK.ECDSA] = { "create_object_ecc_privkey", CKM.EC_KEY_PAIR_GEN, "ECDSA" },
                        [CKK.EC_EDWARDS] = { "create_object_eddsa_privkey", CKM.EC_EDWARDS_KEY_PAIR_GEN, "EDDSA" },
                        other = { "create_object_privkey" } },
  [CKO.SECRET_KEY] = { [CKK.AES] = { "create_object_secret_key", CKM.AES_KEY_GEN, "AES" } },
  [CKO.CERTIFICATE] = { other = { "create_object_certificate" } },
  [CKO.DATA] = { other = { "create_object_data" } },
}

function W:create_object(template)
  self:get_info()
  if not self.ds_info then return CKR.FUNCTION_FAILED end
  local class = ulong(template[CKA.CLASS])
  if class == self.CKO_PIN_POLICY then
    begin_change(self)
    local rv, h = protected("create_object", function() return self:create_object_pin_policy(template) end)
    end_change(self, rv)
    return rv, h
  end
  local by = CREATE_BY_CLASS[class]
  if not by then return CKR.ATTRIBUTE_VALUE_INVALID end
  local how = by[ulong(template[CKA.KEY_TYPE])] or by.other
  if not how then return CKR.ATTRIBUTE_VALUE_INVALID end
  if how[2] and not has_mech(self, how[2]) then
    logline("create_object(): " .. how[3] .. " obejct not supported")
    return CKR.ATTRIBUTE_VALUE_INVALID
  end
  template = copy(template)
  if template[CKA.DESTROYABLE] == nil then template[CKA.DESTROYABLE] = TRUE end
  begin_change(self)
  local rv, h = protected("create_object", function() return self[how[1]](self, template, false) end)
  end_change(self, rv)
  return rv, h
end

---------------------------------------------------------------- key generation

-- Releases the card for the length of `fn` (another process may use it meanwhile).
local function without_card(self, fn)
  local hc = self.cns_hcard
  local was = hc._in_transaction
  if was then hc:end_transaction() end
  local r = { pcall(fn) }
  if was then hc:real_begin_transaction() end
  return unpack(r, 1, table.maxn(r))
end

local function sleep_ms(ms)
  if w32 and w32.sleep then w32.sleep(ms) end
end

local function gen_software_rsa(self, bits, pub, priv)
  self:invalidate_xproc_cache()
  local started = os.time()
  local ok, parts = without_card(self, function()
    for _ = 1, 5 do
      local r = { pcall(rsa.gen_key, bits, 65537) }
      if r[1] and r[2] then return { unpack(r, 2) } end
    end
  end)
  if not ok or not parts then
    logline("generate_key_pair_rsa(): internal error")
    return CKR.FUNCTION_FAILED
  end
  verify_main(self)
  local names = { "MODULUS", "PUBLIC_EXPONENT", "PRIVATE_EXPONENT", "PRIME_1", "PRIME_2", "EXPONENT_1",
                  "EXPONENT_2", "COEFFICIENT" }
  local t = copy(priv)
  t[CKA.CLASS], t[CKA.KEY_TYPE] = eCK.ULONG(CKO.PRIVATE_KEY), eCK.ULONG(CKK.RSA)
  for i, name in ipairs(names) do t[CKA[name]] = U(parts[i]) end
  local rv, hpriv = self:create_object_privkey(t, true)
  if rv ~= CKR.OK then return rv end
  -- A quick generation still takes its time on the card's side.
  if os.time() - started < 8 then
    for _ = 1, 5 do
      pcall(self.cns_hcard.card.status, self.cns_hcard.card)
      sleep_ms(1000)
    end
  end
  local p = copy(pub)
  p[CKA.CLASS], p[CKA.KEY_TYPE] = eCK.ULONG(CKO.PUBLIC_KEY), eCK.ULONG(CKK.RSA)
  p[CKA.MODULUS], p[CKA.PUBLIC_EXPONENT] = t[CKA.MODULUS], t[CKA.PUBLIC_EXPONENT]
  return rv, hpriv, p
end

-- The private half stored, the public one next: a public object that cannot be stored
-- takes the private one with it (FORMATS.md).
local function finish_pair(self, create_pub, pub, hpriv)
  local ok, rv, hpub = pcall(create_pub, self, pub, true)
  if not ok or rv ~= CKR.OK then
    logline("generate_key_pair(): public object not stored, private key removed:", tostring(rv))
    self:_destroy(hpriv)
    return ok and rv or CKR.FUNCTION_FAILED
  end
  return CKR.OK, hpub, hpriv
end

local function copy_ids(pub, priv)
  if priv[CKA.ID] == nil then priv[CKA.ID] = pub[CKA.ID] end
  if pub[CKA.ID] == nil then pub[CKA.ID] = priv[CKA.ID] end
end

function W:generate_key_pair_rsa(pub, priv)
  copy_ids(pub, priv)
  pub[CKA.LOCAL], priv[CKA.LOCAL] = TRUE, TRUE
  if priv[CKA.SIGN] == nil then priv[CKA.SIGN] = TRUE end
  if priv[CKA.DECRYPT] == nil then priv[CKA.DECRYPT] = TRUE end
  local cns, dsx = self:is_cns(pub), self:is_dsx(pub)
  local ds = not cns and (self:is_ds(pub) or dsx)
  local bits = ulong(pub[CKA.MODULUS_BITS]) or ulong(priv[CKA.MODULUS_BITS]) or 1024
  if bits ~= 1024 and (cns or bits ~= 2048) then
    logline("generate_key_pair_rsa(): key size invalid for selected filesystem:", bits)
    return CKR.ATTRIBUTE_VALUE_INVALID
  end
  if (self.ds_info or {})._ignore_ds_opt and bits == 2048 then
    local rv, hpriv, p = gen_software_rsa(self, bits, pub, priv)
    if rv ~= CKR.OK then return rv end
    return finish_pair(self, self.create_object_pubkey, p, hpriv)
  end
  local kind = cns and "cns_priv" or (ds and "ds_rsa" or "rsa")
  local n, slot = self:place(kind)
  if not n then return slot end
  if cns then
    local free, why = self:place("cns_pub")
    if not free then return why end
  end
  self:invalidate_xproc_cache()
  local hc = self.cns_hcard
  local df = cns and "\63\0" or I.ds_path(self, "9002")
  local keyfile = cns and "\63\1" or "\50\0"
  hc:select(df)
  if not cns then
    if ds and self.cfg.dspiniscnspin == "true" and not self.ds_info._ignore_ds_pin and self.cached_main_pin then
      local d = self.ds_info
      pcall(hc.verify_pin_ds, hc, self.cached_main_pin, d.sm_use_enc, d.sm_use_sig)
    end
    self:create_rsa_bso(n, nil, nil, bits, ds, true, dsx)
    hc:select(df)
    self:create_file({ fid = keyfile, filetype = fileTypes.RecordTLV, size = 280,
                       aac = { read = 0, update = 0, append = 0, delete = 0 } }, true)
  end
  hc:select(df)
  hc:generate_key_pair(n, keyfile, 0)
  local m, e = hc:read_public_key(df .. keyfile)
  if not cns then
    pcall(function()
      hc:select(df)
      hc:delete_file(keyfile)
    end)
  end
  if type(m) ~= "string" or #m ~= bits / 8 then
    logline("generate_key_pair_rsa(): no public key read back")
    return CKR.FUNCTION_FAILED
  end
  e = strip(e)
  for _, t in ipairs({ pub, priv }) do t[CKA.MODULUS], t[CKA.PUBLIC_EXPONENT] = m, e end
  priv[CKA.ALWAYS_AUTHENTICATE] = eCK.BBOOL(ds)
  if ds then priv[CKA.DECRYPT] = FALSE end
  write_file(self, "9002", attr_file(PLACES[kind], n), util.serialize_attr_privkey(priv), false)
  local hpriv = add_object(self, kind, n, slot, bits, priv, { usage = dsx and 0xFE or nil })
  pub[CKA.CLASS], pub[CKA.KEY_TYPE] = eCK.ULONG(CKO.PUBLIC_KEY), eCK.ULONG(CKK.RSA)
  return finish_pair(self, self.create_object_pubkey, pub, hpriv)
end

local function ec_templates(self, pub, priv)
  pub[CKA.LOCAL], priv[CKA.LOCAL] = TRUE, TRUE
  if priv[CKA.SIGN] == nil then priv[CKA.SIGN] = TRUE end
  priv[CKA.DECRYPT] = FALSE
  if pub[CKA.VERIFY] == nil then pub[CKA.VERIFY] = TRUE end
  pub[CKA.ENCRYPT] = FALSE
  copy_ids(pub, priv)
end

local function ec_results(pub, priv, point, key_type, params)
  priv[CKA.EC_POINT], priv[CKA.EC_PARAMS] = octet_string(point), params
  priv[CKA.CLASS], priv[CKA.KEY_TYPE] = eCK.ULONG(CKO.PRIVATE_KEY), eCK.ULONG(key_type)
  pub[CKA.EC_POINT], pub[CKA.EC_PARAMS] = octet_string(point), params
  pub[CKA.CLASS], pub[CKA.KEY_TYPE] = eCK.ULONG(CKO.PUBLIC_KEY), eCK.ULONG(key_type)
end

function W:generate_key_pair_ecc(pub, priv)
  if not has_mech(self, CKM.EC_KEY_PAIR_GEN) then return CKR.MECHANISM_INVALID end
  ec_templates(self, pub, priv)
  local params = pub[CKA.EC_PARAMS]
  if not params then return CKR.TEMPLATE_INCOMPLETE end
  local oid, dp = self:parse_ec_parameters_get_dp(params, true)
  if not dp then return CKR.ATTRIBUTE_VALUE_INVALID end
  local sig = signature_key(self, pub, priv)
  pub[CKA.ALWAYS_AUTHENTICATE], priv[CKA.ALWAYS_AUTHENTICATE] = eCK.BBOOL(sig), eCK.BBOOL(sig)
  local kind = sig and "ec_sig" or "ec"
  local n, slot = self:place(kind)
  if not n then return slot end
  self:invalidate_xproc_cache()
  local hc = self.cns_hcard
  local df = I.ds_path(self, PLACES[kind].df)
  hc:select(df, true)
  hc:create_ecc_bso_oberthur({ kid = n, asciiOid = oid, path = df }, admin_keys(self), sig, self.ds_info)
  hc:select(df)
  self:create_file({ fid = "\50\0", filetype = fileTypes.RecordTLV, size = dp.pubkeysize,
                     aac = { read = 0, update = 0, append = 0, delete = 0 } }, true)
  hc:select(df)
  local point = hc:generate_ecc_bso_oberthur(n, "\50\0")
  pcall(function()
    hc:select(df)
    hc:delete_file("\50\0")
  end)
  ec_results(pub, priv, point, CKK.ECDSA, params)
  local hpriv = store_ecc_private(self, kind, n, slot, dp, priv, sig)
  return finish_pair(self, self.create_object_ecc_pubkey, pub, hpriv)
end

function W:generate_key_pair_eddsa(pub, priv)
  if not has_mech(self, CKM.EC_EDWARDS_KEY_PAIR_GEN) then return CKR.MECHANISM_INVALID end
  ec_templates(self, pub, priv)
  local params = pub[CKA.EC_PARAMS] or priv[CKA.EC_PARAMS]
  if not params then return CKR.TEMPLATE_INCOMPLETE end
  if not ed25519_params(params) then return CKR.ATTRIBUTE_VALUE_INVALID end
  local sig = signature_key(self, pub, priv)
  pub[CKA.ALWAYS_AUTHENTICATE], priv[CKA.ALWAYS_AUTHENTICATE] = eCK.BBOOL(sig), eCK.BBOOL(sig)
  local n, slot = self:place("ed")
  if not n then return slot end
  self:invalidate_xproc_cache()
  local pk, sk = sm.crypto_sign_ed25519_keypair()
  ec_results(pub, priv, pk, CKK.EC_EDWARDS, params)
  local hpriv = store_eddsa_private(self, n, slot, priv, sk, 256)
  sk = nil -- luacheck: ignore
  return finish_pair(self, self.create_object_eddsa_pubkey, pub, hpriv)
end

local GEN_PAIR = {
  [CKM.RSA_PKCS_KEY_PAIR_GEN] = "generate_key_pair_rsa",
  [CKM.EC_EDWARDS_KEY_PAIR_GEN] = "generate_key_pair_eddsa",
  [CKM.EC_KEY_PAIR_GEN] = "generate_key_pair_ecc",
}

function W:generate_key_pair(pMechanism, templatePub, templatePriv)
  self:get_info()
  local m = pMechanism and pMechanism.mechanism or CKM.RSA_PKCS_KEY_PAIR_GEN
  if not has_mech(self, m) or not GEN_PAIR[m] then return CKR.MECHANISM_INVALID end
  local pub, priv = copy(templatePub), copy(templatePriv)
  for _, t in ipairs({ pub, priv }) do
    if t[CKA.DESTROYABLE] == nil then t[CKA.DESTROYABLE] = TRUE end
  end
  if not logged_in(self) then return CKR.USER_NOT_LOGGED_IN end
  if not self.ds_info then return CKR.FUNCTION_FAILED end
  begin_change(self)
  local rv, hpub, hpriv = protected("generate_key_pair", function()
    return self[GEN_PAIR[m]](self, pub, priv)
  end)
  end_change(self, rv)
  return rv, hpub, hpriv
end

function W:generate_key(pMechanism, template)
  self:get_info()
  template = copy(template)
  verify_main(self)
  local private = template[CKA.PRIVATE]
  if private ~= nil and private ~= FALSE and not logged_in(self) then return CKR.USER_NOT_LOGGED_IN end
  local len = ulong(template[CKA.VALUE_LEN])
  if not len then return CKR.TEMPLATE_INCOMPLETE end
  if not (pMechanism and pMechanism.mechanism == CKM.AES_KEY_GEN) then return CKR.MECHANISM_INVALID end
  if len ~= 16 and len ~= 24 and len ~= 32 then return CKR.ATTRIBUTE_VALUE_INVALID end
  if not self.ds_info then return CKR.FUNCTION_FAILED end
  begin_change(self)
  template[CKA.VALUE] = sm.gen_random(len)
  template[CKA.CLASS], template[CKA.KEY_TYPE] = eCK.ULONG(CKO.SECRET_KEY), eCK.ULONG(CKK.AES)
  template[CKA.ENCRYPT], template[CKA.DECRYPT] = TRUE, TRUE
  template[CKA.VALUE_LEN] = nil
  local rv, h = protected("generate_key", function() return self:create_object_secret_key(template, true) end)
  end_change(self, rv)
  return rv, h
end

---------------------------------------------------------------- destruction

-- The DF of an object's files (the listing puts EC keys that are not signature keys,
-- and Ed25519 keys, into the EC DF).
local function df_of(obj)
  return obj.ds_parent_path
end

local function cns_destroy(self, obj)
  local hc = self.cns_hcard
  local class = ulong(obj[CKA.CLASS])
  if self._cns_read_only and class ~= CKO.DATA then return CKR.TOKEN_WRITE_PROTECTED end
  local ok, err = pcall(function()
    if class == CKO.CERTIFICATE then
      hc:select("\63\0\17\0\17\1")
      hc:update_binary(0, string.rep("\0", 16))
    elseif class == CKO.PUBLIC_KEY then
      hc:select("\63\0\63\1")
      hc:update_record(1, 4, "\16\0")
      hc:update_record(2, 4, "\17\0")
    elseif class == CKO.DATA then
      hc:select("\63\0\17\0\17\2")
      hc:mupdate_binary(0, string.rep("\0", 400))
    elseif class == CKO.PRIVATE_KEY then
      local fi = hc:select("\63\0\63\1", true) or {}
      if fi.ac and fi.ac:byte(2) == 0xFF then raise("destroy_object(): CNS private key cannot go") end
    end
  end)
  if not ok then
    logline("destroy_object(): CNS object not removed:", tostring(err))
    return self._cns_read_only and CKR.TOKEN_WRITE_PROTECTED or CKR.FUNCTION_FAILED
  end
end

local KEY_PAIR_OBJECTS = { [CKK.ECDSA] = { 0x38, 0x39 }, other = { 0x21, 0x20 } }

-- Removes object h from the card and the list (the bracket is the caller's).
function W:_destroy(h)
  local a = self.attributes
  local obj = a[h]
  local class = ulong(obj[CKA.CLASS])
  local hc = self.cns_hcard
  local df = df_of(obj)
  if obj.num == 1 then
    local rv = cns_destroy(self, obj)
    if rv then return rv end
  elseif class == CKO.PRIVATE_KEY then
    -- FORMATS.md: the named object first, then the other half, errors of that ignored.
    local kt = ulong(obj[CKA.KEY_TYPE])
    if type(obj[CKA.KEY_TYPE]) == "function" then kt = CKK.RSA end
    if kt ~= CKK.EC_EDWARDS then
      local ids = KEY_PAIR_OBJECTS[kt] or KEY_PAIR_OBJECTS.other
      hc:select(I.ds_path(self, df))
      for _, id in ipairs(ids) do
        pcall(hc.transmit, hc, "\128\228\1\110\2" .. u8(id) .. u8(obj.num))
      end
    end
  elseif not (class == CKO.SECRET_KEY or class == CKO.CERTIFICATE or class == CKO.PUBLIC_KEY
              or class == CKO.DATA) then
    logline("destroy_object(): WARNING! Unsupported object class!")
    return CKR.FUNCTION_FAILED
  end
  local id = cardutil.num(U(obj.ds_id))
  local files = { id + 0x100 }
  if obj.num > 1 then files[2] = id end
  local refused
  for _, fid in ipairs(files) do
    local ok, err = pcall(function()
      hc:select(I.ds_path(self, df))
      hc:delete_file(u16(fid))
    end)
    if not ok and cardutil.sw_bytes_of_error(err) == "\105\130" then refused = true end
  end
  local key_gone = class == CKO.PRIVATE_KEY and obj.num > 1
  if refused and not key_gone then
    logline("destroy_object(): deletion refused")
    return CKR.FUNCTION_FAILED
  end
  -- FORMATS.md: the entry goes whenever the key object is gone.
  local entries = entries_of(self, obj.private and "priv" or "pub")
  entries[obj.slot] = { index = obj.slot, usage = 0, id = "\250\254", id_numeric = 0xFAFE, infos = 0 }
  self:write_objlist(not obj.private)
  a[h] = nil
  if refused then return CKR.FUNCTION_FAILED end
  return CKR.OK
end

local function object_of(self, h)
  local a = self:get_objects()
  if type(h) ~= "number" or h < a.min_index or h > a.max_index then return nil end
  return a[h]
end

function W:destroy_object(hObject)
  self:get_info()
  verify_main(self)
  check_version(self)
  if not logged_in(self) then return CKR.USER_NOT_LOGGED_IN end
  local obj = object_of(self, hObject)
  if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
  self:cache_wipe()
  if type(obj[CKA.DESTROYABLE]) == "function" then self:get_attribute_value(hObject, CKA.DESTROYABLE, false) end
  local d = obj[CKA.DESTROYABLE]
  if type(d) == "string" and d ~= TRUE then return CKR.TOKEN_WRITE_PROTECTED end
  local rv = protected("destroy_object", function() return self:_destroy(hObject) end)
  end_change(self, rv)
  return rv
end

function W:_delete_by_id(cka_id, cka_class, cka_label, cka_application)
  if cka_id == nil and cka_class == nil and cka_label == nil and cka_application == nil then
    raise("_delete_by_id: invalid parameters!")
  end
  if type(cka_class) == "number" then cka_class = eCK.ULONG(cka_class) end
  local wanted = { [CKA.ID] = cka_id, [CKA.CLASS] = cka_class, [CKA.LABEL] = cka_label,
                   [CKA.APPLICATION] = cka_application }
  return cardutil.destroy_matching(self, function(h)
    for attr, want in pairs(wanted) do
      local rv, v = self:get_attribute_value(h, attr, false)
      if rv ~= CKR.OK or v ~= want then return false end
    end
    return true
  end)
end

---------------------------------------------------------------- attribute changes

-- The family's changeable attributes, and AES keys'; FORMATS.md: data-object changes
-- are written to the card.
local AES_CHANGEABLE = {
  SECRET_KEY = { "ID", "LABEL", "SUBJECT", "START_DATE", "END_DATE", "MODIFIABLE", "DESTROYABLE", "DECRYPT", "ENCRYPT" },
}

-- Every readable attribute of the object from CKA_CLASS to CKA_ALWAYS_AUTHENTICATE,
-- merged with the changes.
local function merged(self, h, obj, template)
  local t = {}
  for k, v in pairs(obj) do
    if type(k) == "number" and k <= CKA.ALWAYS_AUTHENTICATE then
      if type(v) == "function" then
        local rv, value = self:get_attribute_value(h, k, false)
        if rv == CKR.OK then t[k] = value end
      elseif type(v) == "string" then
        t[k] = v
      end
    end
  end
  for k, v in pairs(template) do t[k] = v end
  return t
end

local function serializer(obj)
  local class, kt = ulong(obj[CKA.CLASS]), ulong(obj[CKA.KEY_TYPE])
  if class == CKO.CERTIFICATE then return util.serialize_attr_cert, true end
  if class == CKO.DATA then return util.serialize_attr_data, true end
  if class == CKO.SECRET_KEY then return util.serialize_attr_secretkey, false end
  local public = class == CKO.PUBLIC_KEY
  if kt == CKK.ECDSA or kt == CKK.EC_EDWARDS then return util.serialize_attr_ecc_priv_pub_key, public end
  return public and util.serialize_attr_pubkey or util.serialize_attr_privkey, public
end

local function rewrite(self, h, obj, template)
  local class = ulong(obj[CKA.CLASS])
  local t = merged(self, h, obj, template)
  local stored = copy(t)
  if class == CKO.SECRET_KEY then
    local mk = self:secret_key_mk()
    if type(obj.value) ~= "string" or type(mk) ~= "string" then return CKR.FUNCTION_FAILED end
    stored[CKA.VALUE] = require("aes").aes_encrypt_check(mk, obj.value, "00000001")
  end
  if class == CKO.PRIVATE_KEY and ulong(t[CKA.KEY_TYPE]) == CKK.RSA then
    local rv, m = self:_pad_bignum(t[CKA.MODULUS], obj.key_bits / 8)
    if rv ~= CKR.OK then return CKR.FUNCTION_FAILED end
    stored[CKA.MODULUS] = m
  end
  local ser, public = serializer(obj)
  local base = df_of(obj)
  write_file(self, base, I.hex4(cardutil.num(U(obj.ds_id)) + 0x100), ser(stored), public)
  if class == CKO.DATA and template[CKA.VALUE] ~= nil then
    local value = template[CKA.VALUE] ~= "" and template[CKA.VALUE] or "\255"
    if obj.num == 1 then
      self.cns_hcard:select("\63\0\17\0\17\2")
      self.cns_hcard:mupdate_binary(0, value)
    else
      write_file(self, base, obj.ds_id, value, not obj.private)
    end
    local entries = entries_of(self, obj.private and "priv" or "pub")
    entries[obj.slot].infos = template[CKA.VALUE] ~= "" and 0xFFFF or 0
    self:write_objlist(not obj.private)
    obj.size = template[CKA.VALUE] ~= "" and #value or 0
  end
  for k, v in pairs(template) do obj[k] = v end
  return CKR.OK
end

function W:set_attribute_value(hObject, template)
  self:get_info()
  local obj = object_of(self, hObject)
  if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
  local class = ulong(obj[CKA.CLASS])
  local changeable = cardutil.changeable(class, AES_CHANGEABLE)
  if not changeable then return CKR.ATTRIBUTE_VALUE_INVALID end
  if class ~= CKO.DATA and not logged_in(self) then return CKR.USER_NOT_LOGGED_IN end
  for k in pairs(template) do
    if not changeable[k] then return CKR.ATTRIBUTE_TYPE_INVALID end
  end
  verify_main(self)
  self:cache_wipe()
  local rv = protected("set_attribute_value", function() return rewrite(self, hObject, obj, template) end)
  end_change(self, rv)
  return rv
end

---------------------------------------------------------------- installation

--- Adds the methods to the token class; `helpers` are the base module's (ds_path, hex4,
--- KINDS, root_hex: the DS root as hex).
function M.install(class, helpers)
  I = helpers
  for k, v in pairs(W) do
    class[k] = v
  end
end

return M
