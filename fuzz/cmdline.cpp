// libFuzzer target for Windows command lines: the quoting of task arguments, the C runtime's
// splitting, and what a task action starts.
//
// The input is an argument list (arguments separated by NUL bytes) and, as a whole, a command
// line. Checks, beyond "no crash": a quoted and joined list splits back to the same list;
// splitting is a fixed point of joining; an action's program with the joined list gives the
// invocation of the list itself; the words of an invocation hold no option, and only the
// single word `serve` carries a port.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/cmdline.h"

#include "check.h"

namespace {

using namespace vesk;
using fuzzing::check;

std::vector<std::string> split_at_nul(std::string_view bytes) {
    std::vector<std::string> parts;
    if (bytes.empty()) return parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = bytes.find('\0', start);
        parts.emplace_back(bytes.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

bool same(const TaskInvocation& a, const TaskInvocation& b) {
    return a.program == b.program && a.words == b.words && a.has_port == b.has_port && a.port == b.port;
}

void check_invocation(const TaskInvocation& invocation) {
    for (const auto& word : invocation.words) check(word.empty() || word.front() != '-');
    const bool serve = invocation.words == std::vector<std::string>{"serve"};
    if (!serve) check(!invocation.has_port && invocation.port == kDefaultServePort);
    check(invocations_match(invocation, invocation) || (serve && !invocation.has_port));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // The input as an argument list.
    const std::vector<std::string> args = split_at_nul(bytes);
    const std::string joined = join_command_line(args);
    check(split_command_line(joined) == args);
    for (const auto& arg : args) {
        const std::string quoted = quote_command_line_argument(arg);
        check(split_command_line(quoted) == std::vector<std::string>{arg});
    }
    const TaskInvocation direct = invocation_from_args("C:\\vesk\\vesk.exe", args);
    check_invocation(direct);
    const auto through_action = task_invocation("\"C:\\vesk\\vesk.exe\"", joined);
    check(through_action && same(*through_action, direct));

    // The input as one command line, and as an action's command and arguments.
    const std::vector<std::string> split = split_command_line(bytes);
    check(split_command_line(join_command_line(split)) == split);
    const std::size_t cut = std::min(bytes.find('\0'), bytes.size());
    const std::string_view command = bytes.substr(0, cut);
    const std::string_view arguments = cut < bytes.size() ? bytes.substr(cut + 1) : std::string_view();
    if (const auto invocation = task_invocation(command, arguments)) {
        check(!invocation->program.empty());
        check_invocation(*invocation);
    }
    (void)task_invocation("cmd.exe", bytes);
    return 0;
}
