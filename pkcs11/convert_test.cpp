// Converters between script values and PKCS#11 structures, in the platform ABI.
#include <cstring>

#include "crypto/p11_types.h"
#include "pkcs11/bridge_test_util.h"

namespace {

using bridgetest::BridgeFixture;

// Drives the converters with small script expressions and compares the return code, the converted
// bytes, the stack height and the log lines. Most tests push a value through the fixture, call a
// checker and expect the stack to be empty afterwards. Output variables start with a marker value
// or fill pattern where a test must show that a failure wrote nothing. The later tests go from C
// to script, by pushing structures and reading them back or by evaluating an expression on the
// pushed value.
class Convert : public BridgeFixture {};

// Wider than 32 bits on this platform, so it differs from the 4294967295 that scripts may use for
// the same meaning.
constexpr CK_ULONG kUnavailable = CK_UNAVAILABLE_INFORMATION;

struct UlongCase {
  const char* value;  // script expression; nullptr: empty stack
  int rc;
  // Expected content of the output afterwards; 77 in the failing rows is the value it held before
  // the call.
  CK_ULONG out;
  const char* log;  // reason after "ERROR: p11_check_CK_ULONG -- ", or nullptr
};

// Covers both ends of the accepted range and the two spellings of "unavailable". A fraction is cut
// off, so 12.7 gives 12, but -0.5 is refused rather than rounded to 0. The number ending the "is
// not a number" reasons is the Lua type code: 4 for a string, 0 for nil, 1 for a boolean.
TEST_F(Convert, CkUlongMapsTheScriptModelToThePlatform) {
  const UlongCase cases[] = {
      {"0", 0, 0, nullptr},
      {"12.7", 0, 12, nullptr},
      {"4294967294", 0, 4294967294u, nullptr},
      {"-1", 0, kUnavailable, nullptr},          // "unavailable" is ~0UL here, not 0xFFFFFFFF
      {"4294967295", 0, kUnavailable, nullptr},  // the 32-bit form of the same
      {"4294967296", 5, 77, "is not a number in the [0;4294967295] range"},
      {"-2", 5, 77, "is not a number in the [0;4294967295] range"},
      {"-0.5", 5, 77, "is not a number in the [0;4294967295] range"},
      {"0/0", 5, 77, "is not a number in the [0;4294967295] range"},
      {"'12'", 5, 77, "is not a number: 4"},
      {"nil", 5, 77, "is not a number: 0"},
      {"true", 5, 77, "is not a number: 1"},
      {nullptr, 5, 77, "insufficient arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(empty stack)");
    // Starts each case from an empty stack, which the nullptr case needs in order to reach the
    // "insufficient arguments" branch.
    lua_settop(L, 0);
    if (c.value) push(std::string("return ") + c.value);
    CK_ULONG out = 77;
    EXPECT_EQ(p11_check_CK_ULONG(L, &out), c.rc);
    EXPECT_EQ(out, c.out);
    // The value is consumed on success and on failure alike.
    EXPECT_EQ(lua_gettop(L), 0);
  }
  // The log is looked at once all cases have run; several rows share a reason, so this shows that
  // each text appears, not how often.
  for (const auto& c : cases) {
    if (!c.log) continue;
    EXPECT_TRUE(logged(std::string("ERROR: p11_check_CK_ULONG -- ") + c.log)) << c.log;
  }
}

// Puts the value between two others and addresses it as -2, so a removal from the wrong slot would
// show up in the neighbours. The failing rows expect 5, the value of CKR_GENERAL_ERROR, which a
// caller cannot tell apart from a script that returned 5 itself except by the log.
TEST_F(Convert, CkRvIsANumberInTheUnsignedRangeAndIsRemoved) {
  struct {
    const char* value;
    CK_RV rv;
  } cases[] = {
      {"0", CKR_OK},     {"0x150", 0x150},     {"4294967295", 0xFFFFFFFFu}, {"4294967296", 5},
      {"-1", 5},         {"'0'", 5},            {"nil", 5},                  {"{}", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    lua_settop(L, 0);
    push("return 'below'");
    push(std::string("return ") + c.value);
    push("return 'above'");
    EXPECT_EQ(p11_check_CK_RV(L, -2), c.rv);
    ASSERT_EQ(lua_gettop(L), 2);  // removed from its place, the others kept
    EXPECT_STREQ(lua_tostring(L, 1), "below");
    EXPECT_STREQ(lua_tostring(L, 2), "above");
  }
  // Three rows are not numbers ('0', nil and the table) and two are numbers out of range
  // (4294967296 and -1); the string '0' counts as a wrong type although Lua could convert it.
  EXPECT_EQ(lines_with("ERROR: CK_RV not a LUA_TNUMBER").size(), 3u);
  EXPECT_EQ(lines_with("ERROR: CK_RV not in the [0;4294967295] range").size(), 2u);
}

// Reuses one output variable across good and bad values, so the last good value must still be
// there after the failures.
TEST_F(Convert, CkByteAndFlags) {
  CK_BYTE b = 9;
  push("return 255");
  EXPECT_EQ(p11_check_CK_BYTE(L, &b), 0);
  EXPECT_EQ(b, 255);
  push("return 256");
  EXPECT_EQ(p11_check_CK_BYTE(L, &b), 5);
  push("return -1");
  EXPECT_EQ(p11_check_CK_BYTE(L, &b), 5);
  push("return '1'");
  EXPECT_EQ(p11_check_CK_BYTE(L, &b), 5);
  // Still the 255 from the first call, since none of the three refused values was written.
  EXPECT_EQ(b, 255);
  // The two range errors come from 256 and -1; the string '1' fails earlier, on its type.
  EXPECT_EQ(lines_with("ERROR: p11_check_CK_BYTE -- is not a number in the [0;255] range").size(), 2u);
  EXPECT_TRUE(logged("ERROR: p11_check_CK_BYTE -- is not a number"));

  CK_FLAGS f = 0;
  // Uses the highest of the 32 bits to show that the mask is widened without sign extension.
  push("return bin.flags(0x80000401)");
  EXPECT_EQ(p11_check_CK_FLAGS(L, &f), 0);
  EXPECT_EQ(f, 0x80000401u);
  push("return 1");
  EXPECT_EQ(p11_check_CK_FLAGS(L, &f), 5);
  push("return io.stdout");  // a userdata of another kind
  EXPECT_EQ(p11_check_CK_FLAGS(L, &f), 5);
  EXPECT_EQ(f, 0x80000401u);
  // One line for the plain number and one for the file handle: being a userdata is not enough, it
  // has to be of the flags kind.
  EXPECT_EQ(lines_with("ERROR: p11_check_CK_FLAGS -- is not a udata flags").size(), 2u);
  EXPECT_EQ(lua_gettop(L), 0);
}

// Runs the same texts through both character converters with a width of 6. 'abcdef' fills the
// field exactly and 'abcdefg' is one byte too long. The string with an embedded NUL holds nine
// bytes but counts as two, so it fits and the rest becomes blanks.
TEST_F(Convert, FixedWidthTextIsSpacePaddedWithoutTerminator) {
  struct {
    const char* value;
    int rc;
    const char* out;  // the 6 bytes after the call (starting as "######")
  } cases[] = {
      {"''", 0, "      "},          {"'ab'", 0, "ab    "},
      {"'abcdef'", 0, "abcdef"},    {"'ab\\0cdefgh'", 0, "ab    "},  // measured up to the NUL
      {"'abcdefg'", 5, "######"},   {"12", 5, "######"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Six marks and the literal's own NUL. The converter is told the width is 6, so the seventh
    // byte must stay NUL.
    CK_UTF8CHAR u[7] = "######";
    push(std::string("return ") + c.value);
    EXPECT_EQ(p11_check_CK_UTF8CHAR(L, u, 6), c.rc);
    // Compares seven bytes, one more than the field, to catch a terminator or a blank written past
    // its end. The expected literals also have six characters and a NUL.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(u), 7), std::string(c.out, 7));
    CK_CHAR ch[7] = "######";
    push(std::string("return ") + c.value);
    EXPECT_EQ(p11_check_CK_CHAR(L, ch, 6), c.rc);
    EXPECT_EQ(std::memcmp(ch, c.out, 7), 0);
    EXPECT_EQ(lua_gettop(L), 0);
  }
  EXPECT_TRUE(logged("ERROR: p11_check_CK_UTF8CHAR -- string too long"));
  EXPECT_TRUE(logged("ERROR: p11_check_CK_CHAR -- string too long"));
  EXPECT_TRUE(logged("ERROR: p11_check_CK_CHAR -- is not a string"));
}

// A table that converts without error and that the failure test alters in one place. It uses both
// forms of "unavailable", -1 and 4294967295, and texts that fill their field exactly (model and
// utcTime, 16 bytes each) next to shorter ones.
const char kGoodTokenInfo[] = R"(return {
  label = "fake label", manufacturerID = "maker", model = "model 16 bytes..", serialNumber = "0042",
  flags = bin.flags(0x40D), ulMaxSessionCount = 0, ulSessionCount = -1, ulMaxRwSessionCount = 0,
  ulRwSessionCount = 4294967295, ulMaxPinLen = 8, ulMinPinLen = 4, ulTotalPublicMemory = -1,
  ulFreePublicMemory = -1, ulTotalPrivateMemory = -1, ulFreePrivateMemory = 1e9,
  hardwareVersion = { major = 1, minor = 2 }, firmwareVersion = { major = 3, minor = 4 },
  utcTime = "2024010112000000" })";

TEST_F(Convert, TokenInfoConvertsEveryField) {
  CK_TOKEN_INFO ti;
  // A fill pattern instead of zeros, so a field the converter skipped cannot pass for one that was
  // set to 0.
  std::memset(&ti, 0xAA, sizeof ti);
  push(kGoodTokenInfo);
  ASSERT_EQ(p11_check_CK_TOKEN_INFO(L, &ti), 0);
  // The label field is 32 bytes wide: 10 characters of text and 22 blanks.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.label), 32), "fake label" + std::string(22, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.model), 16), "model 16 bytes..");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.serialNumber), 16), "0042" + std::string(12, ' '));
  EXPECT_EQ(ti.flags, 0x40Du);
  EXPECT_EQ(ti.ulMaxSessionCount, 0u);
  EXPECT_EQ(ti.ulSessionCount, kUnavailable);
  // The script gave 4294967295 here and -1 for ulSessionCount; both arrive as the same platform
  // value.
  EXPECT_EQ(ti.ulRwSessionCount, kUnavailable);
  EXPECT_EQ(ti.ulMinPinLen, 4u);
  EXPECT_EQ(ti.ulFreePrivateMemory, 1000000000u);
  EXPECT_EQ(ti.hardwareVersion.minor, 2);
  EXPECT_EQ(ti.firmwareVersion.major, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.utcTime), 16), "2024010112000000");
  EXPECT_EQ(lua_gettop(L), 0);
}

