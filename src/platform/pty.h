// Pseudo terminals: open one at a size, resize it, read and write its master side, and run a
// program on its slave side in a session of its own with the terminal as its controlling
// terminal. Every descriptor is close-on-exec; the master side is non-blocking, and the reads
// and writes below wait in poll, where a raised PtyStop ends the wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace vesk::platform {

// A one-way signal seen by every waiter from the moment it is raised. Any thread. (On Windows
// a manual-reset event.)
class PtyStop {
public:
    static Result<PtyStop> create();
    void raise() const;
    bool raised() const;
    NativeHandle fd() const { return fd_.get(); }

private:
    explicit PtyStop(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
};

// One descriptor onto the master side (the master itself or a duplicate of it).
class PtyEnd {
public:
    PtyEnd() = default;
    explicit PtyEnd(Fd fd) : fd_(std::move(fd)) {}

    enum class Outcome { Data, End, Stopped, Idle };
    struct Read {
        Outcome outcome = Outcome::End;
        std::size_t size = 0;  // bytes read, for Data
    };
    // Waits for bytes, the end of the output (every slave descriptor closed), `stop` (when
    // given and no byte is ready) or `idle` without a byte (negative: no limit).
    Result<Read> read_some(char* data, std::size_t size, const PtyStop* stop,
                           std::chrono::milliseconds idle = std::chrono::milliseconds(-1));
    // Writes all of `bytes`; fails when the terminal is gone or `stop` is raised first.
    Result<void> write_all(std::string_view bytes, const PtyStop& stop);
    // Plain blocking I/O on this descriptor and its duplicates (for a bare reader loop).
    Result<void> set_blocking();
    // One blocking read(2): 0 at the end of the output.
    Result<std::size_t> read_blocking(char* data, std::size_t size);

    bool is_open() const { return fd_.is_open(); }
    void close() { fd_.reset(); }

private:
    Fd fd_;
    bool wait_first_ = false;  // the last read gave bytes
#ifdef _WIN32
    Fd event_;  // the overlapped reads' and writes' completion event
#endif
};

#ifdef _WIN32
// The pseudo console (ConPTY) and this side's ends of its two pipes, shared by the master, the
// slave and the child; closed once (ClosePseudoConsole) when the child has exited or the last
// holder lets it go.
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
    // SIGKILL to the child's process group (its own, as a session leader). Nothing once the
    // child has been reaped, so a reused process id is never hit.
    void terminate() const;

private:
    friend class PtyChild;
    struct Shared;
    explicit PtyKiller(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

// Ends every process of the session `session` (the processes whose session id it is) the
// way a hang-up of its terminal would: SIGHUP then SIGCONT to each, so a job stopped with
// Ctrl-Z sees it, then SIGKILL to what is still there after `grace`. Background jobs of an
// interactive shell have process groups of their own, which a signal to the shell's group
// misses. A process that left the session on purpose (setsid) is not touched, and a reused
// process id is never hit. Blocks for at most about `grace`.
void hang_up_session(int session, std::chrono::milliseconds grace);

// A program running on the slave side of a pseudo terminal. Dropped without a wait, it is
// terminated and handed to the central reaper.
class PtyChild {
public:
    // Starts the program in a new session, the slave as its controlling terminal and its
    // standard input, output and error, signals at their defaults. A failed exec or chdir is
    // reported here with its errno.
    static Result<PtyChild> spawn(const PtySlave& slave, const PtyCommand& command);

    PtyChild(PtyChild&&) noexcept = default;
    PtyChild& operator=(PtyChild&&) noexcept = default;
    ~PtyChild();

    int pid() const;
    PtyKiller killer() const { return PtyKiller(shared_); }
    // Blocks until the program exits; then, while its process id (and with it the id of the
    // session it leads) is still held, hangs its session up (hang_up_session with
    // `hangup_grace`), kills what is left of its process group, and reaps it. On Windows the
    // program's job is ended instead (what it left running goes with it) and the pseudo
    // console is closed, which ends its output.
    Result<ExitStatus> wait_and_reap(std::chrono::milliseconds hangup_grace);

private:
    explicit PtyChild(std::shared_ptr<PtyKiller::Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<PtyKiller::Shared> shared_;
};

}  // namespace vesk::platform
