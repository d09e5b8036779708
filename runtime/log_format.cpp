// Line writers on top of the log file: the prefix, log_printf's own conversions, and
// the fronts that format with the C library.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "runtime/log.h"
#include "runtime/log_internal.h"

namespace {

// One byte goes to the NUL, so at most 4095 characters remain.
constexpr size_t kFrontBuffer = 4096;  // the fronts' formatted text is cut to fit this
constexpr char kMissing[] = "(missing)";
constexpr char kBadArg[] = "(bad argument)";
constexpr char kNull[] = "(null)";

// With `all` set, printable bytes are escaped too. The high four bits pick the first digit and the
// low four the second, so 0x0a gives \x0a.
void put_escaped(std::string& out, const uint8_t* p, size_t n, bool all) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    if (!all && c >= 0x20 && c <= 0x7e) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out += '"';
}

void put_text(std::string& out, const logfmt::Arg& a) {
  const auto* p = static_cast<const uint8_t*>(a.p);
  if (!p) {
    out += kNull;
    return;
  }
  size_t n = 0;
  if (a.n == static_cast<size_t>(-1)) {
    n = std::strlen(static_cast<const char*>(a.p));
  } else {
    while (n < a.n && p[n]) ++n;  // a text ends at its NUL whatever its length
  }
  put_escaped(out, p, n, false);
}

// Needs log_setup to have run, because plain_text is valid only after it. If this thread already
// holds a line, the text must join that line through log_write, even in plain-text mode.
void write_line(const std::string& line) {
  if (logint::plain_text() && !logint::line_open()) {
    log_append_cleartext(line.c_str());
    return;
  }
  log_open();
  log_write(line.data(), static_cast<ptrdiff_t>(line.size()));
  log_close();
}

}  // namespace

std::string log_prefix() {
  char buf[48];
  // The widths are minimums: thread 7 at 1250 ms gives "[0007,00001250] ", and larger values
  // simply grow. A 10-digit id with a 20-digit time takes 34 characters and the NUL, which fits.
  std::snprintf(buf, sizeof buf, "[%04u,%08llu] ", plat::thread_id(),
                static_cast<unsigned long long>(plat::monotonic_ms() - logint::start_ms()));
  return buf;
}

namespace logfmt {

std::string format(const char* fmt, const Arg* args, size_t count) {
  std::string out;
  if (!fmt) return out;
  size_t next = 0;
  // Yields null once the arguments run out, so the extra empty Arg that log_printf appends is
  // never read.
  auto take = [&]() -> const Arg* { return next < count ? &args[next++] : nullptr; };
  for (const char* f = fmt; *f; ++f) {
    if (*f != '%') {
      out += *f;
      continue;
    }
    char c = f[1];
    if (!c) {  // a lone "%" at the end stays as it is
      out += '%';
      break;
    }
    // Only the single character after "%" is looked at; flags and widths are not parsed. "%08d"
    // therefore gives "%0" from the default case and then "8d" as ordinary text.
    ++f;
    switch (std::tolower(static_cast<unsigned char>(c))) {
      case 'd':
      case 'x': {
        const Arg* a = take();
        char num[24];
        if (!a) {
          out += kMissing;
        } else if (a->kind != Arg::integer) {
          out += kBadArg;
        } else {
          // Rendered as the 32-bit value the conversion has always shown.
          uint32_t v = static_cast<uint32_t>(a->i);
          // A negative int was sign-extended to 64 bits by make_arg, so its low 32 bits still read
          // back as the same number.
          if (c == 'd' || c == 'D')
            std::snprintf(num, sizeof num, "%d", static_cast<int32_t>(v));
          else
            std::snprintf(num, sizeof num, "0x%x", v);
          out += num;
        }
        break;
      }
      case 's': {
        // A literal nullptr arrives as kind pointer, not text; it is let through so that put_text
        // can render it as (null).
        const Arg* a = take();
        if (!a)
          out += kMissing;
        else if (a->kind != Arg::text && !(a->kind == Arg::pointer && !a->p))
          out += kBadArg;
        else
          put_text(out, *a);
        break;
      }
      case 'p':
      case 'b': {
        // Always two arguments, a pointer and a length, so later ones stay in place.
        const Arg* ptr = take();
        // Negative lengths are refused below before the cast to size_t, where -1 would become a
        // huge count.
        const Arg* len = take();
        if (!ptr || !len)
          out += kMissing;
        else if ((ptr->kind != Arg::text && ptr->kind != Arg::pointer) || len->kind != Arg::integer ||
                 static_cast<int64_t>(len->i) < 0)
          out += kBadArg;
        else if (!ptr->p)
          out += kNull;
        else
          put_escaped(out, static_cast<const uint8_t*>(ptr->p), static_cast<size_t>(len->i),
                      c == 'b' || c == 'B');
        break;
      }
      case '%':
        out += '%';
        break;
      default:
        out += '%';
        out += c;
        break;
    }
  }
  return out;
}

void print(const char* fmt, const Arg* args, size_t count) {
  if (!logint::enabled()) return;
  // The prefix is taken after log_open, while the lock is held, so the times follow the order of
  // the lines. log_close runs even when no line is open, to pair with log_open.
  log_open();
  if (logint::line_open()) {
    std::string line = log_prefix();
    line += format(fmt, args, count);
    line += '\n';
    log_write(line.data(), static_cast<ptrdiff_t>(line.size()));
  }
  log_close();
}

}  // namespace logfmt

void log_line(const char* text) {
  if (!logint::enabled()) return;
  // Set-up has to come first: log_prefix counts from the start time it records.
  log_setup();
  std::string line = log_prefix();
  line += text ? text : kNull;
  line += '\n';
  write_line(line);
}

void cardmod_log_v(const char* format, va_list args) {
  if (!format || !logint::enabled()) return;
  char buf[kFrontBuffer];
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  if (n < 0) return;
  // vsnprintf returns the length the full text would have had. A result of 10000 is cut to 4095,
  // and 4095 itself is kept whole. No line end is added here, so it must come from the caller's
  // format.
  size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
  log_open();
  if (logint::line_open()) {
    std::string line = log_prefix();
    line.append(buf, len);
    log_write(line.data(), static_cast<ptrdiff_t>(line.size()));
  }
  log_close();
}

void cardmod_log(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  cardmod_log_v(format, ap);
  va_end(ap);
}

void cardmod_log_hex(const void* bytes, size_t count) {
  if (!logint::enabled()) return;
  log_open();
  if (logint::line_open()) {
    std::string line = log_prefix();
    const auto* p = static_cast<const uint8_t*>(bytes);
    // Two digits, a space and the NUL fill this exactly. The space also follows the last byte, and
    // null `bytes` leave a line with only its prefix.
    char h[4];
    for (size_t i = 0; p && i < count; ++i) {
      std::snprintf(h, sizeof h, "%02X ", p[i]);
      line += h;
    }
    line += '\n';
    log_write(line.data(), static_cast<ptrdiff_t>(line.size()));
  }
  log_close();
}

void certstore_log(const char* format, ...) {
  // Both pieces inside one held line, so no other thread's line falls between them.
  log_open();
  va_list ap;
  va_start(ap, format);
  cardmod_log_v(format, ap);
  va_end(ap);
  // This call adds a prefix of its own, so the output is prefix, text, second prefix, line end.
  cardmod_log("\n");
  log_close();
}

const char* GetProcessBanner() {
  // One string per thread: the returned pointer holds until the same thread calls again.
  thread_local std::string banner;
  banner = logint::process_text(false);
  return banner.c_str();
}