// Checks what a failed structure conversion leaves behind, then the message for each kind of bad
// field. The first part relies on the order of the field list: label and manufacturerID come
// before model, and ulMinPinLen comes after it.
TEST_F(Convert, StructureFieldErrorsStopAtTheFirstBadFieldAndKeepEarlierOnes) {
  {  // model of 17 bytes: label and manufacturerID are already written
    CK_TOKEN_INFO ti;
    std::memset(&ti, 0xAA, sizeof ti);
    std::string code = kGoodTokenInfo;
    // The 18 characters replaced are the 16 of the model and its two quotes; the new text has 17
    // between the quotes, one more than the field holds.
    code.replace(code.find("\"model 16 bytes..\""), 18, "\"model 17 bytes...\"");
    push(code);
    EXPECT_EQ(p11_check_CK_TOKEN_INFO(L, &ti), 5);
    EXPECT_EQ(lua_gettop(L), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.label), 10), "fake label");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.manufacturerID), 5), "maker");
    // The bad field itself keeps the fill pattern, because the length is checked before anything
    // is copied.
    EXPECT_EQ(ti.model[0], 0xAA);
    // A field after the bad one is never reached, so all eight of its bytes still hold the
    // pattern.
    EXPECT_EQ(ti.ulMinPinLen, static_cast<CK_ULONG>(0xAAAAAAAAAAAAAAAAull));
    EXPECT_TRUE(logged("ERROR: p11_check_CK_TOKEN_INFO -- model is not a CK_UTF8CHAR[16]"));
  }
  struct {
    const char* value;
    // Lets converters of different structures share one table. Each lambda converts into a local
    // structure of its own and ignores the second argument, which is why the loop can pass
    // nullptr.
    int (*conv)(lua_State*, void*);
    const char* log;
  } cases[] = {
      {"return { major = 256, minor = 0 }",
       [](lua_State* S, void*) { CK_VERSION v; return p11_check_CK_VERSION(S, &v); },
       "ERROR: p11_check_CK_VERSION -- major is not a CK_BYTE"},
      {"return { slotDescription = string.rep('d', 65), manufacturerID = 'm', flags = bin.flags(1),"
       " hardwareVersion = { major = 1, minor = 0 }, firmwareVersion = { major = 1, minor = 0 } }",
       [](lua_State* S, void*) { CK_SLOT_INFO v; return p11_check_CK_SLOT_INFO(S, &v); },
       "ERROR: p11_check_CK_SLOT_INFO -- slotDescription is not a CK_UTF8CHAR[64]"},
      {"return { slotDescription = 'd', manufacturerID = 'm', flags = 1 }",
       [](lua_State* S, void*) { CK_SLOT_INFO v; return p11_check_CK_SLOT_INFO(S, &v); },
       "ERROR: p11_check_CK_SLOT_INFO -- flags is not a CK_FLAGS"},
      {"return { slotDescription = 'd', manufacturerID = 'm', flags = bin.flags(1),"
       " hardwareVersion = { major = 1 } }",
       [](lua_State* S, void*) { CK_SLOT_INFO v; return p11_check_CK_SLOT_INFO(S, &v); },
       "ERROR: p11_check_CK_SLOT_INFO -- hardwareVersion is not a CK_VERSION"},
      {"return { slotID = 1, state = 2, flags = bin.flags(6), ulDeviceError = -3 }",
       [](lua_State* S, void*) { CK_SESSION_INFO v; return p11_check_CK_SESSION_INFO(S, &v); },
       "ERROR: p11_check_CK_SESSION_INFO -- ulDeviceError is not a CK_ULONG"},
      {"return setmetatable({}, { __index = function() return 1 end })",  // fields are read raw
       [](lua_State* S, void*) { CK_MECHANISM_INFO v; return p11_check_CK_MECHANISM_INFO(S, &v); },
       "ERROR: p11_check_CK_MECHANISM_INFO -- ulMinKeySize is not a CK_ULONG"},
      {"return 'not a table'",
       [](lua_State* S, void*) { CK_INFO v; return p11_check_CK_INFO(S, &v); },
       "ERROR: p11_check_CK_INFO -- is not a table"},
      {nullptr, [](lua_State* S, void*) { CK_INFO v; return p11_check_CK_INFO(S, &v); },
       "ERROR: p11_check_CK_INFO -- insufficient arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    lua_settop(L, 0);
    // Without a value the stack stays empty and the structure converter reports the missing
    // argument.
    if (c.value) push(c.value);
    EXPECT_EQ(c.conv(L, nullptr), 5);
    // Holds for nested failures too: with hardwareVersion lacking `minor`, the inner and the outer
    // table are both popped.
    EXPECT_EQ(lua_gettop(L), 0);
    EXPECT_TRUE(logged(c.log));
  }
}

