// The hang-up of a whole terminal session on Linux. The processes of a session are found in
// /proc by the session id in their stat line, never by name. Each one is opened as a pidfd
// and its session id read again after the open: if the pid was reused in between, the
// second reading no longer names the session, and the new process is left alone; once
// open, the pidfd names that one process for good, so the signals never hit another.
//
// A search lists /proc through its own directory descriptor and reads each stat file with
// openat and read: no stdio, so no process-wide lock is taken and searches of sessions that
// end side by side never wait for each other.
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/pty.h"

namespace vesk::platform {

namespace {

// Searches of /proc that find no new member end the search for late forks; members that keep
// forking are bounded by this many searches per step.
constexpr int kMaxSessionScans = 8;
// Bytes of directory entries taken from /proc per getdents64 call.
constexpr std::size_t kDirentBuffer = 32 * 1024;
// Bytes of a stat line read: the fields needed end well before (the name is at most 64).
constexpr std::size_t kStatLineBytes = 512;

// Through syscall(2): glibc 2.36's <sys/pidfd.h> declares these without C linkage.
int open_pidfd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void signal_pidfd(int pidfd, int sig) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
}

struct Member {
    char state = '?';  // the stat line's state letter; 'Z' is a zombie
    long session = -1;
};

// Skips spaces, then reads one decimal number (with an optional sign); none without digits.
std::optional<long> next_number(const char*& at, const char* end) {
    while (at < end && *at == ' ') ++at;
    bool negative = false;
    if (at < end && *at == '-') {
        negative = true;
        ++at;
    }
    const char* digits = at;
    long value = 0;
    while (at < end && *at >= '0' && *at <= '9') value = value * 10 + (*at++ - '0');
    if (at == digits) return std::nullopt;
    return negative ? -value : value;
}

// What /proc/<pid>/stat says of a process; none when it is gone or unreadable. `name` is the
// pid's entry name in /proc.
std::optional<Member> read_member(int proc, const char* name) {
    char path[32];
    const std::size_t length = std::strlen(name);
    if (length + sizeof "/stat" > sizeof path) return std::nullopt;
    std::memcpy(path, name, length);
    std::memcpy(path + length, "/stat", sizeof "/stat");
    Fd file(::openat(proc, path, O_RDONLY | O_CLOEXEC));
    if (!file.is_open()) return std::nullopt;
    char line[kStatLineBytes];
    ssize_t n;
    do {
        n = ::read(file.get(), line, sizeof line);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    // "pid (comm) state ppid pgrp session ...": the name may hold anything, even ") ", so
    // the fields start after its last ")".
    const char* end = line + n;
    const char* at = end;
    while (at > line && at[-1] != ')') --at;
    if (at == line) return std::nullopt;
    while (at < end && *at == ' ') ++at;
    if (at == end) return std::nullopt;
    Member m;
    m.state = *at++;
    const auto ppid = next_number(at, end);
    const auto pgrp = next_number(at, end);
    const auto session = next_number(at, end);
    if (!ppid || !pgrp || !session) return std::nullopt;
    m.session = *session;
    return m;
}

bool live_member(const std::optional<Member>& m, int session) {
    return m && m->session == session && m->state != 'Z';
}

// A process id from a /proc entry name; none for the entries that name no process.
std::optional<int> pid_of(const char* name) {
    if (name[0] < '1' || name[0] > '9') return std::nullopt;
    long pid = 0;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || pid > (1L << 30)) return std::nullopt;
        pid = pid * 10 + (*c - '0');
    }
    return static_cast<int>(pid);
}

bool known(const std::vector<std::pair<int, Fd>>& members, int pid) {
    return std::any_of(members.begin(), members.end(), [pid](const auto& m) { return m.first == pid; });
}

