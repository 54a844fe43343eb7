// Child processes for tests: a program run with exactly the environment given, standard input
// empty and its two output streams in files of a scratch folder, killed and reaped when
// dropped; and the environment of a private home for such a child.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/spawn_files.h"
#include "support/strings.h"

namespace vesk::support {

// How long wait_exit waits by default, and how long wait_for_output waits for a line (a
// gateway's start among them).
inline constexpr auto kChildExitLimit = std::chrono::seconds(30);
inline constexpr auto kChildOutputLimit = std::chrono::seconds(30);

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
        int rc = 0;
        pid_ = spawn_with_output_files(program, args, env, out_path_, err_path_, &rc);
        if (pid_ < 0) ADD_FAILURE() << "cannot start " << program << ": " << rc;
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
                                                        kChildOutputLimit)) {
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

// Runs a program to its end and answers (exit status, or -1 when it did not exit normally
// within `limit`; standard output; standard error). A program still running is killed.
struct RunOutcome {
    int status = -1;
    std::string out;
    std::string err;
};
inline RunOutcome run_to_end(const std::string& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env,
                             const std::filesystem::path& scratch, const std::string& tag,
                             std::chrono::milliseconds limit =
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     kChildExitLimit)) {
    ChildRun child(program, args, env, scratch, tag);
    RunOutcome outcome;
    outcome.status = child.wait_exit(limit).value_or(-1);
    outcome.out = child.out();
    outcome.err = child.err();
    return outcome;
}

}  // namespace vesk::support
