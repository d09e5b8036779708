// The operating-system version scripts see. Scripts decide formats by the Windows
// version (compressed certificates from 6.1 SP2 on), so this platform reports a
// fixed 10.0, the same on every machine. TAVO_OS_VERSION ("6.1 Service Pack 2")
// replaces it for tests.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

struct WinVersion {
  uint32_t major = 10, minor = 0;
  std::string service_pack;  // "" or "Service Pack <n>"
};

WinVersion emulated_windows_version();

}  // namespace plat
