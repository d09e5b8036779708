-- Card class of Gemalto Classic cards with a PKCS#15 application: ISO 7816-4 commands
-- of the family, and secure messaging after a symmetric device authentication with
-- triple-DES keys diversified from the card master key and the card serial number.
local cardutil = require("cardutil")
local utility = require("utility")

local tohex, fromhex = cardutil.tohex, cardutil.fromhex
local u8, u16, num = cardutil.u8, cardutil.u16, cardutil.num
local raise = cardutil.raise
local byte, char, rep, format = string.byte, string.char, string.rep, string.format

local G = {}
G.__index = G

local CONSTANTS = {
  PIN_PADDING = 16,
  PUK_PADDING = 16,
  PIN_PADDING_CHAR = "\0",
  PUK_PADDING_CHAR = "\0",
  BSO_PIN = 0x81,
  BSO_PUK = 0x82,
  MAX_TRANSMIT_BUFFER_SIZE = 200,
}
for k, v in pairs(CONSTANTS) do G[k] = v end

local SW_OK = "\144\0"
local CLASSIC_AIDS = { fromhex("A0000000180C000001634200"), fromhex("A0000000180E000001634200") }
local P15_AID = fromhex("E828BD080F0147656D20503135")
local SHA256_PREFIX = fromhex("3031300D060960864801650304020105000420")
local IFD_SN = "00000001"

local function logline(...)
  if log and log.output then log.output(...) end
end

function G.new(card)
  local o = { card = card }
  for k, v in pairs(CONSTANTS) do o[k] = v end
  return setmetatable(o, G)
end

function G.handle_error(err)
  logline("GemaltoSmartcard error: " .. tostring(err) .. "\n" .. debug.traceback())
  return err
end

-- A key reference as one byte: a number, a one-byte string or two hex digits; 3 when absent.
local function kid_byte(kid)
  if kid == nil then return u8(3) end
  if type(kid) == "number" then return u8(kid) end
  if #kid == 1 then return kid end
  return fromhex(kid)
end

---------------------------------------------------------------- transport

local function send(self, apdu)
  local resp, code = self.card:transmit(apdu)
  if not resp then
    code = tonumber(code) or 0
    if code < 0 then code = code + 4294967296 end
    raise(format("transmit error: 0x%x", code))
  end
  if #resp < 2 then raise("transmit error: response without status word") end
  return resp:sub(1, -3), resp:sub(-2)
end

