// Linux implementation of winmsg.h.
#include "platform/winmsg.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fsops.h"
#include "platform/platform.h"

namespace winmsg {
namespace {

// receive() reads into a buffer one byte larger than this, so a name of the full 255 bytes arrives
// whole.
constexpr size_t kMaxName = 255;

// Uses lstat, so a symbolic link is judged as the link it is and refused, even when it points to a
// private folder.
bool private_folder(const std::string& dir, std::string* why) {
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) {
    *why = dir + ": " + std::strerror(errno);
    return false;
  }
  // The mask covers the group and other bits: mode 0700 passes, while 0750 leaves 050 and is
  // refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077)) {
    *why = dir + ": not a private folder of this user";
    return false;
  }
  return true;
}

// The path must leave room for its ending NUL, which is copied too: with Linux's 108-byte sun_path
// the longest accepted path has 107 bytes.
bool fill_addr(const std::string& path, sockaddr_un* a) {
  if (path.size() >= sizeof a->sun_path) return false;
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

uint32_t register_message(const std::string& name) {
  uint32_t h = 2166136261u;  // FNV-1a over the lower-cased name
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    h = (h ^ c) * 16777619u;
  }
  // The remainder is at most 0x3FFF, so the sum ends at 0xFFFF. With only 16384 numbers, two
  // different names can share one.
  return 0xC000u + h % 0x4000u;
}

std::string socket_folder(std::string* why) {
  std::string dummy;
  if (!why) why = &dummy;
  const char* xdg = plat::getenv("XDG_RUNTIME_DIR");
  // A relative or empty XDG_RUNTIME_DIR counts as unset.
  std::string dir = xdg && xdg[0] == '/' ? std::string(xdg) + "/tavop11-msg"
                                         : "/tmp/tavop11-msg-" + std::to_string(geteuid());
  // EEXIST is no failure here, but mkdir leaves an existing folder's owner and mode as they were,
  // so private_folder must still judge it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = dir + ": " + std::strerror(errno);
    return {};
  }
  if (!private_folder(dir, why)) return {};
  return dir;
}

bool broadcast(const std::string& name, int* delivered) {
  if (delivered) *delivered = 0;
  if (name.empty() || name.size() > kMaxName) return false;
  std::string dir = socket_folder();
  if (dir.empty()) return false;
  std::vector<std::string> entries;
  if (!plat::list_dir(dir, &entries)) return false;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  for (const auto& e : entries) {
    // Listener::open() gives its sockets this prefix; other entries are neither sent to nor
    // removed.
    if (e.compare(0, 2, "l.") != 0) continue;
    sockaddr_un a;
    std::string path = dir + "/" + e;
    if (!fill_addr(path, &a)) continue;
    // MSG_DONTWAIT makes a full listener fail at once instead of holding up the rest.
    ssize_t n = ::sendto(fd, name.data(), name.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (n == static_cast<ssize_t>(name.size())) {
      if (delivered) ++*delivered;
    } else if (n < 0 && errno == ECONNREFUSED) {
      ::unlink(path.c_str());  // its listener is gone
    }
  }
  ::close(fd);
  return true;
}

Listener::~Listener() { close(); }

bool Listener::open() {
  close();
  std::string dir = socket_folder();
  if (dir.empty()) return false;
  std::string path = dir + "/l." + plat::unique_name();
  sockaddr_un a;
  if (!fill_addr(path, &a)) return false;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  // The members are set only after bind succeeded, so a failed open() leaves the listener closed
  // and close() has nothing to unlink.
  fd_ = fd;
  path_ = path;
  return true;
}

// Resetting both members makes a second call harmless, which open() and the destructor rely on.
void Listener::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  fd_ = -1;
  path_.clear();
}

bool Listener::receive(std::string* name, int timeout_ms) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  char buf[kMaxName + 1];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  name->assign(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace winmsg
