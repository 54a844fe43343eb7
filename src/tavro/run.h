// Running one tavro command: a child process per call, its standard output read as JSON, a
// failure carried as a TavroCallError with tavro's own JSON explanation when it gave one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "async/async.h"
#include "async/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "base/valueor.h"
#include "tavro/locator.h"
#include "tavro/reply.h"  // reply_result_object, reply_result_list

namespace vesk {

// The limit every call of the session-manager client passes.
inline constexpr auto kTavroCallTimeout = std::chrono::seconds(8);
// tavro's standard output and standard error are each read up to this many bytes; a longer
// reply fails the call instead of filling the gateway's memory.
inline constexpr std::size_t kTavroReplyLimit = std::size_t{64} * 1024 * 1024;

// The failure of one tavro call: its message, and the message parsed as JSON (null when it is
// not JSON). Cheap to copy; the data is shared and never changed.
class TavroCallError {
public:
    explicit TavroCallError(std::string message);
    TavroCallError(std::string message, Json data);

    const std::string& message() const { return message_; }
    // Null when there is no data.
    const Json& data() const;
    // The message as a plain error, for callers that report only text.
    Error to_error() const { return Error(message_); }

private:
    std::string message_;
    std::shared_ptr<const Json> data_;  // null pointer: JSON null
};

// A value or the TavroCallError of the call that should have given it.
template <class T>
using TavroResult = ValueOr<T, TavroCallError>;

// Runs tavro once with `args` (each passed as one argument, unchanged), standard input null,
// the gateway's environment and folder, and waits for its exit and both outputs, at most
// `timeout` on `clock`. Success: null for blank output, the JSON document it printed, or
// {"raw": text} for other text. Failures, in this order: "tavro binary not found" (nothing is
// started); the start error "[Errno N] <text> (os error N): '<path>'"; "tavro {args} timed
// out" (the child is killed and reaped); "tavro {args} printed more than 67108864 bytes"; a
// wait error's text; for a non-zero exit the stripped standard error, else standard output,
// else "tavro exited {code}", with the message parsed as JSON as data. Abandoning the call
// kills the child.
awaitable<TavroResult<Json>> run_tavro(std::chrono::nanoseconds timeout, TavroLocator locator,
                                       std::vector<std::string> args,
                                       const Clock& clock = real_clock());

// The message of a call that ran out of its time limit: "tavro {args joined by " "} timed out".
std::string tavro_timed_out_text(const std::vector<std::string>& args);

// How a finished run's outputs become the call's result (the steps after the wait).
// Output bytes are decoded as UTF-8 with U+FFFD for invalid sequences, then stripped of the
// white space of Python's str.strip().
Json tavro_output_value(std::string_view stdout_bytes);
// `exit_code` is the child's code (a value of 2^31 or more prints as a negative number); a
// child ended by signal N is passed as -N.
TavroCallError tavro_exit_error(std::int64_t exit_code, std::string_view stdout_bytes,
                                std::string_view stderr_bytes);

}  // namespace vesk
