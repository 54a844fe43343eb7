// A log reader that stops reading (a stuck log collector, a `| tee` on a full disk, a terminal
// paused with Ctrl-S): `vesk serve` and `vesk relay run` with their standard output in a pipe
// of one page that the test leaves unread while it opens and closes 3,000 terminals (1,000
// through the relay) and makes 10,000 API requests. Every one is answered; when the test reads the pipe at last, the log
// lines come in their order, with the count of those dropped in their place, and Ctrl-C's
// "stopped" last. A reader that never comes back does not hold up the exit either.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_run.h"
#include "support/pairing.h"
#include "support/relay_fakes.h"
#include "support/relay_run_fixture.h"
#include "support/serve_process.h"
#include "support/spawn_files.h"
#include "support/strings.h"
#include "support/ws_peer.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kRelayToken = "e2e-stuck-log-token";
constexpr int kTerminals = 3'000;
constexpr int kRequests = 10'000;
// A terminal through the relay costs several times one on the direct road (the phone's
// round trips, the sealed channel): fewer of them, each logging a longer line (the shell's
// path), still many times what the pipe and the queue hold.
constexpr int kRelayTerminals = 1'000;
constexpr std::size_t kShellPathLength = 160;
constexpr int kPipeBytes = 4096;         // the smallest pipe: the writer is stuck at once
constexpr auto kAnswerLimit = 20s;       // for each terminal and each request
constexpr auto kExitLimit = 30s;         // Ctrl-C to the exit, with the sanitizers' margin
constexpr std::string_view kDropped = " log lines dropped";

// A child with its standard output in a pipe that only the test reads, and only when it
// chooses to; standard error in a file. Killed and reaped when dropped.
class PipedRun {
public:
    PipedRun(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const fs::path& err_path) {
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe";
            return;
        }
        read_ = ends[0];
        ::fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_ = support::spawn_program(program, args, env, actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        EXPECT_GT(pid_, 0) << "cannot start " << program;
    }
    ~PipedRun() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int ignored = 0;
            ::waitpid(pid_, &ignored, 0);
        }
        if (read_ >= 0) ::close(read_);
    }
    PipedRun(const PipedRun&) = delete;
    PipedRun& operator=(const PipedRun&) = delete;

    int pid() const { return pid_; }
    void signal(int sig) const {
        if (pid_ > 0 && !status_) ::kill(pid_, sig);
    }
    // Everything read from the pipe so far.
    const std::string& output() const { return read_text_; }

    // Reads until what was read holds `text`; false at the end of the stream or the limit.
    bool read_until(std::string_view text, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (read_text_.find(text) == std::string::npos) {
            if (!read_some(until)) return read_text_.find(text) != std::string::npos;
        }
        return true;
    }
    // Reads to the end of the stream (every writer gone); false when `limit` passes first.
    bool read_to_end(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (read_some(until)) {
        }
        return ended_;
    }
    // The exit status, or none when it did not exit normally within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                break;
            }
            if (std::chrono::steady_clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        if (!WIFEXITED(*status_)) return std::nullopt;
        return WEXITSTATUS(*status_);
    }

private:
    bool read_some(std::chrono::steady_clock::time_point until) {
        if (ended_) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{read_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[65536];
        const ssize_t n = ::read(read_, buf, sizeof buf);
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        read_text_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int read_ = -1;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string read_text_;
    bool ended_ = false;
};

// The lines of `text` after the first line that holds `marker`.
std::vector<std::string> lines_after(const std::string& text, std::string_view marker) {
    const auto at = text.find(marker);
    if (at == std::string::npos) return {};
    const auto start = text.find('\n', at);
    if (start == std::string::npos) return {};
    return support::split_lines(text.substr(start + 1));
}

// "<n> log lines dropped": n, or none for any other line.
std::optional<long> dropped_count(const std::string& line) {
    if (line.size() <= kDropped.size() || !line.ends_with(kDropped)) return std::nullopt;
    const std::string digits = line.substr(0, line.size() - kDropped.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stol(digits);
}

// GET requests one after another on one keep-alive connection, opened again when the gateway
// closes it between two requests.
class KeepAliveClient {
public:
    KeepAliveClient(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}

    // The answer's status; 0 when no whole answer came within the limit.
    int get(const std::string& path) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!conn_ || !conn_->connected()) conn_.emplace(port_);
            const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                        "\r\nAuthorization: Bearer " + token_ + "\r\n\r\n";
            std::string bytes;
            bool closed = !conn_->send(request);
            const auto until = std::chrono::steady_clock::now() + kAnswerLimit;
            while (!closed && !support::whole_http_answer(bytes) && std::chrono::steady_clock::now() < until) {
                pollfd ready{conn_->fd(), POLLIN, 0};
                if (::poll(&ready, 1, 100) <= 0) continue;
                char buf[65536];
                const ssize_t n = ::recv(conn_->fd(), buf, sizeof buf, 0);
                if (n <= 0) {
                    closed = true;
                    break;
                }
                bytes.append(buf, static_cast<std::size_t>(n));
            }
            if (support::whole_http_answer(bytes)) {
                if (bytes.find("\r\nConnection: close\r\n") != std::string::npos) conn_.reset();
                return std::stoi(bytes.substr(9, 3));
            }
            conn_.reset();
            if (!closed || !bytes.empty()) return 0;  // no answer in time, or half of one
        }
        return 0;
    }

