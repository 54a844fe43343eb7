// A real `vesk serve --host 127.0.0.1` (by default the build that trusts the test authority)
// with one paired phone and the test push service on 127.0.0.1, for end-to-end tests of the
// push routes and of the notifications the gateway sends. Stopped with SIGINT at the end of
// the test, which must see it exit 0.
#pragma once

#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/api_call.h"
#include "support/https_fakes.h"
#include "support/pairing.h"
#include "support/serve_process.h"
#include "support/temp_dir.h"

namespace vesk::support {

// The push registration the phone sends: the service knows its key.
inline const std::string kPushKey = "KioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKio";  // 32 bytes of '*'
inline const std::string kPushRegistration = "reg_0123456789abcdef";
inline const std::string kPushSecret = "secret_secret_secret_secret_secret_0123";

class PushGatewayTest : public ::testing::Test {
protected:
    explicit PushGatewayTest(const std::string& prefix) : temp_(prefix) {}

    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        std::filesystem::create_directories(home() / "bin");
        push_ = std::make_unique<FakePush>(temp_.path());
        push_->key(kPushRegistration, kPushKey);
    }
    void TearDown() override {
        if (!serve_) return;
        serve_->child().signal(SIGINT);
        EXPECT_EQ(serve_->child().wait_exit(), 0) << serve_->child().err();
    }

    std::filesystem::path home() const { return temp_.path() / "home"; }

    // Starts the gateway (COMPUTERNAME "E2EHOST.lan" and `env`) and pairs the phone.
    void start(const std::string& program = VESK_TESTCA_BINARY, std::map<std::string, std::string> env = {}) {
        env.emplace("COMPUTERNAME", "E2EHOST.lan");
        serve_ = std::make_unique<ServeProcess>(program, home(), std::vector<std::string>{"--insecure"}, false, env);
        ASSERT_TRUE(serve_->wait_listening()) << serve_->child().err();
        const auto paired = pair_device(program, home(), serve_->port());
        ASSERT_FALSE(paired.token.empty());
        token_ = paired.token;
        device_ = paired.device;
    }

    ApiAnswer send(const std::string& line, const nlohmann::json& body = nlohmann::json::object()) {
        return api_call(serve_->port(), token_, line, body.dump());
    }
    nlohmann::json registration(const std::string& url) const {
        return {{"url", url}, {"id", kPushRegistration}, {"secret", kPushSecret}, {"key", kPushKey}, {"host", ""}};
    }
    // Registers the phone with the push service.
    void register_push() { ASSERT_EQ(send("POST /api/push/register", registration(push_->url())).status, 200); }

    TempDir temp_;
    std::unique_ptr<FakePush> push_;
    std::unique_ptr<ServeProcess> serve_;
    std::string token_;
    std::string device_;
};

}  // namespace vesk::support
