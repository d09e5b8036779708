// Linux implementation of platform.h.
#include "platform/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plat {

// ---- paths ---------------------------------------------------------------

namespace {

// Resolves links and relative parts. When realpath fails, the path comes back as given, so a
// caller still has a name to show or compare; null gives an empty string.
std::string real(const char* path) {
  char buf[PATH_MAX];
  if (path && ::realpath(path, buf)) return buf;
  return path ? path : "";
}

}  // namespace

std::string module_path_of_address(const void* addr) {
  Dl_info info{};
  if (!addr || !dladdr(addr, &info) || !info.dli_fname || !*info.dli_fname) return {};
  // The main program reports its argv[0]-style name: ask the kernel instead.
  void* self = dlopen(nullptr, RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD loads nothing but still takes a reference, so both handles are closed below. The
  // loader gives one handle per loaded module, so equal handles mean the address lies in the main
  // program.
  void* owner = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  bool is_exe = owner && owner == self;
  if (owner) dlclose(owner);
  if (self) dlclose(self);
  if (is_exe) return exe_path();
  return real(info.dli_fname);
}

std::string this_module_path() {
  // Taken once: a later chdir must not change how a relative load path resolves.
  static const std::string path = module_path_of_address(reinterpret_cast<const void*>(&this_module_path));
  return path;
}

std::string exe_path() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so one byte of the buffer is held back for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return buf;
}

std::string current_dir() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// ---- dynamic libraries ---------------------------------------------------

namespace {
// dlerror forgets its text once it is read, so a copy is kept for each thread and dl_error can
// return it repeatedly.
thread_local std::string g_dl_error;
void keep_dl_error() {
  const char* e = dlerror();
  g_dl_error = e ? e : "";
}
}  // namespace

void* dl_open(const char* path) {
  if (!path || !*path) return nullptr;
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) keep_dl_error();
  return h;
}

void* dl_sym(void* handle, const char* name) {
  if (!handle || !name) return nullptr;
  // Drops any older error, so the text kept after a failed lookup belongs to this one.
  dlerror();
  void* p = dlsym(handle, name);
  if (!p) keep_dl_error();
  return p;
}

void dl_close(void* handle) {
  if (handle) dlclose(handle);
}

void* dl_loaded(const char* path) {
  if (!path || !*path) return nullptr;
  return dlopen(path, RTLD_NOW | RTLD_NOLOAD);
}

std::string dl_error() { return g_dl_error; }

// ---- environment ---------------------------------------------------------

const char* getenv(const char* name) { return ::getenv(name); }
const char* secure_getenv(const char* name) { return ::secure_getenv(name); }

// ---- random --------------------------------------------------------------

namespace {
std::atomic<bool> g_random_fails{false};
}

