// Windows child processes: the command line read back as the arguments given, the PATH and
// PATHEXT search, batch files through cmd.exe with the shell's characters refused, the job that
// ends a child's child, output collection with its cap and time limit, and the code-page decode.
#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cmdline_win32.h"
#include "platform/env.h"
#include "platform/tasksys.h"
#include "platform/widetext_win32.h"
#include "support/win32_tests.h"

namespace vesk::platform {
namespace {

using support::random_suffix;
using support::run_async;

namespace fs = std::filesystem;

std::string self_path() {
    auto self = current_exe_path();
    EXPECT_TRUE(self.ok());
    return self.ok() ? *self : std::string();
}

// The test program itself, running one of the helper cases below.
ChildOptions helper(const std::string& name, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    ChildOptions options;
    options.program = self_path();
    options.args = {"--gtest_filter=Helper." + name};
    options.env = environment_snapshot();
    set_environment_entry(*options.env, "VESK_HELPER", "1");
    for (const auto& [k, v] : env) set_environment_entry(*options.env, k, v);
    options.stdin_mode = Stdio::Null;
    return options;
}

TEST(CommandLine, CommandLineToArgvWReadsTheArgumentsBack) {
    const std::vector<std::string> args = {
        "plain", "", "two words", "tab\there", "quote\"inside", "trailing\\", "\\\\server\\share\\x y\\",
        "back\\\\\"quote", "\"", "\\", "é ünïcode", "a\\b\\c",
    };
    auto line = command_line_of("C:\\Program Files\\x\\tool.exe", "C:\\Program Files\\x\\tool.exe", args);
    ASSERT_TRUE(line.ok());
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(line->line.c_str(), &count);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(count, static_cast<int>(args.size()) + 1) << to_utf8(line->line);
    EXPECT_EQ(to_utf8(argv[0]), "C:\\Program Files\\x\\tool.exe");
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(to_utf8(argv[i + 1]), args[i]) << i;
    ::LocalFree(argv);
}

TEST(CommandLine, ABatchFileRunsThroughCmdAndRefusesTheShellsCharacters) {
    for (const char* bad : {"a&b", "a|b", "a<b", "a>b", "a^b", "%PATH%", "say \"x\"", "line\nbreak"}) {
        auto line = command_line_of("C:\\tools\\t.cmd", "t", {"ok", bad});
        ASSERT_FALSE(line.ok()) << bad;
        EXPECT_EQ(line.error().kind(), ErrorKind::InvalidInput);
    }
    auto line = command_line_of("C:\\tools\\t.BAT", "t", {"two words"});
    ASSERT_TRUE(line.ok());
    EXPECT_NE(line->application.find(L"\\cmd.exe"), std::wstring::npos);
    EXPECT_EQ(to_utf8(line->line), "cmd.exe /d /s /c \"C:\\tools\\t.BAT \"two words\"\"");
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vesk-proc-win32-" + random_suffix());
        fs::create_directories(dir_);
        saved_path_ = get_env("PATH");
        saved_pathext_ = get_env("PATHEXT");
    }
    void TearDown() override {
        restore("PATH", saved_path_);
        restore("PATHEXT", saved_pathext_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        ::SetEnvironmentVariableW(to_wide(name).c_str(), value ? to_wide(*value).c_str() : nullptr);
    }
    static void set(const char* name, const std::string& value) {
        ::SetEnvironmentVariableW(to_wide(name).c_str(), to_wide(value).c_str());
    }
    void touch(const fs::path& p, const std::string& text = "") { std::ofstream(p, std::ios::binary) << text; }
    fs::path dir_;
    std::optional<std::string> saved_path_, saved_pathext_;
};

TEST_F(TempDir, PathextLookupInOrderEntryByEntry) {
    const fs::path first = dir_ / "first", second = dir_ / "second;with";
    fs::create_directories(first);
    fs::create_directories(second);
    fs::create_directories(first / "tool.EXE");  // a directory is passed over
    touch(first / "tool.CMD");
    touch(second / "tool.EXE");
    touch(second / "other.COM");
    set("PATH", first.string() + ";\"" + second.string() + "\"");
    ::SetEnvironmentVariableW(L"PATHEXT", nullptr);
    auto found = resolve_program("tool");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, (first / "tool.CMD").string());
    auto quoted = resolve_program("other");
    ASSERT_TRUE(quoted.ok()) << "the quoted entry holding a \";\" is one directory";
    EXPECT_EQ(*quoted, (second / "other.COM").string());
    set("PATHEXT", ".COM");
    EXPECT_EQ(resolve_program("tool").error().kind(), ErrorKind::NotFound);
    auto missing = resolve_program("nothing-of-that-name");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().text().find("(os error 2)"), std::string::npos);
}

TEST_F(TempDir, ABatchFileFoundOnPathRunsAndAShellCharacterStopsItBeforeItRuns) {
    touch(dir_ / "greet.cmd", "@echo off\r\necho hello %~1\r\necho ran> \"" + (dir_ / "ran.txt").string() + "\"\r\n");
    set("PATH", dir_.string());
    ChildOptions options;
    options.program = "greet";
    options.args = {"safe & calc"};
    auto refused = ChildProcess::spawn(options);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
    EXPECT_FALSE(fs::exists(dir_ / "ran.txt")) << "nothing may run";

    options.args = {"two words"};
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error().text();
    auto output = child->wait_with_output_blocking(std::chrono::seconds(30), 1 << 20);
    ASSERT_TRUE(output.ok()) << output.error().text();
    EXPECT_EQ(output->status.code, 0);
    EXPECT_EQ(output->out, "hello two words\r\n");
    EXPECT_TRUE(fs::exists(dir_ / "ran.txt"));
}

