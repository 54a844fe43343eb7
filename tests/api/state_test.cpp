// The state answer against the fake tavro: its members in order, the environment it reads on
// each request, the calling device, and what a failed tavro call leaves in it.
#include "api/state.h"

#include <stdlib.h>
#include <sys/utsname.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_tavro.h"
#include "files/uploadlimit.h"
#include "runtime/runtime.h"
#include "state/hostcontext.h"
#include "state/state.h"
#include "support/runtime.h"
#include "support/strings.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::FakeTavro;
using Calls = std::vector<std::vector<std::string>>;

std::string dumps(const Json& value) { return json_dumps(value, kJsonPythonDefault); }
Json reply_json(const char* text) { return {{"json", Json::parse(text)}}; }

class ApiStateTest : public support::TempDirRuntimeTest {
protected:
    ApiStateTest() : TempDirRuntimeTest("vesk-apistate") {}
    void SetUp() override {
        TempDirRuntimeTest::SetUp();
        support::use_private_home(dir_ / "home");
        support::put_bin_first_on_path(dir_);
        ::setenv("COMPUTERNAME", "WORKBOX", 1);
        ::setenv("USER", "ann", 1);
        ::setenv("LOGNAME", "bob", 1);
        ::unsetenv("VESK_CORE_PATH");
        auto opened = open_state(dir_ / "state" / "state.json");
        ASSERT_TRUE(opened.ok());
        store_ = std::make_shared<SharedStateStore>(opened.release_value());
        make_state(FakeTavro::program());
    }

    void make_state(std::optional<std::string> tavro, ServerOptions options = {}) {
        state_ = std::make_shared<ServerState>(options, store_, TavroLocator::with_path(std::move(tavro)));
    }
    Json state_of(const Json& device) { return rt_->block_on(api_state(state_, device)); }

    FakeTavro fake_;
    std::shared_ptr<SharedStateStore> store_;
    ServerStatePtr state_;
    const Json device_ = Json::parse(R"({"id": "d1", "name": "Pixel", "hash": "secret", "created": 1})");
};

TEST_F(ApiStateTest, MembersInOrder) {
    fake_.script({{"session list", reply_json(R"({"sessions": [{"name": "main", "running": true}, {"name": "old", "running": false}]})")},
                   {"agent list", reply_json(R"({"result": {"agents": [{"name": "claude", "agent": "claude", "pane_id": "p1"}]}})")}});
    const fs::path core = dir_ / "bin" / "tavro-core";
    support::write_file(core, "");
    state_->terminal_count = 3;
    const Json answer = state_of(device_);
    std::vector<std::string> keys;
    for (const auto& item : answer.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"host", "user", "tavro", "core", "tavro_error", "sessions", "agents",
                                              "device", "terminals", "tls", "features", "version",
                                              "upload_max_bytes", "upload_max_fixed"}));
    EXPECT_EQ(answer["host"], "WORKBOX");
    EXPECT_EQ(answer["user"], "ann");
    EXPECT_EQ(answer["tavro"], FakeTavro::program());
    EXPECT_EQ(answer["core"], core.string());
    EXPECT_EQ(answer["tavro_error"], "");
    EXPECT_EQ(dumps(answer["sessions"]), R"([{"name": "main", "running": true}])");
    // No socket file: no generation on the agents.
    EXPECT_EQ(dumps(answer["agents"]), R"([{"name": "claude", "agent": "claude", "pane_id": "p1"}])");
    EXPECT_EQ(dumps(answer["device"]), R"({"id": "d1", "name": "Pixel"})");
    EXPECT_EQ(answer["terminals"], 3);
    EXPECT_EQ(answer["tls"], false);
    EXPECT_EQ(dumps(answer["features"]),
              R"(["upload", "agent.new", "commands", "agent.new.workspace", "agent.new.workspace.fresh", )"
              R"("scroll.repeat", "pty.close", "upload.files", "download", "hosted-push", "upload.video", "wait", "upload.limit"])");
    EXPECT_EQ(answer["version"], "1.9.0");
    EXPECT_EQ(fake_.calls(), (Calls{{"session", "list", "--json"}, {"agent", "list"}}));
}

