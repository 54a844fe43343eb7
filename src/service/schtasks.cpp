// The task tools' runner and the registration; see schtasks.h.
#include "service/schtasks.h"

#include <cerrno>
#include <climits>

#include "base/text.h"
#include "platform/tasksys.h"
#include "state/tokens.h"

namespace vesk {

namespace {

constexpr std::uint32_t kExitCodeTopBit = 0x80000000u;
// A signal ends a POSIX child; the shells' convention gives it this code plus the signal.
constexpr std::uint32_t kSignalExitBase = 128;

std::string join_blank(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += ' ';
        out += part;
    }
    return out;
}

}  // namespace

std::string exit_code_text(std::uint32_t code) {
    if ((code & kExitCodeTopBit) == 0) return "exit code: " + std::to_string(code);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string digits;
    for (std::uint32_t left = code; left != 0; left >>= 4) digits.insert(digits.begin(), kHex[left & 0xF]);
    return "exit code: 0x" + digits;
}

std::string exit_status_text(const platform::ExitStatus& status) {
    if (status.code) return exit_code_text(static_cast<std::uint32_t>(*status.code));
    return exit_code_text(kSignalExitBase + static_cast<std::uint32_t>(status.signal));
}

std::string decode_child_output(const std::vector<std::string_view>& texts, unsigned code_page) {
    std::string joined;
    for (const auto bytes : texts) {
        std::optional<std::string> decoded;
        if (code_page != 0 && !bytes.empty() && bytes.size() <= static_cast<std::size_t>(INT_MAX)) {
            decoded = platform::multibyte_to_utf8(code_page, bytes);
        }
        if (!decoded) decoded = utf8_lossy(bytes);
        const std::string_view trimmed = unicode_trim(*decoded);
        if (trimmed.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += trimmed;
    }
    while (!joined.empty() && joined.back() == '.') joined.pop_back();
    return joined;
}

Result<platform::ChildOutput> run_system_tool(
    std::string_view tool, const std::vector<std::string>& args, const std::string& timeout_text,
    const std::vector<std::pair<std::string, std::string>>& extra_env) {
    auto program = platform::system_tool_path(tool);
    if (!program) return Error::from_errno(ENOENT);
    auto output = run_command_output(*program, args, kServiceToolTimeout, extra_env);
    if (!output && output.error().kind() == ErrorKind::TimedOut) {
        return fail(timeout_text, ErrorKind::TimedOut);
    }
    return output;
}

Result<void> run_schtasks(const std::vector<std::string>& args) {
    const std::string command = "schtasks " + join_blank(args);
    auto output = TRY(run_system_tool(platform::kSchtasksTool, args,
                                      command + " did not finish within " +
                                          std::to_string(kServiceToolTimeout.count()) + " s"));
    if (output.status.success()) return ok();
    return fail(command + " failed (" + exit_status_text(output.status) + "): " +
                decode_child_output({output.err, output.out}, platform::console_output_code_page()));
}

Result<void> register_task(const Path& dir, std::string_view name, const TaskDefinition& definition) {
    const Path file = dir / ("task-" + token_urlsafe(kTaskXmlNameBytes) + ".xml");
    {
        auto created = TRY(platform::open_file(file, platform::OpenFor::CreateNew));
        auto written = platform::write_all(created, task_xml_file_bytes(definition));
        if (!written) {
            (void)platform::remove_file(file);
            return written.release_error();
        }
    }
    auto registered = run_schtasks({"/Create", "/F", "/TN", std::string(name), "/XML", path_utf8(file)});
    (void)platform::remove_file(file);
    return registered;
}

bool service_task_exists(ServiceTaskKind kind, std::chrono::nanoseconds limit) {
    auto schtasks = platform::system_tool_path(platform::kSchtasksTool);
    if (!schtasks) return false;
    auto output =
        run_command_output(*schtasks, {"/Query", "/TN", std::string(service_task_name(kind))}, limit);
    return output.ok() && output->status.success();
}

}  // namespace vesk
