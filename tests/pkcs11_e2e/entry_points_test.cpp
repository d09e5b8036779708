// The exported calls against a stand-in engine (stub_engine.lua): the output, list,
// object and parameter rules, required and input pointers, CK_ULONG sentinels,
// mechanism parameters, not-implemented calls and random numbers.
#include <cstring>
#include <set>
#include <vector>

#include "tests/pkcs11_e2e/loaded_library.h"

namespace {

// Each test starts with the library loaded and C_Initialize already done, and calls it through the
// function list f. Tests steer the stub by the session, slot or object number or the data they
// pass, then check the return code, the output and sometimes the log. Where a call must be refused
// before the script runs, script_calls() is read before and after it.
class EntryPoints : public fdtest::LoadedLibrary {
 protected:
  // The order matters: base set-up, then load(), which must come before f is used, then
  // C_Initialize. A failed ASSERT here keeps the test body from running on an uninitialised
  // library.
  void SetUp() override {
    LoadedLibrary::SetUp();
    load();
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  }
  // How many counted stub functions ran so far.
  CK_ULONG script_calls() {
    // Session 0 with object 0 makes the stub return its counter as the object size. Tests compare
    // two readings for equality, so this query must not count itself. EXPECT is used because
    // ASSERT cannot return from a function with a result.
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_GetObjectSize(0, 0, &n), CKR_OK);
    return n;
  }
};

TEST_F(EntryPoints, OutputRuleSizeQueryExactShortAndWrongType) {
  // The buffer is larger than the 64-byte result and filled with 0xEE, so a write past the result
  // or after a refusal shows up.
  std::vector<CK_BYTE> buf(80, 0xEE);
  CK_BYTE data[] = "data";
  struct {
    const char* name;
    const char* data;
    bool with_buffer;
    // room goes in through the length pointer and len_after is what the same variable must hold on
    // return. Both short rows, 63 and 1, must come back as 64, so a caller can allocate and retry.
    CK_ULONG room;
    CK_RV rv;
    CK_ULONG len_after;
  } cases[] = {
      {"size query", "data", false, 0, CKR_OK, 64},
      {"exact room", "data", true, 64, CKR_OK, 64},
      {"more room", "data", true, 80, CKR_OK, 64},
      {"one byte short gives the length needed", "data", true, 63, CKR_BUFFER_TOO_SMALL, 64},
      {"a one-byte buffer gives the length needed", "data", true, 1, CKR_BUFFER_TOO_SMALL, 64},
      {"a table is no result", "table", true, 64, CKR_GENERAL_ERROR, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Five bytes are copied either way: "data" with its terminator, or "table" without one. That
    // is why the length passed below comes from c.data and not from the copy.
    std::memcpy(data, c.data, 5);
    std::fill(buf.begin(), buf.end(), 0xEE);
    CK_ULONG len = c.room;
    EXPECT_EQ(f->C_Sign(1, data, static_cast<CK_ULONG>(std::strlen(c.data)), c.with_buffer ? buf.data() : nullptr,
                        &len),
              c.rv);
    EXPECT_EQ(len, c.len_after);
    if (c.rv == CKR_OK && c.with_buffer) {
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + 64), std::string(64, 's'));
      // In the exact-room row this byte lies just beyond the 64 bytes offered, so it must keep its
      // fill.
      EXPECT_EQ(buf[64], 0xEE);
    }
    if (c.rv == CKR_BUFFER_TOO_SMALL) {
      EXPECT_EQ(buf[0], 0xEE);  // nothing written
    }
  }
  // The log is checked once after all rows; this text can only come from the row with room 63.
  EXPECT_TRUE(logged("C_Sign: buffer too small: room 63, needed 64"));
  EXPECT_TRUE(logged("Bad LUA:C_Sign return values"));
  EXPECT_TRUE(logged("ENTER: \"C_Sign\""));
  // 0x150 is CKR_BUFFER_TOO_SMALL, so the exit line carries the code the caller received.
  EXPECT_TRUE(logged("EXIT: 0x150"));
}

