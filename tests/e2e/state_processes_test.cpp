// The state store shared by several processes: the lock serialises writers, and a writer
// killed at any moment never leaves a half-written state file. The writers are children forked
// from the test; each reports through its exit status.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "state/devices.h"
#include "state/state.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr int kCyclesPerWriter = 200;
constexpr int kKillRounds = 12;
constexpr int kChildFailed = 1;
constexpr int kChildNothing = 3;

class StateProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        support::use_private_home(root_);
        // The configuration folder exists before the children start (the race to create it
        // has a test of its own).
        auto opened = open_state();
        ASSERT_TRUE(opened.ok()) << opened.error().text();
    }
    fs::path state_path() const { return root_ / "cfg" / "tavro-mobile" / "state.json"; }

    // Runs `body` in a child process; its answer is the child's exit status.
    static pid_t spawn(const std::function<int()>& body) {
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(body());
        return pid;
    }
    // The exit status, or -1 when the child did not exit normally.
    static int wait_exit(pid_t pid) {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    support::TempDir temp_{"vesk-state-e2e"};
    fs::path root_ = temp_.path();
};

int child_failed(const Error& error) {
    std::fprintf(stderr, "child %d: %s\n", static_cast<int>(::getpid()), error.text().c_str());
    return kChildFailed;
}

// lock -> reload -> add one device -> save, `cycles` times.
int add_devices(const std::string& tag, int cycles, std::size_t name_bytes) {
    auto opened = open_state();
    if (!opened) return child_failed(opened.error());
    StateStore& store = *opened;
    for (int i = 0; i < cycles; ++i) {
        auto lock = lock_state(store);
        if (!lock) return child_failed(lock.error());
        if (auto reloaded = reload_state(store); !reloaded) return child_failed(reloaded.error());
        state_list_mut(store, "devices")
            .push_back({{"id", tag + std::to_string(i)}, {"name", std::string(name_bytes, 'n')}});
        if (auto saved = save_state(store); !saved) return child_failed(saved.error());
    }
    return 0;
}

TEST_F(StateProcesses, ConcurrentWritersLoseNothing) {
    pid_t a = spawn([] { return add_devices("a", kCyclesPerWriter, 8); });
    pid_t b = spawn([] { return add_devices("b", kCyclesPerWriter, 8); });
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_EQ(wait_exit(a), 0);
    EXPECT_EQ(wait_exit(b), 0);

    auto store = open_state();
    ASSERT_TRUE(store.ok()) << store.error().text();
    std::set<std::string> ids;
    for (const Json& device : state_object_list(*store, "devices")) {
        ids.insert(device["id"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), 2u * kCyclesPerWriter);
    EXPECT_TRUE(ids.contains("a0") && ids.contains("a199") && ids.contains("b0") &&
                ids.contains("b199"));
}

// Processes starting together on a fresh machine all find the configuration folder missing
// and race to create it; every one of them must get a usable store.
TEST_F(StateProcesses, WritersStartingTogetherCreateTheFolderOnce) {
    constexpr int kRounds = 10;
    constexpr int kWriters = 6;
    for (int round = 0; round < kRounds; ++round) {
        fs::path fresh = root_ / ("fresh" + std::to_string(round));
        ::setenv("XDG_CONFIG_HOME", fresh.c_str(), 1);
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> writers;
        for (int i = 0; i < kWriters; ++i) {
            writers.push_back(spawn([&, i] {
                char go;
                ::close(gate[1]);
                if (::read(gate[0], &go, 1) < 0) return kChildFailed;  // released together
                return add_devices("w" + std::to_string(i), 1, 8);
            }));
        }
        ::close(gate[0]);
        ::close(gate[1]);  // end of file wakes every writer at once
        for (pid_t pid : writers) EXPECT_EQ(wait_exit(pid), 0) << "round " << round;
    }
}

TEST_F(StateProcesses, OnePairingIsRedeemedOnlyOnce) {
    auto opened = open_state();
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    for (int round = 0; round < 8; ++round) {
        auto made = create_pairing(*opened, 300, "");
        ASSERT_TRUE(made.ok()) << made.error().text();
        auto redeem = [code = made->code] {
            auto store = open_state();
            if (!store) return child_failed(store.error());
            auto redeemed = redeem_pairing(*store, code, "racer");
            if (!redeemed) return child_failed(redeemed.error());
            return redeemed->has_value() ? 0 : kChildNothing;
        };
        pid_t first = spawn(redeem);
        pid_t second = spawn(redeem);
        std::multiset<int> outcomes = {wait_exit(first), wait_exit(second)};
        EXPECT_EQ(outcomes, (std::multiset<int>{0, kChildNothing})) << "round " << round;
    }
    ASSERT_TRUE(reload_state(*opened).ok());
    EXPECT_EQ(state_object_list(*opened, "devices").size(), 8u);
    EXPECT_TRUE(state_object_list(*opened, "pairings").empty());
}

TEST_F(StateProcesses, KilledWriterNeverLeavesAHalfWrittenFile) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_ms(5, 150);
    std::size_t devices_seen = 0;
    for (int round = 0; round < kKillRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Endless saves of a growing document, each a few kilobytes larger than the last.
        pid_t writer = spawn([round] {
            return add_devices("r" + std::to_string(round) + "-", 1 << 30, 2048);
        });
        ASSERT_GT(writer, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        ::kill(writer, SIGKILL);
        EXPECT_EQ(wait_exit(writer), -1);

        if (!fs::exists(state_path())) continue;  // killed before its first save
        std::ifstream in(state_path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        auto parsed = parse_json_document(bytes.str());
        ASSERT_TRUE(std::holds_alternative<Json>(parsed))
            << std::get<JsonSyntaxError>(parsed).located_text();
        ASSERT_TRUE(std::get<Json>(parsed).is_object());

        // The store reads it, and the lock the killed writer may have held is free again.
        auto store = open_state();
        ASSERT_TRUE(store.ok()) << store.error().text();
        auto lock = lock_state(*store);
        ASSERT_TRUE(lock.ok());
        std::size_t count = state_object_list(*store, "devices").size();
        EXPECT_GE(count, devices_seen);  // what was saved stays saved
        devices_seen = count;
    }
    EXPECT_GT(devices_seen, 0u);
}

}  // namespace
}  // namespace vesk
