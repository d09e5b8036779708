// Embedded script chunks: container scan, one-shot zlib, chunk loading.
#include "runtime/chunks.h"

#include <lua.hpp>
#include <sodium.h>
#include <zlib.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/byteorder.h"
#include "platform/platform.h"
#include "runtime/log.h"

namespace {

// The stored base text; the part number replaces its last character at run time.
const char kMarkerBase[] = "96169CE9-6B02-4d82-8BAE-738650CFF600";
static_assert(sizeof(kMarkerBase) == kChunkMarkerSize + 1);

constexpr size_t kTagSize = 4;
constexpr int kMaxGrowth = 9;  // unpack buffers of 2, 4 ... 512 times the stored size

thread_local int g_last_tries = 0;

const char* zmsg(const z_stream& s) { return s.msg ? s.msg : "<null>"; }

bool has_tag(const char* p, size_t n) { return n >= kTagSize + 1 && memcmp(p, "ZLIB", kTagSize) == 0; }

// zlib counts in uInt; feed larger buffers in slices.
void refill(z_stream& s, const uint8_t*& in, size_t& in_left, uint8_t*& out, size_t& out_left) {
  if (s.avail_in == 0 && in_left > 0) {
    s.next_in = const_cast<Bytef*>(in);
    s.avail_in = static_cast<uInt>(in_left > UINT_MAX ? UINT_MAX : in_left);
    in += s.avail_in;
    in_left -= s.avail_in;
  }
  if (s.avail_out == 0 && out_left > 0) {
    s.next_out = out;
    s.avail_out = static_cast<uInt>(out_left > UINT_MAX ? UINT_MAX : out_left);
    out += s.avail_out;
    out_left -= s.avail_out;
  }
}

int do_inflate(const uint8_t* in, size_t inlen, uint8_t* out, size_t* outlen, const void* dict,
               size_t dictlen) {
  z_stream s{};
  int rc = inflateInit(&s);
  if (rc != Z_OK) {
    log_printf("*Init error: %s (%d)", zmsg(s), rc);
    return rc;
  }
  size_t in_left = inlen, out_left = *outlen;
  for (;;) {
    refill(s, in, in_left, out, out_left);
    rc = inflate(&s, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_NEED_DICT) {
      if (dict == nullptr) {
        log_printf("inflateSetDictionary error: %s (%x)", zmsg(s), rc);
        break;
      }
      rc = inflateSetDictionary(&s, static_cast<const Bytef*>(dict), static_cast<uInt>(dictlen));
      if (rc != Z_OK) {
        log_printf("inflateSetDictionary error: %s (%x)", zmsg(s), rc);
        break;
      }
      continue;
    }
    if (rc == Z_BUF_ERROR) {
      refill(s, in, in_left, out, out_left);
      if (s.avail_out == 0) break;  // output full: the caller may grow it
      if (s.avail_in > 0) continue;
      // Input used up before the stream's end: a bigger buffer would not help.
      rc = Z_DATA_ERROR;
      log_printf("inflate error: %s (%d)", "truncated stream", rc);
      break;
    }
    log_printf("inflate error: %s (%d)", zmsg(s), rc);
    break;
  }
  const size_t total_out = static_cast<size_t>(*outlen - out_left - s.avail_out);
  int end = inflateEnd(&s);
  if (rc != Z_STREAM_END) return rc;
  if (end != Z_OK) {
    log_printf("*End error: %s (%d)", zmsg(s), end);
    return end;
  }
  *outlen = total_out;
  return Z_OK;
}

int do_deflate(const uint8_t* in, size_t inlen, uint8_t* out, size_t* outlen, const void* dict,
               size_t dictlen) {
  z_stream s{};
  int rc = deflateInit(&s, 9);
  if (rc != Z_OK) {
    log_printf("*Init error: %s (%d)", zmsg(s), rc);
    return rc;
  }
  if (dict != nullptr) {
    rc = deflateSetDictionary(&s, static_cast<const Bytef*>(dict), static_cast<uInt>(dictlen));
    if (rc != Z_OK) {
      log_printf("deflateSetDictionary error: %s (%d)", zmsg(s), rc);
      deflateEnd(&s);
      return rc;
    }
  }
  size_t in_left = inlen, out_left = *outlen;
  do {
    refill(s, in, in_left, out, out_left);
    rc = deflate(&s, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
  } while (rc == Z_OK && (s.avail_out > 0 || out_left > 0));
  const size_t total_out = static_cast<size_t>(*outlen - out_left - s.avail_out);
  if (rc != Z_STREAM_END) {
    log_printf("deflate should report Z_STREAM_END");
    deflateEnd(&s);
    return rc == Z_OK ? Z_BUF_ERROR : rc;
  }
  int end = deflateEnd(&s);
  if (end != Z_OK) {
    log_printf("*End error: %s (%d)", zmsg(s), end);
    return end;
  }
  *outlen = total_out;
  return Z_OK;
}

// An unpack buffer: zeroed before it is freed.
struct WipedBuffer {
  uint8_t* p = nullptr;
  size_t n = 0;
  WipedBuffer() = default;
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { reset(); }
  bool allocate(size_t size) {
    reset();
    p = new (std::nothrow) uint8_t[size];
    n = p ? size : 0;
    return p != nullptr;
  }
  void reset() {
    if (p != nullptr) {
      sodium_memzero(p, n);
      delete[] p;
    }
    p = nullptr;
    n = 0;
  }
};

// The bytes of the module file: an image already in memory, or the file itself,
// read in blocks so that no copy of the whole file is made.
class ImageSource {
 public:
  ImageSource(const uint8_t* image, size_t size) : image_(image), size_(size) {}
  explicit ImageSource(const std::string& path) {
    file_ = plat::open_read(path);
    if (file_ != plat::kNoFile && plat::file_state(file_, &state_) && state_.size > 0)
      size_ = static_cast<size_t>(state_.size);
  }
  ImageSource(const ImageSource&) = delete;
  ImageSource& operator=(const ImageSource&) = delete;
  ~ImageSource() {
    if (file_ != plat::kNoFile) plat::close_file(file_);
  }
  size_t size() const { return size_; }
  // Bytes [at, at + n) (within the file); null on a read error. Valid until the next call.
  const uint8_t* get(size_t at, size_t n) {
    if (image_ != nullptr) return image_ + at;
    if (file_ == plat::kNoFile) return nullptr;
    if (buf_.size() < n) buf_.resize(n);
    if (n > 0 && !plat::read_at(file_, static_cast<int64_t>(at), buf_.data(), n)) return nullptr;
    return reinterpret_cast<const uint8_t*>(buf_.data());
  }
  // Bytes [at, at + n) of an image in memory; null for a file.
  const uint8_t* view(size_t at) const { return image_ ? image_ + at : nullptr; }
  // Bytes [at, at + n) of the file into `out`; safe beside the other calls, from any thread.
  bool read_into(size_t at, size_t n, uint8_t* out) const {
    if (image_ != nullptr) {
      memcpy(out, image_ + at, n);
      return true;
    }
    return file_ != plat::kNoFile && (n == 0 || plat::read_at(file_, static_cast<int64_t>(at), out, n));
  }
  bool in_memory() const { return image_ != nullptr; }
  // The file's identity (size, device, inode, modification time); none for an image.
  const plat::FileState* identity() const { return size_ > 0 && !image_ ? &state_ : nullptr; }

 private:
  const uint8_t* image_ = nullptr;
  plat::File file_ = plat::kNoFile;
  plat::FileState state_;
  size_t size_ = 0;
  std::string buf_;
};

// Finds the part markers: positions p = 0, 1, ... while p + 36 < file size, the first
// part-2 marker and the last part-1 marker before it; stops when both are known.
// Candidates are found with memchr on the first byte: as fast here as a Horspool
// search, whose skips stay short because the marker's letters are common in the file.
// Sightings are kept in order, to be logged once the scan is done.
struct PartScan {
  char m1[kChunkMarkerSize], m2[kChunkMarkerSize];
  size_t part1 = 0, part2 = 0;  // offsets just after the marker; 0 = not found
  struct Sighting {
    int part;
    size_t at;
  };
  std::vector<Sighting> seen;

  PartScan() {
    chunk_part_marker(1, m1);
    chunk_part_marker(2, m2);
  }
  bool done() const { return part1 != 0 && part2 != 0; }

  // Examines the positions of the window [w, w + len) at file offset `base` that are
  // below `limit`; returns how many leading positions were examined (the window's
  // tail from there on is needed again at the start of the next window).
  size_t scan(const uint8_t* w, size_t len, size_t base, size_t limit) {
    constexpr size_t kShared = kChunkMarkerSize - 1;
    if (len < kChunkMarkerSize || base >= limit) return 0;
    size_t stop = len - kShared;  // positions p < stop have all 36 bytes in the window
    if (limit - base < stop) stop = limit - base;
    const uint8_t* const last = w + stop;  // a marker must start before stop
    for (const uint8_t* p = w; p < last && !done(); ++p) {
      p = static_cast<const uint8_t*>(memchr(p, m1[0], static_cast<size_t>(last - p)));
      if (p == nullptr) break;
      if (memcmp(p, m1, kShared) != 0) continue;
      const size_t at = base + static_cast<size_t>(p - w) + kChunkMarkerSize;
      if (p[kShared] == static_cast<uint8_t>(m1[kShared])) {
        part1 = at;
        seen.push_back({1, at});
      } else if (p[kShared] == static_cast<uint8_t>(m2[kShared])) {
        part2 = at;
        seen.push_back({2, at});
      }
    }
    return stop;
  }

  void run(ImageSource& src) {
    const size_t size = src.size();
    const size_t limit = size > kChunkMarkerSize ? size - kChunkMarkerSize : 0;
    if (src.in_memory()) {
      scan(src.get(0, size), size, 0, limit);
      return;
    }
    constexpr size_t kBlock = size_t{1} << 16;
    size_t base = 0;
    while (base < limit && !done()) {
      const size_t n = size - base < kBlock ? size - base : kBlock;
      const uint8_t* w = src.get(base, n);
      if (w == nullptr) {  // unreadable: as if the file had no parts
        part1 = part2 = 0;
        seen.clear();
        return;
      }
      const size_t examined = scan(w, n, base, limit);
      if (examined == 0) break;
      base += examined;
    }
  }

  void log_sightings() const {
    for (const Sighting& s : seen) {
      if (s.part == 1)
        log_printf("luaL_loadbufferEx(): found u-embedded part 1: %d", static_cast<int>(s.at));
      else
        log_printf("luaL_loadbufferEx(): found u-embedded part 2: %d", static_cast<int>(s.at));
    }
  }
};

// Where the parts of the module file last loaded from are (the scan's sightings,
// logged again as the scan logs them), so that the next state built from the same
// unchanged file does not scan it again.
struct FileMemo {
  bool valid = false;
  plat::FileState id;
  PartScan scan;
};
std::mutex g_memo_lock;
FileMemo g_memo;

bool same_file(const plat::FileState& a, const plat::FileState& b) {
  return a.size == b.size && a.device == b.device && a.inode == b.inode && a.mtime_ns == b.mtime_ns;
}

// A file rewritten within one tick of its clock can keep size and time: the markers
// must still stand where the memo says.
bool markers_in_place(ImageSource& src, const PartScan& scan) {
  for (int part : {1, 2}) {
    const size_t at = part == 1 ? scan.part1 : scan.part2;
    if (at == 0) continue;
    const uint8_t* m = at >= kChunkMarkerSize ? src.get(at - kChunkMarkerSize, kChunkMarkerSize) : nullptr;
    if (!m || memcmp(m, part == 1 ? scan.m1 : scan.m2, kChunkMarkerSize) != 0) return false;
  }
  return true;
}

// The scan of `src`, from the memo when the file is the one scanned before.
void scan_parts(ImageSource& src, PartScan* scan) {
  const plat::FileState* id = src.identity();
  if (id) {
    std::lock_guard<std::mutex> g(g_memo_lock);
    if (g_memo.valid && same_file(g_memo.id, *id) && markers_in_place(src, g_memo.scan)) {
      *scan = g_memo.scan;
      return;
    }
  }
  scan->run(src);
  if (id) {
    std::lock_guard<std::mutex> g(g_memo_lock);
    g_memo.valid = true;
    g_memo.id = *id;
    g_memo.scan = *scan;
  }
}

int load_chunk(lua_State* L, const char* bytes, size_t size, const char* name);

// No script runs while a chunk loads: the collector's steps there would only trace
// the prototypes being built, which the collection after the loads traces once.
int load_uncollected(lua_State* L, const char* p, size_t n, const char* name) {
  lua_gc(L, LUA_GCSTOP, 0);
  const int rc = luaL_loadbuffer(L, p, n, name);
  lua_gc(L, LUA_GCRESTART, 0);
  return rc;
}

// The length field of the part starting at `at`: false when it lies past the end of
// the file; *n is the length, *ok whether a part of that length fits (at least the tag
// and one byte of stream, ending inside the file).
bool part_length(ImageSource& src, size_t at, uint32_t* n, bool* ok) {
  const size_t image_size = src.size();
  const uint8_t* field = at + 4 > image_size ? nullptr : src.get(at, 4);
  if (!field) return false;
  *n = load_be32(field);
  *ok = *n > kTagSize && *n < 0x80000000u && *n <= image_size - at - 4;
  return true;
}

// The record after part 2 (see chunks.h); sizes of 0 where there is none.
struct UnpackedSizes {
  uint32_t size[2] = {0, 0};
  uint32_t adler[2] = {0, 0};
};

UnpackedSizes recorded_sizes(ImageSource& src, size_t part2) {
  UnpackedSizes r;
  uint32_t n = 0;
  bool ok = false;
  if (part2 == 0 || !part_length(src, part2, &n, &ok) || !ok) return r;
  const size_t at = part2 + 4 + n;
  if (src.size() - at < kUnpackedSizesRecord) return r;
  const uint8_t* p = src.get(at, kUnpackedSizesRecord);
  if (!p || memcmp(p, kUnpackedSizesTag, kUnpackedSizesTagSize) != 0) return r;
  p += kUnpackedSizesTagSize;
  for (int i = 0; i < 2; ++i, p += 8) {
    r.size[i] = load_be32(p);
    r.adler[i] = load_be32(p + 4);
  }
  return r;
}

// One tagged part whose unpacked size the container records, unpacked in a thread of
// its own while the engine's undump reads what is ready (`read`): loading a part
// overlaps its unpacking. The unpacked bytes pass through a small ring of blocks that
// the engine gives back as it reads on, so the part is never held whole; a file's
// stream is read in blocks too. Nothing is logged here: a part that does not unpack so
// (no memory, a stream that is not what the record says) is loaded again by the
// loader's own unpacking, which reports it.
class PartUnpack {
 public:
  // The stream is the n bytes at `at` of `src` (the tag left out), which outlives this.
  PartUnpack(const ImageSource& src, size_t at, size_t n, size_t size) : src_(src), at_(at), n_(n), size_(size) {}
  PartUnpack(const PartUnpack&) = delete;
  PartUnpack& operator=(const PartUnpack&) = delete;
  ~PartUnpack() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  // Unpacks in a new thread, or here when none can be made.
  void start() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception&) {
      inline_ = true;  // the ring cannot wait for a reader that runs only afterwards
      run();
    }
  }

