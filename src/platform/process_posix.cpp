// Child processes on POSIX: posix_spawn, which reports a failed exec (and a failed chdir or
// dup2 in the child) as its own return value, so a start failure is never an exit status.
// Exits are watched through pidfds; one reaper thread watches the pidfds of children that are
// waited for asynchronously or were dropped unreaped. A child whose output is collected has
// its pipes and pidfd watched by the waiting task's own thread instead.
#include "platform/process.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/env.h"
#include "platform/outputcap.h"
#include "platform/signals.h"

extern char** environ;

namespace vesk::platform {

namespace {

// Read size of the blocking output collection.
constexpr std::size_t kReadChunk = 64 * 1024;
// Bytes read at a time while a pipe is read to its end.
constexpr std::size_t kReadBuffer = 16 * 1024;
// PATH when the variable is not set (glibc's default for execvp).
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

ExitStatus decode_status(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw)) {
        status.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        status.signal = WTERMSIG(raw);
    }
    return status;
}

// Moves a new descriptor above the standard ones, so that setting up the child's 0, 1 and 2
// can never overwrite a pipe end that is still to be placed.
int lift_above_standard(int fd) {
    if (fd > 2) return fd;
    int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return lifted;
}

Result<std::pair<Fd, Fd>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::from_errno(errno);
    Fd read_end(lift_above_standard(fds[0]));
    if (!read_end.is_open()) {
        int saved = errno;
        ::close(fds[1]);
        return Error::from_errno(saved);
    }
    Fd write_end(lift_above_standard(fds[1]));
    if (!write_end.is_open()) return Error::from_errno(errno);
    return std::make_pair(std::move(read_end), std::move(write_end));
}


struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};
struct SpawnAttributes {
    posix_spawnattr_t attr;
    SpawnAttributes() { posix_spawnattr_init(&attr); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

// Watches children on one thread through one epoll set. Registration and removal are
// epoll_ctl calls made by the caller itself, so neither wakes the thread; it wakes only when a
// watched pidfd is ready. Two kinds of entry:
//  - adopted children belong to the reaper, which reaps and forgets them;
//  - exit watches belong to their ChildProcess, which reaps the child itself once woken.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper* reaper = new Reaper();  // intentionally never destroyed
        return *reaper;
    }

    // False when the child cannot be watched (no thread, a full epoll set).
    bool adopt(int pid, Fd pidfd) {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry entry;
        entry.pid = pid;
        entry.pidfd = pidfd.get();
        entry.owned_pidfd = std::move(pidfd);
        return add_locked(std::move(entry)).has_value();
    }

    std::optional<std::uint64_t> watch(int pidfd, HandoffSender<bool> on_exit) {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry entry;
        entry.pidfd = pidfd;
        entry.on_exit = std::move(on_exit);
        return add_locked(std::move(entry));
    }

    // After this returns the reaper no longer watches that entry's pidfd.
    void unwatch(std::uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return;
        ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, it->second.pidfd, nullptr);
        entries_.erase(it);
    }

private:
    // Events taken from the epoll set per wake-up.
    static constexpr int kEventBatch = 64;

    struct Entry {
        int pid = -1;    // adopted children only
        int pidfd = -1;
        Fd owned_pidfd;  // adopted children: the reaper's own
        std::optional<HandoffSender<bool>> on_exit;  // exit watches only
    };

    Reaper() : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

    std::optional<std::uint64_t> add_locked(Entry entry) {
        if (!ensure_started_locked()) return std::nullopt;
        const auto id = ++next_id_;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, entry.pidfd, &ev) != 0) return std::nullopt;
        entries_.emplace(id, std::move(entry));
        return id;
    }

    bool ensure_started_locked() {
        if (started_) return true;
        if (!epoll_fd_.is_open()) return false;
        try {
            std::thread([this] { run(); }).detach();
            started_ = true;
        } catch (...) {
            return false;
        }
        return true;
    }

    void run() {
        epoll_event events[kEventBatch];
        std::vector<HandoffSender<bool>> exited;
        for (;;) {
            const int ready = ::epoll_wait(epoll_fd_.get(), events, kEventBatch, -1);
            if (ready < 0) continue;  // EINTR; nothing else can fail with these arguments
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (int k = 0; k < ready; ++k) {
                    auto it = entries_.find(events[k].data.u64);
                    if (it == entries_.end()) continue;  // removed meanwhile
                    Entry& entry = it->second;
                    if (!entry.on_exit) {
                        int raw = 0;
                        if (::waitpid(entry.pid, &raw, WNOHANG) == 0) continue;
                    } else {
                        exited.push_back(std::move(*entry.on_exit));
                    }
                    ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, entry.pidfd, nullptr);
                    entries_.erase(it);
                }
            }
            // Sent without the lock: a send may take the waiter's locks.
            for (auto& tx : exited) tx.send(true);
            exited.clear();
        }
    }

    std::mutex mutex_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    Fd epoll_fd_;
    bool started_ = false;
    std::uint64_t next_id_ = 0;
};

