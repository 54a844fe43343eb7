// The devices command on a real state file in a private temporary configuration directory.
#include "cli/devices.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "state/state.h"
#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

const std::string kHeader =
    "ID         NAME                   KIND    LAST SEEN\n";

class DevicesCommand : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        support::use_private_home(root_);
        ::unsetenv("USERPROFILE");
        ::unsetenv("HOMEDRIVE");
        ::unsetenv("HOMEPATH");
        ::setenv("TZ", "UTC0", 1);
    }

    fs::path state_path() const { return root_ / "cfg" / "tavro-mobile" / "state.json"; }
    // Writes the document as another process would, through the store's own save.
    void write_state(const Json& devices, const Json& pairings = Json::array()) {
        fs::create_directories(state_path().parent_path());
        fs::permissions(state_path().parent_path(), fs::perms::owner_all,
                        fs::perm_options::replace);
        StateStore other(state_path());
        other.data() = initial_state();
        other.data()["devices"] = devices;
        other.data()["pairings"] = pairings;
        ASSERT_TRUE(save_state(other).ok());
    }
    Json file_json() const { return Json::parse(support::read_file(state_path())); }
    // Every save puts a new file in place, so an unchanged inode means no write.
    std::uint64_t file_identity() const {
        auto attrs = platform::probe_path(state_path());
        return attrs.ok() ? attrs->index : 0;
    }
    struct Run {
        int status = -1;
        std::string out;
        std::string err;
    };
    Run run(std::string_view revoke, std::string_view rename = "", std::string_view name = "") {
        BufferConsole console;
        auto result = devices_command(revoke, rename, name, console);
        EXPECT_TRUE(result.ok()) << result.error().text();
        return Run{result.ok() ? *result : -1, console.out_text, console.err_text};
    }

    support::TempDir temp_{"vesk-devices-cmd-test"};
    fs::path root_ = temp_.path();
};

TEST_F(DevicesCommand, EmptyStoreListsNothing) {
    auto r = run("");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "no paired devices\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(DevicesCommand, ListingColumnsKindsAndLastSeen) {
    std::string ideographs;
    for (int i = 0; i < 30; ++i) ideographs += "\xe6\x97\xa5";  // U+65E5, two columns each
    write_state(Json::parse(R"([
        {"id": "abc12345", "name": "Kitchen tablet", "hash": "h", "created": 1, "last_seen": 1700000000},
        {"id": "rel00001", "name": "phone", "kind": "relay", "root_secret": "s", "last_seen": 0},
        {"id": "n0", "last_seen": "yesterday"},
        {"id": "n1", "name": null, "kind": null, "last_seen": true},
        {"id": "n2", "name": false, "kind": "", "last_seen": null},
        {"id": 17, "name": 5, "last_seen": 1700000039.9},
        {"name": [1, "a"], "last_seen": -0.5},
        {"id": "z", "last_seen": -0.0},
        {"id": "wide", "name": ")" + ideographs + R"("},
        {"id": "abcdefghijklmn", "name": "abcdefghijklmnopqrstuvwxy", "kind": "relay-long-kind"},
        "not a device"
    ])"));
    auto r = run("");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string eleven;
    for (int i = 0; i < 11; ++i) eleven += "\xe6\x97\xa5";
    EXPECT_EQ(r.out, kHeader +
                         "abc12345   Kitchen tablet         direct  2023-11-14 22:13\n"
                         "rel00001   phone                  relay   never\n"
                         "n0                                direct  never\n"
                         "n1                                None    never\n"
                         "n2                                        never\n"
                         "17         5                      direct  2023-11-14 22:13\n"
                         // -0.5 s truncates toward zero, to the epoch itself
                         "None       [1, 'a']               direct  1970-01-01 00:00\n"
                         "z                                 direct  never\n"
                         "wide       " + eleven + " direct  never\n"
                         "abcdefghij abcdefghijklmnopqrstuv relay-l never\n");
}

TEST_F(DevicesCommand, ListingNeutralisesControlCharactersFromPhones) {
    write_state(Json::parse(R"([
        {"id": "x\u001b]0;owned\u0007", "name": "evil\u001b[2J\r\nphone\u009b", "kind": "k\u007f"}
    ])"));
    auto r = run("");
    const std::string fffd = "\xef\xbf\xbd";
    // ESC, BEL, CR, LF, CSI and DEL each become one U+FFFD of one column; columns stay aligned.
    EXPECT_EQ(r.out, kHeader + "x" + fffd + "]0;owned" + " " + "evil" + fffd + "[2J" + fffd +
                         fffd + "phone" + fffd + "      " + " " + "k" + fffd + "     " +
                         " never\n");
}

TEST_F(DevicesCommand, ListingUsesTheLocalTimeZone) {
    ::setenv("TZ", "<+0130>-1:30", 1);
    write_state(Json::parse(R"([{"id": "a", "name": "n", "last_seen": 1700000000}])"));
    EXPECT_EQ(run("").out, kHeader + "a          n                      direct  2023-11-14 23:43\n");
    // A time whose file time leaves the 64-bit range has no text.
    write_state(Json::parse(R"([{"id": "a", "name": "n", "last_seen": 1e300}])"));
    EXPECT_EQ(run("").out, kHeader + "a          n                      direct  \n");
}