  // lua_Reader: the next unpacked block, waiting for it (the block given before goes
  // back to the ring); none once the part is all given or its unpacking failed.
  static const char* read(lua_State*, void* ud, size_t* n) {
    auto* u = static_cast<PartUnpack*>(ud);
    std::unique_lock<std::mutex> lock(u->m_);
    if (u->holding_) {
      u->holding_ = false;
      ++u->taken_;
      u->cv_.notify_all();
    }
    u->cv_.wait(lock, [u] { return u->filled_ > u->taken_ || u->state_ != kRunning; });
    if (u->state_ == kFailed || u->filled_ == u->taken_) {
      *n = 0;
      return nullptr;
    }
    const size_t slot = u->taken_ % u->slots_;
    u->holding_ = true;
    *n = u->len_[slot];
    return reinterpret_cast<const char*>(u->ring_.p) + slot * kStep;
  }

  // Waits for the end of the unpacking, which goes on without the engine when it read
  // less: true when the part unpacked to the recorded size.
  bool finish() {
    {
      std::lock_guard<std::mutex> lock(m_);
      done_reading_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return state_ == kDone;
  }

 private:
  enum State { kRunning, kDone, kFailed };
  static constexpr size_t kStep = size_t{64} << 10;  // one block of the ring
  static constexpr size_t kRing = 4;                 // blocks in the ring

  void run() {
    const State end = unpack();
    std::lock_guard<std::mutex> lock(m_);
    state_ = end;
    cv_.notify_all();
  }

  // Gives inflate its next input: the image's bytes, or the file's next block.
  bool refill(z_stream* s, size_t* read) {
    if (s->avail_in > 0 || *read == n_) return true;
    const size_t k = n_ - *read < kStep ? n_ - *read : kStep;
    if (const uint8_t* in = src_.view(at_)) {
      s->next_in = const_cast<Bytef*>(in + *read);
    } else {
      if (!src_.read_into(at_ + *read, k, packed_.p)) return false;
      s->next_in = packed_.p;
    }
    s->avail_in = static_cast<uInt>(k);
    *read += k;
    return true;
  }

  State unpack() {
    slots_ = inline_ ? (size_ + kStep - 1) / kStep : kRing;
    if (slots_ == 0) slots_ = 1;
    try {
      len_.assign(slots_, 0);
    } catch (const std::bad_alloc&) {
      return kFailed;
    }
    if (!ring_.allocate(slots_ * kStep) || (!src_.in_memory() && !packed_.allocate(kStep))) return kFailed;
    z_stream s{};
    if (inflateInit(&s) != Z_OK) return kFailed;
    size_t read = 0, done = 0;
    int rc = Z_OK;
    for (size_t k = 0; rc == Z_OK && done < size_; ++k) {
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this, k] { return k - taken_ < slots_ || done_reading_ || stop_; });
        if (stop_) break;
      }
      const size_t slot = k % slots_;
      uint8_t* block = ring_.p + slot * kStep;
      const size_t want = size_ - done < kStep ? size_ - done : kStep;
      s.next_out = block;
      s.avail_out = static_cast<uInt>(want);
      while (rc == Z_OK && s.avail_out > 0) {
        if (!refill(&s, &read)) {
          rc = Z_ERRNO;
          break;
        }
        rc = inflate(&s, Z_NO_FLUSH);
      }
      const size_t got = want - s.avail_out;
      done += got;
      std::lock_guard<std::mutex> lock(m_);
      len_[slot] = got;
      filled_ = k + 1;
      cv_.notify_all();
    }
    if (rc == Z_OK && done == size_) {  // all recorded bytes are out: the stream must end here (its check included)
      Bytef extra;
      s.next_out = &extra;
      s.avail_out = 1;
      do {
        if (!refill(&s, &read)) {
          rc = Z_ERRNO;
          break;
        }
        rc = inflate(&s, Z_NO_FLUSH);
      } while (rc == Z_OK && s.avail_out == 1 && (s.avail_in > 0 || read < n_));
      if (s.avail_out == 0) rc = Z_BUF_ERROR;  // more bytes than recorded
    }
    inflateEnd(&s);
    return rc == Z_STREAM_END && done == size_ ? kDone : kFailed;
  }

  const ImageSource& src_;
  const size_t at_, n_;  // the stream's place and length
  const size_t size_;
  bool inline_ = false;
  size_t slots_ = kRing;
  WipedBuffer packed_;  // a block of a file's stream
  WipedBuffer ring_;
  std::vector<size_t> len_;  // bytes in each block (guarded by m_, like what follows)
  std::mutex m_;
  std::condition_variable cv_;
  size_t filled_ = 0;  // blocks unpacked so far
  size_t taken_ = 0;   // blocks the engine gave back
  bool holding_ = false;
  bool done_reading_ = false;
  bool stop_ = false;
  State state_ = kRunning;
  std::thread thread_;
};