// What a collection hands back: both outputs, or the first read error or the cap passed.
using CollectedStreams = Result<std::pair<std::string, std::string>>;

// Reads a child's two pipes to their ends and sees its exit on the waiting task's own thread.
// The pipes and the pidfd sit in a small epoll set of the collection's own, which in turn sits
// in the reactor of the task's context, so only their events wake that thread and no second
// thread has to hand the outputs over.
//
// For its first kQuietPeriod the set watches the pipes for their end only, not for data: a
// short-lived child (most are) then costs one wake-up, when it exits and both pipes end
// together, instead of one more for its output arriving first. Past the quiet period, or for
// a child that fills a pipe and waits, the pipes are also watched for data and read as it
// comes. The same timer then waits for the deadline, if there is one. Each round reads the
// ready pipes until they would block and empties the set's ready list before it waits again
// (one wait pending at a time), so no readiness is missed; this relies on the context being
// run by one thread, as every runtime context is. Handlers run on the task's executor; `stop`
// comes from the task itself.
class OutputCollector : public std::enable_shared_from_this<OutputCollector> {
public:
    static constexpr auto kQuietPeriod = std::chrono::milliseconds(50);

    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    OutputCollector(const Executor& ex, std::size_t cap, Deadline deadline,
                    HandoffSender<CollectedStreams> done)
        : set_(ex), timer_(ex), cap_(cap), deadline_(deadline), done_(std::move(done)) {}

    // `pidfd` -1: the child is already reaped. An empty stream counts as ended.
    void start(Fd out, Fd err, int pidfd) {
        streams_[0] = std::move(out);
        streams_[1] = std::move(err);
        pidfd_ = pidfd;
        exited_ = pidfd < 0;
        Fd set(::epoll_create1(EPOLL_CLOEXEC));
        if (!set.is_open()) return finish(Error::from_errno(errno));
        for (int i = 0; i < 2; ++i) {
            if (!streams_[i].is_open()) continue;
            const int flags = ::fcntl(streams_[i].get(), F_GETFL);
            if (flags < 0 || ::fcntl(streams_[i].get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
                !add(set.get(), streams_[i].get(), i, 0)) {
                return finish(Error::from_errno(errno));
            }
        }
        if (pidfd >= 0 && !add(set.get(), pidfd, kExitSlot, EPOLLIN)) return finish(Error::from_errno(errno));
        asio::error_code ec;
        set_.assign(set.get(), ec);
        if (ec) return finish(asio_error(ec));
        (void)set.release();
        const auto quiet_end = std::chrono::steady_clock::now() + kQuietPeriod;
        if (deadline_ && *deadline_ <= quiet_end) {
            watch_data();  // no time for a quiet period: the timer waits for the deadline
        } else {
            timer_.expires_at(quiet_end);
            timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
                if (ec || !self->done_) return;
                self->watch_data();
            });
        }
        round();
    }

    // Closes the pipes and the set, drops pending waits; the pidfd stays open.
    void stop() {
        done_.reset();
        timer_.cancel();
        asio::error_code ignored;
        set_.close(ignored);
        for (auto& stream : streams_) stream.reset();
    }

