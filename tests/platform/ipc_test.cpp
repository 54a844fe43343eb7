#include "platform/ipc.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/taskguard.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// A python3 program serving a Unix socket; it writes the ready file once it listens.
class PythonServer {
public:
    PythonServer(const std::string& code, const std::filesystem::path& socket,
                 const std::filesystem::path& ready) {
        platform::ChildOptions o;
        o.program = "python3";
        o.args = {"-c", code, socket.string(), ready.string()};
        o.stdout_mode = platform::Stdio::Null;
        o.stderr_mode = platform::Stdio::Inherit;
        auto spawned = platform::ChildProcess::spawn(o);
        if (!spawned) throw std::runtime_error(spawned.error().text());
        child_.emplace(spawned.release_value());
        for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(10ms);
        if (!std::filesystem::exists(ready)) throw std::runtime_error("server did not start");
    }

private:
    std::optional<platform::ChildProcess> child_;
};

class IpcTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.made()); }

    // Runs `body` on a fresh context until it finishes.
    template <class F>
    void run(F body) {
        auto task = spawn_on(ctx_.get_executor(), body());
        ctx_.restart();
        ctx_.run_for(30s);
        ASSERT_TRUE(task.finished());
    }

    awaitable<Result<std::unique_ptr<IpcStream>>> connect(std::filesystem::path p,
                                                          std::chrono::milliseconds busy = 0ms) {
        auto op = IpcStream::connect(p, real_clock().now() + busy);
        auto r = co_await std::move(op);
        co_return r;
    }

    asio::io_context ctx_;
    support::TempDir dir_{"vesk-ipc"};
};

// Writes `request` (which must go through), then reads `count` lines of at most 1024 bytes and
// names each: the line itself, "<end>" for the end of the input, "<other>" for any other outcome.
awaitable<std::vector<std::string>> send_then_read_lines(IpcStream& stream, std::string request,
                                                         int count) {
    auto w = stream.write_all(request);
    auto written = co_await std::move(w);
    EXPECT_TRUE(written.ok());
    std::vector<std::string> lines;
    BufferedReader reader(stream);
    for (int i = 0; i < count; ++i) {
        auto call = read_line_limited(reader, 1024, std::nullopt);
        LineRead line = co_await std::move(call);
        lines.push_back(line.status == LineRead::Status::Line ? line.line
                        : line.status == LineRead::Status::EndOfInput ? "<end>"
                                                                       : "<other>");
    }
    co_return lines;
}

TEST_F(IpcTest, ConnectFailuresAreOsErrorsWithTheirText) {
    std::ofstream(dir_.path() / "plain") << "not a socket";
    struct Case {
        std::string path;
        int code;
        std::string text;
    };
    std::string long_name = (dir_.path() / std::string(200, 'x')).string();
    std::string at_limit = (dir_.path() / "").string();
    at_limit += std::string(kIpcPathMaxBytes - at_limit.size(), 'y');
    const std::vector<Case> cases = {
        {(dir_.path() / "missing.sock").string(), 2, "No such file or directory (os error 2)"},
        {(dir_.path() / "plain").string(), 111, "Connection refused (os error 111)"},
        {long_name, 36, "File name too long (os error 36)"},
        // The longest path that fits is tried for real.
        {at_limit, 2, "No such file or directory (os error 2)"},
        {"", 2, "No such file or directory (os error 2)"},
        {std::string("/tmp/a\0b", 8), 22, "Invalid argument (os error 22)"},
    };
    for (const auto& c : cases) {
        std::optional<Error> error;
        run([&]() -> awaitable<void> {
            auto r = co_await connect(c.path);
            if (!r) error = r.error();
        });
        ASSERT_TRUE(error.has_value()) << c.path;
        EXPECT_EQ(error->os_code(), c.code) << c.path;
        EXPECT_EQ(error->text(), c.text) << c.path;
    }
}

constexpr const char* kEchoServer = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1]); s.listen(4)
open(sys.argv[2], "w").close()
c, _ = s.accept()
line = b""
while not line.endswith(b"\n"):
    line += c.recv(1)
c.sendall(b"got " + line + b"tail without a line feed")
c.close()
)";

