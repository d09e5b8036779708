-- p11-crypt: the encryption and decryption functions of `C` and their helpers,
-- p11.ciphers.
--
-- Dependencies: p11-core, p11-objects, p11-sign; the native libraries log, md, sm and
-- p11 (CK tables, eCK); hex on demand.
local p11 = require "p11-core"

local ipairs, pairs, pcall, require, tostring, type = ipairs, pairs, pcall, require, tostring, type

local C = C
local logv = p11.logv
local obj = require "p11-objects"
require "p11-sign"

-- RSA encryption in software from the key's public parts (PKCS #1 v1.5, OAEP, raw);
-- RSA decryption on the card, with OAEP decoding here when the card returns the raw
-- block; AES CBC and CBC-pad by the token's cipher calls, whole blocks per part, the
-- IV carried in the state's mechanism parameter.
--
-- A size query never changes the operation: its result (with the state it leads to)
-- waits for the next call, which takes it when it brings the same data and drops it
-- otherwise. A result handed to a buffer too small for it waits the same way.
local enc = {}
p11.ciphers = enc

enc.BLOCK = 16
enc.CBC = { [CKM.AES_CBC] = true, [CKM.AES_CBC_PAD] = true }

function C.make_oaep_processor(mechanism, encode)
  local p = mechanism.parameter_decoded or {}
  local hash = C._oaep_pss_hash_mechanisms[p.hashAlg] or md.sha256
  local mgf = C._oaep_pss_mgf_type[p.mgf or 1] or C._oaep_pss_mgf_type[1]
  local label = p.pSourceData or ""
  local rsa = p11.signing.rsa
  if encode then
    return function(data, k)
      return "\0" .. rsa.oaep_encode(data, k - 1, label, hash, mgf, sm.gen_random)
    end
  end
  local hlen = #hash():final()
  -- Decoder: a result too long to be a message is the raw block, which must decode;
  -- nil when it does not (never the raw block itself).
  return function(out, k)
    k = k or #out
    if #out <= k - 2 * hlen - 2 then return out end
    local block = out
    if #block < k then block = string.rep("\0", k - #block) .. block end
    if #block ~= k or block:byte(1) ~= 0 then return nil end
    local ok, msg = pcall(rsa.oaep_decode, block:sub(2), label, hash, mgf)
    if ok then return msg end
    return nil
  end
end

function enc.start(hSession, field, what)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local st = s[field]
  if not st or not st.key or not st.mechanism or not st.token then
    logv("--LUA: " .. what .. "(): OPERATION_NOT_INITIALIZED")
    return CKR.OPERATION_NOT_INITIALIZED
  end
  if not p11.validate_token(st.token) then
    logv(what .. "(): device removed")
    return CKR.DEVICE_REMOVED
  end
  return CKR.OK, s, st
end

-- The result rule. `compute` gives rv, result (text or length) and the state the
-- operation moves to once the result is handed out ({remaining, iv}).
function enc.run(s, field, st, kind, data, space, ends, what, compute)
  local refused = p11.signing.kind_refused(st, kind ~= "single", what, true)
  if refused then return refused end
  local c = st.cache
  local rv, out, post
  if c and c.kind == kind and c.data == data then
    logv("--LUA: " .. what .. "(): returning " .. (field == "encrypt_state" and "encrypted" or "decrypted")
      .. " data from cache...")
    out, post = c.out, c.post
  else
    rv, out, post = compute()
    if rv ~= CKR.OK then return rv end  -- a refused call leaves the operation as it was
  end
  p11.signing.mark_kind(st, kind ~= "single")
  st.cache = nil
  if type(out) ~= "string" then return CKR.OK, out end
  if space == nil or space < #out then
    st.cache = { kind = kind, data = data, out = out, post = post }
    if space == nil then return CKR.OK, #out end
    return CKR.OK, out
  end
  if post then
    st.remaining = post.remaining
    if post.iv then st.mechanism.parameter = post.iv end
  end
  if ends then
    s[field] = nil
    if field == "encrypt_state" then
      logv("--LUA: " .. what .. "(): encrypted data returned, resetting encrypt state...")
    elseif kind == "final" then
      logv("--LUA: C.DecryptFinal(): decrypted data returned, resetting encrypt state...")
    else
      logv("--LUA: " .. what .. "(): decrypted data returned, resetting decrypt state...")
    end
  end
  return CKR.OK, out
