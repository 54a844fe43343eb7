// What the scheduled-task commands read of the system: where its task tools are, the current
// user in the Task Scheduler's form, the running program's path, and how a console tool's
// output bytes become text. On Windows these are the system folder, GetUserNameExW,
// GetModuleFileNameW and MultiByteToWideChar; the POSIX stand-ins are described one by one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vesk::platform {

inline constexpr std::string_view kSchtasksTool = "schtasks";
inline constexpr std::string_view kPowerShellTool = "powershell";

// The full path of a system tool ("schtasks" or "powershell"). On Windows the system folder
// (GetSystemDirectoryW) joined with "schtasks.exe" or "WindowsPowerShell\v1.0\powershell.exe",
// no environment variable consulted. Here the first regular, executable file of that name in
// the absolute PATH entries: empty and relative entries are skipped, so nothing is ever taken
// from the working directory. None when there is none.
std::optional<std::string> system_tool_path(std::string_view name);

// Whether the Task Scheduler can be driven: always on Windows; here when both tools are found.
bool task_scheduler_available();

// The current user in SAM form, "<domain>\<account>". Here "<node name up to its first
// '.'>\<login name of the effective uid>"; a uid without a passwd entry has the empty name.
Result<std::string> current_user_sam_name();

// The full path of the running executable (here /proc/self/exe), bytes as the system has them.
Result<std::string> current_exe_path();

// The console's output code page; 0 when there is no console. Here always 0: console tools
// write UTF-8.
unsigned console_output_code_page();

// The bytes of `code_page` as UTF-8, strictly (MultiByteToWideChar, then a strict UTF-16
// decode); none when the code page is unknown or the bytes do not convert. Here through
// iconv's "CP<n>" (65001 is UTF-8).
std::optional<std::string> multibyte_to_utf8(unsigned code_page, std::string_view bytes);

// Whether an open failed because another program holds the file without sharing it (Windows
// error 32). Never here: POSIX opens do not exclude each other (and errno 32 is EPIPE).
bool is_sharing_violation(const Error& error);

}  // namespace vesk::platform
