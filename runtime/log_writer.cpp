// The log file: location, set-up, the CFB-64 stream cipher and the line lock.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/des.h"
#include "platform/platform.h"
#include "runtime/log.h"
#include "runtime/log_internal.h"
#include "runtime/settings.h"

namespace {

constexpr char kMagic[] = "Salted__";
constexpr size_t kHeaderSize = 16;
constexpr char kInitText[] = "Log file initialized...";

struct LogState {
  std::atomic<int> enabled{1};
  std::atomic<bool> ready{false};  // set-up done (whether or not it found what it needs)
  std::atomic<uint64_t> start_ms{0};
  // Written only by the set-up under the lock, read after `ready`.
  bool usable = false;  // key, IV, salt and a base folder are known
  bool plain = false;
  std::string dir;      // <base>/zelog
  std::string path;
  tdes_ctx cipher{};
  uint8_t iv[8]{}, salt[8]{};
  // Line state, touched only by the lock holder.
  uint8_t reg[8]{}, ks[8]{};
  unsigned pos = 0;
  // The file stays open between lines. `end` is its size after this process's last
  // line: when the file has another size at the next line, another writer appended
  // and the cipher resumes from the file's tail.
  plat::File stream = plat::kNoFile;
  uint32_t stream_pid = 0;  // process that opened `stream` (a forked child reopens)
  int64_t end = 0;
  bool line_ok = false;     // the current line has the file locked and the cipher in step
  bool reopen_each_line = false;  // tests: the writer as it was, one opening per line
  std::string out;          // the current line's bytes, enciphered, written at its end
  // Lines (prefix and line end included) waiting for the next write: every line waits
  // in memory until log_flush, a full buffer, switching off, exit or unload; a forked
  // child drops its parent's.
  std::string pending;
  uint32_t pending_pid = 0;
  std::atomic<bool> waiting{false};  // `pending` has lines: log_flush has work
};

// Constant-initialised, so no first use can race to create it.
constinit plat::RecursiveMutex g_lock;

// Never destroyed: a thread may still log while the process exits.
LogState& st() {
  static LogState* s = new LogState;
  return *s;
}

thread_local int t_depth = 0;        // log_open calls of this thread that took the lock
thread_local bool t_in_setup = false;
thread_local bool t_held = false;     // this thread's open line goes to `pending`
thread_local bool t_writing = false;  // write_pending: the line goes to the file

void wipe(void* p, size_t n) {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  while (n--) *b++ = 0;
}

void wipe(std::string& s) {
  wipe(s.data(), s.size());
  s.clear();
}

void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  out.append(big.data(), static_cast<size_t>(n));
}

std::string cut(std::string s) {
  if (s.size() > logint::kMaxPath) s.resize(logint::kMaxPath);
  return s;
}

// The first base whose "zelog" folder exists and is ours; a folder owned by someone
// else (or a link) could redirect our appends into their files. Without one, the
// per-user fallback, where the folder may still appear later.
std::string choose_log_dir() {
  struct Candidate {
    const char* var;
    const char* sub;
  } const candidates[] = {
      {"TEMP", "/Low"}, {"LOCALAPPDATA", ""}, {"TEMP", ""}, {"TMPDIR", ""}, {"HOME", "/.cache"},
  };
  std::string fallback;
  for (const auto& c : candidates) {
    const char* v = plat::getenv(c.var);
    if (!v || !*v) continue;
    std::string dir = std::string(v) + c.sub + "/zelog";
    if (plat::is_own_dir(dir)) return dir;
    if (std::strcmp(c.var, "HOME") == 0) fallback = dir;
  }
  return fallback;
}

// ---- cipher ------------------------------------------------------------------

// CFB-64: each cipher byte is the plain byte XOR the keystream, and replaces the
// feedback register byte at the same position.
void encipher(LogState& s, const uint8_t* in, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (s.pos == 0) tdes_encrypt_block(&s.cipher, s.reg, s.ks);
    out[i] = in[i] ^ s.ks[s.pos];
    s.reg[s.pos] = out[i];
    s.pos = (s.pos + 1) & 7;
  }
}

