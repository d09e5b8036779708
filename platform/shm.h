// Named shared-memory segments (the stand-in for named file mappings).
//
// A segment of name N is the POSIX object "/tavop11-<uid>-N": the user id keeps
// users apart (names are machine-wide), mode 0600 keeps others out, and a segment
// found with another owner, wider access or an unexpected size is refused. The
// segment is mapped once at open; its 32-bit cells are read and written whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

struct ShmSegment {
  void* addr = nullptr;
  size_t size = 0;
};

// Opens or creates segment `name` of exactly `size` bytes (zero-filled when new).
// `name` must be 1..200 bytes without "/" or NUL. `why` tells a refusal's reason.
bool shm_open_segment(const std::string& name, size_t size, ShmSegment* out, std::string* why);
void shm_close_segment(ShmSegment* seg);
// Removes the name (open mappings stay valid). Tests and clean-up.
bool shm_remove(const std::string& name);

// One aligned 32-bit access at byte offset `off` (a multiple of 4 inside the segment).
bool shm_load32(const ShmSegment& seg, size_t off, uint32_t* out);
bool shm_store32(const ShmSegment& seg, size_t off, uint32_t v);

}  // namespace plat
