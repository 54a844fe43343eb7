// Pseudo terminals: open one at a size, resize it, read and write its master side, and run a
// program on its slave side in a session of its own with the terminal as its controlling
// terminal; then hang that session up. Every descriptor is close-on-exec; the master side is
// non-blocking, and driven by the runtime's I/O (PtyStream), whose waits hold no thread. On
// Windows the terminal is a pseudo console (ConPTY) and the session is the program's job.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/async.h"
#include "base/result.h"
#include "platform/process.h"

namespace vesk::platform {

// One descriptor onto the master side (the master itself or a duplicate of it), for a
// PtyStream to drive.
class PtyEnd {
public:
    PtyEnd() = default;
    explicit PtyEnd(Fd fd) : fd_(std::move(fd)) {}
    bool is_open() const { return fd_.is_open(); }
    void close() { fd_.reset(); }

private:
    friend class PtyStream;
    Fd fd_;
};

#ifdef _WIN32
// The pseudo console (ConPTY) and this side's ends of its two pipes, shared by the master, the
// slave and the child; closed once (ClosePseudoConsole) by the hang-up or the reap of the
// child, or when the last holder lets it go.
struct PtyConsole;

// What a program is spawned on: the pseudo console itself. Dropping it gives up this hold.
class PtySlave {
public:
    PtySlave() = default;
    explicit PtySlave(std::shared_ptr<PtyConsole> console) : console_(std::move(console)) {}
    void reset() { console_.reset(); }
    const std::shared_ptr<PtyConsole>& console() const { return console_; }

private:
    std::shared_ptr<PtyConsole> console_;
};
#else
using PtySlave = Fd;
#endif

// One descriptor onto the master side driven by the runtime's I/O: its waits suspend the
// task, never a thread. Every call on the thread of the executor it was made with; at most
// one read and one write at a time.
class PtyStream {
public:
    PtyStream(const Executor& ex, PtyEnd end);
    PtyStream(PtyStream&&) = default;
    PtyStream& operator=(PtyStream&&) = default;
    ~PtyStream() { close(); }

