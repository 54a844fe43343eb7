// A relay bridge of the test process with a confirmed channel to the test phone, for the
// tunnel's control messages and terminals: the phone opens every frame itself ("auto") and
// the test sends control messages and reads what came back.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/relay_bridge.h"

namespace vesk::support {

inline std::string unhex(const std::string& digits) {
    std::string out;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

class RelayTunnelTest : public TempDirRuntimeTest {
protected:
    RelayTunnelTest() : TempDirRuntimeTest("vesk-tunnel") {}
    void SetUp() override {
        TempDirRuntimeTest::SetUp();
        if (HasFatalFailure()) return;
        relay_ = std::make_unique<FakeRelay>(dir_, kTestToken);
        ctx_ = test_bridge(relay_->url(), log_);
        // The shell is /bin/sh; no core daemon, no user tavro configuration; the layout file
        // goes to a folder of the test's own.
        ::setenv("SHELL", "/bin/sh", 1);
        ::unsetenv("COMSPEC");
        ::unsetenv("VESK_CORE_PATH");
        ::unsetenv("TAVRO_CONFIG_PATH");
        ::setenv("PATH", "/usr/bin:/bin", 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ / "cfg").c_str(), 1);
    }
    void TearDown() override {
        dial_.reset();
        phone_.reset();
        relay_.reset();
        ctx_.reset();
        TempDirRuntimeTest::TearDown();
    }
    // The bridge dials, the phone connects and confirms, and opens frames from then on.
    void connect() {
        dial_ = std::make_unique<RunningDial>(ctx_);
        ASSERT_TRUE(eventually([&] { return !relay_->conns("host", ctx_->pair_id).empty(); }, std::chrono::seconds(20)));
        phone_ = std::make_unique<FakePhone>(dir_, FakePhone::from_state(phone_state(dir_, relay_->url()), kTestDevice));
        ASSERT_TRUE(phone_->ok({{"do", "connect"}}));
        const nlohmann::json answer = phone_->call({{"do", "handshake"}});
        ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
        ASSERT_TRUE(phone_->ok({{"do", "auto"}}));
        ASSERT_TRUE(log_.wait_for("relay: phone confirmed, tunnel established"));
    }
    void control(const nlohmann::json& message) { ASSERT_TRUE(phone_->ok({{"do", "control"}, {"msg", message}})); }
    void send(int kind, const std::string& bytes) {
        ASSERT_TRUE(phone_->ok({{"do", "send"}, {"kind", kind}, {"hex", hex(bytes)}}));
    }
    // The plaintexts from `from` on, once a control message of type `t` is among them.
    nlohmann::json until(const std::string& t, std::size_t from = 0, double timeout = 20) {
        return phone_->call({{"do", "plains"}, {"from", from}, {"until_t", t}, {"timeout", timeout}});
    }
    // Every plaintext since the last mark, once everything sent before it has been handled:
    // an API request the dispatch answers in line, whose answer ends the list.
    std::vector<nlohmann::json> since_mark() {
        const std::string id = "mark" + std::to_string(marks_++);
        control({{"t", "api"}, {"id", id}, {"path", "/mark"}});
        std::vector<nlohmann::json> out;
        for (int round = 0; round < 100; ++round) {
            const nlohmann::json got = phone_->call({{"do", "plains"}, {"from", seen_}, {"until_t", "api_res"}, {"timeout", 20}});
            for (const auto& item : got["items"]) {
                ++seen_;
                if (item.value("kind", 0) == 1 && item["msg"].value("t", "") == "api_res" && item["msg"]["id"] == id) return out;
                out.push_back(item);
            }
            if (!got.value("reached", false)) break;
        }
        ADD_FAILURE() << "no answer to " << id;
        return out;
    }
    // The control messages among plaintexts.
    static std::vector<nlohmann::json> messages(const std::vector<nlohmann::json>& items) {
        std::vector<nlohmann::json> out;
        for (const auto& item : items) {
            if (item.value("kind", 0) == 1) out.push_back(item["msg"]);
        }
        return out;
    }
    std::string data(int sid = 0) {
        const nlohmann::json got = phone_->call({{"do", "data"}, {"sid", sid}});
        return unhex(got.value("hex", ""));
    }
    bool data_has(const std::string& text, int sid = 0) {
        return eventually([&] { return data(sid).find(text) != std::string::npos; }, std::chrono::seconds(20));
    }

    std::unique_ptr<FakeRelay> relay_;
    LogLines log_;
    std::shared_ptr<RelayBridgeContext> ctx_;
    std::unique_ptr<RunningDial> dial_;
    std::unique_ptr<FakePhone> phone_;
    std::size_t seen_ = 0;
    int marks_ = 0;
};

}  // namespace vesk::support
