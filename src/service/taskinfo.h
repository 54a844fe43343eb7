// The answers of the two PowerShell queries (a task's state, the processes started from given
// programs) as read from their JSON, and the one-sentence account of a task's state that the
// service commands' messages end with. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace vesk {

struct TaskAction {
    std::string command;    // the program path
    std::string arguments;  // its argument text
};

struct TaskInstance {
    std::string guid;
    std::uint32_t pid = 0;  // the instance's engine process id
};

struct TaskInfo {
    bool enabled = false;
    std::vector<TaskAction> actions;  // Exec actions only, in definition order
    std::vector<TaskInstance> instances;
    std::string last_run;             // "yyyy-MM-dd HH:mm:ss", local time
    std::int64_t last_result = 0;
    std::string owner;                // SDDL owner without "O:", "" when unreadable
    bool elevated = false;            // the answering PowerShell runs as administrator
};

struct ProcessRecord {
    std::uint32_t pid = 0;
    std::optional<std::int64_t> created_ms;  // Unix milliseconds; none when unknown
    std::string created;                     // "yyyy-MM-dd HH:mm:ss", "" when unknown
    std::string path;
    std::string command_line;
    std::string owner;                       // SID, "" when unreadable
};

struct Processes {
    std::string user;  // SID of the user that ran the query
    std::vector<ProcessRecord> processes;
};

// The task does not exist.
struct TaskAbsent {};
// What a task query gives: no such task, its state, or why it could not be read.
using TaskQuery = std::variant<TaskAbsent, TaskInfo, Error>;

// The task script's output: a leading UTF-8 byte-order mark skipped; {"exists": false} is
// TaskAbsent; anything that is not a full TaskInfo is the error "unexpected task listing: …".
// An owner starting with "O:" loses those two characters.
TaskQuery read_task_listing(std::string_view output);
// The process script's output; errors read "unexpected process listing: …".
Result<Processes> read_process_listing(std::string_view output);

// "The scheduled task {} does not exist.", "Its state could not be read again: {}", or "{} is
// enabled|disabled, with {n} running instance(s); last run {t}, last result 0x{X}.", then the
// Administrators-group hint when the owner is exactly "BA" and the answer is not elevated.
std::string describe_task_state(std::string_view name, const TaskQuery& query);

// "0x" and the low 32 bits in upper-case hexadecimal without leading zeros.
std::string task_result_hex(std::int64_t result);

}  // namespace vesk
