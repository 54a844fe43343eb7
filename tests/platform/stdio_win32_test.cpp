// The log-file redirection of process entry on Windows, in a child process (this program run
// again): standard output and error, and the system's own standard handles, go to the end of
// the file, bytes unchanged; while the child writes, another process reads the file, and may
// rename it away as a log rotation would.
#include "platform/stdio.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/tasksys.h"
#include "platform/widetext_win32.h"
#include "support/win32_tests.h"

namespace vesk::platform {
namespace {

using support::random_suffix;

// The whole file as another program reads it while the writer holds it open.
std::optional<std::string> read_shared(const std::wstring& path) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string bytes;
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) bytes.append(buf, n);
    ::CloseHandle(h);
    return bytes;
}

void write_new(const std::wstring& path, const std::string& bytes) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
    DWORD n = 0;
    ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    ::CloseHandle(h);
}

constexpr char kWritten[] = "out: caf\xC3\xA9\n" "err: \xF0\x9F\x98\x80\n" "direct\n";

TEST(LogFile, TheRedirectedOutputIsReadWhileWrittenAndFollowsARename) {
    wchar_t buf[MAX_PATH + 1];
    const std::wstring temp(buf, ::GetTempPathW(MAX_PATH + 1, buf));
    // A name outside ASCII: the log path comes from the command line as UTF-8.
    const std::wstring log = temp + L"vesk-log-" + to_wide(random_suffix()) + L"-caf\u00E9.log";
    const std::wstring rotated = log + L".1";
    write_new(log, "before\n");

    auto self = current_exe_path();
    ASSERT_TRUE(self.ok());
    ChildOptions options;
    options.program = *self;
    options.args = {"--gtest_filter=LogChild.WritesToTheLogUntilItsInputEnds"};
    options.env = environment_snapshot();
    set_environment_entry(*options.env, "VESK_LOG_CHILD", to_utf8(log));
    options.stdin_mode = Stdio::Pipe;
    options.stdout_mode = Stdio::Null;
    options.stderr_mode = Stdio::Null;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error().text();
    Fd input = child->take_stdin();

    // The child's lines reach the file while it runs and holds it open for appending.
    const std::string want = std::string("before\n") + kWritten;
    std::optional<std::string> seen;
    const auto until = ::GetTickCount64() + 20000;
    while (::GetTickCount64() < until) {
        seen = read_shared(log);
        if (seen && *seen == want) break;
        ::Sleep(50);
    }
    ASSERT_TRUE(seen.has_value()) << "the log could not be opened for reading while written (error "
                                  << ::GetLastError() << ")";
    EXPECT_EQ(*seen, want) << "appended after what was there, line feeds unchanged";

    // Renamed away while held; what the child writes next lands in the renamed file.
    ASSERT_TRUE(::MoveFileExW(log.c_str(), rotated.c_str(), 0)) << ::GetLastError();
    input.reset();  // the child writes its last line and ends
    auto status = child->wait_blocking();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(read_shared(rotated), want + "bye\n");
    EXPECT_EQ(::GetFileAttributesW(log.c_str()), INVALID_FILE_ATTRIBUTES) << "nothing made again at the old name";
    ::DeleteFileW(rotated.c_str());
}

TEST(LogFile, AFolderThatIsMissingIsNotMade) {
    wchar_t buf[MAX_PATH + 1];
    const std::wstring temp(buf, ::GetTempPathW(MAX_PATH + 1, buf));
    const std::wstring folder = temp + L"vesk-log-" + to_wide(random_suffix());
    auto result = redirect_output_to_file(to_utf8(folder + L"\\serve.log"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().os_code(), static_cast<int>(ERROR_PATH_NOT_FOUND)) << result.error().text();
    EXPECT_EQ(::GetFileAttributesW(folder.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(LogChild, WritesToTheLogUntilItsInputEnds) {
    auto path = get_env("VESK_LOG_CHILD");
    if (!path) GTEST_SKIP() << "run by TheRedirectedOutputIsReadWhileWrittenAndFollowsARename";
    // Taken before the redirection: the pipe from the parent.
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    auto redirected = redirect_output_to_file(*path);
    if (!redirected.ok()) std::exit(3);
    std::printf("out: caf\xC3\xA9\n");
    std::fprintf(stderr, "err: \xF0\x9F\x98\x80\n");
    DWORD n = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), "direct\n", 7, &n, nullptr);
    char buf[16];
    while (::ReadFile(input, buf, sizeof buf, &n, nullptr) && n > 0) {
    }
    std::printf("bye\n");
    std::fflush(stdout);
    std::exit(0);  // before GoogleTest prints its summary into the log
}

}  // namespace
}  // namespace vesk::platform
