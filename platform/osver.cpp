/*
 * Turns the override into a WinVersion: "6.1 Service Pack 2" gives 6, 1 and "Service Pack 2",
 * while text without two numbers keeps the defaults.
 */
#include "platform/osver.h"

#include <cstdio>

#include "platform/platform.h"

namespace plat {

WinVersion emulated_windows_version() {
  WinVersion v;
  const char* o = secure_getenv("TAVO_OS_VERSION");
  unsigned maj = 0, min = 0;
  int used = 0;
  if (o && std::sscanf(o, "%u.%u%n", &maj, &min, &used) == 2) {
    v.major = maj;
    v.minor = min;
    const char* rest = o + used;
    while (*rest == ' ') ++rest;
    v.service_pack = rest;
  }
  return v;
}

}  // namespace plat