// Converts one valid table for each structure that the token info test does not cover, apart from
// the slot info, and samples a few fields of each.
TEST_F(Convert, OtherStructuresConvert) {
  CK_INFO info;
  push("return { cryptokiVersion = { major = 2, minor = 20 }, manufacturerID = 'maker',"
       " flags = bin.flags(0), libraryDescription = 'library', libraryVersion = { major = 1, minor = 0 } }");
  ASSERT_EQ(p11_check_CK_INFO(L, &info), 0);
  EXPECT_EQ(info.cryptokiVersion.minor, 20);
  // 'library' has seven characters, so index 7 is the first blank of the padding.
  EXPECT_EQ(info.libraryDescription[7], ' ');
  CK_SESSION_INFO si;
  push("return { slotID = 3, state = 4, flags = bin.flags(6), ulDeviceError = 0 }");
  ASSERT_EQ(p11_check_CK_SESSION_INFO(L, &si), 0);
  EXPECT_EQ(si.slotID, 3u);
  EXPECT_EQ(si.flags, 6u);
  CK_MECHANISM_INFO mi;
  // The sum of two CKF values has to be a flags userdata again, as the converter takes nothing
  // else.
  push("return { ulMinKeySize = 1024, ulMaxKeySize = -1, flags = CKF.SIGN + CKF.HW }");
  ASSERT_EQ(p11_check_CK_MECHANISM_INFO(L, &mi), 0);
  EXPECT_EQ(mi.ulMaxKeySize, kUnavailable);
  EXPECT_EQ(mi.flags, CKF_SIGN | CKF_HW);
  EXPECT_EQ(lua_gettop(L), 0);
}

