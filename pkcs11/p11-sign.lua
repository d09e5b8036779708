-- p11-sign: the mechanism lists, digests, signing and verification functions of `C`
-- and their helpers, p11.signing.
--
-- Dependencies: p11-core, p11-objects, rsa; the native libraries log, md, bignum, bin
-- and p11 (CK tables, eCK); hex and ecdhlib on demand.
local p11 = require "p11-core"

local ipairs, pairs, pcall, require, tostring, type = ipairs, pairs, pcall, require, tostring, type

local C = C
local logv = p11.logv
local obj = require "p11-objects"

-- The engine offers the SHA digests, hash-and-sign mechanisms over the card's RSA and
-- ECDSA, software PSS padding, and software verification of RSA and ECDSA signatures.
local sig = {}
p11.signing = sig

sig.rsa = require "rsa"

sig.digests = { [CKM.SHA_1] = md.sha1, [CKM.SHA256] = md.sha256, [CKM.SHA384] = md.sha384, [CKM.SHA512] = md.sha512 }
sig.digest_order = { CKM.SHA_1, CKM.SHA256, CKM.SHA384, CKM.SHA512 }

do
  local H = bin.unhexify
  local P1 = H("3021300906052b0e03021a05000414")
  local P256 = H("3031300d060960864801650304020105000420")
  local P384 = H("3041300d060960864801650304020205000430")
  local P512 = H("3051300d060960864801650304020305000440")
  local function pss(hashAlg, mgf, sLen) return { hashAlg = hashAlg, mgf = mgf, sLen = sLen } end
  C._hash_mechanisms = {
    [CKM.SHA1_RSA_PKCS] = { digest = md.sha1, prefix = P1, mechanism = CKM.RSA_PKCS },
    [CKM.SHA256_RSA_PKCS] = { digest = md.sha256, prefix = P256, mechanism = CKM.RSA_PKCS },
    [CKM.SHA384_RSA_PKCS] = { digest = md.sha384, prefix = P384, mechanism = CKM.RSA_PKCS },
    [CKM.SHA512_RSA_PKCS] = { digest = md.sha512, prefix = P512, mechanism = CKM.RSA_PKCS },
    [CKM.SHA1_RSA_PKCS_PSS] = { digest = md.sha1, prefix = "", mechanism = CKM.RSA_PKCS_PSS,
      pss = pss(CKM.SHA_1, 1, 20) },
    [CKM.SHA256_RSA_PKCS_PSS] = { digest = md.sha256, prefix = "", mechanism = CKM.RSA_PKCS_PSS,
      pss = pss(CKM.SHA256, 2, 32) },
    [CKM.SHA384_RSA_PKCS_PSS] = { digest = md.sha384, prefix = "", mechanism = CKM.RSA_PKCS_PSS,
      pss = pss(CKM.SHA384, 3, 48) },
    [CKM.SHA512_RSA_PKCS_PSS] = { digest = md.sha512, prefix = "", mechanism = CKM.RSA_PKCS_PSS,
      pss = pss(CKM.SHA512, 4, 64) },
    [CKM.ECDSA_SHA1] = { digest = md.sha1, prefix = "", mechanism = CKM.ECDSA },
    [CKM.ECDSA_SHA256] = { digest = md.sha256, prefix = "", mechanism = CKM.ECDSA },
    [CKM.ECDSA_SHA384] = { digest = md.sha384, prefix = "", mechanism = CKM.ECDSA },
    [CKM.ECDSA_SHA512] = { digest = md.sha512, prefix = "", mechanism = CKM.ECDSA },
  }
  C._default_pss_params_sha256 = pss(CKM.SHA256, 2, 32)
end

