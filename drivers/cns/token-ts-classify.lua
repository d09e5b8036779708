-- token-ts-classify: which file system of the InCard/TS card a template (of an object
-- to create or generate) names: the CNS key, the personal-data file, a DS slot or a
-- DSX container; everything else goes to the full-PKCS#11 file system.
local TS = require("token-ts-class")
local der = require("der")

--- A CK_ULONG attribute of a template as a number (nil when absent).
function TS.ulong_of(v)
  if type(v) ~= "string" or v == "" then return nil end
  local n = 0
  for i = math.min(#v, 4), 1, -1 do
    n = n * 256 + v:byte(i)
  end
  return n
end

local function class_of(template)
  return TS.ulong_of(template[CKA.CLASS])
end
TS.class_of = class_of

local function starts(v, prefix)
  return type(v) == "string" and v:sub(1, #prefix) == prefix
end

function TS:is_cns(template)
  return self.cns_info ~= nil and class_of(template) ~= CKO.DATA
    and (template[CKA.ID] == "CNS0" or template[CKA.LABEL] == "CNS0")
end

function TS:is_pdata(template)
  return self.cns_info ~= nil and class_of(template) == CKO.DATA
    and (template[CKA.LABEL] == "PDATA" or template[CKA.APPLICATION] == "PDATA")
end

function TS:is_dsx(template)
  return self.vexon_product_name ~= nil and self.ds_info ~= nil
    and (starts(template[CKA.ID], "DX#") or starts(template[CKA.LABEL], "DX#"))
end

-- Slot kinds: the state byte of a DS slot each class occupies.
local SLOT_KIND = { [CKO.CERTIFICATE] = "cert", [CKO.PUBLIC_KEY] = "pub", [CKO.PRIVATE_KEY] = "priv" }

--- (is DS, slot): the DS slot a template names ("DS" + number), or a free one for "DS";
--- slot -1 when the named slot does not exist, is of the other size, or is taken
--- (with `check_availability`), or when no slot is free.
function TS:is_ds(template, modulus_bits, check_availability)
  local ds = self.ds_info
  if not ds then return false end
  local name = template[CKA.ID]
  if not starts(name, "DS") then name = template[CKA.LABEL] end
  if not starts(name, "DS") then return false end
  local rest = name:sub(3)
  if rest ~= "" and not rest:find("^%d+$") then return false end
  local class = class_of(template)
  local kind = SLOT_KIND[class]
  if modulus_bits == nil and class == CKO.CERTIFICATE and type(template[CKA.VALUE]) == "string" then
    local ok, cert = pcall(der.parse_x509cer, template[CKA.VALUE])
    if ok and cert and cert.modulus then modulus_bits = 8 * #cert.modulus end
  end
  local big = (modulus_bits or 1024) > 1024
  local first, last = 0, ds.n1024 - 1
  if big then first, last = ds.n1024, ds.DS_MAX_INDEX end
  local function taken(i)
    return kind ~= nil and ds.slots[i] and ds.slots[i][kind]
  end
  if rest == "" then
    for i = first, last do
      if not taken(i) then return true, i end
    end
    return true, -1
  end
  local slot = tonumber(rest)
  if slot > ds.DS_MAX_INDEX or slot < first or slot > last then return true, -1 end
  if check_availability and taken(slot) then return true, -1 end
  return true, slot
end

return TS