TEST_F(EntryPoints, ListRule) {
  CK_SLOT_ID slots[4] = {};
  CK_ULONG n = 0;
  EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);  // only-count: the stub answers a number
  EXPECT_EQ(n, 3u);
  // Room for two of three slots: the count is corrected to 3 and the array stays zero, so a list
  // that does not fit is not partly filled.
  n = 2;
  EXPECT_EQ(f->C_GetSlotList(CK_FALSE, slots, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(slots[0], 0u);
  n = 4;
  EXPECT_EQ(f->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(slots[2], 3u);

  // Without a count pointer there is nowhere to report a size, so both list calls must fail even
  // though a null list alone is a legal size query.
  const CK_ULONG before = script_calls();
  EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f->C_GetMechanismList(0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(script_calls(), before);  // the script is not called

  CK_MECHANISM_TYPE mechs[4] = {};
  n = 4;
  EXPECT_EQ(f->C_GetMechanismList(0, mechs, &n), CKR_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(mechs[1], 0x41u);
  // Slot 9 makes the stub return a list with an unusable element. Room for four is offered again,
  // so the error cannot come from a short buffer.
  n = 4;
  EXPECT_EQ(f->C_GetMechanismList(9, mechs, &n), CKR_GENERAL_ERROR);  // a bad element ends it
}

TEST_F(EntryPoints, ObjectRule) {
  CK_OBJECT_HANDLE objs[4] = {};
  // Starting at 99 proves that the call itself writes the zero.
  CK_ULONG n = 99;
  EXPECT_EQ(f->C_FindObjects(1, objs, 0, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(f->C_FindObjects(1, nullptr, 0, &n), CKR_OK);  // nothing to write through
  EXPECT_EQ(f->C_FindObjects(1, objs, 4, &n), CKR_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(objs[1], 102u);
  // The session number selects the stub's answer. Here it returns more handles than the two asked
  // for, which counts as a script error and not as CKR_BUFFER_TOO_SMALL, unlike the list rule.
  EXPECT_EQ(f->C_FindObjects(2, objs, 2, &n), CKR_GENERAL_ERROR);
  EXPECT_TRUE(logged("Bad LUA:C_FindObjects return value. Too many items in the list."));
  EXPECT_EQ(f->C_FindObjects(3, objs, 2, &n), CKR_GENERAL_ERROR);
  EXPECT_TRUE(logged("Bad LUA:C_FindObjects return values"));
}

TEST_F(EntryPoints, ParameterRuleOfTheVendorCall) {
  // This call is not part of the standard function list, so it is looked up by its exported name.
  // The cast must match the real signature, since the compiler cannot check it.
  auto get = symbol<CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)>("C_GetTokenParam");
  ASSERT_NE(get, nullptr);
  CK_BYTE name[] = "pin";
  CK_BYTE value[32] = {};
  CK_ULONG len = 0;
  EXPECT_EQ(get(1, name, 3, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 9u);  // "value:pin"
  // One byte less than the nine needed: the call refuses and puts 9 back into len.
  len = 8;
  EXPECT_EQ(get(1, name, 3, value, &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 9u);
  len = sizeof value;
  EXPECT_EQ(get(1, name, 3, value, &len), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(value), len), "value:pin");
  CK_BYTE number[] = "number";
  EXPECT_EQ(get(1, number, 6, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 12u);
  // len still holds 12 from the size query, enough for "value:number", so the refusal is about the
  // returned value and not about room.
  EXPECT_EQ(get(1, number, 6, value, &len), CKR_GENERAL_ERROR);
  EXPECT_TRUE(logged("Bad LUA:C_GetTokenParam return values"));
}

TEST_F(EntryPoints, MissingOutputPointersAreArgumentsBad) {
  CK_BYTE data[4] = {};
  CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_OBJECT_HANDLE h = 0;
  // The calls run while this array is initialised, in row order; the loop below only compares
  // stored codes. Some rows lack the mechanism rather than an output, and the key pair row lacks
  // only the private handle.
  const struct {
    const char* name;
    CK_RV rv;
  } cases[] = {
      {"C_GetInfo", f->C_GetInfo(nullptr)},
      {"C_GetSlotInfo", f->C_GetSlotInfo(1, nullptr)},
      {"C_GetTokenInfo", f->C_GetTokenInfo(1, nullptr)},
      {"C_GetMechanismInfo", f->C_GetMechanismInfo(1, 0x40, nullptr)},
      {"C_OpenSession", f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr)},
      {"C_GetSessionInfo", f->C_GetSessionInfo(1, nullptr)},
      {"C_CreateObject", f->C_CreateObject(1, nullptr, 0, nullptr)},
      {"C_GetObjectSize", f->C_GetObjectSize(1, 1, nullptr)},
      {"C_FindObjects", f->C_FindObjects(1, &h, 1, nullptr)},
      {"C_FindObjects without handles", f->C_FindObjects(1, nullptr, 1, &h)},
      {"C_Sign", f->C_Sign(1, data, 4, nullptr, nullptr)},
      {"C_SignFinal", f->C_SignFinal(1, nullptr, nullptr)},
      {"C_Encrypt", f->C_Encrypt(1, data, 4, data, nullptr)},
      {"C_DigestInit", f->C_DigestInit(1, nullptr)},
      {"C_SignInit", f->C_SignInit(1, nullptr, 1)},
      {"C_GenerateKey", f->C_GenerateKey(1, &mech, nullptr, 0, nullptr)},
      {"C_GenerateKeyPair", f->C_GenerateKeyPair(1, &mech, nullptr, 0, nullptr, 0, &h, nullptr)},
      {"C_DeriveKey", f->C_DeriveKey(1, nullptr, 1, nullptr, 0, &h)},
      {"C_GetFunctionList", f->C_GetFunctionList(nullptr)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rv, CKR_ARGUMENTS_BAD) << c.name;
}

TEST_F(EntryPoints, MissingInputBuffersWithALengthAreArgumentsBadAndNeverReachTheScript) {
  CK_BYTE out[64];
  CK_ULONG len = sizeof out;
  CK_OBJECT_HANDLE h = 0;
  // The counter must be read before the array below, because its initialisers already make the
  // calls.
  const CK_ULONG before = script_calls();
  const struct {
    const char* name;
    CK_RV rv;
  } cases[] = {
      {"C_Sign data", f->C_Sign(1, nullptr, 5, out, &len)},
      {"C_Verify signature", f->C_Verify(1, out, 4, nullptr, 64)},
      {"C_Login PIN", f->C_Login(1, CKU_USER, nullptr, 4)},
      {"C_CreateObject template", f->C_CreateObject(1, nullptr, 2, &h)},
      {"C_GenerateRandom", f->C_GenerateRandom(1, nullptr, 16)},
      {"C_SeedRandom", f->C_SeedRandom(1, nullptr, 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rv, CKR_ARGUMENTS_BAD) << c.name;
  // This check has to stay ahead of the legal calls below, which may reach the script and move the
  // counter.
  EXPECT_EQ(script_calls(), before);
  // Empty inputs stay legal: a missing PIN is nil for the script.
  EXPECT_EQ(f->C_Login(1, CKU_USER, nullptr, 0), CKR_OK);
  EXPECT_EQ(f->C_GenerateRandom(1, nullptr, 0), CKR_OK);
  EXPECT_EQ(f->C_SeedRandom(1, nullptr, 0), CKR_OK);
}

TEST_F(EntryPoints, IncomingTemplatesAreCheckedBeforeTheScript) {
  // One more than 32 bits can hold. The attribute's pointer and length are correct, so only the
  // value can cause the refusal, with a different code than an unreadable buffer gets.
  CK_ULONG too_big = 0x100000000UL;
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_ATTRIBUTE bad[] = {{CKA_CLASS, &too_big, sizeof too_big}};
  CK_ATTRIBUTE good[] = {{CKA_CLASS, &cls, sizeof cls}};
  CK_OBJECT_HANDLE h = 0;
  const CK_ULONG before = script_calls();
  EXPECT_EQ(f->C_CreateObject(1, bad, 1, &h), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(f->C_FindObjectsInit(1, bad, 1), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(script_calls(), before);
  EXPECT_EQ(f->C_CreateObject(1, good, 1, &h), CKR_OK);
  EXPECT_EQ(h, 77u);
}

TEST_F(EntryPoints, TemplateValuesThatCannotBeReadNeverReachTheScript) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BYTE id[20] = {};
  // A good attribute comes first in each pair, so the check must go past index 0. The first pair
  // claims 20 bytes at a null pointer; the second claims 2^31 bytes for a 20-byte array, which
  // must be refused without reading them.
  CK_ATTRIBUTE unreadable[][2] = {
      {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, nullptr, sizeof id}},
      {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id, 0x80000000UL}},
  };
  CK_ATTRIBUTE good[] = {{CKA_CLASS, &cls, sizeof cls}};
  CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE h = 0, h2 = 0;
  const CK_ULONG before = script_calls();
  for (CK_ATTRIBUTE* t : unreadable) {
    EXPECT_EQ(f->C_CreateObject(1, t, 2, &h), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_FindObjectsInit(1, t, 2), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_SetAttributeValue(1, 5, t, 2), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_GenerateKey(1, &mech, t, 2, &h), CKR_ARGUMENTS_BAD);
    // The bad template is tried once as the public and once as the private one, so checking just
    // one of the two would fail here.
    EXPECT_EQ(f->C_GenerateKeyPair(1, &mech, t, 2, good, 1, &h, &h2), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_GenerateKeyPair(1, &mech, good, 1, t, 2, &h, &h2), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_DeriveKey(1, &mech, 5, t, 2, &h), CKR_ARGUMENTS_BAD);
  }
  EXPECT_EQ(script_calls(), before);
  EXPECT_EQ(h, 0u);
  // Attributes are counted from zero, and 0x102 is CKA_ID. The length 20 ties the line to the
  // null-pointer pair.
  EXPECT_TRUE(logged("ERROR: template attribute 1 refused (value without a buffer): type=0x00000102 len=20"));
}

TEST_F(EntryPoints, UlongArgumentsAndResultsKeepTheScriptModel) {
  // For session 7 the stub hands the object handle back as the size, so one call tests both
  // directions. Values up to 0xFFFFFFFE survive unchanged, while 0x100000000 comes back as
  // CK_UNAVAILABLE_INFORMATION.
  const struct {
    CK_ULONG in, out;
  } cases[] = {
      {5, 5},
      {0xFFFFFFFEUL, 0xFFFFFFFEUL},
      {0x100000000UL, CK_UNAVAILABLE_INFORMATION},  // reaches the script as -1
      {CK_UNAVAILABLE_INFORMATION, CK_UNAVAILABLE_INFORMATION},
  };
  for (const auto& c : cases) {
    CK_ULONG size = 0;
    EXPECT_EQ(f->C_GetObjectSize(7, c.in, &size), CKR_OK) << c.in;
    EXPECT_EQ(size, c.out) << c.in;
  }
}

TEST_F(EntryPoints, KeyPairHandlesPrivateFirst) {
  CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  EXPECT_EQ(f->C_GenerateKeyPair(1, &mech, nullptr, 0, nullptr, 0, &pub, &priv), CKR_OK);
  // The two handles differ so that swapping public and private would be noticed.
  EXPECT_EQ(pub, 10u);
  EXPECT_EQ(priv, 11u);
  // Both are cleared first, so a zero afterwards shows that the failed call did not store a public
  // handle from the earlier success or from a bad answer.
  pub = priv = 0;
  EXPECT_EQ(f->C_GenerateKeyPair(2, &mech, nullptr, 0, nullptr, 0, &pub, &priv), CKR_GENERAL_ERROR);
  EXPECT_EQ(pub, 0u);
}

TEST_F(EntryPoints, MechanismParametersAreReadFromThePlatformStructures) {
  CK_BYTE label[] = "lbl";
  CK_RSA_PKCS_OAEP_PARAMS oaep = {CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, label, 3};
  CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA384, CKG_MGF1_SHA384, 48};
  // The expected text shows constants in decimal: 592 is 0x250 (CKM_SHA256) and 608 is 0x260
  // (CKM_SHA384). A parameter block of the wrong size, such as 39 bytes instead of 40, is not
  // decoded and the stub reports "plain".
  const struct {
    const char* name;
    CK_MECHANISM m;
    const char* seen;
  } cases[] = {
      {"OAEP", {CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep}, "mech=9 hashAlg=592 mgf=2 source=1 label=lbl"},
      {"OAEP one byte short", {CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep - 1}, "mech=9 plain"},
      {"PSS", {CKM_SHA384_RSA_PKCS_PSS, &pss, sizeof pss}, "mech=68 hashAlg=608 mgf=3 sLen=48"},
      {"PSS as 32-bit fields", {CKM_SHA384_RSA_PKCS_PSS, &pss, 12}, "mech=68 plain"},
  };
  // The sizes hold for 8-byte CK_ULONG and pointers without packing: five fields make 40 and three
  // make 24. The 12-byte row above stands for three 4-byte fields.
  static_assert(sizeof(CK_RSA_PKCS_OAEP_PARAMS) == 40 && sizeof(CK_RSA_PKCS_PSS_PARAMS) == 24);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CK_MECHANISM m = c.m;
    // The init call hands the mechanism to the stub, and signing the word "mech" then returns what
    // it saw as text. C_EncryptInit serves the PSS rows too, since only the parameter conversion
    // is tested.
    ASSERT_EQ(f->C_EncryptInit(1, &m, 1), CKR_OK);
    CK_BYTE data[] = "mech";
    char seen[128] = {};
    CK_ULONG len = sizeof seen;
    ASSERT_EQ(f->C_Sign(1, data, 4, reinterpret_cast<CK_BYTE_PTR>(seen), &len), CKR_OK);
    EXPECT_EQ(std::string(seen, len), c.seen);
  }
}

TEST_F(EntryPoints, GenerateRandomCoversEveryByteValue) {
  // 65536 bytes give each value 256 expected hits, so a missing value by pure chance is
  // practically impossible.
  std::vector<CK_BYTE> buf(65536);
  ASSERT_EQ(f->C_GenerateRandom(1, buf.data(), static_cast<CK_ULONG>(buf.size())), CKR_OK);
  std::set<CK_BYTE> seen(buf.begin(), buf.end());
  EXPECT_EQ(seen.size(), 256u);
  CK_BYTE seed[] = "predictable";
  EXPECT_EQ(f->C_SeedRandom(1, seed, 11), CKR_OK);
  std::vector<CK_BYTE> again(32), again2(32);
  ASSERT_EQ(f->C_GenerateRandom(1, again.data(), 32), CKR_OK);
  // The same seed is given before both draws; a generator that restarted from it would return the
  // same 32 bytes twice.
  EXPECT_EQ(f->C_SeedRandom(1, seed, 11), CKR_OK);
  ASSERT_EQ(f->C_GenerateRandom(1, again2.data(), 32), CKR_OK);
  EXPECT_NE(again, again2);  // a seed never makes the output repeat
}

TEST_F(EntryPoints, SessionInfoGoesThroughTheConverter) {
  CK_SESSION_INFO info = {};
  ASSERT_EQ(f->C_GetSessionInfo(3001, &info), CKR_OK);
  EXPECT_EQ(info.slotID, 1u);
  EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(info.flags, CKF_RW_SESSION | CKF_SERIAL_SESSION);
  CK_INFO li = {};
  ASSERT_EQ(f->C_GetInfo(&li), CKR_OK);
  // manufacturerID is a fixed 32-byte field padded with blanks and without a terminator, so the
  // length is given explicitly: 4 letters plus 28 blanks.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(li.manufacturerID), 32), "Stub" + std::string(28, ' '));
}

// Not-implemented calls before and after initialisation (their own fixture: the
// library starts uninitialised).
class NotImplemented : public fdtest::LoadedLibrary {};

TEST_F(NotImplemented, AnswerNotInitialisedThenNotSupported) {
  load();
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG n = 0;
  // The initialisation check comes before the not-supported answer, so even an unimplemented call
  // reports the missing C_Initialize first.
  EXPECT_EQ(f->C_CopyObject(1, 1, nullptr, 0, &h), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  // Most pointers are null and lengths zero, yet the answer must be not-supported and not an
  // argument error.
  const struct {
    const char* name;
    CK_RV rv;
  } cases[] = {
      {"C_CopyObject", f->C_CopyObject(1, 1, nullptr, 0, &h)},
      {"C_GetOperationState", f->C_GetOperationState(1, nullptr, &n)},
      {"C_SetOperationState", f->C_SetOperationState(1, nullptr, 0, 0, 0)},
      {"C_DigestKey", f->C_DigestKey(1, 1)},
      {"C_SignRecoverInit", f->C_SignRecoverInit(1, nullptr, 1)},
      {"C_SignRecover", f->C_SignRecover(1, nullptr, 0, nullptr, &n)},
      {"C_VerifyUpdate", f->C_VerifyUpdate(1, nullptr, 0)},
      {"C_VerifyFinal", f->C_VerifyFinal(1, nullptr, 0)},
      {"C_VerifyRecoverInit", f->C_VerifyRecoverInit(1, nullptr, 1)},
      {"C_VerifyRecover", f->C_VerifyRecover(1, nullptr, 0, nullptr, &n)},
      {"C_DigestEncryptUpdate", f->C_DigestEncryptUpdate(1, nullptr, 0, nullptr, &n)},
      {"C_DecryptDigestUpdate", f->C_DecryptDigestUpdate(1, nullptr, 0, nullptr, &n)},
      {"C_SignEncryptUpdate", f->C_SignEncryptUpdate(1, nullptr, 0, nullptr, &n)},
      {"C_DecryptVerifyUpdate", f->C_DecryptVerifyUpdate(1, nullptr, 0, nullptr, &n)},
      {"C_WrapKey", f->C_WrapKey(1, nullptr, 1, 1, nullptr, &n)},
      {"C_UnwrapKey", f->C_UnwrapKey(1, nullptr, 1, nullptr, 0, nullptr, 0, &h)},
      {"C_GetFunctionStatus", f->C_GetFunctionStatus(1)},
      {"C_CancelFunction", f->C_CancelFunction(1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rv, CKR_FUNCTION_NOT_SUPPORTED) << c.name;
    // The name column is also part of the expected log text, so it must match the exported name
    // exactly.
    EXPECT_TRUE(logged(std::string("NOT IMPLEMENTED: \"") + c.name + "\"")) << c.name;
  }
}

}  // namespace
