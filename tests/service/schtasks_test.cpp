// The task tools' runner against the fake schtasks: failure texts, the time limit, the
// registration's temporary XML, and the lookup that never runs a tool from the working folder.
#include "service/schtasks.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/tasksys.h"
#include "support/proc.h"
#include "support/service_fixture.h"
#include "support/strings.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<fs::path> task_xml_files(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("task-") && name.ends_with(".xml")) found.push_back(entry.path());
    }
    return found;
}

TaskDefinition definition() {
    TaskDefinition d;
    d.user = "DESK\\ann";
    d.command = "C:\\vesk.exe";
    d.arguments = "serve --port 9";
    return d;
}

TEST(ExitCodeText, DecimalOrHexWhenTheTopBitIsSet) {
    struct Case {
        std::uint32_t code;
        const char* text;
    };
    const Case cases[] = {{0, "exit code: 0"},
                          {1, "exit code: 1"},
                          {2147483647u, "exit code: 2147483647"},
                          {2147483648u, "exit code: 0x80000000"},
                          {2147942405u, "exit code: 0x80070005"},
                          {4294967295u, "exit code: 0xffffffff"}};
    for (const auto& c : cases) EXPECT_EQ(exit_code_text(c.code), c.text);
    EXPECT_EQ(exit_status_text(platform::ExitStatus{3, 0}), "exit code: 3");
    EXPECT_EQ(exit_status_text(platform::ExitStatus{std::nullopt, SIGKILL}), "exit code: 137");
}

TEST(DecodeChildOutput, TrimsJoinsAndDropsTrailingFullStops) {
    struct Case {
        std::vector<std::string_view> texts;
        unsigned code_page;
        std::string out;
    };
    const Case cases[] = {
        {{"ERROR: Access is denied.\r\n", ""}, 0, "ERROR: Access is denied"},
        {{"", ""}, 0, ""},
        {{" \u3000\r\n", "\t"}, 0, ""},
        {{"first.\n", "  second..."}, 0, "first. second"},
        {{"", "only output."}, 0, "only output"},
        {{"a.\n."}, 0, "a.\n"},  // no trimming between the full stops removed
        {{"...."}, 0, ""},
        {{"bad \xff byte"}, 0, "bad \uFFFD byte"},
        {{"\x81" "ber"}, 850, "\u00FCber"},         // the console's code page
        {{"\x81" "ber"}, 65001, "\uFFFDber"},       // not UTF-8: decoded lossily after all
        {{"caf\xc3\xa9"}, 65001, "caf\u00E9"},
        {{"\x81" "ber"}, 4000000000u, "\uFFFDber"},  // a code page the system does not know
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_child_output(c.texts, c.code_page), c.out) << support::hex(c.texts[0]);
    }
}

class Schtasks : public support::FakeTasksTest {};

TEST_F(Schtasks, RegistersTheXmlBytesAndRemovesTheFile) {
    const fs::path dir = root_ / "cfg";
    fs::create_directories(dir);
    ASSERT_TRUE(register_task(dir, "VeskGateway", definition()).ok());
    EXPECT_EQ(tasks().task_xml("VeskGateway"), task_xml_file_bytes(definition()));
    EXPECT_EQ(tasks().task("VeskGateway")->at("arguments"), "serve --port 9");
    EXPECT_TRUE(task_xml_files(dir).empty());
    const auto calls = tasks().calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto file = calls[0]["args"][5].get<std::string>();
    EXPECT_EQ(fs::path(file).parent_path(), dir);
    EXPECT_EQ(fs::path(file).filename().string().size(), std::string("task-123456789012.xml").size());
}

