// Linux implementation of registry.h.
//
// Layout: a key is a folder "k<name>", a value a file "v<name>" holding "REG1", the
// type as 4 bytes little-endian, then the data. Names are lower-cased and every byte
// other than a-z, 0-9, '_' and '-' is written as %XX, so no name can be "." or ".."
// or hold a separator. Temporary files start with ".t." and doomed trees with ".d.".
#include "platform/registry.h"

#include <cstring>

#include "platform/fsops.h"
#include "platform/platform.h"

namespace reg {
namespace {

constexpr size_t kMaxEncoded = 250;  // file-name limit with room for the prefix

std::string encode(const std::string& name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(const std::string& enc) {
  std::string out;
  for (size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] == '%' && i + 2 < enc.size() && hexval(enc[i + 1]) >= 0 && hexval(enc[i + 2]) >= 0) {
      out += static_cast<char>(hexval(enc[i + 1]) << 4 | hexval(enc[i + 2]));
      i += 2;
    } else {
      out += enc[i];
    }
  }
  return out;
}

std::string default_root(Root root) {
  if (root == HKLM) return "/etc/tavop11/registry";
  const char* xdg = plat::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/tavop11/registry";
  const char* home = plat::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.config/tavop11/registry";
  return {};
}

bool overridden() {
  const char* o = plat::secure_getenv("TAVO_REGISTRY_ROOT");
  return o && *o;
}

// Only HKLM's own root belongs to someone else (the administrator). Any other root
// found as a folder of another user, or as a link, is refused for reading and
// writing alike: its owner could feed us values or read what we store.
bool foreign_root(Root root, const std::string& path) {
  if (root == HKLM && !overridden()) return false;
  return !plat::is_own_dir(path) && plat::is_dir(path);
}

// Folder of `key` below the root; false when a level's name is unusable or the
// root is refused.
bool key_folder(Root root, const std::string& key, std::string* out) {
  std::string path = root_path(root);
  if (path.empty() || foreign_root(root, path)) return false;
  size_t pos = 0;
  while (pos <= key.size()) {
    size_t e = key.find_first_of("\\/", pos);
    if (e == std::string::npos) e = key.size();
    std::string part = key.substr(pos, e - pos);
    pos = e + 1;
    if (part.empty()) continue;
    std::string enc = encode(part);
    if (enc.size() > kMaxEncoded) return false;
    path += "/k" + enc;
  }
  *out = path;
  return true;
}

// A value's file name in its key folder; false when the name is too long.
bool value_name(const std::string& name, std::string* out) {
  std::string enc = encode(name);
  if (enc.size() > kMaxEncoded) return false;
  *out = "/v" + enc;
  return true;
}

bool value_file(Root root, const std::string& key, const std::string& name, std::string* out) {
  std::string folder, file;
  if (!value_name(name, &file) || !key_folder(root, key, &folder)) return false;
  *out = folder + file;
  return true;
}

// The root folder, created for HKCU (and for a test root), private to the user.
bool ensure_root(Root root) {
  std::string r = root_path(root);
  if (r.empty()) return false;
  if (plat::is_dir(r)) return !foreign_root(root, r);
  if (root == HKLM && !overridden()) return false;
  return plat::make_dirs(r, 0700) && plat::is_own_dir(r);  // not one another user made meanwhile
}

std::vector<std::string> list_prefixed(Root root, const std::string& key, char prefix) {
  std::vector<std::string> names, out;
  std::string folder;
  if (!key_folder(root, key, &folder) || !plat::list_dir(folder, &names)) return out;
  for (const auto& n : names)
    if (!n.empty() && n[0] == prefix) out.push_back(decode(n.substr(1)));
  return out;
}

// The key's folder, made (with every missing level) when it is not there yet. One
// already there (a folder itself, not a link) is used as it is: key_folder has just
// checked the root, and both checks are made on every call, never kept.
bool ensure_key(Root root, const std::string& key, std::string* folder) {
  if (!key_folder(root, key, folder)) return false;
  return plat::is_real_dir(*folder) || (ensure_root(root) && plat::make_dirs(*folder, 0700));
}

}  // namespace

std::string root_path(Root root) {
  const char* o = plat::secure_getenv("TAVO_REGISTRY_ROOT");
  if (o && *o) return std::string(o) + (root == HKLM ? "/HKLM" : "/HKCU");
  return default_root(root);
}

bool create_key(Root root, const std::string& key) {
  std::string folder;
  return ensure_key(root, key, &folder);
}

bool key_exists(Root root, const std::string& key) {
  std::string folder;
  return key_folder(root, key, &folder) && plat::is_dir(folder);
}