C._oaep_pss_mgf_type = {
  [1] = sig.rsa.mask_generation_function_sha1,
  [2] = sig.rsa.mask_generation_function_sha256,
  [3] = sig.rsa.mask_generation_function_sha384,
  [4] = sig.rsa.mask_generation_function_sha512,
  [5] = sig.rsa.mask_generation_function_sha224,
}
C._oaep_pss_hash_mechanisms = { [CKM.SHA_1] = md.sha1, [CKM.SHA256] = md.sha256, [CKM.SHA384] = md.sha384,
  [CKM.SHA512] = md.sha512 }

-- The hash-and-sign table in force (empty with nohashmechanisms=true).
function sig.hash_table()
  if (p11.cfg or {}).nohashmechanisms == "true" then return {} end
  return C._hash_mechanisms
end

function sig.mechanisms(token)
  local ok, m = p11.try(token, "--LUA: get_mechanisms() error:", token.get_mechanisms)
  if not ok then return {} end
  return m
end

function sig.copy(t)
  local c = {}
  for k, v in pairs(t or {}) do c[k] = v end
  return c
end

function sig.modulus(token, key)
  local rv, n = p11.transact(token, "get_attribute_value error:", token.get_attribute_value, key, CKA.MODULUS, false)
  if rv ~= CKR.OK or type(n) ~= "string" or n == "" then return nil end
  n = n:gsub("^%z+", "")
  return n
end

function sig.bn(bytes) return bignum.create(bytes, true) end

