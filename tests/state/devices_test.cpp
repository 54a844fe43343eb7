// Pairings and devices on a real state file in a private temporary configuration directory.
#include "state/devices.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "platform/fs.h"
#include "state/tokens.h"
#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

class Devices : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        support::use_private_home(root_);
        auto opened = open_state();
        ASSERT_TRUE(opened.ok()) << opened.error().text();
        store_.emplace(opened.release_value());
        ASSERT_TRUE(save_state(store()).ok());
    }
    void TearDown() override { store_.reset(); }

    StateStore& store() { return *store_; }
    fs::path state_path() const { return root_ / "cfg" / "tavro-mobile" / "state.json"; }
    std::string file_text() const { return support::read_file(state_path()); }
    Json file_json() const { return Json::parse(file_text()); }
    // Every save replaces the file with a new one, so an unchanged identity means no write.
    std::uint64_t file_identity() const {
        auto attrs = platform::probe_path(state_path());
        EXPECT_TRUE(attrs.ok());
        return attrs.ok() ? attrs->index : 0;
    }
    // Writes `devices` (and optionally `pairings`) straight into the file, as another process
    // would.
    void write_lists(const Json& devices, const Json& pairings = Json::array()) {
        Json doc = initial_state();
        doc["devices"] = devices;
        doc["pairings"] = pairings;
        StateStore other(state_path());
        other.data() = doc;
        ASSERT_TRUE(save_state(other).ok());
    }
    NewPairing pair(std::int64_t ttl = 300, std::string_view label = "") {
        auto made = create_pairing(store(), ttl, label);
        EXPECT_TRUE(made.ok()) << made.error().text();
        return made.ok() ? made.release_value() : NewPairing{};
    }
    std::optional<Redemption> redeem(std::string_view code, std::string_view name = "phone 1") {
        auto redeemed = redeem_pairing(store(), code, name);
        EXPECT_TRUE(redeemed.ok()) << redeemed.error().text();
        return redeemed.ok() ? redeemed.release_value() : std::nullopt;
    }

    support::TempDir temp_{"vesk-devices-test"};
    fs::path root_ = temp_.path();
    std::optional<StateStore> store_;
};

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// The digits of `ascii` as Arabic-Indic digits (U+0660..U+0669).
std::string arabic_indic(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out += "\xd9";
        out += static_cast<char>(0xa0 + (c - '0'));
    }
    return out;
}

TEST_F(Devices, CreatePairingStoresOnlyHashes) {
    const std::int64_t before = unix_now();
    NewPairing made = pair(300, "desk");
    EXPECT_EQ(made.code.size(), 32u);
    ASSERT_EQ(made.short_code.size(), 8u);
    EXPECT_EQ(made.short_code.find_first_not_of("0123456789"), std::string::npos);

    Json pairings = file_json()["pairings"];
    ASSERT_EQ(pairings.size(), 1u);
    EXPECT_EQ(keys_of(pairings[0]),
              (std::vector<std::string>{"hash", "short_hash", "expires", "label"}));
    EXPECT_EQ(pairings[0]["hash"], sha256_hex(made.code));
    EXPECT_EQ(pairings[0]["short_hash"], sha256_hex(made.short_code));
    EXPECT_EQ(pairings[0]["label"], "desk");
    EXPECT_EQ(pairings[0]["expires"], made.expires);
    EXPECT_GE(made.expires, before + 300);
    EXPECT_EQ(file_text().find(made.code), std::string::npos);
}

TEST_F(Devices, PairingLifetimeBeyondRangeIsRefused) {
    const std::uint64_t identity = file_identity();
    auto made = create_pairing(store(), std::numeric_limits<std::int64_t>::max(), "");
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().type(), "ValueError");
    EXPECT_EQ(file_identity(), identity);
    // A negative lifetime is kept as given: the pairing is born expired.
    NewPairing expired = pair(-1);
    EXPECT_LE(expired.expires, unix_now() - 1);
    EXPECT_FALSE(redeem(expired.code).has_value());
}