// The unpacking of the part at `at` (index 0 or 1 of the record), or none when its
// length is bad, it is untagged, or the record does not describe its stream.
std::unique_ptr<PartUnpack> unpack_recorded(ImageSource& src, size_t at, const UnpackedSizes& rec, int i) {
  uint32_t n = 0;
  bool ok = false;
  if (rec.size[i] == 0 || !part_length(src, at, &n, &ok) || !ok) return nullptr;
  // Beyond the largest buffer the loader's rule allows, the part must fail as it would.
  if (rec.size[i] > size_t{n} << kMaxGrowth) return nullptr;
  const uint8_t* tag = src.get(at + 4, kTagSize);
  if (tag == nullptr || memcmp(tag, "ZLIB", kTagSize) != 0) return nullptr;
  const uint8_t* trailer = src.get(at + n, 4);  // the stream's Adler-32
  if (trailer == nullptr || load_be32(trailer) != rec.adler[i]) return nullptr;
  return std::make_unique<PartUnpack>(src, at + 4 + kTagSize, n - kTagSize, rec.size[i]);
}

// Loads the part whose length field starts at `at`, from `unpacked` when it has it.
int load_part(lua_State* L, int part, ImageSource& src, size_t at, PartUnpack* unpacked) {
  uint32_t n = 0;
  bool ok = false;
  if (!part_length(src, at, &n, &ok)) {
    lua_pushfstring(L, "embedded part %d: length field past the end of the file", part);
    return kChunkBadStream;
  }
  log_printf("luaL_loadbufferEx(): loading part %d, len=%d", part, static_cast<int>(n));
  const char* name = part == 1 ? "EMBEDDED PART 1" : "EMBEDDED PART 2";
  int rc = -1;
  if (ok && unpacked) {
    g_last_tries = 1;
    lua_gc(L, LUA_GCSTOP, 0);
    rc = lua_load(L, PartUnpack::read, unpacked, name);
    lua_gc(L, LUA_GCRESTART, 0);
    if (!unpacked->finish()) {  // what the engine read was not the part: load it as the loader does
      lua_pop(L, 1);
      rc = -1;
    }
  }
  const uint8_t* bytes = nullptr;
  if (rc == -1 && (!ok || (bytes = src.get(at + 4, n)) == nullptr)) {
    lua_pushfstring(L, "embedded part %d: bad length %d", part, static_cast<int>(n & 0x7fffffffu));
    rc = kChunkBadStream;
  } else if (rc == -1) {
    rc = load_chunk(L, reinterpret_cast<const char*>(bytes), n, name);
  }
  log_printf("luaL_loadbufferEx(): load part %d, res=%d", part, rc);
  return rc;
}

}  // namespace

