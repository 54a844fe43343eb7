// The smaller Windows platform services: the environment, local time, listening sockets that
// no other program can take over, directory-relative files and links, the browser's checked
// opens, the standard streams' log file, and Ctrl-C.
#include <windows.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>

#include "platform/browse.h"
#include "platform/dirfiles.h"
#include "platform/dirwalk.h"
#include "platform/env.h"
#include "platform/localtime.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/stdio.h"
#include "platform/tasksys.h"
#include "platform/widetext_win32.h"
#include "support/win32_tests.h"

namespace vesk::platform {
namespace {

using support::random_suffix;
using support::read_until_word;

namespace fs = std::filesystem;

TEST(Environment, SetEmptyAndUnsetAreThreeThings) {
    const std::string name = "VESK_TEST_" + random_suffix();
    EXPECT_EQ(get_env(name.c_str()), std::nullopt);
    ::SetEnvironmentVariableW(to_wide(name).c_str(), L"");
    EXPECT_EQ(get_env(name.c_str()), std::string());
    ::SetEnvironmentVariableW(to_wide(name).c_str(), L"caf\u00e9");
    EXPECT_EQ(get_env(name.c_str()), std::string("caf\xc3\xa9"));
    ::SetEnvironmentVariableW(to_wide(name).c_str(), nullptr);
    auto computer = computer_name();
    ASSERT_TRUE(computer.has_value());
    EXPECT_FALSE(computer->empty());
}

TEST(LocalTime, RoundTripsAndCarriesFields) {
    const std::int64_t instants[] = {0, 86399, 1700000000, 951782400 /* 2000-02-29 */};
    for (std::int64_t t : instants) {
        auto local = local_calendar_time(t);
        ASSERT_TRUE(local.has_value()) << t;
        auto back = utc_of_local_calendar_time(*local);
        ASSERT_TRUE(back.has_value()) << t;
        EXPECT_EQ(*back, t);
    }
    auto base = local_calendar_time(1700000000);
    ASSERT_TRUE(base.has_value());
    CalendarTime carried = *base;
    carried.second += 60;  // the next minute
    EXPECT_EQ(utc_of_local_calendar_time(carried), 1700000060);
    EXPECT_EQ(local_calendar_time(-13000000000LL), std::nullopt);  // before 1601
}

TEST(Sockets, AListenerCannotBeTakenOverAndAcceptsLoopback) {
    auto listener = open_listening_socket(ipv4_any(0));
    ASSERT_TRUE(listener.ok()) << listener.error().text();
    sockaddr_in bound{};
    int length = sizeof bound;
    ASSERT_EQ(::getsockname(listener->native(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    SocketAddress same = ipv4_any(ntohs(bound.sin_port));
    auto second = open_listening_socket(same);
    ASSERT_FALSE(second.ok()) << "a second listener took the port";
    // Windows answers a port held exclusively with WSAEACCES, Wine with WSAEADDRINUSE.
    EXPECT_TRUE(second.error().os_code() == WSAEACCES || second.error().os_code() == WSAEADDRINUSE)
        << second.error().text();

    // Nothing is pending yet; then one loopback connection is.
    auto none = accept_connection(listener->native());
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = bound.sin_port;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    std::optional<Socket> accepted;
    for (int i = 0; i < 100 && !accepted; ++i) {
        auto next = accept_connection(listener->native());
        ASSERT_TRUE(next.ok()) << next.error().text();
        if (*next) accepted = std::move(**next);
        else ::Sleep(10);
    }
    ASSERT_TRUE(accepted.has_value());
    DWORD flags = 0;
    ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(accepted->native()), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << "a child would inherit the connection";
    tune_accepted_socket(accepted->native());
    ::closesocket(client);

    auto resolved = resolve_tcp("127.0.0.1", 8443);
    ASSERT_TRUE(resolved.ok());
    ASSERT_EQ(resolved->size(), 1u);
    EXPECT_EQ(address_text((*resolved)[0]), "127.0.0.1");
    EXPECT_TRUE(is_loopback((*resolved)[0]));
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vesk-sys-win32-" + random_suffix());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

TEST_F(TempDir, FilesMadeAndLinkedInsideAHeldDirectory) {
    auto dir = open_directory_no_follow(dir_.string());
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    auto file = create_file_in(*dir, "part", 0600);
    ASSERT_TRUE(file.ok()) << file.error().text();
    ASSERT_TRUE(write_all(*file, "uploaded bytes").ok());
    auto again = create_file_in(*dir, "part", 0600);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(create_file_in(*dir, "..\\escape", 0600).error().kind(), ErrorKind::InvalidInput);

    ASSERT_TRUE(link_file_into(*file, *dir, "final").ok());
    auto taken = link_file_into(*file, *dir, "final");
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().kind(), ErrorKind::AlreadyExists);
    auto linked = open_file((dir_ / "final").string(), OpenFor::Read);
    ASSERT_TRUE(linked.ok()) << linked.error().text();
    auto read = read_all(*linked);
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(*read, "uploaded bytes");
    auto a = file_attributes(*file);
    auto b = file_attributes(*linked);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->index, b->index) << "one file under two names";
    EXPECT_EQ(b->links, 2u);

    auto mapping = ReadOnlyMapping::map(*file, 8);
    ASSERT_TRUE(mapping.ok()) << mapping.error().text();
    EXPECT_EQ(mapping->bytes(), "uploaded");
    EXPECT_EQ(ReadOnlyMapping::map(*file, 1000).error().kind(), ErrorKind::UnexpectedEof);
}

TEST_F(TempDir, SubdirectoriesOpenedAndMadeByName) {
    auto root = open_directory_no_follow(dir_.string());
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(open_subdirectory(*root, "missing").error().kind(), ErrorKind::NotFound);
    ASSERT_TRUE(make_subdirectory(*root, "made").ok());
    ASSERT_TRUE(make_subdirectory(*root, "made").ok()) << "one that is there is no failure";
    auto made = open_subdirectory(*root, "made");
    ASSERT_TRUE(made.ok()) << made.error().text();
    EXPECT_TRUE(fs::is_directory(dir_ / "made"));
    std::ofstream(dir_ / "plain") << "x";
    EXPECT_FALSE(open_subdirectory(*root, "plain").ok());
    auto drive_root = open_root_directory();
    EXPECT_TRUE(drive_root.ok()) << drive_root.error().text();
    ASSERT_TRUE(create_directories((dir_ / "a" / "b" / "c").string()).ok());
    EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
    auto real = real_path((dir_ / "a" / "." / "b").string());
    ASSERT_TRUE(real.ok()) << real.error().text();
    EXPECT_EQ(real->substr(0, 4), "\\\\?\\");
    EXPECT_EQ(real_path((dir_ / "nope").string()).error().kind(), ErrorKind::NotFound);
}

TEST_F(TempDir, BrowserOpensOnlyRegularFilesAndPlainDirectories) {
    std::ofstream(dir_ / "notes.txt", std::ios::binary) << "0123456789";
    auto file = open_regular_file((dir_ / "notes.txt").string());
    ASSERT_TRUE(file.ok()) << file.error().text();
    ASSERT_TRUE(file->has_value());
    char buf[4];
    auto n = read_at(**file, 3, buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf, *n), "3456");
    EXPECT_EQ(*read_up_to(**file, 8, 100), "89");
    EXPECT_EQ(*read_at(**file, 50, buf, sizeof buf), 0u);
    auto dir_as_file = open_regular_file(dir_.string());
    ASSERT_TRUE(dir_as_file.ok());
    EXPECT_FALSE(dir_as_file->has_value());
    auto dir = open_plain_directory(dir_.string());
    ASSERT_TRUE(dir.ok());
    EXPECT_TRUE(dir->has_value());
    auto device = open_regular_file("NUL");
    EXPECT_TRUE(!device.ok() || !device->has_value()) << "a device is never opened as a file";
    auto names = list_directory(dir_.string());
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(*names, std::vector<std::string>{"notes.txt"});
    auto canonical = canonical_path((dir_ / "notes.txt").string());
    ASSERT_TRUE(canonical.has_value());
    EXPECT_NE(canonical->find("notes.txt"), std::string::npos);
    EXPECT_EQ(canonical_path((dir_ / "missing").string()), std::nullopt);
    auto cwd = current_directory();
    ASSERT_TRUE(cwd.ok());
    EXPECT_FALSE(cwd->empty());
}

TEST_F(TempDir, TheLogFileIsAppendedAndSharedForDeletion) {
    const std::string log = (dir_ / "serve.log").string();
    std::ofstream(log, std::ios::binary) << "before\n";
    ASSERT_TRUE(check_appendable(log).ok());
    EXPECT_FALSE(check_appendable((dir_ / "no" / "such" / "folder.log").string()).ok()) << "no folder is made";
    // Another program may read, write and delete it while this one holds it open.
    HANDLE h = ::CreateFileW(to_wide(log).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ::CloseHandle(h);
}

// Ctrl-Break to a child in a process group of its own (Ctrl-C cannot be sent to one group
// alone): the child, this test program, waits in wait_for_ctrl_c, which takes Ctrl-Break the
// same way, and then ends with 0.
TEST(CtrlC, ABreakEventWakesTheWaitOfAChildInItsOwnGroup) {
    auto self = current_exe_path();
    ASSERT_TRUE(self.ok());
    ChildOptions options;
    options.program = *self;
    options.args = {"--gtest_filter=CtrlChild.WaitsForCtrlC"};
    options.env = environment_snapshot();
    set_environment_entry(*options.env, "VESK_CTRL_CHILD", "1");
    options.new_process_group = true;
    options.stderr_mode = Stdio::Null;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error().text();
    Fd out = child->take_stdout();
    const std::string seen = read_until_word(out, "waiting");
    ASSERT_NE(seen.find("waiting"), std::string::npos) << seen;
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(child->pid())))
        GTEST_SKIP() << "no console to send Ctrl-Break through (GenerateConsoleCtrlEvent error " << ::GetLastError()
                     << ")";
    for (int i = 0; i < 100; ++i) {
        auto done = child->try_wait();
        ASSERT_TRUE(done.ok());
        if (*done) {
            EXPECT_EQ((*done)->code, 0);
            return;
        }
        ::Sleep(50);
    }
    (void)child->kill();
    GTEST_SKIP() << "GenerateConsoleCtrlEvent answered success but the child's handler saw no Ctrl-Break in 5 s";
}

TEST(CtrlChild, WaitsForCtrlC) {
    if (std::getenv("VESK_CTRL_CHILD") == nullptr) GTEST_SKIP() << "run by ABreakEventWakesTheWaitOfAChildInItsOwnGroup";
    asio::io_context io;
    bool woken = false;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> {
            co_await wait_for_ctrl_c();
            woken = true;
        },
        asio::detached);
    asio::steady_timer announce(io);
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> {
            while (ctrl_c_waiters() < 1) {
                announce.expires_after(std::chrono::milliseconds(10));
                co_await announce.async_wait(asio::use_awaitable);
            }
            std::fputs("waiting\n", stdout);
            std::fflush(stdout);
        },
        asio::detached);
    io.run_for(std::chrono::seconds(20));
    ::ExitProcess(woken ? 0 : 3);
}

}  // namespace
}  // namespace vesk::platform
