// The stop snapshot folder: its location, file names, generations, writes and pruning.
#include "agents/snapshotstore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/python_oracle.h"
#include "support/strings.h"
#include "support/file_times.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "tavro/events.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using support::set_modified_ms;
using support::ScopedEnv;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

TEST(SnapshotStoreTest, FileNames) {
    struct Case {
        std::string pane;
        std::string name;
    };
    const Case cases[] = {
        {"w1:p2/x", "p-w1_p2_x.json"},
        {"a.b_c-D9", "p-a.b_c-D9.json"},
        {"p\xC3\xA9!", "p-p__.json"},       // one non-ASCII character, one "_"
        {"\xFF" "a", "p-_a.json"},          // an invalid byte counts as one character
        {"", "p-.json"},
        {"../..", "p-.._...json"},
    };
    for (const auto& c : cases) EXPECT_EQ(pane_snapshot_name(c.pane), c.name) << c.pane;
    const std::string digest = support::run_python_args(
        "import hashlib; print(hashlib.sha256(b's1').hexdigest()[:16], end='')");
    EXPECT_EQ(session_snapshot_name("s1"), "s-" + digest + ".json");
    EXPECT_EQ(snapshot_generation_path("/d/p-x.json", 0), fs::path("/d/p-x.json"));
    EXPECT_EQ(snapshot_generation_path("/d/p-x.json", 1), fs::path("/d/p-x.json.prev"));
    EXPECT_EQ(snapshot_generation_path("/d/p-x.json", 3), fs::path("/d/p-x.json.prev3"));
}

TEST(SnapshotStoreTest, SocketDigestOfCanonicalPathOrNearestParent) {
    support::TempDir dir("vesk-digest");
    ASSERT_TRUE(dir.made());
    const fs::path real = fs::canonical(dir.path());
    fs::create_directories(real / "sub");
    support::write_file(real / "sub" / "tavro.sock", "");
    fs::create_symlink(real / "sub", real / "link");
    const std::string expected = short_digest_hex((real / "sub" / "tavro.sock").string());
    EXPECT_EQ(socket_digest_name(real / "sub" / "tavro.sock"), expected);
    EXPECT_EQ(socket_digest_name(real / "link" / "tavro.sock"), expected);
    EXPECT_EQ(socket_digest_name(real / "sub" / "." / "tavro.sock"), expected);
    // Missing: the nearest existing parent, canonical, then the remaining names in order.
    EXPECT_EQ(socket_digest_name(real / "link" / "no" / "such.sock"),
              short_digest_hex((real / "sub" / "no" / "such.sock").string()));
    EXPECT_EQ(socket_digest_name("no-such-relative/x.sock"),
              short_digest_hex("no-such-relative/x.sock"));
    EXPECT_EQ(expected.size(), 16u);
}

TEST(SnapshotStoreTest, FolderOfEachSide) {
    support::TempDir home("vesk-home");
    ASSERT_TRUE(home.made());
    ScopedEnv h("HOME", home.path().string());
    ScopedEnv x("XDG_CONFIG_HOME", (home.path() / "cfg").string());
    ScopedEnv a("APPDATA", std::nullopt);
    ScopedEnv d(kStopSnapshotDirEnv, std::nullopt);
    ScopedEnv t(kTavroSocketPathEnv, std::nullopt);
    ScopedEnv v(kTavroSocketEnv, (home.path() / "other.sock").string());
    const fs::path base = home.path() / ".local/state/vesk/stop-snapshots";
    EXPECT_EQ(default_stop_snapshot_base(), base);
    // The gateway digests tavro's default socket even with VESK_TAVRO_SOCKET set.
    EXPECT_EQ(stop_snapshot_dir(), base / socket_digest_name(tavro_socket_path()));
    EXPECT_EQ(hook_stop_snapshot_dir(), base / socket_digest_name(home.path() / "other.sock"));
    {
        ScopedEnv t2(kTavroSocketPathEnv, (home.path() / "hook.sock").string());
        EXPECT_EQ(hook_stop_snapshot_dir(), base / socket_digest_name(home.path() / "hook.sock"));
    }
    ScopedEnv d2(kStopSnapshotDirEnv, "rel/shared");
    EXPECT_EQ(stop_snapshot_dir(), fs::path("rel/shared"));
    EXPECT_EQ(hook_stop_snapshot_dir(), fs::path("rel/shared"));
    EXPECT_EQ(inflight_marker_path(),
              fs::path("rel/shared") / (".inflight-" + std::to_string(::getpid())));
}

