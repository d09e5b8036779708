// The process-wide log: one enciphered file per process, written a line at a time
// under one lock by every thread and front.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

struct lua_State;

// ---- writer --------------------------------------------------------------

int set_log_enabled(int flag);  // returns the previous flag
bool log_can_write();           // enabled, and the file opens
void log_open();                // takes the lock and opens the file: starts a line
void log_write(const void* bytes, ptrdiff_t len);  // len -1: NUL-terminated text
void log_close();               // closes the file, leaves the lock
void log_append_cleartext(const char* text);
const char* log_header_block();

// ---- formatters ------------------------------------------------------------

// log_printf(format, ...): conversions %d %x %s %p %b %% (see log_format.cpp);
// arguments are type-checked, so a wrong type never reads garbage.
// (declared in log_printf.h, a template)

void log_line(const char* text);
void cardmod_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void cardmod_log_v(const char* format, va_list args);
void cardmod_log_hex(const void* bytes, size_t count);
void certstore_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* GetProcessBanner();

// Script library `log`.
int luaopen_log(lua_State* L);