private:
    std::uint16_t port_;
    std::string token_;
    std::optional<support::RawConnection> conn_;
};

// A terminal socket opened on the shell and closed again by the phone: "" when the gateway
// switched protocols and then ended the connection, else what went wrong.
std::string open_and_close_terminal(std::uint16_t port, const std::string& token, const std::string& session) {
    support::WsPeer phone = support::WsPeer::connect(port);
    if (!phone.connected()) return "no connection";
    const std::string head = phone.handshake("/ws?session=" + session + "&token=" + token);
    if (!head.starts_with("HTTP/1.1 101 ")) return "no switch: " + head;
    if (!phone.send_close(1000)) return "the Close could not be sent";
    return phone.wait_closed(kAnswerLimit) ? "" : "the connection was not ended";
}

class StuckLog : public support::RelayRunFixture {
protected:
    StuckLog() : RelayRunFixture("vesk-e2e-stuck-log", kRelayToken) {}
    void SetUp() override {
        RelayRunFixture::SetUp();
        if (HasFatalFailure()) return;
        env_["SHELL"] = "/bin/sh";
    }
};

TEST_F(StuckLog, ServeAnswersEveryoneWhileNobodyReadsItsLog) {
    const std::uint16_t port = support::free_loopback_port();
    PipedRun serve(vesk_, {"serve", "--host", "127.0.0.1", "--port", std::to_string(port), "--insecure"}, env_,
                   root_ / "scratch" / "serve.err");
    ASSERT_TRUE(serve.read_until("vesk listening on ", 30s)) << serve.output();
    const auto paired = support::pair_device(vesk_, root_, port, "log phone");
    ASSERT_FALSE(paired.token.empty());
    ASSERT_TRUE(serve.read_until("paired device ", 30s)) << serve.output();

    // From here on nobody reads the log.
    KeepAliveClient api(port, paired.token);
    int requests = 0;
    for (int i = 0; i < kTerminals; ++i) {
        ASSERT_EQ(open_and_close_terminal(port, paired.token, "t" + std::to_string(i)), "")
            << "terminal " << i << " of " << kTerminals << " (after " << requests << " requests) was not answered";
        for (; requests < (i + 1) * kRequests / kTerminals; ++requests) {
            ASSERT_EQ(api.get("/api/devices"), 200)
                << "request " << requests << " (after " << i + 1 << " terminals) was not answered";
        }
    }
    ASSERT_EQ(requests, kRequests);

    // Ctrl-C while the log is still stuck; the last lines wait for the reader a moment.
    serve.signal(SIGINT);
    EXPECT_TRUE(serve.read_to_end(kExitLimit));
    EXPECT_EQ(serve.wait_exit(kExitLimit), std::optional<int>(0));

    // Each terminal's two lines, in order (the next one may open before the last one's close
    // is logged), or counted where they were dropped.
    int last_open = -1;
    int last_closed = -1;
    long seen = 0;
    long dropped = 0;
    int reports = 0;
    bool stopped = false;
    std::vector<std::string> out_of_place;
    for (const std::string& line : lines_after(serve.output(), "paired device ")) {
        if (line.empty()) continue;
        int index = -1;
        if (stopped) {
            out_of_place.push_back("after stopped: " + line);
        } else if (line == "stopped") {
            stopped = true;
        } else if (auto n = dropped_count(line)) {
            dropped += *n;
            ++reports;
        } else if (std::sscanf(line.c_str(), "terminal open: session=t%d argv=['/bin/sh']", &index) == 1 &&
                   line == "terminal open: session=t" + std::to_string(index) + " argv=['/bin/sh']") {
            if (index <= last_open || index <= last_closed) out_of_place.push_back(line);
            last_open = index;
            ++seen;
        } else if (std::sscanf(line.c_str(), "terminal closed: session=t%d", &index) == 1 &&
                   line == "terminal closed: session=t" + std::to_string(index)) {
            if (index <= last_closed) out_of_place.push_back(line);
            last_closed = index;
            ++seen;
        } else {
            out_of_place.push_back(line);
        }
    }
    EXPECT_TRUE(out_of_place.empty()) << out_of_place.size() << " lines out of place, the first: " << out_of_place.front();
    EXPECT_EQ(seen + dropped, 2L * kTerminals) << seen << " lines written, " << dropped << " dropped";
    EXPECT_GT(dropped, 0);
    EXPECT_GE(reports, 1);
    EXPECT_TRUE(stopped) << serve.output().substr(serve.output().size() > 300 ? serve.output().size() - 300 : 0);
    std::printf("serve: %ld log lines written, %ld dropped in %d reports\n", seen, dropped, reports);
}

