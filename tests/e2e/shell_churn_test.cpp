// Shells opened and closed side by side leave nothing behind: four phones that each open a
// plain shell over /ws, wait for one echoed line and close (a clean Close, or a dropped
// socket), over and over for 20 s. Every shell answers; the gateway's children (zombies
// included), threads and descriptors stay within what the open shells need plus a small
// constant, and are back where they started within 3 s of the last close.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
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

constexpr int kClients = 4;
constexpr auto kWarmUp = std::chrono::milliseconds(2000);
constexpr auto kChurn = std::chrono::milliseconds(20000);
constexpr auto kSettle = 3s;          // after the last close
constexpr auto kAnswerLimit = 15s;    // for one shell's echo
constexpr auto kSamplePause = 20ms;
// What one open shell may hold in the gateway, and the constant on top (the blocking pool,
// the shells of connections that the gateway is still closing while their phones have
// already left: an exited shell waits for one search of /proc before it is reaped).
constexpr int kChildrenPerShell = 1;
constexpr int kThreadsPerShell = 3;
constexpr int kFdsPerShell = 6;
constexpr int kSlackChildren = 8;
constexpr int kSlackThreads = 24;
constexpr int kSlackFds = 24;
// What may stay above the baseline once everything is closed: idle threads of the blocking
// pool live on for a while, a closing connection may still hold its socket.
constexpr int kRestThreads = 8;
constexpr int kRestFds = 2;

enum class Road { closed, dropped };

std::size_t count_entries(const std::string& path) {
    std::size_t n = 0;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (auto* e = ::readdir(dir)) n += e->d_name[0] != '.';
        ::closedir(dir);
    }
    return n;
}

// What the gateway holds at one moment.
struct Figures {
    int children = 0;  // zombies included
    int zombies = 0;
    int threads = 0;
    int fds = 0;
};

Figures read_figures(int pid) {
    Figures f;
    f.threads = static_cast<int>(count_entries("/proc/" + std::to_string(pid) + "/task"));
    f.fds = static_cast<int>(count_entries("/proc/" + std::to_string(pid) + "/fd"));
    DIR* dir = ::opendir("/proc");
    if (!dir) return f;
    while (auto* e = ::readdir(dir)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        const std::string path = std::string("/proc/") + e->d_name + "/stat";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char line[512];
        const ssize_t n = ::read(fd, line, sizeof line - 1);
        ::close(fd);
        if (n <= 0) continue;
        line[n] = '\0';
        const char* close = std::strrchr(line, ')');
        if (!close) continue;
        char state = '?';
        int ppid = 0;
        if (std::sscanf(close + 1, " %c %d", &state, &ppid) != 2 || ppid != pid) continue;
        ++f.children;
        f.zombies += state == 'Z';
    }
    ::closedir(dir);
    return f;
}

class ShellChurn : public support::ServeFixture<::testing::TestWithParam<Road>> {
protected:
    ShellChurn() : ServeFixture("vesk-e2e-churn", "home") {}
    void SetUp() override {
        ServeFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(start({"--insecure"}, {{"COMSPEC", "/bin/sh"}}));
        token_ = support::pair_device(VESK_BINARY, home(), serve_->port()).token;
        ASSERT_FALSE(token_.empty());
    }

    // One shell: open, one echoed line, then the road's close. False when it did not answer.
    bool one_shell(int mark, Road road) {
        support::WsPeer peer = support::WsPeer::connect(serve_->port());
        if (!peer.connected()) return false;
        if (!peer.handshake("/ws?session=shell&token=" + token_).starts_with("HTTP/1.1 101 ")) return false;
        // The shell works the sum out, so the echo of the typed line never holds the answer.
        const std::string answer = std::to_string(mark) + "=ok";
        if (!peer.send_binary("echo $((" + std::to_string(mark) + "+0))=ok\r")) return false;
        std::string output;
        const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
        while (output.find(answer) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            auto message = peer.read_message(left);
            if (!message || message->opcode != 2) return false;
            output += message->payload;
        }
        if (road == Road::closed) {
            if (!peer.send_close(1000)) return false;
            // The gateway answers with its own Close and ends the stream.
            (void)peer.wait_closed(kAnswerLimit);
        }
        peer.close();
        return true;
    }

