// Linux implementation of fsops.h.
#include "platform/fsops.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/platform.h"

namespace plat {

bool is_real_dir(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A lost race is no failure: if another process creates the folder first, mkdir reports EEXIST and
// is_real_dir decides. make_dirs reads the errno left here, so no call that can change it may be
// added before the return.
bool make_dir(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return true;
  return errno == EEXIST && is_real_dir(path);
}

// The deepest level first: where most of the path is there already, that is one call
// instead of one per level.
bool make_dirs(const std::string& path, unsigned mode) {
  if (make_dir(path, mode)) return true;
  if (errno != ENOENT) return false;  // make_dir's own errno: a missing level above
  // Trailing and doubled slashes are skipped on both sides of the last name. For "a/b/d/e/", end
  // is 6 (the "e"), slash is 5 and parent_end is 4, so the recursion gets "a/b/d"; for "g//h" it
  // gets "g". A single relative name has no slash and ends here, as does an empty path.
  size_t end = path.find_last_not_of('/');
  size_t slash = end == std::string::npos ? std::string::npos : path.rfind('/', end);
  if (slash == std::string::npos) return false;
  size_t parent_end = path.find_last_not_of('/', slash);
  if (parent_end == std::string::npos) return false;  // "/" itself is missing
  return make_dirs(path.substr(0, parent_end + 1), mode) && make_dir(path, mode);
}

namespace {
// Callback for nftw: a non-zero result stops the walk. An entry that has vanished in the meantime
// (ENOENT) counts as removed, so a parallel removal does not stop it.
int remove_entry(const char* p, const struct stat*, int flag, struct FTW*) {
  int r = (flag == FTW_DP || flag == FTW_D) ? ::rmdir(p) : ::unlink(p);
  return r != 0 && errno != ENOENT ? -1 : 0;
}
}  // namespace

bool remove_tree(const std::string& path) {
  if (path.empty()) return false;
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  // FTW_DEPTH reports a folder after its contents, which rmdir needs because it only takes empty
  // folders. FTW_PHYS reports links instead of following them, and FTW_MOUNT keeps the walk on one
  // file system. The result is ignored because the lstat below decides.
  nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool remove_file(const std::string& path) { return !path.empty() && ::unlink(path.c_str()) == 0; }

bool write_file_atomic(const std::string& path, const std::string& data, unsigned mode) {
  size_t slash = path.rfind('/');
  // The temporary file goes into the target's own folder because rename cannot cross file systems.
  // "/x/y" gives "/x/.t.<unique>"; a bare name gives a file in the current folder.
  std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".t." + unique_name();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return false;
  bool ok = write_all(fd, data.data(), data.size());
  // close runs even after a failed write, and its own error counts too, since some write errors
  // only show up there.
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

bool read_file_nofollow(const std::string& path, std::string* out) {
  return read_regular_file(path, false, false, out);
}

bool file_holds(const std::string& path, const std::string& data, unsigned mode) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The checks then use the
  // descriptor, so they describe the very file that is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  std::string have;
  // The order matters: type, owner, mode and size are compared first, so a file that differs there
  // is never read.
  bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              (st.st_mode & 07777) == static_cast<mode_t>(mode) && static_cast<uint64_t>(st.st_size) == data.size() &&
              read_rest(fd, &have) && have == data;
  ::close(fd);
  return same;
}

bool file_mtime(const std::string& path, int64_t* seconds) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return false;
  *seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  return true;
}

bool list_dir(const std::string& path, std::vector<std::string>* names) {
  // Cleared before the open, so a failure leaves an empty list and not the caller's old entries.
  names->clear();
  DIR* d = opendir(path.c_str());
  if (!d) return false;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(n);
  }
  closedir(d);
  return true;
}

// "/a/./b/../c//" becomes "/a/c". A ".." at the root is dropped, and an empty path gives the
// current folder. As no link is looked up, "b/.." vanishes even where b is a link to somewhere
// else.
std::string full_path(const std::string& path) {
  std::string in = !path.empty() && path[0] == '/' ? path : current_dir() + "/" + path;
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= in.size()) {
    size_t e = in.find('/', pos);
    if (e == std::string::npos) e = in.size();
    std::string p = in.substr(pos, e - pos);
    pos = e + 1;
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string unique_name() {
  static std::atomic<uint32_t> counter{0};
  uint32_t r = 0;
  random_bytes(&r, sizeof r);
  char buf[64];
  // The counter separates calls within a thread, the ids separate threads and processes, and the
  // random part covers ids that are reused later. Three numbers of up to 10 digits, three dots and
  // 8 hex digits make 41 characters at most, which fits buf.
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%08x", process_id(), thread_id(), counter.fetch_add(1), r);
  return buf;
}

int64_t now_seconds() { return static_cast<int64_t>(::time(nullptr)); }

void sleep_ms(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the remaining time back into ts, so a signal only interrupts the wait and the
  // loop sleeps the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace plat
