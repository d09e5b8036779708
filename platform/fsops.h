// File-system operations the host services need beyond platform.h: folder trees,
// whole-file replacement by rename, modification times. Nothing here follows a
// symbolic link at the last component, and tree removal never follows one at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// A folder itself (a link to one does not count).
bool is_real_dir(const std::string& path);
// One folder level; true when it exists as a folder afterwards (a link does not count).
bool make_dir(const std::string& path, unsigned mode = 0700);
// Every missing level of `path`, each with `mode`; true when the whole path is a folder.
bool make_dirs(const std::string& path, unsigned mode = 0700);
// Removes `path` and, for a folder, everything below it. Links are removed, never
// followed. True when nothing is left at `path`.
bool remove_tree(const std::string& path);
bool remove_file(const std::string& path);  // true when a file was removed
// Replaces `path` whole: writes a temporary file beside it (mode `mode`) and renames.
bool write_file_atomic(const std::string& path, const std::string& data, unsigned mode = 0600);
// True when `path` is already what write_file_atomic(path, data, mode) would leave: a
// regular file (not a link) of this user with exactly the permission bits `mode`,
// holding `data`.
bool file_holds(const std::string& path, const std::string& data, unsigned mode = 0600);
// Reads a regular file, not through a link at the last component.
bool read_file_nofollow(const std::string& path, std::string* out);
// Modification time (seconds since 1970) of the entry itself.
bool file_mtime(const std::string& path, int64_t* seconds);
// Entry names of a folder, without "." and "..".
bool list_dir(const std::string& path, std::vector<std::string>* names);
// `path` made absolute against the current folder, "." and ".." resolved textually.
std::string full_path(const std::string& path);
// A text no other caller in any process receives: for temporary names.
std::string unique_name();
// Seconds since 1970.
int64_t now_seconds();
void sleep_ms(uint32_t ms);

}  // namespace plat