// Restores the cipher from the file alone: with p bytes of an unfinished block at
// the end, the keystream is the encryption of the block before them and the
// register already holds those p cipher bytes.
bool resume_cipher(LogState& s, int64_t size) {
  int64_t body = size - static_cast<int64_t>(kHeaderSize);
  unsigned p = static_cast<unsigned>(body % 8);
  uint8_t tail[16];
  uint8_t last[8];
  const uint8_t* partial = tail;
  if (body >= 8 || p) {
    plat::File rf = plat::open_read(s.path);
    if (rf == plat::kNoFile) return false;
    bool ok;
    if (body >= 8) {
      ok = plat::read_at(rf, size - 8 - p, tail, 8 + p);
      std::memcpy(last, tail, 8);
      partial = tail + 8;
    } else {
      ok = plat::read_at(rf, size - p, tail, p);
      std::memcpy(last, s.iv, 8);
    }
    plat::close_file(rf);
    if (!ok) return false;
  } else {
    std::memcpy(last, s.iv, 8);
  }
  std::memcpy(s.reg, last, 8);
  if (p) {
    tdes_encrypt_block(&s.cipher, last, s.ks);
    std::memcpy(s.reg, partial, p);
  }
  s.pos = p;
  return true;
}

void drop_stream(LogState& s) {
  plat::close_file(s.stream);
  s.stream = plat::kNoFile;
  s.line_ok = false;
}

// Writes the line's bytes gathered so far; on a failure the rest of the line is
// dropped and the next line starts from the file again.
void flush(LogState& s) {
  if (s.out.empty()) return;
  bool ok = plat::write_all(s.stream, s.out.data(), s.out.size());
  s.end += static_cast<int64_t>(s.out.size());
  s.out.clear();
  if (!ok) drop_stream(s);
}

constexpr size_t kFlushAt = 64 * 1024;  // a very long line is written in pieces of this size
constexpr size_t kMaxPending = 8 * 1024;  // deferred script lines written once they reach this

void put(LogState& s, const void* bytes, size_t n) {
  if (!s.line_ok || n == 0) return;
  const auto* in = static_cast<const uint8_t*>(bytes);
  while (n && s.line_ok) {
    size_t k = std::min(n, kFlushAt);
    size_t at = s.out.size();
    s.out.resize(at + k);
    auto* dst = reinterpret_cast<uint8_t*>(s.out.data()) + at;
    if (s.plain)
      std::memcpy(dst, in, k);
    else
      encipher(s, in, dst, k);
    in += k;
    n -= k;
    if (s.out.size() >= kFlushAt) flush(s);
  }
}

// Opens the file (under the process lock) and locks it against other processes'
// writers. A new file gets its header, the first line and the header block.
bool open_stream(LogState& s) {
  if (!s.usable || !plat::is_own_dir(s.dir)) return false;
  plat::File f = plat::open_append_private(s.path, nullptr);
  if (f == plat::kNoFile) return false;
  if (!plat::lock_file(f)) {
    plat::close_file(f);
    return false;
  }
  s.stream = f;
  s.stream_pid = plat::process_id();
  plat::FileState fs;
  if (!plat::file_state(f, &fs)) {
    drop_stream(s);
    return false;
  }
  s.end = fs.size;
  if (fs.size == 0) {
    uint8_t header[kHeaderSize];
    std::memcpy(header, kMagic, 8);
    std::memcpy(header + 8, s.salt, 8);
    std::memcpy(s.reg, s.iv, 8);
    s.pos = 0;
    s.line_ok = true;
    s.out.assign(reinterpret_cast<const char*>(header), sizeof header);
    put(s, kInitText, sizeof kInitText - 1);
    const std::string block = logint::process_text(true);  // not the thread's: may run at exit
    put(s, block.data(), block.size());
    return s.line_ok;
  }
  // A header cut short cannot be completed: appending would make the file unreadable.
  if (fs.size < static_cast<int64_t>(kHeaderSize) || (!s.plain && !resume_cipher(s, fs.size))) {
    drop_stream(s);
    return false;
  }
  s.line_ok = true;
  return true;
}

