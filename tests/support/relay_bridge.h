// One relay bridge's context in a test process, dialled against the test relay: a device with
// a fixed secret, its log lines collected, and the dial run on the test's runtime.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "net/crypto.h"
#include "relay/dial.h"
#include "relay/state.h"
#include "runtime/runtime.h"
#include "support/proc.h"
#include "support/relay_fakes.h"
#include "support/runtime.h"
#include "support/strings.h"

namespace vesk::support {

inline const std::string kTestSecret(32, '\x42');
inline constexpr const char* kTestToken = "relay-token-1";
inline constexpr const char* kTestDevice = "dev1";

// Log lines of a bridge, safe from any thread.
class LogLines {
public:
    HostLog sink() {
        return [this](std::string_view line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(line);
        };
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool has(const std::string& text) {
        for (const auto& l : lines()) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::size_t count(const std::string& text) {
        std::size_t n = 0;
        for (const auto& l : lines()) n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return eventually([&] { return has(text); }, limit);
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline std::shared_ptr<RelayBridgeContext> test_bridge(const std::string& url, LogLines& log,
                                                       const std::string& token = kTestToken) {
    auto ctx = std::make_shared<RelayBridgeContext>();
    ctx->device_id = kTestDevice;
    ctx->relay_url = url;
    ctx->relay_token = token;
    ctx->root_key = *channel_root_key(kTestSecret);
    ctx->pair_id = pair_id(ctx->root_key);
    ctx->status_recorder = std::make_shared<RelayStatusRecorder>();
    ctx->log_sink = log.sink();
    return ctx;
}

// A state file for the test phone: the relay settings and the one device.
inline std::filesystem::path phone_state(const std::filesystem::path& dir, const std::string& url,
                                         const std::string& token = kTestToken) {
    nlohmann::json state = {{"settings", {{"relay_url", url}, {"relay_token", token}}},
                            {"devices", {{{"id", kTestDevice}, {"root_secret", base64_encode(kTestSecret)}}}}};
    const auto path = dir / "phone-state.json";
    write_file(path, state.dump());
    return path;
}

// A dial running on the runtime; its outcome once it ends.
class RunningDial {
public:
    RunningDial(std::shared_ptr<RelayBridgeContext> ctx, PlaintextHandler dispatch = relay_control_dispatch) {
        auto done = std::make_shared<std::promise<SessionOutcome>>();
        outcome_ = done->get_future();
        task_ = spawn([](std::shared_ptr<RelayBridgeContext> c, PlaintextHandler d,
                         std::shared_ptr<std::promise<SessionOutcome>> out) -> awaitable<void> {
            auto op = relay_dial(std::move(c), std::move(d));
            SessionOutcome o = co_await std::move(op);
            out->set_value(std::move(o));
        }(std::move(ctx), std::move(dispatch), done));
    }
    std::optional<SessionOutcome> wait(std::chrono::milliseconds limit = std::chrono::seconds(40)) {
        if (outcome_.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return outcome_.get();
    }
    void abort() { task_.abort(); }
    bool finished() const { return task_.finished(); }

private:
    TaskGuard task_;
    std::future<SessionOutcome> outcome_;
};

inline std::string outcome_text(const std::optional<SessionOutcome>& o) {
    if (!o) return "(still running)";
    static const char* kinds[] = {"Ended", "FailedBeforeAccept", "FailedAfterAccept", "CredentialRejected"};
    return std::string(kinds[static_cast<int>(o->kind)]) + (o->status ? " " + std::to_string(o->status) : "") +
           (o->text.empty() ? "" : ": " + o->text);
}

}  // namespace vesk::support
