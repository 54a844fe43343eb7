// Child processes: start with explicit standard streams, environment and folder; wait with
// or without blocking a thread; kill on drop. A child that is dropped before it was waited
// for is handed to one process-wide reaper, so no zombie is ever left behind.
//
// Nothing else in the program may reap children it did not start itself (no waitpid(-1)).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/async.h"
#include "base/result.h"

namespace vesk::platform {

// What the system names an open file or pipe by: a file descriptor on POSIX; on Windows a
// HANDLE, held as an integer (the Windows code never stores a null handle, only -1, which is
// INVALID_HANDLE_VALUE).
#if defined(_WIN32)
using NativeHandle = std::intptr_t;
#else
using NativeHandle = int;
#endif

// An owned file descriptor (a handle on Windows), closed when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(NativeHandle fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    bool is_open() const { return fd_ >= 0; }
    NativeHandle get() const { return fd_; }
    NativeHandle release() { return std::exchange(fd_, NativeHandle(-1)); }
    void reset();

private:
    NativeHandle fd_ = -1;
};

enum class Stdio : unsigned char { Null, Pipe, Inherit };

struct ChildOptions {
    // A path (anything with a "/"), or a bare name looked up in the absolute PATH entries; the
    // first regular, executable file wins. Nothing is ever taken from the working directory.
    std::string program;
    std::vector<std::string> args;  // after the program; passed as they are, one each
    // The whole environment as "NAME=value" entries; none: the current one at start time.
    std::optional<std::vector<std::string>> env;
    std::string cwd;  // empty: the current directory
    Stdio stdin_mode = Stdio::Null;
    Stdio stdout_mode = Stdio::Pipe;
    Stdio stderr_mode = Stdio::Pipe;
    // Dropping the handle of a child that has not been reaped kills it (SIGKILL), and its
    // whole process group when it has its own.
    bool kill_on_drop = true;
    bool new_process_group = false;
    // Bytes the kernel may hold in the child's standard-output pipe; 0: the system default
    // (64 KiB on Linux). A fast producer (a terminal stream) pays one wake-up per pipe-full.
    std::size_t stdout_pipe_bytes = 0;
};

struct ExitStatus {
    std::optional<int> code;  // the exit code; none when a signal ended the child
    int signal = 0;           // the signal that ended it, or 0
    bool success() const { return code == 0; }
};

struct ChildOutput {
    ExitStatus status;
    std::string out;
    std::string err;
};

// The current environment as "NAME=value" entries, in the process's order.
std::vector<std::string> environment_snapshot();
// Sets (replaces or appends) one entry of an environment list.
void set_environment_entry(std::vector<std::string>& env, std::string_view name,
                           std::string_view value);
// The system's text for an errno value, as strerror gives it ("No such file or directory").
std::string os_error_message(int code);
// The program a child would run: a path (anything with a "/") as it is, else the first
// regular, executable file of that name in the absolute PATH entries; ENOENT or EACCES.
Result<std::string> resolve_program(const std::string& program);
// This process's id.
std::uint32_t current_process_id();
// Hands a child that this process started by other means (forkpty) and will not wait for to
// the reaper, which reaps it when it ends.
void reap_in_background(int pid);

class ChildProcess {
public:
    // Starts the child. A start that fails (program missing or not executable, a working
    // folder that cannot be entered, no resources) is the OS error with its errno, as
    // Error::from_errno gives it; the exec failure of the child itself is reported this way
    // too, never as an exit status.
    static Result<ChildProcess> spawn(const ChildOptions& options);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    int pid() const { return pid_; }
    // The parent's ends of the pipes asked for; an empty Fd when there is none (or taken).
    Fd take_stdin() { return std::move(stdin_); }
    Fd take_stdout() { return std::move(stdout_); }
    Fd take_stderr() { return std::move(stderr_); }

    // SIGKILL to the child (to its group when it has its own). Nothing once it is reaped.
    Result<void> kill();
    // The exit status if the child has ended (it is then reaped), else none.
    Result<std::optional<ExitStatus>> try_wait();
    // Blocks the calling thread until the child ends.
    Result<ExitStatus> wait_blocking();
    // Waits without holding a thread. Cancellable; the child is left as it was.
    awaitable<Result<ExitStatus>> wait();
    // Reads the piped standard output and error to their ends and waits for the exit, without
    // holding a thread: the pipes and the exit are watched by the waiting task's own thread,
    // which no other thread has to wake. Past `cap` bytes on a stream (ErrorKind::InvalidData),
    // on a failed read, or when `deadline` (on the steady clock) comes first
    // (ErrorKind::TimedOut) the child is killed. Cancellable: the pipes are then closed and the
    // child is left running.
    awaitable<Result<ChildOutput>> wait_with_output(
        std::size_t cap, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // Blocks the calling thread: reads the piped standard output and error to their ends and
    // waits for the exit, for at most `limit`. When the limit passes (ErrorKind::TimedOut) or a
    // stream passes `cap` bytes (ErrorKind::InvalidData), the child is killed.
    Result<ChildOutput> wait_with_output_blocking(std::chrono::nanoseconds limit, std::size_t cap);

private:
    ChildProcess() = default;
    void release();

    int pid_ = -1;
    Fd pidfd_;  // on Windows the process handle
    Fd job_;    // on Windows the job object that ends the child's whole tree when dropped
    bool own_group_ = false;
    bool kill_on_drop_ = true;
    std::optional<ExitStatus> status_;
    Fd stdin_;
    Fd stdout_;
    Fd stderr_;
};

// PipeStream (platform/pipestream.h) drives the pipe ends of a child.

}  // namespace vesk::platform