// Starts a line on the file kept open from the last one: one query tells whether the
// file is still linked and whether another writer appended since.
bool continue_stream(LogState& s) {
  if (s.stream_pid != plat::process_id()) {  // inherited through fork: its lock is shared
    plat::close_file(s.stream);
    s.stream = plat::kNoFile;
    return false;
  }
  plat::FileState fs;
  if (!plat::lock_file(s.stream) || !plat::file_state(s.stream, &fs) || fs.links == 0 ||
      fs.size < static_cast<int64_t>(kHeaderSize)) {
    drop_stream(s);
    return false;
  }
  if (fs.size != s.end) {
    if (!s.plain && !resume_cipher(s, fs.size)) {
      drop_stream(s);
      return false;
    }
    s.end = fs.size;
  }
  s.line_ok = true;
  return true;
}

// The waiting lines open the line's bytes; dropped when the file did not open.
void take_pending(LogState& s) {
  s.waiting.store(false, std::memory_order_relaxed);
  if (s.pending.empty()) return;
  if (s.pending_pid == plat::process_id()) put(s, s.pending.data(), s.pending.size());
  s.pending.clear();
}

void begin_line(LogState& s) {
  s.out.clear();
  if (s.stream == plat::kNoFile || !continue_stream(s)) open_stream(s);
  take_pending(s);
}

// Writes the waiting lines now, in one write.
void write_pending() {
  // Lines another thread made that this one does not see yet go at that thread's flush.
  if (!st().waiting.load(std::memory_order_relaxed)) return;
  plat::RecursiveLock g(g_lock);
  if (st().pending.empty() || t_depth > 0) return;  // a line of this thread is half made
  t_writing = true;
  log_open();
  log_close();
  t_writing = false;
}

// Makes `pending` this process's (a forked child drops its parent's lines) and sees
// that the lines still waiting when the process ends or unloads the library are
// written. Called under the lock.
void hold(LogState& s) {
  const uint32_t pid = plat::process_id();
  if (s.pending_pid != pid) {
    s.pending.clear();
    s.pending_pid = pid;
  }
  s.waiting.store(true, std::memory_order_relaxed);  // a line follows
  // Registered after the set-up, the handler runs before the destructors of what the
  // set-up built.
  static const bool at_exit = std::atexit(write_pending) == 0;
  (void)at_exit;
}


void end_line(LogState& s) {
  if (s.stream == plat::kNoFile) return;
  flush(s);
  if (s.stream == plat::kNoFile) return;
  s.line_ok = false;
  if (s.reopen_each_line) {
    drop_stream(s);
    return;
  }
  plat::unlock_file(s.stream);
}

}  // namespace

// ---- interface -------------------------------------------------------------------

namespace logint {

std::string module_name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (size_t at = name.find(".so"); at != std::string::npos; at = name.find(".so", at + 1)) {
    if (at + 3 == name.size() || name[at + 3] == '.') {
      name.resize(at);
      break;
    }
  }
  return name.empty() ? "velmor" : name;
}

bool enabled() { return st().enabled.load(std::memory_order_relaxed) != 0; }

bool plain_text() { return st().ready.load(std::memory_order_acquire) && st().plain; }

bool line_open() { return t_depth > 0 && (t_held || st().line_ok); }

uint64_t start_ms() { return st().start_ms.load(std::memory_order_relaxed); }

