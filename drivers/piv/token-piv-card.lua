-- Card class of PIV cards: the PIV commands, the lazy card transaction and, when the
-- card asks for one, the SCP03 channel (command MAC only) whose static keys are derived
-- per card from the installation's administration key. Card management (writes, key
-- generation and import) authenticates with the card management key (9B) first.
-- Errors are card errors "<message> ;sw=<HEX>".
local cardutil = require("cardutil")
local aes = require("aes")

local tohex, fromhex = cardutil.tohex, cardutil.fromhex
local u16, num = cardutil.u16, cardutil.num
local raise = cardutil.raise
local byte, char, rep, format = string.byte, string.char, string.rep, string.format
local floor = math.floor

local Smartcard = {}
Smartcard.__index = Smartcard

local SW_OK = "\144\0"
local ZERO16 = rep("\0", 16)

Smartcard.select_aid_PIV = fromhex("00A404000BA00000030800001000010000")
Smartcard.Get_Data_Admin_diversify = fromhex("00CB3FFF035C01CF00")
Smartcard.select_aid_GP_Issuer_Security_Domain = fromhex("00A4040007A000000151000000")
local VERIFY_STATUS = fromhex("0020008000")

local function logline(...)
  if log and log.output then log.output(...) end
end
Smartcard.logline = logline

local function sw_of(resp) return resp:sub(-2) end
local function data_of(resp) return resp:sub(1, -3) end

local function expect_ok(resp, what)
  if sw_of(resp) ~= SW_OK then raise(what, sw_of(resp)) end
end

-- The administration keys of the installation; a missing one stays nil (logged when used).
local function setting(name)
  local v = modules and modules.setting and modules.setting(name)
  if type(v) == "string" and v ~= "" then return v end
  return nil
end

function Smartcard.new(card)
  local o = {
    card = card,
    piv_admin_key_prod = setting("piv_admin_key"),
    piv_admin_key_test = setting("piv_admin_key_test"),
    piv_admin_key_des3 = setting("piv_admin_key_des3"),
    _sm_active = false, _in_transaction = false, _soft_transacted = false,
    _external_auth_use_aes = false,
  }
  o.piv_admin_key = o.piv_admin_key_prod
  return setmetatable(o, Smartcard)
end

-- Selects the test administration key (true) or the production key.
function Smartcard:use_test_admin_key(test)
  self.piv_admin_key = test and self.piv_admin_key_test or self.piv_admin_key_prod
end

function Smartcard:valid()
  local ok, st = pcall(self.card.status, self.card)
  return ok and st ~= nil
end

---------------------------------------------------------------- BER-TLV

local function ber_len(n)
  if n < 128 then return char(n) end
  if n < 256 then return "\129" .. char(n) end
  if n < 65536 then return "\130" .. u16(n) end
  return "\132" .. char(floor(n / 16777216) % 256, floor(n / 65536) % 256, floor(n / 256) % 256, n % 256)
end
Smartcard.ber_len = ber_len