TEST_F(DevicesCommand, RenameNeedsName) {
    for (std::string_view name : {std::string_view(), std::string_view("")}) {
        auto r = run("", "abc", name);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "--rename needs --name\n");
    }
    EXPECT_FALSE(fs::exists(state_path()));
}

TEST_F(DevicesCommand, RenameOfUnknownDeviceLeavesFileAlone) {
    write_state(Json::parse(R"([{"id": "abc", "name": "old"}])"));
    const auto before = file_identity();
    auto r = run("", "X", "N");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "no device with id X\n");
    EXPECT_EQ(file_identity(), before);
}

TEST_F(DevicesCommand, RenameCutsToSixtyCharactersAndKeepsKeyOrder) {
    write_state(Json::parse(R"([
        {"id": "first", "name": "old", "kind": "relay"},
        {"id": "abc", "name": "old", "created": 3},
        {"id": "abc", "name": "twin"}
    ])"));
    std::string name;
    for (int i = 0; i < 35; ++i) name += "e\xcc\x81";  // "é" as e + U+0301: 70 code points
    auto r = run("", "abc", name);
    const std::string stored = name.substr(0, 30 * 3);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "renamed abc to '" + stored + "'\n");
    Json devices = file_json()["devices"];
    EXPECT_EQ(devices[1].dump(), Json({{"id", "abc"}, {"name", stored}, {"created", 3}}).dump());
    EXPECT_EQ(devices[0]["name"], "old");
    EXPECT_EQ(devices[2]["name"], "twin");  // only the first match
}

TEST_F(DevicesCommand, RenameAppendsMissingNameAndRunsBeforeRevoke) {
    write_state(Json::parse(R"([{"id": "abc", "created": 3}, {"id": "zzz"}])"));
    auto r = run("zzz", "abc", "Kitchen tablet");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "renamed abc to 'Kitchen tablet'\n");
    Json devices = file_json()["devices"];
    ASSERT_EQ(devices.size(), 2u);  // the revoke did not run
    EXPECT_EQ(devices[0].dump(), R"({"id":"abc","created":3,"name":"Kitchen tablet"})");
}

TEST_F(DevicesCommand, RenameEchoesControlCharactersEscaped) {
    write_state(Json::parse(R"([{"id": "abc"}])"));
    auto r = run("", "abc", "a\x1b[31mb\n");
    EXPECT_EQ(r.out, "renamed abc to 'a\\x1b[31mb\\n'\n");
    EXPECT_EQ(file_json()["devices"][0]["name"], "a\x1b[31mb\n");
}

TEST_F(DevicesCommand, RevokeAllDropsDevicesAndPairings) {
    write_state(Json::parse(R"([{"id": "a"}, 7, {"id": "b"}])"),
                Json::parse(R"([{"hash": "h", "short_hash": "s", "expires": 99999999999}])"));
    auto r = run("all");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "revoked 2 device(s) and cleared pending codes\n");
    EXPECT_EQ(file_json()["devices"], Json::array());
    EXPECT_EQ(file_json()["pairings"], Json::array());
}

TEST_F(DevicesCommand, RevokeAllOnEmptyStoreStillSaves) {
    auto r = run("all");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "revoked 0 device(s) and cleared pending codes\n");
    EXPECT_TRUE(fs::exists(state_path()));
}

TEST_F(DevicesCommand, RevokeOne) {
    write_state(Json::parse(R"([{"id": "a"}, {"id": "All"}, {"id": "b"}])"));
    auto r = run("a");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "revoked a\n");
    EXPECT_EQ(file_json()["devices"].dump(), R"([{"id":"All"},{"id":"b"}])");

    r = run("nope");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "no device with id nope\n");
}

TEST_F(DevicesCommand, RevokeAllIsLowerCaseOnly) {
    write_state(Json::parse(R"([{"id": "a"}])"));
    auto r = run("All");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "no device with id All\n");
    EXPECT_EQ(file_json()["devices"].size(), 1u);
}

TEST_F(DevicesCommand, ArgsStructIsTheSameCommand) {
    write_state(Json::parse(R"([{"id": "a"}])"));
    BufferConsole console;
    auto result = devices_command(CliCommand::Devices{"a", "", ""}, console);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, 0);
    EXPECT_EQ(console.out_text, "revoked a\n");
}

TEST_F(DevicesCommand, UnusableStateFileIsAnErrorForEveryAction) {
    fs::create_directories(state_path().parent_path());
    fs::permissions(state_path().parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    {
        std::ofstream out(state_path(), std::ios::binary);
        out << "{\"devices\": [";
    }
    fs::permissions(state_path(), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    struct Case {
        const char* revoke;
        const char* rename;
        const char* name;
    };
    for (auto [revoke, rename, name] : {Case{"", "", ""}, Case{"all", "", ""}, Case{"a", "", ""},
                                        Case{"", "a", "n"}, Case{"", "a", ""}}) {
        BufferConsole console;
        auto result = devices_command(revoke, rename, name, console);
        ASSERT_FALSE(result.ok()) << revoke << "/" << rename;
        EXPECT_EQ(result.error().type(), "StateError") << result.error().text();
        EXPECT_EQ(console.out_text, "");
        EXPECT_EQ(console.err_text, "");
    }
}

}  // namespace
}  // namespace vesk