void defer_line(std::string_view text) {
  if (!enabled()) return;
  log_setup();
  LogState& s = st();
  plat::RecursiveLock g(g_lock);
  if (!s.usable) return;  // nothing could be written
  if (t_depth > 0 && !t_held) {  // inside a line on its way to the file: part of it
    std::string line = log_prefix();
    line.append(text);
    line += '\n';
    put(s, line.data(), line.size());
    return;
  }
  hold(s);
  s.pending += log_prefix();
  s.pending.append(text);
  s.pending += '\n';
  if (t_depth == 0 && (s.pending.size() >= kMaxPending || s.reopen_each_line)) write_pending();
}

std::string process_text(bool full) {
  std::string out;
  uint16_t v[4];
  std::string exe = plat::exe_path();
  uint32_t pid = plat::process_id();
  appendf(out, "Process: '%s' id=%u(%08X)\n", cut(exe).c_str(), pid, pid);
  plat::file_version(exe, v);
  appendf(out, "Version: %04u.%04u.%04u.%04u\n", v[0], v[1], v[2], v[3]);
  if (full) {
    std::string value;
    if (plat::file_version_string(exe, "FileDescription", &value))
      appendf(out, "FileDescription: %s\n", cut(value).c_str());
    if (plat::file_version_string(exe, "ProductName", &value))
      appendf(out, "ProductName: %s\n", cut(value).c_str());
  }
  std::string mod = plat::this_module_path();
  appendf(out, "Module: '%s'\n", cut(mod).c_str());
  plat::file_version(mod, v);
  appendf(out, "Version: %04u.%04u.%04u.%04u\n", v[0], v[1], v[2], v[3]);
  appendf(out, "Current Folder: '%s'\n", cut(plat::current_dir()).c_str());
  plat::UtcTime t = plat::utc_now();
  appendf(out, "Date: %02d-%02d %02d.%02d.%02d\n", t.month, t.day, t.hour, t.minute, t.second);
  plat::OsVersion os;
  if (full && plat::os_version(&os))
    appendf(out, "OS Version: ver:%u.%02u, build:0x%08X platform-id:%u, CSDVersion:'%s'\n", os.major,
            os.minor, os.build, os.platform_id, cut(os.csd).c_str());
  return out;
}

}  // namespace logint

int set_log_enabled(int flag) {
  if (!flag) write_pending();  // lines deferred while logging was on
  return st().enabled.exchange(flag ? 1 : 0);
}

void log_setup() {
  LogState& s = st();
  if (s.ready.load(std::memory_order_acquire) || t_in_setup) return;
  // Settings and environment are read before taking the log lock: the settings
  // reader has a lock of its own and may one day log.
  t_in_setup = true;
  std::string key, iv, salt, code;
  bool have = settings::get("log_key", &key) && settings::get("log_iv", &iv) &&
              settings::get("log_salt", &salt);
  bool have_code = settings::get("log_cleartext_code", &code) && !code.empty();
  const char* sw = plat::getenv("USE_CLEARTEXT_LOG");
  bool plain = have_code && sw && code == sw;
  std::string dir = choose_log_dir();
  t_in_setup = false;

  plat::RecursiveLock g(g_lock);
  if (!s.ready.load(std::memory_order_relaxed)) {
    s.dir = dir;
    s.plain = plain;
    s.usable = have && key.size() == 24 && iv.size() == 8 && salt.size() == 8 && !dir.empty();
    if (s.usable) {
      plat::UtcTime t = plat::utc_now();
      char name[96];
      std::snprintf(name, sizeof name, ".%02d_%02d-%02d_%02d_%02d.pid%08X.log.bin", t.month, t.day, t.hour,
                    t.minute, t.second, plat::process_id());
      s.path = dir + "/" + logint::module_name_of(plat::this_module_path()) + name;
      const auto* k = reinterpret_cast<const uint8_t*>(key.data());
      tdes_set_3keys(&s.cipher, k, k + 8, k + 16);
      std::memcpy(s.iv, iv.data(), 8);
      std::memcpy(s.salt, salt.data(), 8);
    }
    s.start_ms.store(plat::monotonic_ms(), std::memory_order_relaxed);
    s.ready.store(true, std::memory_order_release);
  }
  wipe(key);
  wipe(code);
}

