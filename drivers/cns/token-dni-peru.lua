-- Token driver of the Peruvian identity card: the signature certificate with its key
-- pair and two CA certificates of the PKI applet, read and sign only. The applet is
-- selected again before the first command of every card transaction.
local cardutil = require("cardutil")
local DniSmartcard = require("DniSmartcard")
local objects = require("token-cns-objects")
local small = require("token-small")
local der = require("der")
local zlib = require("zlib")

local U = cardutil.fromhex
local logline = require("CnsSmartcardCommon").logline
local TRUE, FALSE = eCK.BBOOL(true), eCK.BBOOL(false)

local DNI = small.class("dni_peru", "dni_hcard")
DNI.log_prefix = "token-dni-peru"

local M = { name = DNI.name, mt = DNI, class = DNI }

function M.new(fields) return setmetatable(fields or {}, DNI) end

local APPLET = U("00A4040010A0000000770100700A1000F100000100")
local DF = "3F005015"
local CERTS = { { fid = "3402", id = "\2" }, { fid = "3407", id = "\85" }, { fid = "3408", id = "\86" } }

function DNI:initialize()
  local hc = DniSmartcard.new(self.hcard)
  hc.on_transmit = function(card)
    if self._applet_selected then return end
    self._applet_selected = true
    logline("(re)selecting PKI applet...")
    card.card:transmit(APPLET)
  end
  hc.on_begin_transaction = function() self._applet_selected = false end
  self.dni_hcard = hc
  self.cfg = { xproc = "false" }  -- no change flag: nothing is cached
  self.mechanisms = small.mechanisms({ CKM.RSA_PKCS }, 1024, 2048, CKF.HW + CKF.SIGN)
  return CKR.OK
end

function DNI:build_info()
  local info = small.base_info { label = "OT AWP", ulMinPinLen = 1, ulMaxPinLen = 8,
                                 ulTotalPublicMemory = CK.UNAVAILABLE_INFORMATION,
                                 ulTotalPrivateMemory = CK.UNAVAILABLE_INFORMATION }
  local hc = self.dni_hcard
  self.present = {}
  for _, c in ipairs(CERTS) do
    -- a certificate file holds DER or the compressed form
    self.present[c.fid] = pcall(function()
      hc:select(U(DF .. c.fid))
      local b = hc:read_binary(0, 1)
      if b ~= "\48" and b ~= "\90" then error("no certificate", 0) end
    end)
  end
  return info
end

