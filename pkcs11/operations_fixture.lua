-- Spec fixture for the object, signing and cipher calls: caller templates as the
-- CK_TEMPLATE view presents them, the python3-cryptography oracle, and a fake card
-- that does real RSA with keys the oracle made.
local F = require "pkcs11.engine_fixture"
local fake = F.fake
local rsa = require "rsa"

local O = { F = F, fake = fake, TRUE = fake.TRUE, FALSE = fake.FALSE }

function O.bytes(h) return (h:gsub("%x%x", function(x) return string.char(tonumber(x, 16)) end)) end
function O.hex(s) return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end)) end
O.U = eCK.ULONG

-- A caller's attribute array. Entries: {type, value} (a buffer holding value),
-- {type, nil, n} (an n-byte output buffer) or {type} (no buffer: a size query).
function O.template(entries)
  local t = { n = #entries }
  function t:getcount() return self.n end
  for i, e in ipairs(entries) do
    local store = { type = e[1], buf = e[2] ~= nil or e[3] ~= nil, cap = e[3] or (e[2] and #e[2]) or 0 }
    store.content = e[2] or string.rep("\0", store.cap)
    store.len = store.buf and #store.content or 0
    t[i] = setmetatable({}, {
      __index = function(_, k)
        if k == "type" then return store.type end
        if k == "value_len" then return store.len end
        if k == "value" then return store.buf and store.content:sub(1, store.len) or nil end
      end,
      __newindex = function(_, k, v)
        if k == "type" then store.type = v
        elseif k == "value_len" then store.len = v
        elseif k == "value" then
          if #v > store.cap then error("insufficient space in attribute") end
          store.content, store.len = v, #v
        end
      end,
    })
  end
  return t
end

-- Runs the oracle; its answer is a Lua table.
function O.oracle(...)
  local args = { "python3", "pkcs11/operations_oracle.py" }
  for _, a in ipairs({ ... }) do args[#args + 1] = "'" .. tostring(a) .. "'" end
  local p = assert(io.popen(table.concat(args, " ")))
  local src = p:read("*a")
  p:close()
  return assert(loadstring(src))()
end

-- ---- a card with real RSA keys ------------------------------------------------------

local Real = fake.class { name = "real rsa card" }
O.Real = Real

local record = fake.record

local function powmod(block, o) return rsa._pad(bignum.powmod(block, o.d, o.n, true), o.k) end

function Real:sign_buffer(h, m, data, space)
  local o = self.real[h]
  if not o then return fake.Token.sign_buffer(self, h, m, data, space) end
  record(self, "sign_buffer", h, m, data, space)
  local block = data
  if m.mechanism == CKM.RSA_PKCS then block = rsa.pkcs1_bt01_pad(data, o.k) end
  if #block ~= o.k then return CKR.DATA_LEN_RANGE end
  local sig = powmod(block, o)
  if space == nil and not self.sign_on_size_query then return CKR.OK, #sig end
  return CKR.OK, sig
end

function Real:decrypt_buffer(h, m, data, space)
  local o = self.real[h]
  if not o then return fake.Token.decrypt_buffer(self, h, m, data, space) end
  record(self, "decrypt_buffer", h, m, data, space)
  local block = powmod(data, o)
  local out = block
  if m.mechanism == CKM.RSA_PKCS then
    out = rsa.pkcs1_unpad(block)
  elseif m.mechanism == CKM.RSA_PKCS_OAEP and not self.oaep_raw then
    out = C.make_oaep_processor(m, false)(block, o.k)
    if not out then return CKR.ENCRYPTED_DATA_INVALID end
  end
  if space == nil then return CKR.OK, #out end
  return CKR.OK, out
end

-- Adds the oracle's RSA key pair; returns the public and private internal handles.
function O.add_real_rsa(token, key, opts)
  opts = opts or {}
  local n, e = O.bytes(key.n), O.bytes(key.e)
  local common = { [CKA.KEY_TYPE] = O.U(CKK.RSA), [CKA.TOKEN] = O.TRUE, [CKA.ID] = opts.id or "\9",
    [CKA.MODULUS] = n, [CKA.PUBLIC_EXPONENT] = e, [CKA.LABEL] = "real" }
  local pub, priv = {}, {}
  for t, v in pairs(common) do pub[t], priv[t] = v, v end
  pub[CKA.CLASS], pub[CKA.VERIFY], pub[CKA.ENCRYPT] = O.U(CKO.PUBLIC_KEY), O.TRUE, O.TRUE
  priv[CKA.CLASS], priv[CKA.SIGN], priv[CKA.DECRYPT], priv[CKA.PRIVATE] = O.U(CKO.PRIVATE_KEY), O.TRUE, O.TRUE, O.TRUE
  for t, v in pairs(opts.pub or {}) do pub[t] = v end
  for t, v in pairs(opts.priv or {}) do priv[t] = v end
  local hp, hq = token:add_object(pub), token:add_object(priv)
  token.real = token.real or {}
  token.real[hq] = { n = n, d = O.bytes(key.d), k = #n }
  return hp, hq
end

-- An EC public key object from the oracle's point (EC_POINT as a DER OCTET STRING).
function O.add_ec_pub(token, c, params, point)
  local x, y = O.bytes(c.x), O.bytes(c.y)
  point = point or ("\4" .. string.char(1 + #x + #y) .. "\4" .. x .. y)
  return token:add_object({ [CKA.CLASS] = O.U(CKO.PUBLIC_KEY), [CKA.KEY_TYPE] = O.U(CKK.EC), [CKA.TOKEN] = O.TRUE,
    [CKA.EC_PARAMS] = params, [CKA.EC_POINT] = point, [CKA.VERIFY] = O.TRUE })
end

O.P256 = "\6\8\42\134\72\206\61\3\1\7"
O.P384 = "\6\5\43\129\4\0\34"

-- A fresh engine over one token with a logged-in read-write session.
function O.session(token, opts)
  opts = opts or {}
  local e = F.engine { tokens = { token }, cfg = opts.cfg }
  local h = F.open(e.ids[1], opts.flags)
  if opts.login ~= false then assert(C.Login(h, CKU.USER, "1234") == CKR.OK) end
  return h, e
end

-- The external handle the engine gives a card object.
function O.ext(token, internal) return p11.handle_wrapper:wrap_handle(internal, token) end

function O.mech(m, parameter, decoded)
  return { mechanism = m, parameter = parameter, parameter_decoded = decoded }
end

return O
