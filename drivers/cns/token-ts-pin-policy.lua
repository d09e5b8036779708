-- token-ts-pin-policy: the PIN policy of the InCard/TS token driver: the card's policy
-- file, the checks of a new PIN and the PIN history.
local TS = require("token-ts-class")
local cardutil = require("cardutil")
local utility = require("utility")

local U = cardutil.fromhex
local rep = string.rep
local logline = TS.logline

-- The folder (hex path) of the policy (FFF0) and history (FFF1) files; nil: no policy.
function TS:pin_policy_root()
  return self.p11_info and self.p11_info.root
end

function TS:init_pin_policy(policy)
  self.complexityLevel, self.pinUnchangable, self.pinNotUnlockable, self.pinHistory = 0, false, false, 0
  self.pinRetry, self.info_min_len, self.info_max_len = 3, nil, nil
  if self._mobile_enabled and not self._forcepinpolicy then
    logline("init_pin_policy(): pinpolicy disabled by default on mobile: use iforcepinpolicy=true in config to enable")
    return
  end
  local root = self:pin_policy_root()
  if not root then return end
  if policy == nil then
    local ok, d = pcall(self.read_cached_file, self, U(root .. "FFF0"), 0, -1, true)
    if not ok or d == "" then
      logline("init_pin_policy(): not exists?")
      return
    end
    policy = d
  end
  policy = (policy .. rep("\0", 10)):sub(1, 10)
  self.pin_policy_value = policy
  local minl, maxl, cx, hist, retry = policy:byte(1, 5)
  if minl > 0 then self.info_min_len = minl end
  if maxl > 0 then self.info_max_len = maxl end
  self.pinUnchangable = cx >= 0x80
  self.pinNotUnlockable = math.floor(cx / 64) % 2 == 1
  self.complexityLevel = cx % 64
  self.pinHistory = hist
  self.pinRetry = retry == 0 and 3 or retry
  if self.complexityLevel > 3 then
    local r = policy:byte(6)
    self.maxRepeat, self.maxSame = math.floor(r / 16), r % 16
    self.policyNumeric, self.policyAlpha, self.policySymbols, self.policyNonAscii = policy:byte(7, 10)
  end
end

local function sha1(s)
  local c = md.sha1()
  c:update(s)
  return c:final()
end

-- The PIN lengths the token takes: the policy's where the card has one, else the
-- token information's; never longer than the card's PIN field, which would cut a
-- longer PIN (so it could never verify).
function TS:pin_len_range(info)
  info = info or self.info or {}
  local minl = self.info_min_len or info.ulMinPinLen or 4
  local maxl = self.info_max_len or info.ulMaxPinLen or 8
  return minl, math.min(maxl, self.cns_hcard.PIN_PADDING)
end

function TS:pin_len_ok(pin, info)
  local minl, maxl = self:pin_len_range(info)
  return type(pin) == "string" and #pin >= minl and #pin <= maxl
end

function TS:check_pin_policy(newPin)
  if not self:pin_len_ok(newPin) then return CKR.PIN_LEN_RANGE end
  local lvl = self.complexityLevel or 0
  local digit, upper, lowr, punct = newPin:find("%d") ~= nil, newPin:find("%u") ~= nil,
    newPin:find("%l") ~= nil, newPin:find("%p") ~= nil
  if lvl == 4 then
    if not utility.check_ext_policy(newPin, self.maxSame, self.maxRepeat, self.policyNumeric, self.policyAlpha,
                                    self.policySymbols, self.policyNonAscii) then
      return CKR.PIN_INVALID
    end
  elseif lvl == 3 then
    local n = (digit and 1 or 0) + (upper and 1 or 0) + (lowr and 1 or 0) + (punct and 1 or 0)
    if n < 3 then return CKR.PIN_INVALID end
  elseif lvl == 2 then
    if not (digit and (upper or lowr)) then return CKR.PIN_INVALID end
  elseif lvl == 1 then
    if newPin:find("%D") then return CKR.PIN_INVALID end
  end
  local h = sha1(newPin)
  for _, e in ipairs(self:manage_pin_history()) do
    if e == h then return CKR.PIN_INVALID end
  end
  return CKR.OK
end

--- The PIN history (list of SHA-1 values, newest first); with `entries`, writes it.
function TS:manage_pin_history(entries)
  local root = self:pin_policy_root()
  if not root or (self.pinHistory or 0) == 0 then return {} end
  local hc, path = self.cns_hcard, U(root .. "FFF1")
  if entries == nil then
    local ok, d = pcall(self.read_cached_file, self, path, 0, -1, false)
    local list = {}
    if ok then
      for i = 1, #d - 19, 20 do
        local e = d:sub(i, i + 19)
        if e ~= rep("\0", 20) then list[#list + 1] = e end
      end
    end
    return list
  end
  local data = table.concat(entries)
  data = (data .. rep("\0", self.pinHistory * 20)):sub(1, self.pinHistory * 20)
  local info = hc:select(path, true) or {}
  hc:mupdate_binary(0, data:sub(1, info.size or #data))
  return entries
end

function TS:update_pin_history(old, new)
  if not self:pin_policy_root() or (self.pinHistory or 0) == 0 then return end
  local list = self:manage_pin_history()
  for _, pin in ipairs({ old, new }) do
    local h, seen = sha1(pin), false
    for _, e in ipairs(list) do
      if e == h then seen = true end
    end
    if not seen then table.insert(list, 1, h) end
  end
  pcall(self.manage_pin_history, self, list)
end

return TS
