-- Card class of the Peruvian identity card's PKI applet: transport with a hook before
-- every command, selection by chains of file ids, reading, certificates (DER or
-- compressed with the CNS preset dictionary), the two PINs and signing.
local cardutil = require("cardutil")
local zlib = require("zlib")
local small = require("token-small")

local u8, u16, num = cardutil.u8, cardutil.u16, cardutil.num

local DniSmartcard = { PIN_PADDING = 8, MAX_TRANSMIT_BUFFER_SIZE = 120 }
DniSmartcard.__index = DniSmartcard

function DniSmartcard.new(card)
  return setmetatable({ card = card, PIN_PADDING = DniSmartcard.PIN_PADDING }, DniSmartcard)
end

function DniSmartcard.DniSmartcardError(msg, sw) return cardutil.error_text(msg, sw) end

DniSmartcard.transmit = small.card_transmit

function DniSmartcard:begin_transaction()
  self.card:begintransaction()
  if self.on_begin_transaction then self.on_begin_transaction(self) end
end

function DniSmartcard:end_transaction() self.card:endtransaction() end

DniSmartcard.valid = small.card_valid("DniSmartcard")

--- Selects a file id (number) or each 2-byte id of a path in turn.
function DniSmartcard:select(path)
  local ids = {}
  if type(path) == "number" then
    ids[1] = u16(path)
  else
    if #path % 2 ~= 0 or #path == 0 then cardutil.raise("invalid selection path") end
    for i = 1, #path, 2 do ids[#ids + 1] = path:sub(i, i + 1) end
  end
  for _, id in ipairs(ids) do
    local resp = self:transmit("\0\164\0\0\2" .. id)
    if resp:sub(-2) ~= "\144\0" then cardutil.raise("select Error", resp:sub(-2)) end
  end
end

function DniSmartcard:read_binary(offset, size)
  local resp = self:transmit("\0\176" .. u16(offset) .. u8(size))
  if resp:sub(-2) ~= "\144\0" then cardutil.raise("read_binary Error", resp:sub(-2)) end
  return resp:sub(1, -3)
end

DniSmartcard.mread_binary = small.card_mread_binary

function DniSmartcard:read_x509_certificate(path, offset)
  offset = offset or 0
  self:select(path)
  local head = self:read_binary(offset, 4)
  local n = #head == 4 and num(head:sub(3, 4)) or 0
  if head:sub(1, 2) == "\90\130" then
    return zlib.decompress(self:mread_binary(offset + 4, n), true)
  elseif head:sub(1, 2) == "\48\130" then
    return head .. self:mread_binary(offset + 4, n)
  end
  cardutil.raise("CnsSmartcard read_x509_certificate Error: bad certificate")
end

function DniSmartcard:verify_pin(ref, pin)
  local value = (pin .. string.rep("\255", self.PIN_PADDING)):sub(1, self.PIN_PADDING)
  local sw = self:transmit("\0\32\0" .. u8(ref) .. u8(#value) .. value):sub(-2)
  if sw == "\144\0" then return 0 end
  if sw:byte(1) == 0x63 and sw:byte(2) >= 0xC0 then return 1 end
  if sw == "\105\131" then return 2 end
  cardutil.raise("verify_pin Error", sw)
end

function DniSmartcard:verify_auth_pin(pin) return self:verify_pin(1, pin) end
function DniSmartcard:verify_sign_pin(pin) return self:verify_pin(4, pin) end

function DniSmartcard:mse_pso(data, kid)
  local resp = self:transmit("\0\34\65\182\6\128\1\17\131\1" .. u8(kid))
  if resp:sub(-2) ~= "\144\0" then cardutil.raise("mse_pso MSE Error", resp:sub(-2)) end
  resp = self:transmit("\0\42\158\154" .. u8(#data) .. data)
  if resp:sub(-2) ~= "\144\0" then cardutil.raise("mse_pso PSO Error", resp:sub(-2)) end
  return resp:sub(1, -3)
end

return DniSmartcard
