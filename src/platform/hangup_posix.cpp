// The hang-up of a whole terminal session on Linux. The processes of a session are found in
// /proc by the session id in their stat line, never by name. Each one is opened as a pidfd
// and its session id read again after the open: if the pid was reused in between, the
// second reading no longer names the session, and the new process is left alone; once
// open, the pidfd names that one process for good, so the signals never hit another.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/pty.h"

namespace vesk::platform {

namespace {

// Scans of /proc that find no new member end the search for late forks; members that keep
// forking are bounded by this many scans per step.
constexpr int kMaxSessionScans = 8;

// Through syscall(2): glibc 2.36's <sys/pidfd.h> declares these without C linkage.
int open_pidfd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void signal_pidfd(int pidfd, int sig) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
}

struct Member {
    char state = '?';  // the stat line's state letter; 'Z' is a zombie
    long session = -1;
};

// What /proc/<pid>/stat says of a process; none when it is gone or unreadable.
std::optional<Member> read_member(int pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return std::nullopt;
    char line[1024];
    const std::size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = '\0';
    // "pid (comm) state ppid pgrp session ...": the name may hold anything, even ") ", so
    // the fields start after its last ")".
    const std::string text(line, n);
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    Member m;
    int ppid = 0, pgrp = 0;
    const int fields =
        std::sscanf(text.c_str() + close + 1, " %c %d %d %ld", &m.state, &ppid, &pgrp, &m.session);
    if (fields != 4) return std::nullopt;
    return m;
}

bool live_member(const std::optional<Member>& m, int session) {
    return m && m->session == session && m->state != 'Z';
}

// Opens, as pidfds, the session's live processes not yet in `open`; the pids added.
std::vector<int> open_new_members(int session, std::map<int, Fd>& open) {
    std::vector<int> added;
    auto names = directory_names("/proc");
    if (!names) return added;
    for (const std::string& name : *names) {
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::stoi(name);
        if (open.count(pid) != 0 || !live_member(read_member(pid), session)) continue;
        Fd fd(open_pidfd(pid));
        if (!fd.is_open()) continue;  // gone meanwhile
        // The pidfd names one process for good: read again that it is still a member.
        if (!live_member(read_member(pid), session)) continue;
        open.emplace(pid, std::move(fd));
        added.push_back(pid);
    }
    return added;
}

void send(const std::map<int, Fd>& open, int pid, int sig) {
    signal_pidfd(open.at(pid).get(), sig);
}

// Waits until every process in `open` has exited or `deadline` has come; those that exited
// are dropped from `open`.
void wait_for_exits(std::map<int, Fd>& open, std::chrono::steady_clock::time_point deadline) {
    while (!open.empty()) {
        std::vector<pollfd> fds;
        for (const auto& [pid, fd] : open) fds.push_back({fd.get(), POLLIN, 0});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return;
        std::size_t i = 0;
        for (auto it = open.begin(); it != open.end(); ++i) {
            it = fds[i].revents != 0 ? open.erase(it) : std::next(it);
        }
    }
}

}  // namespace

void hang_up_session(int session, std::chrono::milliseconds grace) {
    if (session <= 0) return;
    std::map<int, Fd> members;
    // As the kernel does on a hang-up: SIGHUP, then SIGCONT, so a stopped job sees it too.
    // What members fork meanwhile is found by the next scan.
    for (int scan = 0; scan < kMaxSessionScans; ++scan) {
        const std::vector<int> added = open_new_members(session, members);
        if (added.empty()) break;
        for (int pid : added) send(members, pid, SIGHUP);
        for (int pid : added) send(members, pid, SIGCONT);
    }
    wait_for_exits(members, std::chrono::steady_clock::now() + grace);
    // What is left ignored the hang-up: killed, and so is whatever it forked meanwhile.
    for (const auto& [pid, fd] : members) send(members, pid, SIGKILL);
    for (int scan = 0; scan < kMaxSessionScans; ++scan) {
        const std::vector<int> added = open_new_members(session, members);
        if (added.empty()) break;
        for (int pid : added) send(members, pid, SIGKILL);
    }
}

}  // namespace vesk::platform