void chunk_part_marker(int part, char out[kChunkMarkerSize]) {
  // volatile keeps the compiler from folding a finished marker into the image.
  volatile int digit = part;
  memcpy(out, kMarkerBase, kChunkMarkerSize);
  out[kChunkMarkerSize - 1] = static_cast<char>(kMarkerBase[kChunkMarkerSize - 1] + digit);
}

int zlib_process(const void* in, size_t inlen, void* out, size_t* outlen, bool inflate,
                 const void* dict, size_t dictlen) {
  const auto* src = static_cast<const uint8_t*>(in);
  auto* dst = static_cast<uint8_t*>(out);
  return inflate ? do_inflate(src, inlen, dst, outlen, dict, dictlen)
                 : do_deflate(src, inlen, dst, outlen, dict, dictlen);
}

int chunk_last_inflate_tries() { return g_last_tries; }

namespace {

// Unpacks a tagged chunk into buffers of 2, 4 ... 512 times its stored size. When a
// buffer fills up, the stream goes on into the next size with what is unpacked so far
// copied over, so a larger buffer never repeats the work of a smaller one.
int inflate_chunk(const uint8_t* in, size_t inlen, size_t stored, WipedBuffer* buf, size_t* used) {
  z_stream s{};
  int rc = inflateInit(&s);
  if (rc != Z_OK) {
    log_printf("*Init error: %s (%d)", zmsg(s), rc);
    return kChunkBadStream;
  }
  size_t produced = 0, in_left = inlen;
  int k = 0;
  for (;;) {
    if (s.avail_in == 0 && in_left > 0) {
      s.next_in = const_cast<Bytef*>(in);
      s.avail_in = static_cast<uInt>(in_left > UINT_MAX ? UINT_MAX : in_left);
      in += s.avail_in;
      in_left -= s.avail_in;
    }
    if (s.avail_out == 0) {
      produced = buf->n ? static_cast<size_t>(s.next_out - buf->p) : 0;
      if (produced == buf->n) {  // full: on to the next size
        if (++k > kMaxGrowth) {
          rc = Z_BUF_ERROR;
          break;
        }
        WipedBuffer bigger;
        if (!bigger.allocate(stored << k)) {
          inflateEnd(&s);
          return kChunkNoMemory;
        }
        ++g_last_tries;
        if (produced) memcpy(bigger.p, buf->p, produced);
        std::swap(buf->p, bigger.p);
        std::swap(buf->n, bigger.n);
      }
      const size_t room = buf->n - produced;
      s.next_out = buf->p + produced;
      s.avail_out = static_cast<uInt>(room > UINT_MAX ? UINT_MAX : room);
    }
    rc = inflate(&s, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && (s.avail_out == 0 || s.avail_in > 0 || in_left > 0)) continue;
    if (rc == Z_BUF_ERROR) {  // input used up before the stream's end
      rc = Z_DATA_ERROR;
      log_printf("inflate error: %s (%d)", "truncated stream", rc);
    } else if (rc == Z_NEED_DICT) {
      log_printf("inflateSetDictionary error: %s (%x)", zmsg(s), rc);
    } else {
      log_printf("inflate error: %s (%d)", zmsg(s), rc);
    }
    break;
  }
  *used = static_cast<size_t>(s.next_out - buf->p);
  inflateEnd(&s);
  return rc == Z_STREAM_END ? 0 : kChunkBadStream;
}

}  // namespace

