-- Commands of the Oberthur CNS cards, added to the CNS card class for every user of it:
-- secure messaging that reuses one nonce pair for the second half of a chained command,
-- RSA and EC key objects, raw RSA in two halves, ECDSA, EC key generation, the applet
-- selection and the secure-messaging key set-up of the signature application.
-- On-card formats: FORMATS.md beside this file.
local cardutil = require("cardutil")
local CnsSmartcard = require("CnsSmartcard")
local CnsSmartcardCommon = require("CnsSmartcardCommon")
local CnsSmartcard_w = require("CnsSmartcard_w")

local tohex, fromhex = cardutil.tohex, cardutil.fromhex
local u8, u16 = cardutil.u8, cardutil.u16
local raise = cardutil.raise
local logline, lc = CnsSmartcardCommon.logline, CnsSmartcardCommon.lc
local sw_bytes, expect_ok = CnsSmartcardCommon.sw_bytes_of_response, CnsSmartcardCommon.expect_ok
local SW_OK = CnsSmartcardCommon.SW_OK

local M = {}

-- These cards take at most 100 bytes per chunked read or write; the class's chunk size
-- is shared, so every CNS-family driver loaded after this one uses it too.
CnsSmartcardCommon.MAX_TRANSMIT_BUFFER_SIZE = 100
CnsSmartcard.MAX_TRANSMIT_BUFFER_SIZE = 100
CnsSmartcard_w.MAX_TRANSMIT_BUFFER_SIZE = 100

M.card_settings = {
  BSO_CNS_PIN = 0x10, BSO_CNS_PUK = 0x11, BSO_DS_PIN = 0x1D, BSO_DSX_AUTH = 0x1E, BSO_DS_PUK = 0x1F,
  pz8oberthur = true, allow_6310_chained_responses = true,
}

M.SELECT_V1 = fromhex("00A4040010A0000000770103000610000000000002")
M.SELECT_V2 = fromhex("00A4040010A0000000770108000710" .. "00FE0000" .. "0900")
M.ATR_V2 = fromhex("3BFF1800008131FE45006B05052000012101434E5310318079")

---------------------------------------------------------------- encoders