private:
    using Descriptor = asio::posix::stream_descriptor;
    static constexpr std::uint64_t kExitSlot = 2;  // slots 0 and 1: standard output and error

    static bool add(int set, int fd, std::uint64_t slot, std::uint32_t events) {
        epoll_event ev{};
        ev.events = events;  // the end (EPOLLHUP) and errors are always reported
        ev.data.u64 = slot;
        return ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev) == 0;
    }

    // The quiet period is over: the pipes are read as their data comes, and the timer waits
    // for the deadline.
    void watch_data() {
        if (deadline_) {
            timer_.expires_at(*deadline_);
            timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
                if (ec || !self->done_) return;
                self->finish(fail("the child did not finish in time", ErrorKind::TimedOut));
            });
        }
        for (int i = 0; i < 2; ++i) {
            if (!streams_[i].is_open()) continue;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = static_cast<std::uint64_t>(i);
            // A pipe that already holds data makes the set ready at once, which ends the wait
            // the last round left pending.
            ::epoll_ctl(set_.native_handle(), EPOLL_CTL_MOD, streams_[i].get(), &ev);
        }
    }

    // Takes every ready event of the set, then waits for the next unless the collection ended.
    void round() {
        epoll_event events[3];
        for (;;) {
            if (!done_) return;
            const int ready = ::epoll_wait(set_.native_handle(), events, 3, 0);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return finish(Error::from_errno(errno));
            if (ready == 0) break;
            for (int k = 0; k < ready && done_; ++k) {
                const std::uint64_t slot = events[k].data.u64;
                if (slot == kExitSlot) {
                    exited_ = true;
                    // The pidfd belongs to the ChildProcess; the set only lets go of it.
                    ::epoll_ctl(set_.native_handle(), EPOLL_CTL_DEL, pidfd_, nullptr);
                } else if (streams_[slot].is_open()) {
                    drain(static_cast<int>(slot));
                }
            }
        }
        if (exited_ && !streams_[0].is_open() && !streams_[1].is_open()) {
            return finish(std::make_pair(std::move(sinks_[0]), std::move(sinks_[1])));
        }
        set_.async_wait(Descriptor::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
            if (!self->done_ || ec == asio::error::operation_aborted) return;
            if (ec) return self->finish(asio_error(ec));
            self->round();
        });
    }

    // Reads what the pipe holds; at its end the pipe is closed (which also takes it out of
    // the set).
    void drain(int which) {
        char buffer[kReadBuffer];
        std::string& sink = sinks_[which];
        for (;;) {
            const auto n = ::read(streams_[which].get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            if (n < 0) return finish(Error::from_errno(errno));
            if (n == 0) {
                streams_[which].reset();
                return;
            }
            if (passes_output_cap(sink.size(), static_cast<std::size_t>(n), cap_)) {
                return finish(fail("output passes " + std::to_string(cap_) + " bytes", ErrorKind::InvalidData));
            }
            sink.append(buffer, static_cast<std::size_t>(n));
        }
    }

    void finish(CollectedStreams outcome) {
        if (!done_) return;
        auto done = std::move(*done_);
        stop();
        done.send(std::move(outcome));
    }

    Descriptor set_;  // the collection's epoll set, in the task's reactor
    asio::steady_timer timer_;  // the quiet period's end, then the deadline
    Fd streams_[2];
    std::string sinks_[2];
    std::size_t cap_;
    Deadline deadline_;
    int pidfd_ = -1;
    bool exited_ = false;
    std::optional<HandoffSender<CollectedStreams>> done_;
};

}  // namespace

Result<std::string> resolve_program(const std::string& program) {
    if (program.empty()) return Error::from_errno(ENOENT);
    if (program.find('/') != std::string::npos) return program;
    auto path = get_env("PATH");
    std::string_view dirs = path ? std::string_view(*path) : kDefaultPath;
    bool denied = false;
    while (true) {
        auto colon = dirs.find(':');
        auto dir = dirs.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate(dir);
            if (candidate.back() != '/') candidate += '/';
            candidate += program;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                if (::access(candidate.c_str(), X_OK) == 0) return candidate;
                denied = true;
            }
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return Error::from_errno(denied ? EACCES : ENOENT);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::vector<std::string> environment_snapshot() {
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
    return env;
}

void set_environment_entry(std::vector<std::string>& env, std::string_view name,
                           std::string_view value) {
    std::string entry = std::string(name) + "=" + std::string(value);
    for (auto& e : env) {
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
            e = std::move(entry);
            return;
        }
    }
    env.push_back(std::move(entry));
}

