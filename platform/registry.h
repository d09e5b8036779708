// The registry stand-in: a file-backed tree of keys and typed values.
//
// Roots: HKCU is $XDG_CONFIG_HOME/tavop11/registry (else ~/.config/tavop11/registry),
// HKLM is /etc/tavop11/registry. TAVO_REGISTRY_ROOT=<dir> moves both, to <dir>/HKCU
// and <dir>/HKLM (tests). A root other than HKLM's /etc one must be the user's own
// folder (not a link): one owned by another user is never read or written. A key is a folder, a value one file; key and value names
// compare without regard to ASCII case. Key paths use "\" between levels ("/" too).
// Every value is written whole through a temporary file and a rename, so a reader
// (in any process) sees the old value or the new one, never a mixture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace reg {

enum Root { HKCU, HKLM };

// Value types, numbered as the Windows registry numbers them.
enum Type : uint32_t {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_MULTI_SZ = 7,
};

struct Value {
  Type type = REG_NONE;
  // REG_SZ/REG_EXPAND_SZ: the text (no terminator); REG_DWORD: 4 bytes little-endian;
  // REG_MULTI_SZ: each text followed by a NUL, then one more NUL; REG_BINARY: the bytes.
  std::string data;
};

// Folder holding the root's keys.
std::string root_path(Root root);

// Creates the key (and every missing level). HKLM's root folder is never created
// here: it belongs to the administrator.
bool create_key(Root root, const std::string& key);
bool key_exists(Root root, const std::string& key);
// Deletes the key with all its subkeys and values; true when it is gone afterwards.
bool delete_tree(Root root, const std::string& key);

// Writes a value, creating the key as needed.
bool set_value(Root root, const std::string& key, const std::string& name, const Value& v);
bool get_value(Root root, const std::string& key, const std::string& name, Value* out);
// True when the value existed and is gone.
bool delete_value(Root root, const std::string& key, const std::string& name);

// Names (lower-cased) of the key's values and subkeys.
std::vector<std::string> list_values(Root root, const std::string& key);
std::vector<std::string> list_subkeys(Root root, const std::string& key);

// Typed helpers.
bool set_string(Root root, const std::string& key, const std::string& name, const std::string& text,
                Type type = REG_SZ);
// REG_SZ or REG_EXPAND_SZ only; `type` (optional) tells which.
bool get_string(Root root, const std::string& key, const std::string& name, std::string* out,
                Type* type = nullptr);
bool set_dword(Root root, const std::string& key, const std::string& name, uint32_t v);
bool get_dword(Root root, const std::string& key, const std::string& name, uint32_t* out);
bool set_multi_string(Root root, const std::string& key, const std::string& name,
                      const std::vector<std::string>& texts);
bool get_multi_string(Root root, const std::string& key, const std::string& name, std::vector<std::string>* out);

}  // namespace reg
