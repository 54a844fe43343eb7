// Pseudo terminals on Linux. The pair is opened the way openpty does it, but with
// O_CLOEXEC on both sides from the first moment, so a child that another thread starts
// meanwhile never inherits them. The program is started with fork: the child becomes a
// session leader (setsid), takes the slave as its controlling terminal (TIOCSCTTY) and as
// its standard streams, marks every other descriptor it inherited close-on-exec, then execs;
// a close-on-exec pipe carries a failed chdir or exec back.
#include "platform/pty.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/env.h"

namespace vesk::platform {

// Held by the child handle and every killer: whether the process id still names the child.
struct PtyKiller::Shared {
    int pid = -1;
    std::mutex mutex;
    bool reaped = false;  // or handed to the central reaper; the id may be reused from then on
};

namespace {

// Exit code of a child whose exec failed (its errno went through the pipe already).
constexpr int kExecFailedExit = 127;

Result<void> set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Error::from_errno(errno);
    return ok();
}

Result<Fd> duplicate(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return Error::from_errno(errno);
    return Fd(copy);
}

Fd open_slave(int master) {
    int slave = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave >= 0) return Fd(slave);
    // Kernels before 4.13: open it by name.
    char name[PATH_MAX];
    if (::ptsname_r(master, name, sizeof name) != 0) return Fd();
    return Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
}

// close_range's flag (<linux/close_range.h>, which older C libraries lack).
constexpr unsigned kCloseRangeCloexec = 1U << 2;

// Every descriptor above standard error close-on-exec, whatever the other threads opened
// without the flag: close_range where the kernel has it (5.11), else one by one up to
// `open_max`. The pipe that reports a failed exec stays usable until the exec.
void mark_inherited_cloexec(int open_max) {
    if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) == 0) return;
    for (int fd = 3; fd < open_max; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// In the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void run_child(int slave, const char* path, char* const* argv, char* const* envp,
                            const char* cwd, int report_fd, int open_max) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);

    int failure = 0;
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) < 0) failure = errno;
    for (int target = 0; failure == 0 && target <= 2; ++target) {
        if (::dup2(slave, target) < 0) failure = errno;
    }
    if (failure == 0 && cwd[0] != '\0' && ::chdir(cwd) < 0) failure = errno;
    if (failure == 0) mark_inherited_cloexec(open_max);
    if (failure == 0) {
        ::execve(path, argv, envp);
        failure = errno;
    }
    [[maybe_unused]] auto n = ::write(report_fd, &failure, sizeof failure);
    ::_exit(kExecFailedExit);
}

}  // namespace

struct PtyStream::Io {
    Io(const Executor& ex, int fd) : descriptor(ex, fd) {}
    asio::posix::stream_descriptor descriptor;
    bool stopped = false;
    bool reading = false;  // a read waits for bytes
};

PtyStream::PtyStream(const Executor& ex, PtyEnd end)
    : io_(std::make_shared<Io>(ex, end.fd_.release())) {}

bool PtyStream::is_open() const { return io_ && io_->descriptor.is_open(); }

void PtyStream::stop() {
    if (!io_) return;
    io_->stopped = true;
    if (io_->reading) io_->descriptor.cancel();
}

void PtyStream::close() {
    if (!io_) return;
    asio::error_code ignored;
    io_->descriptor.close(ignored);
}

// A wait that is cancelled while its task is not (a stop, a time limit that fired late, the
// other direction's cancel) only makes the loops below look again.
awaitable<Result<PtyStream::Read>> PtyStream::read_some(char* data, std::size_t size, bool heed_stop,
                                                        std::chrono::milliseconds idle) {
    using asio::experimental::as_tuple;
    std::shared_ptr<Io> io = io_;
    if (!io) co_return fail("the terminal is closed", ErrorKind::BrokenPipe);
    for (;;) {
        if (!io->descriptor.is_open()) co_return fail("the terminal is closed", ErrorKind::BrokenPipe);
        const ssize_t n = ::read(io->descriptor.native_handle(), data, size);
        if (n > 0) co_return Read{Outcome::Data, static_cast<std::size_t>(n)};
        // EIO: every slave descriptor is closed and everything written before is read.
        if (n == 0 || errno == EIO) co_return Read{Outcome::End, 0};
        if (errno == EINTR) continue;
        if (errno != EAGAIN) co_return Error::from_errno(errno);
        if (heed_stop && io->stopped) co_return Read{Outcome::Stopped, 0};

        auto timed_out = std::make_shared<bool>(false);
        std::optional<asio::steady_timer> timer;
        if (idle.count() >= 0) {
            timer.emplace(io->descriptor.get_executor());
            timer->expires_after(idle);
            timer->async_wait([weak = std::weak_ptr<Io>(io), timed_out](const asio::error_code& ec) {
                if (ec) return;
                *timed_out = true;
                if (auto live = weak.lock()) live->descriptor.cancel();
            });
        }
        io->reading = true;
        auto [ec] = co_await io->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                                       as_tuple(use_awaitable));
        io->reading = false;
        if (timer) timer->cancel();
        if (ec == asio::error::operation_aborted) {
            co_await rethrow_if_cancelled(ec);
            if (*timed_out) co_return Read{Outcome::Idle, 0};
            continue;
        }
        if (ec) co_return asio_error(ec);
    }
}

