// Process start (the stand-in for CreateProcess): a command line is split into
// arguments by the Windows rules and the program is started without a shell.
#pragma once

#include <string>
#include <vector>

namespace plat {

// Arguments of a Windows-style command line: blanks separate arguments outside
// double quotes; 2n backslashes before a quote give n backslashes and the quote
// opens or closes quoting, 2n+1 give n backslashes and a literal quote; "" inside
// quotes is a literal quote; other backslashes are literal.
std::vector<std::string> split_command_line(const std::string& line);

// Starts argv[0] (looked up in PATH when it holds no "/") in folder `cwd` (the
// current one when empty). Only standard input, output and error are inherited.
// With `wait`, waits for the end and stores the exit code (128 + signal number for
// a process killed by a signal). False when the program could not be started.
bool spawn(const std::vector<std::string>& argv, const std::string& cwd, bool wait, int* exit_code);

}  // namespace plat