// One field list serves both directions: every structure the foreign-module library
// pushes to scripts converts back into the same bytes (a field missing from the list
// would stay as the fill pattern on the way back).
template <class T>
void expect_round_trip(lua_State* L, const CkStruct& s, int (*check)(lua_State*, T*), void (*fill)(T*)) {
  // Names the structure in failures, as all instantiations share these lines.
  SCOPED_TRACE(s.type);
  T in, out;
  std::memset(&in, 0, sizeof in);  // padding bytes compare equal
  std::memset(&out, 0, sizeof out);
  fill(&in);
  push_ck_struct(L, s, &in);
  // On failure this leaves only the helper; the calling test goes on with the next structure.
  ASSERT_EQ(check(L, &out), 0);
  // Compares whole structures, so a field that is pushed but not read back, or written at a wrong
  // offset, shows up without being named here.
  EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
  EXPECT_EQ(lua_gettop(L), 0);
}

// The array reference lets the compiler supply the width. A 16-byte field gets 15 times `c` and
// one blank; a NUL inside would end the text early on the way back and be replaced by blanks.
template <size_t N>
void text(CK_UTF8CHAR (&field)[N], char c) {
  std::memset(field, c, N);
  field[N - 1] = ' ';  // blank padding survives; it is what a NUL-free text becomes
}