-- Objects in the given order (the card wants 83 85 86 CB 8F, not sorted); lengths over
-- 254 are FF and two bytes. Entries with a nil value are left out.
local function tlv_seq(list)
  local out = {}
  for i = 1, #list, 2 do
    local tag, v = list[i], list[i + 1]
    if v ~= nil then
      out[#out + 1] = u8(tag) .. (#v > 254 and ("\255" .. u16(#v)) or u8(#v)) .. v
    end
  end
  return table.concat(out)
end
M.tlv_seq = tlv_seq

-- A key number as one byte: number, one byte, or hex digits.
local function kid_byte(kid, default)
  kid = kid or default
  if type(kid) == "number" then
    return u8(kid)
  end
  if #kid == 1 then
    return kid
  end
  return fromhex(kid)
end

-- Component of a key or of domain parameters: length byte, 00, value.
local function component(v)
  return u8(#v + 1) .. "\0" .. v
end
M.component = component

-- Secure-messaging conditions of signature keys: use in and out under keys 1 and 2,
-- change under 3 and 4 (positions of the CNS key-condition layout).
local function ds_key_sm()
  local b = {}
  for i = 1, 16 do
    b[i] = "\255"
  end
  b[1], b[2], b[3], b[4], b[15], b[16] = "\1", "\2", "\3", "\4", "\1", "\2"
  return table.concat(b)
end
M.ds_key_sm = ds_key_sm

local function keypair(keys)
  if keys then
    return keys.enc, keys.mac
  end
end

---------------------------------------------------------------- secure messaging

-- Protected with the previous exchange's nonces when asked and both are known, once
-- only: the pair is dropped after that use, so it can never be replayed later.
function CnsSmartcard:sm_transmit_oberthur(apdu, enc, mac, reuse)
  local from, to = self._last_random_from_card, self._last_random_to_card
  if not (reuse and enc and mac and from and to) or self._oberthur_reused == from .. to then
    return self:sm_transmit(apdu, enc, mac)
  end
  logline("sm_transmit_oberthur(): reusing the nonces of the previous command")
  self._oberthur_reused = from .. to
  self.get_random = function() return from end
  self.set_random = function() return to end
  local ok, resp = pcall(self.sm_transmit, self, apdu, enc, mac)
  self.get_random, self.set_random = nil, nil
  if not ok then
    error(resp, 0)
  end
  return resp
end

-- A command in two halves: CLA 10 with the first, CLA 00 with the second under the
-- same nonces. `le` (PSO: 00) ends both halves.
local function two_halves(self, head, first, second, le, enc, mac, err1, err2)
  local cla = second and "\16" or "\0"
  le = le or ""
  local resp = self:sm_transmit(cla .. head .. lc(#first) .. first .. le, enc, mac)
  expect_ok(resp, err1)
  if not second then
    return resp
  end
  resp = self:sm_transmit_oberthur("\0" .. head .. lc(#second) .. second .. le, enc, mac, true)
  expect_ok(resp, err2)
  return resp
end

---------------------------------------------------------------- RSA key objects

function CnsSmartcard:create_rsa_bso_oberthur(desc, keys)
  local d = desc or {}
  local bits = d.modulus and #d.modulus * 8 or d.key_bits
  if not bits then
    raise("moduls nor key_bits was specified, unknown key size")
  end
  local kid = kid_byte(d.kid, 1)
  local algo = d.pso_dec and "\12" or "\136"
  local ac = CnsSmartcard_w.key_ac(d)
  local smc = d.sm
  local function halves(v)
    if bits > 1024 then
      v = v or string.rep("\255", 256)
      return v:sub(1, 128), v:sub(129)
    end
    return v or string.rep("\255", 128), nil
  end
  local enc, mac = keypair(keys)
  local function object(id, opt, value, err1, err2)
    local first, second = halves(value)
    local body = tlv_seq({ 0x83, id .. kid, 0x85, opt .. "\0" .. algo .. "\15\255\255\0\0", 0x86, ac,
                           0xCB, smc, 0x8F, "\129\0" .. first })
    two_halves(self, "\218\1\110", body, second, nil, enc, mac, err1, err2)
  end
  object("\32", "\34", d.modulus, "put_data_oci_mod Error", "put_data_oci_mod_2 Error")
  object("\33", "\2", d.exponent, "put_data_oci_exp Error", "put_data_oci_exp_2 Error")
end

local function mse_restore(self, use_seid)
  local resp = self:transmit("\0\34\243\3")
  if sw_bytes(resp) == "\103\0" then
    resp = self:transmit("\0\34\243\3")
  end
  if use_seid and sw_bytes(resp) == "\106\131" and self._mse_seid then
    resp = self:transmit("\0\34\243" .. kid_byte(self._mse_seid))
  end
  if sw_bytes(resp) ~= SW_OK and sw_bytes(resp) ~= "\103\0" then
    raise("MSE restore Error", sw_bytes(resp))
  end
end

local function prepare(self, path, kid, template, use_seid)
  if path ~= nil and path ~= "" then
    self:select(path)
  end
  mse_restore(self, use_seid)
  expect_ok(self:transmit("\0\34\241" .. template .. "\3\131\1" .. kid_byte(kid, 1)), "MSE set Error")
end

local function raw_rsa(self, data, path, kid, enc, mac)
  prepare(self, path, kid, "\184")
  local second = #data > 128 and data:sub(129) or nil
  local resp = two_halves(self, "\42\128\134", "\0" .. data:sub(1, 128), second, "\0", enc, mac,
                          "rsa_oberthur part1 error", "rsa_oberthur part2 error")
  return resp:sub(1, -3)
end

function CnsSmartcard:rsa_oberthur(data, path, kid)
  return raw_rsa(self, data, path, kid)
end

function CnsSmartcard:rsa_oberthur_sm(data, path, kid, keys)
  return raw_rsa(self, data, path, kid, keypair(keys))
end

---------------------------------------------------------------- erasing

function CnsSmartcard:erase_bso_oberthur(id, keys)
  local resp = self:sm_transmit("\128\228\1\110\2" .. id, keypair(keys))
  if sw_bytes(resp) ~= SW_OK then
    logline("erase_bso_oberthur(): " .. tohex(id) .. " not erased:", tohex(sw_bytes(resp)))
  end
end

function CnsSmartcard:erase_rsa_bso_oberthur(kid, keys)
  self:erase_bso_oberthur("\32" .. kid_byte(kid), keys)
end

function CnsSmartcard:erase_ecc_bso_oberthur(kid, keys)
  self:erase_bso_oberthur("\56" .. kid_byte(kid), keys)
end

---------------------------------------------------------------- elliptic curves

local H = fromhex
local CURVES = {
  { "secp192r1", "1.2.840.10045.3.1.1", 1, 24,
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFC",
    "64210519E59C80E70FA7E9AB72243049FEB8DEECC146B9B1",
    "188DA80EB03090F67CBF20EB43A18800F4FF0AFD82FF101207192B95FFC8DA78631011ED6B24CDD573F977A11E794811",
    "FFFFFFFFFFFFFFFFFFFFFFFF99DEF836146BC9B1B4D22831" },
  { "secp224r1", "1.3.132.0.33", 2, 28,
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFE",
    "B4050A850C04B3ABF54132565044B0B7D7BFD8BA270B39432355FFB4",
    "B70E0CBD6BB4BF7F321390B94A03C1D356C21122343280D6115C1D21BD376388B5F723FB4C22DFE6CD4375A05A07476444D5819985007E34",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFF16A2E0B8F03E13DD29455C5C2A3D" },
  { "secp256r1", "1.2.840.10045.3.1.7", 3, 32,
    "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
    "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC",
    "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
    "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
      .. "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5",
    "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551" },
  { "secp384r1", "1.3.132.0.34", 4, 48,
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFC",
    "B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D2A85C8EDD3EC2AEF",
    "AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E3872760AB7"
      .. "3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0E5F",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973" },
  { "secp521r1", "1.3.132.0.35", 5, 66,
    "01FF" .. string.rep("FF", 64), "01FF" .. string.rep("FF", 63) .. "FC",
    "0051953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E156193951EC7E937B1652C0BD3BB1BF073573DF883D2C34F1EF451FD46B503F00",
    "00C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1DC127A2FFA8DE3348B3C1856A429BF97E7E31C2E5BD66"
      .. "011839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E662C97EE72995EF42640C550B9013FAD0761353C7086A272C24088BE94769FD16650",
    "01FF" .. string.rep("FF", 31) .. "FA51868783BF2F966B7FCC0148F709A5D03BB5C9B8899C47AEBB6FB71E91386409" },
  { "secp256k1", "1.3.132.0.10", 0x10, 32,
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F", string.rep("00", 32),
    string.rep("00", 31) .. "07",
    "79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798"
      .. "483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141" },
}

-- The curve records (`domain_parameters_oberthur`, also on CnsSmartcard) are decoded on
-- first use: the module loads at every library start, most starts never see an EC card.
local function domain_parameters()
  local list = {}
  for _, c in ipairs(CURVES) do
    list[#list + 1] = {
      name = c[1], asciiOid = c[2], ref = c[3], keysize = c[4], pubkeysize = c[4] * 2 + 5,
      p = component(H(c[5])), a = component(H(c[6])), b = component(H(c[7])),
      G = component("\4" .. H(c[8])), r = component(H(c[9])),
    }
  end
  rawset(M, "domain_parameters_oberthur", list)
  CnsSmartcard.domain_parameters_oberthur = list
  return list
end
setmetatable(M, { __index = function(_, k)
  if k == "domain_parameters_oberthur" then return domain_parameters() end
end })

local function curve_by(field, value)
  for _, c in ipairs(M.domain_parameters_oberthur) do
    if c[field] == value then
      return c
    end
  end
end

function M.get_domain_parameter_by_name_oberthur(name)
  return curve_by("name", name)
end

function M.get_domain_parameter_by_ascii_oid_oberthur(oid)
  return curve_by("asciiOid", oid)
end
CnsSmartcard.get_domain_parameter_by_name_oberthur = M.get_domain_parameter_by_name_oberthur
CnsSmartcard.get_domain_parameter_by_ascii_oid_oberthur = M.get_domain_parameter_by_ascii_oid_oberthur

local function put_data(self, body, enc, mac, err)
  expect_ok(self:sm_transmit("\0\218\1\110" .. lc(#body) .. body, enc, mac), err)
end

function CnsSmartcard:create_ecc_dp_bso_oberthur(dp, keys)
  local enc, mac = keypair(keys)
  local ac = dp.ac or ("\0" .. string.rep("\255", 4) .. "\16\255")
  self:select("\63\0")
  local resp = self:sm_transmit("\128\228\1\110\2\64" .. u8(dp.ref), enc, mac)
  local sw = sw_bytes(resp)
  if sw == "\105\133" or sw == "\105\130" then
    logline("create_ecc_dp_bso_oberthur(): parameters already on the card:", dp.name)
    return
  end
  for i, part in ipairs({ "p", "a", "b", "G", "r" }) do
    put_data(self, tlv_seq({ 0x83, u8(0x3F + i) .. u8(dp.ref), 0x85, "\64\0\1\15\255\255\255\0", 0x86, ac,
                             0xCB, dp.sm, 0x8F, dp[part] }), enc, mac, "put_data_oci_dp Error")
  end
end

function CnsSmartcard:create_ecc_dp_bso_by_asciioid_oberthur(oid)
  local dp = M.get_domain_parameter_by_ascii_oid_oberthur(oid)
  if not dp then
    raise("create_ecc_dp_bso_by_asciioid_oberthur(): unsupported named curve OID: " .. tostring(oid))
  end
  return self:create_ecc_dp_bso_oberthur(dp)
end

-- Key conditions: use, change, delete and generate by the CNS PIN; a signature key is
-- used by the DS PIN and cannot be changed.
local function ecc_ac(self, d, is_ds)
  if d.ac then
    return d.ac
  end
  local pin = u8(self.BSO_CNS_PIN or 0x10)
  if is_ds then
    return u8(self.BSO_DS_PIN or 0x1D) .. "\255\255\255\255" .. pin .. pin
  end
  return pin .. pin .. "\255\255\255" .. pin .. pin
end
M.ecc_ac = ecc_ac

function CnsSmartcard:create_ecc_bso_oberthur(desc, keys, is_ds, ds_info)
  local d = desc or {}
  if not d.asciiOid then
    raise("create_ecc_bso_oberthur: error: der bso_info.asciiOid is nil")
  end
  local dp = M.get_domain_parameter_by_ascii_oid_oberthur(d.asciiOid)
  if not dp then
    raise("create_ecc_bso_oberthur(): unsupported named curve OID: " .. d.asciiOid)
  end
  local kid = kid_byte(d.kid, 1)
  local ac, smc = ecc_ac(self, d, is_ds), d.sm
  local di = ds_info or {}
  if is_ds and not smc and di.sm_admin_enc and di.sm_admin_sig and di.sm_use_enc and di.sm_use_sig then
    smc = ds_key_sm()
  end
  local enc, mac = keypair(keys)
  local pub = tlv_seq({ 0x83, "\56" .. kid, 0x85, "\65\0\145\255\255\255\255\0", 0x86, ac, 0xCB, smc,
                        0x8F, u8(dp.ref) })
  if d.path then
    self:select(d.path, true)
  end
  self:erase_bso_oberthur("\56" .. kid)
  put_data(self, pub, enc, mac, "put_data_oci_dp_reference Error")
  if d.scalar then
    local priv = tlv_seq({ 0x83, "\57" .. kid, 0x85, "\65\0\145\255\255\255\255\0", 0x86, ac, 0xCB, smc,
                           0x8F, component(d.scalar) })
    put_data(self, priv, enc, mac, "put_data_oci_priv_component Error")
  end
end

function CnsSmartcard:read_ecc_pubkey_oberthur(fid, relative)
  self:select(CnsSmartcard_w.fid2bin(fid) or fid, true, relative)
  local rec = self:read_record(1, 4, 0)
  local v = CnsSmartcard.parse_tlv(rec)[0x20]
  if not v or #v < 3 then
    raise("read_ecc_pubkey_oberthur(): no public point")
  end
  return v:sub(3)
end

function CnsSmartcard:generate_ecc_bso_oberthur(kid, fid, keys)
  local k = type(kid) == "string" and #kid > 1 and fromhex(kid) or kid_byte(kid)
  local f = CnsSmartcard_w.fid2bin(fid)
  local resp = self:sm_transmit("\0\70\0\0\6\57" .. k .. f .. "\0\0", keypair(keys))
  expect_ok(resp, "generate_ecc_bso_oberthur Error")
  return self:read_ecc_pubkey_oberthur(f, true)
end

function CnsSmartcard:ecdsa_oberthur(data, path, kid, keys)
  prepare(self, path, kid, "\182", true)
  local resp = self:sm_transmit("\0\42\158\154" .. lc(#data) .. data .. "\0", keypair(keys))
  expect_ok(resp, "ecdsa_oberthur error")
  return resp:sub(1, -3)
end

---------------------------------------------------------------- applet selection

-- Installs the applet selection on a card object: the current SELECT goes straight to
-- the card before the first command of each transaction; a default that fails gives way
-- to the other version, which is kept.
function M.install_applet_select(card, atr, mobile)
  local default = atr == M.ATR_V2 and M.SELECT_V2 or M.SELECT_V1
  card._oberthur_select = default
  card.on_begin_transaction = function(self)
    self._oberthur_selected = false
  end
  card.on_transmit = function(self)
    if self._oberthur_selected or mobile then
      return
    end
    self._oberthur_selected = true
    local resp = self.card:transmit(self._oberthur_select)
    if (resp == nil or sw_bytes(resp) ~= SW_OK) and self._oberthur_select == default then
      local other = default == M.SELECT_V1 and M.SELECT_V2 or M.SELECT_V1
      logline("oberthur: applet select failed, trying the other version")
      resp = self.card:transmit(other)
      if resp and sw_bytes(resp) == SW_OK then
        self._oberthur_select = other
      end
    end
  end
end

---------------------------------------------------------------- secure-messaging keys

-- A 32-byte cryptogram (hex) under sm_ask_keys(10): the 24-byte key, or nil and why.
local function decipher_key(hex)
  if type(hex) ~= "string" or #hex ~= 64 or hex:find("[^%x]") then
    return nil, "not 32 bytes of hex"
  end
  local ok, plain = pcall(function()
    return sm.des3_dec(sm.sm_ask_keys(10), fromhex(hex), true)
  end)
  if not ok then
    return nil, tostring(plain)
  end
  -- ISO padding method 2 after the key: one block of 80 and zeros.
  if plain:sub(25) ~= "\128" .. string.rep("\0", 7) then
    return nil, "bad padding"
  end
  return plain:sub(1, 24)
end
M.decipher_key = decipher_key

local function setting(name)
  local v = modules and modules.setting and modules.setting(name)
  if v and #v > 0 then
    return tohex(v)
  end
end

-- A built-in set (an installation setting): its cryptograms as hex, in the order
-- admin-enc, admin-MAC, use-enc, use-MAC (or use2-enc, use2-MAC).
local function builtin(name, n)
  local v = setting(name)
  if not v or #v ~= n * 64 then
    return nil
  end
  local out = {}
  for i = 1, n do
    out[i] = v:sub(i * 64 - 63, i * 64)
  end
  return out
end
M.builtin = builtin

local SPECIAL_ATR = fromhex("3BFF1800FF8131FE55006B494345525420574B00000090008D")
local RANGE_ATR = fromhex("3BFF1800008131FE55006B11050700012101434E531031805A")
local RANGES = { { "7028001600000310", "7028001600120308" }, { "1702000590000010", "1702000590001010" } }

-- Compared as numbers of the same length: equal-length digit strings compare as text.
local function special_serial(serial)
  if type(serial) ~= "string" or #serial ~= 16 or serial:find("%D") then
    return false
  end
  for _, r in ipairs(RANGES) do
    if serial >= r[1] and serial <= r[2] then
      return true
    end
  end
  return false
end
M.special_serial = special_serial

local function set_pair(ds, prefix, what, enc_hex, mac_hex)
  local enc, why = decipher_key(enc_hex)
  local mac, why2 = decipher_key(mac_hex)
  if enc and mac then
    ds["sm_" .. prefix .. "_enc"], ds["sm_" .. prefix .. "_sig"] = enc, mac
    return true
  end
  logline('SM messaging required but "' .. what .. '" not available or invalid:', why or why2)
  return false
end

-- Sets up the DS information's secure-messaging keys. `card` is a CnsSmartcard, `cfg`
-- the driver configuration (osm_* keys), `p` the card facts: atr, cns_serial, and
-- serial_file (the CNS serial file's path as bytes), token_flags.
function CnsSmartcard:setup_sm_keys_oberthur(ds, cfg, p)
  cfg, p = cfg or {}, p or {}
  local info = self:select("\63\0\20\0\144\2", true) or {}
  local smc = info.sm or ""
  ds.sm_use_enc_id, ds.sm_use_sig_id, ds.sm_admin_enc_id, ds.sm_admin_sig_id = 1, 2, 3, 4
  if smc:sub(3, 6) ~= "\3\4\3\4" then
    logline("setup_sm_keys_oberthur(): no secure messaging needed")
    return false
  end
  local values = { cfg.osm_admin_enc, cfg.osm_admin_sig, cfg.osm_use_enc, cfg.osm_use_sig }
  if not (values[1] and values[2] and values[3] and values[4]) then
    logline("setup_sm_keys_oberthur(): configured keys incomplete, taking the production set")
    values = builtin("oberthur_sm_production", 4) or {}
  end
  if p.atr == SPECIAL_ATR or (p.atr == RANGE_ATR and special_serial(p.cns_serial)) then
    logline("setup_sm_keys_oberthur(): card of the special key set")
    values = builtin("oberthur_sm_special", 4) or {}
  end
  local flagged = p.token_flags and math.floor(p.token_flags / 0x80000000) % 2 == 1
  if flagged then
    local test = builtin("oberthur_sm_test", 4)
    if test then
      logline("setup_sm_keys_oberthur(): card asks for the test key set")
      values = test
    else
      logline("setup_sm_keys_oberthur(): card asks for test keys; the installation has none, ignored")
    end
  end
  set_pair(ds, "admin", "ADMIN SM KEYS", values[1], values[2])
  set_pair(ds, "use", "USE SM KEYS", values[3], values[4])
  if smc:sub(15, 16) == "\3\4" then
    ds.sm_create_enc, ds.sm_create_sig = ds.sm_admin_enc, ds.sm_admin_sig
  end
  if p.serial_file == "\63\0\16\0\16\16" then
    local use2 = builtin("oberthur_sm_use2", 2) or {}
    set_pair(ds, "use2", "USE2 SM KEYS", use2[1], use2[2])
  end
  return true
end

return M
