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

-- new(sw, msg): the error text "<msg> ;sw=<HEX>" (raise it with error(text, 0)).
CnsSmartcardCommon.CnsSmartcardError = {
  new = function(sw, msg)
    return cardutil.error_text(msg, sw)
  end,
}

return CnsSmartcardCommon
