-- token-ts-write-ds: writing the DS (signature) application of the InCard/TS token
-- driver: slot certificates, key generation into a slot and the slots' state bytes.
-- Slot i is numbered 0x10 + i in file identifiers and key references alike.
local TS = require("token-ts-class")
local cardutil = require("cardutil")
local CnsSmartcard = require("CnsSmartcard")
local objects = require("token-cns-objects")

local U = cardutil.fromhex
local char, format = string.char, string.format
local logline = TS.logline

local TRUE, FALSE = eCK.BBOOL(true), eCK.BBOOL(false)
local PIN_AC = 0x10

--- Writes the three state bytes of every slot at offset 3 of the DS main file.
function TS:update_ds_index()
  local ds, hc = self.ds_info, self.cns_hcard
  local out = {}
  for i = 0, ds.DS_MAX_INDEX do
    local s = ds.slots[i]
    out[#out + 1] = char(s.priv and 1 or 0, s.pub and 1 or 0, s.cert and 1 or 0)
  end
  hc:select(U(ds.path_root .. ds.ds_index))
  hc:update_binary(3, table.concat(out))
end

local function slot_hex(i)
  return format("%02X", 0x10 + i)
end

function TS:ds_cert_path(i)
  return self.ds_info.path_root .. "90" .. slot_hex(i)
end

function TS:ds_pub_path(i)
  return self.ds_info.ds_sig_path .. "80" .. slot_hex(i)
end

function TS:create_ds_certificate(template, slot)
  if self.userType ~= CKU.USER then return CKR.USER_NOT_LOGGED_IN end
  if slot < 0 then
    logline("create_object_certificate(): no DS slots available")
    return CKR.DEVICE_MEMORY
  end
  local ds, hc = self.ds_info, self.cns_hcard
  local value = template[CKA.VALUE]
  local stored = self:stored_certificate_form(value)
  local fid = U("90" .. slot_hex(slot))
  hc:select(U(ds.path_root))
  local ok, info = pcall(hc.select, hc, fid, true, true)
  local ac = ok and info and info.ac or ""
  if not (ok and #ac >= 6 and ac:byte(6) == 0xFF and (info.size or 0) >= #stored) then
    hc:select(U(ds.path_root))
    local created, err = pcall(self.create_file, self, { fid = fid, filetype = CnsSmartcard.fileTypes.Binary,
      size = #stored, aac = { read = 0, update = PIN_AC, delete = PIN_AC } }, false)
    local sw = not created and cardutil.sw_bytes_of_error(err)
    if not created and sw ~= "\105\130" and sw ~= "\106\137" then error(err, 0) end
    hc:select(U(ds.path_root))
    hc:select(fid, false, true)
  end
  hc:mupdate_binary(0, stored)
  ds.slots[slot].cert = true
  self:update_ds_index()
  local c = objects.GetDSCertTemplate(TS.get_certificate, slot)
  c.path, c.num = self:ds_cert_path(slot), slot
  return CKR.OK, self.add_object(self, c)
end

--- Destroys a DS object: the certificate's file goes, every kind's state byte clears.
function TS:destroy_ds_object(obj)
  local ds, hc = self.ds_info, self.cns_hcard
  local class, slot = TS.class_of(obj), obj.num
  local s = ds and slot and ds.slots[slot]
  if not s then return CKR.FUNCTION_FAILED end
  if class == CKO.CERTIFICATE then
    pcall(function()
      hc:select(U(ds.path_root))
      hc:delete_file(U("90" .. slot_hex(slot)), true)
    end)
    s.cert = false
  elseif class == CKO.PUBLIC_KEY then
    s.pub = false
  elseif class == CKO.PRIVATE_KEY then
    s.priv = false
  else
    return CKR.FUNCTION_FAILED
  end
  self:update_ds_index()
  return CKR.OK
end

--- Generates the key pair of DS slot `slot`; (rv, hpub, hpriv).
function TS:generate_ds_key(slot, bits, limit)
  if slot < 0 then return CKR.DEVICE_MEMORY end
  local ds, hc = self.ds_info, self.cns_hcard
  local kid = 0x10 + slot
  local pubpath = U(self:ds_pub_path(slot))
  local probe = { [CKA.ALWAYS_AUTHENTICATE] = ds.alw_verify_pin and TRUE or FALSE, path = ds.ds_sig_path }
  local rv, pin = self:check_ask_ds_pin(probe)
  if rv ~= CKR.OK then return rv end
  local enc, mac = self:ds_keys()
  hc.is_incard = true
  local pin_refused = false
  local m, e
  rv, m, e = self:generate_until_long(limit, "DS ", function()
    if pin then
      hc:select(U(ds.ds_sig_path))
      if hc:verify_pin_ds(pin, enc, mac) ~= 0 then
        pin_refused = true
        return nil
      end
    end
    hc:select(U(ds.ds_sig_path))
    hc:generate_key_pair(kid, pubpath:sub(-2), 0)
    return self:read_generated_key(pubpath, bits)
  end)
  if pin_refused then logline("generate_key_pair(): the contextual DS PIN was refused") end
  if rv ~= CKR.OK then return rv end
  local s = ds.slots[slot]
  s.priv, s.pub = true, true
  self:update_ds_index()
  local k = objects.GetDSPrivKeyTemplate(TS.get_public_key, slot)
  k.path, k.kid, k.pso_dec, k.num, k.key_bits = ds.ds_sig_path, slot_hex(slot), false, slot, bits
  k.related_public_key = self:ds_pub_path(slot)
  k[CKA.ALWAYS_AUTHENTICATE] = probe[CKA.ALWAYS_AUTHENTICATE]
  local p = objects.GetDSPubKeyTemplate(TS.get_public_key, slot)
  p.path, p.num, p.key_bits = self:ds_pub_path(slot), slot, bits
  for _, o in ipairs({ k, p }) do
    o[CKA.MODULUS], o[CKA.PUBLIC_EXPONENT] = m, e
  end
  p[CKA.MODULUS_BITS] = eCK.ULONG(bits)
  local hpriv = self.add_object(self, k)
  local hpub = self.add_object(self, p)
  return CKR.OK, hpub, hpriv
end

return TS