    // kClients phones, each opening shells one after another for `length`; the marks of one
    // run begin at `first`. `open_now` counts the shells open meanwhile.
    void churn(std::chrono::milliseconds length, int first, std::atomic<int>* open_now = nullptr) {
        const auto until = std::chrono::steady_clock::now() + length;
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
                    if (open_now) open_now->fetch_add(1);
                    const bool ok = one_shell(first + c * 100000 + i, GetParam());
                    if (open_now) open_now->fetch_sub(1);
                    (ok ? answered_ : silent_).fetch_add(1);
                }
            });
        }
        for (auto& t : clients) t.join();
    }

    std::string token_;
    std::atomic<int> answered_{0};
    std::atomic<int> silent_{0};
};

TEST_P(ShellChurn, ClosedShellsLeaveNothingBehind) {
    const int pid = serve_->child().pid();
    // The baseline: after a short churn of its own, so that what the first shells start and
    // keep (the reaper, the threads of the blocking pool, idle for a while before they end)
    // is counted in it.
    churn(kWarmUp, 100);
    Figures base;
    ASSERT_TRUE(support::eventually(
        [&] {
            base = read_figures(pid);
            return base.children == 0;
        },
        10s));
    std::this_thread::sleep_for(500ms);
    base = read_figures(pid);

    std::atomic<bool> sampling{true};
    std::atomic<int> open_now{0};
    Figures peak;
    int peak_open = 0;
    std::mutex peak_mutex;
    std::vector<std::string> excess;
    auto record = [&](const Figures& f, int open) {
        std::lock_guard<std::mutex> lock(peak_mutex);
        peak.children = std::max(peak.children, f.children);
        peak.zombies = std::max(peak.zombies, f.zombies);
        peak.threads = std::max(peak.threads, f.threads);
        peak.fds = std::max(peak.fds, f.fds);
        peak_open = std::max(peak_open, open);
        // A shell counts as open from before its connect to after its close.
        const int shells = std::min(open, kClients);
        if (f.children > base.children + shells * kChildrenPerShell + kSlackChildren ||
            f.threads > base.threads + shells * kThreadsPerShell + kSlackThreads ||
            f.fds > base.fds + shells * kFdsPerShell + kSlackFds) {
            if (excess.size() < 5) {
                excess.push_back(std::to_string(f.children) + " children (" + std::to_string(f.zombies) +
                                 " zombies), " + std::to_string(f.threads) + " threads, " +
                                 std::to_string(f.fds) + " descriptors with " + std::to_string(open) +
                                 " shells open");
            }
        }
    };
    std::thread sampler([&] {
        while (sampling.load()) {
            // The open count is taken on both sides of the reading, the larger one counts.
            const int before = open_now.load();
            const Figures f = read_figures(pid);
            record(f, std::max(before, open_now.load()));
            std::this_thread::sleep_for(kSamplePause);
        }
    });

    churn(kChurn, 1000, &open_now);

    Figures after;
    const bool settled = support::eventually(
        [&] {
            after = read_figures(pid);
            return after.children <= base.children && after.threads <= base.threads + kRestThreads &&
                   after.fds <= base.fds + kRestFds;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kSettle));
    std::this_thread::sleep_for(kSettle);  // the figures 3 s after the last close, for the record
    const Figures later = read_figures(pid);
    sampling.store(false);
    sampler.join();

    std::printf("shells answered %d, silent %d; baseline %d children, %d threads, %d fds; "
                "peak %d children (%d zombies), %d threads, %d fds; "
                "when settled %d children, %d threads, %d fds; 3 s after %d children (%d zombies), "
                "%d threads, %d fds\n",
                answered_.load(), silent_.load(), base.children, base.threads, base.fds, peak.children,
                peak.zombies, peak.threads, peak.fds, after.children, after.threads, after.fds, later.children,
                later.zombies, later.threads, later.fds);
    EXPECT_EQ(silent_.load(), 0) << "every shell answers";
    EXPECT_GT(answered_.load(), kClients * 10);
    EXPECT_TRUE(excess.empty()) << "above what the open shells need: " << excess.front();
    EXPECT_TRUE(settled) << "3 s after the last close: " << after.children << " children (" << after.zombies
                         << " zombies), " << after.threads << " threads, " << after.fds
                         << " descriptors; baseline " << base.children << ", " << base.threads << ", "
                         << base.fds;
}

INSTANTIATE_TEST_SUITE_P(BothRoads, ShellChurn, ::testing::Values(Road::closed, Road::dropped),
                         [](const auto& info) { return info.param == Road::closed ? "Closed" : "Dropped"; });

}  // namespace
}  // namespace vesk
