/*
 * Checks the host queries through values the tests plant in them: service process ids, registered
 * windows, the 32-bit registry view and the sink for PIN calls. The test hooks change state kept
 * inside the platform layer, and later queries read it back, so the order of steps within those
 * tests matters. The window and sink tests undo what they set, while the service id stays set.
 */
#include "platform/hostquery.h"

#include <gtest/gtest.h>

namespace {

TEST(HostQuery, ServiceProcessIdIsZeroUnlessSetAndIgnoresCase) {
  EXPECT_EQ(0u, plat::service_process_id("CertPropSvc"));
  plat::set_service_process_id_for_tests("certpropsvc", 4242);
  EXPECT_EQ(4242u, plat::service_process_id("CertPropSvc"));
  EXPECT_EQ(0u, plat::service_process_id("SCardSvr"));
}

TEST(HostQuery, WindowExistsOnlyForRegisteredNonZeroHandles) {
  EXPECT_FALSE(plat::window_exists(0));
  EXPECT_FALSE(plat::window_exists(0x1234));
  plat::register_window_for_tests(0x1234, true);
  plat::register_window_for_tests(0, true);
  EXPECT_TRUE(plat::window_exists(0x1234));
  EXPECT_FALSE(plat::window_exists(0));
  plat::register_window_for_tests(0x1234, false);
  EXPECT_FALSE(plat::window_exists(0x1234));
}

TEST(HostQuery, RegistryViewPutsWow6432NodeUnderSoftwareOnly) {
  // Only a whole first component counts, so SOFTWAREX is left alone. The caller's spelling and
  // separator survive: software/x becomes software\Wow6432Node/x.
  const struct { const char* key; bool view32; const char* want; } cases[] = {
      {"SOFTWARE\\velmor\\log", false, "SOFTWARE\\velmor\\log"},
      {"SOFTWARE\\velmor\\log", true, "SOFTWARE\\Wow6432Node\\velmor\\log"},
      {"software/x", true, "software\\Wow6432Node/x"},
      {"Software", true, "Software\\Wow6432Node"},
      {"SYSTEM\\CurrentControlSet", true, "SYSTEM\\CurrentControlSet"},
      {"SOFTWAREX\\a", true, "SOFTWAREX\\a"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, plat::registry_key_in_view(c.key, c.view32)) << c.key;
}

TEST(HostQuery, PinCacheRefusesWithoutCspAndRecordsWithTestSink) {
  uint32_t err = 0;
  EXPECT_EQ(0u, plat::csp_pin_cache().acquire("\\\\.\\r\\", "p", plat::kProvRsaFull, plat::kCryptSilent, &err));
  EXPECT_EQ(plat::kNteKeysetNotDef, err);
  plat::RecordingCspPinCache rec;
  int woken = 0;
  rec.on_call = [&] { ++woken; };
  plat::install_csp_pin_cache_for_tests(&rec);
  auto& sink = plat::csp_pin_cache();
  const uint64_t h = sink.acquire("\\\\.\\Reader 0\\", "Prov", 1, 0x40, &err);
  EXPECT_NE(0u, h);
  EXPECT_TRUE(sink.set_param(h, plat::kPpKeyExchangePin, "marker", &err));
  sink.release(h);
  // The sink points at a local object, so it must be uninstalled before that object goes away.
  plat::install_csp_pin_cache_for_tests(nullptr);
  // Flags are recorded in decimal, so 0x40 appears as 64.
  EXPECT_EQ((std::vector<std::string>{"acquire \\\\.\\Reader 0\\|Prov|1|64", "set 32 marker", "release"}),
            rec.calls());
  EXPECT_EQ(3, woken);
  EXPECT_EQ(0u, plat::csp_pin_cache().acquire("c", "p", 1, 0, &err));
}

}  // namespace
