// The process's standard output and error.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"

namespace vesk::platform {

// The process's arguments as UTF-8, the program's own path first. On POSIX the bytes of argv;
// on Windows the wide command line as CommandLineToArgvW splits it, an unpaired surrogate
// becoming U+FFFD (argv, in the ANSI code page, is not used).
std::vector<std::string> process_arguments(int argc, const char* const* argv);

// Makes standard input, output and error carry bytes unchanged: on Windows binary mode (no
// carriage return added before a line feed, no end-of-file character, no code page or console
// set-up); nothing on POSIX. Call it first thing in main.
void use_binary_standard_streams();

// Opens `path` for appending (created when missing, never truncated, no folder made) and
// makes it the standard output and then the standard error of the whole process; standard
// output becomes line-buffered so every log line reaches the file as it is printed. Call it
// before any thread is started. On failure nothing has changed, or only standard output has
// moved. The error is the OS error ("<strerror> (os error N)").
Result<void> redirect_output_to_file(const std::string& path);

// The process's arguments as UTF-8, the program's own path first. On POSIX the bytes of argv;
// on Windows the wide command line as CommandLineToArgvW splits it, an unpaired surrogate
// becoming U+FFFD (argv, in the ANSI code page, is not used).
std::vector<std::string> process_arguments(int argc, const char* const* argv);

// Makes standard input, output and error carry bytes unchanged: on Windows binary mode (no
// carriage return added before a line feed, no end-of-file character, no code page or console
// set-up); nothing on POSIX. Call it first thing in main.
void use_binary_standard_streams();

// Opens `path` for appending as redirect_output_to_file does (created when missing, never
// truncated) and closes it again: whether a later redirect to it can succeed.
Result<void> check_appendable(const std::string& path);

// Reads standard input until its end or until `limit` bytes are read; an interrupted read is
// retried, any other failure ends the reading with what was read. Blocks while input is open.
std::string read_standard_input(std::size_t limit);

// Flushes the C streams and ends the process with `code` at once: no destructor runs and no
// thread is joined (a thread still blocked in a read would otherwise hold the exit up).
[[noreturn]] void exit_process_now(int code);

}  // namespace vesk::platform
