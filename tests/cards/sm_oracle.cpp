// Line-driven front of sm.sm_encode and sm.sm_decode for the Python tests of the
// card-side reference. Requests on stdin, one a line, hex arguments ("-" = empty):
//   E apdu ssc kenc kmac        ->  OK <protected apdu> | ERR <message>
//   D resp cmd ssc kenc kmac    ->  OK <data> <decoded 0|1> <mac 0|1> | ERR <message>
#include <lua.hpp>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/native_libs.h"
#include "runtime/testing/hex.h"

namespace {

// "-" stands for the empty string on the command line and in the output.
std::string unhex(const std::string& h) { return h == "-" ? std::string() : hex_string(h); }

std::string hex(const char* p, size_t n) {
  std::string s = bytes_hex(reinterpret_cast<const uint8_t*>(p), n);
  return s.empty() ? "-" : s;
}

// Calls sm.<fn> with the byte-string arguments; prints its results or its error.
void call(lua_State* L, const char* fn, const std::vector<std::string>& args) {
  lua_getglobal(L, "sm");
  lua_getfield(L, -1, fn);
  lua_remove(L, -2);
  for (const auto& a : args) lua_pushlstring(L, a.data(), a.size());
  int top = lua_gettop(L) - static_cast<int>(args.size()) - 1;
  if (lua_pcall(L, static_cast<int>(args.size()), LUA_MULTRET, 0)) {
    std::cout << "ERR " << lua_tostring(L, -1) << "\n";
  } else {
    std::cout << "OK";
    for (int i = top + 1; i <= lua_gettop(L); ++i) {
      if (lua_isboolean(L, i)) {
        std::cout << (lua_toboolean(L, i) ? " 1" : " 0");
      } else {
        size_t n;
        const char* s = lua_tolstring(L, i, &n);
        std::cout << " " << hex(s, n);
      }
    }
    std::cout << "\n";
  }
  lua_settop(L, top);
  std::cout.flush();
}

}  // namespace

int main() {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  lua_pushcfunction(L, luaopen_sm);
  lua_pushstring(L, "sm");
  lua_call(L, 1, 0);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op, a;
    std::vector<std::string> args;
    in >> op;
    while (in >> a) args.push_back(unhex(a));
    if (op == "E" && args.size() == 4) call(L, "sm_encode", args);
    else if (op == "D" && args.size() == 5) call(L, "sm_decode", args);
    else std::cout << "ERR bad request\n" << std::flush;
  }
  lua_close(L);
  return 0;
}