TEST_F(Devices, CodeFormsThatMatchAndThatDoNot) {
    struct Case {
        const char* name;
        std::function<std::string(const NewPairing&)> typed;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"code as given", [](const NewPairing& p) { return p.code; }, true},
        {"blanks and tab around", [](const NewPairing& p) { return "  " + p.code + "\t "; }, true},
        {"trailing U+001C", [](const NewPairing& p) { return p.code + "\x1c"; }, true},
        {"ideographic space", [](const NewPairing& p) { return "\u3000" + p.code; }, true},
        {"code cut short", [](const NewPairing& p) { return p.code.substr(1); }, false},
        {"short code", [](const NewPairing& p) { return p.short_code; }, true},
        {"short code with a blank",
         [](const NewPairing& p) { return p.short_code.substr(0, 4) + " " + p.short_code.substr(4); },
         true},
        {"short code with a dash",
         [](const NewPairing& p) { return p.short_code.substr(0, 4) + "-" + p.short_code.substr(4); },
         true},
        {"short code in words",
         [](const NewPairing& p) { return "code: " + p.short_code + "!"; }, true},
        {"nine digits", [](const NewPairing& p) { return p.short_code + "0"; }, false},
        {"seven digits", [](const NewPairing& p) { return p.short_code.substr(0, 7); }, false},
        {"Arabic-Indic digits",
         [](const NewPairing& p) { return arabic_indic(p.short_code); }, false},
        {"empty", [](const NewPairing&) { return std::string(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewPairing made = pair();
        auto redeemed = redeem(c.typed(made));
        EXPECT_EQ(redeemed.has_value(), c.matches);
        const bool pending = !file_json()["pairings"].empty();
        EXPECT_EQ(pending, !c.matches);
        write_lists(Json::array());  // next case starts with no pairing
    }
}

TEST_F(Devices, RedemptionMakesADeviceOnce) {
    NewPairing made = pair();
    const std::int64_t before = unix_now();
    auto first = redeem(made.code, "Pixel");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->token.size(), 43u);
    EXPECT_EQ(first->token.find_first_of("+/="), std::string::npos);
    const Json& device = first->device;
    EXPECT_EQ(keys_of(device), (std::vector<std::string>{"id", "hash", "name", "created",
                                                          "expires", "last_seen"}));
    EXPECT_EQ(device["id"].get<std::string>().size(), 8u);
    EXPECT_EQ(device["hash"], sha256_hex(first->token));
    EXPECT_EQ(device["name"], "Pixel");
    EXPECT_GE(device["created"].get<std::int64_t>(), before);
    EXPECT_EQ(device["expires"].get<std::int64_t>() - device["created"].get<std::int64_t>(),
              31'536'000);
    EXPECT_EQ(device["last_seen"], device["created"]);

    Json stored = file_json();
    EXPECT_TRUE(stored["pairings"].empty());
    ASSERT_EQ(stored["devices"].size(), 1u);
    EXPECT_EQ(stored["devices"][0], device);
    EXPECT_EQ(file_text().find(first->token), std::string::npos);

    EXPECT_FALSE(redeem(made.code).has_value());
    EXPECT_FALSE(redeem(made.short_code).has_value());
    EXPECT_EQ(file_json()["devices"].size(), 1u);
}

TEST_F(Devices, ExpiredEntriesArePrunedAndTheFailedCallSavesThat) {
    const std::string code = "expired-code-expired-code-000000";
    const std::int64_t now = unix_now();
    write_lists(Json::parse(R"([{"id": "noexp"}, {"id": "old", "expires": 5},
                                {"id": "live", "expires": 1e300}, "junk"])"),
                Json::array({{{"hash", sha256_hex(code)}, {"expires", now}},
                             {{"hash", "x"}, {"expires", "9999999999"}},
                             {{"hash", "y"}, {"expires", now + 3600}},
                             7}));
    EXPECT_FALSE(redeem(code).has_value());
    Json stored = file_json();
    EXPECT_EQ(stored["pairings"], Json::parse(R"([{"hash": "y", "expires": )" +
                                              std::to_string(now + 3600) + "}]"));
    EXPECT_EQ(stored["devices"], Json::parse(R"([{"id": "live", "expires": 1e300}])"));
}

