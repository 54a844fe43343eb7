// A real `vesk serve` in a child process for end-to-end tests: a private home and
// configuration folder, a free loopback port, its output captured in files and watched line
// by line, and raw loopback sockets to talk to it. Every gateway started here gets --host
// (or the caller's preset public_host), so no host discovery ever runs.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/strings.h"

namespace vesk::support {

inline constexpr auto kServeStartLimit = std::chrono::seconds(30);
inline constexpr auto kChildExitLimit = std::chrono::seconds(30);

// A port that was free on 127.0.0.1 a moment ago (the kernel's pick for port 0).
inline std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

// The environment of a child run in a private home: HOME, XDG_CONFIG_HOME=<home>/cfg, PATH
// with <home>/bin first (for stand-ins) and then the system folders, LANG; nothing else.
inline std::map<std::string, std::string> private_home_env(const std::filesystem::path& home) {
    return {{"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / "cfg").string()},
            {"PATH", (home / "bin").string() + ":/usr/bin:/bin"},
            {"LANG", "C.UTF-8"}};
}

// A child process with its output in two files; killed and reaped when dropped.
class ChildRun {
public:
    ChildRun(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::filesystem::path& scratch,
             const std::string& tag)
        : out_path_(scratch / (tag + ".out")), err_path_(scratch / (tag + ".err")) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> argv_text{program};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc =
            ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << program << ": " << rc;
            pid_ = -1;
        }
    }
    ~ChildRun() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int ignored = 0;
            ::waitpid(pid_, &ignored, 0);
        }
    }
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;

    int pid() const { return pid_; }
    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }
    void signal(int sig) const {
        if (pid_ > 0 && !status_) ::kill(pid_, sig);
    }

    // The exit status, or none when it has not exited normally within `limit` (or was
    // ended by a signal).
    std::optional<int> wait_exit(std::chrono::milliseconds limit =
                                     std::chrono::duration_cast<std::chrono::milliseconds>(
                                         kChildExitLimit)) {
        if (pid_ <= 0) return std::nullopt;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                break;
            }
            if (std::chrono::steady_clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!WIFEXITED(*status_)) return std::nullopt;
        return WEXITSTATUS(*status_);
    }
    bool running() {
        if (status_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            return false;
        }
        return true;
    }

    // Waits until standard output holds `text`; false when the child ends first or the
    // limit passes.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds limit =
                                                    std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        kServeStartLimit)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (out().find(text) != std::string::npos) return true;
            if (!running() || std::chrono::steady_clock::now() > until) {
                return out().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs a program to its end and answers (exit status or -1, standard output, standard error).
struct RunOutcome {
    int status = -1;
    std::string out;
    std::string err;
};
inline RunOutcome run_to_end(const std::string& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env,
                             const std::filesystem::path& scratch, const std::string& tag) {
    ChildRun child(program, args, env, scratch, tag);
    RunOutcome outcome;
    outcome.status = child.wait_exit().value_or(-1);
    outcome.out = child.out();
    outcome.err = child.err();
    return outcome;
}

// A raw TCP connection to 127.0.0.1 (or ::1).
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port, bool v6 = false) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int rc = -1;
        if (v6) {
            sockaddr_in6 addr{};
            addr.sin6_family = AF_INET6;
            addr.sin6_addr = in6addr_loopback;
            addr.sin6_port = htons(port);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        } else {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(port);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        }
        if (rc != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

    struct Received {
        std::string bytes;
        bool closed = false;  // the peer ended the stream (or reset it)
    };
    // Everything that arrives within `limit`, or until the peer closes.
    Received read_until_closed(std::chrono::milliseconds limit) {
        Received got;
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return got;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                got.closed = true;
                return got;
            }
            got.bytes.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Reads until `bytes` holds `count` occurrences of `marker`, the peer closes, or `limit`.
    Received read_until_count(std::string_view marker, std::size_t count,
                              std::chrono::milliseconds limit) {
        Received got;
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::size_t seen = 0;
            for (std::size_t at = got.bytes.find(marker); at != std::string::npos;
                 at = got.bytes.find(marker, at + 1)) {
                ++seen;
            }
            if (seen >= count) return got;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return got;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                got.closed = true;
                return got;
            }
            got.bytes.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
};

// A `vesk serve` child on 127.0.0.1 with a free port (or `port`), in the home `home`. `extra`
// follows "serve --host 127.0.0.1 --port P" unless `preset_host` is set, in which case --host
// is left to the caller (who must have stored public_host or pass --host in `extra`).
class ServeProcess {
public:
    ServeProcess(const std::string& vesk, const std::filesystem::path& home,
                 std::vector<std::string> extra = {}, bool preset_host = false,
                 std::map<std::string, std::string> env_extra = {},
                 std::optional<std::uint16_t> port = std::nullopt)
        : port_(port ? *port : free_loopback_port()) {
        std::vector<std::string> args{"serve"};
        if (!preset_host) {
            args.push_back("--host");
            args.push_back("127.0.0.1");
        }
        args.push_back("--port");
        args.push_back(std::to_string(port_));
        args.insert(args.end(), extra.begin(), extra.end());
        auto env = private_home_env(home);
        for (auto& [k, v] : env_extra) env[k] = v;
        child_.emplace(vesk, args, env, home, "serve-" + std::to_string(port_));
    }

    std::uint16_t port() const { return port_; }
    ChildRun& child() { return *child_; }
    // Waits for the "vesk listening on" line.
    bool wait_listening() { return child_->wait_for_output("vesk listening on "); }
    std::string base_url(bool tls = true) const {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }

private:
    std::uint16_t port_;
    std::optional<ChildRun> child_;
};

}  // namespace vesk::support
