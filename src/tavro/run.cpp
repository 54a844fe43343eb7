// The tavro runner.
#include "tavro/run.h"

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "base/text.h"
#include "platform/process.h"
#include "runtime/childcmd.h"

namespace vesk {

namespace {

// tavro's output as the text the runner works with: lossy UTF-8, stripped like str.strip().
std::string output_text(std::string_view bytes) { return std::string(py_strip(utf8_lossy(bytes))); }

Json parsed_or_null(std::string_view text) {
    auto parsed = parse_json(text);
    return parsed ? parsed.release_value() : Json();
}

}  // namespace

TavroCallError::TavroCallError(std::string message) : message_(std::move(message)) {}

TavroCallError::TavroCallError(std::string message, Json data) : message_(std::move(message)) {
    if (!data.is_null()) data_ = std::make_shared<const Json>(std::move(data));
}

const Json& TavroCallError::data() const {
    static const Json kNull;
    return data_ ? *data_ : kNull;
}

std::string tavro_timed_out_text(const std::vector<std::string>& args) {
    return "tavro " + py_join(" ", args) + " timed out";
}

Json tavro_output_value(std::string_view stdout_bytes) {
    std::string text = output_text(stdout_bytes);
    if (text.empty()) return Json();
    auto parsed = parse_json(text);
    if (parsed) return parsed.release_value();
    Json raw = Json::object();
    raw["raw"] = std::move(text);
    return raw;
}

TavroCallError tavro_exit_error(std::int64_t exit_code, std::string_view stdout_bytes,
                                std::string_view stderr_bytes) {
    std::string message = output_text(stderr_bytes);
    if (message.empty()) message = output_text(stdout_bytes);
    Json data = parsed_or_null(message);
    if (message.empty()) {
        // Windows exit codes are unsigned 32-bit values, printed as Python sees them: signed.
        const auto code = static_cast<std::int32_t>(static_cast<std::uint32_t>(exit_code));
        message = "tavro exited " + std::to_string(code);
    }
    return TavroCallError(std::move(message), std::move(data));
}

awaitable<TavroResult<Json>> run_tavro(std::chrono::nanoseconds timeout, TavroLocator locator,
                                       std::vector<std::string> args, const Clock& clock) {
    std::optional<std::string> path = tavro_binary_path(locator);
    if (!path || path->empty()) co_return TavroCallError("tavro binary not found");

    platform::ChildOptions options;
    options.program = *path;
    // A bare name would be searched on PATH by the spawn; the located path is used as it is.
#if defined(_WIN32)
    const bool bare = options.program.find_first_of("/\\:") == std::string::npos;
#else
    const bool bare = options.program.find('/') == std::string::npos;
#endif
    if (bare) options.program = "./" + options.program;
    options.args = args;  // kept for the failure messages
    options.stdin_mode = platform::Stdio::Null;
    options.stdout_mode = platform::Stdio::Pipe;
    options.stderr_mode = platform::Stdio::Pipe;
    options.kill_on_drop = true;

    auto running = run_child(std::move(options), timeout, clock, kTavroReplyLimit);
    ChildRun run = co_await std::move(running);
    switch (run.failure) {
        case ChildRunFailure::None:
            break;
        case ChildRunFailure::StartFailed:
            co_return TavroCallError(spawn_failure_text(run.error, *path));
        case ChildRunFailure::TimedOut:
            co_return TavroCallError(tavro_timed_out_text(args));
        case ChildRunFailure::OutputTooLarge:
            co_return TavroCallError("tavro " + py_join(" ", args) + " printed more than " +
                                     std::to_string(kTavroReplyLimit) + " bytes");
        case ChildRunFailure::WaitFailed:
            co_return TavroCallError(run.error.text());
    }
    const platform::ExitStatus& status = run.output.status;
    if (status.success()) co_return tavro_output_value(run.output.out);
    const std::int64_t code = status.code ? *status.code : -static_cast<std::int64_t>(status.signal);
    co_return tavro_exit_error(code, run.output.out, run.output.err);
}

}  // namespace vesk
