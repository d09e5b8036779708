// `w32.cache_write` / `w32.cache_read`: named text values per card serial, in the
// registry (HKCU\SOFTWARE\velmor\QVCache\<serial>) or as files <folder>/<serial>/<id>,
// expiring ten minutes after their last write.
#include <lua.hpp>

#include <string>

#include "hostsvc/w32_internal.h"
#include "platform/fsops.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "runtime/log.h"

namespace w32 {
namespace {

// Answers a script's cache calls by checking the names, choosing a store and handing over to that
// store's read or write function. cache_write and cache_read take the Lua arguments, refuse
// unusable names and then ask use_files which store applies, so the store functions can join
// serial and id into paths and keys without checking them again. A missing id or value travels on
// as a null pointer and turns a write into a deletion. Ages are measured with plat::now_seconds,
// in the file store against each file's modification time, in the registry against one stamp per
// serial.
constexpr int64_t kMaxAge = 600;  // seconds
const char* const kCacheKey = "SOFTWARE\\velmor\\QVCache";
constexpr uint32_t kOk = 0, kFailed = 0x1F;  // result codes for the log lines

// Serials come from cards and ids from callers: both become names in the store, so
// anything that could name another place (separators, "..", NUL) or the store
// itself (empty) is refused.
bool usable_name(const std::string& s) {
  // The length 3 makes the NUL one of the searched characters; without it the string would end
  // just before it. The ".." test applies at any position, so "a..b" is refused too.
  return !s.empty() && s.find_first_of(std::string("/\\\0", 3)) == std::string::npos &&
         s.find("..") == std::string::npos;
}

// Reports through *present whether the argument was given, because nil and "" mean different
// things to the callers: a nil id clears the serial, an empty one is refused. The length is kept,
// so embedded NULs survive. An argument that is neither string nor number raises a Lua error.
std::string opt_string(lua_State* L, int i, bool* present) {
  size_t n = 0;
  const char* s = lua_isnoneornil(L, i) ? nullptr : luaL_checklstring(L, i, &n);
  *present = s != nullptr;
  return s ? std::string(s, n) : std::string();
}

// The file store's folder: the caller's, else QVCACHE_PATH; empty for the registry.
std::string store_folder(const std::string& fspath, bool has_fspath) {
  if (has_fspath) return fspath;
  const char* env = plat::getenv("QVCACHE_PATH");
  return env ? std::string(env) : std::string();
}

// Goes by presence, not content: a QVCACHE_PATH that is set but empty still selects the file
// store.
bool use_files(bool has_fspath) { return has_fspath || plat::getenv("QVCACHE_PATH") != nullptr; }

// The cache root as a full path, private to this user; empty when refused.
std::string cache_root(const std::string& folder, bool create) {
  std::string root = plat::full_path(expand_env(folder));
  // The result is not looked at, because the ownership check that follows decides either way.
  // Reads pass create = false, so a lookup never makes the folder.
  if (create) plat::make_dirs(root, 0700);
  if (!plat::is_own_dir(root)) {
    log_printf("reg_cache: cache root refused (missing or not owned by this user): %s", root);
    return {};
  }
  return root;
}

// ---- file store ------------------------------------------------------------------

int file_write(lua_State* L, const std::string& folder, const std::string& serial, const std::string* id,
               const std::string* value) {
  std::string root = cache_root(folder, true);
  bool res = false;
  if (!root.empty()) {
    std::string dir = root + "/" + serial;
    // res stays false when a folder or a single file is removed; true is answered only for a
    // stored value.
    if (!id) {
      log_printf("reg_cache_write: clearing cache path: %s", dir);
      plat::remove_tree(dir);
    } else if (plat::make_dir(dir, 0700) && plat::is_own_dir(dir)) {
      // Reached only once the serial folder has passed the ownership check, which also covers a
      // folder that was there before make_dir.
      if (value)
        res = plat::write_file_atomic(dir + "/" + *id, *value, 0600);
      else
        plat::remove_file(dir + "/" + *id);
    }
  }
  lua_pushboolean(L, res);
  return 1;
}

int file_read(lua_State* L, const std::string& folder, const std::string& serial, const std::string& id,
              bool permanent) {
  std::string root = cache_root(folder, false);
  std::string dir = root + "/" + serial, file = dir + "/" + id, data;
  int64_t mtime = 0;
  // The test for an empty root comes first, since dir and file were built from it regardless and
  // would then start at "/".
  if (root.empty() || !plat::is_own_dir(dir) || !plat::file_mtime(file, &mtime) ||
      !plat::read_file_nofollow(file, &data)) {
    lua_pushnil(L);
    return 1;
  }
  // Strictly greater: a file written at second 1000 is still found at 1600 and removed at 1601. A
  // modification time in the future gives a negative age and counts as fresh.
  if (!permanent && plat::now_seconds() - mtime > kMaxAge) {
    plat::remove_file(file);
    lua_pushnil(L);
    return 1;
  }
  lua_pushlstring(L, data.data(), data.size());
  return 1;
}

// ---- registry store ----------------------------------------------------------------

int reg_write(lua_State* L, const std::string& serial, const std::string* id, const std::string* value) {
  std::string key = std::string(kCacheKey) + "\\" + serial;
  bool res = false;
  if (!id) {
    res = reg::create_key(reg::HKCU, kCacheKey) && reg::delete_tree(reg::HKCU, key);
  } else if (value || reg::create_key(reg::HKCU, key)) {  // set_string makes the key, with every level above
    res = value ? reg::set_string(reg::HKCU, key, *id, *value) : reg::delete_value(reg::HKCU, key, *id);
    // The stamp belongs to the serial, not to the id, so writing or deleting one value restarts
    // the ten minutes for its neighbours as well.
    reg::set_dword(reg::HKCU, key, "last_update", static_cast<uint32_t>(plat::now_seconds()));
  }
  log_printf("reg_cache_write: lRes=%X", res ? kOk : kFailed);
  lua_pushboolean(L, res);
  return 1;
}

int reg_read(lua_State* L, const std::string& serial, const std::string& id, bool permanent) {
  std::string key = std::string(kCacheKey) + "\\" + serial, value;
  uint32_t last = 0;
  bool found = false;
  if (reg::key_exists(reg::HKCU, key)) {
    // A serial without a readable stamp does not expire, because a failing get_dword ends the
    // condition. When the stamp is too old the whole serial goes, whichever id was asked for.
    if (!permanent && reg::get_dword(reg::HKCU, key, "last_update", &last) &&
        plat::now_seconds() - static_cast<int64_t>(last) > kMaxAge) {
      reg::delete_tree(reg::HKCU, key);
    } else {
      // Read whole: a value written here comes back byte for byte.
      reg::Value v;
      // The type test makes the store's own "last_update", a number, read as nil.
      found = reg::get_value(reg::HKCU, key, id, &v) && v.type == reg::REG_SZ;
      value = std::move(v.data);
    }
  }
  log_printf("reg_cache_read: lRes=%X", found ? kOk : kFailed);
  if (found)
    lua_pushlstring(L, value.data(), value.size());
  else
    lua_pushnil(L);
  return 1;
}

}  // namespace

int cache_write(lua_State* L) {
  bool has_serial, has_id, has_value, has_fspath;
  std::string serial = opt_string(L, 1, &has_serial);
  std::string id = opt_string(L, 2, &has_id);
  std::string value = opt_string(L, 3, &has_value);
  std::string fspath = opt_string(L, 4, &has_fspath);
  // The value itself may be card data: only its length goes into the log.
  std::string data_note = has_value ? "(" + std::to_string(value.size()) + " bytes)" : "<null>";
  log_printf("reg_cache_write: szSerial=%s, szID=%s, szData=%s, szFSPath=%s", has_serial ? serial : "<null>",
             has_id ? id : "<null>", data_note, has_fspath ? fspath : "<null>");
  // Without a serial the script gets no result at all, not false.
  if (!has_serial) return 0;
  if (!usable_name(serial) || (has_id && !usable_name(id))) {
    log_printf("reg_cache_write: serial or id refused as a cache name");
    lua_pushboolean(L, 0);
    return 1;
  }
  const std::string* idp = has_id ? &id : nullptr;
  // A value given without an id is dropped here, so that call clears the serial.
  const std::string* vp = has_id && has_value ? &value : nullptr;
  if (use_files(has_fspath)) return file_write(L, store_folder(fspath, has_fspath), serial, idp, vp);
  return reg_write(L, serial, idp, vp);
}

int cache_read(lua_State* L) {
  bool has_serial, has_id, has_fspath;
  std::string serial = opt_string(L, 1, &has_serial);
  std::string id = opt_string(L, 2, &has_id);
  bool permanent = lua_toboolean(L, 3);
  std::string fspath = opt_string(L, 4, &has_fspath);
  // Being set is enough, even to an empty string; it overrides a false third argument.
  if (plat::getenv("QVCACHE_PERMANENT")) {
    log_printf("reg_cache_read: env QVCACHE_PERMANENT set");
    permanent = true;
  }
  if (!has_serial || !has_id || !usable_name(serial) || !usable_name(id)) {
    if (has_serial || has_id) log_printf("reg_cache_read: serial or id refused as a cache name");
    lua_pushnil(L);
    return 1;
  }
  if (use_files(has_fspath)) return file_read(L, store_folder(fspath, has_fspath), serial, id, permanent);
  return reg_read(L, serial, id, permanent);
}

// Replaces %NAME% and ${NAME} by the variable's value. Inserted text is not scanned again, and a
// reference to an unset variable stays as written.
std::string expand_env(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = std::string::npos, skip = 0;
    if (text[i] == '%') {
      end = text.find('%', i + 1);
      skip = 1;
    } else if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      end = text.find('}', i + 2);
      skip = 2;
    }
    // Requires a name of at least one character, so "%%" and "${}" are copied literally.
    if (end != std::string::npos && end > i + skip) {
      std::string name = text.substr(i + skip, end - i - skip);
      if (const char* v = plat::getenv(name.c_str())) {
        out += v;
        i = end + 1;
        continue;
      }
    }
    // Only one character is copied before the scan resumes, so a closing "%" can open the next
    // reference: in "%A%B%" with A unset and B set to "x", the result is "%Ax".
    out += text[i++];
  }
  return out;
}

}  // namespace w32
