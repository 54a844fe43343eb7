// Command lines for CreateProcessW, for the Windows implementations of this folder only.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace vesk::platform {

// What CreateProcessW is given: the program to run and the whole command line.
struct CommandLine {
    std::wstring application;
    std::wstring line;
};

// The command line of `program` (the name as the caller gave it, first on the line) found at
// `path`, with `args` quoted so that CommandLineToArgvW and the C runtime read them back as
// given. A batch file (.cmd, .bat) runs through the system's cmd.exe, whose parser reads
// & | < > ^ % " itself: an argument holding one of them, or a line break, is refused
// (InvalidInput) before anything runs, so a text from the phone never becomes a command.
Result<CommandLine> command_line_of(const std::string& path, const std::string& program,
                                    const std::vector<std::string>& args);

}  // namespace vesk::platform