std::string os_error_message(int code) {
    char buf[256];
    return ::strerror_r(code, buf, sizeof buf);  // the GNU form returns the text
}

namespace {

// A child that cannot be watched through a pidfd: a thread of its own waits for it.
void reap_on_own_thread(int pid) {
    try {
        std::thread([pid] {
            int raw;
            while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
    }
}

}  // namespace

void reap_in_background(int pid) {
    if (pid <= 0) return;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0 && Reaper::instance().adopt(pid, Fd(pidfd))) return;
    reap_on_own_thread(pid);
}

Result<ChildProcess> ChildProcess::spawn(const ChildOptions& options) {
    auto path = TRY(resolve_program(options.program));
    if (options.stdin_mode == Stdio::Pipe) ignore_broken_pipe_signal();

    ChildProcess child;
    child.own_group_ = options.new_process_group;
    child.kill_on_drop_ = options.kill_on_drop;
    SpawnActions fa;
    Fd child_ends[3];
    const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    Fd* parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
    for (int target = 0; target < 3; ++target) {
        int rc = 0;
        switch (modes[target]) {
            case Stdio::Inherit:
                break;
            case Stdio::Null:
                rc = posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null",
                                                      target == 0 ? O_RDONLY : O_WRONLY, 0);
                break;
            case Stdio::Pipe: {
                auto pipe = TRY(make_pipe());
                bool child_reads = target == 0;
                *parent_ends[target] = std::move(child_reads ? pipe.second : pipe.first);
                child_ends[target] = std::move(child_reads ? pipe.first : pipe.second);
                rc = posix_spawn_file_actions_adddup2(&fa.actions, child_ends[target].get(), target);
                // Asking for more than the system allows (pipe-max-size) only keeps the default.
                if (target == 1 && options.stdout_pipe_bytes > 0)
                    ::fcntl(parent_ends[target]->get(), F_SETPIPE_SZ,
                            static_cast<int>(options.stdout_pipe_bytes));
                break;
            }
        }
        if (rc != 0) return Error::from_errno(rc);
    }
    if (!options.cwd.empty()) {
        int rc = posix_spawn_file_actions_addchdir_np(&fa.actions, options.cwd.c_str());
        if (rc != 0) return Error::from_errno(rc);
    }
    // Only the three standard streams pass to the child, whatever the parent left inheritable.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3); rc != 0) {
        return Error::from_errno(rc);
    }

    SpawnAttributes sa;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setsigmask(&sa.attr, &none);
    posix_spawnattr_setsigdefault(&sa.attr, &all);
    posix_spawnattr_setpgroup(&sa.attr, 0);
    posix_spawnattr_setflags(&sa.attr, flags);

    std::vector<char*> argv;
    argv.reserve(options.args.size() + 2);
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    char** env = environ;
    if (options.env) {
        envp.reserve(options.env->size() + 1);
        for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &fa.actions, &sa.attr, argv.data(), env);
    if (rc != 0) return Error::from_errno(rc);
    child.pid_ = pid;
    for (auto& end : child_ends) end.reset();

    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        int saved = errno;
        ::kill(pid, SIGKILL);
        int raw;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        child.pid_ = -1;
        return Error::from_errno(saved).context("cannot watch the child process");
    }
    child.pidfd_ = Fd(pidfd);
    return child;
}

void ChildProcess::release() {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    if (pid_ > 0 && !status_) {
        if (kill_on_drop_) (void)kill();
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) == 0) {
            if (!Reaper::instance().adopt(pid_, std::move(pidfd_))) reap_on_own_thread(pid_);
        }
    }
    pidfd_.reset();
    pid_ = -1;
}

Result<void> ChildProcess::kill() {
    if (pid_ <= 0 || status_) return ok();
    int rc = own_group_ ? ::kill(-pid_, SIGKILL) : -1;
    if (rc != 0) rc = ::kill(pid_, SIGKILL);
    if (rc != 0 && errno != ESRCH) return Error::from_errno(errno);
    return ok();
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return fail("the child process was moved away", ErrorKind::InvalidInput);
    int raw = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &raw, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return Error::from_errno(errno);
    if (got == 0) return std::optional<ExitStatus>();
    status_ = decode_status(raw);
    pidfd_.reset();
    return status_;
}

