-- Card class of the CNS family: APDU transport with 6310 chaining, the deferred card
-- transaction, files, secure messaging, PIN commands and the key operations. The
-- writing unit (CnsSmartcard_w) adds file and key-object creation to the same class.
local cardutil = require("cardutil")
local CnsSmartcardCommon = require("CnsSmartcardCommon")
local CnsSmartcard_w = require("CnsSmartcard_w")

local tohex, fromhex = cardutil.tohex, cardutil.fromhex
local u8, u16, num = cardutil.u8, cardutil.u16, cardutil.num
local raise = cardutil.raise

local CnsSmartcard = {}
CnsSmartcard.__index = CnsSmartcard

CnsSmartcard.CnsSmartcardCommon = CnsSmartcardCommon
CnsSmartcard.fileTypes = CnsSmartcardCommon.fileTypes
CnsSmartcard.MAX_TRANSMIT_BUFFER_SIZE = CnsSmartcardCommon.MAX_TRANSMIT_BUFFER_SIZE

local CONSTANTS = {
  PIN_PADDING = 8,
  PUK_PADDING = 8,
  BSO_CNS_PIN = 0x10,
  BSO_CNS_PUK = 0x11,
  BSO_DS_PIN = 0x1A,
  BSO_DS_PUK = 0x1B,
}
for k, v in pairs(CONSTANTS) do
  CnsSmartcard[k] = v
end

local SW_OK = CnsSmartcardCommon.SW_OK
local SW_EOF = "\98\130"
local logline, lc = CnsSmartcardCommon.logline, CnsSmartcardCommon.lc
local sw_bytes, expect_ok = CnsSmartcardCommon.sw_bytes_of_response, CnsSmartcardCommon.expect_ok

-- A file identifier: number, 4 hex digits or 2 bytes.
local fid2bin = CnsSmartcard_w.fid2bin

-- A path given as bytes or as hex text.
local function path_bytes(path)
  if type(path) == "string" and #path >= 4 and #path % 4 == 0 and not path:find("[^%x]") then
    return fromhex(path)
  end
  return path
end

-- A key reference as one byte: number, 1-byte string or 2 hex digits.
local function key_ref(id, default)
  id = id or default
  if type(id) == "number" then
    return u8(id)
  end
  if #id == 1 then
    return id
  end
  return fromhex(id)
end

function CnsSmartcard.new(card)
  local o = { card = card }
  for k, v in pairs(CONSTANTS) do
    o[k] = v
  end
  return setmetatable(o, CnsSmartcard)
end

function CnsSmartcard.handle_error(err)
  logline("CnsSmartcard error: " .. tostring(err) .. "\n" .. debug.traceback())
  return err
end

---------------------------------------------------------------- transport

-- One exchange; a PC/SC failure raises with an empty status word.
local function send(self, apdu)
  local resp, code = self.card:transmit(apdu)
  if not resp then
    code = tonumber(code) or 0
    if code < 0 then
      code = code + 4294967296
    end
    raise(string.format("transmit error: 0x%x", code))
  end
  if #resp < 2 then
    raise("transmit error: response without status word")
  end
  return resp
end

function CnsSmartcard:transmit(apdu)
  if self._soft_transacted then
    self:real_begin_transaction()
  end
  if self.on_transmit then
    self.on_transmit(self, apdu)
  end
  self.last_response_chianed = false
  local resp = send(self, apdu)
  local last = resp
  if self.allow_6310_chained_responses and sw_bytes(resp) == "\99\16" then
    local header = apdu:sub(1, 4)
    local second = send(self, header .. "\0")
    last = second
    -- Only a status-only 6Cxx asks for the re-send: continuation data may begin 6C.
    if #second == 2 and second:byte(1) == 0x6C then
      local third = send(self, header .. second:sub(2, 2))
      last = third
      resp = resp:sub(1, -3) .. third
      self.last_response_chianed = true
    elseif sw_bytes(second) == SW_OK then
      resp = resp:sub(1, -3) .. second
      self.last_response_chianed = true
    end
  end
  self.last_sw = sw_bytes(last)
  return resp
end

---------------------------------------------------------------- transactions

function CnsSmartcard:begin_transaction()
  if not self._in_transaction then
    self._soft_transacted = true
  end
end

function CnsSmartcard:real_begin_transaction()
  self.card:begintransaction()
  self._in_transaction = true
  self._soft_transacted = false
  if self.on_begin_transaction then
    self.on_begin_transaction(self)
  end
end

function CnsSmartcard:real_end_transaction()
  self.card:endtransaction()
  self._in_transaction = false
end

function CnsSmartcard:end_transaction()
  if self._in_transaction then
    if self.on_end_transaction then
      self.on_end_transaction(self)
    end
    self:real_end_transaction()
  end
  self._in_transaction = false
  self._soft_transacted = false
end

---------------------------------------------------------------- TLV and FCI

function CnsSmartcard.parse_tlv(bytes)
  local t, pos = {}, 1
  while pos + 1 <= #bytes do
    local tag, len = bytes:byte(pos), bytes:byte(pos + 1)
    t[tag] = bytes:sub(pos + 2, pos + 1 + len)
    pos = pos + 2 + len
  end
  return t
end

function CnsSmartcard.parse_fci(response)
  local outer = CnsSmartcard.parse_tlv(response)
  local body = outer[0x62] or outer[0x6F] or ""
  local t = CnsSmartcard.parse_tlv(body)
  local info = {}
  local size = t[0x80] or t[0x81]
  if size and #size > 0 then
    info.size = num(size:sub(1, 2))
  end
  if t[0x82] and #t[0x82] > 0 then
    info.filetype = t[0x82]:byte(1)
    info.options = t[0x82]
  end
  if t[0x83] then
    info.fid = t[0x83]
    info.fid_n = num(t[0x83])
  end
  info.flags = t[0x85]
  info.ac = t[0x86]
  info.sm = t[0x87] or t[0xCB] or t[0x8B]
  return info
end

---------------------------------------------------------------- select