awaitable<Result<void>> PtyStream::write_all(std::string_view bytes) {
    using asio::experimental::as_tuple;
    std::shared_ptr<Io> io = io_;
    while (!bytes.empty()) {
        if (!io || !io->descriptor.is_open()) co_return fail("the terminal is closed", ErrorKind::BrokenPipe);
        auto [ec, n] = co_await io->descriptor.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                                as_tuple(use_awaitable));
        bytes.remove_prefix(n);
        if (ec == asio::error::operation_aborted) {
            co_await rethrow_if_cancelled(ec);
            continue;
        }
        if (ec) co_return asio_error(ec);
    }
    co_return ok();
}

Result<void> PtyMaster::resize(std::uint16_t rows, std::uint16_t cols) {
    winsize size{rows, cols, 0, 0};
    if (::ioctl(fd_.get(), TIOCSWINSZ, &size) < 0) return Error::from_errno(errno);
    return ok();
}

Result<PtyEnd> PtyMaster::reader() const { return PtyEnd(TRY(duplicate(fd_.get()))); }
Result<PtyEnd> PtyMaster::writer() const { return PtyEnd(TRY(duplicate(fd_.get()))); }

Result<PtyPair> open_pty(std::uint16_t rows, std::uint16_t cols) {
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.is_open()) return Error::from_errno(errno);
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
        return Error::from_errno(errno);
    }
    Fd slave = open_slave(master.get());
    if (!slave.is_open()) return Error::from_errno(errno);
    TRY(set_nonblocking(master.get()));
    PtyPair pair{PtyMaster(std::move(master)), std::move(slave)};
    TRY(pair.master.resize(rows, cols));
    return pair;
}

void PtyKiller::terminate() const {
    if (!shared_) return;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->reaped || shared_->pid <= 0) return;
    ::kill(-shared_->pid, SIGKILL);
    ::kill(shared_->pid, SIGKILL);
}

Result<PtyChild> PtyChild::spawn(const Fd& slave, const PtyCommand& command) {
    auto path = TRY(resolve_program(command.program));

    // Everything the child needs is built before the fork.
    std::vector<std::string> args;
    args.reserve(command.args.size() + 1);
    args.push_back(command.program);
    args.insert(args.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = command.env;
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return Error::from_errno(errno);
    Fd report_read(report[0]);
    Fd report_write(report[1]);
    const long open_max = ::sysconf(_SC_OPEN_MAX);

    pid_t pid = ::fork();
    if (pid < 0) return Error::from_errno(errno);
    if (pid == 0) {
        run_child(slave.get(), path.c_str(), argv.data(), envp.data(), command.cwd.c_str(),
                  report_write.get(), open_max > 0 && open_max < INT_MAX ? static_cast<int>(open_max) : 1024);
    }
    report_write.reset();

    auto shared = std::make_shared<PtyKiller::Shared>();
    shared->pid = pid;
    int child_errno = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        int raw;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        return Error::from_errno(child_errno);
    }
    // The child is ours and unreaped, so its pid names it here for sure.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.is_open()) {
        const int saved = errno;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        int raw;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        return Error::from_errno(saved);
    }
    return PtyChild(std::move(shared), std::move(pidfd));
}

PtyChild::~PtyChild() {
    if (!shared_) return;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->reaped) return;
    ::kill(-shared_->pid, SIGKILL);
    ::kill(shared_->pid, SIGKILL);
    reap_in_background(shared_->pid);
    shared_->reaped = true;
}

int PtyChild::pid() const { return shared_ ? shared_->pid : -1; }

awaitable<Result<void>> PtyChild::exited() {
    if (!shared_ || !pidfd_.is_open()) co_return fail("the child process was moved away", ErrorKind::InvalidInput);
    auto ex = co_await asio::this_coro::executor;
    // Lent to the reactor for the wait, and taken back after it (also when the task unwinds).
    struct Lent {
        asio::posix::stream_descriptor watch;
        Fd& home;
        ~Lent() { home = Fd(watch.release()); }
    } lent{asio::posix::stream_descriptor(ex, pidfd_.release()), pidfd_};
    // Readable once the program has exited; it stays a zombie until reap().
    auto [ec] = co_await lent.watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                               asio::experimental::as_tuple(use_awaitable));
    if (ec) {
        co_await rethrow_if_cancelled(ec);
        co_return asio_error(ec);
    }
    co_return ok();
}

Result<ExitStatus> PtyChild::reap() {
    if (!shared_) return fail("the child process was moved away", ErrorKind::InvalidInput);
    const int pid = shared_->pid;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->reaped) return fail("the child process was already reaped");
    ::kill(-pid, SIGKILL);
    int raw = 0;
    pid_t got;
    do {
        got = ::waitpid(pid, &raw, 0);
    } while (got < 0 && errno == EINTR);
    shared_->reaped = true;
    pidfd_.reset();
    if (got < 0) return Error::from_errno(errno);
    ExitStatus status;
    if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
    return status;
}

}  // namespace vesk::platform
