// The test hosted relay service and the test push service (tests/fakes/fake_hosted_relay.py,
// fake_push.py) as child processes on 127.0.0.1, with the test authority's certificate, each
// driven over its control socket.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_run.h"
#include "support/relay_fakes.h"

namespace vesk::support {

class FakeHttpsService {
public:
    FakeHttpsService(const std::filesystem::path& scratch, const std::string& script, const std::string& tag)
        : child_("/usr/bin/python3",
                 {(fakes_dir() / script).string(), "--cert", (fixtures_dir() / "relay.pem").string(), "--key",
                  (fixtures_dir() / "relay-key.pem").string()},
                 fake_env(), scratch, tag) {
        const nlohmann::json ports = fake_ports(child_);
        port_ = ports.value("port", 0);
        control_ = LineClient(static_cast<std::uint16_t>(ports.value("control", 0)));
    }
    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:P" and the path.
    std::string url(const std::string& path = "") const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    nlohmann::json call(const nlohmann::json& command) { return control_.call(command); }
    // Every request so far: {"head", "body", ...}.
    std::vector<nlohmann::json> requests() {
        std::vector<nlohmann::json> out;
        const nlohmann::json state = call({{"cmd", "state"}});
        for (const auto& r : state["requests"]) out.push_back(r);
        return out;
    }
    ChildRun& child() { return child_; }

private:
    ChildRun child_;
    std::uint16_t port_ = 0;
    LineClient control_;
};

class FakeHostedRelay : public FakeHttpsService {
public:
    explicit FakeHostedRelay(const std::filesystem::path& scratch)
        : FakeHttpsService(scratch, "fake_hosted_relay.py", "hosted") {}
    // The next answers, in order, in place of the service's own.
    void script(const nlohmann::json& answers) { call({{"cmd", "script"}, {"answers", answers}}); }
    nlohmann::json hosts() {
        const nlohmann::json state = call({{"cmd", "state"}});
        return state["hosts"];
    }
};

class FakePush : public FakeHttpsService {
public:
    explicit FakePush(const std::filesystem::path& scratch) : FakeHttpsService(scratch, "fake_push.py", "push") {}
    void key(const std::string& registration_id, const std::string& key_b64url) {
        call({{"cmd", "key"}, {"id", registration_id}, {"key", key_b64url}});
    }
    void answer_status(int status) { call({{"cmd", "answer"}, {"status", status}}); }
    void answer_silence() { call({{"cmd", "answer"}, {"silence", true}}); }
};

}  // namespace vesk::support