namespace {

// load_zlib_chunk without its collection.
int load_chunk(lua_State* L, const char* bytes, size_t size, const char* name) {
  int rc = 0;
  if (has_tag(bytes, size)) {
    g_last_tries = 0;
    WipedBuffer buf;
    size_t used = 0;
    rc = inflate_chunk(reinterpret_cast<const uint8_t*>(bytes) + kTagSize, size - kTagSize, size, &buf, &used);
    if (rc == kChunkNoMemory) {
      lua_pushfstring(L, "%s: out of memory unpacking the chunk", name);
    } else if (rc != 0) {
      lua_pushfstring(L, "%s: the chunk's stream does not unpack", name);
    } else {
      rc = load_uncollected(L, reinterpret_cast<const char*>(buf.p), used, name);
    }
  } else {
    rc = load_uncollected(L, bytes, size, name);
  }
  return rc;
}

}  // namespace

int load_zlib_chunk(lua_State* L, const char* bytes, size_t size, const char* name) {
  int rc = load_chunk(L, bytes, size, name);
  lua_gc(L, LUA_GCCOLLECT, 0);
  return rc;
}

namespace {

int load_parts(lua_State* L, const char* buf, size_t size, const char* name, ImageSource& src) {
  bool start_chunk = false;
  if (size >= 8 && memcmp(buf, "EMBEDDED", 8) != 0) {
    log_printf("luaL_loadbufferEx(): loading embedded code");
    int rc = load_chunk(L, buf, size, name);
    if (rc != 0) return rc;
    start_chunk = true;
  }

  log_printf("luaL_loadbufferEx(): looking for u-embedded parts");
  PartScan scan;
  scan_parts(src, &scan);
  scan.log_sightings();
  const size_t part1 = scan.part1, part2 = scan.part2;

  if (start_chunk) {
    if (part1 == 0 && part2 == 0) return 0;
    log_printf("luaL_loadbufferEx(): pre-running embedded code...");
    int rc = lua_pcall(L, 0, 0, 0);
    log_printf("luaL_loadbufferEx(): pre-running embedded code res=%d", rc);
    if (rc != 0) return rc;
  }
  // Both parts unpack beside the loading thread: part 1 while the engine reads it; part 2
  // fills its ring while part 1 loads and runs, then goes on as the engine reads it.
  const UnpackedSizes rec = recorded_sizes(src, part2);
  std::unique_ptr<PartUnpack> first = part1 ? unpack_recorded(src, part1, rec, 0) : nullptr;
  std::unique_ptr<PartUnpack> second = part2 ? unpack_recorded(src, part2, rec, 1) : nullptr;
  if (first) first->start();
  if (second) second->start();
  if (part1 != 0) {
    int rc = load_part(L, 1, src, part1, first.get());
    first.reset();  // wiped and freed now
    if (rc != 0 || part2 == 0) return rc;
    log_printf("luaL_loadbufferEx(): pre-running part 1...");
    rc = lua_pcall(L, 0, 0, 0);
    log_printf("luaL_loadbufferEx(): pre-running part 1 res=%d", rc);
    if (rc != 0) return rc;
  }
  if (part2 != 0) return load_part(L, 2, src, part2, second.get());
  return start_chunk ? 0 : kChunkNoParts;
}

// The loads of one call leave garbage only in the script heap: one full collection
// before the status goes back, whatever was loaded and run.
int load_embedded(lua_State* L, const char* buf, size_t size, const char* name, ImageSource& src) {
  int rc = load_parts(L, buf, size, name, src);
  lua_gc(L, LUA_GCCOLLECT, 0);
  return rc;
}

}  // namespace