end

-- Common Init: key, session, login, the token's mechanism, the key's usage.
function enc.init(what, field, hSession, mechanism, hKey, usage, check_class)
  logv("--LUA: " .. what, tostring(hSession), tostring(mechanism and mechanism.mechanism),
    mechanism and mechanism.parameter and require("hex").hexify(mechanism.parameter) or "<null>", tostring(hKey))
  local rv, s, internal, owner = p11.signing.init(what, hSession, mechanism, hKey)
  if rv ~= CKR.OK then return rv end
  rv = p11.objects.login_on_demand(hSession, s)
  if rv ~= CKR.OK then return rv end
  if check_class then
    local class
    rv, class = p11.transact(owner, what .. "(): error:", owner.get_attribute_value, internal, CKA.CLASS, false)
    if rv ~= CKR.OK then return rv end
    if class ~= eCK.ULONG(CKO.PUBLIC_KEY) and class ~= eCK.ULONG(CKO.PRIVATE_KEY)
        and class ~= eCK.ULONG(CKO.SECRET_KEY) then
      logv(what .. "(): invalid object class")
      return CKR.KEY_TYPE_INCONSISTENT
    end
  end
  local mechs = p11.signing.mechanisms(owner)
  if not p11.signing.has(mechs, mechanism.mechanism) then
    logv(what .. "(): invalid mechanism")
    return CKR.MECHANISM_INVALID
  end
  if p11.signing.usage_refused(owner, internal, usage) then return CKR.KEY_FUNCTION_NOT_PERMITTED end
  local st = { state = {}, key = internal, token = owner, mechanism = p11.signing.copy(mechanism), remaining = "" }
  if mechanism.mechanism == CKM.RSA_PKCS_OAEP then
    if type(mechanism.parameter_decoded) ~= "table" then return CKR.MECHANISM_PARAM_INVALID end
    local n = p11.signing.modulus(owner, internal)
    st.k = n and #n or nil
    if field == "encrypt_state" then
      st.preprocess = C.make_oaep_processor(st.mechanism, true)
    else
      st.postprocess = C.make_oaep_processor(st.mechanism, false)
    end
  end
  s[field] = st
  return CKR.OK
end

function C.EncryptInit(hSession, mechanism, hKey)
  return enc.init("C.EncryptInit", "encrypt_state", hSession, mechanism, hKey, CKA.ENCRYPT, true)
end

function C.DecryptInit(hSession, mechanism, hKey)
  return enc.init("C.DecryptInit", "decrypt_state", hSession, mechanism, hKey, CKA.DECRYPT, false)
end

