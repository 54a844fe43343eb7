// The process entry.
#include "cli/entry.h"

#include <cstdio>
#include <exception>
#include <string>
#include <variant>

#include "base/console.h"
#include "cli/dispatch.h"
#include "cli/front.h"
#include "platform/stdio.h"
#include "runtime/runtime.h"

namespace vesk {

namespace {

std::int32_t print_early_answer(const CliOutput& answer) {
    std::fwrite(answer.stdout_text.data(), 1, answer.stdout_text.size(), stdout);
    std::fflush(stdout);
    std::fwrite(answer.stderr_text.data(), 1, answer.stderr_text.size(), stderr);
    std::fflush(stderr);
    return answer.exit_code;
}

void print_error(const std::string& line) {
    std::fflush(stdout);  // the command's own output comes first; a failure here is ignored
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::int32_t run_main(int argc, const char* const* argv) {
    const std::vector<std::string> args = cli_arguments(argc, argv);
    auto read = read_command_line(args);
    if (auto* answer = std::get_if<CliOutput>(&read)) return print_early_answer(*answer);
    CliCommand command = std::move(std::get<CliCommand>(read));

    // Before any thread exists, so every line of the process lands in the file.
    if (const std::string log_file(cli_log_file(command)); !log_file.empty()) {
        if (auto redirected = platform::redirect_output_to_file(log_file); !redirected) {
            print_error(log_file_error_line(log_file, redirected.error()));
            return 1;
        }
    }

    auto built = Runtime::build();
    if (!built) {
        print_error(start_error_line(built.error().text()));
        return 1;
    }
    std::unique_ptr<Runtime> runtime = built.release_value();
    std::optional<Result<int>> outcome;
    try {
        outcome.emplace(runtime->block_on(run_command(std::move(command))));
    } catch (const std::exception& e) {
        outcome.emplace(fail(std::string("the command failed: ") + e.what()));
    } catch (...) {
        outcome.emplace(fail("the command failed"));
    }
    runtime->shutdown();
    runtime.reset();

    if (outcome->ok()) return **outcome;
    print_error(cli_error_line(outcome->error()));
    return 1;
}

}  // namespace vesk
