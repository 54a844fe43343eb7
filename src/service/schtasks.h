// The lowest layer of the scheduled-task service: the system's task tools run with a time
// limit, their failure turned into one readable message, and a task registered from its XML.
// Everything here blocks the calling thread; the service commands are sequential work.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "runtime/childcmd.h"
#include "service/taskkind.h"
#include "service/taskxml.h"

namespace vesk {

// Every schtasks and PowerShell run of the service commands; past it the child is killed.
inline constexpr auto kServiceToolTimeout = std::chrono::seconds(30);
// Random bytes in the name of the temporary task XML: 12 characters of base64url.
inline constexpr std::size_t kTaskXmlNameBytes = 9;

// The platform's wording of a Windows exit code: "exit code: N", or "exit code: 0x…" in
// lower-case hexadecimal when the top bit is set.
std::string exit_code_text(std::uint32_t code);
// The same for a child's exit status; a child ended by signal N reads as code 128+N.
std::string exit_status_text(const platform::ExitStatus& status);

// Captured output texts as one message: each decoded with the code page (0: UTF-8, invalid
// bytes replaced; a text that does not convert falls back to that), trimmed of Unicode white
// space, empty ones dropped, the rest joined by a blank, and every trailing full stop removed.
std::string decode_child_output(const std::vector<std::string_view>& texts, unsigned code_page);

// Runs the system tool `tool` (system_tool_path, platform/tasksys.h) with `args`, standard
// input empty, output captured, `extra_env` added to the inherited environment. A tool that is
// not there or cannot start is the OS error; one still running after kServiceToolTimeout is
// killed and reaped and the error is `timeout_text`.
Result<platform::ChildOutput> run_system_tool(
    std::string_view tool, const std::vector<std::string>& args, const std::string& timeout_text,
    const std::vector<std::pair<std::string, std::string>>& extra_env = {});

// `schtasks` with `args`: success on exit status 0, else "schtasks {args} failed ({exit
// code}): {standard error, standard output}" (the output through decode_child_output with the
// console's code page); "schtasks {args} did not finish within 30 s" when it hangs.
Result<void> run_schtasks(const std::vector<std::string>& args);

// Writes the task XML to a new private file "task-<12 random characters>.xml" in `dir` (never
// over an existing file), registers it as task `name` with `schtasks /Create /F /TN <name>
// /XML <file>`, and deletes the file whatever the outcome.
Result<void> register_task(const Path& dir, std::string_view name, const TaskDefinition& definition);

// `schtasks /Query /TN <task>` exits with 0. Without the system's schtasks, or when the query
// cannot start, fails otherwise, or is still running after `limit` (it is killed then), the
// task does not exist.
bool service_task_exists(ServiceTaskKind kind, std::chrono::nanoseconds limit = kServiceQueryTimeout);

}  // namespace vesk
