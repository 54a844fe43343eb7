// Windows command lines; see cmdline.h.
#include "service/cmdline.h"

#include <limits>

#include "base/text.h"

namespace vesk {

namespace {

constexpr std::string_view kServeWord = "serve";
constexpr std::string_view kPortOption = "--port";
constexpr std::string_view kPortOptionJoined = "--port=";
constexpr std::string_view kCommandInterpreterSwitch = "/c";

bool needs_quotes(std::string_view argument) {
    return argument.empty() || argument.find_first_of(std::string_view(" \t\n\v\"")) != std::string_view::npos;
}

bool is_separator(char c) { return c == ' ' || c == '\t'; }

// Trimmed, an optional "+", then 1 or more decimal digits of a value up to 65535.
std::optional<std::uint16_t> read_port(std::string_view text) {
    text = unicode_trim(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::string_view trim_start(std::string_view text) {
    const std::string_view trimmed = unicode_trim(text);
    if (trimmed.empty()) return trimmed;
    return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

std::string_view trim_end(std::string_view text) {
    const std::string_view trimmed = unicode_trim(text);
    if (trimmed.empty()) return trimmed;
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// The command of a `cmd /c "…"` action, cut at the first & < > | outside quotes; none when
// the arguments have another shape.
std::optional<std::string_view> interpreter_command(std::string_view arguments) {
    arguments = trim_start(arguments);
    if (arguments.size() < 2 || !ascii_iequal(arguments.substr(0, 2), kCommandInterpreterSwitch)) {
        return std::nullopt;
    }
    const std::string_view rest = unicode_trim(arguments.substr(2));
    if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') return std::nullopt;
    std::string_view inner = rest.substr(1, rest.size() - 2);
    bool quoted = false;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == '&' || c == '<' || c == '>' || c == '|')) {
            inner = inner.substr(0, i);
            break;
        }
    }
    return trim_end(inner);
}

}  // namespace

std::string quote_command_line_argument(std::string_view argument) {
    if (!needs_quotes(argument)) return std::string(argument);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string join_command_line(const std::vector<std::string>& arguments) {
    std::string out;
    for (const auto& argument : arguments) {
        if (!out.empty()) out += ' ';
        out += quote_command_line_argument(argument);
    }
    return out;
}

std::vector<std::string> split_command_line(std::string_view text) {
    std::vector<std::string> arguments;
    std::string current;
    bool started = false;
    bool quoted = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (!quoted && is_separator(c)) {
            if (started) arguments.push_back(std::move(current));
            current.clear();
            started = false;
            ++i;
            continue;
        }
        started = true;
        if (c == '\\') {
            std::size_t run = 0;
            while (i + run < text.size() && text[i + run] == '\\') ++run;
            if (i + run < text.size() && text[i + run] == '"') {
                current.append(run / 2, '\\');
                if (run % 2 == 1) {
                    current += '"';
                    i += run + 1;
                } else {
                    i += run;  // the quote switches quoted mode below
                }
            } else {
                current.append(run, '\\');
                i += run;
            }
            continue;
        }
        if (c == '"') {
            if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
                current += '"';
                i += 2;
            } else {
                quoted = !quoted;
                ++i;
            }
            continue;
        }
        current += c;
        ++i;
    }
    if (started) arguments.push_back(std::move(current));
    return arguments;
}

TaskInvocation invocation_from_args(std::string program, const std::vector<std::string>& args) {
    TaskInvocation invocation;
    invocation.program = std::move(program);
    for (const auto& arg : args) {
        if (!arg.empty() && arg.front() == '-') break;
        invocation.words.push_back(arg);
    }
    if (invocation.words.size() != 1 || invocation.words.front() != kServeWord) return invocation;
    invocation.has_port = true;
    invocation.port = kDefaultServePort;
    const auto take = [&invocation](std::string_view value) {
        auto port = read_port(value);
        invocation.has_port = port.has_value();
        if (port) invocation.port = *port;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == kPortOption) {
            if (i + 1 == args.size()) {
                invocation.has_port = false;
                break;
            }
            take(args[++i]);
        } else if (arg.starts_with(kPortOptionJoined)) {
            take(std::string_view(arg).substr(kPortOptionJoined.size()));
        }
    }
    return invocation;
}

std::optional<TaskInvocation> task_invocation(std::string_view command, std::string_view arguments) {
    command = unicode_trim(command);
    while (!command.empty() && command.front() == '"') command.remove_prefix(1);
    while (!command.empty() && command.back() == '"') command.remove_suffix(1);
    if (command.empty()) return std::nullopt;
    const std::size_t slash = command.find_last_of("\\/");
    const std::string_view file = slash == std::string_view::npos ? command : command.substr(slash + 1);
    if (ascii_iequal(file, "cmd.exe") || ascii_iequal(file, "cmd")) {
        auto inner = interpreter_command(arguments);
        if (!inner) return std::nullopt;
        auto split = split_command_line(*inner);
        // `cmd /c """` and the like name no program: an empty first argument starts nothing.
        if (split.empty() || split.front().empty()) return std::nullopt;
        std::string program = std::move(split.front());
        split.erase(split.begin());
        return invocation_from_args(std::move(program), split);
    }
    return invocation_from_args(std::string(command), split_command_line(arguments));
}

std::vector<TaskInvocation> action_invocations(const std::vector<TaskAction>& actions) {
    std::vector<TaskInvocation> out;
    for (const auto& action : actions) {
        if (auto invocation = task_invocation(action.command, action.arguments)) {
            out.push_back(std::move(*invocation));
        }
    }
    return out;
}

bool invocations_match(const TaskInvocation& a, const TaskInvocation& b) {
    if (unicode_lower(a.program) != unicode_lower(b.program) || a.words != b.words) return false;
    if (a.words.size() == 1 && a.words.front() == kServeWord) {
        return a.has_port && b.has_port && a.port == b.port;
    }
    return true;
}

}  // namespace vesk
