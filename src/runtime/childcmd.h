// Outside programs run with a time limit, the tailscale certificate fetch and the reading of
// PEM certificate files: small helpers that the commands and the gateway share.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/async.h"
#include "async/clock.h"
#include "base/result.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace vesk {

using platform::ChildOutput;
using platform::ExitStatus;

// `tailscale cert` may stall on the network; past this it is killed and counts as failed.
inline constexpr auto kTailscaleCertTimeout = std::chrono::seconds(120);
// schtasks and PowerShell queries of the scheduled tasks.
inline constexpr auto kServiceQueryTimeout = std::chrono::seconds(10);
// Each of a child's standard output and error is read up to this many bytes.
inline constexpr std::size_t kChildOutputLimit = 64 * 1024 * 1024;
// A certificate file read whole; tailscale's or a user's chain is a few KiB.
inline constexpr std::size_t kPemFileMaxBytes = 16 * 1024 * 1024;

enum class ChildRunFailure { None, StartFailed, TimedOut, WaitFailed, OutputTooLarge };

struct ChildRun {
    ChildRunFailure failure = ChildRunFailure::None;
    ChildOutput output;  // when failure is None
    Error error;         // otherwise; a start failure carries its OS error number
    bool finished() const { return failure == ChildRunFailure::None; }
};

// Starts the child and waits, at most `limit` from its start, for its exit while reading its
// piped standard output and error to their ends, each up to `cap` bytes. When the limit
// passes the child is killed. When the caller stops waiting, the child goes as
// `options.kill_on_drop` says.
awaitable<ChildRun> run_child(platform::ChildOptions options, std::chrono::nanoseconds limit,
                              const Clock& clock = real_clock(), std::size_t cap = kChildOutputLimit);

// `program` with `args`, standard input null, output and error piped, killed on drop; none
// when it cannot start, cannot be waited for, or is still running after `limit`.
awaitable<std::optional<ChildOutput>> run_with_timeout(std::string program,
                                                       std::vector<std::string> args,
                                                       std::chrono::nanoseconds limit,
                                                       const Clock& clock = real_clock());

// Blocks the calling thread: `program` with `args`, standard input null, output and error
// captured, the variables of `extra_env` set on top of the inherited environment. A failed
// start is the OS error unchanged; a child still running after `limit` is killed and the
// error is "{program} did not finish within {N} s" (or "{N} ms"; ErrorKind::TimedOut).
Result<ChildOutput> run_command_output(
    const std::string& program, const std::vector<std::string>& args,
    std::chrono::nanoseconds limit = kServiceQueryTimeout,
    const std::vector<std::pair<std::string, std::string>>& extra_env = {});

// Asks the tailscale client on PATH for a certificate and key for `dns_name` (which must end
// in ".ts.net"), written to ts-cert.pem and ts-key.pem in the private folder tavro-mobile of
// the configuration directory. Blocks while tailscale runs, at most kTailscaleCertTimeout.
// On a non-zero exit tailscale's standard error is copied to ours. None on any failure.
std::optional<std::pair<Path, Path>> fetch_tailscale_cert(std::string_view dns_name);

// The DER bytes of every CERTIFICATE section of a PEM file, in file order; a file without one
// that begins with a DER certificate gives its whole content. Errors: the read error as it
// comes, "{path}: malformed PEM section", "{path}: no certificate found".
Result<std::vector<std::string>> read_pem_certificates(const Path& path);
std::optional<std::string> first_pem_certificate(const Path& path);

// Python's OSError text: "[Errno 2] No such file or directory: '/x'".
std::string python_oserror_text(int code, std::string_view filename);
// The text of a failed program start: "[Errno {}] {}: {}" with the error number, the error's
// own text ("No such file or directory (os error 2)") and the repr() of the program; an error
// without an OS number gives its own text.
std::string spawn_failure_text(const Error& error, std::string_view program);

}  // namespace vesk