bool random_bytes(void* buf, size_t n) {
  if (g_random_fails.load()) return false;
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal. The loop carries
    // on from the first unfilled byte, so true means the whole buffer was filled.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void random_force_failure(bool fail) { g_random_fails.store(fail); }

// ---- time, processes, threads ---------------------------------------------

uint64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12000 + 345 = 12345.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Both ids are asked of the kernel once and kept (every log line carries one, and the
// log writer checks the other): a fork's child forgets them in its forking thread,
// the only thread it has. 0 is never a valid id.
namespace {

// Relaxed order is enough because no other data depends on this value, and threads that race on a
// 0 all store the same id.
std::atomic<uint32_t> g_pid{0};
thread_local uint32_t t_tid = 0;

void forget_ids_in_child() {
  g_pid.store(0, std::memory_order_relaxed);
  t_tid = 0;
}

// Each pthread_atfork call would add another handler. The static's initialiser runs once, so
// thread_id and process_id can both come here from several threads and still register one.
void watch_forks() {
  static const bool registered = pthread_atfork(nullptr, nullptr, forget_ids_in_child) == 0;
  (void)registered;
}

}  // namespace

uint32_t thread_id() {
  if (t_tid == 0) {
    watch_forks();
    t_tid = static_cast<uint32_t>(syscall(SYS_gettid));
  }
  return t_tid;
}

uint32_t process_id() {
  uint32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    watch_forks();
    pid = static_cast<uint32_t>(getpid());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

UtcTime utc_now() {
  time_t t = time(nullptr);
  tm u{};
  gmtime_r(&t, &u);
  // tm counts years from 1900 and months from 0.
  return {u.tm_year + 1900, u.tm_mon + 1, u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec};
}

// ---- version data ----------------------------------------------------------

bool os_version(OsVersion* out) {
  utsname u{};
  if (!out || uname(&u) != 0) return false;
  unsigned maj = 0, min = 0, patch = 0;
  // Scanning stops at the first character that does not fit, and parts not reached stay 0: a
  // release of "6.8.0-45-generic" gives 6, 8 and 0.
  std::sscanf(u.release, "%u.%u.%u", &maj, &min, &patch);
  out->major = maj;
  out->minor = min;
  out->build = patch;
  out->platform_id = 0;  // not a Windows platform
  out->csd = std::string(u.sysname) + " " + u.release + " " + u.version;
  return true;
}

int file_version(const std::string& path, uint16_t parts[4]) {
  // Cleared before the first return, so a missing file and a file without version data both leave
  // zeros.
  for (int i = 0; i < 4; ++i) parts[i] = 0;
  if (!file_exists(path)) return 0;
  // Both sides are resolved paths, so a link to this library is recognised as the library itself.
  if (real(path.c_str()) == this_module_path()) {
    parts[0] = TAVO_VERSION_MAJOR;
    parts[1] = TAVO_VERSION_MINOR;
    parts[2] = TAVO_VERSION_PATCH;
    parts[3] = TAVO_VERSION_TWEAK;
  }
  return 1;
}

// Names must match exactly, including case. `out` is left untouched when the result is false.
bool file_version_string(const std::string& path, const std::string& name, std::string* out) {
  if (!file_exists(path) || real(path.c_str()) != this_module_path()) return false;
  if (name == "FileDescription") {
    *out = "Smart-card middleware library";
    return true;
  }
  if (name == "ProductName") {
    *out = "tavop11";
    return true;
  }
  return false;
}

// ---- files -------------------------------------------------------------------

bool is_dir(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_own_dir(const std::string& path) {
  struct stat st{};
  // lstat looks at the link itself, which is not a folder, so a link to an own folder fails here
  // although is_dir accepts it.
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

bool file_exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

bool read_file(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = read_rest(fd, out);
  ::close(fd);
  return ok;
}

namespace {

// is_private_file's rules, on an entry already examined.
bool private_entry(const struct stat& st, std::string* why) {
  if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    *why = "owned by another user";
    return false;
  }
  // Only write permission counts: mode 0644 passes, 0664 fails on the group bit.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    *why = "writable by group or others";
    return false;
  }
  return true;
}

}  // namespace

bool is_private_file(const std::string& path, std::string* why) {
  // stat follows links, so the rules are applied to the file a link leads to.
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    *why = std::string("cannot stat: ") + std::strerror(errno);
    return false;
  }
  return private_entry(st, why);
}

// Opens first and then examines the descriptor with fstat, so the file judged is the file read
// even if the path is replaced in between. Error text is built from errno before close, which
// could change it. `out` is touched only once the checks have passed.
bool read_regular_file(const std::string& path, bool follow, bool private_only, std::string* out, std::string* why) {
  std::string ignored;
  if (!why) why = &ignored;
  // O_NONBLOCK: opening a FIFO waits for a writer otherwise. Regular files ignore it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    *why = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  struct stat st{};
  bool ok = false;
  if (fstat(fd, &st) != 0) {
    *why = std::string("cannot stat: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
  } else if (!private_only || private_entry(st, why)) {
    ok = read_rest(fd, out);
    if (!ok) *why = std::string("cannot read: ") + std::strerror(errno);
  }
  ::close(fd);
  return ok;
}

bool read_settings_file(const std::string& path, bool private_only, std::string* out, std::string* why) {
  if (!read_regular_file(path, true, private_only, out, why)) return false;
  // A file shorter than three bytes compares unequal and is kept whole. The mark is removed once,
  // so a second one right after it stays as content.
  if (out->compare(0, 3, "\xEF\xBB\xBF") == 0) out->erase(0, 3);
  return true;
}

// Tries to open an existing file first, then to create it with O_EXCL, which succeeds only for the
// caller that really made the file; that makes `created` reliable. If another process creates it
// between the two opens, EEXIST leads to a second round that opens that file. After two rounds
// lost to such changes it gives up with kNoFile.
File open_append_private(const std::string& path, bool* created) {
  if (created) *created = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != ENOENT) return kNoFile;
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (created) *created = true;
      return fd;
    }
    if (errno != EEXIST) return kNoFile;  // else another process made it first: open theirs
  }
  return kNoFile;
}

File open_read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  return fd < 0 ? kNoFile : fd;
}

int64_t file_size(File f) {
  struct stat st{};
  if (f < 0 || fstat(f, &st) != 0) return -1;
  return st.st_size;
}

bool file_state(File f, FileState* out) {
  struct stat st{};
  if (f < 0 || fstat(f, &st) != 0) return false;
  out->size = st.st_size;
  out->links = st.st_nlink;
  out->device = st.st_dev;
  out->inode = st.st_ino;
  // Seconds are widened to 64 bits before scaling: 5 s and 7 ns give 5000000007.
  out->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

bool lock_file(File f) {
  for (;;) {
    // A signal can interrupt the wait for another holder; the wait is then started again, and any
    // other error ends it.
    if (flock(f, LOCK_EX) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void unlock_file(File f) {
  if (f >= 0) flock(f, LOCK_UN);
}

// pread takes its own offset and leaves the file position alone, so read_rest on the same handle
// is not disturbed. Reaching the end early gives false, though the start of `buf` may already be
// filled.
bool read_at(File f, int64_t offset, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = pread(f, p, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

// Reads until read returns 0, so the size need not be known beforehand. After an error `out` holds
// whatever was read up to then, so the result must be checked before using it.
bool read_rest(File f, std::string* out) {
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(f, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

// write may take only part of the data, so the loop continues with the remainder. False can
// therefore leave a first part already written.
bool write_all(File f, const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t put = ::write(f, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// Accepts kNoFile, so the result of a failed open can be passed here without a check.
void close_file(File f) {
  if (f >= 0) ::close(f);
}

}  // namespace plat
