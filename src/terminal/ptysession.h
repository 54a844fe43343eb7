// A local program (in practice the user's shell) in a pseudo terminal, as a TerminalSession.
// Once started, a session owns one pseudo terminal, one child and three tasks on one runtime
// worker: the input writer, the output reader and the exit waiter. None holds a thread while
// it waits (the terminal and the child's pidfd are watched by the worker's reactor), so
// sessions that end side by side never wait for each other. The operations only copy, queue
// and signal. Output is delivered on that worker, each read after the gate
// (set_second_subscriber) has let it through: the subscriber must not wait.
//
// Ending: the session ends once, on the first of close, the end of the output, or the
// program's exit; the exit callback runs then (on the thread that called close, or on the
// output reader after it has delivered all output). Whatever way it ends, nothing outlives
// it: the program's whole session is hung up (its jobs too, each in a process group of its
// own; what ignores the hang-up is killed after kPtyDrainLimit), the program is reaped, the
// pseudo terminal is closed as soon as its output is drained, and all three tasks end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "terminal/ptyenv.h"
#include "terminal/terminal.h"

namespace vesk {

// Output is read in chunks of at most this many bytes.
inline constexpr std::size_t kPtyReadChunk = 64 * 1024;
// After the program has exited, output that is still arriving is read until none came for
// kPtyDrainIdle, or for kPtyDrainLimit at most (a process that left the program's session
// may still hold the terminal); then the pseudo terminal is closed. kPtyDrainLimit is also
// how long the session's processes have to end after the hang-up before they are killed.
inline constexpr auto kPtyDrainIdle = std::chrono::milliseconds(100);
inline constexpr auto kPtyDrainLimit = std::chrono::milliseconds(2000);

// Where the registry's environment layers come from: empty on this platform; tests feed
// their own.
using RegistrySource = std::function<RegistryEnvironment()>;
RegistryEnvironment system_registry_environment();

// The command interpreter: COMSPEC when set and not empty, else SHELL when set and not
// empty, else "/bin/sh".
std::string default_shell();

class PtySession final : public TerminalSession, public std::enable_shared_from_this<PtySession> {
public:
    // Use new_pty_session.
    PtySession(std::vector<std::string> argv, std::string cwd, EnvList env, TerminalSize size,
               RegistrySource registry);
    ~PtySession() override;

    // Fails with "already started" (the new callables are dropped uncalled), "empty argv",
    // "no async runtime is running", or the pseudo terminal's or the program's start failure; after a failure other than
    // the first, the callables stay stored and a later close runs the exit callback.
    Result<void> start(OutputSubscriber subscriber, ExitCallback on_exit) override;
    // Dropped before a successful start and after the input writer has stopped.
    void write(std::string_view bytes) override;
    // Room once no more than kTerminalInputBacklog bytes wait for the program.
    asio::awaitable<void> input_room() override;
    // Applied to the open pseudo terminal on every call, changed or not.
    void resize(std::int64_t cols, std::int64_t rows) override;
    // Kills the program when it runs (input still queued is dropped), then ends the session
    // on this thread.
    void close() override;
    void scroll(bool up, std::int64_t lines, std::int64_t repeat) override;  // no effect
    // Awaited before each read of output; replaces an earlier one.
    void set_second_subscriber(OutputGate gate) override;
    TerminalSize terminal_size() const override;

    const std::vector<std::string>& argv() const { return argv_; }
    const std::string& cwd() const { return cwd_; }
    // The settings the child's environment gets last (see new_pty_session).
    const EnvList& env() const { return env_; }
    // The process id of the program; none before a successful start.
    std::optional<int> pid() const;

    // What a start adds; the type is the .cpp file's.
    struct Running;

private:
    void end();  // the single place the session ends
    static asio::awaitable<void> read_output(std::shared_ptr<PtySession> self, std::shared_ptr<Running> running);
    asio::awaitable<void> output_room();       // the gate's wait, if there is a gate
    void finish_output(Running& running);  // on the output reader

    const std::vector<std::string> argv_;
    const std::string cwd_;
    const EnvList env_;
    const RegistrySource registry_;

    mutable std::mutex mutex_;
    std::shared_ptr<const OutputSubscriber> subscriber_;
    OutputGate gate_;
    ExitCallback on_exit_;
    std::shared_ptr<Running> running_;  // pseudo terminal, killer and input queue, once started
    TerminalSize size_;
    bool ended_ = false;
};

// A session that is not started yet. `cwd`: none or empty gives the home directory. The
// session's environment list is the gateway's own with the terminal settings and then
// `extra` applied (see session_environment).
std::shared_ptr<PtySession> new_pty_session(std::vector<std::string> argv, std::int64_t cols,
                                            std::int64_t rows,
                                            std::optional<std::string> cwd = std::nullopt,
                                            const EnvList& extra = {},
                                            RegistrySource registry = system_registry_environment);

}  // namespace vesk