-- The common name of a DER Name: each RDN a SET of one SEQUENCE of two elements.
local function common_name(name)
  local top = der.parse(name, true)
  assert(#top == 1 and top[1].tag == der.SEQUENCE, "X500 distinguished name parse error")
  local cn = ""
  for _, rdn in ipairs(der.parse(top[1].value, true)) do
    local set = der.parse(rdn.value, true)
    assert(rdn.tag == der.SET and #set == 1 and set[1].tag == der.SEQUENCE, "X500 distinguished name parse error")
    local pair = der.parse(set[1].value, true)
    assert(#pair == 2, "X500 distinguished name parse error")
    if pair[1].value == "\85\4\3" then cn = pair[2].value end
  end
  return cn
end

function DNI:get_certificate(obj)
  if obj.populated then return CKR.OK end
  local hc = self.dni_hcard
  local ok, raw = pcall(hc.read_x509_certificate, hc, U(obj.path))
  if not ok then return CKR.FUNCTION_FAILED end
  if not pcall(der.parse_x509cer, raw) then
    raw = zlib.decompress(raw:sub(5)) or raw
  end
  if not small.set_certificate(obj, raw) then return CKR.FUNCTION_FAILED end
  local cert = der.parse_x509cer(raw)
  obj.modulus, obj.exponent = cert.modulus, cert.pubexp
  local nok, cn = pcall(common_name, cert.subject)
  obj[CKA.LABEL] = nok and cn or ""
  if not nok then logline("get_certificate(): " .. tostring(cn)) end
  return CKR.OK
end

function DNI:get_public_key(obj)
  local cert = self.attributes[obj.related_cert_handle]
  local rv = self:get_certificate(cert)
  if rv ~= CKR.OK then return rv end
  small.set_public_key(obj, cert.modulus, cert.exponent)
  obj.key_bits = cert.modulus and 8 * #cert.modulus or nil
  if obj[CKA.CLASS] ~= eCK.ULONG(CKO.PUBLIC_KEY) then obj[CKA.MODULUS_BITS] = nil end
  return CKR.OK
end

function DNI:add_objects()
  local sig
  for _, c in ipairs(CERTS) do
    if self.present[c.fid] then
      local o = objects.GetCNSCertTemplate(DNI.get_certificate)
      o[CKA.ID], o[CKA.LABEL], o.path = c.id, DNI.get_certificate, DF .. c.fid
      o[CKA.ALWAYS_AUTHENTICATE] = TRUE
      local h = self:add_object(o)
      if c.fid == "3402" then sig = h end
    end
  end
  if not sig then return end
  local pub = objects.GetCNSPubKeyTemplate(DNI.get_public_key)
  pub[CKA.ID], pub[CKA.LABEL], pub[CKA.ALWAYS_AUTHENTICATE], pub.path = "\2", "", nil, nil
  pub.related_cert_handle = sig
  self:add_object(pub)
  local k = objects.GetCNSPrivKeyTemplate(DNI.get_public_key)
  k[CKA.ID], k[CKA.LABEL], k[CKA.ALWAYS_AUTHENTICATE] = "\2", "Clave Privada de Firma Digital", nil
  k.kid, k.path, k.pso_dec, k.related_public_key, k.broadcast_sign_message = 2, nil, false, nil, nil
  k[CKA.LOCAL], k[CKA.DECRYPT], k[CKA.SIGN] = TRUE, FALSE, TRUE
  k.related_cert_handle = sig
  self:add_object(k)
end

function DNI:get_attribute_value(hobj, attr, onlysize)
  if attr == -1 then
    DNI.__base_get_attribute_value(self, hobj, attr, onlysize)
    return CKR.ATTRIBUTE_TYPE_INVALID
  end
  return DNI.__base_get_attribute_value(self, hobj, attr, onlysize)
end

function DNI:verify_pin(pin, userType)
  self:get_info()
  if userType == CKU.SO then return CKR.ARGUMENTS_BAD end
  if pin == nil then return CKR.ARGUMENTS_BAD end
  local code = self.dni_hcard:verify_sign_pin(pin)
  if code == 0 and userType ~= CKU.CONTEXT_SPECIFIC then
    self.cached_sign_pin, self.userType = pin, userType
  end
  return small.map_code(code)
end

function DNI:unverify_pin()
  self.cached_sign_pin, self.userType = nil, nil
end

function DNI:change_pin() return CKR.FUNCTION_NOT_SUPPORTED end
DNI.reset_pin = DNI.change_pin
DNI.decrypt_buffer = DNI.change_pin

function DNI:sign_buffer(hKey, pMechanism, pData, allocated_space)
  local obj = self:object(hKey)
  if obj == nil then return CKR.OBJECT_HANDLE_INVALID end
  if not small.is_private_key(obj) then return CKR.KEY_TYPE_INCONSISTENT end
  if not obj.populated then self:get_public_key(obj) end
  local k = obj.key_bits and math.floor(obj.key_bits / 8) or 256
  if allocated_space == nil then return CKR.OK, k end
  local hc = self.dni_hcard
  local ok, sig = pcall(hc.mse_pso, hc, pData, obj.kid)
  if ok then return CKR.OK, sig end
  if hc.last_sw == "\105\130" and self.userType == CKU.USER and self.cached_sign_pin then
    pcall(hc.verify_sign_pin, hc, self.cached_sign_pin)
    ok, sig = pcall(hc.mse_pso, hc, pData, obj.kid)
    if ok then return CKR.OK, sig end
  end
  logline("sign_buffer(): unexpected!")
  return CKR.FUNCTION_FAILED
end

return M
