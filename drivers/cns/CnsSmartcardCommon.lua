-- Constants shared by the CNS card class units, and the card-error builder.
local cardutil = require("cardutil")

local CnsSmartcardCommon = {}

-- Chunk size of chunked reads and writes; read at each call, so a driver that lowers
-- it here (and in CnsSmartcard) changes every later read.
CnsSmartcardCommon.MAX_TRANSMIT_BUFFER_SIZE = 120

CnsSmartcardCommon.fileTypes = {
  DF = 0x38,
  Binary = 1,
  RecordFixed = 2,
  RecordTLV = 5,
  RecordCyclic = 6,
}

CnsSmartcardCommon.SW_OK = "\144\0"

CnsSmartcardCommon.logline = cardutil.logline

-- The status word of a response as its bytes: the last two.
function CnsSmartcardCommon.sw_bytes_of_response(resp)
  return resp:sub(-2)
end

-- Raises the card error `what` with the response's status word unless that is 9000.
function CnsSmartcardCommon.expect_ok(resp, what)
  local sw = CnsSmartcardCommon.sw_bytes_of_response(resp)
  if sw ~= CnsSmartcardCommon.SW_OK then
    cardutil.raise(what, sw)
  end
end

-- Lc field: one byte, or 00 and two bytes above 255.
function CnsSmartcardCommon.lc(n)
  if n > 255 then
    return "\0" .. cardutil.u16(n)
  end
  return cardutil.u8(n)
end

-- new(sw, msg): the error text "<msg> ;sw=<HEX>" (raise it with error(text, 0)).
CnsSmartcardCommon.CnsSmartcardError = {
  new = function(sw, msg)
    return cardutil.error_text(msg, sw)
  end,
}

return CnsSmartcardCommon
