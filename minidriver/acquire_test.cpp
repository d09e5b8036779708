// CardAcquireContext against records of each host version, bad records, the
// read-only switch, and the bridge's return-code rule, on the stand-in script.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "minidriver/bridge.h"
#include "minidriver/card_internal.h"
#include "minidriver/testing/host_record.h"
#include "platform/registry.h"

namespace {

using namespace md;
using mdtest::HostRecord;

// Drives the card module through its C entry point and its bridge functions, with host records
// whose guard area and allocation counter reveal stray writes and leaks. The fixture sets the
// registry root, script path and emulated Windows version through the environment before each
// case, so a case can override them before it acquires. A successful acquire is paired with
// CardDeleteContext, after which the live allocation count must be zero again. The last two cases
// bypass the record and use the bridge on a script state of their own.
class Acquire : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("md_acq_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "HKLM");
    setenv("TAVO_REGISTRY_ROOT", dir_.c_str(), 1);
    setenv("CARDMOD_MAINLUA", TAVO_STUB_SCRIPT, 1);
    setenv("TAVO_OS_VERSION", "10.0", 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Each row changes one thing in a fresh record or passes a flag, so the code tells which check
// refused it. The ATR lengths 2 and 33 lie just outside the accepted 3 to 32, and versions 4 and 5
// lie below the minimum of 6 that applies from Windows major version 6 on.
TEST_F(Acquire, BadRecordsAreRefusedWithTheirCodesAndNothingWritten) {
  struct Case {
    const char* what;
    void (*spoil)(CARD_DATA*);
    DWORD flags;
    DWORD want;
  } cases[] = {
      {"ATR of 2 bytes", [](CARD_DATA* c) { c->cbAtr = 2; }, 0, SCARD_E_INVALID_PARAMETER},
      {"ATR of 33 bytes", [](CARD_DATA* c) { c->cbAtr = 33; }, 0, SCARD_E_INVALID_PARAMETER},
      {"ATR missing", [](CARD_DATA* c) { c->pbAtr = nullptr; }, 0, SCARD_E_INVALID_PARAMETER},
      {"ATR 3F", [](CARD_DATA* c) { c->pbAtr[0] = 0x3F; }, 0, SCARD_E_UNKNOWN_CARD},
      {"no card handle", [](CARD_DATA* c) { c->hScard = 0; }, 0, SCARD_E_INVALID_HANDLE},
      {"no alloc", [](CARD_DATA* c) { c->pfnCspAlloc = nullptr; }, 0, SCARD_E_INVALID_PARAMETER},
      {"no realloc", [](CARD_DATA* c) { c->pfnCspReAlloc = nullptr; }, 0, SCARD_E_INVALID_PARAMETER},
      {"no free", [](CARD_DATA* c) { c->pfnCspFree = nullptr; }, 0, SCARD_E_INVALID_PARAMETER},
      {"no card name", [](CARD_DATA* c) { c->pwszCardName = nullptr; }, 0, SCARD_E_INVALID_PARAMETER},
      {"flags", [](CARD_DATA*) {}, 1, SCARD_E_INVALID_PARAMETER},
      {"version 5 on a current system", [](CARD_DATA* c) { c->dwVersion = 5; }, 0, ERROR_REVISION_MISMATCH},
      {"version 4 on a current system", [](CARD_DATA* c) { c->dwVersion = 4; }, 0, ERROR_REVISION_MISMATCH},
  };
  for (const Case& c : cases) {
    // The record has only the version 4 size but claims version 6, so filling in version 6 members
    // before a check fails would damage the guard.
    HostRecord h(kCardDataSizeV4, 6);
    c.spoil(h.cd());
    EXPECT_EQ(c.want, CardAcquireContext(h.cd(), c.flags)) << c.what;
    EXPECT_EQ(nullptr, h.cd()->pvVendorSpecific) << c.what;
    EXPECT_EQ(nullptr, reinterpret_cast<void*>(h.cd()->pfnCardReadFile)) << c.what;
    EXPECT_TRUE(h.guard_intact()) << c.what;
  }
  EXPECT_EQ(SCARD_E_INVALID_PARAMETER, CardAcquireContext(nullptr, 0));
  EXPECT_EQ(0, mdtest::live_allocations().load());
}

// A version 7 host is answered with version 6, the smaller of the requested and the supported
// version. At version 6 pfnCardDeauthenticate is null and the host has pfnCardDeauthenticateEx
// instead.
TEST_F(Acquire, CurrentSystemAnswersVersionSixWithItsMembers) {
  for (DWORD v : {6u, 7u}) {
    HostRecord h(v == 6 ? kCardDataSizeV6 : kCardDataSizeV7, v);
    ASSERT_EQ(SCARD_S_SUCCESS, CardAcquireContext(h.cd(), 0)) << v;
    CARD_DATA* cd = h.cd();
    EXPECT_EQ(6u, cd->dwVersion);
    EXPECT_NE(nullptr, cd->pvVendorSpecific);
    EXPECT_NE(nullptr, reinterpret_cast<void*>(cd->pfnCardAuthenticateEx));
    EXPECT_NE(nullptr, reinterpret_cast<void*>(cd->pfnCardGetProperty));
    EXPECT_NE(nullptr, reinterpret_cast<void*>(cd->pfnCardSignData));
    EXPECT_EQ(nullptr, reinterpret_cast<void*>(cd->pfnCardDeauthenticate));
    EXPECT_EQ(nullptr, cd->pfnCardConstructDHAgreement);
    EXPECT_TRUE(h.guard_intact());
    EXPECT_EQ(SCARD_S_SUCCESS, cd->pfnCardDeleteContext(cd));
    EXPECT_EQ(nullptr, cd->pvVendorSpecific);
    EXPECT_EQ(0, mdtest::live_allocations().load());
  }
}

TEST_F(Acquire, OlderSystemTakesVersionsFourAndFiveAndWritesOnlyTheirMembers) {
  setenv("TAVO_OS_VERSION", "5.1 Service Pack 3", 1);
  {
    HostRecord h(kCardDataSizeV4, 4);
    ASSERT_EQ(SCARD_S_SUCCESS, CardAcquireContext(h.cd(), 0));
    EXPECT_EQ(4u, h.cd()->dwVersion);
    EXPECT_NE(nullptr, reinterpret_cast<void*>(h.cd()->pfnCardDeauthenticate));
    EXPECT_TRUE(h.guard_intact());
    h.cd()->pfnCardDeleteContext(h.cd());
  }
  {
    HostRecord h(kCardDataSizeV5, 5);
    // A junk pointer proves that acquiring clears this member; a null one would pass even if it
    // were left untouched.
    h.cd()->pfnCardDeriveKey = reinterpret_cast<void*>(1);
    ASSERT_EQ(SCARD_S_SUCCESS, CardAcquireContext(h.cd(), 0));
    EXPECT_EQ(5u, h.cd()->dwVersion);
    EXPECT_EQ(nullptr, h.cd()->pfnCardDeriveKey);
    EXPECT_TRUE(h.guard_intact());
    h.cd()->pfnCardDeleteContext(h.cd());
  }
  {
    HostRecord h(kCardDataSizeV6, 6);
    ASSERT_EQ(SCARD_S_SUCCESS, CardAcquireContext(h.cd(), 0));
    // The members to fill follow the requested version 6, but the answered version is min(6, 5) =
    // 5. So the record gets both the version 6 functions and pfnCardDeauthenticate, which is set
    // whenever the answered version is below 6.
    EXPECT_EQ(5u, h.cd()->dwVersion);
    EXPECT_NE(nullptr, reinterpret_cast<void*>(h.cd()->pfnCardAuthenticateEx));
    EXPECT_NE(nullptr, reinterpret_cast<void*>(h.cd()->pfnCardDeauthenticate));
    h.cd()->pfnCardDeleteContext(h.cd());
  }
  EXPECT_EQ(0, mdtest::live_allocations().load());
}

TEST_F(Acquire, ReadOnlySwitchNarrowsVersionsRefusesWritesAndStaysOn) {
  setenv("TAVO_OS_VERSION", "5.1", 1);
  // The key is spelled here in another letter case than the module uses, so the lookup must ignore
  // case.
  ASSERT_TRUE(reg::set_dword(reg::HKLM, "SOFTWARE\\Velmor\\LOG", "cardmodmode", 1));
  HostRecord old(kCardDataSizeV5, 5);
  // Read-only mode raises the minimum version to 6 even on Windows 5.1, so version 5 is refused.
  // The switch is read before the version check, which means that this failed call has already
  // turned the mode on.
  EXPECT_EQ(ERROR_REVISION_MISMATCH, CardAcquireContext(old.cd(), 0));
  // With the value gone, the next acquire leaves the process-wide flag as it was: only a value
  // that is present changes it.
  ASSERT_TRUE(reg::delete_value(reg::HKLM, "SOFTWARE\\velmor\\log", "cardmodmode"));
  HostRecord h(kCardDataSizeV6, 6);
  ASSERT_EQ(SCARD_S_SUCCESS, CardAcquireContext(h.cd(), 0));
  CARD_DATA* cd = h.cd();
  // Both members start with the opposite of the expected answer, so the call must write each of
  // them.
  CARD_CAPABILITIES caps{1, 0, 1};
  EXPECT_EQ(SCARD_S_SUCCESS, cd->pfnCardQueryCapabilities(cd, &caps));
  EXPECT_EQ(1, caps.fCertificateCompression);
  EXPECT_EQ(0, caps.fKeyGen);
  char dir[] = "mscp", file[] = "cmapfile";
  BYTE b = 0;
  EXPECT_EQ(SCARD_E_UNSUPPORTED_FEATURE, cd->pfnCardWriteFile(cd, dir, file, 0, &b, 1));
  EXPECT_EQ(SCARD_E_UNSUPPORTED_FEATURE, cd->pfnCardCreateFile(cd, dir, file, 0, 1));
  EXPECT_EQ(SCARD_E_UNSUPPORTED_FEATURE, cd->pfnCardDeleteFile(cd, dir, file, 0));
  EXPECT_EQ(SCARD_E_UNSUPPORTED_FEATURE, cd->pfnCardDeleteContainer(cd, 0, 0));
  EXPECT_EQ(SCARD_E_UNSUPPORTED_FEATURE, cd->pfnCardCreateContainer(cd, 0, 1, 2, 1024, nullptr));
  cd->pfnCardDeleteContext(cd);
  EXPECT_EQ(0, mdtest::live_allocations().load());
}

TEST_F(Acquire, FailedStateCreationReturnsUnexpectedAndFreesTheBlock) {
  // to_string writes the code in decimal, 2148532255. When `initialize` gives a non-zero code,
  // state creation yields null, and the acquire reports SCARD_E_UNEXPECTED after handing the block
  // back.
  setenv("CARDMOD_STUB_INIT", std::to_string(0x8010001F).c_str(), 1);
  HostRecord h(kCardDataSizeV7, 7);
  EXPECT_EQ(SCARD_E_UNEXPECTED, CardAcquireContext(h.cd(), 0));
  EXPECT_EQ(nullptr, h.cd()->pvVendorSpecific);
  EXPECT_EQ(0, mdtest::live_allocations().load());
}

TEST_F(Acquire, DetachingAndUnsupportedFunctions) {
  HostRecord h(kCardDataSizeV7, 7);
  ASSERT_EQ(SCARD_S_SUCCESS, CardAcquireContext(h.cd(), 0));
  CARD_DATA* cd = h.cd();
  BYTE* p = nullptr;
  DWORD n = 0;
  EXPECT_EQ(SCARD_E_INVALID_PARAMETER, cd->pfnCardGetChallenge(cd, nullptr, &n));
  EXPECT_EQ(SCARD_E_UNSUPPORTED_FEATURE, cd->pfnCardGetChallenge(cd, &p, &n));
  EXPECT_EQ(SCARD_E_UNSUPPORTED_FEATURE, cd->pfnCardGetChallengeEx(cd, 1, &p, &n, 0));
  EXPECT_EQ(SCARD_E_UNSUPPORTED_FEATURE, cd->pfnCardUnblockPin(cd, nullptr, nullptr, 0, nullptr, 0, 0, 0));
  // a PIN of 17 bytes never reaches the script or the card
  BYTE pin[17] = {};
  char16_t user[] = u"user";
  DWORD tries = 7;
  // The length check comes before the counter is preset to 0xFFFFFFFF, so the 7 survives.
  EXPECT_EQ(SCARD_E_INVALID_PARAMETER, cd->pfnCardAuthenticatePin(cd, user, pin, 17, &tries));
  EXPECT_EQ(7u, tries);
  // the stand-in handles name no card
  EXPECT_EQ(SCARD_E_INVALID_HANDLE, cd->pfnCardAuthenticatePin(cd, user, pin, 4, &tries));
  // While this flag is set even CardDeleteContext is refused and the block stays attached, so the
  // context has to be deleted again once the flag is cleared, or its memory would stay counted.
  globals().detaching.store(true);
  EXPECT_EQ(SCARD_E_UNEXPECTED, cd->pfnCardAuthenticatePin(cd, user, pin, 4, &tries));
  EXPECT_EQ(SCARD_E_UNEXPECTED, cd->pfnCardDeleteContext(cd));
  globals().detaching.store(false);
  EXPECT_EQ(SCARD_S_SUCCESS, cd->pfnCardDeleteContext(cd));
  EXPECT_EQ(0, mdtest::live_allocations().load());
}

// `left` is the stack depth afterwards: success with 3 results leaves 3 - 1 = 2, since the code
// itself is removed, and a failing call leaves nothing even when 3 were asked for.
TEST_F(Acquire, ScriptResultsBecomeCodesAndLeaveTheStackClean) {
  lua_State* L = cardmod_lua_create(TAVO_STUB_SCRIPT, 1, 2, false);
  ASSERT_NE(nullptr, L);
  const struct {
    const char* fn;
    int nres;
    DWORD want;
    int left;
  } cases[] = {
      {"ok", 3, 0, 2},
      {"keep", 3, SCARD_E_NO_KEY_CONTAINER, 0},
      {"big", 1, SCARD_E_UNEXPECTED, 0},
      {"neg", 1, SCARD_E_UNEXPECTED, 0},
      {"str", 1, SCARD_E_UNEXPECTED, 0},
      {"none", 1, SCARD_E_UNEXPECTED, 0},
      {"boom", 1, SCARD_E_UNEXPECTED, 0},
      {"notfn", 1, SCARD_E_UNEXPECTED, 0},
      {"missing", 1, SCARD_E_UNEXPECTED, 0},
  };
  for (const auto& c : cases) {
    lua_settop(L, 0);
    lua_pushnumber(L, 1);
    EXPECT_EQ(c.want, cardmod_call_global_fn(L, c.fn, 1, c.nres)) << c.fn;
    EXPECT_EQ(c.left, lua_gettop(L)) << c.fn;
  }
  lua_settop(L, 0);
  lua_pushnil(L);
  lua_setglobal(L, "cardmod");
  EXPECT_EQ(SCARD_E_UNEXPECTED, cardmod_call_global_fn(L, "ok", 0, 3));
  EXPECT_EQ(0, lua_gettop(L));
  lua_close(L);
}

TEST_F(Acquire, CallsOfOneContextAreSerialised) {
  lua_State* L = cardmod_lua_create(TAVO_STUB_SCRIPT, 1, 2, false);
  ASSERT_NE(nullptr, L);
  VendorBlock vb{L, 2, 1, {}, false};
  std::atomic<int> inside{0}, overlap{0};
  auto worker = [&] {
    for (int i = 0; i < 50; ++i)
      bracketed(&vb, "t", "t", [&](lua_State*) {
        // `inside` exceeds 1 only when both threads are in the callback together; the yield
        // invites the other thread in while this one still holds the lock.
        if (++inside > 1) ++overlap;
        std::this_thread::yield();
        --inside;
        return DWORD{0};
      });
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(0, overlap.load());
  lua_close(L);
}

}  // namespace