TEST_F(StuckLog, RelayRunAnswersThePhoneWhileNobodyReadsItsLog) {
    const fs::path shell = root_ / (std::string(kShellPathLength - root_.string().size(), 's'));
    fs::create_symlink("/bin/sh", shell);
    env_["SHELL"] = shell.string();
    ASSERT_NO_FATAL_FAILURE(configure_relay(relay_->url()));
    const std::string device = pair_phone("phone");
    PipedRun bridge(vesk_, {"relay", "run"}, env_, root_ / "scratch" / "relay.err");
    support::FakePhone phone(root_ / "scratch", support::FakePhone::from_state(state_path(), device));
    ASSERT_NO_FATAL_FAILURE(confirm_channel(phone));
    ASSERT_TRUE(bridge.read_until("relay: phone confirmed, tunnel established\n", 30s)) << bridge.output();

    // From here on nobody reads the log.
    std::size_t from = 0;
    int requests = 0;
    for (int i = 0; i < kRelayTerminals; ++i) {
        ASSERT_TRUE(phone.ok({{"do", "control"}, {"msg", {{"t", "open"}}}}));
        const json opened = phone.call({{"do", "plains"}, {"from", from}, {"until_t", "opened"}, {"timeout", 20}});
        ASSERT_TRUE(opened.value("reached", false))
            << "terminal " << i << " of " << kRelayTerminals << " (after " << requests << " requests) was not opened";
        from = opened["next"];
        ASSERT_TRUE(phone.ok({{"do", "control"}, {"msg", {{"t", "close"}}}}));
        json ids = json::array();
        for (; requests < (i + 1) * kRequests / kRelayTerminals; ++requests) {
            const std::string id = "r" + std::to_string(requests);
            ASSERT_TRUE(phone.ok({{"do", "api"}, {"id", id}, {"path", "/api/notify/get"}, {"wait", false}}));
            ids.push_back(id);
        }
        const json answers = phone.call({{"do", "api_answers"}, {"ids", ids}, {"timeout", 20}});
        ASSERT_TRUE(answers.value("ok", false)) << "requests up to " << requests << " (after " << i + 1
                                                << " terminals) were not answered";
        for (const json& answer : answers["answers"]) EXPECT_EQ(answer["msg"].value("status", 0), 200) << answer.dump();
    }

    bridge.signal(SIGINT);
    EXPECT_TRUE(bridge.read_to_end(kExitLimit));
    EXPECT_EQ(bridge.wait_exit(kExitLimit), std::optional<int>(0));

    long seen = 0;
    long dropped = 0;
    int reports = 0;
    bool stopped = false;
    std::vector<std::string> out_of_place;
    for (const std::string& line : lines_after(bridge.output(), "tunnel established")) {
        if (line.empty()) continue;
        if (stopped) {
            out_of_place.push_back("after stopped: " + line);
        } else if (line == "stopped") {
            stopped = true;
        } else if (auto n = dropped_count(line)) {
            dropped += *n;
            ++reports;
        } else if (line == "relay: opened " + shell.string()) {
            ++seen;
        } else {
            out_of_place.push_back(line);
        }
    }
    EXPECT_TRUE(out_of_place.empty()) << out_of_place.size() << " lines out of place, the first: " << out_of_place.front();
    ASSERT_EQ(requests, kRequests);
    EXPECT_EQ(seen + dropped, kRelayTerminals) << seen << " lines written, " << dropped << " dropped";
    EXPECT_GT(dropped, 0);
    EXPECT_TRUE(stopped) << bridge.output().substr(bridge.output().size() > 300 ? bridge.output().size() - 300 : 0);
    std::printf("relay run: %ld log lines written, %ld dropped in %d reports\n", seen, dropped, reports);
}

// A reader that never comes back: Ctrl-C still ends the gateway, its last lines given up
// after a short wait.
TEST_F(StuckLog, AReaderThatNeverReturnsDoesNotHoldUpTheExit) {
    const std::uint16_t port = support::free_loopback_port();
    PipedRun serve(vesk_, {"serve", "--host", "127.0.0.1", "--port", std::to_string(port), "--insecure"}, env_,
                   root_ / "scratch" / "serve.err");
    ASSERT_TRUE(serve.read_until("vesk listening on ", 30s)) << serve.output();
    const auto paired = support::pair_device(vesk_, root_, port, "log phone");
    ASSERT_FALSE(paired.token.empty());
    // Far more than the pipe holds.
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(open_and_close_terminal(port, paired.token, "t" + std::to_string(i)), "") << "terminal " << i;
    }
    serve.signal(SIGINT);
    EXPECT_EQ(serve.wait_exit(kExitLimit), std::optional<int>(0));
}

}  // namespace
}  // namespace vesk
