// Linux implementation of shm.h.
#include "platform/shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plat {
namespace {

bool object_name(const std::string& name, std::string* out) {
  // The length 2 makes the NUL part of the searched set; without it the literal would end after
  // the slash.
  if (name.empty() || name.size() > 200 || name.find_first_of(std::string("/\0", 2)) != std::string::npos)
    return false;
  *out = "/tavop11-" + std::to_string(geteuid()) + "-" + name;
  return true;
}

}  // namespace

// `*out` is cleared first and filled only after every check and the mapping succeed, so a refused
// segment is left as a null address with size 0.
bool shm_open_segment(const std::string& name, size_t size, ShmSegment* out, std::string* why) {
  std::string obj, dummy;
  if (!why) why = &dummy;
  *out = ShmSegment{};
  if (!object_name(name, &obj)) {
    *why = "unusable name";
    return false;
  }
  if (size == 0 || size % 4) {
    *why = "unusable size";
    return false;
  }
  // Without O_EXCL, the first process creates the object and later ones open it by the same call.
  int fd = ::shm_open(obj.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = std::string("shm_open: ") + std::strerror(errno);
    return false;
  }
  struct stat st{};
  bool ok = fstat(fd, &st) == 0;
  // The mask 077 covers all group and other bits: 0600 passes, 0640 does not.
  if (ok && (st.st_uid != geteuid() || (st.st_mode & 077))) {
    *why = "segment belongs to another user or is open to others";
    ok = false;
  }
  // A new segment is empty until its creator sizes it; any process may do that,
  // the size is the same for all.
  if (ok && st.st_size == 0 && ftruncate(fd, static_cast<off_t>(size)) == 0 && fstat(fd, &st) != 0) ok = false;
  // For a segment just sized, `st` was read again above, so the comparison sees the new size and
  // not 0.
  if (ok && static_cast<size_t>(st.st_size) != size) {
    *why = "segment has size " + std::to_string(st.st_size) + ", not " + std::to_string(size);
    ok = false;
  }
  // The mapping stays valid after the descriptor is closed below.
  void* addr = ok ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (ok && addr == MAP_FAILED) *why = std::string("mmap: ") + std::strerror(errno);
  ::close(fd);
  if (addr == MAP_FAILED) return false;
  out->addr = addr;
  out->size = size;
  return true;
}

void shm_close_segment(ShmSegment* seg) {
  // Clearing the struct afterwards makes a second close do nothing.
  if (seg->addr) munmap(seg->addr, seg->size);
  *seg = ShmSegment{};
}

bool shm_remove(const std::string& name) {
  std::string obj;
  return object_name(name, &obj) && ::shm_unlink(obj.c_str()) == 0;
}

bool shm_load32(const ShmSegment& seg, size_t off, uint32_t* out) {
  // In a segment of 16 bytes the last usable offset is 12. The mapping starts on a page boundary,
  // so an offset divisible by 4 is an aligned address, as the atomic access needs.
  if (!seg.addr || off % 4 || off + 4 > seg.size) return false;
  *out = __atomic_load_n(reinterpret_cast<uint32_t*>(static_cast<char*>(seg.addr) + off), __ATOMIC_SEQ_CST);
  return true;
}

bool shm_store32(const ShmSegment& seg, size_t off, uint32_t v) {
  if (!seg.addr || off % 4 || off + 4 > seg.size) return false;
  __atomic_store_n(reinterpret_cast<uint32_t*>(static_cast<char*>(seg.addr) + off), v, __ATOMIC_SEQ_CST);
  return true;
}

}  // namespace plat