TEST_F(Devices, NamesAreCutToSixtyCharactersWithDefaults) {
    std::string long_name;
    for (int i = 0; i < 61; ++i) long_name += "\u00e9";
    std::string cut = long_name.substr(0, 120);  // 60 two-byte characters

    auto paired = redeem(pair().code, long_name);
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->device["name"], cut);
    paired = redeem(pair().code, "");
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->device["name"], "device");
    paired = redeem(pair().code, "  ");
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->device["name"], "  ");  // not trimmed

    auto relay = add_relay_device(store(), long_name);
    ASSERT_TRUE(relay.ok());
    EXPECT_EQ(relay->device["name"], cut);
    relay = add_relay_device(store(), "");
    ASSERT_TRUE(relay.ok());
    EXPECT_EQ(relay->device["name"], "phone");
}

TEST_F(Devices, RelayDeviceRecordAndSecret) {
    auto added = add_relay_device(store(), "tablet");
    ASSERT_TRUE(added.ok()) << added.error().text();
    EXPECT_EQ(added->secret.size(), 32u);
    const Json& device = added->device;
    EXPECT_EQ(keys_of(device), (std::vector<std::string>{"id", "name", "root_secret", "created",
                                                          "expires", "last_seen", "kind"}));
    EXPECT_EQ(device["root_secret"], base64_encode(added->secret));
    EXPECT_EQ(device["root_secret"].get<std::string>().size(), 44u);
    EXPECT_EQ(device["last_seen"], 0);
    EXPECT_EQ(device["kind"], "relay");
    EXPECT_EQ(file_json()["devices"][0], device);

    auto secrets = relay_device_secrets(store());
    ASSERT_TRUE(secrets.ok());
    ASSERT_EQ(secrets->size(), 1u);
    EXPECT_EQ((*secrets)[0].root_secret, added->secret);
    EXPECT_EQ((*secrets)[0].id, device["id"].get<std::string>());
    EXPECT_EQ((*secrets)[0].name, "tablet");
}

TEST_F(Devices, RelaySecretsAreFilteredDecodedOrRefused) {
    const std::string secret(32, '\x7f');
    std::string encoded = base64_encode(secret);
    std::string spaced = encoded.substr(0, 10) + "\n  " + encoded.substr(10, 20) + " \r\n" +
                         encoded.substr(30);
    const double far = 4e9;
    write_lists(Json::array({
        {{"id", "a"}, {"root_secret", spaced}, {"expires", far}},
        {{"id", 5}, {"name", 7}, {"root_secret", encoded}, {"expires", far}},
        {{"id", "skip-empty"}, {"root_secret", ""}, {"expires", far}},
        {{"id", "skip-kind"}, {"root_secret", 12}, {"expires", far}},
        {{"id", "expired"}, {"root_secret", "!!!"}, {"expires", 1}},
    }));
    auto secrets = relay_device_secrets(store());
    ASSERT_TRUE(secrets.ok()) << secrets.error().text();
    ASSERT_EQ(secrets->size(), 2u);
    EXPECT_EQ((*secrets)[0].root_secret, secret);
    EXPECT_EQ((*secrets)[0].id, "a");
    EXPECT_EQ((*secrets)[0].name, std::nullopt);
    EXPECT_EQ((*secrets)[1].id, std::nullopt);
    // The prune is not saved.
    EXPECT_EQ(file_json()["devices"].size(), 5u);

    for (const char* bad : {"abc", "YWJj=", "YR==", "Y!W="}) {
        SCOPED_TRACE(bad);
        write_lists(Json::array({{{"id", "b"}, {"root_secret", bad}, {"expires", far}}}));
        auto refused = relay_device_secrets(store());
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().type(), "ValueError");
        EXPECT_THAT(refused.error().text(), StartsWith("root_secret: "));
    }
}

