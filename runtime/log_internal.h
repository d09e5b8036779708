// Pieces the log's writer shares with its formatters; not for other callers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace logint {

// A module's file name without folder and extension: "libtavop11" for
// /usr/lib/libtavop11.so.1; an executable keeps its whole name; "velmor" for none.
std::string module_name_of(const std::string& path);

bool enabled();
bool plain_text();     // valid after log_setup
bool line_open();      // the calling thread has a line open (on the file, or waiting in memory)
uint64_t start_ms();   // monotonic clock at set-up

// A script's line (without prefix and line end): the prefix is taken now, and the line
// goes to the file in the write of the process's next line (any thread, any front), so
// that the lines a script writes one after the other take one lock and one write.
// Inside a line the calling thread holds, it joins that line at once.
void defer_line(std::string_view text);

// The "Process:" ... lines of a new file's header block; `full` adds the
// FileDescription, ProductName and OS lines. Paths are cut at kMaxPath characters.
constexpr size_t kMaxPath = 259;
std::string process_text(bool full);

}  // namespace logint