Result<ExitStatus> ChildProcess::wait_blocking() {
    if (status_) return *status_;
    if (pid_ <= 0) return fail("the child process was moved away", ErrorKind::InvalidInput);
    int raw = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &raw, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return Error::from_errno(errno);
    status_ = decode_status(raw);
    pidfd_.reset();
    return *status_;
}

awaitable<Result<ExitStatus>> ChildProcess::wait() {
    for (;;) {
        auto polled = try_wait();
        if (!polled) co_return polled.release_error();
        if (polled->has_value()) co_return **polled;
        auto ex = co_await asio::this_coro::executor;
        Handoff<bool> exited(ex);
        auto id = Reaper::instance().watch(pidfd_.get(), exited.sender());
        if (!id) co_return fail("cannot watch the child process: no reaper thread");
        struct Unwatch {
            std::uint64_t id;
            ~Unwatch() { Reaper::instance().unwatch(id); }
        };
        Unwatch unwatch{*id};
        auto woken = co_await exited.wait();
        (void)woken;
    }
}

awaitable<Result<ChildOutput>> ChildProcess::wait_with_output(
    std::size_t cap, std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (pid_ <= 0) co_return fail("the child process was moved away", ErrorKind::InvalidInput);
    auto ex = co_await asio::this_coro::executor;
    Handoff<CollectedStreams> done(ex);
    auto collector = std::make_shared<OutputCollector>(ex, cap, deadline, done.sender());
    struct Stop {
        std::shared_ptr<OutputCollector> collector;
        ~Stop() { collector->stop(); }
    };
    Stop stop{collector};
    collector->start(take_stdout(), take_stderr(), status_ ? -1 : pidfd_.get());
    auto collected = co_await done.wait();
    if (!collected) co_return fail("cannot watch the child process: the watch was dropped");
    if (!*collected) {
        (void)kill();
        co_return collected->release_error();
    }
    // The exit was seen, so the status is there to take without waiting.
    auto waiting = wait();
    auto status = co_await std::move(waiting);
    if (!status) co_return status.release_error();
    ChildOutput output;
    output.status = *status;
    output.out = std::move((*collected)->first);
    output.err = std::move((*collected)->second);
    co_return output;
}

Result<ChildOutput> ChildProcess::wait_with_output_blocking(std::chrono::nanoseconds limit,
                                                           std::size_t cap) {
    using std::chrono::steady_clock;
    const auto deadline = steady_clock::now() + limit;
    Fd streams[2] = {take_stdout(), take_stderr()};
    ChildOutput output;
    std::string* sinks[2] = {&output.out, &output.err};
    std::string buf(kReadChunk, '\0');
    for (;;) {
        bool exited = status_.has_value();
        if (exited && !streams[0].is_open() && !streams[1].is_open()) break;
        pollfd fds[3];
        int which[3];
        nfds_t count = 0;
        for (int i = 0; i < 2; ++i) {
            if (!streams[i].is_open()) continue;
            fds[count] = pollfd{streams[i].get(), POLLIN, 0};
            which[count++] = i;
        }
        if (!exited) {
            fds[count] = pollfd{pidfd_.get(), POLLIN, 0};
            which[count++] = 2;
        }
        auto left = deadline - steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) {
            (void)kill();
            return fail("the child did not finish in time", ErrorKind::TimedOut);
        }
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(ms, INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        for (nfds_t k = 0; k < count; ++k) {
            if (fds[k].revents == 0) continue;
            if (which[k] == 2) {
                auto polled = TRY(try_wait());
                (void)polled;
                continue;
            }
            auto& stream = streams[which[k]];
            auto n = ::read(stream.get(), buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return Error::from_errno(errno);
            }
            if (n == 0) {
                stream.reset();
                continue;
            }
            auto& sink = *sinks[which[k]];
            if (passes_output_cap(sink.size(), static_cast<std::size_t>(n), cap)) {
                (void)kill();
                return fail("the child's output passes " + std::to_string(cap) + " bytes",
                            ErrorKind::InvalidData);
            }
            sink.append(buf.data(), static_cast<std::size_t>(n));
        }
    }
    output.status = *status_;
    return output;
}

}  // namespace vesk::platform