function CnsSmartcard:select(path, getinfos, relative)
  local p1 = relative and "\0" or "\8"
  local p2 = (self.use_0c_flag and not getinfos) and "\12" or "\0"
  local le = getinfos and "\0" or ""
  if path == nil then
    path = "\63\0"
  end
  logline("select(): " .. (type(path) == "number" and string.format("%04X", path) or tohex(path))
          .. "; getinfos:" .. tostring(getinfos))
  local resp
  if type(path) == "number" then
    resp = self:transmit("\0\164" .. p1 .. p2 .. "\2" .. u16(path) .. le)
  elseif path == "\63\0" then
    resp = self:transmit("\0\164\0\0\2\63\0\0")
    if sw_bytes(resp) == "\111\0" then
      logline("select(MF): using different select method")
      resp = self:transmit("\0\164\0\0\0")
    end
  else
    if path:sub(1, 2) == "\63\0" then
      path = path:sub(3)
      logline("select(): " .. tohex(path))
    end
    resp = self:transmit("\0\164" .. p1 .. p2 .. lc(#path) .. path .. le)
    if sw_bytes(resp) == "\111\0" and path == "" then
      logline("select(MF-P): using different select method")
      resp = self:transmit("\0\164\0\0\0")
    end
  end
  if not self.use_0c_flag and sw_bytes(resp) == "\111\0" then
    self.use_0c_flag = true
    logline("select(): using different select method")
    return self:select(path, getinfos, relative)
  end
  expect_ok(resp, "select Error")
  if getinfos and #resp > 2 then
    return CnsSmartcard.parse_fci(resp)
  end
end

---------------------------------------------------------------- binary and records

function CnsSmartcard:read_binary(offset, size, sm_enc, sm_sig, sig_enc_input)
  local header = "\0\176" .. u16(offset)
  local resp
  if not sig_enc_input and (sm_enc or sm_sig) then
    resp = self:sm_transmit_out(header, size % 256, sm_enc, sm_sig)
  else
    resp = self:sm_transmit(header .. u8(size % 256), sm_enc, sm_sig)
  end
  local sw = sw_bytes(resp)
  if sw ~= SW_OK and sw ~= SW_EOF then
    raise("read_binary Error", sw)
  end
  return resp:sub(1, -3)
end

function CnsSmartcard:mread_binary(offset, size, sm_enc, sm_sig, sig_enc_input)
  local chunk = CnsSmartcard.MAX_TRANSMIT_BUFFER_SIZE
  local parts = {}
  while size > 0 do
    local n = math.min(size, chunk)
    parts[#parts + 1] = self:read_binary(offset, n, sm_enc, sm_sig, sig_enc_input)
    offset, size = offset + n, size - n
  end
  return table.concat(parts)
end

function CnsSmartcard:sm_mread_binary(offset, size, sm_enc, sm_sig, sig_enc_input)
  local chunk = CnsSmartcard.MAX_TRANSMIT_BUFFER_SIZE
  if size % chunk == 48 then
    chunk = size < chunk and 30 or chunk - 1
  end
  local parts = {}
  while size > 0 do
    local got = self:read_binary(offset, 0, sm_enc, sm_sig, sig_enc_input)
    got = got:sub(1, math.min(chunk, size))
    if got == "" then
      -- No progress is possible: the file ends before the size we were told.
      logline("sm_mread_binary(): empty read at offset " .. offset .. ", stopping")
      break
    end
    parts[#parts + 1] = got
    offset, size = offset + #got, size - #got
  end
  return table.concat(parts)
end

function CnsSmartcard:read_record(rec, mode, size, sm_enc, sm_sig, sig_enc_input)
  mode, size = mode or 4, size or 0
  local le = size
  if sm_enc and sm_sig and not sig_enc_input and size > 0 then
    le = size + 21
    if le > 255 then
      le = 0
    end
  end
  local apdu = "\0\178" .. u8(rec) .. u8(mode) .. u8(le % 256)
  local resp
  if sig_enc_input then
    resp = self:sm_transmit(apdu, sm_enc, sm_sig)
  else
    resp = self:sm_transmit_out(apdu, nil, sm_enc, sm_sig)
  end
  local sw = sw_bytes(resp)
  if sw ~= SW_OK and sw ~= SW_EOF then
    logline("read_record(): error:", tohex(sw))
    raise("read_record Error", sw)
  end
  return resp:sub(1, -3)
end

function CnsSmartcard:update_binary(offset, data, sm_enc, sm_sig)
  local resp = self:sm_transmit("\0\214" .. u16(offset) .. lc(#data) .. data, sm_enc, sm_sig)
  expect_ok(resp, "update_binary Error")
end

function CnsSmartcard:mupdate_binary(offset, data, sm_enc, sm_sig)
  local chunk = CnsSmartcard_w.MAX_TRANSMIT_BUFFER_SIZE
  local pos = 1
  while pos <= #data do
    local piece = data:sub(pos, pos + chunk - 1)
    self:update_binary(offset, piece, sm_enc, sm_sig)
    offset, pos = offset + #piece, pos + #piece
  end
end

function CnsSmartcard:update_record(recnum, mode, data, sm_enc, sm_sig)
  local resp = self:sm_transmit("\0\220" .. u8(recnum) .. u8(mode) .. lc(#data) .. data, sm_enc, sm_sig)
  expect_ok(resp, "update_record Error")
end

function CnsSmartcard:append_record(data, sm_enc, sm_sig)
  local resp = self:sm_transmit("\0\226\0\0" .. lc(#data) .. data, sm_enc, sm_sig)
  expect_ok(resp, "append_record Error")
end

function CnsSmartcard:delete_file(fid, forcethisdf)
  local body = type(fid) == "number" and ("\2" .. u16(fid)) or (lc(#fid) .. fid)
  local resp = self:transmit("\0\228" .. (forcethisdf and "\9" or "\0") .. "\0" .. body)
  if sw_bytes(resp) ~= SW_OK then
    logline("delete_file(): error:", tohex(sw_bytes(resp)))
    raise("delete_file Error", sw_bytes(resp))
  end
end

function CnsSmartcard:valid()
  local st, code = self.card:status()
  if not st then
    code = tonumber(code) or 0
    if code < 0 then
      code = code + 4294967296
    end
    logline(string.format("CnsSmartcard:valid(): status() error %08X", code))
    return false
  end
  if st.protocol == 0 or st.atr == nil or st.atr == "" then
    logline("CnsSmartcard:valid(): card removed?")
    return false
  end
  return true
end

function CnsSmartcard:read_serial_number()
  self:select("\63\0\16\0\16\2")
  return self:read_binary(0, 16)
end

---------------------------------------------------------------- certificates and public keys

function CnsSmartcard.decode_x509_certificate(data)
  if os.getenv("IS_VELMOR_XEN") then
    logline("CnsSmartcard.decode_x509_certificate(): IS_VELMOR_XEN ENABLED...")
    if data:sub(1, 2) == "\250\130" then
      logline("CnsSmartcard.decode_x509_certificate(): Deconding IS_VELMOR_XEN certificate...")
      data = "\48" .. data:sub(2)
    end
  end
  return data
end

function CnsSmartcard.encode_x509_certificate(data)
  if os.getenv("IS_VELMOR_XEN") then
    logline("CnsSmartcard.encode_x509_certificate(): IS_VELMOR_XEN ENABLED...")
    if data:sub(1, 2) == "\48\130" then
      logline("CnsSmartcard.encode_x509_certificate(): Enconding IS_VELMOR_XEN PLAIN certificate...")
      data = "\250" .. data:sub(2)
    end
  end
  return data
end

function CnsSmartcard:read_x509_certificate(path, offset, sm_enc, sm_sig)
  if path == nil then
    logline("read_x509_certificate(): Warning, using default path, 3F0011001101")
    path = "\63\0\17\0\17\1"
  end
  offset = offset or 0
  local info = self:select(path, true) or {}
  local sm_cond = info.sm
  local use_sm = sm_cond ~= nil and #sm_cond >= 2 and
      ((sm_enc ~= nil and sm_cond:byte(1) ~= 0xFF) or (sm_sig ~= nil and sm_cond:byte(2) ~= 0xFF))
  local mode, read_first, read_rest
  if use_sm then
    logline("read_x509_certificate(): using SM")
    mode = "SM"
    read_first = function(off, n) return self:sm_mread_binary(off, n, sm_enc, sm_sig) end
    read_rest = read_first
  else
    logline("read_x509_certificate(): using plain text")
    mode = "PT"
    read_first = function(off, n) return self:read_binary(off, n) end
    read_rest = function(off, n) return self:mread_binary(off, n) end
  end
  local head = read_first(offset, 4)
  local marker = head:sub(1, 2)
  if #head == 4 and (marker == "\90\130" or marker == "\122\130") then
    local clen = num(head:sub(3, 4))
    logline("read_x509_certificate(): " .. mode .. ": using CPR mode: expected size:", clen)
    local compressed = read_rest(offset + 4, clen)
    local zlib = require("zlib")
    local cert = marker == "\122\130" and zlib.decompress2(compressed, true) or zlib.decompress(compressed, true)
    logline("read_x509_certificate(): " .. mode .. ": cpr ratio:", #cert > 0 and (#compressed / #cert) or 0)
    return CnsSmartcard.decode_x509_certificate(cert)
  end
  head = CnsSmartcard.decode_x509_certificate(head)
  if #head < 4 or head:sub(1, 2) ~= "\48\130" then
    raise("CnsSmartcard read_x509_certificate Error: bad certificate")
  end
  return head .. read_rest(offset + 4, num(head:sub(3, 4)))
end

-- Hands the records of the selected file to `fn`, from the first until a read fails;
-- on an Oberthur card the last record read is read again, which resets its pointer.
local function each_record(self, sm_enc, sm_sig, sig_enc_input, fn)
  local rec = 1
  while true do
    local ok, r = pcall(self.read_record, self, rec, 4, 0, sm_enc, sm_sig, sig_enc_input)
    if not ok then
      logline("read_public_key(): error:", tostring(r))
      if self.pz8oberthur and rec > 1 then
        logline("read_public_key(): resetting oberthur record")
        pcall(self.read_record, self, rec - 1, 4, 0, sm_enc, sm_sig, sig_enc_input)
      end
      return
    end
    fn(r)
    rec = rec + 1
  end
end

local function strip_zeros(s)
  return (s:gsub("^%z+", ""))
end

function CnsSmartcard:read_public_key(path, sm_enc, sm_sig, sig_enc_input)
  if path == nil then
    logline("read_public_key(): Warning, using default path, 3F003F01")
    path = "\63\0\63\1"
  end
  local info = self:select(path, true) or {}
  if info.sm and info.sm:sub(1, 2) == "\255\255" and not sig_enc_input then
    logline("read_public_key(): disabling SM")
    sm_enc, sm_sig = nil, nil
  end
  local modulus, exponent
  if info.filetype == CnsSmartcard.fileTypes.Binary then
    logline("read_public_key(): reading binary file...")
    local data = self:sm_mread_binary(0, info.size or 264, sm_enc, sm_sig, sig_enc_input)
    if #data > 256 then
      modulus, exponent = data:sub(1, 256), data:sub(257, 264)
    else
      modulus, exponent = data:sub(1, 128), data:sub(129, 136)
    end
    exponent = strip_zeros(exponent)
  else
    logline("read_public_key(): reading record file...")
    each_record(self, sm_enc, sm_sig, sig_enc_input, function(r)
      if r:byte(1) == 0x10 then
        local value = r:sub(5)
        if #r > 260 and r:byte(2) == 0xFF then
          logline("read_public_key(): OT extended record format...")
          if value:byte(1) == 0xFF then
            logline("read_public_key(): OT extended CCMS format...")
            value = value:sub(5)
          end
        end
        modulus = value
      elseif r:byte(1) == 0x11 then
        exponent = r:sub(5)
      end
    end)
  end
  logline("read_public_key(): mod/exp:", tohex(modulus or ""), tohex(exponent or ""))
  return modulus, exponent
end

---------------------------------------------------------------- secure messaging

function CnsSmartcard:get_random(n)
  local resp = self:transmit("\0\132\0\0" .. u8(n))
  local sw = sw_bytes(resp)
  if sw == SW_OK then
    self._last_random_from_card = resp:sub(1, -3)
  elseif (sw == "\104\131" or sw == "\105\133") and self._last_random_from_card then
    logline("get_random: reusing last nonce from card:", tohex(self._last_random_from_card))
  else
    raise("get_random Error", sw)
  end
  return self._last_random_from_card
end

function CnsSmartcard:set_random(random_data)
  local resp = self:transmit("\128\134\0\0" .. u8(#random_data) .. random_data)
  local sw = sw_bytes(resp)
  if sw == SW_OK then
    self._last_random_to_card = random_data
  elseif (sw == "\104\131" or sw == "\105\133") and self._last_random_to_card then
    logline("get_random: reusing last nonce to card:", tohex(self._last_random_to_card))
  else
    raise("set_random Error", sw)
  end
  return self._last_random_to_card
end

-- Fresh challenges for one protected command: the card's (protects the command) and
-- ours (protects the answer).
local function challenges(self)
  local host = sm.gen_random(8)
  local from_card = self:get_random(8)
  local to_card = self:set_random(host)
  return from_card, to_card
end

-- Splits a command APDU: header, data, Le bytes, extended flag.
local function parse_apdu(apdu)
  local header = apdu:sub(1, 4)
  local n = #apdu
  if n <= 4 then
    return header, "", "", false
  end
  if n == 5 then
    return header, "", apdu:sub(5, 5), false
  end
  if apdu:byte(5) == 0 then
    if n == 7 then
      return header, "", apdu:sub(6, 7), true
    end
    local len = num(apdu:sub(6, 7))
    return header, apdu:sub(8, 7 + len), apdu:sub(8 + len), true
  end
  local len = apdu:byte(5)
  return header, apdu:sub(6, 5 + len), apdu:sub(6 + len), false
end

local function protected_header(header)
  return u8(cardutil.bor(cardutil.band(header:byte(1), 0xF0), 0x0C)) .. header:sub(2, 4)
end

-- Long APDUs: a cryptogram object with a two-byte length, extended Lc and Le.
function CnsSmartcard:enc_mac_msg(apdu, nonce_from_card, keyEnc, keyMac, force_extended)
  logline("enc_mac_msg(): force_extended=" .. tostring(force_extended))
  local header, data, le, ext = parse_apdu(apdu)
  logline("parse_apdu(): data " .. #data .. " le " .. #le .. (ext and " extended" or " short"))
  local ph = protected_header(header)
  local value = "\1" .. sm.des3_enc(keyEnc, data)
  local do87
  if #value < 256 then
    do87 = "\135" .. u8(#value) .. value
  else
    do87 = "\135\130" .. u16(#value) .. value
  end
  local mac = sm.des3_mac(keyMac, nonce_from_card .. ph .. "\0\0\0\0" .. do87)
  local objects = do87 .. "\142\8" .. mac
  if #objects < 256 then
    if force_extended then
      return ph .. "\0\0" .. u8(#objects) .. objects .. "\0\0"
    end
    return ph .. u8(#objects) .. objects .. "\0"
  end
  return ph .. "\0" .. u16(#objects) .. objects .. "\0\0"
end

-- Objects of a response body: tag, header length, value length; nil on a bad layout.
-- lengths: one byte, FF and two bytes, or (ber) 8x and x bytes.
local function walk_objects(body, ber)
  local out, pos = {}, 1
  while pos <= #body do
    if pos + 1 > #body then
      return nil
    end
    local tag, len, hdr = body:byte(pos), body:byte(pos + 1), 2
    if ber and len > 0x7F then
      local k = len % 16
      if pos + 1 + k > #body then
        return nil
      end
      len, hdr = num(body:sub(pos + 2, pos + 1 + k)), 2 + k
    elseif not ber and len == 0xFF then
      if pos + 3 > #body then
        return nil
      end
      len, hdr = num(body:sub(pos + 2, pos + 3)), 4
    end
    if pos + hdr + len - 1 > #body then
      return nil
    end
    out[#out + 1] = { tag = tag, start = pos, hdr = hdr, len = len }
    pos = pos + hdr + len
  end
  return out
end

-- The card computes the MAC of a chained answer over a cryptogram object whose one-byte
-- length lost its high byte; rebuild the object with the FF-escaped length and a MAC
-- over it, once the card's MAC over what it sent checks.
function CnsSmartcard:patch_sm_response(response, apdu, nonce_to_card, keyMac)
  logline("patch_sm_response: trying to patch SM response...")
  if #response < 14 or response:sub(-12, -11) ~= "\142\8" then
    return response
  end
  local head = nonce_to_card .. protected_header(apdu) .. "\0\0\0\0"
  local objects = response:sub(1, -13)
  local card_mac = response:sub(-10, -3)
  local sw = response:sub(-2)
  logline("patch_sm_response: expected MAC:", tohex(card_mac))
  logline("patch_sm_response: calculating expected MAC...")
  local input = head .. objects
  input = input .. string.rep("\0", 8 - #input % 8)
  local mac = sm.des3_mac(keyMac, input)
  logline("patch_sm_response: calculated MAC:", tohex(mac))
  if mac ~= card_mac then
    return response
  end
  logline("patch_sm_response: patching response!")
  local rewritten = objects:sub(1, 1) .. "\255\1" .. objects:sub(2)
  local new_mac = sm.des3_mac(keyMac, head .. rewritten)
  logline("patch_sm_response: new MAC:", tohex(new_mac))
  if walk_objects(rewritten, false) == nil then
    return response
  end
  local patched = rewritten .. "\142\8" .. new_mac .. sw
  logline("patch_sm_response: patched response:", #patched)
  return patched
end

-- Script walker for long answers (BER lengths) and status-only answers (DO99, DO8E).
local function walk_response(response, apdu, nonce_to_card, keyEnc, keyMac, ber)
  local body, outer = response:sub(1, -3), response:sub(-2)
  local objs = walk_objects(body, ber)
  if objs == nil then
    return response, false, false, outer
  end
  local data, mac_input, valid, mac_valid, psw = {}, {}, true, false, nil
  for _, o in ipairs(objs) do
    logline(string.format("TAG: %02x LEN:%d", o.tag, o.len))
    local whole = body:sub(o.start, o.start + o.hdr + o.len - 1)
    local value = body:sub(o.start + o.hdr, o.start + o.hdr + o.len - 1)
    if o.tag == 0x87 then
      if value:byte(1) ~= 1 or (#value - 1) % 8 ~= 0 or #value < 9 then
        valid = false
      else
        local plain = sm.des3_dec(keyEnc, value:sub(2), true)
        local cut
        for i = #plain, math.max(1, #plain - 7), -1 do
          if plain:byte(i) == 0x80 then
            cut = i
            break
          end
        end
        if not cut then
          logline("TAG 87 dec not valid!")
          valid = false
        else
          data[#data + 1] = plain:sub(1, cut - 1)
        end
      end
      mac_input[#mac_input + 1] = whole
    elseif o.tag == 0x81 then
      data[#data + 1] = value
      mac_input[#mac_input + 1] = whole
    elseif o.tag == 0x99 then
      psw = value
      mac_input[#mac_input + 1] = whole
    elseif o.tag == 0x8E then
      local ph = u8(cardutil.bor(apdu:byte(1), 0x0C)) .. apdu:sub(2, 4)
      local expected = sm.des3_mac(keyMac, nonce_to_card .. ph .. "\0\0\0\0" .. table.concat(mac_input))
      mac_valid = expected == value
      break
    else
      logline(string.format("unknown TAG: %02x", o.tag))
      valid = false
    end
  end
  return table.concat(data), valid, mac_valid, psw or outer
end

function CnsSmartcard:dec_mac_msg(response, apdu, nonce_to_card, keyEnc, keyMac)
  logline("dec_mac_msg():")
  if #response == 2 then
    logline("dec_mac_msg(): SW only response:", tohex(response))
    return response
  end
  local chained = self.last_response_chianed
  if chained and response:byte(1) == 0x87 then
    response = self:patch_sm_response(response, apdu, nonce_to_card, keyMac)
  end
  if chained or #response <= 258 then
    local data, ok, mac = sm.sm_decode(response, apdu, nonce_to_card, keyEnc, keyMac)
    if ok or response:sub(1, 2) ~= "\153\2" then
      return data, ok, mac, response:sub(-2)
    end
    -- A protected status word alone: no payload for the native decoder, but its MAC
    -- still has to be checked.
    return walk_response(response, apdu, nonce_to_card, keyEnc, keyMac, false)
  end
  return walk_response(response, apdu, nonce_to_card, keyEnc, keyMac, true)
end

-- Full protection. Commands the short encoder cannot carry (an extended Lc, more than
-- 239 data bytes, or from `long_at` bytes on) go through enc_mac_msg.
local function full_transmit(self, prefix, plain, sm_enc, sm_sig, extended, long_at)
  if not (sm_enc and sm_sig) then
    return self:transmit(plain)
  end
  logline(prefix .. "(): sending SM apdu; plain:", tohex(plain:sub(1, 4)))
  local from_card, to_card = challenges(self)
  local _, data, _, ext = parse_apdu(plain)
  local protected
  if ext or #plain < 5 or #data > 239 or (long_at and #plain >= long_at) then
    protected = self:enc_mac_msg(plain, from_card, sm_enc, sm_sig, extended)
  else
    protected = sm.sm_encode(plain, from_card, sm_enc, sm_sig)
    if extended then
      local n = protected:byte(5)
      protected = protected:sub(1, 4) .. "\0\0" .. u8(n) .. protected:sub(6, 5 + n) .. "\0\0"
    end
  end
  local resp = self:transmit(protected)
  if #resp == 2 then
    return resp
  end
  local sw = sw_bytes(resp)
  if sw ~= SW_OK and sw ~= SW_EOF then
    if resp:sub(1, 2) == "\153\2" then
      logline(prefix .. "(): detected possible signed SW response:", tohex(resp:sub(3, 4)))
    else
      logline(prefix .. "(): Error", tohex(sw))
      raise(prefix .. " Error", sw)
    end
  end
  local out, valid, mac_valid, inner = self:dec_mac_msg(resp, protected, to_card, sm_enc, sm_sig)
  if valid and mac_valid then
    return out .. inner
  end
  if valid then
    logline(prefix .. "(): Error response data MAC not valid")
    raise(prefix .. " Error: response data MAC not valid")
  end
  -- An answer we cannot authenticate is never handed on as if it were protected.
  logline(prefix .. "(): Warning, SM response data was not decoded...")
  raise(prefix .. " Error", sw)
end

function CnsSmartcard:sm_transmit(plain_apdu, sm_enc, sm_sig, extended)
  return full_transmit(self, "sm_transmit", plain_apdu, sm_enc, sm_sig, extended, nil)
end

function CnsSmartcard:sm_transmit2(plain_apdu, sm_enc, sm_sig, extended)
  return full_transmit(self, "sm_transmit2", plain_apdu, sm_enc, sm_sig, extended, 220)
end

function CnsSmartcard:sm_transmit_out(plain_apdu, net_le, sm_enc, sm_sig)
  local le = net_le and u8(net_le) or ""
  if not (sm_enc and sm_sig) then
    return self:transmit(plain_apdu .. le)
  end
  logline("sm_transmit_out(): sending SM apdu; plain:", tohex(plain_apdu:sub(1, 4)))
  local _, to_card = challenges(self)
  local cmd = u8(cardutil.bor(cardutil.band(plain_apdu:byte(1), 0xF0), 0x0C)) .. plain_apdu:sub(2) .. le
  local resp = self:transmit(cmd)
  if #resp == 2 then
    return resp
  end
  local sw = sw_bytes(resp)
  if sw ~= SW_OK and sw ~= SW_EOF then
    logline("sm_transmit_out(): Error", tohex(sw))
    raise("sm_transmit Error", sw)
  end
  local out, valid, mac_valid = self:dec_mac_msg(resp, cmd, to_card, sm_enc, sm_sig)
  if valid and mac_valid then
    return out .. sw
  end
  if valid then
    raise("sm_transmit Error: response data MAC not valid")
  end
  logline("sm_transmit_out(): Warning, SM response data was not decoded...")
  raise("sm_transmit Error", sw)
end

---------------------------------------------------------------- PIN commands

local AUTH_TEXT = { [0] = "Authentication succeeded", "Authentication failed", "Authentication blocked" }

local function auth_result(sw, check)
  if sw == SW_OK then
    return 0
  end
  if sw:byte(1) == 0x63 then
    return 1
  end
  -- 6984 (reference data not usable) counts as blocked for the status query.
  if sw == "\105\131" or (check and sw == "\105\132") then
    return 2
  end
  return nil
end

local function check_bso(bso, name)
  if type(bso) ~= "number" or bso < 0 or bso > 127 then
    raise("CnsSmartcard " .. name .. " Error: bad BSO number")
  end
end

-- PINs and PUKs go to the card padded with FF to their field's size, so a PIN that
-- holds FF could stand for a shorter one ("1234\255\255" for "1234"): none is sent.
local PIN_PAD_BYTE = "\255"

function CnsSmartcard.holds_pin_padding(pin)
  return type(pin) == "string" and pin:find(PIN_PAD_BYTE, 1, true) ~= nil
end

local function pad(value, n)
  if CnsSmartcard.holds_pin_padding(value) then
    raise("CnsSmartcard Error: the PIN holds the padding byte")
  end
  value = value:sub(1, n)
  return value .. string.rep(PIN_PAD_BYTE, n - #value)
end

function CnsSmartcard:verify(bso, pin, backtracking)
  return self:sm_verify(bso, pin, backtracking)
end

function CnsSmartcard:sm_verify(bso, pin, backtracking, sm_enc, sm_sig)
  check_bso(bso, "sm_verify")
  local ref = backtracking and bso + 0x80 or bso
  local check = pin == nil or pin == ""
  local apdu
  if check then
    logline("sm_verify(): checking pin status...")
    apdu = "\0\32\0" .. u8(ref) .. "\0"
  else
    apdu = "\0\32\0" .. u8(ref) .. u8(#pin) .. pin
  end
  local resp = self:sm_transmit(apdu, sm_enc, sm_sig)
  local code = auth_result(sw_bytes(resp), check)
  if code == nil then
    logline("sm_verify(): Error", tohex(sw_bytes(resp)))
    raise("sm_verify Error", sw_bytes(resp))
  end
  return code, AUTH_TEXT[code]
end

local function change_like(self, name, ins, p1, ref, data, sm_enc, sm_sig)
  local apdu = "\0" .. ins .. u8(p1) .. u8(ref) .. (data ~= "" and (u8(#data) .. data) or "")
  local resp = self:sm_transmit(apdu, sm_enc, sm_sig)
  local code = auth_result(sw_bytes(resp))
  if code == nil then
    logline(name .. "(): Error", tohex(sw_bytes(resp)))
    raise(name .. " Error", sw_bytes(resp))
  end
  return code, AUTH_TEXT[code]
end

function CnsSmartcard:sm_change(bso, oldPin, newPin, backtracking, sm_enc, sm_sig)
  check_bso(bso, "sm_change")
  local ref = backtracking and bso + 0x80 or bso
  local p1, data = 0, (oldPin or "") .. (newPin or "")
  if oldPin == nil or oldPin == "" then
    p1, data = 1, newPin or ""
  end
  return change_like(self, "sm_change", "\36", p1, ref, data, sm_enc, sm_sig)
end

function CnsSmartcard:sm_reset_retry_counter(bso, Puk, newPin, backtracking, sm_enc, sm_sig)
  check_bso(bso, "sm_reset_retry_counter")
  local ref = backtracking and bso + 0x80 or bso
  local p1, data
  if newPin ~= nil and newPin ~= "" then
    p1, data = 0, (Puk or "") .. newPin
  elseif Puk ~= nil and Puk ~= "" then
    p1, data = 1, Puk
  else
    p1, data = 3, ""
  end
  return change_like(self, "sm_reset_retry_counter", ",", p1, ref, data, sm_enc, sm_sig)
end

function CnsSmartcard:verify_pin_cns(pin, ispuk, check, sm_enc, sm_sig)
  logline("verify_pin_cns(): ispuk:", tostring(ispuk), "check:", tostring(check))
  local ref = ispuk and self.BSO_CNS_PUK or self.BSO_CNS_PIN
  if check then
    logline("verify_pin_cns(): checking pin status...")
    local code = self:sm_verify(ref, nil, false, sm_enc, sm_sig)
    logline("verify_pin_cns(): status:", code)
    return code
  end
  local n = ispuk and self.PUK_PADDING or self.PIN_PADDING
  return self:sm_verify(ref, pad(pin or "", n), false, sm_enc, sm_sig)
end

function CnsSmartcard:verify_pin_ds(pin, sm_enc, sm_sig, ispuk)
  local ref = ispuk and self.BSO_DS_PUK or self.BSO_DS_PIN
  local n = ispuk and self.PUK_PADDING or self.PIN_PADDING
  return self:sm_verify(ref, pad(pin or "", n), true, sm_enc, sm_sig)
end

local function change_pin(self, name, ref, backtracking, oldPin, newPin, ispuk, sm_enc, sm_sig)
  local n = ispuk and self.PUK_PADDING or self.PIN_PADDING
  if newPin == nil or #newPin > n then
    raise("CnsSmartcard " .. name .. " Error: wrong PIN size")
  end
  local old = oldPin and pad(oldPin, n) or nil
  return self:sm_change(ref, old, pad(newPin, n), backtracking, sm_enc, sm_sig)
end

function CnsSmartcard:change_pin_cns(oldPin, newPin, ispuk, sm_enc, sm_sig)
  local ref = ispuk and self.BSO_CNS_PUK or self.BSO_CNS_PIN
  return change_pin(self, "change_pin_cns", ref, false, oldPin, newPin, ispuk, sm_enc, sm_sig)
end

function CnsSmartcard:change_pin_ds(oldPin, newPin, sm_enc, sm_sig, ispuk)
  local ref = ispuk and self.BSO_DS_PUK or self.BSO_DS_PIN
  return change_pin(self, "change_pin_ds", ref, true, oldPin, newPin, ispuk, sm_enc, sm_sig)
end

local function reset_pin(self, name, pin_ref, puk_ref, backtracking, Puk, newPin, sm_enc, sm_sig,
                         sm_use_enc, sm_use_sig)
  local puk = pad(Puk or "", self.PUK_PADDING)
  if newPin == nil or #newPin > self.PIN_PADDING then
    raise("CnsSmartcard " .. name .. " Error: wrong PIN size")
  end
  local pin = pad(newPin, self.PIN_PADDING)
  local ve, vs = sm_enc, sm_sig
  if sm_use_enc and sm_use_sig then
    ve, vs = sm_use_enc, sm_use_sig
  end
  local code, text = self:sm_verify(puk_ref, puk, backtracking, ve, vs)
  if code ~= 0 then
    return code, text
  end
  return self:sm_reset_retry_counter(pin_ref, puk, pin, backtracking, sm_enc, sm_sig)
end

function CnsSmartcard:reset_pin_cns(Puk, newPin, sm_enc, sm_sig, sm_use_enc, sm_use_sig)
  return reset_pin(self, "reset_pin_cns", self.BSO_CNS_PIN, self.BSO_CNS_PUK, false, Puk, newPin,
                   sm_enc, sm_sig, sm_use_enc, sm_use_sig)
end

function CnsSmartcard:reset_pin_ds(Puk, newPin, sm_enc, sm_sig, sm_use_enc, sm_use_sig)
  return reset_pin(self, "reset_pin_ds", self.BSO_DS_PIN, self.BSO_DS_PUK, true, Puk, newPin,
                   sm_enc, sm_sig, sm_use_enc, sm_use_sig)
end

local function tries_from_sw(sw, max)
  if sw == SW_OK then
    return max
  end
  if sw == "\105\131" or sw == "\105\132" then
    return 0
  end
  return sw:byte(2) % 16
end

function CnsSmartcard:get_pin_puk_status(pinRetryMax, pukRetryMax)
  pinRetryMax, pukRetryMax = pinRetryMax or 3, pukRetryMax or 3
  self:verify_pin_cns(nil, false, true)
  local pin = tries_from_sw(self.last_sw, pinRetryMax)
  self:verify_pin_cns(nil, true, true)
  local puk = tries_from_sw(self.last_sw, pukRetryMax)
  return pin, math.max(pinRetryMax, pin), puk, math.max(pukRetryMax, puk)
end

---------------------------------------------------------------- keys and signatures

local function mse_restore(self, lenient_6700, use_seid)
  local resp = self:transmit("\0\34\243\3")
  if lenient_6700 and sw_bytes(resp) == "\103\0" then
    resp = self:transmit("\0\34\243\3")
    if sw_bytes(resp) == "\103\0" then
      return
    end
  end
  if use_seid and sw_bytes(resp) == "\106\131" and self._mse_seid then
    resp = self:transmit("\0\34\243" .. key_ref(self._mse_seid))
  end
  expect_ok(resp, "MSE restore Error")
end

local function mse_set(self, template, id)
  local resp = self:transmit("\0\34\241" .. template .. "\3\131\1" .. id)
  expect_ok(resp, "MSE set Error")
end

local function select_if(self, path)
  if path ~= nil and path ~= "" then
    self:select(path_bytes(path))
  end
end

function CnsSmartcard:rsa_cns(data, path, id)
  select_if(self, path)
  mse_restore(self, true, true)
  mse_set(self, "\184", key_ref(id, "01"))
  -- Le 80 as the cards expect it; an extended Lc (2048-bit keys) needs a two-byte Le
  local le = #data + 1 > 255 and "\0\0" or "\128"
  local resp = self:transmit("\0\42\128\134" .. lc(#data + 1) .. "\0" .. data .. le)
  expect_ok(resp, "rsa_cns error")
  return resp:sub(1, -3)
end

function CnsSmartcard:rsa_extended(data, path, id, sm_enc, sm_sig)
  select_if(self, path)
  mse_restore(self, true, true)
  mse_set(self, "\184", key_ref(id, "01"))
  local apdu = "\0\42\128\134\0" .. u16(#data + 1) .. "\0" .. data .. "\0\0"
  local resp = self:sm_transmit2(apdu, sm_enc, sm_sig)
  expect_ok(resp, "rsa_extended error")
  return resp:sub(1, -3)
end

local function contextual_pin(self, pin, sm_enc, sm_sig, no_sm_on_pin)
  if pin == nil then
    return
  end
  local code
  if no_sm_on_pin then
    code = self:verify_pin_ds(pin)
  else
    code = self:verify_pin_ds(pin, sm_enc, sm_sig)
  end
  if code ~= 0 then
    raise("contextual pin verify error", self.last_sw)
  end
end

local function cds(self, extended, data, path, id, sm_enc, sm_sig, pin, no_sm_on_pin)
  select_if(self, path)
  mse_restore(self, false, true)
  mse_set(self, "\182", key_ref(id, "10"))
  contextual_pin(self, pin, sm_enc, sm_sig, no_sm_on_pin)
  local le = (extended or (sm_enc and sm_sig)) and "\0" or "\128"
  local resp = self:sm_transmit("\0\42\158\154" .. lc(#data) .. data .. le, sm_enc, sm_sig, extended)
  local sw = sw_bytes(resp)
  if sw ~= SW_OK and sw ~= SW_EOF then
    raise("cds_cns error", sw)
  end
  return resp:sub(1, -3)
end

function CnsSmartcard:cds_cns(data, path, id, sm_enc, sm_sig, pin, no_sm_on_pin)
  return cds(self, false, data, path, id, sm_enc, sm_sig, pin, no_sm_on_pin)
end

function CnsSmartcard:cds_extended(data, path, id, sm_enc, sm_sig, pin, no_sm_on_pin)
  return cds(self, true, data, path, id, sm_enc, sm_sig, pin, no_sm_on_pin)
end

local ZEROS_256 = string.rep("\0", 256)

local function clear_temp(self, fid, sm_enc, sm_sig)
  pcall(function()
    self:select(fid, false, true)
    self:mupdate_binary(0, ZEROS_256, sm_enc, sm_sig)
  end)
end

local function temp_file(self, name, fid, create)
  local ok = pcall(self.select, self, fid, false, true)
  if ok then
    return
  end
  if create then
    self:create_file({ fid = fid, filetype = CnsSmartcard.fileTypes.Binary, size = 256,
                       aac = { read = 0, update = 0, delete = 0, admin = 0 } })
  else
    logline(name .. "(): unable to select tmp file:", tohex(fid))
  end
end

function CnsSmartcard:rsa_2048(data, path, id, temp_fid, create_temp_fid)
  select_if(self, path)
  local fid = fid2bin(temp_fid)
  if fid == nil then
    raise("invalid parameters")
  end
  mse_restore(self, false, false)
  mse_set(self, "\184", key_ref(id, "01"))
  temp_file(self, "rsa_2048", fid, create_temp_fid)
  self:mupdate_binary(0, data)
  local resp = self:transmit("\0\42\128\134\2" .. fid)
  if sw_bytes(resp) ~= SW_OK then
    clear_temp(self, fid)
    raise("rsa_2048 error", sw_bytes(resp))
  end
  -- The file now holds the plain text: clear it whatever the read-back does.
  local ok, out = pcall(function()
    self:select(fid, false, true)
    return self:mread_binary(0, 256)
  end)
  clear_temp(self, fid)
  if not ok then
    error(out, 0)
  end
  return out
end

function CnsSmartcard:cds_2048(data, path, id, temp_fid, create_temp_fid, sm_enc, sm_sig, pin,
                               overwrite_signature, no_sm_on_pin)
  select_if(self, path)
  local fid = fid2bin(temp_fid)
  if fid == nil or #data >= 245 then
    raise("invalid parameters")
  end
  mse_restore(self, false, false)
  mse_set(self, "\182", key_ref(id, "10"))
  temp_file(self, "cds_2048", fid, create_temp_fid)
  local tlv = #data > 127 and ("\154\129" .. u8(#data)) or ("\154" .. u8(#data))
  self:mupdate_binary(0, tlv .. data, sm_enc, sm_sig)
  contextual_pin(self, pin, sm_enc, sm_sig, no_sm_on_pin)
  local resp = self:transmit("\0\42\158\154\2" .. fid)
  if sw_bytes(resp) ~= SW_OK then
    clear_temp(self, fid, sm_enc, sm_sig)
    raise("cds_2048 error", sw_bytes(resp))
  end
  self:select(fid, false, true)
  local sig = self:sm_mread_binary(0, 256, sm_enc, sm_sig, true)
  if overwrite_signature then
    clear_temp(self, fid, sm_enc, sm_sig)
  end
  return sig
end

local function ext_auth(self, name, bso, backtracking, random_len, respond)
  check_bso(bso, name)
  local ref = backtracking and bso + 0x80 or bso
  local challenge = self:get_random(random_len or 8)
  local answer = respond(challenge)
  local resp = self:transmit("\0\130\0" .. u8(ref) .. lc(#answer) .. answer)
  local code = auth_result(sw_bytes(resp))
  if code == nil then
    logline(name .. "(): Error", tohex(sw_bytes(resp)))
    raise(name .. " Error", sw_bytes(resp))
  end
  return code, AUTH_TEXT[code]
end

function CnsSmartcard:des3_ext_auth(bso, des3_key, backtracking, random_len)
  return ext_auth(self, "des3_ext_auth", bso, backtracking, random_len, function(challenge)
    return sm.des3_mac(des3_key, challenge)
  end)
end

-- rsa_key: n, e, d as hex text or bytes.
function CnsSmartcard:rsa_ext_auth(bso, rsa_key, backtracking, random_len)
  return ext_auth(self, "rsa_ext_auth", bso, backtracking, random_len, function(challenge)
    local function b(v)
      if not v:find("[^%x]") and #v % 2 == 0 then
        return fromhex(v)
      end
      return v
    end
    local n = b(rsa_key.n)
    local out = bignum.powmod(challenge, b(rsa_key.d), n, true)
    return string.rep("\0", #n - #out) .. out
  end)
end

---------------------------------------------------------------- Vexon ECDSA

function CnsSmartcard:vexon_cds_ecdsa(curve, data, path, id, sm_enc, sm_sig, pin, no_sm_on_pin)
  local ecdhlib = require("ecdhlib")
  local c = type(curve) == "table" and curve or ecdhlib.get_curve(curve)
  if c == nil then
    raise("invalid parameters")
  end
  local digest = ecdhlib.trunk_to_curve_order(c, data)
  local n = math.min(64, c.keysize)
  if #digest > n then
    digest = digest:sub(-n)
  else
    digest = string.rep("\0", n - #digest) .. digest
  end
  digest = digest .. string.rep("\0", 64 - #digest)
  local sig = self:cds_cns(digest, path, id, sm_enc, sm_sig, pin, no_sm_on_pin)
  local r, s = ecdhlib.decode_der_ecdsa_signature(sig, c.keysize)
  return sig, r, s
end

function CnsSmartcard:vexon_ecdsa_read_public_key(path, sm_enc, sm_sig, sig_enc_input)
  local info = self:select(path_bytes(path), true) or {}
  if info.sm and info.sm:sub(1, 2) == "\255\255" and not sig_enc_input then
    logline("vexon_ecdsa_read_public_key(): disabling SM")
    sm_enc, sm_sig = nil, nil
  end
  local point
  each_record(self, sm_enc, sm_sig, sig_enc_input, function(r)
    if r:byte(1) == 0x10 then
      point = r:sub(3)
    end
  end)
  logline("vexon_ecdsa_read_public_key(): ec_point:", tohex(point or ""))
  return point
end

-- The writing unit's methods belong to this class as well.
for name, fn in pairs(CnsSmartcard_w.methods) do
  if name:sub(1, 2) ~= "__" then
    CnsSmartcard[name] = fn
  end
end

return CnsSmartcard
