// `vesk stop-snapshot` as a Stop hook runs it: input on standard input, the pane in the
// environment, the fake tavro for the lookup; silent, status 0, bounded in time.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/snapshotstore.h"
#include "fakes/fake_tavro.h"
#include "platform/process.h"
#include "support/child_run.h"
#include "support/strings.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

struct HookRun {
    int status = -1;
    std::string out;
    std::string err;
    std::chrono::steady_clock::duration took{};
};

class StopSnapshotCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        home_ = temp_.path() / "home";
        fs::create_directories(home_ / "bin");
        env_ = support::private_home_env(home_);
        env_["VESK_STOP_SNAPSHOT_DIR"] = folder().string();
        env_["FAKE_TAVRO_SCENARIO"] = tavro_.scenario_path();
        env_["FAKE_TAVRO_LOG"] = tavro_.log_path();
    }
    fs::path folder() const { return temp_.path() / "snapshots"; }
    void with_tavro() { env_["VESK_TAVRO_PATH"] = testing::FakeTavro::program(); }

    // Runs the command with `input` on standard input, closed after it unless `hold_open`.
    HookRun run(const std::string& input, bool hold_open = false) {
        platform::ChildOptions options;
        options.program = VESK_BINARY;
        options.args = {"stop-snapshot"};
        std::vector<std::string> env;
        for (const auto& [name, value] : env_) env.push_back(name + "=" + value);
        options.env = env;
        options.stdin_mode = platform::Stdio::Pipe;
        const auto start = std::chrono::steady_clock::now();
        auto child = platform::ChildProcess::spawn(options);
        EXPECT_TRUE(child) << (child ? "" : child.error().text());
        if (!child) return {};
        platform::Fd in = child->take_stdin();
        // Written from a thread: the command stops reading at its own limit.
        std::thread writer([fd = in.get(), &input] {
            std::size_t done = 0;
            while (done < input.size()) {
                const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
        });
        writer.join();
        if (!hold_open) in.reset();
        auto output = child->wait_with_output_blocking(std::chrono::seconds(20), 1 << 20);
        HookRun outcome;
        outcome.took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(output) << (output ? "" : output.error().text());
        if (!output) return outcome;
        outcome.status = output->status.code.value_or(-1);
        outcome.out = output->out;
        outcome.err = output->err;
        return outcome;
    }
    std::set<std::string> files() const {
        std::set<std::string> names;
        if (!fs::exists(folder())) return names;
        for (const auto& entry : fs::directory_iterator(folder())) names.insert(entry.path().filename().string());
        return names;
    }
    static void expect_silent_success(const HookRun& run) {
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
    }

    support::TempDir temp_{"vesk-stophook"};
    fs::path home_;
    testing::FakeTavro tavro_;
    std::map<std::string, std::string> env_;
};

TEST_F(StopSnapshotCommandTest, InputsThatRecordNothing) {
    with_tavro();
    env_["TAVRO_PANE_ID"] = "p1";
    expect_silent_success(run(""));
    EXPECT_TRUE(files().empty());  // the marker came and went
    EXPECT_TRUE(tavro_.calls().empty());

    std::string too_big = R"({"session_id": "s1"})";
    too_big.resize(1'048'577, ' ');
    expect_silent_success(run(too_big));
    EXPECT_TRUE(files().empty());
    EXPECT_TRUE(tavro_.calls().empty());

    // Exactly 1 MiB is taken.
    too_big.resize(1'048'576);
    expect_silent_success(run(too_big));
    EXPECT_EQ(files().count("p-p1.json"), 1u);
}

TEST_F(StopSnapshotCommandTest, StandardInputHeldOpen) {
    env_["TAVRO_PANE_ID"] = "p1";
    const HookRun held = run("{", true);
    expect_silent_success(held);
    // The command's own bound is 3.5 s; this allows for a loaded machine.
    EXPECT_LT(held.took, std::chrono::seconds(6));
    EXPECT_EQ(files().count("p-p1.json"), 0u);
}