// Fills each structure with values that are hard to confuse, then sends it to the script form and
// back. Neighbouring texts use different letters, and the two halves of a version differ, so an
// exchange of two fields changes the bytes.
TEST_F(Convert, StructuresPushedToScriptsConvertBackUnchanged) {
  expect_round_trip<CK_INFO>(L, kCkInfo, p11_check_CK_INFO, [](CK_INFO* v) {
    v->cryptokiVersion = {2, 20};
    text(v->manufacturerID, 'm');
    // Sets the highest and the lowest of the 32 flag bits, the two ends of what the script form
    // can carry.
    v->flags = 0x80000001u;
    text(v->libraryDescription, 'd');
    v->libraryVersion = {255, 0};
  });
  expect_round_trip<CK_SLOT_INFO>(L, kCkSlotInfo, p11_check_CK_SLOT_INFO, [](CK_SLOT_INFO* v) {
    text(v->slotDescription, 's');
    text(v->manufacturerID, 'm');
    v->flags = CKF_TOKEN_PRESENT | CKF_HW_SLOT;
    v->hardwareVersion = {1, 2};
    v->firmwareVersion = {3, 4};
  });
  expect_round_trip<CK_TOKEN_INFO>(L, kCkTokenInfo, p11_check_CK_TOKEN_INFO, [](CK_TOKEN_INFO* v) {
    text(v->label, 'l');
    text(v->manufacturerID, 'm');
    text(v->model, 'o');
    text(v->serialNumber, '7');
    v->flags = CKF_RNG | CKF_LOGIN_REQUIRED;
    CK_ULONG* counters[] = {&v->ulMaxSessionCount, &v->ulSessionCount, &v->ulMaxRwSessionCount,
                            &v->ulRwSessionCount, &v->ulMaxPinLen, &v->ulMinPinLen,
                            &v->ulTotalPublicMemory, &v->ulFreePublicMemory, &v->ulTotalPrivateMemory,
                            &v->ulFreePrivateMemory};
    CK_ULONG n = 1;
    // Gives the ten counters the values 1 to 10, so that two swapped fields would differ. The
    // lines below then replace the last and the first of them with special values.
    for (CK_ULONG* c : counters) *c = n++;
    v->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;  // -1 in the script, ~0UL again
    v->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    v->hardwareVersion = {5, 6};
    v->firmwareVersion = {7, 8};
    text(v->utcTime, '2');
  });
  // The device error is 4294967294, the largest ordinary value that survives the trip. One more
  // would be pushed as 4294967295 and read back as the wider "unavailable" value.
  expect_round_trip<CK_SESSION_INFO>(L, kCkSessionInfo, p11_check_CK_SESSION_INFO, [](CK_SESSION_INFO* v) {
    *v = {4, CKS_RW_USER_FUNCTIONS, CKF_RW_SESSION | CKF_SERIAL_SESSION, 0xFFFFFFFEu};
  });
  expect_round_trip<CK_MECHANISM_INFO>(L, kCkMechanismInfo, p11_check_CK_MECHANISM_INFO,
                                       [](CK_MECHANISM_INFO* v) { *v = {1024, 4096, CKF_SIGN | CKF_HW}; });
}

