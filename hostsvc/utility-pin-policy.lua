-- utility-pin-policy: the PIN policy checks of utility (the largest run of one
-- character, of one repeated character, the minimum counts of character classes).
-- Failures name the check and its limit, never the PIN.
--
-- Installs its functions into the utility table it is given, with the helpers it
-- shares with utility (logf, tonum).
local floor = math.floor

return function(M, shared)
  local logf, tonum = shared.logf, shared.tonum

  local function limit(m, check)
    local n = tonum(m)
    if n == nil then error(check .. ": the limit must be a number", 3) end
    return n
  end

  function M.check_max_same_char(s, m)
    m = limit(m, "check_max_same_char")
    if m == 0 then return true end
    local counts = {}
    for i = 1, #s do
      local c = s:sub(i, i)
      counts[c] = (counts[c] or 0) + 1
      if counts[c] > m then
        logf("utility.check_max_same_char(): failed, max=%d", m)
        return false
      end
    end
    return true
  end

  function M.check_max_repeat_same_char(s, m)
    m = limit(m, "check_max_repeat_same_char")
    if m == 0 then return true end
    local run = 0
    for i = 1, #s do
      run = (i > 1 and s:sub(i, i) == s:sub(i - 1, i - 1)) and run + 1 or 1
      if run > m then
        logf("utility.check_max_repeat_same_char(): failed, max=%d", m)
        return false
      end
    end
    return true
  end

  -- m: bit 0x80 = the class is allowed, the other bits = its minimum count.
  function M.check_min_values(s, m, pattern)
    m = limit(m, "check_min_values")
    local allowed = floor(m / 128) % 2 == 1
    local minimum = allowed and m - 128 or m
    local _, count = s:gsub(pattern, "")
    local ok
    if allowed then ok = count >= minimum else ok = count == 0 end
    if not ok then logf("utility.check_min_values(%s): failed, limit=0x%02X", pattern, m) end
    return ok
  end

  local classes = {
    check_numeric = "[%d]",
    check_alpha = "[%u%l]",
    check_alpha_upper = "[%u]",
    check_alpha_lower = "[%l]",
    check_alpha_numeric = "[%u%l%d]",
    check_symbols = "[%p%c%s]",
    check_nonascii = "[^%u%l%d%p%c%s]",
  }
  for name, pattern in pairs(classes) do
    M[name] = function(s, m) return M.check_min_values(s, m, pattern) end
  end

  function M.check_ext_policy(pin, max_same_char, max_repeat_same_char, numeric, alpha, symbols, nonascii)
    return M.check_max_same_char(pin, max_same_char)
      and M.check_max_repeat_same_char(pin, max_repeat_same_char)
      and M.check_numeric(pin, numeric)
      and M.check_alpha(pin, alpha)
      and M.check_symbols(pin, symbols)
      and M.check_nonascii(pin, nonascii)
  end
end