TEST(SnapshotStoreTest, WritesKeepThreeOlderGenerations) {
    support::TempDir dir("vesk-gen");
    ASSERT_TRUE(dir.made());
    const std::string name = "p-w1.json";
    for (int i = 1; i <= 5; ++i) {
        rotate_snapshot_generations(dir.path(), name);
        ASSERT_TRUE(write_stop_snapshot(dir.path(), name, "r" + std::to_string(i)));
        if (i == 1) {
            EXPECT_EQ(names_in(dir.path()), std::set<std::string>{name});
        }
    }
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{name, name + ".prev", name + ".prev2", name + ".prev3"}));
    EXPECT_EQ(support::read_file(dir.path() / name), "r5");
    EXPECT_EQ(support::read_file(dir.path() / (name + ".prev")), "r4");
    EXPECT_EQ(support::read_file(dir.path() / (name + ".prev3")), "r2");
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((dir.path() / (name + ".prev2")).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(SnapshotStoreTest, LinkOrDirectoryTargetIsNeitherRotatedNorReplaced) {
    support::TempDir dir("vesk-gen-odd");
    ASSERT_TRUE(dir.made());
    fs::create_directory(dir.path() / "p-d.json");
    rotate_snapshot_generations(dir.path(), "p-d.json");
    EXPECT_FALSE(write_stop_snapshot(dir.path(), "p-d.json", "{}"));
    support::write_file(dir.path() / "elsewhere", "keep");
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "p-l.json");
    rotate_snapshot_generations(dir.path(), "p-l.json");
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"p-d.json", "elsewhere", "p-l.json"}));  // no temporary left
    EXPECT_EQ(support::read_file(dir.path() / "elsewhere"), "keep");
}

TEST(SnapshotStoreTest, PruneByAgeAndCount) {
    support::TempDir dir("vesk-prune");
    ASSERT_TRUE(dir.made());
    const std::int64_t now = 1'800'000'000'000;
    struct Case {
        std::string name;
        std::int64_t age_ms;
        bool kept;
    };
    const Case cases[] = {
        {".inflight-77", kSnapshotMaxAgeMs + 1, false},
        {".inflight-78", kSnapshotMaxAgeMs, true},
        {".stop-abcdefgh.tmp", kSnapshotMaxAgeMs + 1, false},
        {"p-old.json", kSnapshotMaxAgeMs + 1, false},
        {"p-edge.json.prev2", kSnapshotMaxAgeMs, true},
        {"s-young.json", 5, true},
        {"other.json", kSnapshotMaxAgeMs * 3, true},
        {"p-x.txt", kSnapshotMaxAgeMs * 3, true},
    };
    for (const auto& c : cases) {
        support::write_file(dir.path() / c.name, "{}");
        set_modified_ms(dir.path() / c.name, now - c.age_ms);
    }
    fs::create_directory(dir.path() / "p-dir.json");
    prune_stop_snapshots_at(dir.path(), now);
    const auto after = names_in(dir.path());
    for (const auto& c : cases) EXPECT_EQ(after.count(c.name), c.kept ? 1u : 0u) << c.name;
    EXPECT_EQ(after.count("p-dir.json"), 1u);

    // Within the hour the same folder is not scanned again; another folder is.
    support::write_file(dir.path() / "p-late.json", "{}");
    set_modified_ms(dir.path() / "p-late.json", now - kSnapshotMaxAgeMs - 5);
    prune_stop_snapshots_at(dir.path(), now + kSnapshotPruneIntervalMs - 1);
    EXPECT_TRUE(fs::exists(dir.path() / "p-late.json"));
    prune_stop_snapshots_at(dir.path(), now + kSnapshotPruneIntervalMs);
    EXPECT_FALSE(fs::exists(dir.path() / "p-late.json"));

    support::TempDir many("vesk-prune-many");
    ASSERT_TRUE(many.made());
    for (int i = 0; i < 4'100; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "p-%05d.json", i);
        support::write_file(many.path() / name, "{}");
        // The five oldest share one time, so the path decides which four go.
        set_modified_ms(many.path() / name, now - (i < 5 ? 1'000 : 10));
    }
    prune_stop_snapshots_at(many.path(), now);
    const auto left = names_in(many.path());
    EXPECT_EQ(left.size(), kSnapshotFilesKept);
    for (const char* gone : {"p-00000.json", "p-00001.json", "p-00002.json", "p-00003.json"}) {
        EXPECT_EQ(left.count(gone), 0u) << gone;
    }
    EXPECT_EQ(left.count("p-00004.json"), 1u);
}

TEST(SnapshotStoreTest, LateFinalWindow) {
    struct Case {
        std::optional<std::string> value;
        Micros minutes;
    };
    const Case cases[] = {
        {" 45 ", 45}, {"-5", 30}, {"4.5", 30}, {"", 30}, {"abc", 30}, {"+5", 5}, {"0", 0},
        {std::nullopt, 30}, {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 30}, {"+", 30}, {"1 2", 30},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(late_final_window_from(c.value) == c.minutes * 60'000'000)
            << (c.value ? *c.value : "<unset>");
    }
}

}  // namespace
}  // namespace vesk
