-- oberthur_util: the DS application format of Oberthur cards: the token-information
-- record, the 5-byte object-list entries, attribute files (a flags word then fields),
-- free object numbers and entries, and the creation-template check. FORMATS.md beside
-- this file holds the choices the writers make.
local cardutil = require("cardutil")

local u16, num = cardutil.u16, cardutil.num

local M = {}

M.objFIDS = {
  ePubKey = 0x1000, eCert = 0x2000, ePrivKey = 0x3000, eDESKey = 0x4000, eData = 0x5000, eDataP = 0x6000,
  ePrivECC = 0x7000, ePubECC = 0x8000, ePrivEdDSA = 0x9000, ePubEdDSA = 0xA000, ePrivMONTGOMERY = 0xB000,
  ePubMONTGOMERY = 0xC000, eAESKey = 0xD000, eMASK = 0xF000, eNumMASK = 0x00FF,
}

local FALSE = eCK.BBOOL(false)

function M.is_ck_true(v)
  return type(v) == "string" and v ~= "" and v ~= FALSE
end

local function logline(...)
  if log and log.output then
    log.output(...)
  end
end

local function cut_zeros(s)
  s = s:gsub("%z+$", "")
  if s == "" then
    return nil
  end
  return s
end

function M.parse_ds_token_info(b)
  local t = { label = b:sub(1, 32) }
  if #b >= 36 then
    t.flags = num(b:sub(33, 36))
  end
  if #b >= 84 then
    t.manufacturerID = cut_zeros(b:sub(37, 68))
    t.model = cut_zeros(b:sub(69, 84))
  end
  if #b >= 88 then
    t.eccFlags = num(b:sub(85, 88))
  end
  if #b > 88 then
    t.rfu = b:sub(89)
  end
  return t
end