--- Header and data as one command; 61xx answers are joined through GET RESPONSE and a
-- 6Cxx to a 5-byte command sends it again with Le xx.
function G:TX(header, data)
  local apdu = header
  if data ~= nil and #data > 0 then apdu = header .. u8(#data) .. data end
  local out, sw = send(self, apdu)
  if byte(sw, 1) == 0x6C and #apdu == 5 then
    out, sw = send(self, apdu:sub(1, 4) .. sw:sub(2, 2))
  end
  local collected = { out }
  while byte(sw, 1) == 0x61 do
    out, sw = send(self, "\0\192\0\0" .. sw:sub(2, 2))
    collected[#collected + 1] = out
  end
  self.last_sw = sw
  return table.concat(collected), sw
end

--- Data of 255 bytes or more goes as two commands: 220 bytes under CLA | 10, then the rest.
function G:TXchain(header, data)
  if data ~= nil and #data >= 255 then
    local first = char(cardutil.bor(byte(header, 1), 0x10)) .. header:sub(2, 4)
    local _, sw = self:TX(first, data:sub(1, 220))
    if sw ~= SW_OK then return "", sw end
    data = data:sub(221)
    if #data > 255 then raise("TXchain: data too long") end
  end
  return self:TX(header, data)
end

--- A complete command sent plain.
function G:transmit(apdu)
  if #apdu <= 5 then return self:TX(apdu) end
  return self:TX(apdu:sub(1, 4), apdu:sub(6))
end

---------------------------------------------------------------- secure messaging

local function pad2(data)
  data = data .. "\128"
  return data .. rep("\0", (8 - #data % 8) % 8)
end

-- Removes method-2 padding: the 80 that starts it sits in the last eight bytes.
local function unpad2(data)
  for i = #data, math.max(1, #data - 7), -1 do
    local b = byte(data, i)
    if b == 0x80 then return data:sub(1, i - 1) end
    if b ~= 0 then break end
  end
  raise("sm_transmit error: bad padding")
end

local function k3(k16) return k16 .. k16:sub(1, 8) end

local function mac(key, data) return sm.des3_mac(key, pad2(data)) end

local function ber_len(n)
  if n < 0x80 then return u8(n) end
  return "\130" .. u16(n)
end

-- The last 3 bytes of the counter count; the first 5 never change.
function G.ssc_increment(ssc)
  local n = (num(ssc:sub(6, 8)) + 1) % 0x1000000
  return ssc:sub(1, 5) .. char(math.floor(n / 65536), math.floor(n / 256) % 256, n % 256)
end

--- Per-card authentication keys (KENC, KMAC) from the master key halves and the CSN.
function G.diversify(k1, k2, csn)
  local mk, mkinv = k1 .. k2 .. k1, k2 .. k1 .. k2
  local rcsn = csn:reverse()
  local enc = sm.des3_enc(mk, csn, true) .. sm.des3_enc(mkinv, csn, true)
  local m = sm.des3_enc(mk, rcsn, true) .. sm.des3_enc(mkinv, rcsn, true)
  return k3(enc), k3(m)
end

--- Session keys from the exchanged key halves.
local function sha1(s)
  local c = md.sha1()
  c:update(s)
  return c:final()
end

function G.session_keys(k)
  return k3(sha1(k .. "\0\0\0\1"):sub(1, 16)), k3(sha1(k .. "\0\0\0\2"):sub(1, 16))
end

-- Parses the objects of a protected answer into the plain data and status word; raises
-- when the answer is not one this channel sent.
local function unwrap(self, resp, sw)
  local pos, data, status, macin = 1, {}, nil, {}
  while pos <= #resp do
    local tag = byte(resp, pos)
    local n, hdr = byte(resp, pos + 1), 2
    if n == nil then raise("sm_transmit error: truncated answer", sw) end
    if n == 0x81 then n, hdr = byte(resp, pos + 2), 3
    elseif n == 0x82 then n, hdr = num(resp:sub(pos + 2, pos + 3)), 4 end
    if n == nil or pos + hdr + n - 1 > #resp then raise("sm_transmit error: truncated answer", sw) end
    local whole, value = resp:sub(pos, pos + hdr + n - 1), resp:sub(pos + hdr, pos + hdr + n - 1)
    pos = pos + hdr + n
    if tag == 0x87 then
      if byte(value, 1) ~= 1 or (#value - 1) % 8 ~= 0 or #value < 9 then
        raise("sm_transmit error: bad DO87", sw)
      end
      data[#data + 1] = unpad2(sm.des3_dec(self.KskEnc, value:sub(2), true))
      macin[#macin + 1] = whole
    elseif tag == 0x81 then
      data[#data + 1] = value
      macin[#macin + 1] = whole
    elseif tag == 0x99 then
      if n ~= 2 then raise("sm_transmit error: bad DO99", sw) end
      status = value
      macin[#macin + 1] = whole
    elseif tag == 0x8E then
      if n ~= 8 then raise("sm_transmit error: bad DO8E", sw) end
      self.ssc = G.ssc_increment(self.ssc)
      if mac(self.KskSig, self.ssc .. table.concat(macin)) ~= value then
        self._performed_mutual_auth = false
        raise("sm_transmit error: response MAC mismatch", status or sw)
      end
      return table.concat(data), status or sw
    else
      logline("GemaltoSmartcard sm_transmit(): unknown TAG:", format("%02X", tag))
    end
  end
  self._performed_mutual_auth = false
  raise("sm_transmit error: answer without MAC", sw)
end

--- A command, protected when use_sm is true: data, status word and whether the answer's
-- MAC was present and good. An answer that is only a status word is believed only when
-- it reports an error: a bare 9000 could come from anyone between host and card.
function G:sm_transmit(apdu, use_sm)
  if not use_sm then return self:transmit(apdu) end
  self:auto_perform_mutual_authenticate()
  local cla = char(cardutil.bor(cardutil.band(byte(apdu, 1), 0xF0), 0x0C))
  local header = cla .. apdu:sub(2, 4)
  self.ssc = G.ssc_increment(self.ssc)
  local dobj
  if #apdu == 5 and byte(apdu, 5) ~= 0 then
    dobj = "\151\1" .. apdu:sub(5, 5)
  else
    local crypt = "\1" .. sm.des3_enc(self.KskEnc, apdu:sub(6))
    dobj = "\135" .. ber_len(#crypt) .. crypt
  end
  local m = mac(self.KskSig, self.ssc .. header .. "\128\0\0\0" .. dobj)
  local resp, sw = self:TXchain(header, dobj .. "\142\8" .. m)
  if #resp == 0 then
    self.last_sw = sw
    if sw == SW_OK then
      self._performed_mutual_auth = false
      raise("sm_transmit error: unprotected success answer", sw)
    end
    return "", sw, false
  end
  local data, status = unwrap(self, resp, sw)
  self.last_sw = status
  return data, status, true
end

---------------------------------------------------------------- files

--- File control information of a select answer (62 or 6F template).
function G.parse_fci(data)
  if data == nil or #data < 2 then return nil end
  local t = byte(data, 1)
  if t ~= 0x62 and t ~= 0x6F then return nil end
  local fci, pos = {}, 1
  local function len_at(p)
    local n = byte(data, p)
    if n == 0x81 then return byte(data, p + 1), 2 end
    if n == 0x82 then return num(data:sub(p + 1, p + 2)), 3 end
    return n, 1
  end
  local n, l = len_at(2)
  local body = data:sub(2 + l, 1 + l + n)
  pos = 1
  while pos < #body do
    local tag = byte(body, pos)
    local tl = 1
    if tag == 0x7F then tag, tl = 0x7F00 + byte(body, pos + 1), 2 end
    local vn, vl = (function()
      local b = byte(body, pos + tl)
      if b == 0x81 then return byte(body, pos + tl + 1), 2 end
      if b == 0x82 then return num(body:sub(pos + tl + 1, pos + tl + 2)), 3 end
      return b, 1
    end)()
    if vn == nil then break end
    local v = body:sub(pos + tl + vl, pos + tl + vl + vn - 1)
    if tag == 0x80 or tag == 0x81 then fci.size = num(v:sub(1, 2))
    elseif tag == 0x82 then fci.filetype, fci.options = byte(v, 1), v
    elseif tag == 0x83 then fci.fid, fci.fid_n = v, num(v)
    elseif tag == 0x8C then fci.sc = v end
    pos = pos + tl + vl + vn
  end
  return fci
end

--- Selects a file: a number or two bytes by identifier, longer bytes as a path (from
-- the MF unless relative).
function G:select(path, relative, use_sm)
  local p1 = relative and "\0" or "\8"
  local apdu
  if type(path) == "number" then
    apdu = "\0\164" .. p1 .. "\0\2" .. u16(path)
  elseif path == nil or path == "\63\0" then
    apdu = "\0\164\0\0\2\63\0"
  else
    if #path > 2 and path:sub(1, 2) == "\63\0" then path = path:sub(3) end
    -- two bytes name one file, found from the current DF as a file identifier is
    if #path == 2 then p1 = "\0" end
    apdu = "\0\164" .. p1 .. "\0" .. u8(#path) .. path
  end
  local data, sw = self:sm_transmit(apdu, use_sm)
  if sw ~= SW_OK then raise("select Error", sw) end
  return G.parse_fci(data)
end

function G:read_binary(offset, size, use_sm)
  local data, sw = self:sm_transmit("\0\176" .. u16(offset) .. u8(size), use_sm)
  if sw ~= SW_OK and sw ~= "\98\130" then raise("read_binary Error", sw) end
  return data
end

function G:mread_binary(offset, size, use_sm)
  local out, done = {}, 0
  while done < size do
    local n = math.min(self.MAX_TRANSMIT_BUFFER_SIZE, size - done)
    local piece = self:read_binary(offset + done, n, use_sm)
    if #piece == 0 then break end
    out[#out + 1] = piece
    done = done + #piece
  end
  return table.concat(out)
end

function G:update_binary(offset, data, use_sm)
  local _, sw = self:sm_transmit("\0\214" .. u16(offset) .. u8(#data) .. data, use_sm)
  if sw ~= SW_OK then raise("update_binary Error", sw) end
end

function G:mupdate_binary(offset, data, use_sm)
  local step = 200
  for i = 1, #data, step do
    self:update_binary(offset + i - 1, data:sub(i, i + step - 1), use_sm)
  end
end

function G:get_random(n)
  if n ~= 8 then raise("get_random Error: only 8 bytes") end
  local data, sw = self:TX("\128\132\0\0\8")
  if sw ~= SW_OK or #data ~= 8 then raise("get_random Error", sw) end
  return data
end

---------------------------------------------------------------- applications

function G:select_classic_applet()
  for _, aid in ipairs(CLASSIC_AIDS) do
    local _, sw = self:TX("\0\164\4\0", aid)
    if sw == SW_OK then return true end
  end
  return false
end

--- The classic applet (when the card has one), then the PKCS#15 application.
function G:select_p15()
  self:select_classic_applet()
  local _, sw = self:TX("\0\164\4\0", P15_AID)
  if sw ~= SW_OK then raise("select_p15 Error", sw) end
end

function G:read_serial_number()
  if self.CSN then return self.CSN end
  self:select_p15()
  self:select(1, true)
  local csn = self:read_binary(0, 8)
  if #csn ~= 8 then raise("read_serial_number Error: CSN must be 8 bytes") end
  self.CSN = csn
  return csn
end

---------------------------------------------------------------- device authentication

function G:perform_mutual_authenticate()
  self._performed_mutual_auth = false
  local k1, k2 = self.default_master_key1, self.default_master_key2
  if not k1 or not k2 then raise("perform_mutual_authenticate Error: no master key") end
  self.CSN = nil
  local csn = self:read_serial_number()
  local cplc, sw = self:TX("\0\202\159\127\45")
  if sw ~= SW_OK or #cplc ~= 45 then raise("perform_mutual_authenticate Error: GET DATA", sw) end
  self.ICC_SN = cplc:sub(14, 21)
  local _
  _, sw = self:TX("\0\34\65\164", "\131\1" .. u8(self.default_master_key_number or 1) .. "\149\1\128")
  if sw ~= SW_OK then raise("perform_mutual_authenticate Error: MSE SET", sw) end
  self.CRnd = self:get_random(8)
  self.TRnd, self.Kifd, self.IFD_SN = sm.gen_random(8), sm.gen_random(32), IFD_SN
  self.KENC, self.KMAC = G.diversify(k1, k2, csn)
  local s = self.TRnd .. self.IFD_SN .. self.CRnd .. self.ICC_SN .. self.Kifd
  local s1 = sm.des3_enc(self.KENC, s, true)
  local resp
  resp, sw = self:TX("\128\130\0\0", s1 .. mac(self.KMAC, rep("\0", 8) .. s1))
  if sw ~= SW_OK or #resp ~= 72 then raise("perform_mutual_authenticate Error: MUTUAL AUTHENTICATE", sw) end
  local r, rmac = resp:sub(1, 64), resp:sub(65, 72)
  if mac(self.KMAC, rep("\0", 8) .. r) ~= rmac then
    raise("perform_mutual_authenticate Error: card MAC mismatch")
  end
  local plain = sm.des3_dec(self.KENC, r, true)
  if plain:sub(1, 32) ~= self.CRnd .. self.ICC_SN .. self.TRnd .. self.IFD_SN then
    raise("perform_mutual_authenticate Error: card answer mismatch")
  end
  self.KskEnc, self.KskSig = G.session_keys(utility.xor_string(plain:sub(33, 64), self.Kifd))
  self.ssc = self.CRnd:sub(5, 8) .. self.TRnd:sub(5, 8)
  self._performed_mutual_auth = true
  return true
end

--- Opens the channel unless it is open; keys of an earlier transaction are kept when a
-- protected PIN status check still passes.
function G:auto_perform_mutual_authenticate()
  if self._performed_mutual_auth then
    logline("GemaltoSmartcard auto_perform_mutual_authenticate(): not needed: inside same transaction!")
    return false
  end
  if self.KskEnc then
    self._performed_mutual_auth = true
    local ok, res = pcall(self.verify_pin_main, self, "", false, true, true)
    local sw = self.last_sw or ""
    if ok and (sw == SW_OK or sw == "\105\132" or byte(sw, 1) == 0x63) then return false end
    self._performed_mutual_auth = false
  end
  return self:perform_mutual_authenticate()
end

---------------------------------------------------------------- PINs

local function pin_result(self, sw, what)
  if sw == SW_OK then return 0, "Authentication succeeded" end
  if sw == "\105\131" or sw == "\105\132" then return 2, "Authentication blocked" end
  if byte(sw, 1) == 0x63 then return 1, "Authentication failed" end
  logline("GemaltoSmartcard " .. what .. " Error: sw=" .. tohex(sw))
  raise(what .. " Error", sw)
end

local function ref(bso, backtracking)
  return u8(bso + (backtracking and 0x80 or 0))
end

function G:sm_verify(bso, pin, backtracking, use_sm)
  local _, sw = self:sm_transmit("\0\32\0" .. ref(bso, backtracking) .. u8(#pin) .. pin, use_sm)
  return pin_result(self, sw, "sm_verify")
end

function G:verify(bso, pin, backtracking)
  return self:sm_verify(bso, pin, backtracking, false)
end

function G:sm_change(bso, old, new, backtracking, use_sm)
  local p1 = (old ~= nil and #old > 0) and "\0" or "\1"
  local data = (old or "") .. new
  local _, sw = self:sm_transmit("\0\36" .. p1 .. ref(bso, backtracking) .. u8(#data) .. data, use_sm)
  return pin_result(self, sw, "sm_change")
end

function G:sm_reset_retry_counter(bso, puk, new, backtracking, use_sm)
  local p1 = "\3"
  if puk and #puk > 0 then p1 = (new and #new > 0) and "\0" or "\1" end
  local data = (puk or "") .. (new or "")
  local _, sw = self:sm_transmit("\0\44" .. p1 .. ref(bso, backtracking) .. u8(#data) .. data, use_sm)
  return pin_result(self, sw, "sm_reset_retry_counter")
end

local function pin_params(self, ispuk)
  if ispuk then return self.BSO_PUK, self.PUK_PADDING, self.PUK_PADDING_CHAR end
  return self.BSO_PIN, self.PIN_PADDING, self.PIN_PADDING_CHAR
end

local function padded(pin, len, padchar)
  pin = pin:sub(1, len)
  return pin .. rep(padchar or "\0", len - #pin)
end

function G:verify_pin_main(pin, ispuk, check, use_sm)
  local bso, len, padchar = pin_params(self, ispuk)
  if check then
    local _, sw = self:sm_transmit("\0\32\0" .. u8(bso) .. "\0", use_sm)
    return sw == SW_OK and 0 or -1
  end
  return self:sm_verify(bso, padded(pin, len, padchar), false, use_sm)
end

function G:change_pin_main(old, new, ispuk, use_sm)
  local bso, len, padchar = pin_params(self, ispuk)
  if #new > len then raise("GemaltoSmartcard change_pin_main Error: wrong PIN size") end
  return self:sm_change(bso, padded(old, len, padchar), padded(new, len, padchar), false, use_sm)
end

function G:reset_pin_main(puk, new, use_sm)
  local _, plen, ppad = pin_params(self, true)
  local bso, len, padchar = pin_params(self, false)
  if #new > len then raise("GemaltoSmartcard reset_pin_main Error: wrong PIN size") end
  local r, text = self:verify_pin_main(puk, true, false, use_sm)
  if r ~= 0 then return r, text end
  return self:sm_reset_retry_counter(bso, padded(puk, plen, ppad), padded(new, len, padchar), false, use_sm)
end

-- Tries left from an empty VERIFY: 3 when verified, the low bits of 63Cx, 0 when blocked.
local function tries_of(self, bso)
  local _, sw = self:TX("\0\32\0" .. u8(bso) .. "\0")
  if sw == SW_OK then return 3 end
  if sw == "\105\131" or sw == "\105\132" then return 0 end
  if byte(sw, 1) == 0x63 then return byte(sw, 2) % 16 end
  raise("get_pin_puk_status Error", sw)
end

function G:get_pin_puk_status()
  local pin, puk = tries_of(self, self.BSO_PIN), tries_of(self, self.BSO_PUK)
  return pin, math.max(3, pin), puk, math.max(3, puk)
end

---------------------------------------------------------------- keys

local function expect(sw, what)
  if sw ~= SW_OK then raise(what, sw) end
end

function G:pso_cds(data, kid, pin, use_sm)
  local k = kid_byte(kid)
  local _, sw = self:sm_transmit("\0\34\115\1\0", use_sm)
  expect(sw, "pso_cds error")
  local alg = "\2"
  if #data == #SHA256_PREFIX + 32 and data:sub(1, #SHA256_PREFIX) == SHA256_PREFIX then
    alg, data = "\66", data:sub(#SHA256_PREFIX + 1)
  end
  _, sw = self:sm_transmit("\0\34\65\182\6\128\1" .. alg .. "\132\1" .. k, use_sm)
  expect(sw, "pso_cds error")
  local body = "\144" .. u8(#data) .. data
  _, sw = self:sm_transmit("\0\42\144\160" .. u8(#body) .. body, use_sm)
  expect(sw, "pso_cds error")
  if pin ~= nil then
    if self:verify_pin_main(pin, false, false, use_sm) ~= 0 then raise("pso_cds error: verify_pin_main failed!", self.last_sw) end
  end
  local sig
  sig, sw = self:sm_transmit("\0\42\158\154\0", use_sm)
  expect(sw, "pso_cds error")
  return sig
end

function G:pso_decrypt(data, kid, use_sm)
  local k = kid_byte(kid)
  local _, sw = self:sm_transmit("\0\34\115\1\0", use_sm)
  expect(sw, "pso_decrypt error")
  _, sw = self:sm_transmit("\0\34\65\184\6\128\1\26\132\1" .. k, use_sm)
  expect(sw, "pso_decrypt error")
  local plain
  plain, sw = self:TXchain("\0\42\128\134", "\129" .. data)
  expect(sw, "pso_decrypt error")
  return plain
end

function G:generate_key_pair(kid, use_sm)
  local _, sw = self:sm_transmit("\0\70\2" .. kid_byte(kid) .. "\8\127\73\5\130\3\1\0\1", use_sm)
  expect(sw, "generate_key_pair error")
end

-- The value of tag `want` inside the 7F49 template of a public-key answer.
local function public_part(data, want)
  local n, off = byte(data, 3), 4
  if n == 0x81 then off = 5 elseif n == 0x82 then off = 6 end
  local inner = data:sub(off)
  local tag, l, hdr = byte(inner, 1), byte(inner, 2), 2
  if l == 0x81 then l, hdr = byte(inner, 3), 3 elseif l == 0x82 then l, hdr = num(inner:sub(3, 4)), 4 end
  if data:sub(1, 2) ~= "\127\73" or tag ~= want or l == nil then raise("read_public_key error: bad answer") end
  return inner:sub(hdr + 1, hdr + l)
end

function G:read_public_key(kid, use_sm)
  local k = kid_byte(kid)
  local data, sw = self:sm_transmit("\0\203\0\255\10\182\3\131\1" .. k .. "\127\73\2\129\0", use_sm)
  expect(sw, "read_public_key error")
  local m = public_part(data, 0x81)
  data, sw = self:sm_transmit("\0\203\0\255\10\182\3\131\1" .. k .. "\127\73\2\130\0", use_sm)
  expect(sw, "read_public_key error")
  return m, public_part(data, 0x82)
end

local function fit(v, len)
  if #v > len then return v:sub(#v - len + 1) end
  return rep("\0", len - #v) .. v
end

--- Writes key material into key reference kid: modulus and exponent, and the CRT parts
-- when given. m may be a number (the component length: the modulus is then not written).
function G:import_private_key(kid, m, e, p, q, iq, dp, dq)
  local k = kid_byte(kid)
  local mlen
  if type(m) == "number" then
    mlen = m
  else
    mlen = #m < 256 and 128 or 256
    m = fit(m, mlen)
  end
  local half = mlen / 2
  local function put(crt, tmpl, tag, v)
    local inner = u8(tag) .. "\130" .. u16(#v) .. v
    local body = crt .. tmpl .. "\130" .. u16(#inner) .. inner
    local _, sw = self:sm_transmit("\0\219\0\255\255" .. body, true)
    expect(sw, "import_private_key error")
  end
  local pub_crt, priv_crt = "\182\3\131\1" .. k, "\182\3\132\1" .. k
  if type(m) == "string" then put(pub_crt, "\127\73", 0x81, m) end
  if e ~= nil then
    if #e >= 8 then raise("import_private_key error: exponent too long") end
    put(pub_crt, "\127\73", 0x82, e)
  end
  for _, part in ipairs({ { 0x92, p }, { 0x93, q }, { 0x94, iq }, { 0x95, dp }, { 0x96, dq } }) do
    if part[2] ~= nil then put(priv_crt, "\127\72", part[1], fit(part[2], half)) end
  end
end

---------------------------------------------------------------- transactions

-- Another process may have opened its own channel since the last transaction of this
-- one: the channel is probed again in every new transaction.
function G:begin_transaction()
  self._performed_mutual_auth = false
  self.card:begintransaction()
end

function G:on_end_transaction()
  self._performed_mutual_auth = false
end

function G:end_transaction()
  self._performed_mutual_auth = false
  self.card:endtransaction()
end

function G:valid()
  local ok, st = pcall(self.card.status, self.card)
  if not ok or type(st) ~= "table" then
    logline("GemaltoSmartcard:valid(): status() error")
    return false
  end
  if not st.protocol or not st.atr or st.atr == "" then
    logline("GemaltoSmartcard:valid(): card removed?")
    return false
  end
  return true
end

return G
