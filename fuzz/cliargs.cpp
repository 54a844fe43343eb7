// libFuzzer target for the command line: the input is an argument list (arguments separated
// by NUL bytes), made valid UTF-8 as the process entry does, then pre-scanned, parsed and
// rendered. Every answer must be one of the three documented forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "cli/front.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start <= bytes.size() && !bytes.empty()) {
        auto end = bytes.find('\0', start);
        if (end == std::string_view::npos) end = bytes.size();
        args.push_back(vesk::utf8_lossy(bytes.substr(start, end - start)));
        start = end + 1;
    }

    auto result = vesk::read_command_line(args);
    if (const auto* out = std::get_if<vesk::CliOutput>(&result)) {
        switch (out->exit_code) {
            case 0:  // help or version
            case 1:  // no subcommand: the root help
                check(!out->stdout_text.empty() && out->stdout_text.back() == '\n');
                check(out->stderr_text.empty());
                break;
            case 2: {
                check(out->stdout_text.empty());
                const std::string& err = out->stderr_text;
                check(err.starts_with("usage: vesk") && err.back() == '\n');
                check(err.find(": error: ") != std::string::npos);
                check(!vesk::utf8_validate(err));
                break;
            }
            default: check(false);
        }
    } else {
        const auto& command = std::get<vesk::CliCommand>(result);
        (void)vesk::cli_log_file(command);
    }
    return 0;
}
