// The state store on real files in a private temporary configuration directory.
#include "state/state.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "support/portable_fs.h"
#include "support/state_dir.h"
#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using support::kInitialText;
using support::StateDir;

TEST_F(StateDir, FirstSaveWritesTheInitialDocumentPrivately) {
    StateStore store = open();
    EXPECT_EQ(store.path(), state_path());
    EXPECT_FALSE(fs::exists(state_path()));
    EXPECT_EQ(store.data(), initial_state());
    ASSERT_TRUE(save_state(store).ok());

    EXPECT_EQ(read(state_path()), kInitialText);
    EXPECT_EQ(support::private_mode(state_path()), "0600");
    EXPECT_EQ(support::private_mode(dir()), "0700");
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(StateDir, ExplicitPathIsUsedAndItsFolderMadePrivate) {
    fs::path elsewhere = root_ / "other" / "s.json";
    auto store = open_state(elsewhere);
    ASSERT_TRUE(store.ok()) << store.error().text();
    EXPECT_EQ(store->path(), elsewhere);
    EXPECT_EQ(support::private_mode(elsewhere.parent_path()), "0700");
    // An empty path means the default one.
    auto fallback = open_state(fs::path());
    ASSERT_TRUE(fallback.ok());
    EXPECT_EQ(fallback->path(), state_path());
}

struct UnreadableCase {
    const char* name;
    std::string bytes;
    std::string why;
};

TEST_F(StateDir, UnusableFileIsRefusedAndLeftUntouched) {
    const std::vector<UnreadableCase> cases = {
        {"truncated object", "{",
         "Expecting property name enclosed in double quotes at line 1 column 2"},
        {"second line", "{\n  \"version\": 1,\n  ]", "Expecting property name enclosed in double quotes at line 3 column 3"},
        {"byte 0xFF", "{\"devices\": \"\xff\"}", "invalid utf-8 sequence of 1 bytes from index 13"},
        {"ends inside a character", "{\"a\": \"\xe2\x82", "incomplete utf-8 byte sequence from index 7"},
        {"empty file", "", "Expecting value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_state(c.bytes);
        auto store = open_state();
        ASSERT_FALSE(store.ok());
        EXPECT_EQ(store.error().type(), "StateError");
        EXPECT_EQ(store.error().text(),
                  state_path().string() + " is unreadable (" + c.why +
                      "). Move it aside to start fresh; every device will need to pair again.");
        EXPECT_EQ(read(state_path()), c.bytes);
    }
}

TEST_F(StateDir, ValuesThatAreNotObjectsLeaveMemoryAlone) {
    for (const char* text : {"[]", "5", "\"x\"", "null", " [1, 2] \n"}) {
        SCOPED_TRACE(text);
        write_state(text);
        StateStore store = open();
        EXPECT_EQ(store.data(), initial_state());
        ASSERT_TRUE(save_state(store).ok());
        EXPECT_EQ(read(state_path()), kInitialText);
    }
}

TEST_F(StateDir, FileKeysReplaceInPlaceAndUnknownKeysFollow) {
    write_state(R"({"zeta": {"k": [1, 2.5, true, null]}, "devices": [{"id": "a"}],
                   "version": 7, "alpha": "\u00e9"})");
    StateStore store = open();
    ASSERT_TRUE(save_state(store).ok());
    EXPECT_EQ(read(state_path()),
              "{\n"
              "  \"version\": 7,\n"
              "  \"devices\": [\n"
              "    {\n"
              "      \"id\": \"a\"\n"
              "    }\n"
              "  ],\n"
              "  \"pairings\": [],\n"
              "  \"settings\": {},\n"
              "  \"zeta\": {\n"
              "    \"k\": [\n"
              "      1,\n"
              "      2.5,\n"
              "      true,\n"
              "      null\n"
              "    ]\n"
              "  },\n"
              "  \"alpha\": \"\\u00e9\"\n"
              "}");
    // A second round trip changes nothing.
    ASSERT_TRUE(reload_state(store).ok());
    std::string first = read(state_path());
    ASSERT_TRUE(save_state(store).ok());
    EXPECT_EQ(read(state_path()), first);
}

TEST_F(StateDir, KeysMissingFromTheFileKeepTheirValuesInMemory) {
    write_state(R"({"devices": []})");
    StateStore store = open();
    store.data()["pairings"].push_back({{"hash", "h"}});
    ASSERT_TRUE(reload_state(store).ok());
    EXPECT_EQ(store.data()["pairings"].size(), 1u);
}

TEST_F(StateDir, FileMovedAsideStartsFresh) {
    StateStore store = open();
    state_list_mut(store, "devices").push_back({{"id", "old"}});
    state_set_setting(store, "relay_url", "wss://r");
    ASSERT_TRUE(save_state(store).ok());

    fs::rename(state_path(), dir() / "state.json.bak");
    ASSERT_TRUE(reload_state(store).ok());
    EXPECT_EQ(store.data(), initial_state());
    ASSERT_TRUE(save_state(store).ok());
    EXPECT_EQ(read(state_path()), kInitialText);
}

TEST_F(StateDir, NonAsciiTextIsSavedAsEscapes) {
    StateStore store = open();
    state_list_mut(store, "devices").push_back({{"name", "Zo\u00eb's \u624b\u673a \U0001F4F1"}});
    ASSERT_TRUE(save_state(store).ok());
    EXPECT_THAT(read(state_path()),
                HasSubstr(R"("name": "Zo\u00eb's \u624b\u673a \ud83d\udcf1")"));
    ASSERT_TRUE(reload_state(store).ok());
    EXPECT_EQ(store.data()["devices"][0]["name"], "Zo\u00eb's \u624b\u673a \U0001F4F1");
}

TEST_F(StateDir, FailedSaveRemovesItsTemporaryFileAndKeepsTheOldFile) {
    StateStore store = open();
    // A directory where the state file should be: the final move refuses to replace it.
    fs::create_directories(state_path());
    auto saved = save_state(store);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().type(), "OSError");
    EXPECT_EQ(saved.error().text(), "refusing to replace " + state_path().string());
    EXPECT_TRUE(temp_files().empty());
    EXPECT_TRUE(fs::is_directory(state_path()));
}

// Saves killed between their temporary file and its rename leave the file behind: a later
// save removes those at least ten minutes old, never a younger one (a save under way).
TEST_F(StateDir, ASaveSweepsAwayTheTemporaryFilesOfKilledSaves) {
    StateStore store = open();
    const fs::path old_temp = dir() / ".state-killed00.tmp";
    const fs::path young_temp = dir() / ".state-running0.tmp";
    write_private(old_temp, "{");
    write_private(young_temp, "{");
    const auto aged = fs::file_time_type::clock::now() - std::chrono::minutes(11);
    fs::last_write_time(old_temp, aged);
    ASSERT_TRUE(save_state(store).ok());
    EXPECT_FALSE(fs::exists(old_temp));
    EXPECT_TRUE(fs::exists(young_temp));
    EXPECT_EQ(read(state_path()), kInitialText);
}

TEST_F(StateDir, LockFileIsPrivateAndReleasedOnDrop) {
    StateStore store = open();
    fs::path lock_path = dir() / "state.json.lock";
    {
        auto lock = lock_state(store);
        ASSERT_TRUE(lock.ok()) << lock.error().text();
        EXPECT_TRUE(lock->held());
        EXPECT_EQ(support::private_mode(lock_path), "0600");
    }
    // Dropped: a new lock is granted at once (flock would block this thread otherwise).
    auto again = lock_state(store);
    ASSERT_TRUE(again.ok());
    again->release();
    EXPECT_FALSE(again->held());
    EXPECT_TRUE(fs::exists(lock_path));  // never deleted
}

TEST_F(StateDir, ListHelpers) {
    StateStore store = open();
    store.data()["devices"] = Json::parse(R"([1, {"a": 1}, "x", [], {"b": 2}])");
    EXPECT_EQ(state_object_list(store, "devices"),
              (std::vector<Json>{Json::parse(R"({"a": 1})"), Json::parse(R"({"b": 2})")}));
    EXPECT_TRUE(state_object_list(store, "missing").empty());
    EXPECT_TRUE(state_object_list(store, "settings").empty());

    store.data().erase("pairings");
    Json& pairings = state_list_mut(store, "pairings");
    pairings.push_back({{"hash", "h"}});
    store.data()["settings"] = "not a list";
    state_list_mut(store, "settings").push_back(1);
    state_set_list(store, "version", {Json::parse(R"({"v": 1})")});
    state_set_list(store, "extra", {});
    EXPECT_EQ(state_text(store.data()),
              state_text(Json::parse(R"({"version": [{"v": 1}],
                  "devices": [1, {"a": 1}, "x", [], {"b": 2}], "settings": [1],
                  "pairings": [{"hash": "h"}], "extra": []})")));
}

TEST_F(StateDir, SettingsAreRepairedAndKeepTheirPlaces) {
    write_state(R"({"version": 1, "devices": [], "pairings": []})");
    StateStore store = open();
    ASSERT_TRUE(update_settings(store, {{"public_url", ""}}).ok());
    EXPECT_EQ(read(state_path()),
              "{\n  \"version\": 1,\n  \"devices\": [],\n  \"pairings\": [],\n"
              "  \"settings\": {\n    \"public_url\": \"\"\n  }\n}");

    write_state(R"({"settings": "x", "version": 1})");
    ASSERT_TRUE(update_settings(store, {{"port", 8443}}).ok());
    EXPECT_EQ(read(state_path()),
              "{\n  \"version\": 1,\n  \"devices\": [],\n  \"pairings\": [],\n"
              "  \"settings\": {\n    \"port\": 8443\n  }\n}");

    ASSERT_TRUE(update_settings(store, {{"cert_file", "/c.pem"}, {"port", 9000}}).ok());
    ASSERT_TRUE(update_settings(store, {{"relay_url", "a"}, {"relay_url", "b"}}).ok());
    ASSERT_TRUE(reload_state(store).ok());
    EXPECT_EQ(state_text(store.data()["settings"]),
              state_text(Json::parse(
                  R"({"port": 9000, "cert_file": "/c.pem", "relay_url": "b"})")));
}

TEST_F(StateDir, SettingsWrittenByAnotherWriterAreKept) {
    StateStore mine = open();
    StateStore theirs = open();
    ASSERT_TRUE(update_settings(theirs, {{"relay_token", "t"}}).ok());
    // `mine` has not reloaded since; its change still keeps the other writer's setting.
    ASSERT_TRUE(update_settings(mine, {{"upload_max_mb", 50}}).ok());
    StateStore fresh = open();
    EXPECT_EQ(fresh.data()["settings"], Json::parse(R"({"relay_token": "t", "upload_max_mb": 50})"));
}

TEST_F(StateDir, StateSetSettingRepairsSettingsInMemory) {
    StateStore store(state_path());
    store.data() = Json::parse(R"({"version": 1, "zeta": 1})");
    state_set_setting(store, "public_host", "h");
    EXPECT_EQ(state_text(store.data()),
              state_text(Json::parse(R"({"version": 1, "zeta": 1,
                                         "settings": {"public_host": "h"}})")));

    store.data() = Json::parse(R"({"version": 1, "settings": "x", "zeta": 1})");
    state_set_setting(store, "port", 8443);
    EXPECT_EQ(state_text(store.data()),
              state_text(Json::parse(R"({"version": 1, "settings": {"port": 8443},
                                         "zeta": 1})")));
    EXPECT_FALSE(fs::exists(state_path()));  // memory only
}

}  // namespace
}  // namespace vesk
