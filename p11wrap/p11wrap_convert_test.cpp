// Script values on their way to a foreign module: CK_ULONG arguments and mechanism
// parameters follow the same rule as the PKCS#11 front's.
#include "p11wrap/p11wrap_convert.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>
#include <utility>

#include "crypto/p11_types.h"
#include "runtime/native_libs.h"
#include "runtime/testing/lua_test.h"

namespace {

// ulong(n): the CK_ULONG check_ulong makes of n, as decimal text.
int ulong_text(lua_State* L) {
  // An out-of-range number raises inside check_ulong, so nothing is pushed and the script sees the
  // error.
  lua_pushstring(L, std::to_string(p11wrap::check_ulong(L, 1)).c_str());
  return 1;
}

// mechanism(t): the CK_MECHANISM read from t, as text.
int mechanism_text(lua_State* L) {
  // Must live until the text is built, because get() and its parameter pointer lead into this
  // object.
  p11wrap::Mechanism m;
  m.read(L, 1);
  const CK_MECHANISM* c = m.get();
  std::string s = "mech=" + std::to_string(c->mechanism);
  // Both the length and the mechanism must match before the cast. Raw bytes of just this length
  // would be taken for the structure too, so the cases avoid that.
  if (c->ulParameterLen == sizeof(CK_RSA_PKCS_PSS_PARAMS) && is_pss(c->mechanism)) {
    const auto* p = static_cast<const CK_RSA_PKCS_PSS_PARAMS*>(c->pParameter);
    s += " pss=" + std::to_string(p->hashAlg) + "," + std::to_string(p->mgf) + "," + std::to_string(p->sLen);
  } else if (c->ulParameterLen == sizeof(CK_RSA_PKCS_OAEP_PARAMS) && c->mechanism == CKM_RSA_PKCS_OAEP) {
    const auto* p = static_cast<const CK_RSA_PKCS_OAEP_PARAMS*>(c->pParameter);
    // A missing label prints as "-", while an empty one would print as nothing, which keeps the
    // two apart.
    s += " oaep=" + std::to_string(p->hashAlg) + "," + std::to_string(p->mgf) + "," + std::to_string(p->source) +
         "," + (p->pSourceData ? std::string(static_cast<const char*>(p->pSourceData), p->ulSourceDataLen) : "-");
  } else {
    // Only the length is shown; the raw bytes themselves are not compared.
    s += " parameter=" + std::to_string(c->ulParameterLen);
  }
  lua_pushstring(L, s.c_str());
  return 1;
}

// Gives each test a fresh Lua state with the two helpers above as globals, so a case is just an
// expression and its expected text.
class P11wrapConvert : public ::testing::Test {
 protected:
  void SetUp() override {
    L = luatest::new_state({{nullptr, luaopen_bin}, {nullptr, luaopen_p11}});
    lua_register(L, "ulong", ulong_text);
    lua_register(L, "mechanism", mechanism_text);
  }
  void TearDown() override { lua_close(L); }

  // The first result of `expr`, or "error: " and the message without its position.
  std::string eval(const std::string& expr) {
    // The added "return " makes the expression a chunk that yields its value.
    auto r = luatest::results(L, "return " + expr);
    std::string got = r.empty() ? "(none)" : r[0];
    // Cuts an error such as `error: [string "..."]:1: bad argument` after the position; 5 is the
    // length of "]:1: ". Text not starting with "error: " is left whole, even if it holds that
    // mark.
    const size_t at = got.find("]:1: ");
    if (got.rfind("error: ", 0) == 0 && at != std::string::npos) got = "error: " + got.substr(at + 5);
    return got;
  }

  lua_State* L = nullptr;
};

// Computed rather than written out, since its decimal text depends on the width of CK_ULONG.
const std::string kUnavailable = std::to_string(CK_UNAVAILABLE_INFORMATION);

TEST_F(P11wrapConvert, UlongArgumentsFollowTheScriptModel) {
  // The rows sit on the edges of the range: 4294967294 is the last ordinary value, 4294967295 and
  // -1 both mean unavailable, and 4294967296 and -2 raise. A fraction is cut, so 7.9 gives 7.
  const std::pair<const char*, std::string> cases[] = {
      {"ulong(0)", "0"},
      {"ulong(7.9)", "7"},
      {"ulong(4294967294)", "4294967294"},
      {"ulong(-1)", kUnavailable},
      {"ulong(4294967295)", kUnavailable},  // the 32-bit "unavailable", as the front reads it
      {"ulong(4294967296)", "error: bad argument #1 to 'ulong' (CK_ULONG out of range)"},
      {"ulong(-2)", "error: bad argument #1 to 'ulong' (CK_ULONG out of range)"},
  };
  // The expression is printed with a mismatch, and EXPECT_EQ lets the remaining rows run.
  for (const auto& [expr, out] : cases) EXPECT_EQ(eval(expr), out) << expr;
}

TEST_F(P11wrapConvert, DecodedMechanismParametersFillThePlatformStructures) {
  // Each failing row has just one bad field, so the message must name it: sLen is absent in one,
  // and mgf is one past the 32-bit range in the other. An sLen of -1 is accepted and arrives as
  // the unavailable value. The CKM.RSA_PKCS row gives an incomplete decoded table, which must
  // raise nothing.
  const std::pair<const char*, std::string> cases[] = {
      {"{ mechanism = CKM.SHA256_RSA_PKCS_PSS, parameter_decoded = { hashAlg = CKM.SHA256, mgf = 2, sLen = 32 } }",
       "mech=67 pss=592,2,32"},
      {"{ mechanism = CKM.RSA_PKCS_PSS, parameter_decoded = { hashAlg = CKM.SHA384, mgf = 3, sLen = -1 } }",
       "mech=13 pss=608,3," + kUnavailable},
      {"{ mechanism = CKM.RSA_PKCS_OAEP, parameter_decoded = { hashAlg = CKM.SHA256, mgf = 2, source = 1,"
       " pSourceData = 'lbl' } }",
       "mech=9 oaep=592,2,1,lbl"},
      {"{ mechanism = CKM.RSA_PKCS_OAEP, parameter_decoded = { hashAlg = CKM.SHA_1, mgf = 1, source = 0 } }",
       "mech=9 oaep=544,1,0,-"},
      // Only the two families have decoded parameters; others pass `parameter` as it is.
      {"{ mechanism = CKM.RSA_PKCS, parameter = 'abc', parameter_decoded = { hashAlg = 1 } }",
       "mech=1 parameter=3"},
      {"{ mechanism = CKM.SHA1_RSA_PKCS_PSS, parameter_decoded = { hashAlg = CKM.SHA_1, mgf = 1 } }",
       "error: mechanism parameter field 'sLen' must be a CK_ULONG number"},
      {"{ mechanism = CKM.RSA_PKCS_OAEP, parameter_decoded = { hashAlg = CKM.SHA_1, mgf = 4294967296,"
       " source = 1 } }",
       "error: mechanism parameter field 'mgf' must be a CK_ULONG number"},
  };
  for (const auto& [table, out] : cases) EXPECT_EQ(eval(std::string("mechanism(") + table + ")"), out) << table;
}

}  // namespace
