// The client of the tavro core daemon: one long-lived `tavro-core connect` child, started on
// the first call and greeted with "hello", that answers newline-delimited JSON-RPC 2.0 on its
// standard output. Many calls share one daemon at once; each waits only for the reply with
// its own id. A daemon that has exited is replaced by the next call; one that lets a call go
// unanswered, or whose input cannot be written, is ended (killed) by that call.
// The daemon's reader, writer and watchdog run on the runtime's workers, whichever context
// made the call that started it.
//
// A process may hold any number of clients (the direct gateway keeps one, each relay session
// its own); they share nothing, and their ids and daemons are their own. Only async code
// includes this header.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "async/async.h"
#include "base/json.h"
#include "base/result.h"
#include "state/hostcontext.h"

namespace vesk {

// For the write of a request and its reply together, counted from the start of the write.
inline constexpr auto kCoreReplyTimeout = std::chrono::seconds(10);
// Of one reply line, line feed counted: the reader stops for good at a longer one, and the
// calls still waiting on that daemon end by their time limit.
inline constexpr std::size_t kCoreReplyLineMaxBytes = 8'388'608;
inline constexpr std::size_t kCoreReadBufferBytes = 8 * 1024;
// Once a daemon's output has ended, how long and how often the reader looks for its exit, so
// that a daemon that died is reaped at once instead of at the next call.
inline constexpr auto kCoreExitReapWait = std::chrono::seconds(2);
inline constexpr auto kCoreExitReapPoll = std::chrono::milliseconds(20);

inline constexpr std::string_view kCoreNotInstalled = "tavro-core is not installed on this host";
inline constexpr std::string_view kCoreConnectionClosed = "tavro-core connection closed";

// A failure of a core call or of a desktop-app command (CoreError) is an Error of one of two
// kinds: a text, or the start failure of the program, which carries the operating system's
// error (type "OSError"; longpoll_error_text writes it as OSError('...')).
bool is_core_start_failure(const Error& error);

namespace detail {
struct CoreLink;        // one daemon's input queue and waiting calls
struct CoreConnection;  // the running daemon: its process and its link
struct CoreOutcome;     // how one request ended
}  // namespace detail

class CoreClient {
public:
    // `program`: the daemon's executable; none makes every call fail with kCoreNotInstalled.
    explicit CoreClient(std::optional<std::string> program);
    // Does not kill the daemon: its standard input closes once no call still writes to it,
    // and the reaper collects it when it ends.
    ~CoreClient();
    CoreClient(const CoreClient&) = delete;
    CoreClient& operator=(const CoreClient&) = delete;

    const std::optional<std::string>& program() const { return program_; }

private:
    friend awaitable<Result<Json>> core_call(CoreClient& client, std::string method, Json params);
    using Link = detail::CoreLink;
    using Outcome = detail::CoreOutcome;

    std::shared_ptr<Link> live_link();
    Result<std::shared_ptr<Link>> start_daemon(const Executor& ex);
    awaitable<Outcome> send_request(Link& link, std::string_view method, const Json& params);
    Error finish_failed_call(const std::shared_ptr<Link>& link, Outcome outcome);

    const std::optional<std::string> program_;
    std::atomic<std::int64_t> last_id_{0};  // ids are the client's own, from 1, never reused
    AsyncLock connect_lock_;                // the check-and-connect step with its "hello"
    std::mutex connection_mutex_;           // held only to look at, replace or clear
    std::unique_ptr<detail::CoreConnection> connection_;
};

// A client whose program is found with VESK_CORE_PATH and the names "tavro-core", then "tvc"
// (find_program). Starts nothing. Looks at a few files.
std::shared_ptr<CoreClient> new_core_client();

// The "result" of one call (null when the reply has none), starting and greeting a daemon
// first when none is running. Failures:
//   kCoreNotInstalled without a program; the start failure of the daemon (is_core_start_failure);
//   "tavro-core did not answer: TimeoutError" when no reply came within kCoreReplyTimeout, and
//   "... ConnectionResetError" or "... BrokenPipeError" when the request could not be written:
//   that daemon's connection is then ended and the daemon killed;
//   kCoreConnectionClosed when the daemon's output ended while the call waited;
//   the daemon's own error message (core_error_message) when the reply carries "error".
// The caller keeps `client` alive until the call ends; abandoning the call is safe.
awaitable<Result<Json>> core_call(CoreClient& client, std::string method, Json params);

}  // namespace vesk