// Checks the script side of each pusher. eval takes the pushed value off the stack, so every push
// is paired with one eval and the stack ends empty.
TEST_F(Convert, PushersGiveTheScriptModel) {
  p11_push_CK_ULONG(L, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(eval("v"), "-1");
  p11_push_CK_ULONG(L, 0x100000000ul);  // not representable in the script model
  EXPECT_EQ(eval("v"), "-1");
  // Pushed as a plain number, although the checker would read the same number back as
  // "unavailable".
  p11_push_CK_ULONG(L, 0xFFFFFFFFul);
  EXPECT_EQ(eval("v"), "4294967295");
  // Any value other than CK_FALSE counts as true, not just CK_TRUE.
  p11_push_CK_BBOOL(L, 2);
  EXPECT_EQ(eval("v"), "true");
  p11_push_CK_FLAGS(L, CKF_RW_SESSION | CKF_SERIAL_SESSION);
  EXPECT_EQ(eval("v"), "flags(0x00000006)");
  // Length 3 includes the embedded NUL, so the bytes are pushed by count and not as a C string.
  p11_push_bytes(L, "a\0b", 3);
  EXPECT_EQ(eval("#v"), "3");
  // The length of 5 is ignored for a null pointer.
  p11_push_bytes(L, nullptr, 5);
  EXPECT_EQ(eval("v"), "nil");
  EXPECT_EQ(lua_gettop(L), 0);
}

// The decoded fields of a pushed mechanism, or "none".
struct MechCase {
  const char* name;
  CK_MECHANISM_TYPE type;
  // Chosen apart from the bytes really copied, so a case can claim a shorter or longer parameter
  // than the structure.
  CK_ULONG len;  // ulParameterLen given
  bool has_decoded;
};

// Whether a parameter is decoded depends on the mechanism type and on a length of at least the
// platform structure. The raw bytes are pushed with the stated length in every case, so a script
// still sees a parameter that was not decoded.
TEST_F(Convert, MechanismParametersAreDecodedFromThePlatformStructures) {
  static char label[] = "label";
  CK_RSA_PKCS_OAEP_PARAMS oaep = {CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, label, 5};
  CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA256, CKG_MGF1_SHA256, 32};
  // Pins the 64-bit layout the length cases rely on: five 8-byte members make 40 and three make
  // 24.
  static_assert(sizeof oaep == 40 && sizeof pss == 24);
  const MechCase cases[] = {
      {"OAEP whole", CKM_RSA_PKCS_OAEP, sizeof oaep, true},
      {"OAEP longer", CKM_RSA_PKCS_OAEP, sizeof oaep + 8, true},
      {"OAEP one byte short", CKM_RSA_PKCS_OAEP, sizeof oaep - 1, false},
      {"OAEP of the 32-bit layout's size", CKM_RSA_PKCS_OAEP, 24, false},
      {"OAEP of 20 bytes", CKM_RSA_PKCS_OAEP, 20, false},
      {"PSS whole", CKM_RSA_PKCS_PSS, sizeof pss, true},
      {"PSS of the 32-bit layout's size", CKM_RSA_PKCS_PSS, 12, false},
      {"SHA1 PSS", CKM_SHA1_RSA_PKCS_PSS, sizeof pss, true},
      {"SHA224 PSS", CKM_SHA224_RSA_PKCS_PSS, sizeof pss, true},
      {"SHA256 PSS", CKM_SHA256_RSA_PKCS_PSS, sizeof pss, true},
      {"SHA384 PSS", CKM_SHA384_RSA_PKCS_PSS, sizeof pss, true},
      {"SHA512 PSS", CKM_SHA512_RSA_PKCS_PSS, sizeof pss, true},
      {"other mechanism", CKM_RSA_PKCS, sizeof pss, false},
  };
  // The longest case states 48 bytes and starts at offset 1, so it ends at byte 49, within the
  // buffer.
  unsigned char buf[64] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool is_oaep = c.type == CKM_RSA_PKCS_OAEP;
    // Unaligned on purpose: callers' parameter buffers need not be aligned.
    std::memcpy(buf + 1, is_oaep ? static_cast<void*>(&oaep) : static_cast<void*>(&pss),
                is_oaep ? sizeof oaep : sizeof pss);
    CK_MECHANISM m = {c.type, buf + 1, c.len};
    p11_push_CK_MECHANISM(L, &m);
    // eval consumes its argument, so the first two checks work on copies and the third uses up the
    // original.
    lua_pushvalue(L, -1);
    EXPECT_EQ(eval("v.mechanism"), std::to_string(c.type));
    lua_pushvalue(L, -1);
    EXPECT_EQ(eval("#v.parameter"), std::to_string(c.len));
    if (!c.has_decoded) {
      EXPECT_EQ(eval("v.parameter_decoded"), "nil");
    } else if (is_oaep) {
      // Joins the fields in a fixed order so one comparison covers them: 592 is CKM_SHA256
      // (0x250), then the mask function 2, the source 1 and the label bytes.
      EXPECT_EQ(eval("table.concat({v.parameter_decoded.hashAlg, v.parameter_decoded.mgf,"
                     " v.parameter_decoded.source, v.parameter_decoded.pSourceData}, ',')"),
                "592,2,1,label");
    } else {
      // The same hash and mask function, followed by the salt length of 32.
      EXPECT_EQ(eval("table.concat({v.parameter_decoded.hashAlg, v.parameter_decoded.mgf,"
                     " v.parameter_decoded.sLen}, ',')"),
                "592,2,32");
    }
  }
  // pSourceData only when it is set and the source says so.
  oaep.source = 0;
  // Points at `oaep` itself rather than a copy, so the changes made to it below show up in the
  // next push.
  CK_MECHANISM m = {CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep};
  p11_push_CK_MECHANISM(L, &m);
  EXPECT_EQ(eval("tostring(v.parameter_decoded.source) .. tostring(v.parameter_decoded.pSourceData)"),
            "0nil");
  oaep.source = CKZ_DATA_SPECIFIED;
  oaep.pSourceData = nullptr;
  // The source now says data is given, but the null pointer alone is enough to leave pSourceData
  // out.
  p11_push_CK_MECHANISM(L, &m);
  EXPECT_EQ(eval("v.parameter_decoded.pSourceData"), "nil");
  // A missing parameter buffer is no parameter, whatever its length says.
  CK_MECHANISM bare = {CKM_RSA_PKCS_OAEP, nullptr, 40};
  p11_push_CK_MECHANISM(L, &bare);
  EXPECT_EQ(eval("tostring(v.parameter) .. tostring(v.parameter_decoded)"), "nilnil");
  p11_push_CK_MECHANISM(L, nullptr);
  EXPECT_EQ(eval("v"), "nil");
  EXPECT_EQ(lua_gettop(L), 0);
}

// What the fake token's get_info gives is what the bridge converts for C_GetTokenInfo.
TEST_F(Convert, FakeTokenInfoConverts) {
  // Puts the source folder in front of the search path so that `require` finds the fake token
  // module there.
  run(std::string("package.path = '") + TAVO_SOURCE_DIR + "/?.lua;' .. package.path");
  push("local t = require('pkcs11.testing.fake_token').new({ label = 'Bridge' }); return t:get_info()");
  CK_TOKEN_INFO ti;
  // Success already says much: a field that is absent or of the wrong type in the fake's table
  // would stop the conversion.
  ASSERT_EQ(p11_check_CK_TOKEN_INFO(L, &ti), 0);
  // Six characters of the label and the first blank of its padding.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.label), 7), "Bridge ");
  EXPECT_EQ(ti.ulSessionCount, kUnavailable);
  EXPECT_EQ(ti.flags & CKF_TOKEN_INITIALIZED, CKF_TOKEN_INITIALIZED);
  // The fake's time text carries no visible characters, so the whole 16-byte field is blank.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.utcTime), 16), std::string(16, ' '));
}

}  // namespace
