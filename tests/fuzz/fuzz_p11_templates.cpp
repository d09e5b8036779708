// PKCS#11 templates through the loaded library, over the fake token: each input is a
// few C_FindObjects*, C_CreateObject, C_GetAttributeValue and C_SetAttributeValue
// calls with templates made from the input (known and unknown attribute types, values
// of any length, NULL values with lengths). Every value buffer is exactly as large as
// the length given, so any read or write beyond it is caught. Objects an input
// creates are destroyed at its end, so inputs do not build on each other.
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "crypto/pkcs11.h"
#include "tests/pkcs11_e2e/fake_token_plugin.h"

namespace {

namespace fs = std::filesystem;

CK_FUNCTION_LIST_PTR f = nullptr;
CK_SESSION_HANDLE session = 0;
fs::path installation;

[[noreturn]] void fail(const char* what, CK_RV rv) {
  std::fprintf(stderr, "fuzz: p11 setup: %s: 0x%lx\n", what, static_cast<unsigned long>(rv));
  std::abort();
}

// A private installation (library copy, its plug-in code, registry, no log folder),
// started, with a read-write session logged in as the user.
void start() {
  const fs::path dir = installation = fs::temp_directory_path() / ("tavo-fuzz-p11-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(installation, ec);
  });
  const fs::path lib = dir / "libtavop11.so";
  fs::copy_file(TAVO_LIBRARY, lib);
  std::ofstream(lib.string() + ".interop.plugin") << kFakeTokenPlugin;
  for (const char* v : {"HOME", "TEMP", "TMPDIR", "LOCALAPPDATA"}) setenv(v, dir.c_str(), 1);
  setenv("TAVO_REGISTRY_ROOT", (dir / "registry").c_str(), 1);
  unsetenv("P11_MAINLUA");
  unsetenv("TAVO_KEYS_FILE");

  void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) fail(dlerror(), 0);
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
  CK_RV rv = get ? get(&f) : CKR_GENERAL_ERROR;
  if (rv != CKR_OK) fail("C_GetFunctionList", rv);
  if ((rv = f->C_Initialize(nullptr)) != CKR_OK) fail("C_Initialize", rv);
  CK_SLOT_ID slot = 0;
  CK_ULONG n = 1;
  if ((rv = f->C_GetSlotList(CK_TRUE, &slot, &n)) != CKR_OK || n != 1) fail("C_GetSlotList", rv);
  if ((rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session)) != CKR_OK)
    fail("C_OpenSession", rv);
  CK_UTF8CHAR pin[] = "1234";
  if ((rv = f->C_Login(session, CKU_USER, pin, 4)) != CKR_OK) fail("C_Login", rv);
}

// Attribute types a template most often holds; a byte past the table is a raw type.
const CK_ATTRIBUTE_TYPE kTypes[] = {
    CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_APPLICATION, CKA_VALUE, CKA_OBJECT_ID,
    CKA_CERTIFICATE_TYPE, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_KEY_TYPE, CKA_SUBJECT, CKA_ID,
    CKA_SENSITIVE, CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_MODULUS, CKA_MODULUS_BITS,
    CKA_PUBLIC_EXPONENT, CKA_VALUE_LEN, CKA_EXTRACTABLE, CKA_MODIFIABLE, CKA_EC_PARAMS, CKA_EC_POINT,
    CKA_START_DATE, CKA_END_DATE, CKA_DERIVE, CKA_WRAP, CKA_UNWRAP, CKA_ALWAYS_AUTHENTICATE,
};
constexpr size_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

// One template: attributes with values owned here, each buffer exactly its length.
struct Template {
  std::vector<CK_ATTRIBUTE> attrs;
  std::vector<std::unique_ptr<uint8_t[]>> values;

  CK_ATTRIBUTE_TYPE type(fuzz::Input& in) {
    uint8_t t = in.byte();
    return t < kTypeCount ? kTypes[t] : t < 0xF0 ? kTypes[t % kTypeCount] : static_cast<CK_ATTRIBUTE_TYPE>(in.u32());
  }
  void add(CK_ATTRIBUTE_TYPE t, const std::string& v) {
    std::unique_ptr<uint8_t[]> p(new uint8_t[v.size() ? v.size() : 1]);
    std::memcpy(p.get(), v.data(), v.size());
    attrs.push_back({t, v.empty() ? nullptr : p.get(), v.size()});
    values.push_back(std::move(p));
  }
  // Values to give to the library: bytes, a CK_ULONG, a CK_BBOOL, or a NULL value
  // with a length (that the library must not read).
  void read_values(fuzz::Input& in) {
    for (int count = in.byte() % 6; count > 0; --count) {
      CK_ATTRIBUTE_TYPE t = type(in);
      switch (in.byte() % 8) {
        case 0: {
          CK_ULONG v = in.byte();
          add(t, std::string(reinterpret_cast<const char*>(&v), sizeof v));
          break;
        }
        case 1:
          add(t, std::string(1, static_cast<char>(in.byte() & 1)));
          break;
        case 2:
          attrs.push_back({t, nullptr, in.byte() % 2 ? CK_UNAVAILABLE_INFORMATION : CK_ULONG(in.byte()) + 1});
          break;
        default:
          add(t, in.bytes(48));
      }
    }
  }
  // Buffers to fill: NULL (a size query) or an exact buffer of a length from the input.
  void read_buffers(fuzz::Input& in) {
    for (int count = in.byte() % 6 + 1; count > 0; --count) {
      CK_ATTRIBUTE_TYPE t = type(in);
      uint8_t len = in.byte();
      if (len == 0xFF) {
        attrs.push_back({t, nullptr, 0});
      } else {
        add(t, std::string(len % 129, '\xA5'));
      }
    }
  }
};

CK_OBJECT_HANDLE pick(fuzz::Input& in, const std::vector<CK_OBJECT_HANDLE>& pool) {
  uint8_t b = in.byte();
  if (pool.empty() || b >= 0xF0) return b < 0xF8 ? b : in.u32();
  return pool[b % pool.size()];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::vector<CK_OBJECT_HANDLE> found, created;
  for (int op = 0; op < 12 && in.left() > 0; ++op) {
    Template tpl;
    switch (in.byte() % 4) {
      case 0: {
        tpl.read_values(in);
        if (f->C_FindObjectsInit(session, tpl.attrs.data(), tpl.attrs.size()) != CKR_OK) break;
        CK_OBJECT_HANDLE h[8];
        CK_ULONG n = 0;
        if (f->C_FindObjects(session, h, 1 + in.byte() % 8, &n) == CKR_OK)
          found.insert(found.end(), h, h + (n <= 8 ? n : 8));
        f->C_FindObjectsFinal(session);
        break;
      }
      case 1: {
        tpl.read_values(in);
        CK_OBJECT_HANDLE h = 0;
        if (f->C_CreateObject(session, tpl.attrs.data(), tpl.attrs.size(), &h) == CKR_OK) created.push_back(h);
        break;
      }
      case 2: {
        CK_OBJECT_HANDLE h = pick(in, found.empty() ? created : found);
        tpl.read_buffers(in);
        f->C_GetAttributeValue(session, h, tpl.attrs.data(), tpl.attrs.size());
        break;
      }
      default: {
        CK_OBJECT_HANDLE h = pick(in, created);
        tpl.read_values(in);
        f->C_SetAttributeValue(session, h, tpl.attrs.data(), tpl.attrs.size());
      }
    }
  }
  for (CK_OBJECT_HANDLE h : created) f->C_DestroyObject(session, h);
  return 0;
}
