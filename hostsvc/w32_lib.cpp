// Script library `w32`: host services for scripts (dialogs, messages, time, random,
// value cache, shared counters, processes, folders, versions).
#include <lua.hpp>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "hostsvc/w32_internal.h"
#include "platform/fsops.h"
#include "platform/osver.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/shm.h"
#include "platform/winmsg.h"
#include "runtime/log.h"
#include "runtime/native_libs.h"

namespace {

// Longer paths are cut to this many bytes by w32_mkdir, not rejected.
constexpr size_t kMaxMkdirPath = 1023;

// The script gets no result; success and the listener count go only to the log. The broadcast is
// sent by name, and the registered number serves the log line alone.
int w32_broadcast_message(lua_State* L) {
  std::string name = luaL_optstring(L, 1, "WM_CNS_SIGN");
  uint32_t msg = winmsg::register_message(name);
  int delivered = 0;
  bool ok = winmsg::broadcast(name, &delivered);
  log_printf("broadcast_message(): %s (%x): sent=%d, listeners=%d", name, msg, ok ? 1 : 0, delivered);
  return 0;
}

int w32_sleep(lua_State* L) {
  lua_Integer ms = luaL_optinteger(L, 1, 0);
  // Zero, negative and missing values return at once. The upper clamp comes before the cast
  // because the platform call is given 32 bits: 4294967296 would otherwise turn into 0 and not
  // sleep at all.
  if (ms > 0) plat::sleep_ms(static_cast<uint32_t>(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms));
  return 0;
}

int w32_is_smartlogon_cert(lua_State* L) {
  size_t n;
  // The length is taken along with the pointer because DER data may contain zero bytes.
  const char* der = luaL_checklstring(L, 1, &n);
  static const unsigned char kSmartcardLogon[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x14, 0x02, 0x02};
  // Required by cert_lists_usage but not passed on: a certificate without a usage list gets the
  // same false as one whose list lacks this usage.
  bool has_list = false;
  bool res = w32::cert_lists_usage(reinterpret_cast<const unsigned char*>(der), n, kSmartcardLogon,
                                   sizeof kSmartcardLogon, &has_list);
  log_printf("is_smartlogon_cert: was Smart Logon: %d", res ? 1 : 0);
  lua_pushboolean(L, res);
  return 1;
}

int w32_get_ticks(lua_State* L) {
  // Keeps the low 32 bits of the clock and reads them as signed, so after 2147483647 the next
  // value is -2147483648. That happens after about 24.8 days of clock time, and a difference taken
  // across the jump is negative.
  lua_pushinteger(L, static_cast<int32_t>(static_cast<uint32_t>(plat::monotonic_ms())));
  return 1;
}

// Has two forms. With a count it returns a string of that many random bytes, empty for 0. With no
// argument or nil it draws four bytes and returns them as a whole number from 0 to 4294967295.
int w32_gen_random(lua_State* L) {
  bool number = lua_isnoneornil(L, 1);
  lua_Integer n = number ? 4 : luaL_checkinteger(L, 1);
  luaL_argcheck(L, n >= 0, 1, "negative count");
  std::string buf(static_cast<size_t>(n), '\0');
  // Cleared first so that the error text cannot show a code left over from an earlier call.
  errno = 0;
  if (n > 0 && !plat::random_bytes(buf.data(), buf.size())) return luaL_error(L, "CryptGenRandom errror: %d", errno);
  if (!number) {
    lua_pushlstring(L, buf.data(), buf.size());
    return 1;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
  // Lowest byte first: bytes 1, 2, 0, 0 give 1 + 512 = 513. The floating-point factors matter,
  // since a top byte of 255 contributes 4278190080, more than an int can hold.
  lua_pushnumber(L, b[0] + 256.0 * b[1] + 65536.0 * b[2] + 16777216.0 * b[3]);
  return 1;
}

int w32_can_use(lua_State* L) {
  lua_pushboolean(L, 1);
  return 1;
}

int w32_is_64bit(lua_State* L) {
  log_printf("is_64bit(): res: %d", 1);
  lua_pushboolean(L, 1);
  return 1;
}

int w32_cpr_mode_enabled(lua_State* L) {
  plat::WinVersion v = plat::emulated_windows_version();
  int sp = 0;
  // True from major version 7 on, or for 6.x with x above 0 and a service pack above 1. So "6.1
  // Service Pack 2" passes, "6.0 Service Pack 2" fails on the minor number, and 6.1 with no pack
  // text fails because sscanf converts nothing.
  bool res = v.major >= 7 ||
             (v.major == 6 && v.minor > 0 && std::sscanf(v.service_pack.c_str(), "Service Pack %d", &sp) == 1 && sp > 1);
  log_printf("cpr_mode_enabled(): %d.%d (%s)", v.major, v.minor, v.service_pack);
  log_printf("cpr_mode_enabled(): res: %d", res ? 1 : 0);
  lua_pushboolean(L, res);
  return 1;
}

int w32_get_os_version(lua_State* L) {
  plat::WinVersion v = plat::emulated_windows_version();
  lua_pushinteger(L, v.major);
  lua_pushinteger(L, v.minor);
  return 2;
}

int w32_create_process(lua_State* L) {
  const char* line = luaL_checkstring(L, 1);
  const char* cwd = luaL_optstring(L, 2, "");
  bool wait = lua_toboolean(L, 3);
  int code = -1;
  bool started = plat::spawn(plat::split_command_line(line), cwd, wait, &code);
  log_printf("create_process(): started=%d, wait=%d", started ? 1 : 0, wait ? 1 : 0);
  // -1 stands both for a program that failed to start and for one that was started without
  // waiting; only the log tells them apart. The exit code is returned only after a wait.
  lua_pushinteger(L, started && wait ? code : -1);
  return 1;
}

int w32_read_asset(lua_State* L) {
  luaL_checkstring(L, 1);
  // The script receives no value at all, not nil, though a missing name still raises an argument
  // error.
  return 0;  // no assets on this platform
}

int w32_mkdir(lua_State* L) {
  if (lua_isnoneornil(L, 1)) {
    lua_pushboolean(L, 0);
    return 1;
  }
  std::string path = luaL_checkstring(L, 1);
  if (path.size() > kMaxMkdirPath) path.resize(kMaxMkdirPath);
  for (auto& c : path)
    if (c == '\\') c = '/';
  // The size test keeps a plain "/" from becoming an empty path.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  // The search starts at index 1 so that the leading slash of an absolute path does not produce an
  // empty level. For "/a/b/c" the loop makes "/a" and "/a/b", and the call after it makes
  // "/a/b/c".
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
    plat::make_dir(path.substr(0, pos), 0700);  // existing levels and failures are ignored
  plat::make_dir(path, 0700);
  // True means only that a path was given; a folder that could not be made is not reported.
  lua_pushboolean(L, 1);
  return 1;
}

int w32_rmdir(lua_State* L) {
  if (lua_isnoneornil(L, 1)) {
    lua_pushboolean(L, 0);
    return 1;
  }
  // Converted to a full path first, so the root check looks at the same string that is handed to
  // remove_tree.
  std::string path = plat::full_path(luaL_checkstring(L, 1));
  if (path != "/") plat::remove_tree(path);  // never the whole file system
  lua_pushboolean(L, 1);
  return 1;
}

int w32_GetFileVersionString(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  const char* key = luaL_optstring(L, 2, "ProductName");
  std::string v;
  if (plat::file_version_string(path, key, &v))
    lua_pushlstring(L, v.data(), v.size());
  else
    lua_pushnil(L);
  return 1;
}

int w32_GetFileVersion(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  uint16_t parts[4];
  if (!plat::file_version(path, parts) || (parts[0] | parts[1] | parts[2] | parts[3]) == 0) {
    lua_pushnil(L);
    return 1;
  }
  for (uint16_t p : parts) lua_pushinteger(L, p);
  return 4;
}

// ---- shared counters -------------------------------------------------------------
// Handles are numbers naming open segments of this process.

struct ShmTable {
  // Guards both fields below. The functions keep it locked during the memory access too, so one
  // thread cannot close a segment while another is reading or writing it.
  std::mutex m;
  // 0 is never handed out, because check_handle uses it for numbers that cannot be handles.
  uint32_t next = 1;
  std::map<uint32_t, plat::ShmSegment> open;
};

ShmTable& shm_table() {
  // Allocated once and never deleted, so handles stay valid after the script state that opened
  // them is gone, until shm_close is called.
  static ShmTable* t = new ShmTable;  // outlives every script state
  return *t;
}

uint32_t check_handle(lua_State* L, int i) {
  lua_Number n = luaL_checknumber(L, i);
  // Negative, too large and NaN values become 0, which finds no segment. Fractions are dropped, so
  // 2.7 means handle 2.
  return n >= 0 && n <= 4294967295.0 ? static_cast<uint32_t>(n) : 0;
}

int w32_shm_open(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  plat::ShmSegment seg;
  std::string why;
  // Each segment is one 4-byte cell. It is opened before the lock is taken, so a slow or refused
  // open does not hold up other threads.
  if (!plat::shm_open_segment(name, 4, &seg, &why)) {
    log_printf("shm_open(): %s refused: %s", name, why);
    lua_pushnil(L);
    return 1;
  }
  ShmTable& t = shm_table();
  std::lock_guard<std::mutex> g(t.m);
  uint32_t h = t.next++;
  // Skips 0 when the 32-bit counter wraps around.
  if (t.next == 0) t.next = 1;
  t.open[h] = seg;
  lua_pushnumber(L, h);
  return 1;
}

int w32_shm_close(lua_State* L) {
  uint32_t h = check_handle(L, 1);
  ShmTable& t = shm_table();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.open.find(h);
  log_printf("shm_close(): closing hMapping=%x", h);
  // An unknown or already closed handle is logged and otherwise ignored.
  if (it != t.open.end()) {
    plat::shm_close_segment(&it->second);
    t.open.erase(it);
  }
  return 0;
}

int w32_shm_write_dword(lua_State* L) {
  uint32_t h = check_handle(L, 1);
  // Arguments are checked before locking: a Lua error may leave by longjmp, which would skip the
  // guard's destructor and leave the mutex locked.
  lua_Number v = luaL_checknumber(L, 2);
  // Going through int64_t makes negative numbers wrap: -1 is stored as 4294967295, and 4294967296
  // + 5 as 5. Casting a negative double straight to uint32_t would be undefined.
  uint32_t value = static_cast<uint32_t>(static_cast<int64_t>(v));  // truncated to 32 bits
  ShmTable& t = shm_table();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.open.find(h);
  bool ok = it != t.open.end() && plat::shm_store32(it->second, 0, value);
  if (!ok) log_printf("shm_write_dword(): MapViewOfFile_my error=%x", h);
  lua_pushboolean(L, ok);
  return 1;
}

int w32_shm_read_dword(lua_State* L) {
  uint32_t h = check_handle(L, 1);
  ShmTable& t = shm_table();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.open.find(h);
  uint32_t v = 0;
  if (it == t.open.end() || !plat::shm_load32(it->second, 0, &v)) {
    log_printf("shm_read_dword(): MapViewOfFile_my error=%x", h);
    // nil marks a bad handle or failed read, which keeps it distinct from a cell that holds 0.
    lua_pushnil(L);
  } else {
    lua_pushnumber(L, v);
  }
  return 1;
}

// The empty last entry ends the list for luaL_register.
const luaL_Reg w32_funcs[] = {
    {"GetFileVersion", w32_GetFileVersion},
    {"GetFileVersionString", w32_GetFileVersionString},
    {"broadcast_message", w32_broadcast_message},
    {"cache_can_use", w32_can_use},
    {"cache_read", w32::cache_read},
    {"cache_write", w32::cache_write},
    {"change_pin_ds", w32::change_pin_ds},
    {"cpr_mode_enabled", w32_cpr_mode_enabled},
    {"create_process", w32_create_process},
    {"execute_update", w32::execute_update},
    {"gen_random", w32_gen_random},
    {"get_os_version", w32_get_os_version},
    {"get_ticks", w32_get_ticks},
    {"is_64bit", w32_is_64bit},
    {"is_execute_update_process", w32::is_execute_update_process},
    {"is_smartlogon_cert", w32_is_smartlogon_cert},
    {"mkdir", w32_mkdir},
    {"notify_reader_attach", w32::notify_reader_attach},
    {"notify_reader_detach", w32::notify_reader_detach},
    {"notify_reader_monitor", w32::notify_reader_monitor},
    {"read_asset", w32_read_asset},
    {"request_pin_ds", w32::request_pin_ds},
    {"request_pin_main", w32::request_pin_main},
    {"request_plugin_valid", w32::request_plugin_valid},
    {"rmdir", w32_rmdir},
    {"shm_close", w32_shm_close},
    {"shm_open", w32_shm_open},
    {"shm_read_dword", w32_shm_read_dword},
    {"shm_write_dword", w32_shm_write_dword},
    {"show_message", w32::show_message},
    {"sleep", w32_sleep},
    {"unlock_pin_ds", w32::unlock_pin_ds},
    {nullptr, nullptr},
};

}  // namespace

int luaopen_w32(lua_State* L) {
  // Leaves the library table on top of the stack. getfield then pushes the function above it,
  // which is why setfield addresses the table as -2, and the table is on top again for the return.
  luaL_register(L, "w32", w32_funcs);
  lua_getfield(L, -1, "cache_can_use");  // one function under both names
  lua_setfield(L, -2, "shm_can_use");
  return 1;
}