function M.parse_ds_objlist(b)
  local out = {}
  for i = 1, math.floor(#b / 5) do
    local e = b:sub(i * 5 - 4, i * 5)
    out[i] = { index = i, usage = e:byte(1), id = e:sub(2, 3), id_numeric = num(e:sub(2, 3)), infos = num(e:sub(4, 5)) }
  end
  return out
end

function M.serialize_ds_objlist(entries)
  local out = {}
  for i, e in ipairs(entries) do
    out[i] = string.char(e.usage) .. e.id .. u16(e.infos or 0)
  end
  return table.concat(out)
end

M.FREE_ENTRY = { usage = 0, id = "\250\254", id_numeric = 0xFAFE, infos = 0 }

---------------------------------------------------------------- attribute files

-- Flags word bits, by attribute name; 0x8000 is set when DESTROYABLE is not true.
local BOOLS = {
  { "MODIFIABLE", 0x0001 }, { "TRUSTED", 0x0002 }, { "LOCAL", 0x0004 }, { "ENCRYPT", 0x0008 },
  { "DECRYPT", 0x0010 }, { "SIGN", 0x0020 }, { "VERIFY", 0x0040 }, { "SIGN_RECOVER", 0x0080 },
  { "VERIFY_RECOVER", 0x0100 }, { "WRAP", 0x0200 }, { "UNWRAP", 0x0400 }, { "ALWAYS_AUTHENTICATE", 0x0800 },
  { "DERIVE", 0x1000 }, { "COPYABLE", 0x2000 },
}
M.BOOLS = BOOLS

function M.serialize_bools(t)
  local v = 0
  for _, b in ipairs(BOOLS) do
    if M.is_ck_true(t[CKA[b[1]]]) then
      v = v + b[2]
    end
  end
  if not M.is_ck_true(t[CKA.DESTROYABLE]) then
    v = v + 0x8000
  end
  return u16(v)
end

-- Field kinds: 2 = two-byte length, 1 = one-byte length, {fixed = n} raw n bytes
-- ("modulus" = the key size in bytes, given at parse time).
local DATE = { fixed = 8 }
local LAYOUTS = {
  data = { { "label", "LABEL" }, { "appId", "APPLICATION" }, { "objId", "OBJECT_ID" } },
  cert = { { "label", "LABEL" }, { "id", "ID" }, { "subject", "SUBJECT" }, { "issuer", "ISSUER" },
           { "serialnumber", "SERIAL_NUMBER" } },
  pubkey = { { "label", "LABEL" }, { "id", "ID" }, { "startdate", "START_DATE", DATE }, { "enddate", "END_DATE", DATE },
             { "subject", "SUBJECT" }, { "modulus", "MODULUS", 2, true }, { "pubexp", "PUBLIC_EXPONENT", 2, true } },
  privkey = { { "label", "LABEL" }, { "id", "ID" }, { "startdate", "START_DATE", DATE }, { "enddate", "END_DATE", DATE },
              { "subject", "SUBJECT" }, { "modulus", "MODULUS", "modulus" }, { "pubexp", "PUBLIC_EXPONENT", 1 } },
  secretkey = { { "label", "LABEL" }, { "id", "ID" }, { "startdate", "START_DATE", DATE }, { "enddate", "END_DATE", DATE },
                { "subject", "SUBJECT" }, { "value", "VALUE" } },
  ecc = { { "label", "LABEL" }, { "id", "ID" }, { "startdate", "START_DATE", DATE }, { "enddate", "END_DATE", DATE },
          { "subject", "SUBJECT" }, { "eccPoint", "EC_POINT", 2, true }, { "ecParams", "EC_PARAMS", 2, true } },
}
M.LAYOUTS = LAYOUTS

local function field_size(kind, modulus_size)
  if kind == "modulus" then
    return { fixed = modulus_size or 0 }
  end
  return kind or 2
end

-- Parses the bytes of an attribute file; fields a truncated file lacks stay nil.
local function parse(b, layout, modulus_size)
  local t = { flags = #b >= 2 and num(b:sub(1, 2)) or nil }
  local pos = 3
  for _, f in ipairs(layout) do
    if pos > #b then
      if not f[4] then
        logline("oberthur_util: attribute file ends before " .. f[1])
      end
      break
    end
    local kind = field_size(f[3], modulus_size)
    local v
    if type(kind) == "table" then
      v = b:sub(pos, pos + kind.fixed - 1)
      pos = pos + kind.fixed
    else
      local n = num(b:sub(pos, pos + kind - 1))
      v = b:sub(pos + kind, pos + kind + n - 1)
      pos = pos + kind + n
    end
    t[f[1]] = v
  end
  return t
end

function M.serialize_attr(t, layout)
  local out = { M.serialize_bools(t) }
  for _, f in ipairs(layout) do
    local v = t[CKA[f[2]]]
    if type(v) ~= "string" then
      v = nil
    end
    local kind = f[3] or 2
    if type(kind) == "table" or kind == "modulus" then
      if f[3] == DATE and (v == nil or #v ~= 8) then
        v = string.rep("\0", 8)
      end
      out[#out + 1] = v or ""
    elseif kind == 1 then
      v = (v or ""):sub(1, 255)
      out[#out + 1] = string.char(#v) .. v
    else
      v = v or ""
      out[#out + 1] = u16(#v) .. v
    end
  end
  return table.concat(out)
end

-- Reads the attribute file at `path`: 240 bytes when the card gives no size; a 48-byte
-- file in two reads (32 then 16 bytes).
local function read_file(card, path)
  local info = card:select(path, true) or {}
  local size = info.size or 240
  if size == 48 then
    return card:read_binary(0, 32) .. card:read_binary(32, 16)
  end
  return card:mread_binary(0, size)
end
M.read_attribute_file = read_file

local function kind(name, layout_name, opt)
  local layout = LAYOUTS[layout_name]
  local function parse_val(b, modulus_size)
    local t = parse(b, layout, modulus_size)
    if opt then
      opt(t)
    end
    return t
  end
  M["parse_ds_" .. name .. "_attribute_val"] = parse_val
  -- the parser itself, not the table entry: the EC pair is renamed below
  M["parse_ds_" .. name .. "_attribute"] = function(card, path, modulus_size)
    local b = read_file(card, path)
    return parse_val(b, modulus_size), b
  end
  M["serialize_attr_" .. name] = function(t)
    return M.serialize_attr(t, layout)
  end
end

kind("data", "data")
kind("cert", "cert", function(t)
  for _, f in ipairs({ "subject", "issuer", "serialnumber" }) do
    if t[f] == "" then
      t[f] = nil
    end
  end
end)
kind("pubkey", "pubkey")
kind("privkey", "privkey")
kind("secretkey", "secretkey")
kind("ecc_priv_pub_key", "ecc")

-- Data attribute files are read without the raw bytes.
local parse_data = M.parse_ds_data_attribute
function M.parse_ds_data_attribute(card, path)
  return (parse_data(card, path))
end
M.parse_ecc_ds_priv_pub_key_attribute = M.parse_ds_ecc_priv_pub_key_attribute
M.parse_ecc_ds_priv_pub_key_attribute_val = M.parse_ds_ecc_priv_pub_key_attribute_val
M.parse_ds_ecc_priv_pub_key_attribute, M.parse_ds_ecc_priv_pub_key_attribute_val = nil, nil

---------------------------------------------------------------- free numbers and entries

local function used_numbers(classes, entries, start_entry)
  local used = {}
  for _, e in ipairs(entries) do
    if e.index >= (start_entry or 1) and e.usage ~= 0 then
      local class = e.id_numeric - e.id_numeric % 0x1000
      if classes[class] then
        used[e.id_numeric % 0x100] = true
      end
    end
  end
  return used
end

local function first_free(used, start)
  for n = start or 1, 255 do
    if not used[n] then
      return n
    end
  end
end

function M.look_for_free_id(class, entries, start, start_entry)
  return first_free(used_numbers({ [class] = true }, entries, start_entry), start)
end

function M.look_for_free_id2(class1, class2, entries, start, start_entry)
  return first_free(used_numbers({ [class1] = true, [class2] = true }, entries, start_entry), start)
end

function M.look_for_free_slots(entries, count, start_entry)
  local out = {}
  for _, e in ipairs(entries) do
    if #out >= count then
      break
    end
    if e.index >= (start_entry or 1) and e.usage == 0 then
      out[#out + 1] = e.index
    end
  end
  return out
end

---------------------------------------------------------------- creation templates

-- A packed CK_ULONG (little-endian).
local function ulong(v)
  if type(v) == "string" and #v > 0 then
    return num(v:reverse())
  end
end

local function refuse(rv, text)
  logline("create_object_check_template(): " .. text)
  return rv
end

local function key_type_ok(t)
  local kt = t[CKA.KEY_TYPE]
  if not kt then
    return refuse(CKR.TEMPLATE_INCOMPLETE, "key type missing")
  end
  if kt ~= eCK.ULONG(CKK.RSA) then
    return refuse(CKR.ATTRIBUTE_VALUE_INVALID, "key type invalid")
  end
end

function M.create_object_check_template(t, generate, max_bits)
  max_bits = max_bits or 1024
  local class = t[CKA.CLASS]
  if not class then
    return CKR.TEMPLATE_INCOMPLETE
  end
  local too_long = function(modulus)
    return modulus and #modulus * 8 > max_bits
  end
  if class == eCK.ULONG(CKO.PUBLIC_KEY) then
    if not generate and not (t[CKA.MODULUS] and t[CKA.PUBLIC_EXPONENT]) then
      return refuse(CKR.TEMPLATE_INCOMPLETE, "MODULUS or PUBLIC_EXPONENT missing")
    end
    if generate and not t[CKA.MODULUS_BITS] then
      return refuse(CKR.TEMPLATE_INCOMPLETE, "MODULUS_BITS missing")
    end
    local rv = key_type_ok(t)
    if rv then
      return rv
    end
    local bits = t[CKA.MODULUS_BITS] and ulong(t[CKA.MODULUS_BITS])
    if too_long(t[CKA.MODULUS]) or (bits and bits > max_bits) then
      return refuse(CKR.ATTRIBUTE_VALUE_INVALID, "key too long")
    end
  elseif class == eCK.ULONG(CKO.PRIVATE_KEY) then
    if not generate and not (t[CKA.MODULUS] and t[CKA.PUBLIC_EXPONENT] and t[CKA.PRIVATE_EXPONENT]) then
      return refuse(CKR.TEMPLATE_INCOMPLETE, "MODULUS or PRIVATE_EXPONENT or PUBLIC_EXPONENT missing")
    end
    local rv = key_type_ok(t)
    if rv then
      return rv
    end
    if too_long(t[CKA.MODULUS]) then
      return refuse(CKR.ATTRIBUTE_VALUE_INVALID, "key too long")
    end
  elseif class == eCK.ULONG(CKO.CERTIFICATE) then
    if not t[CKA.VALUE] then
      return refuse(CKR.TEMPLATE_INCOMPLETE, "missing certificate value")
    end
  elseif class ~= eCK.ULONG(CKO.DATA) then
    return refuse(CKR.ATTRIBUTE_VALUE_INVALID, "unspupported object class")
  end
  return CKR.OK
end

return M