TEST_F(Devices, RemoveDeviceWritesOnlyWhenSomethingGoes) {
    write_lists(Json::parse(R"([{"id": "a", "expires": 4e9}, {"id": "b", "expires": 4e9},
                                {"id": "a", "expires": 4e9}])"));
    const std::uint64_t identity = file_identity();
    auto unknown = remove_device(store(), "zz");
    ASSERT_TRUE(unknown.ok());
    EXPECT_FALSE(*unknown);
    EXPECT_EQ(file_identity(), identity);

    auto removed = remove_device(store(), "a");
    ASSERT_TRUE(removed.ok());
    EXPECT_TRUE(*removed);
    EXPECT_EQ(file_json()["devices"], Json::parse(R"([{"id": "b", "expires": 4e9}])"));
}

TEST_F(Devices, SeenStateByHashThenById) {
    write_lists(Json::parse(R"([{"id": "a", "hash": "h1", "last_seen": 1000},
                                {"id": "b", "last_seen": 1000.5}, {"id": "c"}])"));
    ASSERT_TRUE(reload_state(store()).ok());
    const Json id_b = "b";
    const Json id_c = "c";
    const Json id_number = 5;
    struct Case {
        std::string hash;
        const Json* id;
        std::int64_t now;
        SeenState expected;
    };
    const std::vector<Case> cases = {
        {"h1", nullptr, 1060, SeenState::Fresh},
        {"h1", nullptr, 1061, SeenState::Stale},
        {"h1", nullptr, 940, SeenState::Fresh},
        {"h1", nullptr, 939, SeenState::Stale},
        {"h2", &id_b, 1000, SeenState::Unknown},  // a hash never falls back to the id
        {"", &id_b, 1060, SeenState::Fresh},
        {"", &id_b, 1061, SeenState::Stale},      // 60.5 seconds
        {"", &id_c, 60, SeenState::Fresh},        // no last_seen counts as 0
        {"", &id_c, 61, SeenState::Stale},
        {"", &id_number, 1000, SeenState::Unknown},
        {"", nullptr, 1000, SeenState::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hash + " " + (c.id ? c.id->dump() : "none") + " " + std::to_string(c.now));
        EXPECT_EQ(needs_seen_update(store(), c.hash, c.id, c.now), c.expected);
    }
}

TEST_F(Devices, RecordSeenWritesOnlyStaleDevices) {
    auto paired = redeem(pair().code);
    ASSERT_TRUE(paired);
    const std::int64_t now = unix_now();

    // Stored last_seen 60 s ahead of now: within the threshold whichever way the clock ticks.
    Json doc = file_json();
    doc["devices"][0]["last_seen"] = now + 60;
    write_lists(doc["devices"]);
    ASSERT_TRUE(reload_state(store()).ok());
    std::uint64_t identity = file_identity();
    Json copy = paired->device;
    ASSERT_TRUE(record_device_seen(store(), copy).ok());
    EXPECT_GE(copy["last_seen"].get<std::int64_t>(), now);
    EXPECT_EQ(file_identity(), identity);

    doc["devices"][0]["last_seen"] = now - 61;
    write_lists(doc["devices"]);
    ASSERT_TRUE(reload_state(store()).ok());
    copy = paired->device;
    ASSERT_TRUE(record_device_seen(store(), copy).ok());
    EXPECT_EQ(file_json()["devices"][0]["last_seen"], copy["last_seen"]);
    EXPECT_GE(copy["last_seen"].get<std::int64_t>(), now);

    // A relay device has no hash and was never seen: found by id and written at first use.
    auto relay = add_relay_device(store(), "r");
    ASSERT_TRUE(relay.ok());
    Json listed = (*public_device_list(store()))[1];
    ASSERT_TRUE(record_device_seen(store(), listed).ok());
    EXPECT_EQ(file_json()["devices"][1]["last_seen"], listed["last_seen"]);
    EXPECT_GE(listed["last_seen"].get<std::int64_t>(), now);

    // A device that is gone is not brought back.
    Json ghost = {{"id", "ghost"}, {"hash", "no-such-hash"}};
    identity = file_identity();
    ASSERT_TRUE(record_device_seen(store(), ghost).ok());
    EXPECT_TRUE(ghost.contains("last_seen"));
    EXPECT_EQ(file_identity(), identity);
}