    enum class Outcome { Data, End, Stopped, Idle };
    struct Read {
        Outcome outcome = Outcome::End;
        std::size_t size = 0;  // bytes read, for Data
    };
    // Waits for bytes, the end of the output, a stop (stop(), when `heed_stop` and no byte is
    // ready) or `idle` without a byte (negative: no limit).
    awaitable<Result<Read>> read_some(char* data, std::size_t size, bool heed_stop = true,
                                      std::chrono::milliseconds idle = std::chrono::milliseconds(-1));
    // Writes all of `bytes`; fails when the terminal is gone.
    awaitable<Result<void>> write_all(std::string_view bytes);
    // From now on reads that heed it end with Stopped once no byte is ready; a read waiting
    // now ends at once.
    void stop();
    // Ends the waits of both directions (they fail) and closes the descriptor.
    void close();
    bool is_open() const;

private:
    struct Io;
    std::shared_ptr<Io> io_;  // shared with the operations under way
};

class PtyMaster {
public:
#ifdef _WIN32
    explicit PtyMaster(std::shared_ptr<PtyConsole> console) : console_(std::move(console)) {}
#else
    explicit PtyMaster(Fd fd) : fd_(std::move(fd)) {}
    int fd() const { return fd_.get(); }
#endif
    // Resizes the terminal (TIOCSWINSZ, no pixel size; its foreground group sees SIGWINCH; on
    // Windows ResizePseudoConsole).
    Result<void> resize(std::uint16_t rows, std::uint16_t cols);
    // A duplicate of the master for the output reader, and one for the input writer (on
    // Windows of the console's output and input pipes).
    Result<PtyEnd> reader() const;
    Result<PtyEnd> writer() const;

private:
#ifdef _WIN32
    std::shared_ptr<PtyConsole> console_;
#else
    Fd fd_;
#endif
};

struct PtyPair {
    PtyMaster master;
    PtySlave slave;  // used once, to spawn; the output ends only after it is closed
};

// A new pseudo terminal of the given size.
Result<PtyPair> open_pty(std::uint16_t rows, std::uint16_t cols);

struct PtyCommand {
    // A path (anything with a "/"), or a bare name looked up in the absolute PATH entries.
    std::string program;
    std::vector<std::string> args;  // after the program
    std::string cwd;                // empty: the current directory
    std::vector<std::string> env;   // the whole environment, "NAME=value"
};

// Terminates a child of a pseudo terminal; copies share one child. Any thread.
class PtyKiller {
public:
    // SIGKILL to the child's process group (its own, as a session leader); on Windows the end
    // of its job. Nothing once the child has been reaped, so a reused process id is never hit.
    void terminate() const;

private:
    friend class PtyChild;
    friend class SessionHangup;
    struct Shared;
    explicit PtyKiller(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

// A program running on the slave side of a pseudo terminal. Dropped unreaped, it is
// terminated and handed to the central reaper.
class PtyChild {
public:
    // Starts the program in a new session, the slave as its controlling terminal and its
    // standard input, output and error, signals at their defaults, and no other descriptor of
    // this process (all are close-on-exec in the child, whoever opened them). A failed exec or
    // chdir is reported here with its errno; so is a kernel without pidfds (before 5.3), as
    // the child is held by one. On Windows the program runs attached to the pseudo console, in
    // a job of its own.
    static Result<PtyChild> spawn(const PtySlave& slave, const PtyCommand& command);

    PtyChild(PtyChild&&) noexcept = default;
    PtyChild& operator=(PtyChild&&) noexcept = default;
    ~PtyChild();

    int pid() const;
    PtyKiller killer() const { return PtyKiller(shared_); }

    // Waits on the runtime's I/O until the program has exited, leaving it unreaped, so its ids
    // (and with them the id of the session it leads) stay held for a hang-up (SessionHangup).
    // Cancellable.
    awaitable<Result<void>> exited();
    // Kills what is left of the program's process group and reaps it; waits only when it has
    // not exited yet. On Windows it ends the program's job and closes the pseudo console, when
    // the hang-up has not done so.
    Result<ExitStatus> reap();

private:
    friend class SessionHangup;
    PtyChild(std::shared_ptr<PtyKiller::Shared> shared, Fd pidfd)
        : shared_(std::move(shared)), pidfd_(std::move(pidfd)) {}
    std::shared_ptr<PtyKiller::Shared> shared_;
    Fd pidfd_;  // on Windows the process handle is in `shared_`; this stays empty
};

// The hang-up of a terminal session, once its leader, the program of a PtyChild, has exited:
// ends every process of its session (those whose session id is the leader's process id) the
// way a hang-up of its terminal would. hang_up() sends SIGHUP then SIGCONT to each, so a job
// stopped with Ctrl-Z sees it; what is still there after a grace period (wait) goes with
// kill_rest(). Background jobs of an interactive shell have process groups of their own, which
// a signal to the shell's group misses. A process that left the session on purpose (setsid) is
// not touched. Members are found in /proc and held as pidfds from then on, so a reused process
// id is never hit, as long as the leader stays unreaped while a search runs. One search reads
// each /proc/<pid>/stat once, without any process-wide lock.
//
// On Windows the session is the program's job: hang_up() ends the job (what the program left
// running goes with it) and closes the pseudo console, which ends its output; it finds nobody
// to wait for, so the rest has nothing to do. Run it off the thread that reads the output:
// closing a pseudo console may wait until its last output has been read.
class SessionHangup {
public:
    explicit SessionHangup(const PtyChild& leader);
    SessionHangup(SessionHangup&&) = default;
    SessionHangup& operator=(SessionHangup&&) = default;

    // Blocking for a short while (it reads /proc): SIGHUP and SIGCONT to every live member,
    // searching again for what they fork meanwhile until a search finds nobody new.
    void hang_up();
    // Whether hang_up found anybody. When not, the session is over: nobody is left to fork
    // into it, and kill_rest has nothing to do.
    bool found_any() const { return found_any_; }
    // Until every member found has ended, or for `limit` at most, as a task on the runtime's
    // I/O, holding no thread. Cancellable.
    awaitable<void> wait(std::chrono::milliseconds limit);
    // Blocking for a short while: SIGKILL to the members still running and to what they have
    // forked meanwhile (searched for again).
    void kill_rest();

private:
#ifdef _WIN32
    std::shared_ptr<PtyKiller::Shared> leader_;
#else
    void drop_ended();
    int session_;
    std::vector<std::pair<int, Fd>> members_;  // pid and pidfd, of the members not seen ending
#endif
    bool found_any_ = false;
};

}  // namespace vesk::platform