TEST(ChildProcess, ExitCodesAndOutputOfBothStreams) {
    auto options = helper("WritesAndExits");
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error().text();
    auto output = run_async(child->wait_with_output(1 << 20));
    ASSERT_TRUE(output.ok()) << output.error().text();
    EXPECT_EQ(output->status.code, 7);
    EXPECT_NE(output->out.find("to standard output"), std::string::npos);
    EXPECT_EQ(output->err, "to standard error\n");
}

TEST(ChildProcess, PastTheCapTheChildIsKilled) {
    auto child = ChildProcess::spawn(helper("WritesForever"));
    ASSERT_TRUE(child.ok());
    auto output = child->wait_with_output_blocking(std::chrono::seconds(30), 100000);
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().kind(), ErrorKind::InvalidData);
    auto status = child->wait_blocking();
    ASSERT_TRUE(status.ok());
    EXPECT_FALSE(status->success());
}

TEST(ChildProcess, TheTimeLimitKillsTheChild) {
    auto child = ChildProcess::spawn(helper("Sleeps"));
    ASSERT_TRUE(child.ok());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    auto output = run_async(child->wait_with_output(1 << 20, deadline));
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().kind(), ErrorKind::TimedOut);
    auto status = child->wait_blocking();
    ASSERT_TRUE(status.ok());
    EXPECT_FALSE(status->success());
}

// Dropping a child that is killed when dropped ends its own children too: they are in its job.
TEST_F(TempDir, DroppingTheChildEndsItsChildThroughTheJob) {
    const std::string pid_file = (dir_ / "grandchild.pid").string();
    DWORD grandchild = 0;
    {
        auto options = helper("StartsAChildAndSleeps", {{"VESK_PID_FILE", pid_file}});
        auto child = ChildProcess::spawn(options);
        ASSERT_TRUE(child.ok());
        for (int i = 0; i < 200 && grandchild == 0; ++i) {
            std::ifstream in(pid_file);
            in >> grandchild;
            if (grandchild == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_NE(grandchild, 0u);
    }
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, grandchild);
    if (h == nullptr) return;  // already gone
    const DWORD rc = ::WaitForSingleObject(h, 5000);
    ::CloseHandle(h);
    EXPECT_EQ(rc, static_cast<DWORD>(WAIT_OBJECT_0)) << "the grandchild outlived the job";
}

TEST(ChildProcess, AChildNotKilledOnDropRunsOn) {
    DWORD pid = 0;
    {
        auto options = helper("Sleeps");
        options.kill_on_drop = false;
        auto child = ChildProcess::spawn(options);
        ASSERT_TRUE(child.ok());
        pid = static_cast<DWORD>(child->pid());
    }
    HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(::WaitForSingleObject(h, 300), static_cast<DWORD>(WAIT_TIMEOUT));
    ::TerminateProcess(h, 0);
    ::CloseHandle(h);
}

TEST(ChildProcess, AMissingProgramIsTheSystemsError) {
    ChildOptions options;
    options.program = "C:\\no\\such\\program.exe";
    auto child = ChildProcess::spawn(options);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().kind(), ErrorKind::NotFound) << child.error().text();
}

TEST(Environment, NamesCompareWithoutCase) {
    std::vector<std::string> env = {"Path=C:\\x", "TEMP=C:\\t"};
    set_environment_entry(env, "PATH", "C:\\y");
    set_environment_entry(env, "New", "1");
    EXPECT_EQ(env, (std::vector<std::string>{"PATH=C:\\y", "TEMP=C:\\t", "New=1"}));
}

TEST(CodePage, ChildOutputDecodedWithTheConsoleCodePage) {
    EXPECT_EQ(multibyte_to_utf8(1252, "caf\xe9"), "caf\xc3\xa9");
    EXPECT_EQ(multibyte_to_utf8(437, "\x82t\x82"), "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(multibyte_to_utf8(65001, "\xc3\xa9"), "\xc3\xa9");
    EXPECT_EQ(multibyte_to_utf8(0, "x"), std::nullopt);
    EXPECT_EQ(multibyte_to_utf8(1252, ""), std::nullopt);
    EXPECT_EQ(multibyte_to_utf8(12345, "x"), std::nullopt);  // no such code page
}

TEST(TaskSystem, SystemToolsAndTheUser) {
    auto schtasks = system_tool_path(kSchtasksTool);
    ASSERT_TRUE(schtasks.has_value());
    EXPECT_TRUE(schtasks->ends_with("\\schtasks.exe")) << *schtasks;
    auto user = current_user_sam_name();
    ASSERT_TRUE(user.ok()) << user.error().text();
    EXPECT_NE(user->find('\\'), std::string::npos) << *user;
}

// The helpers the cases above start (the test program itself, with VESK_HELPER set).
class Helper : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("VESK_HELPER") == nullptr) GTEST_SKIP() << "started by the cases above";
    }
};

TEST_F(Helper, WritesAndExits) {
    std::fputs("to standard output\n", stdout);
    std::fflush(stdout);
    DWORD n = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), "to standard error\n", 18, &n, nullptr);
    ::ExitProcess(7);
}

TEST_F(Helper, WritesForever) {
    const std::string line(4096, 'x');
    DWORD n = 0;
    while (::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &n, nullptr)) {
    }
}

TEST_F(Helper, Sleeps) { ::Sleep(60000); }

TEST_F(Helper, StartsAChildAndSleeps) {
    auto options = helper("Sleeps");
    options.kill_on_drop = false;  // only the job of this process's parent may end it
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.ok());
    std::ofstream(std::getenv("VESK_PID_FILE")) << child->pid();
    ::Sleep(60000);
}

}  // namespace
}  // namespace vesk::platform