TEST_F(Devices, PublicListHidesSecrets) {
    write_lists(Json::parse(R"([
        {"id": "a", "hash": "h", "name": "n", "created": 1, "expires": 4e9, "last_seen": 2,
         "push": {"id": "p"}, "notify": {"blocked": {}, "done": {}}},
        {"id": "b", "name": "r", "root_secret": "s", "kind": "relay", "expires": 4e9},
        "junk"])"));
    auto listed = public_device_list(store());
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(keys_of((*listed)[0]), (std::vector<std::string>{"id", "name", "created", "expires",
                                                              "last_seen", "notify"}));
    EXPECT_EQ(keys_of((*listed)[1]), (std::vector<std::string>{"id", "name", "kind", "expires"}));
}

TEST_F(Devices, NamesAsText) {
    write_lists(Json::parse(R"([{"name": "plain"}, {"name": null}, {"name": true},
        {"name": false}, {"name": 12}, {"name": -3.5}, {"name": 1e100},
        {"name": [1, "\u00e9", {"k": null}]}, {"name": {"a": "b"}}, {}, 3])"));
    auto names = device_names(store());
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(*names, (std::vector<std::string>{"plain", "None", "True", "False", "12", "-3.5",
                                                "1e+100", "[1,\"\u00e9\",{\"k\":null}]",
                                                "{\"a\":\"b\"}", ""}));
}

TEST_F(Devices, NotifyPreferencesAreNormalisedOnBothSides) {
    write_lists(Json::parse(R"([{"id": "a", "expires": 4e9,
        "notify": {"done": {" Claude ": false, "codex": true}}}, {"id": "b", "expires": 4e9}])"));
    auto read_a = device_notify_prefs(store(), "a");
    ASSERT_TRUE(read_a.ok());
    EXPECT_EQ(*read_a, Json::parse(R"({"blocked": {}, "done": {"claude": false}})"));
    auto unknown = device_notify_prefs(store(), "nope");
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(*unknown, Json::parse(R"({"blocked": {}, "done": {}})"));

    const std::uint64_t identity = file_identity();
    auto nobody = set_device_notify(store(), "nope", Json::parse(R"({"done": {"x": false}})"));
    ASSERT_TRUE(nobody.ok());
    EXPECT_FALSE(nobody->has_value());
    EXPECT_EQ(file_identity(), identity);

    auto set_b = set_device_notify(store(), "b", Json::parse(R"({"blocked": {"GEMINI": false}})"));
    ASSERT_TRUE(set_b.ok());
    ASSERT_TRUE(set_b->has_value());
    const Json expected = Json::parse(R"({"blocked": {"gemini": false}, "done": {}})");
    EXPECT_EQ(**set_b, expected);
    EXPECT_EQ(file_json()["devices"][1]["notify"], expected);
    // Replaced in place on the next write.
    ASSERT_TRUE(set_device_notify(store(), "b", Json()).ok());
    EXPECT_EQ(keys_of(file_json()["devices"][1]),
              (std::vector<std::string>{"id", "expires", "notify"}));
}

}  // namespace
}  // namespace vesk