int load_embedded_from_image(lua_State* L, const char* buf, size_t size, const char* name,
                             const uint8_t* image, size_t image_size) {
  ImageSource src(image, image_size);
  return load_embedded(L, buf, size, name, src);
}

int load_embedded_from_file(lua_State* L, const char* buf, size_t size, const char* name,
                            const std::string& path) {
  ImageSource src(path);  // unreadable: no parts
  return load_embedded(L, buf, size, name, src);
}

int luaL_loadbufferEx(lua_State* L, const char* buf, size_t size, const char* name) {
  return load_embedded_from_file(L, buf, size, name, plat::this_module_path());
}

namespace {

void append_be32(std::string* out, uint32_t v) {
  uint8_t be[4];
  store_be32(be, v);
  out->append(reinterpret_cast<const char*>(be), 4);
}

}  // namespace

bool append_chunk_part(std::string* out, int part, const std::string& chunk) {
  std::string packed(compressBound(chunk.size()) + 16, '\0');
  size_t len = packed.size();
  if (zlib_process(chunk.data(), chunk.size(), packed.data(), &len, false, nullptr, 0) != Z_OK)
    return false;
  const size_t n = len + kTagSize;
  if (n >= 0x80000000u) return false;
  char marker[kChunkMarkerSize];
  chunk_part_marker(part, marker);
  out->append(marker, kChunkMarkerSize);
  append_be32(out, static_cast<uint32_t>(n));
  out->append("ZLIB", kTagSize);
  out->append(packed.data(), len);
  return true;
}

void append_unpacked_sizes(std::string* out, const std::string& main_chunk, const std::string& token_chunk) {
  out->append(kUnpackedSizesTag, kUnpackedSizesTagSize);
  for (const std::string* chunk : {&main_chunk, &token_chunk}) {
    const auto* p = reinterpret_cast<const Bytef*>(chunk->data());
    const uint32_t fields[2] = {static_cast<uint32_t>(chunk->size()),
                                static_cast<uint32_t>(adler32_z(adler32_z(0, nullptr, 0), p, chunk->size()))};
    for (uint32_t v : fields) append_be32(out, v);
  }
}
