--- PKCS#15 directory files (TokenInfo, AODF, PrKDF/PuKDF, CDF, DODF, UnusedSpace, the
-- key-container file) as plain records, and back. Every field keeps the tag it had on the
-- card (X_tag); elements the codec does not interpret are kept raw in their place, so a
-- parsed file is rebuilt byte for byte. Free-space and free-key bookkeeping works on deep
-- copies of UnusedSpace lists. Stateless.
local der, hex = require("der"), require("hex")
local utility = require("utility")
local byte, char, floor, format = string.byte, string.char, math.floor, string.format
local ipairs, type = ipairs, type

local M = {}

local function trace(...)
  if log and log.output then log.output(...) end
end

---------------------------------------------------------------- integers

--- The unsigned big-endian value of the last four content bytes; nil for nil.
function M.parse_der_integer(v)
  if v == nil then return nil end
  local n = 0
  for i = math.max(1, #v - 3), #v do n = n * 256 + byte(v, i) end
  return n
end

--- The shortest big-endian form, with a 00 in front when its top bit is set; "" for nil.
function M.build_der_integer(n)
  if n == nil then return "" end
  assert(n >= 0 and n == floor(n) and n < 2 ^ 32, "build_der_integer(): bad value")
  local out = {}
  repeat
    table.insert(out, 1, char(n % 256))
    n = floor(n / 256)
  until n == 0
  if byte(out[1]) >= 0x80 then table.insert(out, 1, "\0") end
  return table.concat(out)
end

---------------------------------------------------------------- field schemas
-- A schema is an ordered list of fields {name, tags = {tag, ...} (nil: the next element
-- whatever its tag), default = tag to build under, int = integer field, sub = schema of
-- a constructed field read into a record of its own, flat = sub whose fields go into the
-- parent record}. Parsing walks the elements in order; an element that no remaining
-- field takes is kept raw after the last field taken, so building puts it back there.

-- One or two tags: the schemas below make some forty of these at load.
local function tagset(a, b)
  local s = { [a] = true }
  if b ~= nil then s[b] = true end
  return s
end

local function elements(value)
  return der.parse(value, true)
end

local parse_into

local function store(rec, fd, e)
  if fd.flat then
    rec[fd.name .. "_tag"] = e.tag
    parse_into(elements(e.value), fd.flat, rec)
  elseif fd.sub then
    rec[fd.name .. "_tag"] = e.tag
    rec[fd.name] = parse_into(elements(e.value), fd.sub, {})
  elseif fd.raw then
    rec[fd.name] = { tag = e.tag, value = e.value }
  else
    rec[fd.name .. "_tag"] = e.tag
    rec[fd.name] = fd.int and M.parse_der_integer(e.value) or e.value
    -- cards write integers in forms of their own (80 01 81): kept while the value stays
    if fd.int then rec["_raw_" .. fd.name] = e.value end
  end
end

function parse_into(elems, schema, rec)
  local extra, f, last = {}, 1, 0
  for _, e in ipairs(elems) do
    -- tag 00 is no DER element: the zero fill of the structure starts there
    if e.tag == 0 then break end
    local taken = false
    for j = f, #schema do
      local fd = schema[j]
      -- a positional field (no tags) is never skipped: it takes the next element
      if fd.tags == nil or fd.tags[e.tag] then
        store(rec, fd, e)
        f, last, taken = j + 1, j, true
        break
      end
    end
    if not taken then extra[#extra + 1] = { after = last, der = der.build(e.tag, e.value) } end
  end
  if #extra > 0 then rec["_extra_" .. schema.id] = extra else rec["_extra_" .. schema.id] = nil end
  return rec
end

local build_from

local function build_field(rec, fd)
  if fd.flat then
    local tag = rec[fd.name .. "_tag"] or fd.default
    rec[fd.name .. "_tag"] = tag
    return der.build(tag, build_from(rec, fd.flat))
  end
  local v = rec[fd.name]
  if v == nil then return nil end
  if fd.raw then
    if v.value == nil then return nil end
    return der.build(v.tag, v.value)
  end
  local tag = rec[fd.name .. "_tag"] or fd.default
  rec[fd.name .. "_tag"] = tag
  if fd.sub then return der.build(tag, build_from(v, fd.sub)) end
  if fd.int then
    local raw = rec["_raw_" .. fd.name]
    if raw ~= nil and M.parse_der_integer(raw) == v then return der.build(tag, raw) end
    return der.build(tag, M.build_der_integer(v))
  end
  return der.build(tag, v)
end

function build_from(rec, schema)
  local out, extra = {}, rec["_extra_" .. schema.id] or {}
  local function put_extra(pos)
    for _, x in ipairs(extra) do
      if x.after == pos then out[#out + 1] = x.der end
    end
  end
  put_extra(0)
  for j, fd in ipairs(schema) do
    local b = build_field(rec, fd)
    if b then out[#out + 1] = b end
    put_extra(j)
  end
  return table.concat(out)
end

local function schema(id, fields)
  fields.id = id
  return fields
end

local PATH = schema("path", {
  { name = "efidOrPath", default = der.STRING },
  { name = "index", tags = tagset(0x02), default = 0x02, int = true },
  { name = "length", tags = tagset(0x80, 0x02), default = 0x80, int = true },
})

local COMMON = schema("common", {
  { name = "label", tags = tagset(0x0C), default = 0x0C },
  { name = "flags", tags = tagset(0x03), default = 0x03 },
  { name = "authId", tags = tagset(0x04), default = 0x04 },
  { name = "userConsent", tags = tagset(0x02), default = 0x02, int = true },
  { name = "accessControlRules_der", tags = tagset(0x30), default = 0x30 },
})

local KEY_CLASS = schema("keyclass", {
  { name = "iD", tags = tagset(0x04), default = 0x04 },
  { name = "usage", tags = tagset(0x03), default = 0x03 },
  { name = "native", tags = tagset(0x01), default = 0x01 },
  { name = "accessFlags", tags = tagset(0x03), default = 0x03 },
  { name = "keyReference", tags = tagset(0x02), default = 0x02, int = true },
  { name = "startDate", tags = tagset(0x18), default = 0x18 },
  { name = "endDate", tags = tagset(0x80), default = 0x80 },
  { name = "algReference_der", tags = tagset(0xA1), default = 0xA1 },
})

local KEY_INNER = schema("keyinner", {
  { name = "path", tags = tagset(0x30), default = 0x30, sub = PATH },
  { name = "parameters", tags = tagset(0x30), default = 0x30 },
  { name = "modulusLength", tags = tagset(0x02), default = 0x02, int = true },
})
local KEY_TYPE = schema("keytype", { { name = "inner", default = 0x30, flat = KEY_INNER } })

local CERT_CLASS = schema("certclass", {
  { name = "iD", default = 0x04 },
  { name = "authority", tags = tagset(0x01), default = 0x01 },
})
local CERT_INNER = schema("certinner", {
  { name = "path", tags = tagset(0x30), default = 0x30, sub = PATH },
  { name = "subject", tags = tagset(0x30), default = 0x30 },
  { name = "issuer", tags = tagset(0xA0), default = 0xA0 },
  { name = "serialNumber", tags = tagset(0x02), default = 0x02 },
})
local CERT_TYPE = schema("certtype", { { name = "inner", default = 0x30, flat = CERT_INNER } })

local DATA_CLASS = schema("dataclass", {
  { name = "applicationName", tags = tagset(0x04, 0x0C), default = 0x0C },
  { name = "applicationOID", tags = tagset(0x06), default = 0x06 },
})
local DATA_TYPE = schema("datatype", { { name = "path", tags = tagset(0x30), default = 0x30, sub = PATH } })

local AUTH_CLASS = schema("authclass", { { name = "authId", default = 0x04 } })
local PWD_INNER = schema("pwdinner", {
  { name = "pwdFlags", default = 0x03 },
  { name = "pwdType", default = 0x0A, int = true },
  { name = "minLength", default = 0x02, int = true },
  { name = "storedLength", default = 0x02, int = true },
  { name = "maxLength", tags = tagset(0x02), default = 0x02, int = true },
  { name = "pwdReference", tags = tagset(0x80), default = 0x80, int = true },
  { name = "padChar", tags = tagset(0x04), default = 0x04 },
})
local PWD_TYPE = schema("pwdtype", { { name = "inner", default = 0x30, flat = PWD_INNER } })

-- A directory entry: common attributes, class attributes, an optional [0] sub-class
-- element and the type attributes (whatever their tag).
local function entry_schema(id, class, typ)
  return schema(id, {
    { name = "commonObjectAttributes", default = 0x30, sub = COMMON },
    { name = "classAttributes", default = 0x30, sub = class },
    { name = "subClassAttributes", tags = tagset(0xA0), raw = true },
    { name = "typeAttributes", tags = nil, default = 0xA1, sub = typ },
  })
end

local KEY_ENTRY = entry_schema("keyentry", KEY_CLASS, KEY_TYPE)
local CERT_ENTRY = entry_schema("certentry", CERT_CLASS, CERT_TYPE)
local DATA_ENTRY = entry_schema("dataentry", DATA_CLASS, DATA_TYPE)
local AUTH_ENTRY = entry_schema("authentry", AUTH_CLASS, PWD_TYPE)

local US_ENTRY = schema("us", {
  { name = "path", default = 0x30, sub = PATH },
  { name = "authId", tags = tagset(0x04), default = 0x04 },
  { name = "keyReference", tags = tagset(0x02), default = 0x02, int = true },
})

---------------------------------------------------------------- access rules

-- The rules of an accessControlRules element: {accessMode, securityCondition} pairs.
local function parse_rules(content)
  local rules = {}
  for _, e in ipairs(elements(content)) do
    if e.tag == der.SEQUENCE then
      local inner = elements(e.value)
      local a, s = inner[1], inner[2]
      if a and s and a.tag == der.BIT_STRING and (s.tag == der.SEQUENCE or s.tag == der.STRING or s.tag == der.NULL) then
        rules[#rules + 1] = { accessMode = a.value, accessMode_tag = a.tag,
                              securityCondition = s.value, securityCondition_tag = s.tag }
      end
    end
  end
  return rules
end

-- The rule list, when the driver replaced it, becomes the stored element again.
local function refresh_rules(common)
  if common.accessControlRules ~= nil and common._rules_from ~= common.accessControlRules_der then
    local out = {}
    for _, r in ipairs(common.accessControlRules) do
      out[#out + 1] = der.build(der.SEQUENCE, der.build(r.accessMode_tag or der.BIT_STRING, r.accessMode),
                                der.build(r.securityCondition_tag or der.SEQUENCE, r.securityCondition))
    end
    common.accessControlRules_der = table.concat(out)
  end
  common.accessControlRules_der_tag = common.accessControlRules_tag or common.accessControlRules_der_tag
end

-- The rule list beside the kept bytes of a parsed CommonObjectAttributes.
local function read_rules(common)
  if common.accessControlRules_der ~= nil then
    common.accessControlRules = parse_rules(common.accessControlRules_der)
    common.accessControlRules_tag = common.accessControlRules_der_tag
    common._rules_from = common.accessControlRules_der
  end
end

--- Fills `rec` from the elements of a CommonObjectAttributes.
function M.parseCommonObjectAttributes(elems, rec)
  parse_into(elems, COMMON, rec)
  read_rules(rec)
  return rec
end

---------------------------------------------------------------- directory files

-- The entries of a directory file, up to the zero bytes that fill its tail.
local function entries(data)
  local list = {}
  for _, e in ipairs(der.parse(data or "", true)) do
    if e.tag == 0 then break end
    list[#list + 1] = e
  end
  return list
end

local function parse_entry(e, s)
  local rec = parse_into(elements(e.value), s, { tag = e.tag, _parsed = true })
  if rec.typeAttributes == nil then
    error(format("p15util: directory entry without %s", rec.classAttributes and "type attributes" or "class attributes"))
  end
  if rec.commonObjectAttributes then read_rules(rec.commonObjectAttributes) end
  return rec
end

local function fill(t, k, v)
  if t[k] == nil then t[k] = v end
end

-- Defaults of records made by a driver (parsed records are rebuilt as they were).
local function new_entry_defaults(rec, subclass)
  rec.commonObjectAttributes = rec.commonObjectAttributes or {}
  rec.classAttributes = rec.classAttributes or {}
  rec.typeAttributes = rec.typeAttributes or {}
  if not rec._parsed then
    fill(rec.commonObjectAttributes, "label", "")
    fill(rec.commonObjectAttributes, "flags", "\0\0")
    if rec.subClassAttributes == nil then rec.subClassAttributes = subclass end
  end
end

local function build_entry(rec, s)
  if rec.commonObjectAttributes then refresh_rules(rec.commonObjectAttributes) end
  local tag = rec.tag or der.SEQUENCE
  rec.tag = tag
  return der.build(tag, build_from(rec, s))
end

local function build_list(list, fn)
  local out = {}
  for _, rec in ipairs(list) do out[#out + 1] = fn(rec) end
  return table.concat(out)
end

local function parse_list(data, fn)
  local list = {}
  for i, e in ipairs(entries(data)) do list[i] = fn(e) end
  return list
end

function M.parseUnusedSpace(data)
  return parse_list(data, function(e)
    local rec = parse_into(elements(e.value), US_ENTRY, { _parsed = true })
    rec.path = rec.path or { efidOrPath = "" }
    return rec
  end)
end

function M.buildUnusedSpace(list)
  return build_list(list, function(rec)
    rec.path = rec.path or {}
    fill(rec.path, "efidOrPath", "")
    return der.build(der.SEQUENCE, build_from(rec, US_ENTRY))
  end)
end

--- The key-container file: entry i at position i (read only).
function M.parseKeyContainers(data)
  return parse_list(data, function(e) return parse_entry(e, KEY_ENTRY) end)
end

function M.parseAuthObjects(data)
  return parse_list(data, function(e)
    if e.tag ~= der.SEQUENCE then return { _raw_der = der.build(e.tag, e.value) } end
    return parse_entry(e, AUTH_ENTRY)
  end)
end

function M.buildAuthObjects(list)
  return build_list(list, function(rec)
    if rec._raw_der then return rec._raw_der end
    new_entry_defaults(rec, nil)
    return build_entry(rec, AUTH_ENTRY)
  end)
end

function M.parsePubPrivKD(data)
  local list = parse_list(data, function(e) return parse_entry(e, KEY_ENTRY) end)
  trace("parsePubPrivKD", #list)
  return list
end

function M.buildPubPrivKD(list, defaults)
  defaults = defaults or {}
  return build_list(list, function(rec)
    new_entry_defaults(rec, defaults.subClassAttributes or { tag = 0xA0, value = "" })
    if not rec._parsed then
      fill(rec.classAttributes, "iD", "")
      fill(rec.classAttributes, "usage", "\0\0")
      fill(rec.classAttributes, "accessFlags", "\0\0")
    end
    return build_entry(rec, KEY_ENTRY)
  end)
end

local CERT_SUBCLASS = { tag = 0xA0, value = "\5\0" }

function M.parseCertDF(data)
  return parse_list(data, function(e) return parse_entry(e, CERT_ENTRY) end)
end

function M.buildCertDF(list)
  return build_list(list, function(rec)
    new_entry_defaults(rec, CERT_SUBCLASS)
    if not rec._parsed then fill(rec.classAttributes, "iD", "") end
    return build_entry(rec, CERT_ENTRY)
  end)
end

function M.parsePubPrivDataD(data)
  return parse_list(data, function(e) return parse_entry(e, DATA_ENTRY) end)
end

function M.buildPubPrivDataD(list, defaults)
  defaults = defaults or {}
  return build_list(list, function(rec)
    local had_label = rec.commonObjectAttributes and rec.commonObjectAttributes.label
    new_entry_defaults(rec, defaults.subClassAttributes or CERT_SUBCLASS)
    if not rec._parsed then
      rec.commonObjectAttributes.label = had_label or defaults.label
      fill(rec.classAttributes, "applicationName", defaults.applicationName)
      fill(rec.classAttributes, "applicationOID", defaults.applicationOID)
    end
    return build_entry(rec, DATA_ENTRY)
  end)
end

---------------------------------------------------------------- free space

local function blocks_of(list, file)
  local i = 0
  return function()
    while true do
      i = i + 1
      local r = list[i]
      if r == nil then return nil end
      if r.path and r.path.efidOrPath == file and r.path.length ~= nil then return i, r end
    end
  end
end

--- The largest block of the file and its list index (the last of equal ones); -1, -1.
function M.get_max_free_block(list, file)
  local best, at = -1, -1
  for i, r in blocks_of(list, file) do
    if r.path.length >= best then best, at = r.path.length, i end
  end
  return best, at
end

function M.get_free_space(list, file)
  local n = 0
  for _, r in blocks_of(list, file) do n = n + r.path.length end
  return n
end

--- Best fit: the smallest block of at least `len` bytes (the first of equal ones); -1.
function M.find_free_space(list, file, len)
  local best, at = nil, -1
  for i, r in blocks_of(list, file) do
    if r.path.length >= len and (best == nil or r.path.length < best) then best, at = r.path.length, i end
  end
  return at
end

function M.alloc_space(list, file, len)
  local copy = utility.clone_table(list)
  local i = M.find_free_space(copy, file, len)
  if i < 0 then return nil end
  local r = copy[i]
  local offset = r.path.index or 0
  r.path.index, r.path.length = offset + len, r.path.length - len
  if r.path.length == 0 then table.remove(copy, i) end
  return copy, offset, r.authId
end

function M.release_space(list, file, offset, len, authId)
  local copy = utility.clone_table(list)
  local upper, lower
  for i, r in blocks_of(copy, file) do
    local idx = r.path.index or 0
    if idx == offset + len then upper = i end
    if idx + r.path.length == offset then lower = i end
  end
  if upper then trace("release_space(): upper", upper) end
  if lower then trace("release_space(): lower", lower) end
  if upper and lower then
    local u, l = copy[upper], copy[lower]
    u.path.index, u.path.length = l.path.index or 0, l.path.length + len + u.path.length
    table.remove(copy, lower)
  elseif upper then
    local u = copy[upper]
    u.path.index, u.path.length = offset, u.path.length + len
  elseif lower then
    local l = copy[lower]
    l.path.length = l.path.length + len
  else
    copy[#copy + 1] = { path = { efidOrPath = file, index = offset, length = len }, authId = authId }
  end
  return copy
end

function M.find_free_key(list, wanted)
  for i, r in ipairs(list) do
    for _, k in ipairs(wanted or {}) do
      if r.keyReference ~= nil and r.keyReference == k then return i end
    end
  end
  return nil
end

function M.alloc_key(list, wanted)
  local copy = utility.clone_table(list)
  local i = M.find_free_key(copy, wanted)
  if i == nil then return copy end
  local r = table.remove(copy, i)
  trace("allocated:", r.keyReference, hex.hexify(r.authId or ""))
  return copy, r.keyReference, r.authId
end

function M.release_key(list, keyReference, authId)
  local copy = utility.clone_table(list)
  for _, r in ipairs(copy) do
    if r.keyReference == keyReference then return copy end
  end
  copy[#copy + 1] = { path = { efidOrPath = "" }, keyReference = keyReference, authId = authId }
  return copy
end

---------------------------------------------------------------- bit strings
-- A BIT STRING value is its unused-bits count and the data bytes; named bit n is bit
-- (7 - n % 8) of data byte n // 8, present only within the string's length.

local function bit_set(bits, n)
  if bits == nil or #bits < 1 then return false end
  local unused = byte(bits, 1)
  if n >= 8 * (#bits - 1) - unused then return false end
  local b = byte(bits, 2 + floor(n / 8))
  return floor(b / 2 ^ (7 - n % 8)) % 2 == 1
end

local function bit_length(bits)
  if bits == nil or #bits < 1 then return 0 end
  return math.max(0, 8 * (#bits - 1) - byte(bits, 1))
end

-- A bit string of `nbytes` data bytes and `total` named bits from the booleans.
local function encode_bits(set, total, nbytes)
  local data = {}
  for i = 1, nbytes do data[i] = 0 end
  for n = 0, total - 1 do
    if set[n] then
      local k = 1 + floor(n / 8)
      data[k] = data[k] + 2 ^ (7 - n % 8)
    end
  end
  local out = { char(8 * nbytes - total) }
  for i = 1, nbytes do out[#out + 1] = char(data[i]) end
  return table.concat(out)
end

local TRUE = function() return eCK.BBOOL(true) end
local FALSE = function() return eCK.BBOOL(false) end

function M.is_cktrue(v, default)
  if v == nil and default ~= nil then return default end
  return v == eCK.BBOOL(true)
end

local function decode_named(bits, names, attrs)
  attrs = attrs or {}
  for n, name in ipairs(names) do
    attrs[CKA[name]] = bit_set(bits, n - 1) and TRUE() or FALSE()
  end
  return attrs
end

local function encode_named(attrs, names, defaults, nbytes)
  local set = {}
  for n, name in ipairs(names) do
    set[n - 1] = M.is_cktrue(attrs[CKA[name]], defaults and defaults[name] or false)
  end
  return encode_bits(set, #names, nbytes)
end

local COMMON_BITS = { "PRIVATE", "MODIFIABLE" }
local USAGE_BITS = { "ENCRYPT", "DECRYPT", "SIGN", "SIGN_RECOVER", "WRAP", "UNWRAP", "VERIFY",
                     "VERIFY_RECOVER", "DERIVE", "ALWAYS_AUTHENTICATE" }
local ACCESS_BITS = { "SENSITIVE", "EXTRACTABLE", "ALWAYS_SENSITIVE", "NEVER_EXTRACTABLE", "LOCAL" }

function M.decode_CommonFlags(bits, attrs) return decode_named(bits, COMMON_BITS, attrs) end
function M.encode_CommonFlags(attrs) return encode_named(attrs, COMMON_BITS, { MODIFIABLE = true }, 1) end
function M.decode_KeyUsageFlags(bits, attrs) return decode_named(bits, USAGE_BITS, attrs) end
function M.encode_KeyUsageFlags(attrs) return encode_named(attrs, USAGE_BITS, nil, 2) end
function M.decode_KeyAccessFlags(bits, attrs) return decode_named(bits, ACCESS_BITS, attrs) end
function M.encode_KeyAccessFlags(attrs) return encode_named(attrs, ACCESS_BITS, nil, 1) end

M.pin_flags = { "case_sensitive", "is_local", "change_disabled", "unblock_disabled", "initialized",
                "needs_padding", "unblockingPin", "soPin", "disable_allowed", "integrity_protected",
                "confidentiality_protected", "exchangeRefData" }

--- All twelve PIN flags (false past the end of the string).
function M.decode_PinFlags(bits)
  local rec = {}
  for n, name in ipairs(M.pin_flags) do rec[name] = bit_set(bits, n - 1) end
  return rec
end

--- The flags the string holds; flags past its end stay absent.
function M.decode_PinFlags_new(bits)
  local rec = {}
  for n = 0, math.min(bit_length(bits), #M.pin_flags) - 1 do rec[M.pin_flags[n + 1]] = bit_set(bits, n) end
  return rec
end

function M.encode_PinFlags(rec)
  local set = {}
  for n, name in ipairs(M.pin_flags) do set[n - 1] = rec[name] == true end
  return encode_bits(set, #M.pin_flags, 2)
end
M.encode_PinFlags_new = M.encode_PinFlags

---------------------------------------------------------------- TokenInfo

local TOKENINFO = schema("tokeninfo", {
  { name = "version", default = 0x02 },
  { name = "serialNumber", default = 0x04 },
  { name = "manufacturerID", tags = tagset(0x0C, 0x04), default = 0x04 },
  { name = "label", tags = tagset(0x80), default = 0x80 },
  { name = "tokenflags", tags = tagset(0x03), default = 0x03 },
  { name = "seInfo", tags = tagset(0x30), default = 0x30 },
  { name = "recordInfo", tags = tagset(0xA1, 0x81), default = 0xA1 },
  { name = "supportedAlgorithms", tags = tagset(0xA2, 0x82), default = 0xA2 },
  { name = "issuerId", tags = tagset(0x83), default = 0x83 },
  { name = "holderId", tags = tagset(0x84), default = 0x84 },
  { name = "lastUpdate_der", tags = tagset(0xA5, 0x85), default = 0xA5 },
  { name = "preferredLanguage", tags = tagset(0x13), default = 0x13 },
})

local function printable(s)
  return s:match("^[%w ]*$") ~= nil
end

function M.parse_tokenInfo(data)
  local top = der.parse(data or "", true)
  local ti = {}
  if not top[1] or top[1].tag ~= der.SEQUENCE then return ti end
  local elems = elements(top[1].value)
  if not elems[1] or elems[1].tag ~= der.INTEGER then return ti end
  parse_into(elems, TOKENINFO, ti)
  if ti.lastUpdate_der_tag == 0xA5 then
    local inner = elements(ti.lastUpdate_der)[1]
    ti.lastUpdate = inner and inner.value or ""
  else
    ti.lastUpdate = ti.lastUpdate_der
  end
  ti.lastUpdate_tag = ti.lastUpdate_der_tag
  if ti.serialNumber then
    trace(format("p15util.parse_tokenInfo(): serialNumber(HEX)=%s", hex.hexify(ti.serialNumber)))
    if printable(ti.serialNumber) then
      trace(format("p15util.parse_tokenInfo(): serialNumber(ASCII)='%s'", ti.serialNumber))
    end
  end
  if ti.manufacturerID then trace(format("p15util.parse_tokenInfo(): manufacturerID='%s'", ti.manufacturerID)) end
  if ti.label then trace(format("p15util.parse_tokenInfo(): label='%s'", ti.label)) end
  return ti
end

function M.build_tokenInfo(ti)
  fill(ti, "version", "\1")
  fill(ti, "serialNumber", string.rep("0", 16))
  fill(ti, "tokenflags", "\4\96")
  if ti.lastUpdate ~= nil then
    local tag = ti.lastUpdate_tag or 0xA5
    ti.lastUpdate_tag, ti.lastUpdate_der_tag = tag, tag
    ti.lastUpdate_der = tag == 0xA5 and der.build(der.GENERALIZEDTIME, ti.lastUpdate) or ti.lastUpdate
  end
  return der.build(der.SEQUENCE, build_from(ti, TOKENINFO))
end

--- The bytes padded with zeros to `size`; nil when they do not fit.
function M.pad_to(bytes, size)
  if #bytes > size then return nil end
  return bytes .. string.rep("\0", size - #bytes)
end

return M
