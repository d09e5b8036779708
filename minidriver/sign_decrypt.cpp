// The Card functions that carry keys: container creation (import blobs), container
// information (public blobs), container properties, signing and RSA decryption. The
// host speaks little-endian blobs, the script big-endian strings.
#include <lua.hpp>

#include <sodium.h>

#include <cstring>

#include "minidriver/card_internal.h"
#include "minidriver/key_blobs.h"
#include "runtime/log.h"

namespace md {
namespace {

// Expects the table on top of the stack and leaves it there; once the value is pushed, the table
// is at -2. The explicit length keeps zero bytes inside a binary number from cutting it short.
void set_field(lua_State* L, const char* name, const std::string& v) {
  lua_pushlstring(L, v.data(), v.size());
  lua_setfield(L, -2, name);
}

// Leaves one new table on the stack as a call argument. The 9 is a size hint: eight number strings
// plus dwMagic.
void push_rsa_key(lua_State* L, const RsaImport& k) {
  lua_createtable(L, 0, 9);
  set_field(L, "modulus", k.modulus);
  set_field(L, "prime1", k.prime1);
  set_field(L, "prime2", k.prime2);
  set_field(L, "exponent1", k.exponent1);
  set_field(L, "exponent2", k.exponent2);
  set_field(L, "coefficient", k.coefficient);
  set_field(L, "privateExponent", k.privateExponent);
  set_field(L, "publicExponent", k.publicExponent);
  lua_pushnumber(L, k.magic);
  lua_setfield(L, -2, "dwMagic");
}

// The elliptic-curve counterpart of push_rsa_key, with two strings and dwMagic.
void push_ecc_key(lua_State* L, const EccImport& k) {
  lua_createtable(L, 0, 3);
  set_field(L, "ecPoint", k.point);
  set_field(L, "ecValue", k.value);
  lua_pushnumber(L, k.magic);
  lua_setfield(L, -2, "dwMagic");
}

// Copies a blob into a new host buffer.
bool to_host(CARD_DATA* cd, const std::string& blob, BYTE** out, DWORD* len) {
  // The buffer comes from the host's allocator because the host ends up owning it. On failure the
  // outputs stay untouched, so a null pointer set beforehand remains valid for free_blobs.
  BYTE* p = host_alloc(cd, blob.size());
  if (!p) return false;
  std::memcpy(p, blob.data(), blob.size());
  *out = p;
  *len = static_cast<DWORD>(blob.size());
  return true;
}

void free_blobs(CARD_DATA* cd, CONTAINER_INFO* ci) {
  host_free(cd, ci->pbSigPublicKey);
  host_free(cd, ci->pbKeyExPublicKey);
  // Cleared so that neither the caller nor a second free_blobs sees a released pointer or a stale
  // length.
  ci->pbSigPublicKey = ci->pbKeyExPublicKey = nullptr;
  ci->cbSigPublicKey = ci->cbKeyExPublicKey = 0;
}

// A value that is neither string nor number, such as nil, becomes an empty string. build_blobs
// depends on this: an empty point is how it recognises an RSA container.
std::string string_at(lua_State* L, int idx) {
  size_t n = 0;
  const char* s = lua_tolstring(L, idx, &n);
  return s ? std::string(s, n) : std::string();
}

// Builds the container's blobs from the script's modulus, exponent and point.
DWORD build_blobs(CARD_DATA* cd, bool read_only, const std::string& modulus, const std::string& pubexp,
                  const std::string& point, CONTAINER_INFO* ci) {
  std::string kx, sig;
  // A non-empty point decides for elliptic curve, whatever modulus and exponent hold.
  if (!point.empty()) {
    kx = ecc_public_blob(point, true);
    if (kx.empty()) {
      // a failure must not look like a container without keys
      cardmod_log("*CARDMOD: CardGetContainerInfo: ECC Key len invaid: %d\n", static_cast<int>(point.size() / 2));
      return SCARD_E_UNEXPECTED;
    }
    // A read-only card gets just the key-exchange blob. The signature pointer then stays null, and
    // key_of_container falls back to the other blob.
    if (!read_only) sig = ecc_public_blob(point, false);
  } else {
    kx = rsa_public_blob(modulus, pubexp, CALG_RSA_KEYX);
    if (kx.empty()) {
      cardmod_log("*CARDMOD: CardGetContainerInfo: RSA public key unusable\n");
      return SCARD_E_UNEXPECTED;
    }
    if (!read_only) sig = rsa_public_blob(modulus, pubexp, CALG_RSA_SIGN);
  }
  if (!to_host(cd, kx, &ci->pbKeyExPublicKey, &ci->cbKeyExPublicKey)) return ERROR_NOT_ENOUGH_MEMORY;
  // If the second allocation fails, the first blob is released as well, so an error never leaves
  // the caller half a result.
  if (!sig.empty() && !to_host(cd, sig, &ci->pbSigPublicKey, &ci->cbSigPublicKey)) {
    free_blobs(cd, ci);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return SCARD_S_SUCCESS;
}

// Key kind and signature size from the container's blobs (both freed).
DWORD key_of_container(CARD_DATA* cd, BYTE index, bool* rsa, DWORD* siglen, const char* who) {
  // Asks CardGetContainerInfo, which makes a script call of its own, so the callers do this before
  // they enter their own bracketed call. Version 1 is set because 2 and above are refused.
  CONTAINER_INFO ci{};
  ci.dwVersion = 1;
  const DWORD rv = CardGetContainerInfo(cd, index, 0, &ci);
  if (rv != SCARD_S_SUCCESS) return rv;
  // The blobs describe the same key, so either will do; the signature blob is preferred and is
  // absent on read-only cards.
  const BYTE* blob = ci.pbSigPublicKey ? ci.pbSigPublicKey : ci.pbKeyExPublicKey;
  const DWORD len = ci.pbSigPublicKey ? ci.cbSigPublicKey : ci.cbKeyExPublicKey;
  // A blob whose size cannot be determined is not an error here. It yields siglen 0 with success,
  // and the callers decide: CardSignData keeps the size the host passed, CardRSADecrypt refuses.
  DWORD r = SCARD_S_SUCCESS;
  if (blob == nullptr) {
    cardmod_log("*CARDMOD: %s: contInfo key fields invalid!\n", who);
    r = SCARD_E_UNEXPECTED;
  } else if (!signature_length(blob, len, rsa, siglen)) {
    *siglen = 0;
  }
  // Only after signature_length, since blob points into ci.
  free_blobs(cd, &ci);
  return r;
}

// Hash-check step of CardSignData: the algorithm, the strip mark, or a failure.
DWORD check_hash(CARD_SIGNING_INFO* in, ALG_ID* alg, bool* strip) {
  // The caller presets *alg to aiHashAlg and *strip to false, and branches that do not assign them
  // rely on that. CALG_MD5 is in neither list, so it passes only with padding info, for instance
  // PKCS1 with the name "MD5".
  switch (in->aiHashAlg) {
    case CALG_SHA1:
    case CALG_SHA_256:
    case CALG_SHA_384:
    case CALG_SHA_512:
      *strip = true;
      return SCARD_S_SUCCESS;
    // Refused before the padding is looked at, so padding info cannot make these ids acceptable.
    case 0x8001: case 0x8002: case 0x8005: case 0x8008: case 0x8009: case 0x800A: case 0x800B: case 0xA003:
      cardmod_log("*CARDMOD: CardSignData: pInfo->aiHashAlg: unsupported alg id\n");
      return SCARD_E_UNSUPPORTED_FEATURE;
    default: break;
  }
  // pPaddingInfo and dwPaddingType are read only when this flag declares them present.
  if (in->dwSigningFlags & CARD_PADDING_INFO_PRESENT) {
    if (in->pPaddingInfo == nullptr) return SCARD_E_INVALID_PARAMETER;
    switch (in->dwPaddingType) {
      case CARD_PADDING_NONE:
        cardmod_log("*CARDMOD: CardSignData: CARD_PADDING_NONE\n");
        return SCARD_S_SUCCESS;
      case CARD_PADDING_PKCS1: {
        *strip = true;
        const WCHAR* id = static_cast<PKCS1_PADDING_INFO*>(in->pPaddingInfo)->pszAlgId;
        // No hash name means no DigestInfo: algorithm 0 has hash_length 0, so rsa_data_to_sign
        // adds no prefix to non-empty data.
        if (id == nullptr) {
          *alg = 0;
          return SCARD_S_SUCCESS;
        }
        static const struct {
          const char16_t* name;
          ALG_ID alg;
        } kNames[] = {{u"MD5", CALG_MD5},       {u"SHA1", CALG_SHA1},     {u"SHA256", CALG_SHA_256},
                      {u"SHA384", CALG_SHA_384}, {u"SHA512", CALG_SHA_512}};
        // Exact, case-sensitive comparison: "SHA256" is found, "sha256" ends as an unsupported
        // feature.
        for (const auto& n : kNames)
          if (std::u16string_view(id) == n.name) {
            *alg = n.alg;
            return SCARD_S_SUCCESS;
          }
        return SCARD_E_UNSUPPORTED_FEATURE;
      }
      case CARD_PADDING_PSS: {
        auto* pss = static_cast<PSS_PADDING_INFO*>(in->pPaddingInfo);
        // strip stays false, so a block padded by the host's callback goes to the script whole.
        cardmod_log("*CARDMOD: CardSignData: PSS padding, salt %u\n", pss->cbSalt);
        return SCARD_S_SUCCESS;
      }
      default: return SCARD_E_UNSUPPORTED_FEATURE;
    }
  }
  if (in->aiHashAlg == 0) {
    *strip = false;
    return SCARD_S_SUCCESS;
  }
  return SCARD_E_UNSUPPORTED_FEATURE;
}

// Digest sizes in bytes; 0 for an unknown algorithm keeps non-empty data from matching.
size_t hash_length(ALG_ID alg) {
  switch (alg) {
    case CALG_MD5: return 16;
    case CALG_SHA1: return 20;
    case CALG_SHA_256: return 32;
    case CALG_SHA_384: return 48;
    case CALG_SHA_512: return 64;
    default: return 0;
  }
}

// The data the script signs for an RSA key.
DWORD rsa_data_to_sign(CARD_DATA* cd, CARD_SIGNING_INFO* in, ALG_ID alg, bool strip, DWORD siglen, std::string* out) {
  const std::string data(reinterpret_cast<const char*>(in->pbData), in->cbData);
  // The host asked for no hash OID, so this comes first and the data is passed on as it stands,
  // even if its length fits a known hash.
  if (in->dwSigningFlags & CRYPT_NOHASHOID) {
    *out = data;
    return SCARD_S_SUCCESS;
  }
  const std::string prefix = digest_info_prefix(alg, data.size());
  // The prefix is added only if the data has the digest's exact length. With CALG_SHA_256, 32
  // bytes get it, while 20 bytes fall through to the padding callback or the raw case.
  if (!prefix.empty() && hash_length(alg) == data.size()) {
    *out = prefix + data;
    return SCARD_S_SUCCESS;
  }
  // The host pads to siglen bytes and returns a buffer that this function must release.
  if (in->pPaddingInfo != nullptr && cd->pfnCspPadData != nullptr) {
    DWORD padded_len = 0;
    BYTE* padded = nullptr;
    const DWORD rv = cd->pfnCspPadData(in, siglen, &padded_len, &padded);
    if (rv != SCARD_S_SUCCESS) return rv;
    if (padded == nullptr) return SCARD_E_UNEXPECTED;
    std::string block(reinterpret_cast<const char*>(padded), padded_len);
    // Copy, wipe, free, in this order: the host's buffer must not go back to the allocator with
    // the padded data still in it.
    sodium_memzero(padded, padded_len);
    host_free(cd, padded);
    // Turns the host's little-endian block into the script's big-endian order. Half the length is
    // enough because each step swaps a pair: 256 bytes take 128 swaps.
    for (size_t i = 0; i < block.size() / 2; ++i) std::swap(block[i], block[block.size() - 1 - i]);
    // With strip set, only the part behind the padding is passed on. A block without a separator
    // is an error rather than being signed as it is.
    if (strip) {
      cardmod_log("*CARDMOD: CardSignData: removing PKCS11 padding...\n");
      if (!strip_padding(block, out)) {
        cardmod_log("*CARDMOD: CardSignData: padded block without a separator\n");
        return SCARD_E_INVALID_PARAMETER;
      }
    } else {
      *out = block;
    }
    return SCARD_S_SUCCESS;
  }
  // Last resort, with neither a matching digest nor a usable callback: the script gets the
  // caller's bytes unchanged.
  cardmod_log("*CARDMOD: CardSignData: performing siganture on RAW passed data\n");
  *out = data;
  return SCARD_S_SUCCESS;
}

}  // namespace

DWORD CardCreateContainer(CARD_DATA* cd, BYTE index, DWORD flags, DWORD key_spec, DWORD key_size, BYTE* key_data) {
  if (DWORD rv = prologue_enter(cd, "CardCreateContainer")) return rv;
  if (read_only_of(cd)) return SCARD_E_UNSUPPORTED_FEATURE;
  VendorBlock* vb;
  if (DWORD rv = prologue_card(cd, &vb)) return rv;
  const bool import = (flags & CARD_CREATE_CONTAINER_KEY_IMPORT) != 0;
  // Tested before the card is queried, because the import parsers below read key_data.
  if (import && key_data == nullptr) return SCARD_E_INVALID_PARAMETER;
  CARD_KEY_SIZES sizes{};
  sizes.dwVersion = 1;
  // Supplies the size limits and also filters key_spec: one the query refuses ends here, before
  // the script runs.
  if (DWORD rv = CardQueryKeySizes(cd, key_spec, 0, &sizes)) {
    cardmod_log("*CARDMOD: CardCreateContainer: CardQueryKeySizes failed: 0x%08X\n", rv);
    return rv;
  }
  // The log says only whether key data was given, never what it holds.
  cardmod_log("*CARDMOD: CardCreateContainer: index %u flags 0x%X spec %u size %u key data %s\n", index, flags,
              key_spec, key_size, key_data ? "present" : "none");
  return bracketed(vb, "CardCreateContainer", "CardCreateContainer", [&](lua_State* L) -> DWORD {
    // A key size of 0 selects the card's minimum.
    DWORD size = key_size ? key_size : sizes.dwMinimumBitlen;
    RsaImport rsa;
    EccImport ecc;
    if (import && (key_spec == AT_KEYEXCHANGE || key_spec == AT_SIGNATURE)) {
      // Only logged, because the blob's own bit length replaces the size below: a stated 512 with
      // a 2048-bit key becomes 2048.
      if (size < sizes.dwMinimumBitlen || size > sizes.dwMaximumBitlen)
        cardmod_log("*CARDMOD: CardCreateContainer: IGNORING invalid key size specified: %d\n", size);
      // A parse error leaves before anything has been pushed on the Lua stack.
      if (DWORD rv = parse_rsa_private_blob(key_data, &rsa)) return rv;
      size = rsa.bitlen;
    } else if (import) {
      if (DWORD rv = parse_ecc_private_blob(key_data, &ecc)) return rv;
    }
    // The order of pushes is the script's argument order: index, flags, key spec, size, key.
    // Without an import a nil fills the last place, so the count of 5 holds in each case.
    lua_pushnumber(L, index);
    push_flags(L, flags);
    lua_pushnumber(L, key_spec);
    lua_pushnumber(L, size);
    if (!import)
      lua_pushnil(L);
    else if (key_spec == AT_KEYEXCHANGE || key_spec == AT_SIGNATURE)
      push_rsa_key(L, rsa);
    else
      push_ecc_key(L, ecc);
    const DWORD rv = cardmod_call_global_fn(L, "CardCreateContainer", 5, 1);
    // A full collection right after the call, so that unreachable strings with private key parts
    // are released now and not at some later allocation.
    lua_gc(L, LUA_GCCOLLECT, 0);
    return rv;
  });
}

DWORD CardGetContainerInfo(CARD_DATA* cd, BYTE index, DWORD flags, CONTAINER_INFO* ci) {
  if (DWORD rv = prologue_enter(cd, "CardGetContainerInfo")) return rv;
  if (ci == nullptr) return SCARD_E_INVALID_PARAMETER;
  // Versions 0 and 1 are both accepted; the next line makes them 1.
  if (ci->dwVersion >= 2) return ERROR_REVISION_MISMATCH;
  ci->dwVersion = 1;
  VendorBlock* vb;
  if (DWORD rv = prologue_card(cd, &vb)) return rv;
  const bool ro = read_only_of(cd);
  return bracketed(vb, "CardGetContainerInfo", "CardGetContainerInfo", [&](lua_State* L) {
    lua_pushnumber(L, index);
    push_flags(L, flags);
    // Of the four results the first is the status, returned as rv. On success the other three
    // remain on the stack: modulus, exponent and point, at -3 to -1.
    DWORD rv = cardmod_call_global_fn(L, "CardGetContainerInfo", 2, 4);
    if (rv != SCARD_S_SUCCESS) return rv;
    // Copied before the pop, since Lua may collect the strings once they are off the stack.
    const std::string modulus = string_at(L, -3), pubexp = string_at(L, -2), point = string_at(L, -1);
    lua_pop(L, 3);
    // The pointers start out null so that a failure in build_blobs does not leave the caller's old
    // values looking like blobs.
    ci->pbSigPublicKey = ci->pbKeyExPublicKey = nullptr;
    ci->cbSigPublicKey = ci->cbKeyExPublicKey = 0;
    return build_blobs(cd, ro, modulus, pubexp, point, ci);
  });
}

DWORD CardGetContainerProperty(CARD_DATA* cd, BYTE index, const WCHAR* prop, BYTE* data, DWORD cb, DWORD* len,
                               DWORD flags) {
  if (DWORD rv = prologue_enter(cd, "CardGetContainerProperty")) return rv;
  if (data == nullptr || len == nullptr || flags != 0 || prop == nullptr || prop[0] == 0)
    return SCARD_E_INVALID_PARAMETER;
  CONTAINER_INFO ci{};
  ci.dwVersion = 1;
  // Fetched before the name is looked at, so an error of the container takes precedence over an
  // unknown property.
  DWORD rv = CardGetContainerInfo(cd, index, 0, &ci);
  if (rv == SCARD_S_SUCCESS) {
    const std::u16string_view name(prop);
    // The length is set before the size test, so a caller with a short buffer learns how much it
    // needs.
    if (name == CCP_CONTAINER_INFO) {
      *len = sizeof(CONTAINER_INFO);
      if (cb >= sizeof(CONTAINER_INFO)) {
        std::memcpy(data, &ci, sizeof ci);
        // Clearing the local copy hands the two blobs over. Without it, free_blobs below would
        // release memory the caller has just been given.
        ci = CONTAINER_INFO{};  // the blobs are the caller's now
      } else {
        rv = ERROR_INSUFFICIENT_BUFFER;
      }
    } else if (name == CCP_PIN_IDENTIFIER) {
      if (cb >= 4) {
        const DWORD id = ROLE_USER;
        std::memcpy(data, &id, 4);
        *len = 4;
      } else {
        rv = ERROR_INSUFFICIENT_BUFFER;
      }
    } else {
      rv = SCARD_E_INVALID_PARAMETER;
    }
  }
  // Reached on success and failure alike; it releases the blobs unless the container-info branch
  // gave them away.
  free_blobs(cd, &ci);
  cardmod_log("*CARDMOD: CardGetContainerProperty: pCardData=0x%08lX, res=0x%08X\n",
              reinterpret_cast<unsigned long>(cd), rv);
  return rv;
}

DWORD CardSignData(CARD_DATA* cd, CARD_SIGNING_INFO* in) {
  if (DWORD rv = prologue_enter(cd, "CardSignData")) return rv;
  if (in == nullptr || in->pbData == nullptr) return SCARD_E_INVALID_PARAMETER;
  if (in->dwVersion != 1 && in->dwVersion != 2) return ERROR_REVISION_MISMATCH;
  if (in->dwSigningFlags == 0xFFFFFFFF || in->aiHashAlg == 0xFFFFFFFF) return SCARD_E_INVALID_PARAMETER;
  VendorBlock* vb;
  if (DWORD rv = prologue_card(cd, &vb)) return rv;
  bool rsa = true;
  DWORD siglen = in->cbSignedData;
  if (DWORD rv = key_of_container(cd, in->bContainerIndex, &rsa, &siglen, "CardSignData")) return rv;
  // Zero means the size could not be determined; the value the host passed then stands.
  if (siglen) in->cbSignedData = siglen;
  // A size query ends here, before the hash checks and without a signing call.
  if (in->dwSigningFlags & CARD_BUFFER_SIZE_ONLY) {
    cardmod_log("*CARDMOD: CardSignData: CARD_BUFFER_SIZE_ONLY, %u bytes\n", in->cbSignedData);
    return SCARD_S_SUCCESS;
  }
  ALG_ID alg = in->aiHashAlg;
  bool strip = false;
  // A version 1 request on a writable card skips check_hash: aiHashAlg is used as it came and
  // strip stays false.
  if (read_only_of(cd) || in->dwVersion == 2) {
    if (DWORD rv = check_hash(in, &alg, &strip)) return rv;
  }
  std::string tbs;
  if (rsa) {
    if (DWORD rv = rsa_data_to_sign(cd, in, alg, strip, in->cbSignedData, &tbs)) return rv;
  } else {
    // For an elliptic-curve key the hash goes to the script as given, with neither prefix nor
    // padding.
    tbs.assign(reinterpret_cast<const char*>(in->pbData), in->cbData);
  }
  return bracketed(vb, "SignData", "CardSignData", [&](lua_State* L) {
    lua_pushnumber(L, in->bContainerIndex);
    lua_pushlstring(L, tbs.data(), tbs.size());
    // Lua has its own copy by now, so this one is wiped before the script runs.
    sodium_memzero(&tbs[0], tbs.size());
    lua_pushnumber(L, in->dwKeySpec);
    push_flags(L, in->dwSigningFlags);
    lua_pushnumber(L, alg);
    DWORD rv = cardmod_call_global_fn(L, "SignData", 5, 2);
    if (rv == SCARD_S_SUCCESS) {
      BYTE* sig = nullptr;
      DWORD n = 0;
      // lua_type is tested first because a number would otherwise convert silently to a string.
      rv = lua_type(L, -1) == LUA_TSTRING ? host_copy(cd, L, -1, &sig, &n) : SCARD_E_UNEXPECTED;
      lua_pop(L, 1);
      if (rv == SCARD_S_SUCCESS) {
        // An RSA signature is one big number and is turned to the host's little-endian order. An
        // elliptic-curve signature keeps the order in which the script returned it.
        if (rsa) reverse_bytes(sig, n);
        // The host owns the buffer from here on, and the length becomes the real one in place of
        // the estimate. A failed call leaves pbSignedData untouched.
        in->pbSignedData = sig;
        in->cbSignedData = n;
      }
    }
    lua_gc(L, LUA_GCCOLLECT, 0);
    return rv;
  });
}

DWORD CardRSADecrypt(CARD_DATA* cd, CARD_RSA_DECRYPT_INFO* in) {
  if (DWORD rv = prologue_enter(cd, "CardRSADecrypt")) return rv;
  if (in == nullptr) return SCARD_E_INVALID_PARAMETER;
  if (in->dwVersion != 1) return ERROR_REVISION_MISMATCH;
  if (in->pbData == nullptr) return SCARD_E_INVALID_PARAMETER;
  VendorBlock* vb;
  if (DWORD rv = prologue_card(cd, &vb)) return rv;
  bool rsa = true;
  DWORD k = 0;
  if (DWORD rv = key_of_container(cd, in->bContainerIndex, &rsa, &k, "CardRSADecrypt")) return rv;
  // k is the modulus size in bytes. Without it the length check below would have no meaning, so an
  // unknown size is an error here, unlike in CardSignData.
  if (!rsa || k == 0) {
    cardmod_log("*CARDMOD: CardRSADecrypt: unable to detect modulus size\n");
    return SCARD_E_UNEXPECTED;
  }
  if (in->cbData < k) return SCARD_E_INSUFFICIENT_BUFFER;
  // The reversal works on a copy, so the caller's ciphertext is still intact if the call fails.
  BYTE* copy = host_alloc(cd, in->cbData);
  if (!copy) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(copy, in->pbData, in->cbData);
  reverse_bytes(copy, in->cbData);
  return bracketed(vb, "RSADecrypt", "CardRSADecrypt", [&](lua_State* L) {
    lua_pushnumber(L, in->bContainerIndex);
    lua_pushlstring(L, reinterpret_cast<const char*>(copy), in->cbData);
    // Lua copied the bytes in the push above, so the buffer can go before the script runs.
    host_free(cd, copy);
    lua_pushnumber(L, in->dwKeySpec);
    DWORD rv = cardmod_call_global_fn(L, "RSADecrypt", 3, 2);
    if (rv == SCARD_S_SUCCESS) {
      size_t n = 0;
      const char* s = lua_tolstring(L, -1, &n);
      // the caller's buffer holds cbData bytes, no more
      if (s == nullptr || n > in->cbData) {
        cardmod_log("*CARDMOD: CardRSADecrypt: result of %u bytes does not fit\n", static_cast<unsigned>(n));
        rv = SCARD_E_UNEXPECTED;
      } else {
        // The plaintext replaces the ciphertext in the caller's buffer, turned back to
        // little-endian. With 256 bytes in and a 32-byte result, cbData drops to 32 and the
        // remaining bytes are left as they were.
        std::memcpy(in->pbData, s, n);
        reverse_bytes(in->pbData, n);
        in->cbData = static_cast<DWORD>(n);
      }
      lua_pop(L, 1);
    }
    // Comes after the pop, when the plaintext string is no longer held by the stack and can be
    // collected.
    lua_gc(L, LUA_GCCOLLECT, 0);
    return rv;
  });
}

}  // namespace md
