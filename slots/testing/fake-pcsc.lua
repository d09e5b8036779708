--- fake-pcsc: the `pcsc` library imitated in script, over a table of simulated readers
-- and their cards. A test double: required by nothing in the product.
--
--   local fake = require "fake-pcsc"
--   fake.readers = { { name = "R0", inserted = true, serial = "123", pin = "1234" } }
--   local ctx = fake.establishcontext()
--   local card = ctx:connect("R0")
--   card:transmit("\0\164\8\12\6\63\0\16\0\16\2")       -- SELECT the serial number
--
-- Reader entries: name, inserted, serial, certificate, pin, retry_counter (3 when
-- absent), logged_in, connections (open connections, kept by connect/disconnect).
-- Injected errors (a value set here comes back as nil, value): establishcontext_error
-- and listreaders_error on the module, release_error and connect_error on a context,
-- status_error, transmit_error and disconnect_error on a card. A released context, an
-- unknown or empty reader and a disconnected card give nil, `fake.ERROR`.
local fake = {}

local setmetatable, ipairs, type = setmetatable, ipairs, type
local string_byte, string_sub = string.byte, string.sub

--- The fixed error number: SCARD_E_INVALID_HANDLE as the `pcsc` library returns it.
fake.ERROR = 0x80100003 - 4294967296

fake.readers = {}

local SERIAL_PATH = "\63\0\16\0\16\2"        -- 3F00 1000 1002
local CERTIFICATE_PATH = "\63\0\17\0\17\1"   -- 3F00 1100 1101
local SW_OK, SW_BAD_PATH, SW_NOTHING_SELECTED = "\144\0", "\255\1", "\255\2"
local SW_WRONG_PIN, SW_BLOCKED, SW_UNKNOWN = "\99\0", "\105\131", "\255\255"
local TRIES = 3

local function find_reader(name)
  for _, r in ipairs(fake.readers) do
    if r.name == name then return r end
  end
  return nil
end

-- ---- cards ---------------------------------------------------------------------------

local card_mt = {}
card_mt.__index = card_mt

-- A card answers only while it is connected and its reader still holds a card.
local function usable(card)
  return card.connected and card.reader.inserted and find_reader(card.reader.name) == card.reader
end

function card_mt:status()
  if self.status_error ~= nil then return nil, self.status_error end
  if not usable(self) then return nil, fake.ERROR end
  return { state = "?", protocol = "?", atr = "?" }
end

local function select_file(self, path)
  local r = self.reader
  if path == SERIAL_PATH then
    self.selected = r.serial or ""
  elseif path == CERTIFICATE_PATH then
    self.selected = r.certificate or ""
  else
    self.selected = nil
    return SW_BAD_PATH
  end
  return SW_OK
end

local function read_binary(self, p1, p2, le)
  if self.selected == nil then return SW_NOTHING_SELECTED end
  if le == nil or le == 0 then le = 256 end
  local offset = p1 * 256 + p2
  return string_sub(self.selected, offset + 1, offset + le) .. SW_OK
end

local function verify(self, pin)
  local r = self.reader
  local tries = r.retry_counter or TRIES
  if tries <= 0 then
    r.retry_counter = 0
    return SW_BLOCKED
  end
  if pin == r.pin then
    r.retry_counter = TRIES
    r.logged_in = true
    return SW_OK
  end
  r.retry_counter = tries - 1
  r.logged_in = false
  return SW_WRONG_PIN
end

function card_mt:transmit(apdu)
  if self.transmit_error ~= nil then return nil, self.transmit_error end
  if not usable(self) then return nil, fake.ERROR end
  if type(apdu) ~= "string" then return SW_UNKNOWN end
  local head = string_sub(apdu, 1, 4)
  if string_sub(apdu, 1, 5) == "\0\164\8\12\6" and #apdu >= 11 then
    return select_file(self, string_sub(apdu, 6, 11))
  elseif string_sub(apdu, 1, 2) == "\0\176" and #apdu >= 4 then
    local p1, p2, le = string_byte(apdu, 3, 5)
    return read_binary(self, p1, p2, le)
  elseif head == "\0\32\0\16" then
    local lc = string_byte(apdu, 5) or 0
    return verify(self, string_sub(apdu, 6, 5 + lc))
  end
  return SW_UNKNOWN
end

function card_mt:disconnect()
  if self.disconnect_error ~= nil then return nil, self.disconnect_error end
  if not self.connected then return nil, fake.ERROR end
  self.connected = false
  local r = self.reader
  if (r.connections or 0) > 0 then r.connections = r.connections - 1 end
  return true
end

-- ---- contexts ------------------------------------------------------------------------

local ctx_mt = {}
ctx_mt.__index = ctx_mt

function ctx_mt:listreaders()
  if self.released then return nil, fake.ERROR end
  if fake.listreaders_error ~= nil then return nil, fake.listreaders_error end
  local names = {}
  for i, r in ipairs(fake.readers) do names[i] = r.name end
  return names
end

function ctx_mt:release()
  if self.release_error ~= nil then return nil, self.release_error end
  if self.released then return nil, fake.ERROR end
  self.released = true
  return true
end

function ctx_mt:connect(reader_name)
  if self.released then return nil, fake.ERROR end
  if self.connect_error ~= nil then return nil, self.connect_error end
  local r = find_reader(reader_name)
  if r == nil or not r.inserted then return nil, fake.ERROR end
  r.connections = (r.connections or 0) + 1
  return setmetatable({ reader = r, connected = true, context = self }, card_mt)
end

function fake.establishcontext()
  if fake.establishcontext_error ~= nil then return nil, fake.establishcontext_error end
  return setmetatable({ released = false }, ctx_mt)
end

fake.context_mt, fake.card_mt = ctx_mt, card_mt

return fake
