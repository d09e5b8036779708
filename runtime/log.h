// The process-wide log: one enciphered file per process, written under one lock by
// every thread and front, whole lines at a time (see log_flush).
//
// File: <base>/zelog/<module>.MM_DD-hh_mm_ss.pidXXXXXXXX.log.bin, where <base> is the
// first of $TEMP/Low, $LOCALAPPDATA, $TEMP, $TMPDIR, $HOME/.cache whose "zelog" folder
// exists and belongs to the current user. The folder is never created. Layout:
// "Salted__", the 8-byte salt, then the text as one triple-DES CFB-64 stream from the
// IV (or the text itself in plain-text mode). Key, IV, salt and the plain-text code
// are installation settings; without key, IV and salt nothing is logged.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

struct lua_State;

// ---- writer --------------------------------------------------------------

int set_log_enabled(int flag);  // returns the previous flag
bool log_can_write();           // enabled, and the file opens
// A line is one log_open, any number of log_write, one log_close. log_open takes the
// (recursive) log lock unless logging is off; log_write writes only while the calling
// thread has a line open, and nothing when the file could not be opened.
void log_open();
void log_write(const void* bytes, ptrdiff_t len);  // len -1: NUL-terminated text
void log_close();
// Lines wait in memory and go to the file together, in one lock and one write, at the
// next log_flush (the fronts call it at the end of every call and before anything that
// may wait: PC/SC, dialogs, sleeps), when 8 KB wait, when logging is switched off, and
// when the process exits or unloads the library; the bytes are the same as line by line.
void log_flush();
// Lines written while one is alive (by this thread) stay together in the file.
class LogLines {
 public:
  LogLines() { log_open(); }
  ~LogLines() { log_close(); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
};
// Plain-text mode only: appends `text` to the file in one piece, under the lock.
void log_append_cleartext(const char* text);
// Runs the set-up (file name, cipher, plain-text switch) once; log_open and
// log_append_cleartext call it. Settings are read here.
void log_setup();
// Text of the block that opens a new file; valid until the calling thread's next call.
const char* log_header_block();

// StringFileInfo value of a file ("FileDescription", "ProductName"). `*size` is the
// room in `out` including the NUL and receives the value's length. True when the
// value exists and was copied.
bool get_version_string(const char* path, const char* name, char* out, size_t* size);
// Four 16-bit version parts; 0 when the file does not exist (parts 0), else 1.
int GetFileVersion(const char* path, uint16_t parts[4]);

// Back to the state at load (closes any line, forgets set-up and cipher). Tests only.
void log_reset_for_tests();
// Tests: on, every line opens and closes the file as the writer did before it kept
// the file open (the reference its bytes are compared with).
void log_reopen_each_line_for_tests(bool on);

// ---- formatters ------------------------------------------------------------

// Line prefix: "[tid,ms] " with the thread id and the milliseconds since set-up.
std::string log_prefix();

namespace logfmt {

// One argument of log_printf, captured by type so that no conversion reads what
// the caller did not pass.
struct Arg {
  enum Kind : uint8_t { none, integer, text, pointer } kind = none;
  uint64_t i = 0;             // integer: the value's bits (rendered as 32-bit)
  const void* p = nullptr;    // text or pointer
  size_t n = static_cast<size_t>(-1);  // text: its length; -1 = NUL-terminated
};

template <class T>
Arg make_arg(const T& v) {
  using U = std::remove_cv_t<T>;
  Arg a;
  if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    a.kind = Arg::integer;
    a.i = static_cast<uint64_t>(v);
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    a.kind = Arg::text;
    a.p = v.data();
    a.n = v.size();
  } else if constexpr (std::is_array_v<U>) {
    return make_arg(static_cast<const std::remove_extent_t<U>*>(v));
  } else if constexpr (std::is_null_pointer_v<U>) {
    a.kind = Arg::pointer;
  } else if constexpr (std::is_pointer_v<U>) {
    using P = std::remove_cv_t<std::remove_pointer_t<U>>;
    constexpr bool chars = std::is_same_v<P, char> || std::is_same_v<P, signed char> ||
                           std::is_same_v<P, unsigned char>;
    a.kind = chars ? Arg::text : Arg::pointer;
    a.p = static_cast<const void*>(v);
  } else {
    static_assert(std::is_integral_v<U>, "log_printf takes integers, texts and pointers only");
  }
  return a;
}

// The text of a log_printf line without prefix and line end.
std::string format(const char* fmt, const Arg* args, size_t count);
// Writes one whole line: prefix, the formatted text, "\n".
void print(const char* fmt, const Arg* args, size_t count);

}  // namespace logfmt

// log_printf(format, ...): the log's own conversions, upper or lower case alike:
//   %d  integer, signed 32-bit decimal      %x  integer, "0x" and 32-bit lower-case hex
//   %s  text in double quotes, bytes outside 0x20..0x7E as \xhh; a null text is (null)
//   %p  pointer and length: the bytes as for %s   %b  pointer and length: every byte \xhh
//   %%  one "%"                             other letters: "%" and the letter, no argument
// A missing argument renders "(missing)", one of the wrong kind "(bad argument)"
// (it is consumed), a null pointer for %p/%b "(null)". Extra arguments are ignored.
template <class... A>
void log_printf(const char* fmt, const A&... a) {
  const logfmt::Arg args[] = {logfmt::make_arg(a)..., logfmt::Arg{}};
  logfmt::print(fmt, args, sizeof...(A));
}

void log_line(const char* text);
void cardmod_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void cardmod_log_v(const char* format, va_list args);
void cardmod_log_hex(const void* bytes, size_t count);
void certstore_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* GetProcessBanner();

// Script library `log`: see runtime/native_libs.h for its opener, luaopen_log.
