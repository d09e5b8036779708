-- Test double of a connected SCARDHANDLE: records every APDU (as hex) and answers from
-- a script of hex responses, functions (apdu -> response bytes) or {code = n} failures.
local cardutil = require("cardutil")

local M = {}

function M.new(script)
  local h = { sent = {}, script = script or {}, began = 0, ended = 0, events = {} }
  function h:transmit(apdu)
    self.sent[#self.sent + 1] = cardutil.tohex(apdu)
    self.events[#self.events + 1] = "transmit"
    local r = table.remove(self.script, 1)
    if r == nil then
      error("unexpected APDU " .. cardutil.tohex(apdu), 0)
    end
    if type(r) == "function" then
      return r(apdu)
    end
    if type(r) == "table" then
      return nil, r.code
    end
    return cardutil.fromhex(r)
  end
  function h:push(...)
    for _, r in ipairs({ ... }) do
      self.script[#self.script + 1] = r
    end
  end
  function h:begintransaction()
    self.began = self.began + 1
    self.events[#self.events + 1] = "begin"
    return true
  end
  function h:endtransaction()
    self.ended = self.ended + 1
    self.events[#self.events + 1] = "end"
    return true
  end
  function h:status()
    return self.status_result or { state = 6, protocol = 2, atr = "\59", reader = "r" }, self.status_code
  end
  return h
end

-- A CnsSmartcard on a fake handle that answers with the given responses; the card and
-- the handle.
function M.card_with(...)
  local h = M.new({ ... })
  return require("CnsSmartcard").new(h), h
end

return M