function Smartcard.make_tlv_ber(tag, value)
  local t = tag > 255 and u16(tag) or char(tag)
  return t .. ber_len(#value) .. value
end

-- Top-level TLVs by tag (a 7F tag takes its next byte); a later duplicate wins.
-- Malformed data raises.
function Smartcard.parse_tlv_ber(data)
  local t, pos, n = {}, 1, #data
  while pos <= n do
    local tag = byte(data, pos)
    pos = pos + 1
    if tag == 0x7F then
      if pos > n then raise("parse_tlv_ber(): truncated tag") end
      tag = tag * 256 + byte(data, pos)
      pos = pos + 1
    end
    if pos > n then raise("parse_tlv_ber(): truncated length") end
    local len = byte(data, pos)
    pos = pos + 1
    if len > 0x7F then
      local k = len % 16
      if k < 1 or k > 4 or pos + k - 1 > n then raise("parse_tlv_ber(): bad length") end
      len = num(data:sub(pos, pos + k - 1))
      pos = pos + k
    end
    if pos + len - 1 > n then raise("parse_tlv_ber(): value beyond the data") end
    t[tag] = data:sub(pos, pos + len - 1)
    pos = pos + len
  end
  return t
end
local make_tlv, parse_tlv = Smartcard.make_tlv_ber, Smartcard.parse_tlv_ber

---------------------------------------------------------------- transport

local function send(self, apdu)
  local resp, code = self.card:transmit(apdu)
  if not resp then
    code = tonumber(code) or 0
    if code < 0 then code = code + 4294967296 end
    raise(format("transmit error: 0x%x", code))
  end
  if #resp < 2 then raise("transmit error: response without status word") end
  return resp
end

-- The first exchange of a soft-transacted object opens the real transaction; it comes
-- before any wrapping, since its channel check moves the MAC chaining on.
function Smartcard:ensure_transaction()
  if self._soft_transacted then self:real_begin_transaction() end
end

function Smartcard:transmit(apdu)
  self:ensure_transaction()
  return send(self, apdu)
end

-- The SCP03 counter-mode KDF of the static keys: for label n, two CMAC blocks over
-- i || 00 00 00 n || 00 || context || 01 00.
function Smartcard.static_kdf(key, n, context)
  local function block(i)
    return aes.AES_CMAC(key, char(i) .. "\0\0\0" .. char(n) .. "\0" .. context .. "\1\0")
  end
  return block(1) .. block(2)
end

-- SCP03 derivation (label 11 zero bytes || constant, L in bits).
local function scp03_kdf(key, constant, context, bits)
  return aes.KDF(key, rep("\0", 11) .. char(constant), context, bits)
end
Smartcard.scp03_kdf = scp03_kdf

-- The command with its C-MAC: CLA bit 0x04, Lc grown by 8, the first 8 MAC bytes before
-- Le; returns the wrapped command and the full MAC (the next chaining value).
function Smartcard.macAPDU(smac, apdu, chaining)
  local cla = char(floor(byte(apdu, 1) / 8) * 8 + 4 + byte(apdu, 1) % 4)
  local header = cla .. apdu:sub(2, 4)
  local n = #apdu
  local body, le
  if n <= 5 then
    body, le = header .. "\8", apdu:sub(5)
  elseif byte(apdu, 5) == 0 and n > 7 then
    local lc = num(apdu:sub(6, 7))
    body = header .. "\0" .. u16(lc + 8) .. apdu:sub(8, 7 + lc)
    le = apdu:sub(8 + lc)
  else
    local lc = byte(apdu, 5)
    body = header .. char(lc + 8) .. apdu:sub(6, 5 + lc)
    le = apdu:sub(6 + lc)
  end
  local mac = aes.AES_CMAC(smac, chaining .. body)
  return body .. mac:sub(1, 8) .. le, mac
end

function Smartcard:SMTX(apdu)
  self:ensure_transaction()
  local wrapped, mac = Smartcard.macAPDU(self.s_mac, apdu, self.macChaining)
  self.macChaining = mac
  return self:transmit(wrapped)
end

function Smartcard:sm_transmit(apdu, nosm)
  self:ensure_transaction()
  if nosm or not self._sm_active then return self:transmit(apdu) end
  return self:SMTX(apdu)
end

-- Sends the command and follows 61xx with GET RESPONSE (always plain); the joined data
-- and the last status word.
function Smartcard:transmit_collect(apdu, nosm)
  local resp = self:sm_transmit(apdu, nosm)
  local parts = { data_of(resp) }
  while byte(resp, -2) == 0x61 do
    resp = self:transmit("\0\192\0\0" .. resp:sub(-1))
    parts[#parts + 1] = data_of(resp)
  end
  return table.concat(parts), sw_of(resp)
end

---------------------------------------------------------------- transactions

function Smartcard:begin_transaction()
  if self._in_transaction then
    logline("Smartcard:begin_transaction: already transacted!")
  else
    self._soft_transacted = true
  end
end

function Smartcard:real_begin_transaction()
  self._soft_transacted = false
  self.card:begintransaction()
  self._in_transaction = true
  self:verify_sm_valid()
end

function Smartcard:real_end_transaction()
  self._in_transaction = false
  self.card:endtransaction()
end

function Smartcard:end_transaction()
  local was = self._in_transaction
  self._in_transaction, self._soft_transacted = false, false
  if was then self.card:endtransaction() end
end

function Smartcard:on_begin_transaction()
  if not self._in_transaction then self:real_begin_transaction() end
end

function Smartcard:on_end_transaction()
  if self._in_transaction then self:real_end_transaction() end
end

-- Begins or ends a transaction even on a handle with transactions disabled.
local function with_transactions(self, fn)
  local h = self.card
  local disabled = type(h.disabletransactions) == "function"
  if disabled then h:disabletransactions(false) end
  local ok, err = pcall(fn)
  if disabled then h:disabletransactions(true) end
  if not ok then error(err, 0) end
end

function Smartcard:force_begin_transaction()
  with_transactions(self, function() self.card:begintransaction() end)
  self._in_transaction = true
end

function Smartcard:force_end_transaction(disposition)
  with_transactions(self, function() self.card:endtransaction(disposition) end)
  self._in_transaction = false
end

-- With a channel: a lost one (6982/6E00 to VERIFY status) is opened again; without one
-- the PIV application is selected.
function Smartcard:verify_sm_valid()
  if self._sm_active then
    local sw = sw_of(self:SMTX(VERIFY_STATUS))
    if sw == "\105\130" or sw == "\110\0" then
      logline("Smartcard:verify_sm_valid(): secure channel lost, opening it again")
      self._sm_active = false
      self:select_aid()
      self:create_secure_channel()
    end
    return
  end
  self:select_aid()
end

function Smartcard:select_aid()
  expect_ok(send(self, Smartcard.select_aid_PIV), "select_aid(): PIV application not found")
end

---------------------------------------------------------------- secure channel

local function try_channel(self, key, context, host_challenge, card_challenge, card_cryptogram)
  local key_enc = Smartcard.static_kdf(key, 1, context)
  local key_mac = Smartcard.static_kdf(key, 2, context)
  local dek = Smartcard.static_kdf(key, 3, context)
  local ctx = host_challenge .. card_challenge
  local s_enc = scp03_kdf(key_enc, 4, ctx, 256)
  local s_mac = scp03_kdf(key_mac, 6, ctx, 256)
  if scp03_kdf(s_mac, 0, ctx, 64) ~= card_cryptogram then
    logline("create_secure_channel(): CARD_CRYPTOGRAM CHECK FAILED")
    return false
  end
  local host_cryptogram = scp03_kdf(s_mac, 1, ctx, 64)
  local wrapped, mac = Smartcard.macAPDU(s_mac, "\128\130\1\0\8" .. host_cryptogram, ZERO16)
  expect_ok(send(self, wrapped), "create_secure_channel() External Authenticate: error")
  self.macChaining, self.factory_dek, self.s_mac, self.s_enc = mac, dek, s_mac, s_enc
  self._sm_active = true
  return true
end

function Smartcard:create_secure_channel()
  self:ensure_transaction()
  self._sm_active = false
  local host_challenge = sm.gen_random(8)
  local resp = send(self, "\128\80\0\0\8" .. host_challenge .. "\0")
  if sw_of(resp) ~= SW_OK or #resp < 31 then
    raise("create_secure_channel() Initialize Update: error", sw_of(resp))
  end
  local context = resp:sub(1, 8)
  local card_challenge, card_cryptogram = resp:sub(14, 21), resp:sub(22, 29)
  local candidates = { self.piv_admin_key }
  if self.piv_admin_key == self.piv_admin_key_prod then
    candidates[2] = self.piv_admin_key_test
  else
    candidates[2] = self.piv_admin_key_prod
  end
  for _, key in ipairs(candidates) do
    if key and try_channel(self, key, context, host_challenge, card_challenge, card_cryptogram) then
      self.piv_admin_key = key
      logline("create_secure_channel(): VERIFY status", tohex(sw_of(self:SMTX(VERIFY_STATUS))))
      logline("create_secure_channel(): diversification object",
              tohex(sw_of(self:SMTX(Smartcard.Get_Data_Admin_diversify))))
      return true
    end
  end
  if not (self.piv_admin_key_prod or self.piv_admin_key_test) then
    logline("create_secure_channel(): no administration key in the installation settings")
  end
  raise("create_secure_channel() error cheching card cryptogram")
end

-- Card management authentication with the 9B key.
function Smartcard:external_auth()
  if self._external_auth_use_aes then
    if not self.piv_admin_key then raise("external_auth(): no administration key (setting piv_admin_key)") end
    local data, sw = self:transmit_collect(Smartcard.Get_Data_Admin_diversify)
    if sw ~= SW_OK or #data < 10 then raise("external_auth(): diversification object", sw) end
    local mgmt = Smartcard.static_kdf(self.piv_admin_key, 4, data:sub(3, 10))
    local resp = self:sm_transmit(fromhex("0087 0C9B 04 7C028100"))
    expect_ok(resp, "external_auth(): witness request")
    local witness = data_of(resp):sub(5)
    if #witness ~= 16 then raise("external_auth(): bad witness", sw_of(resp)) end
    local answer = sm.aes_enc_block(mgmt, witness)
    expect_ok(self:sm_transmit(fromhex("00870C9B147C128210") .. answer), "external_auth(): refused")
    return true
  end
  local key = self.piv_admin_key_des3
  if not key then raise("external_auth(): no card management key (setting piv_admin_key_des3)") end
  local resp = self:sm_transmit(fromhex("0087039B047C028100"), true)
  expect_ok(resp, "external_auth(): witness request")
  local witness = data_of(resp):sub(5)
  if #witness ~= 8 then raise("external_auth(): bad witness", sw_of(resp)) end
  local answer = sm.des3_enc(key:sub(1, 24), witness, true)
  expect_ok(self:sm_transmit(fromhex("0087039B0C7C0A8208") .. answer, true), "external_auth(): refused")
  return true
end

---------------------------------------------------------------- card data

function Smartcard:get_PIV_Version()
  local resp = self:sm_transmit(fromhex("00CB3FFF045C023FF004"))
  if sw_of(resp) == SW_OK and resp:sub(1, 2) == "\83\2" then
    return byte(resp, 3), byte(resp, 4)
  end
  return nil
end

-- Serial (C0), label (C1) and key-set flag (CF) of object 5FC107, when it holds them.
function Smartcard:get_sn_label_license()
  local data, sw = self:transmit_collect(fromhex("00CB3FFF055C035FC10700"))
  if sw ~= SW_OK then return nil end
  local ok, outer = pcall(parse_tlv, data)
  if not ok or not outer[0x53] then return nil end
  local ok2, t = pcall(parse_tlv, outer[0x53])
  if not ok2 then return nil end
  local flag = t[0xCF] and byte(t[0xCF], 1) or nil
  return t[0xC0], t[0xC1], flag
end

function Smartcard:get_CIN()
  local cin, serial
  local ok, err = pcall(function()
    if sw_of(send(self, Smartcard.select_aid_GP_Issuer_Security_Domain)) ~= SW_OK then return end
    local r = self:transmit(fromhex("80CA004500"))
    if sw_of(r) == SW_OK and #r > 10 then cin = tohex(r:sub(9, -3)) end
    r = self:transmit(fromhex("80CA9F7F00"))
    if sw_of(r) == SW_OK and #r >= 23 then serial = tohex(r:sub(20, 21) .. r:sub(14, 19)) end
  end)
  if not ok then logline("get_CIN():", tostring(err)) end
  self:select_aid()
  return cin, serial
end

-- The container behind path: certificate, certInfo, MSCUID, attribute record; an
-- absent object gives nil.
function Smartcard:get_certificate(path)
  local data, sw = self:transmit_collect("\0\203\63\255\5\92\3" .. path .. "\0")
  if sw == "\106\130" then return nil end
  if sw ~= SW_OK then raise("get_certificate(): GET DATA " .. tohex(path), sw) end
  local ok, outer = pcall(parse_tlv, data)
  local ok2, t = false, nil
  if ok and outer[0x53] then ok2, t = pcall(parse_tlv, outer[0x53]) end
  if ok2 and (t[0x70] or t[0x73]) then
    return t[0x70] or "", t[0x71] and byte(t[0x71], 1) or nil, t[0x72], t[0x73]
  end
  return data:sub(9, -6)
end

-- PUT DATA in chunks (216 bytes with a channel, else 248): CLA 10 for all but the last.
function Smartcard:put_data_chained(data)
  local size = self._sm_active and 216 or 248
  local pos = 1
  repeat
    local chunk = data:sub(pos, pos + size - 1)
    pos = pos + size
    local last = pos > #data
    local cla = last and "\0" or "\16"
    expect_ok(self:sm_transmit(cla .. "\219\63\255" .. char(#chunk) .. chunk), "PUT DATA: error")
  until last
end

function Smartcard:write_certificate(certificate, path, certInfo, MSCUID, objInfo)
  certificate = certificate or ""
  local body
  if certificate == "" and not MSCUID and not objInfo then
    body = "\92\3" .. path .. "\83\0"
  else
    local content = make_tlv(0x70, certificate) .. "\113\1" .. char(certInfo or 0)
    if MSCUID then content = content .. make_tlv(0x72, MSCUID) end
    if objInfo then content = content .. make_tlv(0x73, objInfo) end
    content = content .. "\254\0"
    body = "\92\3" .. path .. make_tlv(0x53, content)
  end
  self:put_data_chained(body)
end

---------------------------------------------------------------- PINs

function Smartcard.pad_pin(pin)
  return (pin .. rep("\255", 8)):sub(1, 8)
end

-- A PIN value as sent: plain, or enciphered with the DEK under a channel.
local function pin_field(self, pin)
  local p = Smartcard.pad_pin(pin)
  if self._sm_active then return sm.aes_enc_cbc(self.factory_dek, p, ZERO16) end
  return p
end

local function pin_result(resp)
  local sw = sw_of(resp)
  if sw == SW_OK then return 0 end
  if byte(sw, 1) == 0x63 then return 1 end
  if sw == "\105\131" then return 2 end
  raise("PIN command: error", sw)
end

local function pin_command(self, header, ...)
  local data = ""
  for i = 1, select("#", ...) do data = data .. pin_field(self, (select(i, ...))) end
  return pin_result(self:sm_transmit(header .. char(#data) .. data))
end

function Smartcard:get_pin_puk_status(max)
  max = max or 10
  local resp = self:sm_transmit(VERIFY_STATUS)
  local sw = sw_of(resp)
  local n
  if sw == SW_OK then
    n = max
  elseif sw == "\105\131" or sw == "\105\132" then
    n = 0
  elseif byte(sw, 1) == 0x63 then
    n = byte(sw, 2) % 16
  else
    raise("PIN status: error", sw)      -- not a counter (6A88 would read as 8 tries)
  end
  if n > max then n = max end
  return n, max
end

function Smartcard:verify_pin(pin)
  local r = pin_command(self, "\0\32\0\128", pin)
  self.cached_main_pin = pin
  return r
end

function Smartcard:verify_puk(puk)
  return pin_command(self, "\0\36\0\129", puk, puk)
end

function Smartcard:change_pin(current, new, is_puk)
  return pin_command(self, is_puk and "\0\36\0\129" or "\0\36\0\128", current, new)
end

function Smartcard:unlock_card(puk, new_pin)
  return pin_command(self, "\0\44\0\128", puk, new_pin)
end

---------------------------------------------------------------- keys

-- The card is reset between tries of a key generation it answered 6300.
function Smartcard:reset_card()
  self:force_end_transaction(pcsc and pcsc.UNPOWER_CARD or 2)
  Smartcard.sleep(3000)
  local ok, err = pcall(function()
    self.card:reconnect(pcsc and pcsc.SHARE_SHARED, pcsc and pcsc.PROTOCOL_T1, pcsc and pcsc.RESET_CARD)
    self:force_begin_transaction()
    self:select_aid()
    if self._sm_active then self:create_secure_channel() end
    if self.cached_main_pin then self:verify_pin(self.cached_main_pin) end
  end)
  if not ok then
    logline("new_generate_keypair(): card reset:", tostring(err))
    Smartcard.sleep(3000)
  end
end

-- Waits ms milliseconds (tests replace it).
function Smartcard.sleep(ms)
  if w32 and w32.sleep then w32.sleep(ms) end
end

function Smartcard:new_generate_keypair(keyref, bits)
  local algorithm = bits == 2048 and "\7" or "\6"
  local cmd = "\0\71\0" .. char(keyref) .. "\5\172\3\128\1" .. algorithm
  if self._external_auth_use_aes then cmd = cmd .. "\0" end
  local data, sw
  for try = 1, 20 do
    local resp = self:sm_transmit(cmd)
    sw = sw_of(resp)
    if sw ~= "\99\0" then
      if self._external_auth_use_aes then
        local parts = { data_of(resp) }
        while byte(resp, -2) == 0x61 do
          resp = self:transmit("\0\192\0\0" .. resp:sub(-1))
          parts[#parts + 1] = data_of(resp)
        end
        data, sw = table.concat(parts), sw_of(resp)
      else
        local parts = {}
        for _ = 1, bits == 2048 and 2 or 1 do
          resp = self:transmit(fromhex("00C0000000"))
          parts[#parts + 1] = data_of(resp)
        end
        data, sw = table.concat(parts), sw_of(resp)
      end
      break
    end
    if try < 20 then
      logline("new_generate_keypair(): 6300, resetting the card")
      self:reset_card()
    end
  end
  if sw ~= SW_OK or not data then raise("new_generate_keypair(): error", sw) end
  local outer = parse_tlv(data)
  local pub = outer[0x7F49] and parse_tlv(outer[0x7F49])
  if not pub or not pub[0x81] or not pub[0x82] then raise("new_generate_keypair(): no public key", sw) end
  return pub[0x81], pub[0x82]
end

local function fit(v, n)
  if #v > n then return v:sub(#v - n + 1) end
  return rep("\0", n - #v) .. v
end

function Smartcard:import_private_key(keyref, m, e, p, q, iq, dp, dq)
  if not self._sm_active then self:create_secure_channel() end
  local algorithm = #m < 256 and "\6" or "\7"
  m = fit(m, #m < 256 and 128 or 256)
  local half = #m / 2
  if #e >= 8 then raise("import_private_key(): public exponent too long") end
  local function enc(v)
    return sm.aes_enc_cbc(self.factory_dek, v, ZERO16, #v % 16 == 0)
  end
  local head = "\92\2" .. char(keyref) .. algorithm .. "\83"
  local function put(cla, content)
    expect_ok(self:sm_transmit(cla .. "\219\63\255" .. char(#head + #content) .. head .. content),
              "import_private_key(): error")
  end
  local function put_tagged(tag, v)
    local c = make_tlv(tag, enc(v))
    put("\0", ber_len(#c) .. c)
  end
  put("\0", "\2\57\0")
  put_tagged(0x40, e)
  local em = enc(m)
  if #em <= 128 then
    put_tagged(0x41, m)
  else
    local c = make_tlv(0x41, em)
    local all = ber_len(#c) .. c
    local h1 = all:sub(1, 128)
    expect_ok(self:sm_transmit("\16\219\63\255" .. char(#head + #h1) .. head .. h1), "import_private_key(): error")
    local rest = all:sub(129)
    expect_ok(self:sm_transmit("\0\219\63\255" .. char(#rest) .. rest), "import_private_key(): error")
  end
  for i, v in ipairs({ p, q, dp, dq, iq }) do put_tagged(0x41 + i, fit(v, half)) end
  put("\0", "\2\71\0")
end

-- The private-key operation of keyref on a block of the key's size.
function Smartcard:rsa(keyref, buffer)
  local data, sw
  if #buffer <= 128 then
    local cmd = "\0\135\6" .. char(keyref) .. char(#buffer + 8) .. fromhex("7C818582008181") .. "\128"
      .. buffer .. "\0"
    data, sw = self:transmit_collect(cmd)
  else
    expect_ok(self:sm_transmit("\16\135\7" .. char(keyref) .. fromhex("8A7C8201068200818201 00")
                               .. buffer:sub(1, 128)), "rsa(): error")
    data, sw = self:transmit_collect("\0\135\7" .. char(keyref) .. char(#buffer - 128) .. buffer:sub(129) .. "\0")
  end
  if sw ~= SW_OK then raise("rsa(): error", sw) end
  local outer = parse_tlv(data)
  local inner = outer[0x7C] and parse_tlv(outer[0x7C])
  if not inner or not inner[0x82] then raise("rsa(): no result", sw) end
  return inner[0x82]
end

return Smartcard