// One search: opens, as pidfds, the session's live processes not yet in `members` and adds
// them at its end; the number added.
std::size_t add_new_members(int session, std::vector<std::pair<int, Fd>>& members) {
    Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.is_open()) return 0;
    const std::size_t before = members.size();
    std::vector<char> buffer(kDirentBuffer);
    for (;;) {
        const long got = ::syscall(SYS_getdents64, proc.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (long offset = 0; offset < got;) {
            // linux_dirent64: inode, offset, record length, type, then the name.
            auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + offset);
            offset += entry->d_reclen;
            const char* name = entry->d_name;
            const auto pid = pid_of(name);
            if (!pid || known(members, *pid) || !live_member(read_member(proc.get(), name), session)) {
                continue;
            }
            Fd fd(open_pidfd(*pid));
            if (!fd.is_open()) continue;  // gone meanwhile
            // The pidfd names one process for good: read again that it is still a member.
            if (!live_member(read_member(proc.get(), name), session)) continue;
            members.emplace_back(*pid, std::move(fd));
        }
    }
    return members.size() - before;
}

void signal_from(const std::vector<std::pair<int, Fd>>& members, std::size_t first, int sig) {
    for (std::size_t i = first; i < members.size(); ++i) signal_pidfd(members[i].second.get(), sig);
}

bool ended(const Fd& pidfd) {
    pollfd p{pidfd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

}  // namespace

SessionHangup::SessionHangup(const PtyChild& leader) : session_(leader.pid()) {}

void SessionHangup::hang_up() {
    if (session_ <= 0) return;
    // As the kernel does on a hang-up: SIGHUP, then SIGCONT, so a stopped job sees it too.
    // What members fork meanwhile is found by the next search.
    for (int scan = 0; scan < kMaxSessionScans; ++scan) {
        const std::size_t first = members_.size();
        if (add_new_members(session_, members_) == 0) break;
        found_any_ = true;
        signal_from(members_, first, SIGHUP);
        signal_from(members_, first, SIGCONT);
    }
}

void SessionHangup::drop_ended() {
    std::erase_if(members_, [](const auto& m) { return ended(m.second); });
}

awaitable<void> SessionHangup::wait(std::chrono::milliseconds limit) {
    drop_ended();
    if (members_.empty()) co_return;
    // The members' pidfds in one epoll set of their own, which the task's reactor watches as
    // one descriptor however many members there are.
    Fd set(::epoll_create1(EPOLL_CLOEXEC));
    if (!set.is_open()) co_return;
    for (const auto& [pid, fd] : members_) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd.get();
        ::epoll_ctl(set.get(), EPOLL_CTL_ADD, fd.get(), &ev);
    }
    auto ex = co_await asio::this_coro::executor;
    // Shared with the timer's handler, which may run after the wait has ended.
    struct Watch {
        Watch(const Executor& ex, int fd) : set(ex, fd) {}
        asio::posix::stream_descriptor set;
        bool timed_out = false;
    };
    auto watch = std::make_shared<Watch>(ex, set.release());
    asio::steady_timer timer(ex);
    timer.expires_after(limit);
    timer.async_wait([watch](const asio::error_code& ec) {
        if (ec) return;
        watch->timed_out = true;
        watch->set.cancel();
    });
    using asio::experimental::as_tuple;
    while (!members_.empty() && !watch->timed_out) {
        auto [ec] = co_await watch->set.async_wait(asio::posix::stream_descriptor::wait_read,
                                                   as_tuple(use_awaitable));
        if (ec) {
            timer.cancel();
            co_await rethrow_if_cancelled(ec);
            co_return;  // the limit, or the set failed
        }
        // Members that ended leave the set with their pidfds.
        for (const auto& [pid, fd] : members_) {
            if (ended(fd)) ::epoll_ctl(watch->set.native_handle(), EPOLL_CTL_DEL, fd.get(), nullptr);
        }
        drop_ended();
    }
    timer.cancel();
    // The set is closed before the pidfds it watches can be.
    asio::error_code ignored;
    watch->set.close(ignored);
}

void SessionHangup::kill_rest() {
    if (!found_any_) return;
    // What is left ignored the hang-up: killed, and so is whatever it forked meanwhile.
    drop_ended();
    signal_from(members_, 0, SIGKILL);
    for (int scan = 0; scan < kMaxSessionScans; ++scan) {
        const std::size_t first = members_.size();
        if (add_new_members(session_, members_) == 0) break;
        signal_from(members_, first, SIGKILL);
    }
    members_.clear();
}

}  // namespace vesk::platform
