// The jobs of a phone's shell end with the shell, whichever way its terminal ends (the phone
// vanishing, the phone's Close, the shell's own exit): a background job, one started from a
// subshell, a shell running a job of its own, and a job stopped with Ctrl-Z. Interactive
// bash gives each job a process group of its own, so only the whole session's hang-up
// reaches them. A process that left the session with setsid stays (the test ends it).
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/pairing.h"
#include "support/proc.h"
#include "support/serve_fixture.h"
#include "support/serve_process.h"
#include "support/ws_peer.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using support::eventually;
using support::process_alive;

constexpr auto kPatience = 30s;

enum class Road { dropped, closed, exited };

// The numbers that follow `tag` in what the shell printed ("J=123."); the shell's echo of a
// typed line holds the tag before "$", never before a digit.
std::vector<int> printed(const std::string& output, const std::string& tag) {
    std::vector<int> pids;
    for (std::size_t at = output.find(tag); at != std::string::npos; at = output.find(tag, at + 1)) {
        const std::size_t digits = at + tag.size();
        std::size_t end = digits;
        while (end < output.size() && std::isdigit(static_cast<unsigned char>(output[end]))) ++end;
        if (end > digits && end < output.size() && output[end] == '.') {
            pids.push_back(std::stoi(output.substr(digits, end - digits)));
        }
    }
    return pids;
}

// Kills, through pidfds taken while the numbers surely named these processes, whatever the
// test leaves running, so nothing outlives a failed test and no reused pid is ever hit.
class Leftovers {
public:
    void add(int pid) { fds_.push_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }
    ~Leftovers() {
        for (int fd : fds_) {
            if (fd < 0) continue;
            ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
            ::close(fd);
        }
    }

private:
    std::vector<int> fds_;
};

class ShellJobs : public support::ServeFixture<::testing::TestWithParam<Road>> {
protected:
    ShellJobs() : ServeFixture("vesk-e2e-jobs", "home") {}
    void SetUp() override {
        ServeFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(start({"--insecure"}, {{"COMSPEC", "/bin/bash"}}));
        token_ = support::pair_device(VESK_BINARY, home(), serve_->port()).token;
        ASSERT_FALSE(token_.empty());
    }

    // Types `line` into the shell and reads until the output holds `until`.
    bool type(support::WsPeer& peer, const std::string& line, const std::string& until) {
        if (!peer.send_binary(line)) return false;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (output_.find(until, seen_) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            auto message = peer.read_message(left);
            if (!message || message->opcode != 2) return false;
            output_ += message->payload;
        }
        seen_ = output_.find(until, seen_) + until.size();
        return true;
    }
    // Runs a command line and reads until it is done: the marker it prints last is a sum the
    // shell works out, so the echo of the typed line never holds it.
    bool run(support::WsPeer& peer, const std::string& command) {
        const int mark = 7000 + ++commands_;
        const std::string then = command.ends_with("&") ? " " : "; ";
        return type(peer, command + then + "echo $((" + std::to_string(mark) + "+0))=done\r",
                    std::to_string(mark) + "=done");
    }

    std::string token_;
    std::string output_;
    std::size_t seen_ = 0;
    int commands_ = 0;
};

TEST_P(ShellJobs, NoJobOutlivesItsShell) {
    support::WsPeer peer = support::WsPeer::connect(serve_->port());
    ASSERT_TRUE(peer.handshake("/ws?session=shell&token=" + token_).starts_with("HTTP/1.1 101 "));
    ASSERT_TRUE(run(peer, "sleep 1000 & echo J=$!."));
    ASSERT_TRUE(run(peer, "(sleep 1000 & echo J=$!.)"));
    ASSERT_TRUE(run(peer, "bash -c 'sleep 1000; true' & echo J=$!."));
    ASSERT_TRUE(run(peer, "setsid sh -c 'echo L=$$.; exec sleep 1000' &"));
    ASSERT_TRUE(type(peer, "sleep 1000\r", "sleep 1000"));
    std::this_thread::sleep_for(500ms);  // running in the foreground now
    ASSERT_TRUE(type(peer, "\x1a", "Stopped"));
    ASSERT_TRUE(run(peer, "echo J=$(jobs -p %+)."));
    ASSERT_TRUE(run(peer, "sleep 0.3"));  // the setsid job has spoken by now
    const std::vector<int> jobs = printed(output_, "J=");
    const std::vector<int> left = printed(output_, "L=");
    ASSERT_EQ(jobs.size(), 4u) << output_;
    ASSERT_EQ(left.size(), 1u) << output_;
    Leftovers leftovers;
    for (int pid : jobs) leftovers.add(pid);
    leftovers.add(left.front());
    for (int pid : jobs) ASSERT_TRUE(process_alive(pid)) << pid;

    switch (GetParam()) {
        case Road::dropped: peer.close(); break;
        case Road::closed: ASSERT_TRUE(peer.send_close(1000)); break;
        // With a stopped job bash asks for a second exit.
        case Road::exited: ASSERT_TRUE(peer.send_binary("exit\rexit\r")); break;
    }
    for (int pid : jobs) {
        EXPECT_TRUE(eventually([pid] { return !process_alive(pid); }, kPatience)) << pid << " outlived the shell";
    }
    EXPECT_TRUE(process_alive(left.front())) << "a process that left the session was hit";
}

INSTANTIATE_TEST_SUITE_P(EveryRoad, ShellJobs,
                         ::testing::Values(Road::dropped, Road::closed, Road::exited),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Road::dropped: return "Dropped";
                                 case Road::closed: return "Closed";
                                 case Road::exited: return "Exited";
                             }
                             return "";
                         });

}  // namespace
}  // namespace vesk
