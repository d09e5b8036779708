// Operating-system services used by the rest of the library. Nothing outside
// platform/ calls POSIX or Linux directly: everything OS-specific is here, so a
// Windows build needs only another implementation of this header.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// ---- paths ---------------------------------------------------------------

// Full path of the loaded module (shared library or executable) that contains
// `addr`; empty when none does.
std::string module_path_of_address(const void* addr);
// Full path of this library (the module holding the platform layer).
std::string this_module_path();
// Full path of the host program.
std::string exe_path();
// Current working folder.
std::string current_dir();

// ---- dynamic libraries ---------------------------------------------------

void* dl_open(const char* path);             // nullptr on failure (see dl_error)
void* dl_sym(void* handle, const char* name);
void dl_close(void* handle);
// A handle to `path` when it is already loaded, else nullptr. The handle holds
// a reference: release it with dl_close.
void* dl_loaded(const char* path);
std::string dl_error();                      // text of the last failure

// ---- environment ---------------------------------------------------------

// nullptr when unset.
const char* getenv(const char* name);
// As getenv, but nullptr in set-user-id or otherwise privileged processes: for
// variables that name code or key material.
const char* secure_getenv(const char* name);

// ---- random --------------------------------------------------------------

// Fills `buf` from the kernel's cryptographic generator; false on failure.
bool random_bytes(void* buf, size_t n);
// Test hook: while set, random_bytes fails.
void random_force_failure(bool fail);

// ---- time, processes, threads ---------------------------------------------

uint64_t monotonic_ms();       // milliseconds from an arbitrary fixed start
uint32_t thread_id();          // kernel thread id of the caller
uint32_t process_id();

struct UtcTime {
  int year, month, day, hour, minute, second;  // month 1-12
};
UtcTime utc_now();

// A recursive mutex usable from static storage before any constructor runs.
// Constant-initialised, so a static one is ready before any code of the
// library runs and two threads can never race to create it.
class RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_ = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

class RecursiveLock {
 public:
  explicit RecursiveLock(RecursiveMutex& m) : m_(m) { m_.lock(); }
  ~RecursiveLock() { m_.unlock(); }
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

 private:
  RecursiveMutex& m_;
};

// ---- version data ----------------------------------------------------------

struct OsVersion {
  uint32_t major, minor, build, platform_id;
  std::string csd;  // free text: kernel name, release and version
};
bool os_version(OsVersion* out);

// File version of `path` as four 16-bit parts. Returns 0 when the file does not
// exist (parts 0), else 1; parts are 0 when the file carries no version data.
// Only this library carries version data (the build's version).
int file_version(const std::string& path, uint16_t parts[4]);
// A version string value ("FileDescription", "ProductName"); false when absent.
bool file_version_string(const std::string& path, const std::string& name, std::string* out);

// ---- files -------------------------------------------------------------------

bool is_dir(const std::string& path);
// True when `path` is a folder owned by the current user (not followed through a link).
bool is_own_dir(const std::string& path);
bool file_exists(const std::string& path);

// Reads a whole file; false when it cannot be read.
bool read_file(const std::string& path, std::string* out);

// A file that may hold secrets: a regular file owned by root or by the current
// user and writable by nobody else. `why` says what is wrong when false.
bool is_private_file(const std::string& path, std::string* why);

// Reads a regular file whole. Opened without waiting: a FIFO, device or folder in
// its place is refused, never blocked on. `follow` false refuses a link at the last
// component; `private_only` adds is_private_file's rules, checked on the file as
// opened. `why` (optional) says what is wrong when false.
bool read_regular_file(const std::string& path, bool follow, bool private_only, std::string* out,
                       std::string* why = nullptr);
// The one reader of settings files (".conf", ".keys", ".interop.plugin"):
// read_regular_file, then a UTF-8 byte-order mark at the start is dropped (editors
// write one, and it would hide the first setting).
bool read_settings_file(const std::string& path, bool private_only, std::string* out,
                        std::string* why = nullptr);

// Handle of an open file; -1 is none.
using File = int;
constexpr File kNoFile = -1;

// Opens for appending, creating it with mode 0600; never follows a link at the
// last component. `created` tells whether the file is new.
File open_append_private(const std::string& path, bool* created);
// Opens an existing file for reading, not through a link.
File open_read(const std::string& path);
// Size of an open file, -1 on error.
int64_t file_size(File f);
// Size, link count and identity of an open file from one query; links 0: the file
// was removed (or replaced) since it was opened. False on error.
struct FileState {
  int64_t size = -1;
  uint64_t links = 0;
  uint64_t device = 0, inode = 0;  // with size and mtime_ns: the same file, unchanged
  int64_t mtime_ns = 0;
};
bool file_state(File f, FileState* out);
// Exclusive advisory lock on the whole file, held by this opening of it (another
// opening, in this process or another, waits); released by unlock_file or closing.
bool lock_file(File f);
void unlock_file(File f);
// Reads exactly `n` bytes at `offset`; false on a short read.
bool read_at(File f, int64_t offset, void* buf, size_t n);
// Reads from the current position to the end into `out` (replaced); false on an error.
bool read_rest(File f, std::string* out);
bool write_all(File f, const void* buf, size_t n);
void close_file(File f);

}  // namespace plat
