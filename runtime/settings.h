// Installation settings: the keys and codes a deployment supplies (never values in
// the code). One file, read once per process: the library's full path with ".keys"
// appended, or the file named by TAVO_KEYS_FILE. One `name=value` a line; values are
// hexadecimal unless the setting is text. '#' starts a comment line.
#pragma once

#include <string>

namespace settings {

// The value of a setting: hex settings come back decoded to bytes, text settings as
// written. False when the setting is absent, malformed, or the file was refused.
bool get(const char* name, std::string* out);

// As get, for the settings marked readable by scripts; false for any other name.
bool get_for_scripts(const char* name, std::string* out);

// Why the file was not used or which line was rejected; empty when all is well.
std::string problem();

// Path of the file the settings come from.
std::string file_path();

// Reads the file again (tests change TAVO_KEYS_FILE between cases).
void reload();

// Parses settings text as the file reader does, without touching the process-wide
// state; `bad` receives a description of each rejected line. For tools and tests.
bool parse(const std::string& text, const char* name, std::string* out, std::string* bad);

}  // namespace settings
