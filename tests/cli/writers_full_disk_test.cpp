// Every writer of a file that must never be half-written, called on a full disk: this test
// process gets a private mount namespace (root only; before any thread starts, so every call
// sees it) with a 64 KiB tmpfs over the configuration folder, filled to the last block. Each
// writer fails with the system's text where it reports failures, the file it would replace
// is byte for byte what it was, and no temporary file is left.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/snapshotstore.h"
#include "pairing/pairutil.h"
#include "push/hostedrelay.h"
#include "push/relaystatus.h"
#include "relay/bridge.h"
#include "state/cmdsettings.h"
#include "state/state.h"
#include "support/faults.h"
#include "support/relay_bridge.h"
#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "tavro/layout.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoSpace = "No space left on device (os error 28)";

// The threads of this process, from /proc.
int thread_count() {
    const std::string status = support::read_file("/proc/self/status");
    const auto at = status.find("Threads:");
    return at == std::string::npos ? 0 : std::stoi(status.substr(at + 8));
}

class WritersOnAFullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        home_ = temp_.path() / "home";
        folder_ = support::config_dir(home_);
        fs::create_directories(folder_);
        support::use_private_home(home_);
        ::setenv("TAVRO_CONFIG_PATH", (temp_.path() / "tavro.toml").c_str(), 1);
        support::write_file(temp_.path() / "tavro.toml", "[ui]\ntheme = \"dark\"\n");
        if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
        if (thread_count() != 1) GTEST_SKIP() << "other threads would not see the private mounts";
        if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "unshare: " << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        const std::string options = "size=" + std::string(support::kFullDiskSize) + ",mode=0700";
        ASSERT_EQ(::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
        ::unsetenv("TAVRO_CONFIG_PATH");
    }

    // Puts the files in place, then fills the disk to its last block.
    void seed(const std::map<std::string, std::string>& files) {
        for (const auto& [name, bytes] : files) {
            support::write_file(folder_ / name, bytes);
            fs::permissions(folder_ / name, fs::perms::owner_read | fs::perms::owner_write);
        }
        std::ofstream fill(folder_ / ".fill", std::ios::binary);
        const std::string block(4096, '\0');
        while (fill.write(block.data(), block.size()) && fill.flush()) {
        }
    }

    support::TempDir temp_{"vesk-fullwriters"};
    fs::path home_;
    fs::path folder_;
    bool mounted_ = false;
};

// One writer: the file it replaces, and the call, which answers its failure text ("" when it
// reports none, as a best-effort writer does).
struct Writer {
    std::string what;
    std::string file;
    std::function<std::string(const fs::path& folder)> write;
};

std::vector<Writer> writers() {
    return {
        {"state store", "state.json",
         [](const fs::path&) {
             auto store = open_state();
             if (!store) return store.error().text();
             auto saved = update_settings(*store, {{"public_host", Json("host.example")}});
             return saved ? std::string() : saved.error().text();
         }},
        {"hosted relay configuration", std::string(kHostedRelayConfigName),
         [](const fs::path& folder) {
             HostedRelayConfig config{"https://relay.example", "host-1", "mc_new"};
             auto saved = save_hosted_relay_config(folder / std::string(kHostedRelayConfigName), config);
             return saved ? std::string() : saved.error().text();
         }},
        {"relay status", std::string(kRelayStatusName),
         [](const fs::path& folder) {
             support::LogLines log;
             auto ctx = support::test_bridge("ws://127.0.0.1:9/relay", log);
             ctx->status_recorder->path = folder / std::string(kRelayStatusName);
             record_rejection(*ctx, 401);
             for (const auto& line : log.lines()) {
                 if (line.find("could not record the rejection") != std::string::npos) return line;
             }
             return std::string("(nothing logged)");
         }},
        {"phone layout", std::string(kSingleColumnFileName),
         [](const fs::path& folder) {
             auto env = tavro_phone_layout_env(true, folder);
             if (!env) return env.error().text();
             return *env ? std::string("(the layout was given)") : std::string();
         }},
        {"pair fallback", std::string(kPairFallbackName),
         [](const fs::path&) {
             return write_pair_fallback("vesk://new pairing", "").empty() ? std::string()
                                                                          : std::string("(written)");
         }},
        {"stop snapshot", "p-p1.json",
         [](const fs::path& folder) {
             auto written = write_stop_snapshot(folder, "p-p1.json", R"({"new": true})");
             return written ? std::string() : written.error().text();
         }},
    };
}

TEST_F(WritersOnAFullDisk, EachFailsAndLeavesItsFileAsItWas) {
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.what);
        std::map<std::string, std::string> files{{w.file, "old bytes of " + w.what + "\n"}};
        if (w.file == "state.json") files[w.file] = R"({"devices": [], "pairings": [], "settings": {}})";
        seed(files);
        const auto before = support::folder_files(folder_);
        const std::string failure = w.write(folder_);
        // Best-effort writers report nothing; the others name the system's text.
        if (w.what != "phone layout" && w.what != "pair fallback") {
            EXPECT_NE(failure.find(kNoSpace), std::string::npos) << failure;
        } else {
            EXPECT_EQ(failure, "");
        }
        auto after = support::folder_files(folder_);
        after.erase("state.json.lock");  // the store's lock file, empty
        auto expected = before;
        expected.erase("state.json.lock");
        EXPECT_EQ(after, expected) << "before: " << support::names_of(expected)
                                   << "\nafter: " << support::names_of(after);
        for (const auto& entry : fs::directory_iterator(folder_)) {
            if (entry.path().filename() != ".fill") fs::remove(entry.path());
        }
        fs::remove(folder_ / ".fill");
    }
}

}  // namespace
}  // namespace vesk
