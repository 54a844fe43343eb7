// Fixture for tests of the /api dispatcher against the fake tavro: a private home, a state file
// of its own, a two-worker runtime, a server record whose locator names the fake (or no tavro),
// and one device that asks over a real loopback connection.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_tavro.h"
#include "gateway/serverstate.h"
#include "runtime/runtime.h"
#include "state/state.h"
#include "support/api_exchange.h"
#include "support/runtime.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "tavro/locator.h"

namespace vesk::support {

class ApiDispatchFixture : public ::testing::Test {
protected:
    explicit ApiDispatchFixture(std::string_view prefix) : temp_(prefix) {}
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        use_private_home(temp_.path() / "home");
        auto opened = open_state(temp_.path() / "state" / "state.json");
        ASSERT_TRUE(opened.ok()) << opened.error().text();
        store_ = std::make_shared<SharedStateStore>(opened.release_value());
        rt_ = make_runtime(2);
        ASSERT_TRUE(rt_);
        use_tavro(testing::FakeTavro::program());
    }
    void TearDown() override { rt_.reset(); }

    void use_tavro(std::optional<std::string> path) {
        ServerOptions options;
        options.bind = "127.0.0.1";
        options.public_url = "http://127.0.0.1:1/";
        state_ = std::make_shared<ServerState>(options, store_, TavroLocator::with_path(std::move(path)));
    }

    ApiExchange get(const std::string& target) {
        return exchange_api(rt_->executor(), state_, api_request("GET", target), device_);
    }
    ApiExchange post(const std::string& target, std::string body) {
        return exchange_api(rt_->executor(), state_, api_request("POST", target, std::move(body)), device_);
    }

    // Asserts a 200 JSON answer and gives its body.
    static std::string ok_body(const ApiExchange& ex) {
        EXPECT_TRUE(ex.answered());
        EXPECT_EQ(ex.status, 200) << ex.bytes;
        EXPECT_NE(ex.head.find("\r\nContent-Type: application/json; charset=utf-8"), std::string::npos) << ex.head;
        return ex.body;
    }
    static std::string tavro_error(const ApiExchange& ex) {
        auto* failure = ex.tavro_failure();
        if (!failure) return "(no tavro failure)";
        return failure->message + " / " + json_dumps(*failure->detail, kJsonPythonDefault);
    }

    TempDir temp_;
    testing::FakeTavro fake_;
    std::shared_ptr<SharedStateStore> store_;
    ServerStatePtr state_;
    Json device_ = Json::parse(R"({"id": "dev1", "name": "phone", "hash": "h"})");
    std::unique_ptr<Runtime> rt_;
};

}  // namespace vesk::support