TEST_F(Schtasks, AFailedCreateNamesTheWholeCommandAndLeavesNoFile) {
    const fs::path dir = root_ / "cfg";
    fs::create_directories(dir);
    tasks().control(R"({"answers": {"schtasks /Create": {"code": 1, "stderr": "ERROR: Access is denied.\r\n"}}})");
    auto registered = register_task(dir, "VeskGateway", definition());
    ASSERT_FALSE(registered.ok());
    const auto file = tasks().calls().at(0)["args"][5].get<std::string>();
    EXPECT_EQ(registered.error().text(),
              "schtasks /Create /F /TN VeskGateway /XML " + file + " failed (exit code: 1): ERROR: Access is denied");
    EXPECT_TRUE(task_xml_files(dir).empty());
    EXPECT_FALSE(tasks().task("VeskGateway").has_value());

    // Standard error first, then standard output; nothing printed gives an empty explanation.
    tasks().control(R"({"answers": {"schtasks /Run": {"code": 2, "stderr": "e.\n", "stdout": "o.\n"},
                                   "schtasks /End": {"code": 4294967295}}})");
    EXPECT_EQ(run_schtasks({"/Run", "/TN", "X"}).error().text(), "schtasks /Run /TN X failed (exit code: 2): e. o");
    // A POSIX exit status has 8 bits: the fake's 4294967295 arrives as 255.
    EXPECT_EQ(run_schtasks({"/End", "/TN", "X"}).error().text(), "schtasks /End /TN X failed (exit code: 255): ");
}

TEST_F(Schtasks, TheXmlFileIsNeverOverwrittenOrShared) {
    const fs::path dir = root_ / "cfg";
    fs::create_directories(dir);
    // Parallel registrations draw different names; every file is gone afterwards.
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            if (!register_task(dir, "Task" + std::to_string(i), definition())) ++failures;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    std::set<std::string> files;
    for (const auto& call : tasks().calls()) files.insert(call["args"][5].get<std::string>());
    EXPECT_EQ(files.size(), 4u);
    EXPECT_TRUE(task_xml_files(dir).empty());
    // A folder that cannot take the file: the create's error, and schtasks never runs.
    auto missing = register_task(root_ / "no-such-folder", "VeskGateway", definition());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(tasks().calls().size(), 4u);
}

TEST_F(Schtasks, AHangingToolIsKilledAfterThirtySeconds) {
    tasks().control(R"({"answers": {"schtasks /Run": {"hang": true}}})");
    const auto started = std::chrono::steady_clock::now();
    auto run = run_schtasks({"/Run", "/TN", "VeskGateway"});
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().text(), "schtasks /Run /TN VeskGateway did not finish within 30 s");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 29s);
    const int pid = tasks().calls().at(0)["pid"].get<int>();
    EXPECT_TRUE(support::eventually([pid] { return ::kill(pid, 0) != 0; }, 10000ms)) << "still running";
}

TEST_F(Schtasks, TaskQueryUsesTheSystemTool) {
    EXPECT_FALSE(service_task_exists(ServiceTaskKind::Gateway));
    ASSERT_TRUE(register_task(root_, "VeskGateway", definition()).ok());
    EXPECT_TRUE(service_task_exists(ServiceTaskKind::Gateway));
    EXPECT_FALSE(service_task_exists(ServiceTaskKind::Relay));
    EXPECT_TRUE(platform::task_scheduler_available());
    EXPECT_EQ(platform::system_tool_path("schtasks"), (root_ / "bin" / "schtasks").string());
}

TEST(SystemTools, NeverTakenFromTheWorkingFolderOrARelativePathEntry) {
    const support::TempDir temp("vesk-systool");
    ASSERT_TRUE(temp.made());
    const fs::path root = temp.path();
    const fs::path marker = root / "ran";
    // A tool that would leave a marker, in the working folder and behind a relative entry.
    for (const fs::path& dir : {root, root / "rel"}) {
        fs::create_directories(dir);
        for (const char* name : {"schtasks", "powershell"}) {
            support::write_file(dir / name, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
            fs::permissions(dir / name, fs::perms::owner_all);
        }
    }
    const fs::path before = fs::current_path();
    fs::current_path(root);
    const support::ScopedEnv path("PATH", std::string("rel::.:/usr/bin:/bin"));
    EXPECT_EQ(platform::system_tool_path("schtasks"), std::nullopt);
    EXPECT_EQ(platform::system_tool_path("powershell"), std::nullopt);
    EXPECT_FALSE(platform::task_scheduler_available());
    EXPECT_FALSE(service_task_exists(ServiceTaskKind::Gateway));
    auto run = run_schtasks({"/Query", "/TN", "VeskGateway"});
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().kind(), ErrorKind::NotFound);
    fs::current_path(before);
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace vesk