TEST_F(IpcTest, RequestAndReplyOverTheSocket) {
    auto sock = dir_.path() / "tavro.sock";
    PythonServer server(kEchoServer, sock, dir_.path() / "ready");
    std::vector<std::string> lines;
    run([&]() -> awaitable<void> {
        auto r = co_await connect(sock);
        EXPECT_TRUE(r.ok()) << r.error().text();
        if (!r) co_return;
        auto exchange = send_then_read_lines(**r, "hello\n", 3);
        auto read = co_await std::move(exchange);
        lines = std::move(read);
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"got hello\n", "tail without a line feed", "<end>"}));
}

// The server leaves our bytes unread and closes: a socket reports that as a reset, which must
// read as the end of the input after the server's own bytes.
constexpr const char* kCloseUnread = R"(
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1]); s.listen(4)
open(sys.argv[2], "w").close()
c, _ = s.accept()
c.sendall(b"bye\n")
time.sleep(0.3)
c.close()
time.sleep(5)
)";

TEST_F(IpcTest, APeerThatClosesWithOurBytesUnreadIsTheEndOfInput) {
    auto sock = dir_.path() / "tavro.sock";
    PythonServer server(kCloseUnread, sock, dir_.path() / "ready");
    std::vector<std::string> got;
    std::optional<Error> later_write;
    run([&]() -> awaitable<void> {
        auto r = co_await connect(sock);
        if (!r) co_return;
        auto& stream = **r;
        auto exchange = send_then_read_lines(stream, "never read\n", 2);
        auto read = co_await std::move(exchange);
        got = std::move(read);
        // Writing to the peer that has gone fails; it never raises SIGPIPE.
        for (int i = 0; i < 10 && !later_write; ++i) {
            auto again = stream.write_all("more\n");
            auto result = co_await std::move(again);
            if (!result) later_write = result.error();
        }
    });
    EXPECT_EQ(got, (std::vector<std::string>{"bye\n", "<end>"}));
    ASSERT_TRUE(later_write.has_value());
    EXPECT_EQ(later_write->os_code(), 32);
    EXPECT_EQ(later_write->text(), "Broken pipe (os error 32)");
}

// A listener whose queue holds a single pending connection; it accepts the first one after
// a pause, which frees the queue.
constexpr const char* kBusyServer = R"(
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1]); s.listen(0)
open(sys.argv[2], "w").close()
time.sleep(0.5)
c, _ = s.accept()
time.sleep(10)
)";

TEST_F(IpcTest, AFullQueueIsWaitedForUntilTheBusyDeadline) {
    auto sock = dir_.path() / "tavro.sock";
    PythonServer server(kBusyServer, sock, dir_.path() / "ready");
    std::vector<std::string> outcomes;
    run([&]() -> awaitable<void> {
        auto first = co_await connect(sock);
        outcomes.push_back(first ? "connected" : first.error().text());
        // The queue is full now: without time to wait, busy is the answer.
        auto second = co_await connect(sock);
        outcomes.push_back(second ? "connected" : second.error().text());
        // With time to wait, the connection goes through once the server accepts.
        auto third = co_await connect(sock, 5000ms);
        outcomes.push_back(third ? "connected" : third.error().text());
    });
    EXPECT_EQ(outcomes, (std::vector<std::string>{
                            "connected", "Resource temporarily unavailable (os error 11)",
                            "connected"}));
}

TEST(EndpointModifiedTime, FollowsLinksAndFailsOnMissingFiles) {
    support::TempDir dir("vesk-ipc");
    ASSERT_TRUE(dir.made());
    auto file = dir.path() / "f";
    std::ofstream(file) << "x";
    auto link = dir.path() / "link";
    std::filesystem::create_symlink(file, link);
    auto direct = endpoint_modified_time(file);
    auto via_link = endpoint_modified_time(link);
    ASSERT_TRUE(direct && via_link);
    EXPECT_EQ(direct->seconds, via_link->seconds);
    EXPECT_EQ(direct->nanoseconds, via_link->nanoseconds);
    EXPECT_FALSE(endpoint_modified_time(dir.path() / "missing"));
    std::filesystem::remove(file);
    EXPECT_FALSE(endpoint_modified_time(link));  // dangling
}

}  // namespace
}  // namespace vesk
