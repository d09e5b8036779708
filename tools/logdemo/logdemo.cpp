// tavo-logdemo: writes a few lines through the native log and through the script
// library `log`, so the demo can show them deciphered. The log folder and settings
// come from the environment (TEMP with a "zelog" folder, TAVO_KEYS_FILE).
#include <lua.hpp>

#include <cstdio>
#include <string>

#include "runtime/log.h"
#include "runtime/native_libs.h"

namespace {

const char kScript[] = R"(
log.output("script says hello;", "canlog =", log.canlog())
log.output("a table:", type({}), "and nil:", nil)
log.output(log.error("folded 100%% %s"))
)";

}  // namespace

int main() {
  if (!log_can_write()) {
    std::fprintf(stderr, "tavo-logdemo: the log cannot be written (no zelog folder or no log settings)\n");
    return 1;
  }
  const unsigned char apdu[] = {0x00, 0xa4, 0x04, 0x00, 0x07};
  log_printf("demo: native line, rv=%x count=%d", 0x150, -3);
  log_printf("demo: text %s and bytes %b", "tab\there", apdu, sizeof apdu);
  cardmod_log_hex(apdu, sizeof apdu);

  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  lua_pushcfunction(L, luaopen_log);
  lua_pushstring(L, "log");
  lua_call(L, 1, 0);
  int rc = luaL_dostring(L, kScript);
  if (rc != 0) std::fprintf(stderr, "tavo-logdemo: script failed: %s\n", lua_tostring(L, -1));
  lua_close(L);
  log_line("demo: done");
  return rc == 0 ? 0 : 1;
}
