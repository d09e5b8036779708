-- test-global: a diagnostic slot driver with no slots. It notes the global names at
-- initialisation and reports, at finalisation, every global that appeared since
-- (a script that forgot a `local`).
local pairs, table_concat, table_sort, tostring = pairs, table.concat, table.sort, tostring

local M = { type = "test-global", oldG = {}, newG = {} }

local function names()
  local list = {}
  for k in pairs(_G) do list[#list + 1] = tostring(k) end
  table_sort(list)
  return list
end

function M:initialize()
  self.oldG = names()
  self.newG = {}
  return CKR.OK
end

function M:finalize()
  local old = {}
  for _, n in pairs(self.oldG) do old[n] = true end
  self.newG = {}
  for _, n in pairs(names()) do
    if not old[n] then self.newG[#self.newG + 1] = n end
  end
  log.output("_G:", table_concat(self.newG, " "))
  if #self.newG > 0 then return CKR.GENERAL_ERROR end
  return CKR.OK
end

return M
