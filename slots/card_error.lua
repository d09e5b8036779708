-- Card errors, for the slot layer and every card family (cardutil re-exports them).
--
-- A card error is the text "<message> ;sw=<HEX>", raised with level 0 so the text a
-- driver catches is exactly that (no "chunk:line:" prefix). HEX is the status word in
-- upper-case hexadecimal, empty for argument and protocol errors.
local hex = require("hex")
local hexify, unhexify = hex.hexify, hex.unhexify

local M = {}

-- Status word as upper-case hex: 2 bytes, a number (0 to 0xFFFF) or nothing.
local function sw_hex(sw)
  if sw == nil or sw == "" then
    return ""
  end
  if type(sw) == "number" then
    return string.format("%04X", sw)
  end
  return hexify(sw)
end

-- The error text.
function M.error_text(msg, sw)
  return tostring(msg) .. " ;sw=" .. sw_hex(sw)
end

-- Raises the card error.
function M.raise(msg, sw)
  error(M.error_text(msg, sw), 0)
end

-- The status word of a caught error as its bytes ("\105\130" for 6982), or nil when
-- the error is not a card error or carries none.
function M.sw_bytes_of_error(err)
  if type(err) ~= "string" then
    return nil
  end
  local sw = err:match(" ;sw=(%x*)$")
  if sw == nil or sw == "" or #sw % 2 ~= 0 then
    return nil
  end
  return unhexify(sw)
end

-- The message of a caught card error (the whole text for other errors).
function M.message_of(err)
  err = tostring(err)
  return err:match("^(.*) ;sw=%x*$") or err
end

-- Whether a caught error is a card error.
function M.is_card_error(err)
  return type(err) == "string" and err:find(" ;sw=%x*$") ~= nil
end

return M
