// Templates whose values cannot be read, through the loaded library and the embedded
// engine over the fake token: refused before any script sees them, where reading such
// a value as absent would widen a search to every object or make a change a no-op.
#include <cstring>
#include <fstream>
#include <vector>

#include "tests/pkcs11_e2e/fake_token_plugin.h"
#include "tests/pkcs11_e2e/loaded_library.h"

namespace {

class Templates : public fdtest::LoadedLibrary {
 protected:
  void SetUp() override {
    LoadedLibrary::SetUp();
    std::ofstream(lib.string() + ".interop.plugin") << kFakeTokenPlugin;
    unsetenv("P11_MAINLUA");
    load();
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slot = 0;
    CK_ULONG n = 1;
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, &slot, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_UTF8CHAR pin[] = "1234";
    ASSERT_EQ(f->C_Login(session, CKU_USER, pin, 4), CKR_OK);
  }

  void TearDown() override {
    f->C_Finalize(nullptr);
    LoadedLibrary::TearDown();
  }

  // The objects a search finds, or nothing with *rv set when it does not start.
  std::vector<CK_OBJECT_HANDLE> find(CK_ATTRIBUTE* t, CK_ULONG n, CK_RV* rv) {
    std::vector<CK_OBJECT_HANDLE> found;
    *rv = f->C_FindObjectsInit(session, t, n);
    if (*rv != CKR_OK) return found;
    CK_OBJECT_HANDLE h[16];
    CK_ULONG got = 0;
    EXPECT_EQ(f->C_FindObjects(session, h, 16, &got), CKR_OK);
    EXPECT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
    found.assign(h, h + got);
    return found;
  }

  size_t count_all() {
    CK_RV rv;
    size_t n = find(nullptr, 0, &rv).size();
    EXPECT_EQ(rv, CKR_OK);
    return n;
  }

  CK_OBJECT_HANDLE data_object() {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
    CK_RV rv;
    auto found = find(t, 1, &rv);
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? CK_INVALID_HANDLE : found[0];
  }

  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
};

TEST_F(Templates, SearchesWithAnUnreadableValueAreRefused) {
  CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY;
  char label[] = "data";
  CK_BYTE id = 1;
  const size_t all = count_all();
  ASSERT_GT(all, 2u);
  const struct {
    const char* name;
    std::vector<CK_ATTRIBUTE> t;
    CK_RV rv;
    size_t found;
  } cases[] = {
      {"label", {{CKA_LABEL, label, 4}}, CKR_OK, 1},
      {"label without a buffer", {{CKA_LABEL, nullptr, 5}}, CKR_ARGUMENTS_BAD, 0},
      {"label longer than any buffer", {{CKA_LABEL, label, 0x80000000UL}}, CKR_ARGUMENTS_BAD, 0},
      {"label of length -1", {{CKA_LABEL, label, CK_UNAVAILABLE_INFORMATION}}, CKR_ARGUMENTS_BAD, 0},
      {"private key with its id", {{CKA_CLASS, &priv, sizeof priv}, {CKA_ID, &id, 1}}, CKR_OK, 1},
      // Read as absent, this one named every private key: a caller could pick the wrong one.
      {"private key, id without a buffer", {{CKA_CLASS, &priv, sizeof priv}, {CKA_ID, nullptr, 20}},
       CKR_ARGUMENTS_BAD, 0},
      {"class without a buffer", {{CKA_CLASS, nullptr, sizeof priv}}, CKR_ARGUMENTS_BAD, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CK_ATTRIBUTE> t = c.t;
    CK_RV rv;
    EXPECT_EQ(find(t.data(), static_cast<CK_ULONG>(t.size()), &rv).size(), c.found);
    EXPECT_EQ(rv, c.rv);
  }
  // No search was left open by a refused start.
  EXPECT_EQ(count_all(), all);
  EXPECT_TRUE(logged("template attribute 0 refused (value without a buffer): type=0x00000003 len=5 (no buffer)"));
  EXPECT_TRUE(logged("template attribute 1 refused (value without a buffer): type=0x00000102 len=20"));
  EXPECT_TRUE(logged("template attribute 0 refused (value length out of range)"));
}

TEST_F(Templates, ChangesWithAnUnreadableValueAreRefusedAndChangeNothing) {
  const size_t all = count_all();
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  char value[] = "v";
  CK_ATTRIBUTE create[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}, {CKA_LABEL, nullptr, 5},
                           {CKA_VALUE, value, 1}};
  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  EXPECT_EQ(f->C_CreateObject(session, create, 4, &h), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(h, CK_INVALID_HANDLE);
  EXPECT_EQ(count_all(), all);

  const CK_OBJECT_HANDLE data = data_object();
  CK_ATTRIBUTE set[] = {{CKA_LABEL, nullptr, 4}};
  EXPECT_EQ(f->C_SetAttributeValue(session, data, set, 1), CKR_ARGUMENTS_BAD);
  char label[] = "changed";
  CK_ATTRIBUTE set_long[] = {{CKA_LABEL, label, 0x80000000UL}};
  EXPECT_EQ(f->C_SetAttributeValue(session, data, set_long, 1), CKR_ARGUMENTS_BAD);
  // A size query keeps its NULL buffer, whatever length it carries.
  CK_ATTRIBUTE get[] = {{CKA_LABEL, nullptr, 5}};
  EXPECT_EQ(f->C_GetAttributeValue(session, data, get, 1), CKR_OK);
  EXPECT_EQ(get[0].ulValueLen, 4u);
  char got[8] = {};
  get[0] = {CKA_LABEL, got, sizeof got};
  EXPECT_EQ(f->C_GetAttributeValue(session, data, get, 1), CKR_OK);
  EXPECT_EQ(std::string(got, get[0].ulValueLen), "data");
  // The same values readable go through.
  create[2] = {CKA_LABEL, label, 7};
  EXPECT_EQ(f->C_CreateObject(session, create, 4, &h), CKR_OK);
  EXPECT_EQ(count_all(), all + 1);
}

}  // namespace