bool delete_tree(Root root, const std::string& key) {
  std::string folder;
  if (!key_folder(root, key, &folder) || folder == root_path(root)) return false;
  if (!plat::is_dir(folder)) return true;
  // Moved aside first, so that readers see the whole key vanish at once.
  std::string doomed = folder.substr(0, folder.rfind('/') + 1) + ".d." + plat::unique_name();
  if (std::rename(folder.c_str(), doomed.c_str()) != 0) return !plat::is_dir(folder);
  return plat::remove_tree(doomed);
}

bool set_value(Root root, const std::string& key, const std::string& name, const Value& v) {
  std::string folder, file;
  if (!value_name(name, &file) || !ensure_key(root, key, &folder)) return false;
  file = folder + file;
  std::string content = "REG1";
  for (int i = 0; i < 4; ++i) content += static_cast<char>((static_cast<uint32_t>(v.type) >> (8 * i)) & 0xFF);
  content += v.data;
  // A value stored as it is given is left alone: a rename over an existing file makes
  // the file system write the new one out at once (a third of a millisecond here),
  // and callers such as the value cache store the same time stamp again and again.
  return plat::file_holds(file, content, 0600) || plat::write_file_atomic(file, content, 0600);
}

bool get_value(Root root, const std::string& key, const std::string& name, Value* out) {
  std::string file, content;
  if (!value_file(root, key, name, &file) || !plat::read_file_nofollow(file, &content)) return false;
  if (content.size() < 8 || content.compare(0, 4, "REG1") != 0) return false;
  uint32_t t = 0;
  for (int i = 0; i < 4; ++i) t |= static_cast<uint32_t>(static_cast<unsigned char>(content[4 + i])) << (8 * i);
  out->type = static_cast<Type>(t);
  out->data = content.substr(8);
  return true;
}

bool delete_value(Root root, const std::string& key, const std::string& name) {
  std::string file;
  return value_file(root, key, name, &file) && plat::remove_file(file);
}

std::vector<std::string> list_values(Root root, const std::string& key) { return list_prefixed(root, key, 'v'); }
std::vector<std::string> list_subkeys(Root root, const std::string& key) { return list_prefixed(root, key, 'k'); }

bool set_string(Root root, const std::string& key, const std::string& name, const std::string& text, Type type) {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  return set_value(root, key, name, Value{type, text});
}

bool get_string(Root root, const std::string& key, const std::string& name, std::string* out, Type* type) {
  Value v;
  if (!get_value(root, key, name, &v) || (v.type != REG_SZ && v.type != REG_EXPAND_SZ)) return false;
  // A writer that stored the terminator too still reads as the text.
  size_t nul = v.data.find('\0');
  *out = nul == std::string::npos ? v.data : v.data.substr(0, nul);
  if (type) *type = v.type;
  return true;
}

bool set_dword(Root root, const std::string& key, const std::string& name, uint32_t v) {
  std::string d;
  for (int i = 0; i < 4; ++i) d += static_cast<char>((v >> (8 * i)) & 0xFF);
  return set_value(root, key, name, Value{REG_DWORD, d});
}

bool get_dword(Root root, const std::string& key, const std::string& name, uint32_t* out) {
  Value v;
  if (!get_value(root, key, name, &v) || v.type != REG_DWORD || v.data.size() != 4) return false;
  uint32_t r = 0;
  for (int i = 0; i < 4; ++i) r |= static_cast<uint32_t>(static_cast<unsigned char>(v.data[i])) << (8 * i);
  *out = r;
  return true;
}

bool set_multi_string(Root root, const std::string& key, const std::string& name,
                      const std::vector<std::string>& texts) {
  std::string d;
  for (const auto& t : texts) {
    if (t.empty() || t.find('\0') != std::string::npos) return false;  // would end the list early
    d += t;
    d += '\0';
  }
  d += '\0';
  return set_value(root, key, name, Value{REG_MULTI_SZ, d});
}

bool get_multi_string(Root root, const std::string& key, const std::string& name, std::vector<std::string>* out) {
  Value v;
  if (!get_value(root, key, name, &v) || v.type != REG_MULTI_SZ) return false;
  out->clear();
  size_t pos = 0;
  while (pos < v.data.size()) {
    size_t e = v.data.find('\0', pos);
    if (e == std::string::npos) e = v.data.size();
    if (e == pos) break;  // the empty text ends the list
    out->push_back(v.data.substr(pos, e - pos));
    pos = e + 1;
  }
  return true;
}

}  // namespace reg