function C.GetMechanismList(slotID, onlyCount)
  local rv, token = p11.slots_get_token(slotID)
  if rv ~= CKR.OK then return rv end
  local m = sig.mechanisms(token)
  if type(m) ~= "table" then return CKR.TOKEN_NOT_PRESENT end
  local list = {}
  for k in pairs(m) do
    if type(k) == "number" then list[#list + 1] = k end
  end
  table.sort(list)
  for _, d in ipairs(sig.digest_order) do
    if m[d] == nil then list[#list + 1] = d end
  end
  local extra = {}
  for hm, e in pairs(sig.hash_table()) do
    if m[hm] == nil and m[e.mechanism] ~= nil then extra[#extra + 1] = hm end
  end
  table.sort(extra)
  for _, hm in ipairs(extra) do
    logv("--LUA: C.GetMechanismList: adding HASH mechanism:", hm)
    list[#list + 1] = hm
  end
  logv("--LUA: C.GetMechanismList: resulting mechanisms list:", table.concat(list, ","))
  return CKR.OK, list
end

function C.GetMechanismInfo(slotID, mtype)
  local rv, token = p11.slots_get_token(slotID)
  if rv ~= CKR.OK then return rv end
  if sig.digests[mtype] then return CKR.OK, { flags = CKF.DIGEST, ulMinKeySize = 0, ulMaxKeySize = 0 } end
  local m = sig.mechanisms(token)
  if type(m) ~= "table" then return CKR.TOKEN_NOT_PRESENT end
  local e = sig.hash_table()[mtype]
  if e and m[mtype] == nil and m[e.mechanism] ~= nil then
    local u = m[e.mechanism]
    return CKR.OK, { flags = CKF.HW + CKF.SIGN, ulMinKeySize = u.ulMinKeySize or 0, ulMaxKeySize = u.ulMaxKeySize or 0 }
  end
  local info = m[mtype]
  if type(info) ~= "table" then
    logv("--LUA: C.GetMechanismInfo: mechanism type not found")
    return CKR.MECHANISM_INVALID
  end
  local flags = p11.to_flags(info.flags)
  if flags[CKF.DECRYPT] then flags = flags + CKF.ENCRYPT end
  return CKR.OK, { flags = flags, ulMinKeySize = info.ulMinKeySize or 0, ulMaxKeySize = info.ulMaxKeySize or 0 }
end

-- ---- digests ---------------------------------------------------------------------------------

-- An operation is single-part or multi-part from its first accepted call on: a call
-- of the other kind is refused and leaves the operation as it was. `multi` tells the
-- call's kind; nil when the call may go on, and the operation is then of that kind
-- unless `unmarked` (the caller marks it with sig.mark_kind once the call succeeded).
function sig.kind_refused(st, multi, what, unmarked)
  if multi and st.single or not multi and st.multi then
    logv("--LUA: " .. what .. "(): another kind of call runs this operation: OPERATION_ACTIVE")
    return CKR.OPERATION_ACTIVE
  end
  if not unmarked then sig.mark_kind(st, multi) end
  return nil
end

function sig.mark_kind(st, multi)
  if multi then st.multi = true else st.single = true end
end

-- The room the engine offers a token for a result: enough for any, so that a token
-- never answers CKR_BUFFER_TOO_SMALL itself (the caller's room is the engine's
-- business, and a result the card made is never made twice).
sig.ROOM = 65536

function C.DigestInit(hSession, mechanism)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local ctor = sig.digests[mechanism and mechanism.mechanism]
  if not ctor then return CKR.MECHANISM_INVALID end
  s.digest_state = { mechanism = mechanism, ctx = ctor() }
  return CKR.OK
end

-- Digest result rule: a size query keeps the state; a buffer too small keeps it too
-- (the front answers CKR_BUFFER_TOO_SMALL with the length), so the caller can fetch
-- the digest with a larger one; otherwise the state ends.
function sig.digest_result(s, st, result, space, what)
  if space == nil then return CKR.OK, #result end
  if space < #result then return CKR.OK, result end
  s.digest_state = nil
  logv("--LUA: " .. what .. "(): digest returned, resetting state...")
  return CKR.OK, result
end

function C.Digest(hSession, data, space)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local st = s.digest_state
  if not st then return CKR.OPERATION_NOT_INITIALIZED end
  local refused = sig.kind_refused(st, false, "C.Digest")
  if refused then return refused end
  data = data or ""
  if not (st.cached_result and st.cached_data == data) then
    st.ctx:reset()
    st.ctx:update(data)
    st.cached_data, st.cached_result = data, st.ctx:final()
  end
  return sig.digest_result(s, st, st.cached_result, space, "C.Digest")
end

function C.DigestUpdate(hSession, data)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local st = s.digest_state
  if not st then return CKR.OPERATION_NOT_INITIALIZED end
  local refused = sig.kind_refused(st, true, "C.DigestUpdate")
  if refused then return refused end
  st.cached_data, st.cached_result = nil, nil
  st.ctx:update(data or "")
  return CKR.OK
end

function C.DigestFinal(hSession, space)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local st = s.digest_state
  if not st then return CKR.OPERATION_NOT_INITIALIZED end
  local refused = sig.kind_refused(st, true, "C.DigestFinal")
  if refused then return refused end
  st.final_result = st.final_result or st.ctx:final()
  return sig.digest_result(s, st, st.final_result, space, "C.DigestFinal")
end

-- ---- PSS -----------------------------------------------------------------------------------

function sig.pss_tables(mechanism, default_mgf, default_slen)
  local p = mechanism.parameter_decoded or {}
  local hash = C._oaep_pss_hash_mechanisms[p.hashAlg] or md.sha256
  local mgf = C._oaep_pss_mgf_type[p.mgf or default_mgf] or C._oaep_pss_mgf_type[default_mgf]
  return hash, mgf, p.sLen or default_slen
end

-- The message representative must be exactly one hash long (the padding functions
-- would cut a longer one).
function C.make_pss_processor(mechanism, k)
  local hash, mgf, slen = sig.pss_tables(mechanism, 2, 32)
  local hlen = #hash():final()
  return function(mhash)
    if #mhash ~= hlen then error("PSS: message representative is not one hash long", 0) end
    return sig.rsa.pkcs1_pss_pad(mhash, k, hash, mgf, slen)
  end
end

function C.make_pss_verify_processor(mechanism, k)
  local hash, mgf, slen = sig.pss_tables(mechanism, 1, 0)
  local hlen = #hash():final()
  return function(mhash, block)
    return #mhash == hlen and sig.rsa.pkcs1_pss_pad_verify(mhash, k, hash, mgf, block, slen)
  end
end

-- ---- signing -------------------------------------------------------------------------------

-- A key usage attribute that reads as false forbids that use.
function sig.usage_refused(token, key, t)
  local rv, v = p11.transact(token, "get_attribute_value error:", token.get_attribute_value, key, t, false)
  return rv == CKR.OK and v == eCK.BBOOL(false)
end

function sig.has(mechs, m) return mechs.p11wrap or mechs[m] ~= nil end

function sig.new_state(mechanism, internal, owner)
  local st = { state = {}, key = internal, token = owner, mechanism = sig.copy(mechanism),
    actual_mechanism = mechanism.mechanism }
  local e = sig.hash_table()[mechanism.mechanism]
  if e then
    st.md_obj, st.oid_string, st.actual_mechanism, st.hash = e.digest(), e.prefix, e.mechanism, e
  end
  if st.actual_mechanism == CKM.RSA_PKCS_PSS and st.mechanism.parameter_decoded == nil then
    st.mechanism.parameter_decoded = sig.copy(e and e.pss or C._default_pss_params_sha256)
  end
  return st
end

-- Common start of an Init: the key, the session, the mechanism and the key's usage.
function sig.init(what, hSession, mechanism, hKey, usage)
  local rv, internal, owner = p11.objects.lookup(hKey)
  if rv == CKR.OBJECT_HANDLE_INVALID then
    logv(what .. "(): object handle invalid:", tostring(hKey))
    return rv
  elseif rv == CKR.DEVICE_REMOVED then
    logv(what .. "(): device removed")
    return rv
  end
  local s
  rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  return CKR.OK, s, internal, owner
end

function C.SignInit(hSession, mechanism, hKey)
  logv("--LUA: C.SignInit", tostring(hSession), tostring(mechanism and mechanism.mechanism),
    mechanism and mechanism.parameter and require("hex").hexify(mechanism.parameter) or "<null>", tostring(hKey))
  local rv, s, internal, owner = sig.init("C.SignInit", hSession, mechanism, hKey)
  if rv ~= CKR.OK then return rv end
  local mechs = sig.mechanisms(owner)
  if not (sig.has(mechs, mechanism.mechanism) or sig.hash_table()[mechanism.mechanism]) then
    logv("C.SignInit(): specified mechanism type is not handled")
    return CKR.MECHANISM_INVALID
  end
  rv = p11.objects.login_on_demand(hSession, s)
  if rv ~= CKR.OK then return rv end
  s.sign_state = nil
  if sig.usage_refused(owner, internal, CKA.SIGN) then return CKR.KEY_FUNCTION_NOT_PERMITTED end
  local st = sig.new_state(mechanism, internal, owner)
  if st.md_obj then logv("C.SignInit(): specified mechanism type is a HASH mechanism") end
  if st.actual_mechanism == CKM.RSA_PKCS_PSS then
    local pss = mechs[CKM.RSA_PKCS_PSS]
    if type(pss) == "table" and p11.to_flags(pss.flags)[CKF.EXTENSION] then
      logv("C.SignInit(): token supports HW based RSA_PKCS_PSS, not using preprocessor...")
    else
      logv("C.SignInit(): RSA_PKCS_PSS, configuring preprocessor...")
      local n = sig.modulus(owner, internal)
      if not n then
        logv("C.SignInit(): RSA_PKCS_PSS: unable to recover key modulus len: rv=", tostring(CKR.FUNCTION_FAILED))
        return CKR.FUNCTION_FAILED
      end
      st.preprocess = C.make_pss_processor(st.mechanism, #n)
    end
  end
  s.sign_state = st
  return CKR.OK
end

-- Checks of every signing call after the Init.
function sig.active(s, field, what)
  local st = s[field]
  if not st or not st.key or not st.mechanism or not st.token then
    logv("--LUA: " .. what .. "(): OPERATION_NOT_INITIALIZED")
    return CKR.OPERATION_NOT_INITIALIZED
  end
  if not p11.validate_token(st.token) then return CKR.DEVICE_REMOVED end
  return CKR.OK, st
end

-- What a kept signature was made of: the data itself for C.Sign (a reference to the
-- caller's bytes, not a copy of them), FINAL for C.SignFinal.
local FINAL = {}

-- Signs `tbs` on the card. A signature the caller could not take yet (a size query
-- once the token had to sign to know the length, or a buffer too small) is kept with
-- the data it was made over (`key`), the operation staying active; the next call for
-- the same data hands it out without signing again.
function sig.sign(s, st, key, m, tbs, space, what)
  local p = st.pending
  st.pending = nil
  local out
  if p and p.key == key then
    out = p.sig
  else
    if st.preprocess then
      logv("--LUA: " .. what .. "(): applying preprocess ti data to sign...")
      local ok, block = pcall(st.preprocess, tbs)
      if not ok then return CKR.DATA_LEN_RANGE end
      tbs = block
    end
    local rv
    rv, out = p11.transact(st.token, "--LUA: " .. what .. "(): sign_buffer error:", st.token.sign_buffer,
      st.key, m, tbs, space and sig.ROOM)
    if rv ~= CKR.OK then return rv end
  end
  if type(out) ~= "string" then return CKR.OK, out end
  if space == nil or space < #out then
    st.pending = { key = key, sig = out }
    if space == nil then return CKR.OK, #out end
    return CKR.OK, out
  end
  logv("--LUA: " .. what .. "(): signature returned, resetting sign state...")
  s.sign_state = nil
  return CKR.OK, out
end

function C.Sign(hSession, data, space)
  data = data or ""
  logv("--LUA: C.Sign", #data)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local st
  rv, st = sig.active(s, "sign_state", "C.Sign")
  if rv ~= CKR.OK then return rv end
  local refused = sig.kind_refused(st, false, "C.Sign")
  if refused then return refused end
  local m, tbs = sig.copy(st.mechanism), data
  if st.hash and sig.has(sig.mechanisms(st.token), st.hash.mechanism) then
    logv("--LUA: C.Sign(): HASH DATA mechanism, hashing actual data...")
    local ctx = st.hash.digest()
    ctx:update(data)
    tbs = st.oid_string .. ctx:final()
    m.mechanism = st.hash.mechanism
  end
  return sig.sign(s, st, data, m, tbs, space, "C.Sign")
end

function C.SignUpdate(hSession, data)
  data = data or ""
  logv("--LUA: C.SignUpdate", #data)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local st = s.sign_state
  if not st then
    logv("--LUA: C.SignUpdate(): OPERATION_NOT_INITIALIZED")
    return CKR.OPERATION_NOT_INITIALIZED
  end
  if not st.md_obj then
    -- the mechanism signs in one part only; the operation stays for C_Sign
    logv("--LUA: C.SignUpdate(): single-part mechanism: FUNCTION_NOT_SUPPORTED")
    return CKR.FUNCTION_NOT_SUPPORTED
  end
  local refused = sig.kind_refused(st, true, "C.SignUpdate")
  if refused then return refused end
  st.pending = nil
  st.md_obj:update(data)
  logv("--LUA: C.SignUpdate(): part successfully digested!")
  return CKR.OK
end

function C.SignFinal(hSession, space)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local st
  rv, st = sig.active(s, "sign_state", "C.SignFinal")
  if rv ~= CKR.OK then return rv end
  if not st.md_obj then return CKR.FUNCTION_NOT_SUPPORTED end
  local refused = sig.kind_refused(st, true, "C.SignFinal")
  if refused then return refused end
  local m = sig.copy(st.mechanism)
  m.mechanism = st.actual_mechanism
  -- the digest is final once: a size query and the call after it sign the same
  st.final_tbs = st.final_tbs or st.oid_string .. st.md_obj:final()
  return sig.sign(s, st, FINAL, m, st.final_tbs, space, "C.SignFinal")
end

-- ---- verification ----------------------------------------------------------------------------

function C.VerifyInit(hSession, mechanism, hKey)
  logv("--LUA: C.VerifyInit", tostring(hSession), tostring(mechanism and mechanism.mechanism), tostring(hKey))
  local rv, s, internal, owner = sig.init("C.VerifyInit", hSession, mechanism, hKey)
  if rv ~= CKR.OK then return rv end
  rv = p11.objects.login_on_demand(hSession, s)
  if rv ~= CKR.OK then return rv end
  local class
  rv, class = p11.transact(owner, "C.VerifyInit(): error:", owner.get_attribute_value, internal, CKA.CLASS, false)
  if rv ~= CKR.OK then return rv end
  if class ~= eCK.ULONG(CKO.PUBLIC_KEY) and class ~= eCK.ULONG(CKO.PRIVATE_KEY) and class ~= eCK.ULONG(CKO.SECRET_KEY) then
    logv("C.VerifyInit(): invalid object class")
    return CKR.KEY_TYPE_INCONSISTENT
  end
  local mechs = sig.mechanisms(owner)
  if not (sig.has(mechs, mechanism.mechanism) or sig.hash_table()[mechanism.mechanism]) then
    logv("C.VerifyInit(): specified mechanism type is not handled")
    return CKR.MECHANISM_INVALID
  end
  s.verify_state = nil
  if sig.usage_refused(owner, internal, CKA.VERIFY) then return CKR.KEY_FUNCTION_NOT_PERMITTED end
  local st = sig.new_state(mechanism, internal, owner)
  if st.actual_mechanism == CKM.RSA_PKCS_PSS then
    local n = sig.modulus(owner, internal)
    if not n then return CKR.FUNCTION_FAILED end
    st.verify = C.make_pss_verify_processor(st.mechanism, #n)
  end
  s.verify_state = st
  return CKR.OK
end

-- The public point of CKA_EC_POINT (a DER OCTET STRING, or the bare point).
function sig.ec_point(curve, value)
  local ks = curve.keysize
  local pt = value
  if not ((#pt == 2 * ks + 1 and pt:byte(1) == 4) or (#pt == ks + 1 and (pt:byte(1) == 2 or pt:byte(1) == 3))) then
    local len, off = pt:byte(2), 3
    if pt:byte(1) ~= 4 or not len then return nil end
    if len == 0x81 then len, off = pt:byte(3), 4 elseif len == 0x82 then len, off = pt:byte(3) * 256 + pt:byte(4), 5 end
    pt = pt:sub(off, off + len - 1)
  end
  local lead = pt:byte(1)
  if lead == 2 or lead == 3 then
    -- compressed: y = sqrt(x^3 + ax + b) for p = 3 mod 4, of the parity given
    local p, x = curve.p, sig.bn(pt:sub(2))
    local rhs = bignum.mod(x * x * x + curve.a * x + curve.b, p)
    local y = bignum.powmod(rhs, (p + sig.bn("\1")) / sig.bn("\4"), p)
    if not (bignum.mod(y * y, p) == rhs) then return nil end
    local yb = require("ecdhlib").trim_pad_bn(bignum.add(y, "", true), ks)
    if (yb:byte(-1) % 2) ~= (lead - 2) then
      y = p - y
      yb = require("ecdhlib").trim_pad_bn(bignum.add(y, "", true), ks)
    end
    pt = "\4" .. pt:sub(2) .. yb
  end
  local ok, P = pcall(curve.g.decode_point, curve.g, pt, true)
  if ok then return P end
  return nil
end

function sig.verify_in_card(st, data, raw, signature)
  local token, key = st.token, st.key
  local rv, kt = token:get_attribute_value(key, CKA.KEY_TYPE, false)
  if rv ~= CKR.OK then return rv end
  if kt == eCK.ULONG(CKK.RSA) then
    local n, e
    rv, n = token:get_attribute_value(key, CKA.MODULUS, false)
    if rv ~= CKR.OK then return rv end
    rv, e = token:get_attribute_value(key, CKA.PUBLIC_EXPONENT, false)
    if rv ~= CKR.OK or e == nil or e == "" then e = "\1\0\1" end
    n = n:gsub("^%z+", "")
    if st.actual_mechanism == CKM.RSA_X_509 then
      -- raw RSA: the opened block is the data itself, left-padded with zeros
      if #signature ~= #n or #data > #n or not (sig.bn(signature) < sig.bn(n)) then return CKR.OK, false end
      return CKR.OK, sig.rsa.decrypt_raw(signature, sig.bn(n), sig.bn(e)) == string.rep("\0", #n - #data) .. data
    end
    if st.verify then
      if #signature ~= #n or not (sig.bn(signature) < sig.bn(n)) then return CKR.OK, false end
      local block = sig.rsa.decrypt_raw(signature, sig.bn(n), sig.bn(e))
      return CKR.OK, st.verify(data, block)
    end
    return CKR.OK, sig.rsa.verify(data, signature, sig.bn(n), sig.bn(e))
  elseif kt == eCK.ULONG(CKK.EC) then
    local params, point
    rv, params = token:get_attribute_value(key, CKA.EC_PARAMS, false)
    if rv ~= CKR.OK then return rv end
    rv, point = token:get_attribute_value(key, CKA.EC_POINT, false)
    if rv ~= CKR.OK then return rv end
    local ecdh = require "ecdhlib"
    local ok, curve = pcall(ecdh.get_curve_by_deroid, params)
    if not ok or not curve then
      logv("--LUA: C.Verify(): curve type not supported")
      return CKR.KEY_FUNCTION_NOT_PERMITTED
    end
    local Q = sig.ec_point(curve, point)
    if not Q then return CKR.OK, false end
    local okr, r, s = pcall(ecdh.decode_der_ecdsa_signature, signature, curve.keysize)
    if not okr then return CKR.OK, false end
    return CKR.OK, Q:ecdsa_verifies(data, r, s)
  end
  local vb = obj.method(token, "verify_buffer")
  if not vb then
    logv("--LUA: C.Verify(): cka_key_type not supported or token not supporting verify_buffer: KEY_FUNCTION_NOT_PERMITTED")
    return CKR.KEY_FUNCTION_NOT_PERMITTED
  end
  local m = sig.copy(st.mechanism)
  if st.hash and sig.has(sig.mechanisms(token), st.hash.mechanism) then
    m.mechanism = st.hash.mechanism
  else
    data = raw
  end
  local result
  rv, result = vb(token, key, m, data, nil)
  if rv ~= CKR.OK then return rv end
  return CKR.OK, result == true or (type(result) == "string" and result == signature)
end

function C.Verify(hSession, data, signature)
  data, signature = data or "", signature or ""
  logv("--LUA: C.Verify", #data, #signature)
  local rv, s = p11.sessions_get(hSession)
  if rv ~= CKR.OK then return rv end
  local st
  rv, st = sig.active(s, "verify_state", "C.Verify")
  if rv ~= CKR.OK then return rv end
  -- software verification always works on the hash; a card's verify_buffer gets it
  -- only when the card has the underlying mechanism
  local tbv = data
  if st.hash then
    local ctx = st.hash.digest()
    ctx:update(data)
    tbv = st.oid_string .. ctx:final()
  end
  local ok
  rv, ok = p11.transact(st.token, "--LUA: C.Verify(): error:", function()
    return sig.verify_in_card(st, tbv, data, signature)
  end)
  if rv ~= CKR.OK then return rv end
  if ok == true then return CKR.OK end
  return CKR.SIGNATURE_INVALID
end

return sig