function enc.rsa_encrypt(st, data)
  local token, key = st.token, st.key
  local rv, n = token:get_attribute_value(key, CKA.MODULUS, false)
  if rv ~= CKR.OK then return rv end
  local e
  rv, e = token:get_attribute_value(key, CKA.PUBLIC_EXPONENT, false)
  if rv ~= CKR.OK and rv ~= CKR.ATTRIBUTE_TYPE_INVALID then return rv end
  if e == nil or e == "" then e = "\1\0\1" end
  n = n:gsub("^%z+", "")
  local k, rsa, bn = #n, p11.signing.rsa, p11.signing.bn
  local N, E = bn(n), bn(e)
  local m = st.mechanism.mechanism
  if m == CKM.RSA_PKCS_OAEP then
    -- no fallback to PKCS #1 v1.5: data OAEP cannot carry is refused
    local ok, block = pcall(st.preprocess, data, k)
    if not ok then return CKR.DATA_LEN_RANGE end
    return CKR.OK, rsa.decrypt_raw(block, N, E)
  elseif m == CKM.RSA_X_509 then
    if #data > k then return CKR.DATA_LEN_RANGE end
    local block = string.rep("\0", k - #data) .. data
    if not (bn(block) < N) then return CKR.DATA_LEN_RANGE end
    return CKR.OK, rsa.decrypt_raw(block, N, E)
  elseif m == CKM.RSA_PKCS then
    if #data > k - 11 then return CKR.DATA_LEN_RANGE end
    return CKR.OK, rsa.encrypt(data, N, E)
  end
  return CKR.MECHANISM_INVALID
end

function C.Encrypt(hSession, data, space)
  data = data or ""
  logv("--LUA: C.Encrypt", tostring(hSession), #data, tostring(space))
  local rv, s, st = enc.start(hSession, "encrypt_state", "C.Encrypt")
  if rv ~= CKR.OK then return rv end
  return enc.run(s, "encrypt_state", st, "single", data, space, true, "C.Encrypt", function()
    local token, key = st.token, st.key
    return p11.transact(token, "--LUA: C.Encrypt():", function()
      local r, kt = token:get_attribute_value(key, CKA.KEY_TYPE, false)
      if r ~= CKR.OK then return r end
      if kt == eCK.ULONG(CKK.RSA) then return enc.rsa_encrypt(st, data) end
      local f = obj.method(token, "encrypt_buffer")
      if not f then
        logv("--LUA: C.Encrypt(): cka_key_type not supported or token not supporting encrypt_buffer: KEY_FUNCTION_NOT_PERMITTED")
        return CKR.KEY_FUNCTION_NOT_PERMITTED
      end
      local out
      r, out = f(token, key, st.mechanism, data, p11.signing.ROOM)
      return r, out
    end)
  end)
end

-- The AES multi-part cipher of a state, or an rv: the mechanism must be CBC or
-- CBC-pad (the others work in one part only), the key AES, and the token must offer
-- the call.
function enc.aes_cipher(st, method, what)
  if not enc.CBC[st.mechanism.mechanism] then
    logv("--LUA: " .. what .. "(): single-part mechanism: FUNCTION_NOT_SUPPORTED")
    return CKR.FUNCTION_NOT_SUPPORTED
  end
  local token = st.token
  local r, kt = token:get_attribute_value(st.key, CKA.KEY_TYPE, false)
  if r ~= CKR.OK then return r end
  if kt ~= eCK.ULONG(CKK.AES) then return CKR.KEY_TYPE_INCONSISTENT end
  local f = obj.method(token, method)
  if not f then
    logv("--LUA: " .. what .. "(): token not supporting " .. method .. ": KEY_FUNCTION_NOT_PERMITTED")
    return CKR.KEY_FUNCTION_NOT_PERMITTED
  end
  return CKR.OK, f
end

-- One call of the token's cipher over whole blocks with the current IV.
-- The next IV is the one the token returns, else the last ciphertext block.
function enc.blocks(st, f, mechanism, blocks, rest, encrypting)
  local r, out, iv = f(st.token, st.key, mechanism, blocks, p11.signing.ROOM)
  if r ~= CKR.OK or type(out) ~= "string" then return r, out end
  local post = { remaining = rest }
  local last = encrypting and out or blocks
  if type(st.mechanism.parameter) == "string" and #last >= enc.BLOCK then
    post.iv = iv or last:sub(-enc.BLOCK)
  end
  return CKR.OK, out, post
end

function enc.cbc_copy(st)
  local m = p11.signing.copy(st.mechanism)
  m.mechanism = CKM.AES_CBC
  return m
end

function C.EncryptUpdate(hSession, data, space)
  data = data or ""
  logv("--LUA: C.EncryptUpdate", tostring(hSession), #data, tostring(space))
  local rv, s, st = enc.start(hSession, "encrypt_state", "C.EncryptUpdate")
  if rv ~= CKR.OK then return rv end
  return enc.run(s, "encrypt_state", st, "update", data, space, false, "C.EncryptUpdate", function()
    return p11.transact(st.token, "--LUA: C.EncryptUpdate():", function()
      local r, f = enc.aes_cipher(st, "encrypt_buffer", "C.EncryptUpdate")
      if r ~= CKR.OK then return r end
      local joined = (st.remaining or "") .. data
      local n = #joined - #joined % enc.BLOCK
      if n == 0 then
        logv("--LUA: C.EncryptUpdate(): no input, no output, with remaining", #joined)
        return CKR.OK, "", { remaining = joined }
      end
      return enc.blocks(st, f, enc.cbc_copy(st), joined:sub(1, n), joined:sub(n + 1), true)
    end)
  end)
end

function C.EncryptFinal(hSession, space)
  logv("--LUA: C.EncryptFinal", tostring(hSession), tostring(space))
  local rv, s, st = enc.start(hSession, "encrypt_state", "C.EncryptFinal")
  if rv ~= CKR.OK then return rv end
  return enc.run(s, "encrypt_state", st, "final", nil, space, true, "C.EncryptFinal", function()
    return p11.transact(st.token, "--LUA: C.EncryptFinal():", function()
      local r, f = enc.aes_cipher(st, "encrypt_buffer", "C.EncryptFinal")
      if r ~= CKR.OK then return r end
      local rem = st.remaining or ""
      if st.mechanism.mechanism == CKM.AES_CBC and #rem > 0 then
        logv("--LUA: C.EncryptFinal(): the remaining encrypted data was not multiple of AES block len:", #rem)
        return CKR.DATA_LEN_RANGE
      end
      return enc.blocks(st, f, p11.signing.copy(st.mechanism), rem, "", true)
    end)
  end)
end

function C.Decrypt(hSession, data, space)
  data = data or ""
  logv("--LUA: C.Decrypt", tostring(hSession), #data, tostring(space))
  local rv, s, st = enc.start(hSession, "decrypt_state", "C.Decrypt")
  if rv ~= CKR.OK then return rv end
  return enc.run(s, "decrypt_state", st, "single", data, space, true, "C.Decrypt", function()
    local token = st.token
    local r, out = p11.transact(token, "--LUA: C.Decrypt():", token.decrypt_buffer, st.key, st.mechanism, data,
      p11.signing.ROOM)
    if r ~= CKR.OK then return r end
    if st.postprocess and type(out) == "string" then
      out = st.postprocess(out, st.k)
      if out == nil then
        logv("--LUA: C.Decrypt(): OAEP decoding failed")
        return CKR.ENCRYPTED_DATA_INVALID
      end
    end
    return CKR.OK, out
  end)
end

function C.DecryptUpdate(hSession, data, space)
  data = data or ""
  logv("--LUA: C.DecryptUpdate", tostring(hSession), #data, tostring(space))
  local rv, s, st = enc.start(hSession, "decrypt_state", "C.DecryptUpdate")
  if rv ~= CKR.OK then return rv end
  return enc.run(s, "decrypt_state", st, "update", data, space, false, "C.DecryptUpdate", function()
    return p11.transact(st.token, "--LUA: C.DecryptUpdate():", function()
      local r, f = enc.aes_cipher(st, "decrypt_buffer", "C.DecryptUpdate")
      if r ~= CKR.OK then return r end
      local joined = (st.remaining or "") .. data
      -- the last whole block waits for the Final call, which strips the padding
      local n = #joined - enc.BLOCK - #joined % enc.BLOCK
      if n <= 0 then
        logv("--LUA: C.DecryptUpdate(): no input, no putput with remaining: ", #joined)
        return CKR.OK, "", { remaining = joined }
      end
      return enc.blocks(st, f, enc.cbc_copy(st), joined:sub(1, n), joined:sub(n + 1), false)
    end)
  end)
end

function C.DecryptFinal(hSession, space)
  logv("--LUA: C.DecryptFinal", tostring(hSession), tostring(space))
  local rv, s, st = enc.start(hSession, "decrypt_state", "C.DecryptFinal")
  if rv ~= CKR.OK then return rv end
  return enc.run(s, "decrypt_state", st, "final", nil, space, true, "C.DecryptFinal", function()
    return p11.transact(st.token, "--LUA: C.DecryptFinal():", function()
      local r, f = enc.aes_cipher(st, "decrypt_buffer", "C.DecryptFinal")
      if r ~= CKR.OK then return r end
      local rem = st.remaining or ""
      if rem == "" then
        logv("--LUA: C.DecryptFinal(): no input data, no putput data...")
        return CKR.OK, "", { remaining = "" }
      end
      if #rem < enc.BLOCK or #rem % enc.BLOCK ~= 0 then
        logv("--LUA: C.DecryptFinal(): the remaining data to decrypted was not multiple of AES block len:", #rem)
        return CKR.DATA_LEN_RANGE
      end
      return enc.blocks(st, f, p11.signing.copy(st.mechanism), rem, "", false)
    end)
  end)
end

return enc