void log_open() {
  LogState& s = st();
  if (!logint::enabled()) return;
  log_setup();
  g_lock.lock();
  if (++t_depth > 1) return;  // this thread's line is already open
  if (!s.ready.load(std::memory_order_acquire)) return;
  if (!t_writing && !s.reopen_each_line && s.usable) {
    t_held = true;
    hold(s);
    return;
  }
  begin_line(s);
}

void log_write(const void* bytes, ptrdiff_t len) {
  if (t_depth == 0 || !bytes) return;  // only the thread holding the line writes
  LogState& s = st();
  size_t n = len < 0 ? std::strlen(static_cast<const char*>(bytes)) : static_cast<size_t>(len);
  if (t_held)
    s.pending.append(static_cast<const char*>(bytes), n);
  else
    put(s, bytes, n);
}

void log_close() {
  if (t_depth == 0) return;  // log_open took no lock (logging was off)
  LogState& s = st();
  if (--t_depth == 0) {
    if (!t_held) {
      end_line(s);
    } else {
      t_held = false;
      if (s.pending.size() >= kMaxPending) write_pending();
    }
  }
  g_lock.unlock();
}

void log_flush() { write_pending(); }

bool log_can_write() {
  if (!logint::enabled()) return false;
  log_setup();
  LogState& s = st();
  plat::RecursiveLock g(g_lock);
  if (!s.usable) return false;
  if (s.stream != plat::kNoFile && s.stream_pid == plat::process_id()) return true;  // open since the last write
  if (t_depth > 0) return t_held || logint::line_open();  // inside this thread's line
  // Not written yet (or the last write failed): try the file now, with what waits.
  const bool was = t_writing;
  t_writing = true;
  log_open();
  const bool ok = logint::line_open();
  log_close();
  t_writing = was;
  return ok;
}

void log_append_cleartext(const char* text) {
  if (!text || !logint::enabled()) return;
  log_setup();
  plat::RecursiveLock g(g_lock);
  if (!logint::plain_text()) return;  // plain bytes in an enciphered file would ruin it
  log_open();
  log_write(text, -1);
  log_close();
  write_pending();
}

const char* log_header_block() {
  thread_local std::string block;
  block = logint::process_text(true);
  return block.c_str();
}

bool get_version_string(const char* path, const char* name, char* out, size_t* size) {
  if (!path || !name || !size) return false;
  std::string value;
  if (!plat::file_version_string(path, name, &value)) return false;
  bool fits = out && value.size() < *size;
  if (fits) std::memcpy(out, value.c_str(), value.size() + 1);
  *size = value.size();
  return fits;
}

int GetFileVersion(const char* path, uint16_t parts[4]) {
  if (!parts) return 0;
  if (!path) {
    for (int i = 0; i < 4; ++i) parts[i] = 0;
    return 0;
  }
  return plat::file_version(path, parts);
}

void log_reset_for_tests() {
  LogState& s = st();
  plat::RecursiveLock g(g_lock);
  drop_stream(s);
  s.out.clear();
  s.pending.clear();
  s.waiting.store(false);
  s.end = 0;
  s.reopen_each_line = false;
  s.ready.store(false);
  s.usable = s.plain = false;
  s.dir.clear();
  s.path.clear();
  tdes_wipe(&s.cipher);
  wipe(s.iv, 8);
  wipe(s.salt, 8);
  wipe(s.reg, 8);
  wipe(s.ks, 8);
  s.pos = 0;
  s.enabled.store(1);
}

void log_reopen_each_line_for_tests(bool on) {
  LogState& s = st();
  plat::RecursiveLock g(g_lock);
  s.reopen_each_line = on;
  if (on) drop_stream(s);
}
