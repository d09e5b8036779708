-- Writing side of the Gemalto Classic token driver: object creation, key generation,
-- deletion and attribute changes, keeping the card's PKCS#15 directories consistent.
--
-- Every change is worked out on copies of the held files first; nothing is written
-- unless every rebuilt file still fits its card file. Then allocations are written
-- before the entries that use them, and releases after the entries that stopped using
-- them: a write that fails half way can lose free space, never hand out space or a key
-- reference that a live object still uses.
local cardutil = require("cardutil")
local p15 = require("p15util")
local zlib = require("zlib")

local TRUE, FALSE = eCK.BBOOL(true), eCK.BBOOL(false)
local format = string.format

return function(GC)
  local logline = GC.logline
  local files = GC.files

  -- The held bytes of each directory file, by field name and card file.
  local HELD = {
    US = { "_unused_space_bin", files.US },
    PrivKD = { "_private_keys_bin", files.PrivKD },
    PubKD = { "_public_keys_bin", files.PubKD },
    CDF = { "_certificates_bin", files.CDF },
    DCODF_Priv = { "_private_data_objects_bin", files.DCODF_Priv },
    DCODF_Pub = { "_data_objects_bin", files.DCODF_Pub },
  }
  local FULL = {
    US = "no more space left in unused space file!",
    PubKD = "no more space left in Public KD file!",
    PrivKD = "no more space left in Private KD file!",
    CDF = "no more space left in Certificate Holder Directory file!",
    DCODF_Priv = "no more space left in Private Data Directory file!",
    DCODF_Pub = "no more space left in Public Data Directory file!",
  }
  local PARSE = {
    US = { p15.parseUnusedSpace, p15.buildUnusedSpace },
    PrivKD = { p15.parsePubPrivKD, p15.buildPubPrivKD },
    PubKD = { p15.parsePubPrivKD, p15.buildPubPrivKD },
    CDF = { p15.parseCertDF, p15.buildCertDF },
    DCODF_Priv = { p15.parsePubPrivDataD, p15.buildPubPrivDataD },
    DCODF_Pub = { p15.parsePubPrivDataD, p15.buildPubPrivDataD },
  }

  local function held(self, name) return self._indexes[HELD[name][1]] or "" end

  local function list_of(self, name) return PARSE[name][1](held(self, name)) end

  ---------------------------------------------------------------- a change set

  -- A change set: the rebuilt bytes of each file it touches, checked against the size
  -- of the held file; `fail` is the message of the first file that would grow.
  local Change = {}
  Change.__index = Change

  local function change(self, what) return setmetatable({ token = self, what = what, out = {}, order = {} }, Change) end

  function Change:put(name, list)
    if self.fail then return end
    local size = #held(self.token, name)
    local data = p15.pad_to(PARSE[name][2](list), size)
    if data == nil then
      self.fail = self.what .. FULL[name]
      return
    end
    if self.out[name] == nil then self.order[#self.order + 1] = name end
    self.out[name] = data
  end

  --- Writes the named files of the set in the order given; each held copy is replaced
  -- only after its own write. A file whose write fails part way gets its old bytes back
  -- when the card still takes them.
  function Change:write(names)
    local t = self.token
    for _, name in ipairs(names) do
      local data = self.out[name]
      local old = held(t, name)
      if data ~= nil and data ~= old then
        local ok, err = pcall(t._write_file, t, data, HELD[name][2])
        if not ok then
          local rok, rerr = pcall(t._write_file, t, old, HELD[name][2])
          logline("write of " .. name .. " failed:", tostring(err), rok and "old bytes restored" or tostring(rerr))
          error(err, 0)
        end
        t._indexes[HELD[name][1]] = data
      end
    end
  end

  local function device_memory(self, msg)
    logline(msg)
    return CKR.DEVICE_MEMORY
  end

  ---------------------------------------------------------------- helpers

  local function attr_true(t, a, default) return p15.is_cktrue(t[a], default) end

  local function user_pin_ref(self) return string.char(self.gemalto_hcard.BSO_PIN) end

  function GC:is_ds(template)
    for _, a in ipairs({ CKA.ID, CKA.LABEL }) do
      local v = template[a]
      if type(v) == "string" and (v:sub(1, 2) == "DS" or v:sub(1, 5) == "Firma") then return true end
    end
    return false
  end

  function GC:_get_key_target(ds, bits)
    if bits ~= 1024 and bits ~= 2048 then return nil end
    return self["_keys_" .. bits .. (ds and "_uc" or "")]
  end

  local function copy_attrs(obj, template, skip)
    for a = CKA.CLASS, CKA.ALWAYS_AUTHENTICATE do
      local v = template[a]
      if type(v) == "string" and obj[a] ~= nil and not (skip and skip[a]) then obj[a] = v end
    end
  end

  local function same_key(obj, m, e)
    return obj[CKA.MODULUS] == m and obj[CKA.PUBLIC_EXPONENT] == e
  end

  -- A key object of the other class with this modulus and exponent.
  function GC:_search_related_key_object(class, m, e)
    for h = self.attributes.min_index, self.attributes.max_index do
      local o = self.attributes[h]
      if o and o[CKA.CLASS] == eCK.ULONG(class) then
        if type(o[CKA.MODULUS]) == "function" then o[CKA.MODULUS](self, o) end
        if same_key(o, m, e) then return o end
      end
    end
    return nil
  end

  -- Whether any object other than handle `h` still uses key reference kid.
  function GC:_related_key_exists(h, kid)
    for oh = self.attributes.min_index, self.attributes.max_index do
      local o = self.attributes[oh]
      if oh ~= h and o and o.kid == kid then return true end
    end
    return false
  end

  local function bits_of(m) return 8 * #(m:gsub("^%z+", "")) end

  local function key_entry(self, kind, template, kid, bits, auth_id)
    local private = kind == "PrivKD"
    return {
      commonObjectAttributes = { label = template[CKA.LABEL] or "", flags = private and "\6\192" or "\6\64",
                                 authId = private and auth_id or nil },
      classAttributes = { iD = template[CKA.ID] or "", usage = private and "\2\116" or "\0\139",
                          accessFlags = private and "\4\176" or "\6\64", keyReference = kid },
      typeAttributes = { path = { efidOrPath = "" }, modulusLength = bits },
    }
  end

  ---------------------------------------------------------------- public keys

  function GC:create_object_pubkey(template, keyReference, as_local)
    local what = "create_object_pubkey(): "
    local m, e = template[CKA.MODULUS], template[CKA.PUBLIC_EXPONENT]
    if m == nil or e == nil then return CKR.TEMPLATE_INCOMPLETE end
    local bits = bits_of(m)
    local list = self:_get_key_target(self:is_ds(template), bits)
    if bits ~= 1024 and bits ~= 2048 then return CKR.ATTRIBUTE_VALUE_INVALID end
    if list == nil then return CKR.FUNCTION_FAILED end
    local c = change(self, what)
    local kid, import = keyReference, false
    if kid == nil and self.userType == CKU.USER then
      local priv = self:_search_related_key_object(CKO.PRIVATE_KEY, m, e)
      kid = priv and priv.kid
    end
    if kid == nil then
      local us, ref = p15.alloc_key(list_of(self, "US"), list)
      if ref == nil then return device_memory(self, what .. "no more keys left in unused space file!") end
      kid, import = ref, true
      c:put("US", us)
    end
    local pukdf = list_of(self, "PubKD")
    pukdf[#pukdf + 1] = key_entry(self, "PubKD", template, kid, bits)
    c:put("PubKD", pukdf)
    if c.fail then return device_memory(self, c.fail) end
    if import then self.gemalto_hcard:import_private_key(kid, m, e) end
    c:write({ "US", "PubKD" })
    local o = self:object_of(CKO.PUBLIC_KEY, pukdf[#pukdf], #pukdf, false)
    copy_attrs(o, template)
    o[CKA.MODULUS], o[CKA.PUBLIC_EXPONENT], o[CKA.MODULUS_BITS] = m, e, eCK.ULONG(bits)
    o[CKA.LOCAL] = as_local and TRUE or FALSE
    o.populated = true
    return CKR.OK, self:add_object(o)
  end

  ---------------------------------------------------------------- private keys

  local PRIVATE_PARTS = {}
  for _, n in ipairs({ "PRIVATE_EXPONENT", "PRIME_1", "PRIME_2", "EXPONENT_1", "EXPONENT_2", "COEFFICIENT",
                       "PRIME", "SUBPRIME", "BASE" }) do
    PRIVATE_PARTS[CKA[n]] = true
  end

  -- The private key's entry added to the change set.
  local function add_private_entry(self, c, template, kid, bits, auth_id)
    local prkdf = list_of(self, "PrivKD")
    prkdf[#prkdf + 1] = key_entry(self, "PrivKD", template, kid, bits, auth_id)
    c:put("PrivKD", prkdf)
    return prkdf
  end

  function GC:create_object_privkey(template)
    local what = "create_object_privkey(): "
    if self.userType ~= CKU.USER then return CKR.USER_NOT_LOGGED_IN end
    local need = { "MODULUS", "PUBLIC_EXPONENT", "PRIME_1", "PRIME_2", "EXPONENT_1", "EXPONENT_2", "COEFFICIENT" }
    for _, n in ipairs(need) do
      if template[CKA[n]] == nil then return CKR.TEMPLATE_INCOMPLETE end
    end
    local m, e = template[CKA.MODULUS], template[CKA.PUBLIC_EXPONENT]
    local bits = bits_of(m)
    if bits ~= 1024 and bits ~= 2048 then return CKR.ATTRIBUTE_VALUE_INVALID end
    local list = self:_get_key_target(self:is_ds(template), bits)
    local c = change(self, what)
    local pub = self:_search_related_key_object(CKO.PUBLIC_KEY, m, e)
    local kid, auth_id = pub and pub.kid, user_pin_ref(self)
    if kid == nil then
      local us, ref = p15.alloc_key(list_of(self, "US"), list or {})
      if ref == nil then return device_memory(self, what .. "no more space available for this type of object!") end
      kid = ref
      c:put("US", us)
    end
    local prkdf = add_private_entry(self, c, template, kid, bits, auth_id)
    if c.fail then return device_memory(self, c.fail) end
    self:reverify_login_pin()
    self.gemalto_hcard:import_private_key(kid, m, e, template[CKA.PRIME_1], template[CKA.PRIME_2],
                                          template[CKA.COEFFICIENT], template[CKA.EXPONENT_1], template[CKA.EXPONENT_2])
    c:write({ "US", "PrivKD" })
    local o = self:object_of(CKO.PRIVATE_KEY, prkdf[#prkdf], #prkdf, true)
    copy_attrs(o, template, PRIVATE_PARTS)
    o[CKA.LOCAL] = FALSE
    o[CKA.MODULUS], o[CKA.PUBLIC_EXPONENT] = m, e
    o[CKA.ALWAYS_AUTHENTICATE] = self:is_user_consent_key(kid) and TRUE or FALSE
    o.populated = true
    local h = self:add_object(o)
    if pub == nil then
      local pt = { [CKA.MODULUS] = m, [CKA.PUBLIC_EXPONENT] = e, [CKA.ID] = template[CKA.ID],
                   [CKA.LABEL] = template[CKA.LABEL], [CKA.MODIFIABLE] = template[CKA.MODIFIABLE] }
      local rv = self:create_object_pubkey(pt, kid, false)
      if rv ~= CKR.OK then logline(what .. "public key object not created:", rv) end
    end
    return CKR.OK, h
  end

  ---------------------------------------------------------------- value objects

  -- Allocates `len` bytes in file and adds entry to directory `dir`; the caller writes.
  local function place_value(self, c, us, file, len, dir, entry)
    local after, offset = p15.alloc_space(us, file, len)
    if after == nil then return nil end
    entry.typeAttributes.path.index = offset
    local list = list_of(self, dir)
    list[#list + 1] = entry
    c:put("US", after)
    c:put(dir, list)
    return offset, list, after
  end

  local function write_value(self, file, offset, value)
    self:_write_file(value, file, offset)
  end

  function GC:create_object_certificate(template, us)
    local what = "create_object_certificate(): "
    local value = template[CKA.VALUE]
    if value == nil then return CKR.TEMPLATE_INCOMPLETE end
    local stored = value
    if self.use_cpr_mode then
      local z = zlib.compresscer(value)
      local ok, back = pcall(zlib.decompresscer, z)
      if z ~= value and ok and back == value then stored = z
      else logline(what .. "compression failed!") end
    end
    local c = change(self, what)
    local entry = {
      commonObjectAttributes = { label = template[CKA.LABEL] or "", flags = "\6\64" },
      classAttributes = { iD = template[CKA.ID] or "" },
      typeAttributes = { path = { efidOrPath = self.PUB_VALUES, length = #stored } },
    }
    local offset, list = place_value(self, c, us or list_of(self, "US"), self.PUB_VALUES, #stored, "CDF", entry)
    if offset == nil then return device_memory(self, what .. "no more public space available!") end
    if c.fail then return device_memory(self, c.fail) end
    write_value(self, self.PUB_VALUES, offset, stored)
    c:write({ "US", "CDF" })
    local o = self:object_of(CKO.CERTIFICATE, list[#list], #list, false)
    copy_attrs(o, template)
    o[CKA.VALUE] = value
    for _, a in ipairs({ CKA.SUBJECT, CKA.ISSUER, CKA.SERIAL_NUMBER }) do
      if type(o[a]) == "function" then o[a] = template[a] or "" end
    end
    o.populated = true
    return CKR.OK, self:add_object(o), c
  end

  function GC:create_object_data(template, us)
    local what = "create_object_data(): "
    if self.userType ~= CKU.USER then return CKR.USER_NOT_LOGGED_IN end
    local value = template[CKA.VALUE] or "\0"
    if #value == 0 then value = "\0" end
    local private = template[CKA.PRIVATE] ~= nil and template[CKA.PRIVATE] ~= FALSE
    local file = private and self.PRIV_VALUES or self.PUB_VALUES
    local dir = private and "DCODF_Priv" or "DCODF_Pub"
    local c = change(self, what)
    local entry = {
      commonObjectAttributes = { label = template[CKA.LABEL] or "", flags = private and "\6\192" or "\6\64",
                                 authId = private and user_pin_ref(self) or nil },
      classAttributes = { applicationName = template[CKA.APPLICATION] or "" },
      typeAttributes = { path = { efidOrPath = file, length = #value } },
    }
    local offset, list = place_value(self, c, us or list_of(self, "US"), file, #value, dir, entry)
    if offset == nil then return device_memory(self, what .. "no more space available!") end
    if c.fail then return device_memory(self, c.fail) end
    write_value(self, file, offset, value)
    c:write({ "US", dir })
    local o = self:object_of(CKO.DATA, list[#list], #list, private)
    copy_attrs(o, template)
    o[CKA.VALUE] = value
    o.populated = true
    return CKR.OK, self:add_object(o), c
  end

  ---------------------------------------------------------------- create_object

  function GC:create_object(template)
    self:get_objects()
    local ok, rv, h = pcall(function()
      self:open_channel()
      self:reverify_login_pin()
      local class = template[CKA.CLASS]
      if template[CKA.PRIVATE] == TRUE and self.userType ~= CKU.USER then
        logline("create_object(): not logged in: login required to create private objects")
        return CKR.USER_NOT_LOGGED_IN
      end
      if class == eCK.ULONG(CKO.PUBLIC_KEY) then return self:create_object_pubkey(template, nil, false) end
      if class == eCK.ULONG(CKO.PRIVATE_KEY) then return self:create_object_privkey(template) end
      if class == eCK.ULONG(CKO.CERTIFICATE) then return self:create_object_certificate(template) end
      if class == eCK.ULONG(CKO.DATA) then return self:create_object_data(template) end
      logline("create_object(): unsupported object class:", tostring(class))
      return CKR.ATTRIBUTE_VALUE_INVALID
    end)
    if not ok then
      logline("create_object(): card error:", tostring(rv))
      return CKR.DEVICE_ERROR
    end
    if rv == CKR.OK then self:update_free_mem() end
    return rv, h
  end

  ---------------------------------------------------------------- key generation

  function GC:generate_key_pair(mechanism, pub_t, priv_t)
    if self.userType ~= CKU.USER then return CKR.USER_NOT_LOGGED_IN end
    self:get_objects()
    local pub, priv = {}, {}
    for k, v in pairs(pub_t or {}) do pub[k] = v end
    for k, v in pairs(priv_t or {}) do priv[k] = v end
    if pub[CKA.ID] ~= nil then priv[CKA.ID] = pub[CKA.ID] elseif priv[CKA.ID] ~= nil then pub[CKA.ID] = priv[CKA.ID] end
    pub[CKA.LOCAL], priv[CKA.LOCAL] = TRUE, TRUE
    priv[CKA.SIGN] = priv[CKA.SIGN] or TRUE
    priv[CKA.DECRYPT] = priv[CKA.DECRYPT] or TRUE
    priv[CKA.CLASS], priv[CKA.KEY_TYPE] = eCK.ULONG(CKO.PRIVATE_KEY), eCK.ULONG(CKK.RSA)
    local bits_v = pub[CKA.MODULUS_BITS] or priv[CKA.MODULUS_BITS]
    local bits = bits_v == nil and 1024 or (bits_v == eCK.ULONG(1024) and 1024) or (bits_v == eCK.ULONG(2048) and 2048)
    if not bits then return CKR.ATTRIBUTE_VALUE_INVALID end
    local what = "generate_key_pair(): "
    local list = self:_get_key_target(self:is_ds(pub), bits)
    local us, kid, auth_id = p15.alloc_key(list_of(self, "US"), list or {})
    if kid == nil then return device_memory(self, what .. "no more keys left in unused space file!") end
    local c = change(self, what)
    c:put("US", us)
    local prkdf = add_private_entry(self, c, priv, kid, bits, auth_id or user_pin_ref(self))
    local pukdf = list_of(self, "PubKD")
    pukdf[#pukdf + 1] = key_entry(self, "PubKD", pub, kid, bits)
    c:put("PubKD", pukdf)
    if c.fail then return device_memory(self, c.fail) end
    local ok, m, e = pcall(function()
      self:open_channel()
      self:reverify_login_pin()
      self.gemalto_hcard:generate_key_pair(kid, true)
      return self.gemalto_hcard:read_public_key(kid, true)
    end)
    if not ok then
      logline(what .. "card error:", tostring(m))
      return CKR.DEVICE_ERROR
    end
    local wok, err = pcall(c.write, c, { "US", "PrivKD", "PubKD" })
    if not wok then
      logline(what .. "write error:", tostring(err))
      return CKR.DEVICE_ERROR
    end
    local po = self:object_of(CKO.PRIVATE_KEY, prkdf[#prkdf], #prkdf, true)
    copy_attrs(po, priv, PRIVATE_PARTS)
    po[CKA.MODULUS], po[CKA.PUBLIC_EXPONENT] = m, e
    po[CKA.ALWAYS_AUTHENTICATE] = self:is_user_consent_key(kid) and TRUE or FALSE
    po.populated = true
    local hpriv = self:add_object(po)
    local uo = self:object_of(CKO.PUBLIC_KEY, pukdf[#pukdf], #pukdf, false)
    copy_attrs(uo, pub)
    uo[CKA.MODULUS], uo[CKA.PUBLIC_EXPONENT], uo[CKA.MODULUS_BITS] = m, e, eCK.ULONG(8 * #m)
    uo[CKA.LOCAL], uo.populated = TRUE, true
    local hpub = self:add_object(uo)
    self:update_free_mem()
    return CKR.OK, hpub, hpriv
  end

  ---------------------------------------------------------------- deletion

  local function dir_of(obj)
    local class = obj[CKA.CLASS]
    if class == eCK.ULONG(CKO.CERTIFICATE) then return "CDF" end
    if class == eCK.ULONG(CKO.PUBLIC_KEY) then return "PubKD" end
    if class == eCK.ULONG(CKO.PRIVATE_KEY) then return "PrivKD" end
    if class == eCK.ULONG(CKO.DATA) then return obj.private and "DCODF_Priv" or "DCODF_Pub" end
    return nil
  end

  -- Lowers the entry numbers of the objects of the same directory behind `num`.
  function GC:_renumber_objects(h, dir, num)
    for oh = self.attributes.min_index, self.attributes.max_index do
      local o = self.attributes[oh]
      if oh ~= h and o and dir_of(o) == dir and o.num > num then o.num = o.num - 1 end
    end
  end

  -- The change set of removing object h (nothing written); `us` the free-space list to
  -- start from. Returns the set and the new free-space list.
  local function removal(self, h, obj, us)
    local dir = dir_of(obj)
    local c = change(self, "destroy_object(): ")
    local list = list_of(self, dir)
    if obj.num == nil or obj.num > #list then
      logline("destroy_object(): obj.num invalid:", tostring(obj.num))
      return nil
    end
    table.remove(list, obj.num)
    c:put(dir, list)
    if dir == "PubKD" or dir == "PrivKD" then
      if not self:_related_key_exists(h, obj.kid) then us = p15.release_key(us, obj.kid, user_pin_ref(self)) end
    else
      local auth = obj.private and user_pin_ref(self) or nil
      us = p15.release_space(us, obj.path.efidOrPath, obj.path.index or 0, obj.path.length or 0, auth)
    end
    return c, dir, us
  end

  function GC:destroy_object(h)
    self:get_objects()
    local obj = self:object(h)
    if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
    if obj.private and self.userType ~= CKU.USER then return CKR.USER_NOT_LOGGED_IN end
    if dir_of(obj) == nil then
      logline("destroy_object(): WARNING! Unsupported object class!")
      return CKR.FUNCTION_FAILED
    end
    local ok, rv = pcall(function()
      self:open_channel()
      self:reverify_login_pin()
      local c, dir, us = removal(self, h, obj, list_of(self, "US"))
      if c == nil then return CKR.FUNCTION_FAILED end
      if c.fail then return device_memory(self, c.fail) end
      c:put("US", us)
      if c.fail then
        logline("destroy_object(): CRITICAL WARNING: no more space left in the unused space file. following "
                .. (obj.kid and "KID is lost: " .. tostring(obj.kid) or "Space is lost: " .. cardutil.tohex(obj.path.efidOrPath)
                    .. format(" %d %d", obj.path.index or 0, obj.path.length or 0)))
        c.fail, c.out.US = nil, nil
      end
      -- the entry goes first: a free-space file that then fails to follow only loses space
      c:write({ dir, "US" })
      self.attributes[h] = nil
      self:_renumber_objects(h, dir, obj.num)
      return CKR.OK
    end)
    if not ok then
      logline("destroy_object(): card error:", tostring(rv))
      return CKR.DEVICE_ERROR
    end
    self:update_free_mem()
    return rv
  end

  ---------------------------------------------------------------- attribute changes

  local ACCEPTED = {
    PrivKD = { "ID", "LABEL", "SUBJECT", "START_DATE", "END_DATE", "MODIFIABLE", "DECRYPT", "SIGN" },
    PubKD = { "ID", "LABEL", "SUBJECT", "MODIFIABLE", "START_DATE", "END_DATE" },
    CDF = { "ID", "LABEL", "SUBJECT", "ISSUER", "SERIAL_NUMBER", "MODIFIABLE", "TRUSTED" },
    DCODF_Priv = { "OBJECT_ID", "LABEL", "APPLICATION", "VALUE", "MODIFIABLE" },
  }
  ACCEPTED.DCODF_Pub = ACCEPTED.DCODF_Priv

  local function accepted(dir, template)
    local ok = {}
    for _, n in ipairs(ACCEPTED[dir]) do ok[CKA[n]] = true end
    for a in pairs(template) do
      if not ok[a] then return false end
    end
    return true
  end

  -- A key entry's label or ID changed in place.
  local function set_key_attributes(self, h, obj, dir, template)
    if self.userType ~= CKU.USER then return CKR.USER_NOT_LOGGED_IN end
    local list = list_of(self, dir)
    local entry = list[obj.num or 0]
    if entry == nil then
      logline(format("set_attribute_value_%s(): error: invalid obj.num:", dir == "PrivKD" and "privkey" or "pubkey"),
              tostring(obj.num))
      return CKR.FUNCTION_FAILED
    end
    if template[CKA.LABEL] ~= nil then entry.commonObjectAttributes.label = template[CKA.LABEL] end
    if template[CKA.ID] ~= nil then entry.classAttributes.iD = template[CKA.ID] end
    local c = change(self, "set_attribute_value(): ")
    c:put(dir, list)
    if c.fail then return device_memory(self, c.fail) end
    c:write({ dir })
    for a, v in pairs(template) do obj[a] = v end
    return CKR.OK
  end

  -- A value object changed by removing it and creating it again from its attributes.
  -- The new one is placed before the old one's space is given back, and nothing is
  -- written unless the whole change fits: a refused change leaves the object as it was.
  local function recreate(self, h, obj, dir, template)
    if obj.private and self.userType ~= CKU.USER then return CKR.USER_NOT_LOGGED_IN end
    local t = {}
    for a, v in pairs(obj) do
      if type(a) == "number" and type(v) == "string" then t[a] = v end
    end
    for a, v in pairs(template) do t[a] = v end
    local create = dir == "CDF" and self.create_object_certificate or self.create_object_data
    -- the new object first, on the free space as it is
    local rv, nh = create(self, t)
    if rv ~= CKR.OK then return rv end
    local newobj = self.attributes[nh]
    -- then the old entry and space go
    local c, _, us = removal(self, h, obj, list_of(self, "US"))
    if c == nil then return CKR.FUNCTION_FAILED end
    c:put("US", us)
    if c.fail then
      logline("set_attribute_value(): the old object's space is lost:", c.fail)
      c.fail, c.out.US = nil, nil
    end
    local wok, err = pcall(c.write, c, { dir, "US" })
    if not wok then
      logline("set_attribute_value(): removing the old object failed:", tostring(err))
      return CKR.DEVICE_ERROR
    end
    self.attributes[nh] = nil
    self.attributes.max_index = nh - 1
    self.attributes[h] = newobj
    self:_renumber_objects(h, dir, obj.num)
    newobj.num = #list_of(self, dir)
    return CKR.OK
  end

  function GC:set_attribute_value(h, template)
    self:get_objects()
    local obj = self:object(h)
    if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
    local dir = dir_of(obj)
    if dir == nil then return CKR.ATTRIBUTE_VALUE_INVALID end
    if not accepted(dir, template) then return CKR.ATTRIBUTE_TYPE_INVALID end
    local ok, rv = pcall(function()
      self:open_channel()
      self:reverify_login_pin()
      if not obj.populated then
        for a = CKA.CLASS, CKA.ALWAYS_AUTHENTICATE do
          if type(obj[a]) == "function" then obj[a](self, obj) break end
        end
      end
      if dir == "PrivKD" or dir == "PubKD" then return set_key_attributes(self, h, obj, dir, template) end
      return recreate(self, h, obj, dir, template)
    end)
    if not ok then
      logline("set_attribute_value(): card error:", tostring(rv))
      return CKR.DEVICE_ERROR
    end
    if rv == CKR.OK then self:update_free_mem() end
    return rv
  end
end
