-- token-ts-class: the class of the InCard/TS token driver, shared by the modules that
-- give it its methods (token-ts, token-ts-cache, token-ts-ds, token-ts-pin-policy)
-- and the helpers they have in common.
local CnsSmartcard = require("CnsSmartcard")
local CnsSmartcardCommon = require("CnsSmartcardCommon")

local TS = {
  name = "incardts",
  capabilities = { private_attributes_readable = false, always_authenticate_on_cert = true },
  CKO_PIN_POLICY = 0x80001000,
  p11_bso_start_index_1024 = 0x21,
  p11_bso_start_index_2048 = 0x41,
  DS_FS_VERSION_2 = 0x20,
  messages = { OperationOk = 0, OperationFailed = 1, PinIncorrect = 8, PinLocked = 9, PinDeactivated = 10,
               PukIncorrect = 16, PukLocked = 17 },
  read_cache_version_max_size = 128,
}
TS.__index = TS

TS.SW_OK = CnsSmartcardCommon.SW_OK
TS.logline = CnsSmartcardCommon.logline

-- Whether any of the PINs holds the card's padding byte (logged; the card never sees it).
function TS.pin_invalid(...)
  for i = 1, select("#", ...) do
    if CnsSmartcard.holds_pin_padding((select(i, ...))) then
      TS.logline("token-ts: PIN refused: it holds the card's padding byte")
      return true
    end
  end
  return false
end

return TS
