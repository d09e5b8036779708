-- token-ts-write: writing on the full-PKCS#11 file system of the InCard/TS token
-- driver: object numbers and key objects, the main file's tables, attribute and main
-- attribute files (version-2 layout), and creation, change, destruction and on-card
-- generation of its objects.
local TS = require("token-ts-class")
local cardutil = require("cardutil")
local CnsSmartcard = require("CnsSmartcard")
local zlib = require("zlib")

local H, U = cardutil.tohex, cardutil.fromhex
local u16 = cardutil.u16
local char, rep = string.char, string.rep
local logline = TS.logline
local P11, fid = TS.P11, TS.buildP11Fid
local fileTypes = CnsSmartcard.fileTypes

local TRUE = eCK.BBOOL(true)
local PIN_AC = 0x10

-- Never copied into an object in memory.
local PRIVATE_ATTRS = {}
for _, a in ipairs({ "PRIVATE_EXPONENT", "PRIME_1", "PRIME_2", "EXPONENT_1", "EXPONENT_2", "COEFFICIENT",
                     "PRIME", "SUBPRIME", "BASE" }) do
  PRIVATE_ATTRS[CKA[a]] = true
end

---------------------------------------------------------------- allocation and tables

function TS:look_for_free_slots(n)
  local t, out = self.p11_info.tables, {}
  for i = 0, self.p11_info.last_object or 63 do
    if not t.objects[i] then out[#out + 1] = i end
    if #out == n then return out end
  end
  return nil
end

function TS:look_for_free_bso(is2048)
  local t = self.p11_info.tables
  local set, last = is2048 and t.keys2048 or t.keys1024, is2048 and (t.last_2048 or 7) or 15
  for i = 0, last do
    if not set[i] then return i end
  end
  return nil
end

function TS:write_p11_indexes()
  local p, hc = self.p11_info, self.cns_hcard
  local low, k2048, high, top = TS.p11_table_bytes(p.tables)
  hc:select(U(p.root .. "0000"))
  hc:update_binary(2, low)
  hc:update_binary(10, k2048 .. high)
  hc:update_binary(63, top)
  local m = p.main
  p.main = m:sub(1, 2) .. low .. m:sub(9, 10) .. k2048 .. high .. m:sub(15, 63) .. top .. m:sub(65)
end

---------------------------------------------------------------- files

--- Creates a file in the selected DF: conditions not given are read 00 and, for public
--- files, update/append/delete 00, else the CNS PIN.
function TS:create_file(finfo, is_public, delete)
  local aac = finfo.aac or {}
  local other = is_public and 0 or PIN_AC
  finfo.aac = { read = aac.read or 0, update = aac.update or other, append = aac.append or other,
                delete = aac.delete or other }
  self.cns_hcard:create_file(finfo, delete ~= false)
end

local SM_NONE = rep("\255", 24)

function TS:create_p11_file(value, file_id, is_public, pin_only_readable)
  local hc = self.cns_hcard
  hc:select(U(self.p11_info.root))
  self:create_file({ fid = file_id, filetype = fileTypes.Binary, size = #value, sm = SM_NONE,
                     aac = { read = pin_only_readable and PIN_AC or 0 } }, is_public)
  hc:mupdate_binary(0, value)
end

local function attr_content(value)
  return "\0" .. u16(#value) .. bin.crc16(value, true) .. value
end

function TS:set_p11_attribute(n, kind, attr, value, is_public, pin_only_readable)
  local file_id = fid(n, kind, attr)
  if value == nil or value == "" then
    self:delete_p11_file(file_id)
    return
  end
  self:create_p11_file(attr_content(value), file_id, is_public, pin_only_readable)
end

function TS:delete_p11_file(file_id)
  local hc = self.cns_hcard
  pcall(function()
    hc:select(U(self.p11_info.root))
    hc:delete_file(file_id, true)
  end)
end

local function flag_word(obj, kind)
  local f = 0
  for name, bit in pairs(TS.P11_F2) do
    if obj[CKA[name]] == TRUE then f = f + bit end
  end
  return u16(f)
end

local function lv(v)
  v = type(v) == "string" and v or ""
  return u16(#v) .. v
end

local FIELD_ATTR = { label = "LABEL", id = "ID", subject = "SUBJECT", start = "START_DATE", ["end"] = "END_DATE",
                     modulus = "MODULUS", exponent = "PUBLIC_EXPONENT", application = "APPLICATION",
                     object_id = "OBJECT_ID" }

--- The version-2 main attribute file of an object.
function TS.build_main2(kind, obj)
  local out = { flag_word(obj, kind) }
  if kind == P11.PRIV then out[#out + 1] = char(obj.kid) end
  for _, name in ipairs(TS.P11_FIELDS2[kind]) do
    if name == "bits" then
      out[#out + 1] = lv(u16(obj.key_bits or 1024))
    else
      out[#out + 1] = lv(obj[CKA[FIELD_ATTR[name]]])
    end
  end
  return table.concat(out)
end

-- Main files of the other kinds for object n (left by an earlier object) are removed.
local function remove_stale_mains(self, n, kind)
  for _, k in ipairs({ P11.PUB, P11.PRIV, P11.CERT, P11.DATA }) do
    if k ~= kind then self:delete_p11_file(fid(n, k, P11.MAIN)) end
  end
end

local function date8(v)
  v = type(v) == "string" and v or ""
  return (v .. rep("\0", 8)):sub(1, 8)
end

local function flag_word1(obj, kind)
  local f = 0
  for name, bit in pairs(TS.P11_F1[kind]) do
    if obj[CKA[name]] == TRUE then f = f + bit end
  end
  if obj[CKA.PRIVATE] == TRUE and kind ~= P11.PUB then f = f + 0x02 end
  return char(f % 256, math.floor(f / 256))
end

--- The version-1 main attribute file of an object (32 bytes).
function TS.build_main1(kind, obj, root)
  local flags = flag_word1(obj, kind)
  if kind == P11.PUB then
    return flags .. date8(obj[CKA.START_DATE]) .. date8(obj[CKA.END_DATE]) .. u16(obj.key_bits or 1024) .. "\0"
      .. root .. fid(obj.num, P11.PUB, P11.VALUE) .. rep("\0", 7)
  elseif kind == P11.PRIV then
    return flags .. date8(obj[CKA.START_DATE]) .. date8(obj[CKA.END_DATE]) .. u16(obj.key_bits or 1024) .. "\3"
      .. root .. u16(obj.kid) .. rep("\0", 7)
  elseif kind == P11.CERT then
    return flags .. rep("\0", 19) .. root .. fid(obj.num, P11.CERT, P11.MAIN) .. rep("\0", 7)
  end
  return flags .. rep("\0", 30)
end

-- Attributes version 1 keeps in files of their own, per kind.
local ATTR_FILES1 = {
  [P11.PUB] = { [P11.LABEL] = "LABEL", [P11.ID] = "ID", [P11.SUBJECT] = "SUBJECT" },
  [P11.PRIV] = { [P11.LABEL] = "LABEL", [P11.ID] = "ID", [P11.SUBJECT] = "SUBJECT", [P11.MODULUS] = "MODULUS",
                 [P11.EXPONENT] = "PUBLIC_EXPONENT" },
  [P11.CERT] = { [P11.LABEL] = "LABEL", [P11.ID] = "ID", [P11.SUBJECT] = "SUBJECT", [P11.ISSUER] = "ISSUER",
                 [P11.SERIAL] = "SERIAL_NUMBER" },
  [P11.DATA] = { [P11.LABEL] = "LABEL", [P11.APPLICATION] = "APPLICATION", [P11.OBJECT_ID] = "OBJECT_ID" },
}

-- The main attribute file in the file system's layout (version 1: with the attribute
-- files; private keys' PIN-protected, private data's public unless private).
local function write_main(self, obj)
  local kind, n = obj.p11_kind, obj.num
  if self.p11_info.major >= 2 then
    self:create_p11_file(TS.build_main2(kind, obj), fid(n, kind, P11.MAIN), true, false)
  else
    local protected = kind == P11.PRIV or obj.private == true
    self:create_p11_file(TS.build_main1(kind, obj, U(self.p11_info.root)), fid(n, kind, P11.MAIN),
                         not protected, kind == P11.PRIV)
    for attr, name in pairs(ATTR_FILES1[kind]) do
      local v = obj[CKA[name]]
      self:set_p11_attribute(n, kind, attr, type(v) == "string" and v or nil, not protected, kind == P11.PRIV)
    end
  end
  remove_stale_mains(self, n, kind)
end

---------------------------------------------------------------- objects in memory

local function copy_template(obj, template)
  for k, v in pairs(template) do
    if not PRIVATE_ATTRS[k] then obj[k] = v end
  end
end

local function new_object(self, kind, n, template)
  local o = self:new_p11_object(n, kind)
  for k, v in pairs(o) do
    if type(v) == "function" then o[k] = "" end
  end
  copy_template(o, template or {})
  o.populated = true
  return o
end

local function add_object(self, o)
  local h = self:alloc_object_handle()
  self.attributes[h] = o
  return h
end

local function after_change(self)
  self:update_cache_id(self.p11_info and self.p11_info.root)
  if self.info then self:update_free_mem(self.info, true) end
end

---------------------------------------------------------------- creation

--- What a certificate file holds: the compressed form when compression is on and it
--- gives the certificate back, else the certificate.
function TS:stored_certificate_form(value)
  if not self.use_cpr_mode then return value end
  local ok, c = pcall(self.use_cpr_mode2 and zlib.compresscer2 or zlib.compresscer, value)
  if ok and type(c) == "string" and TS.decode_certificate(c) == value then return c end
  logline("create_object_certificate(): compression failed!")
  return value
end

local function create_certificate(self, t)
  local value = t[CKA.VALUE]
  if type(value) ~= "string" or value == "" then return CKR.TEMPLATE_INCOMPLETE end
  if self:is_cns(t) then return self:create_cns_certificate(value) end
  local is_ds, slot = self:is_ds(t, nil, true)
  if is_ds then return self:create_ds_certificate(t, slot) end
  if not self.p11_info then return CKR.FUNCTION_FAILED end
  local slots = self:look_for_free_slots(1)
  if not slots then
    logline("create_object_certificate(): no more space available")
    return CKR.DEVICE_MEMORY
  end
  local n = slots[1]
  local o = new_object(self, P11.CERT, n, t)
  o[CKA.MODIFIABLE] = t[CKA.MODIFIABLE] or TRUE
  if t[CKA.SUBJECT] == nil or t[CKA.ISSUER] == nil or t[CKA.SERIAL_NUMBER] == nil then
    local parsed = {}
    TS.set_certificate_fields(parsed, value)
    for _, a in ipairs({ CKA.SUBJECT, CKA.ISSUER, CKA.SERIAL_NUMBER }) do
      o[a] = t[a] or parsed[a]
    end
  end
  self:set_p11_attribute(n, P11.CERT, P11.VALUE, self:stored_certificate_form(value), true, false)
  write_main(self, o)
  self.p11_info.tables.objects[n] = true
  self:write_p11_indexes()
  return CKR.OK, add_object(self, o)
end

local function create_data(self, t)
  if self:is_pdata(t) then return self:create_cns_pdata(t) end
  if not self.p11_info then return CKR.FUNCTION_FAILED end
  local slots = self:look_for_free_slots(1)
  if not slots then
    logline("create_object_data(): not enough objects id available")
    return CKR.DEVICE_MEMORY
  end
  local private = t[CKA.PRIVATE] == TRUE
  -- private data objects need the user (PKCS#11 wants CKR_USER_NOT_LOGGED_IN)
  if private and self.userType ~= CKU.USER then return CKR.USER_NOT_LOGGED_IN end
  local n = slots[1]
  local o = new_object(self, P11.DATA, n, t)
  o.private = private
  o[CKA.PRIVATE] = private and TRUE or eCK.BBOOL(false)
  o[CKA.MODIFIABLE] = t[CKA.MODIFIABLE] or TRUE
  o[CKA.VALUE] = t[CKA.VALUE] or ""
  write_main(self, o)
  self:set_p11_attribute(n, P11.DATA, P11.VALUE, o[CKA.VALUE] ~= "" and o[CKA.VALUE] or "\0", not private,
                         private)
  self.p11_info.tables.objects[n] = true
  self:write_p11_indexes()
  return CKR.OK, add_object(self, o)
end

---------------------------------------------------------------- the PIN policy

local PUK_AC = 0x11

-- The CNS PIN object again, with `retry` tries (its value stays on the card).
local function pin_object_data(retry)
  return "\131\2\0\16" .. "\133\8\2" .. char(retry) .. "\135" .. char(retry) .. "\255\255\0\8"
    .. "\134\7\0\16\17\17\17\17\0"
end
TS.pin_object_data = pin_object_data

-- Writes the PIN policy file FFF0 of `o.root` with its history file FFF1 and gives the
-- CNS PIN object the policy's retry count, or removes both files when the template's
-- value is absent or empty. `o.puk`, `o.pin`: the files' access conditions; `o.drop`
-- (fid): deletes a file, errors ignored; `o.taken` (value): the token takes the policy
-- (or "" for none). CKR_OK and 1 and the stored value, or CKR_OK and 0 (removed).
function TS.store_pin_policy(self, template, o)
  local hc = self.cns_hcard
  local value = template[CKA.VALUE]
  if type(value) ~= "string" or value:sub(1, 5):find("^%z*$") then
    o.drop("\255\240")
    o.drop("\255\241")
    self.pin_policy_object, self.pin_policy_value = nil, nil
    o.taken("")
    return CKR.OK, 0
  end
  value = (value .. rep("\0", 10)):sub(1, 10)
  hc:select(o.root)
  -- deleting the policy (or its history) takes the PUK as changing it does
  self:create_file({ fid = "\255\240", filetype = fileTypes.Binary, size = 10,
                     aac = { read = 0, update = o.puk, append = o.puk, delete = o.puk } }, true)
  hc:update_binary(0, value)
  local depth = value:byte(4)
  if depth > 0 then
    hc:select(o.root)
    self:create_file({ fid = "\255\241", filetype = fileTypes.Binary, size = depth * 20,
                       aac = { read = o.pin, update = o.pin, append = o.pin, delete = o.puk } }, true)
  else
    o.drop("\255\241")
  end
  o.taken(value)
  local retry = value:byte(5)
  if retry > 0 then
    hc:select("\63\0")
    local resp = hc:transmit("\0\218\1\110\23" .. pin_object_data(retry))
    if resp:sub(-2) ~= TS.SW_OK then
      -- the policy now names a retry count the card does not have
      logline("create_object(): error changing PIN retry counter, sw=" .. H(resp:sub(-2)))
      return CKR.DEVICE_ERROR
    end
  end
  return CKR.OK, 1, value
end

function TS:create_object_pin_policy(template)
  local p = self.p11_info
  if not p then return CKR.ATTRIBUTE_VALUE_INVALID end
  if self.userType ~= CKU.SO then return CKR.USER_TYPE_INVALID end
  local rv, stored, value = TS.store_pin_policy(self, template, {
    root = U(p.root), puk = PUK_AC, pin = PIN_AC,
    drop = function(fid) self:delete_p11_file(fid) end,
    taken = function(value)
      self:init_pin_policy(value)
      self:apply_pin_policy_lengths()
    end,
  })
  if rv == CKR.OK and stored == 1 then
    self.pin_policy_object = { [CKA.CLASS] = eCK.ULONG(TS.CKO_PIN_POLICY), [CKA.TOKEN] = TRUE, [CKA.VALUE] = value,
                               populated = true }
  end
  return rv, stored
end

---------------------------------------------------------------- key import

local function fit_left(v, n)
  v = (v or ""):gsub("^%z+", "")
  if #v > n then return nil end
  return rep("\0", n - #v) .. v
end

local function key_size(self, template)
  local m = template[CKA.MODULUS]
  local bits = 8 * #((m or ""):gsub("^%z+", ""))
  if bits ~= 1024 and bits ~= 2048 then return nil, CKR.ATTRIBUTE_VALUE_INVALID end
  if bits == 2048 and not self.support2048new then return nil, CKR.ATTRIBUTE_VALUE_INVALID end
  return bits
end

-- The public key's value file of object n (records of 1024-bit keys, binary above).
local function write_public_value(self, n, bits, modulus, exponent)
  local hc, root = self.cns_hcard, U(self.p11_info.root)
  local vfid = fid(n, P11.PUB, P11.VALUE)
  hc:select(root)
  if bits == 1024 then
    self:create_file({ fid = vfid, filetype = fileTypes.RecordTLV, size = #modulus + #exponent + 32, sm = SM_NONE },
                     true)
    for _, r in ipairs({ { 0x10, modulus }, { 0x11, exponent } }) do
      hc:append_record(char(r[1], #r[2] + 2, #r[2] + 1, 0) .. r[2])
    end
    return
  end
  local e8 = fit_left(exponent, 8)
  if e8 == nil then return CKR.ATTRIBUTE_VALUE_INVALID end
  self:create_file({ fid = vfid, filetype = fileTypes.Binary, size = 264, sm = SM_NONE }, true)
  hc:mupdate_binary(0, modulus .. e8)
end

function TS:create_object_pubkey(template, as_local)
  local m, e = template[CKA.MODULUS], template[CKA.PUBLIC_EXPONENT]
  if not m or not e then return CKR.TEMPLATE_INCOMPLETE end
  if self:is_ds(template) then
    logline("create_object_pubkey(): unable to import on the DS filesystem!")
    return CKR.TEMPLATE_INCONSISTENT
  end
  local bits, rv = key_size(self, template)
  if not bits then return rv end
  if self:is_cns(template) then
    if bits > 1024 then return CKR.ATTRIBUTE_VALUE_INVALID end
    return self:create_cns_pubkey()
  end
  if not self.p11_info then return CKR.FUNCTION_FAILED end
  local slots = self:look_for_free_slots(1)
  if not slots then return CKR.DEVICE_MEMORY end
  local n = slots[1]
  m = m:gsub("^%z+", "")
  local o = new_object(self, P11.PUB, n, template)
  o[CKA.LOCAL] = as_local and TRUE or eCK.BBOOL(false)
  o[CKA.MODULUS_BITS], o.key_bits = eCK.ULONG(bits), bits
  rv = write_public_value(self, n, bits, m, e)
  if rv then return rv end
  write_main(self, o)
  self.p11_info.tables.objects[n] = true
  self:write_p11_indexes()
  return CKR.OK, add_object(self, o)
end

-- The key values of a template, normalised for the card: {d} of 1024-bit keys, CRT
-- parts of 2048-bit ones; nil when one is missing or too long.
local function key_values(template, bits)
  if bits == 1024 then
    local d = fit_left(template[CKA.PRIVATE_EXPONENT], 128)
    return d and { d = d, modulus = fit_left(template[CKA.MODULUS], 128) }
  end
  local v = {}
  for name, attr in pairs({ p = "PRIME_1", q = "PRIME_2", dmodp1 = "EXPONENT_1", dmodq1 = "EXPONENT_2",
                            qmodp = "COEFFICIENT" }) do
    v[name] = fit_left(template[CKA[attr]], 128)
    if v[name] == nil then return nil end
  end
  v.pubexp = fit_left(template[CKA.PUBLIC_EXPONENT], 8)
  return v.pubexp and v
end

function TS:create_object_privkey(template)
  if self.userType ~= CKU.USER then return CKR.USER_NOT_LOGGED_IN end
  if not template[CKA.MODULUS] or not template[CKA.PUBLIC_EXPONENT] or not template[CKA.PRIVATE_EXPONENT] then
    return CKR.TEMPLATE_INCOMPLETE
  end
  if self:is_ds(template) then
    logline("create_object_privkey(): cannot import DS private keys!")
    return CKR.TEMPLATE_INCONSISTENT
  end
  local bits, rv = key_size(self, template)
  if not bits then return rv end
  local values = key_values(template, bits)
  if not values then return CKR.TEMPLATE_INCOMPLETE end
  if self:is_cns(template) then
    if bits > 1024 then return CKR.ATTRIBUTE_VALUE_INVALID end
    return self:create_cns_privkey(template, values)
  end
  if not self.p11_info then return CKR.FUNCTION_FAILED end
  local slots, bso = self:look_for_free_slots(1), self:look_for_free_bso(bits == 2048)
  if not slots then
    logline("create_object_privkey(): no more objects id available")
    return CKR.DEVICE_MEMORY
  end
  if not bso then
    logline("create_object_privkey(): no more BSO ids available")
    return CKR.DEVICE_MEMORY
  end
  local n = slots[1]
  local kid = bso + (bits == 2048 and TS.p11_bso_start_index_2048 or TS.p11_bso_start_index_1024)
  local hc = self.cns_hcard
  hc:select(U(self.p11_info.root))
  self:create_rsa_bso(kid, values, bits, true)
  local o = new_object(self, P11.PRIV, n, template)
  o.kid, o.key_bits, o.private = kid, bits, true
  o[CKA.MODULUS] = template[CKA.MODULUS]:gsub("^%z+", "")
  o[CKA.MODULUS_BITS], o[CKA.LOCAL] = eCK.ULONG(bits), eCK.BBOOL(false)
  write_main(self, o)
  local t = self.p11_info.tables
  t.objects[n] = true
  if bits == 2048 then t.keys2048[bso] = true else t.keys1024[bso] = true end
  self:write_p11_indexes()
  return CKR.OK, add_object(self, o)
end

function TS:create_object(template)
  if self.cns_only then
    logline("create_object(): CNS only Token, cannot create objects")
    return CKR.TOKEN_WRITE_PROTECTED
  end
  self:get_objects()
  if self.p11_info then self:check_clear_cache(self.p11_info.root, false, true) end
  self:auto_verify_pin_main()
  local class = TS.class_of(template)
  local p = self.p11_info
  if class == TS.CKO_PIN_POLICY then
    local rv, h = self:create_object_pin_policy(template)
    if rv == CKR.OK then after_change(self) end
    return rv, h
  end
  local dsx_method, refusal = self:dsx_creation(template)
  if refusal then return refusal end
  if dsx_method then
    if not self:dsx_available() then return CKR.FUNCTION_FAILED end
    self:invalidate_xproc_cache()
    return self[dsx_method](self, template)
  end
  local cns = self:is_cns(template) or self:is_pdata(template)
  if not cns and not self:is_ds(template) and not p then
    logline("create_object(): unable to find a writable filesystem!")
    return CKR.FUNCTION_FAILED
  end
  self:invalidate_xproc_cache()
  local rv, h
  if class == CKO.CERTIFICATE then
    rv, h = create_certificate(self, template)
  elseif class == CKO.DATA then
    rv, h = create_data(self, template)
  elseif class == CKO.PUBLIC_KEY then
    rv, h = self:create_object_pubkey(template, false)
  elseif class == CKO.PRIVATE_KEY then
    rv, h = self:create_object_privkey(template)
  else
    return CKR.ATTRIBUTE_VALUE_INVALID
  end
  if rv == CKR.OK then after_change(self) end
  return rv, h
end

---------------------------------------------------------------- attribute changes

function TS:set_attribute_value(hObject, template)
  if self.cns_only then return CKR.TOKEN_WRITE_PROTECTED end
  local a = self:get_objects()
  local obj = (type(hObject) == "number" and hObject >= a.min_index) and a[hObject] or nil
  if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
  if obj[CKA.PRIVATE] == TRUE and self.userType ~= CKU.USER then return CKR.USER_NOT_LOGGED_IN end
  if not obj.isp11 then
    -- CNS, DS and DSX objects keep a change in memory only
    copy_template(obj, template)
    return CKR.OK
  end
  self:auto_verify_pin_main()
  if not obj.populated then self:get_attribute_value(hObject, -1) end
  local class = TS.class_of(obj)
  local allowed = cardutil.changeable(class)
  if allowed == nil then return CKR.ATTRIBUTE_VALUE_INVALID end
  if class == CKO.PRIVATE_KEY and self.userType ~= CKU.USER then return CKR.USER_NOT_LOGGED_IN end
  for k in pairs(template) do
    if not allowed[k] then return CKR.ATTRIBUTE_TYPE_INVALID end
  end
  self:invalidate_xproc_cache()
  if type(obj.kid) == "function" then obj.kid(self, obj) end
  copy_template(obj, template)
  write_main(self, obj)
  if class == CKO.DATA and template[CKA.VALUE] ~= nil then
    self:set_p11_attribute(obj.num, P11.DATA, P11.VALUE, template[CKA.VALUE], not obj.private, obj.private)
  end
  after_change(self)
  return CKR.OK
end

---------------------------------------------------------------- destruction

local FILES_OF = {
  [P11.CERT] = { P11.MAIN, P11.VALUE, P11.LABEL, P11.ID, P11.SUBJECT, P11.ISSUER, P11.SERIAL },
  [P11.PUB] = { P11.MAIN, P11.VALUE, P11.LABEL, P11.ID, P11.SUBJECT },
  [P11.PRIV] = { P11.MAIN, P11.LABEL, P11.ID, P11.SUBJECT, P11.MODULUS, P11.EXPONENT },
  -- the value file of a data object stays (a new object of the number replaces it)
  [P11.DATA] = { P11.MAIN, P11.LABEL, P11.OBJECT_ID, P11.APPLICATION },
}

function TS:destroy_object(hObject)
  if self.cns_only then return CKR.TOKEN_WRITE_PROTECTED end
  self:auto_verify_pin_main()
  local a = self:get_objects()
  if self.p11_info then self:check_clear_cache(self.p11_info.root, false, true) end
  a = self:get_objects()
  local obj = (type(hObject) == "number" and hObject >= a.min_index) and a[hObject] or nil
  if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
  if obj.dsx then return self:destroy_object_dsx(hObject) end
  if obj.iscns then
    self:invalidate_xproc_cache()
    local rv = self:destroy_cns_object(obj)
    if rv ~= CKR.OK then return rv end
    a[hObject] = nil
    after_change(self)
    return CKR.OK
  end
  if not obj.isp11 then
    if self.cfg.dsdisabledestroy == "true" then
      logline("destroy_object(): DS object destroy disabled")
      return CKR.TOKEN_WRITE_PROTECTED
    end
    self:invalidate_xproc_cache()
    local rv = self:destroy_ds_object(obj)
    if rv ~= CKR.OK then return rv end
    a[hObject] = nil
    after_change(self)
    return CKR.OK
  end
  self:invalidate_xproc_cache()
  local kind, n = obj.p11_kind, obj.num
  if kind == P11.PRIV then
    if type(obj.kid) == "function" then obj.kid(self, obj) end
  end
  for _, attr in ipairs(FILES_OF[kind] or {}) do
    self:delete_p11_file(fid(n, kind, attr))
  end
  local t = self.p11_info.tables
  if kind == P11.PRIV and type(obj.kid) == "number" and obj.kid > 0 then
    local hc = self.cns_hcard
    for _, o in ipairs({ 0x21, 0x20 }) do
      pcall(function()
        hc:select(U(self.p11_info.root))
        hc:delete_file(char(o, obj.kid), true)
      end)
    end
    if obj.kid >= TS.p11_bso_start_index_2048 then
      t.keys2048[obj.kid - TS.p11_bso_start_index_2048] = false
    else
      t.keys1024[obj.kid - TS.p11_bso_start_index_1024] = false
    end
  end
  t.objects[n] = false
  self:write_p11_indexes()
  a[hObject] = nil
  after_change(self)
  return CKR.OK
end

--- Destroys every object matching the given CKA_ID, class, label and application
--- (those given); for the minidriver.
function TS:_delete_by_id(cka_id, cka_class, cka_label, cka_application)
  if cka_id == nil and cka_class == nil and cka_label == nil and cka_application == nil then
    cardutil.raise("_delete_by_id: invalid parameters!")
  end
  if type(cka_class) == "string" then cka_class = TS.ulong_of(cka_class) end
  return cardutil.destroy_matching(self, function(h, o)
    if not o.populated then self:get_attribute_value(h, -1) end
    return (cka_id == nil or o[CKA.ID] == cka_id) and (cka_class == nil or TS.class_of(o) == cka_class)
           and (cka_label == nil or o[CKA.LABEL] == cka_label)
           and (cka_application == nil or o[CKA.APPLICATION] == cka_application)
  end)
end

---------------------------------------------------------------- key generation

--- Modulus and exponent of a generated key from its public-key file (records of
--- 1024-bit keys, 256 + 8 bytes above).
function TS:read_generated_key(path, bits)
  local hc = self.cns_hcard
  if bits == 1024 then return hc:read_public_key(path) end
  hc:select(path)
  local d = hc:mread_binary(0, 264)
  return d:sub(1, 256), (d:sub(257, 264):gsub("^%z+", ""))
end

--- Runs `attempt` (one generation: modulus, exponent) until the modulus's first byte
--- is above 80, at most `limit` times; a modulus still short then fails unless
--- configured otherwise. (rv, modulus, exponent).
function TS:generate_until_long(limit, what, attempt)
  local m, e
  for i = 1, limit do
    m, e = attempt()
    if type(m) ~= "string" or m == "" then
      logline("generate_key_pair(): no " .. what .. "public key read back")
      return CKR.FUNCTION_FAILED
    end
    if m:byte(1) > 0x80 then break end
    logline("generate_key_pair(): " .. what .. "key pair low, retry=" .. i)
  end
  if m:byte(1) < 0x80 and self.keygenerroronlow then return CKR.FUNCTION_FAILED end
  return CKR.OK, m, e
end

-- Empty key objects for kid (deleting what the numbers held).
function TS:create_rsa_bso(kid, template, key_bits, create_bso)
  local hc = self.cns_hcard
  if key_bits ~= 1024 and key_bits ~= 2048 then
    cardutil.raise("create_rsa_bso(): invalid key len: " .. tostring(key_bits))
  end
  if not create_bso then return end
  for _, o in ipairs({ 0x21, 0x20 }) do
    local ok, err = pcall(hc.delete_file, hc, char(o, kid), true)
    if not ok and o == 0x20 and cardutil.sw_bytes_of_error(err) == "\105\130" then
      logline(string.format("create_rsa_bso(): unable to delete BSO %x, wrong BSO ACs, skipping BSO creation... ",
                            kid))
      return
    end
  end
  local v = template or {}
  local info = { kid = kid, key_bits = key_bits, pso_dec = true, vexon = self.vexon_product_name ~= nil,
                 vexon3 = self.vexon3plus, aac = { use = PIN_AC, change = PIN_AC, delete = PIN_AC, generate = PIN_AC } }
  if self.vexon3plus and v.p then
    info.p, info.q, info.qmodp, info.dmodp1, info.dmodq1, info.pubexp = v.p, v.q, v.qmodp, v.dmodp1, v.dmodq1,
      v.pubexp
  end
  hc:create_rsa_bso(info)
  if template == nil then return end
  if key_bits == 1024 then
    hc:change_rsa_bso(kid, template.modulus, v.d)
  elseif self.vexon3plus then
    logline("create_rsa_bso(): vexon3/4: key imported on creation")
  elseif self.vexon_product_name then
    hc:change_rsa_crt_extended(kid, v.p, v.q, v.qmodp, v.dmodp1, v.dmodq1, v.pubexp)
  else
    hc:change_rsa_crt(kid, v.p, v.q, v.qmodp, v.dmodp1, v.dmodq1, v.pubexp)
  end
end

local function template_bits(pub, priv)
  return TS.ulong_of(pub[CKA.MODULUS_BITS]) or TS.ulong_of(priv[CKA.MODULUS_BITS]) or 1024
end

function TS:generate_key_pair(pMechanism, templatePub, templatePriv)
  templatePub, templatePriv = templatePub or {}, templatePriv or {}
  if self.cns_only then return CKR.TOKEN_WRITE_PROTECTED end
  if self.userType ~= CKU.USER then return CKR.USER_NOT_LOGGED_IN end
  if self:dsx_generation(pMechanism, templatePub, templatePriv) then
    return self:generate_key_pair_dsx(pMechanism, templatePub, templatePriv)
  end
  local mech = pMechanism and pMechanism.mechanism
  if mech ~= CKM.RSA_PKCS_KEY_PAIR_GEN then return CKR.MECHANISM_INVALID end
  local p = self.p11_info
  if p then self:check_clear_cache(p.root, false, true) end
  self:get_objects()
  p = self.p11_info
  if templatePriv[CKA.SIGN] == nil then templatePriv[CKA.SIGN] = TRUE end
  if templatePriv[CKA.DECRYPT] == nil then templatePriv[CKA.DECRYPT] = TRUE end
  if templatePriv[CKA.ID] == nil then templatePriv[CKA.ID] = templatePub[CKA.ID] end
  if templatePub[CKA.ID] == nil then templatePub[CKA.ID] = templatePriv[CKA.ID] end
  local bits = template_bits(templatePub, templatePriv)
  if bits ~= 1024 and bits ~= 2048 then return CKR.ATTRIBUTE_VALUE_INVALID end
  local is_ds, slot = self:is_ds(templatePub, bits, true)
  if not is_ds then is_ds, slot = self:is_ds(templatePriv, bits, true) end
  if is_ds then
    self:auto_verify_pin_main()
    self:invalidate_xproc_cache()
    local rv, hpub, hpriv = self:generate_ds_key(slot, bits, self["keygenmaxtryonlow" .. bits] or 20)
    if rv == CKR.OK then after_change(self) end
    return rv, hpub, hpriv
  end
  if self:is_cns(templatePub) or self:is_cns(templatePriv) then
    if bits ~= 1024 then return CKR.ATTRIBUTE_VALUE_INVALID end
    self:auto_verify_pin_main()
    self:invalidate_xproc_cache()
    local rv = self:generate_cns_key(self.keygenmaxtryonlow1024 or 20)
    if rv ~= CKR.OK then return rv end
    local hpub, hpriv = self:add_cns_keys()
    after_change(self)
    return CKR.OK, hpub, hpriv
  end
  if not p or (bits == 2048 and not self.support2048new) then return CKR.ATTRIBUTE_VALUE_INVALID end
  local slots, bso = self:look_for_free_slots(2), self:look_for_free_bso(bits == 2048)
  if not slots or not bso then
    logline("generate_key_pair(): no more objects id or BSO ids available")
    return CKR.DEVICE_MEMORY
  end
  self:auto_verify_pin_main()
  self:invalidate_xproc_cache()
  local np, nb = slots[1], slots[2]
  local kid = bso + (bits == 2048 and TS.p11_bso_start_index_2048 or TS.p11_bso_start_index_1024)
  local hc, root = self.cns_hcard, U(p.root)
  local vfid = fid(nb, P11.PUB, P11.VALUE)
  hc:select(root)
  if bits == 1024 then
    self:create_file({ fid = vfid, filetype = fileTypes.RecordTLV, size = 288, sm = SM_NONE }, true)
  else
    self:create_file({ fid = vfid, filetype = fileTypes.Binary, size = self.vexon_product_name and 272 or 264,
                       sm = SM_NONE }, true)
  end
  hc:select(root)
  self:create_rsa_bso(kid, nil, bits, true)
  local rv, m, e = self:generate_until_long(self["keygenmaxtryonlow" .. bits] or 20, "", function()
    hc:select(root)
    hc:generate_key_pair(kid, vfid, 0)
    return self:read_generated_key(root .. vfid, bits)
  end)
  if rv ~= CKR.OK then return rv end
  local priv = new_object(self, P11.PRIV, np, templatePriv)
  local pub = new_object(self, P11.PUB, nb, templatePub)
  for _, o in ipairs({ priv, pub }) do
    o[CKA.MODULUS], o[CKA.PUBLIC_EXPONENT], o[CKA.MODULUS_BITS] = m, e, eCK.ULONG(bits)
    o[CKA.LOCAL] = TRUE
    o.key_bits = bits
  end
  priv.kid, priv.private, priv[CKA.PRIVATE] = kid, true, TRUE
  pub.path = p.root .. H(vfid)
  write_main(self, priv)
  write_main(self, pub)
  local t = p.tables
  t.objects[np], t.objects[nb] = true, true
  if bits == 2048 then t.keys2048[bso] = true else t.keys1024[bso] = true end
  self:write_p11_indexes()
  local hpriv = add_object(self, priv)
  local hpub = add_object(self, pub)
  after_change(self)
  return CKR.OK, hpub, hpriv
end

return TS