TEST_F(ApiStateTest, FailedTavroCallsLeaveBothListsEmpty) {
    fake_.script({{"session list", {{"exit", 1}, {"stderr", "tavro server is not running"}}}});
    Json answer = state_of(device_);
    EXPECT_EQ(answer["tavro_error"], "tavro server is not running");
    EXPECT_EQ(dumps(answer["sessions"]), "[]");
    EXPECT_EQ(dumps(answer["agents"]), "[]");
    EXPECT_EQ(fake_.calls(), (Calls{{"session", "list", "--json"}}));

    fake_.clear_calls();
    fake_.script({{"session list", reply_json(R"({"sessions": [{"name": "main", "running": true}]})")},
                  {"agent list", {{"exit", 7}}}});
    answer = state_of(device_);
    EXPECT_EQ(answer["tavro_error"], "tavro exited 7");
    EXPECT_EQ(dumps(answer["sessions"]), "[]");
    EXPECT_EQ(dumps(answer["agents"]), "[]");
    EXPECT_EQ(fake_.calls(), (Calls{{"session", "list", "--json"}, {"agent", "list"}}));
    EXPECT_EQ(answer.size(), 14u);
}

TEST_F(ApiStateTest, WithoutTavro) {
    make_state(std::nullopt);
    const Json answer = state_of(device_);
    EXPECT_EQ(answer["tavro"], "");
    EXPECT_EQ(answer["tavro_error"], "");
    EXPECT_EQ(dumps(answer["sessions"]), "[]");
    EXPECT_EQ(dumps(answer["agents"]), "[]");
    EXPECT_EQ(answer.size(), 14u);
    EXPECT_EQ(fake_.calls(), Calls{});
}

TEST_F(ApiStateTest, EnvironmentReadOnEachRequest) {
    make_state(std::nullopt);
    struct Case {
        std::optional<std::string> computer, user, logname;
        const char* host;
        const char* shown_user;
    };
    struct utsname names;
    ASSERT_EQ(::uname(&names), 0);
    const std::vector<Case> cases = {
        {"", "", "bob", "", "bob"},
        // Unset, as on Linux: the computer's node name.
        {std::nullopt, std::nullopt, "bob", names.nodename, "bob"},
        {"PC", "ann", "", "PC", "ann"},
        {"PC.example", std::nullopt, std::nullopt, "PC.example", ""},
        {"\xff", "\xfe", "carl", "", "carl"},  // not valid text: not set
    };
    for (const Case& c : cases) {
        for (auto [name, value] : {std::pair{"COMPUTERNAME", c.computer}, std::pair{"USER", c.user},
                                   std::pair{"LOGNAME", c.logname}}) {
            if (value) ::setenv(name, value->c_str(), 1);
            else ::unsetenv(name);
        }
        const Json answer = state_of(device_);
        EXPECT_EQ(answer["host"], c.host);
        EXPECT_EQ(answer["user"], c.shown_user);
    }
}

TEST_F(ApiStateTest, CoreDaemonPath) {
    make_state(std::nullopt);
    EXPECT_EQ(state_of(device_)["core"], "");
    support::write_file(dir_ / "bin" / "tvc", "");
    EXPECT_EQ(state_of(device_)["core"], (dir_ / "bin" / "tvc").string());
    support::write_file(dir_ / "bin" / "tavro-core", "");
    EXPECT_EQ(state_of(device_)["core"], (dir_ / "bin" / "tavro-core").string());
    // The override alone decides: a plain file it names, else nothing.
    support::write_file(dir_ / "core-daemon", "");
    ::setenv("VESK_CORE_PATH", (dir_ / "core-daemon").c_str(), 1);
    EXPECT_EQ(state_of(device_)["core"], (dir_ / "core-daemon").string());
    ::setenv("VESK_CORE_PATH", (dir_ / "no-such-core").c_str(), 1);
    EXPECT_EQ(state_of(device_)["core"], "");
    ::unsetenv("VESK_CORE_PATH");
}

TEST_F(ApiStateTest, DeviceTlsAndUploadLimit) {
    make_state(std::nullopt);
    EXPECT_EQ(dumps(state_of(Json::parse(R"({"id": "d2"})"))["device"]), R"({"id": "d2", "name": null})");
    EXPECT_EQ(dumps(state_of(Json::parse(R"({"name": 5})"))["device"]), R"({"id": null, "name": 5})");
    EXPECT_EQ(dumps(state_of(Json::object())["device"]), R"({"id": null, "name": null})");

    ServerOptions tls;
    tls.cert = dir_ / "cert.pem";
    tls.key = dir_ / "key.pem";
    make_state(std::nullopt, tls);
    EXPECT_EQ(state_of(device_)["tls"], true);

    if (upload_max_mb_env()) GTEST_SKIP() << "VESK_UPLOAD_MAX_MB fixes the limit for this process";
    EXPECT_EQ(state_of(device_)["upload_max_bytes"], 20971520);
    EXPECT_EQ(state_of(device_)["upload_max_fixed"], false);
    ASSERT_TRUE(update_settings(store_->store, {{"upload_max_mb", Json(8)}}).ok());
    EXPECT_EQ(state_of(device_)["upload_max_bytes"], 8388608);
}

}  // namespace
}  // namespace vesk