TEST_F(StopSnapshotCommandTest, SessionAndPaneFilesWithoutTavro) {
    env_["TAVRO_PANE_ID"] = "w1:p2/x";
    const std::string session_file = session_snapshot_name("s1");
    for (int i = 0; i < 5; ++i) expect_silent_success(run(R"({"session_id": "s1"})"));
    const auto names = files();
    for (const std::string& name : {session_file, std::string("p-w1_p2_x.json")}) {
        for (const char* suffix : {"", ".prev", ".prev2", ".prev3"}) {
            EXPECT_EQ(names.count(name + suffix), 1u) << name << suffix;
        }
        EXPECT_EQ(names.count(name + ".prev4"), 0u);
    }
    EXPECT_EQ(names.size(), 8u);
    const std::string record = support::read_file(folder() / "p-w1_p2_x.json");
    EXPECT_EQ(support::read_file(folder() / session_file), record);
    const auto parsed = ordered_json::parse(record);
    EXPECT_EQ(parsed["pane_id"], "w1:p2/x");
    EXPECT_EQ(parsed["terminal_id"], "");
    EXPECT_TRUE(parsed["state_change_seq"].is_null());
    EXPECT_TRUE(parsed["revision"].is_null());
    EXPECT_EQ(parsed["agent"], "claude");
    const std::string stop_id = parsed["stop_id"];
    EXPECT_EQ(stop_id.substr(stop_id.size() - 2), "-0");
    struct stat info {};
    ASSERT_EQ(::stat(folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((folder() / "p-w1_p2_x.json.prev3").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Without TAVRO_PANE_ID there is nothing to record.
    fs::remove_all(folder());
    env_.erase("TAVRO_PANE_ID");
    expect_silent_success(run(R"({"session_id": "s1"})"));
    EXPECT_TRUE(files().empty());
}

TEST_F(StopSnapshotCommandTest, CountersFromTavro) {
    with_tavro();
    env_["TAVRO_PANE_ID"] = "p1";
    tavro_.script({{"agent get p1",
                    {{"json", {{"result", {{"agent", {{"pane_id", "p1"}, {"terminal_id", "t7"},
                                                      {"state_change_seq", 41}, {"revision", 9}}}}}}}}}});
    env_["HOME"] = home_.string();
    expect_silent_success(run(R"({"session_id": "s1"})"));
    const auto parsed = ordered_json::parse(support::read_file(folder() / "p-p1.json"));
    EXPECT_EQ(parsed["state_change_seq"], 41);
    EXPECT_EQ(parsed["revision"], 9);
    EXPECT_EQ(parsed["terminal_id"], "t7");
}

TEST_F(StopSnapshotCommandTest, SlowTavroLeavesNullCountersAndNoChild) {
    with_tavro();
    env_["TAVRO_PANE_ID"] = "p1";
    const fs::path pid_file = temp_.path() / "tavro.pid";
    tavro_.script({{"agent get p1", {{"delay", 10}, {"pid_file", pid_file.string()}}}});
    const HookRun slow = run(R"({"session_id": "s1"})");
    expect_silent_success(slow);
    EXPECT_LT(slow.took, std::chrono::seconds(4));  // 0.9 s for tavro, generous for the load
    const auto parsed = ordered_json::parse(support::read_file(folder() / "p-p1.json"));
    EXPECT_TRUE(parsed["state_change_seq"].is_null());
    EXPECT_EQ(parsed["terminal_id"], "");
    const int pid = std::stoi(support::read_file(pid_file));
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(::kill(pid, 0), 0) << "the tavro child is still there";
}

TEST_F(StopSnapshotCommandTest, FolderOfEachSideFollowsTheSocketVariables) {
    env_.erase("VESK_STOP_SNAPSHOT_DIR");
    env_["TAVRO_PANE_ID"] = "p1";
    const fs::path socket = temp_.path() / "other" / "tavro.sock";
    env_["VESK_TAVRO_SOCKET"] = socket.string();
    expect_silent_success(run("{}"));
    const fs::path base = home_ / ".local/state/vesk/stop-snapshots";
    const fs::path real_temp = fs::canonical(temp_.path());
    const fs::path hook_dir = base / short_digest_hex((real_temp / "other" / "tavro.sock").string());
    EXPECT_TRUE(fs::exists(hook_dir / "p-p1.json")) << hook_dir;
    // The gateway digests tavro's default socket: another folder.
    const fs::path gateway_dir =
        base / short_digest_hex((fs::canonical(home_) / "cfg" / "tavro" / "tavro.sock").string());
    EXPECT_NE(hook_dir, gateway_dir);
    EXPECT_FALSE(fs::exists(gateway_dir));
}

}  // namespace
}  // namespace vesk
