// Windows command lines as the service commands write and read them: the quoting of a task's
// arguments, the C runtime's splitting of a command line, and what a task action or a process
// command line starts (TaskInvocation). Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/taskinfo.h"

namespace vesk {

// The port of a `serve` start that names none.
inline constexpr std::uint16_t kDefaultServePort = 8443;

// One argument for the Windows command line: as it is when it is not empty and holds no blank,
// tab, line feed, vertical tab or double quote; otherwise in double quotes, with a double quote
// inside as \" and the backslashes before it, or before the closing quote, doubled.
std::string quote_command_line_argument(std::string_view argument);
// Each argument quoted, joined by single blanks.
std::string join_command_line(const std::vector<std::string>& arguments);

// The Microsoft C runtime's rules: blanks and tabs outside quotes separate; a quote toggles
// quoted mode; "" inside quotes is one literal quote; n backslashes before a quote give n/2,
// and the quote is literal when n is odd; other backslashes are copied; an argument that has
// started counts even when empty.
std::vector<std::string> split_command_line(std::string_view text);

struct TaskInvocation {
    std::string program;             // as written in the action, or a process's executable
    std::vector<std::string> words;  // the arguments before the first one starting with "-"
    bool has_port = false;           // only for the words exactly `serve`
    std::uint16_t port = kDefaultServePort;
};

// The words and, for `serve`, the port: the last "--port <value>" or "--port=<value>" decides;
// a value that is not 0-65535 (trimmed, an optional "+") or a final bare "--port" means none.
TaskInvocation invocation_from_args(std::string program, const std::vector<std::string>& args);
// What an Exec action starts: its program and split arguments, or the command inside a
// `cmd /c "…"` action (cut at the first & < > | outside quotes). None for an empty command or
// a command-interpreter action of another shape.
std::optional<TaskInvocation> task_invocation(std::string_view command, std::string_view arguments);
// The invocations of the actions that yield one, in order.
std::vector<TaskInvocation> action_invocations(const std::vector<TaskAction>& actions);

// Same program (full Unicode lower case on both), same words, and for `serve` both with a port
// and the same port.
bool invocations_match(const TaskInvocation& a, const TaskInvocation& b);

}  // namespace vesk
