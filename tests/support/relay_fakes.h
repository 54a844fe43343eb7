// The test relay and the test phone (tests/fakes/fake_relay.py, fake_phone.py) as child
// processes, each driven over its control socket with one JSON object per line.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_run.h"
#include "support/proc.h"
#include "support/strings.h"

namespace vesk::support {

inline std::filesystem::path fakes_dir() { return VESK_FAKES_DIR; }
inline std::filesystem::path fixtures_dir() { return std::filesystem::path(VESK_SOURCE_DIR) / "tests" / "fixtures"; }

// A JSON-lines client of a control socket on 127.0.0.1.
class LineClient {
public:
    LineClient() = default;
    explicit LineClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ADD_FAILURE() << "cannot reach the control port " << port;
            ::close(fd_);
            fd_ = -1;
        }
    }
    LineClient(LineClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}
    LineClient& operator=(LineClient&& other) noexcept {
        std::swap(fd_, other.fd_);
        std::swap(buffer_, other.buffer_);
        return *this;
    }
    ~LineClient() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Sends the command and waits for its answer line (an object with "error" on a failure).
    nlohmann::json call(const nlohmann::json& command, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        if (fd_ < 0) return {{"ok", false}, {"error", "not connected"}};
        const std::string line = command.dump() + "\n";
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
            return {{"ok", false}, {"error", "send failed"}};
        }
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string answer = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return nlohmann::json::parse(answer, nullptr, false);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {{"ok", false}, {"error", "no answer"}};
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return {{"ok", false}, {"error", "closed"}};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// Waits for the first line of a fake's standard output (its ports) and parses it.
inline nlohmann::json fake_ports(ChildRun& child) {
    EXPECT_TRUE(child.wait_for_output("\n", std::chrono::seconds(20))) << child.err();
    const std::string out = child.out();
    return nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
}

inline std::map<std::string, std::string> fake_env() {
    return {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"PYTHONDONTWRITEBYTECODE", "1"}};
}

// The test relay on 127.0.0.1 (or ::1), with the test authority's certificate for wss.
class FakeRelay {
public:
    FakeRelay(const std::filesystem::path& scratch, const std::string& token, const std::string& host = "127.0.0.1")
        : child_("/usr/bin/python3",
                 {(fakes_dir() / "fake_relay.py").string(), "--token", token, "--host", host, "--cert",
                  (fixtures_dir() / "relay.pem").string(), "--key", (fixtures_dir() / "relay-key.pem").string()},
                 fake_env(), scratch, "relay"),
          host_(host) {
        const nlohmann::json ports = fake_ports(child_);
        port_ = ports.value("port", 0);
        control_ = LineClient(static_cast<std::uint16_t>(ports.value("control", 0)));
    }

    std::uint16_t port() const { return port_; }
    // "ws://127.0.0.1:P", "wss://localhost:P" or "wss://[::1]:P".
    std::string url(const std::string& scheme = "ws", const std::string& host = "") const {
        std::string h = host.empty() ? host_ : host;
        if (h.find(':') != std::string::npos) h = "[" + h + "]";
        return scheme + "://" + h + ":" + std::to_string(port_);
    }
    nlohmann::json call(const nlohmann::json& command) { return control_.call(command); }
    nlohmann::json state() { return call({{"cmd", "state"}}); }

    // The connections of one role and pair (every one since the start, in order).
    std::vector<nlohmann::json> conns(const std::string& role, const std::string& pair = "") {
        std::vector<nlohmann::json> out;
        const nlohmann::json now = state();
        for (const auto& c : now["conns"]) {
            if (c["role"] == role && (pair.empty() || c["pair"] == pair)) out.push_back(c);
        }
        return out;
    }
    // Whether the host of `pair` has sent a message holding `text` (in any of its connections).
    bool host_sent(const std::string& pair, const std::string& text) {
        for (const auto& c : conns("host", pair)) {
            for (const auto& m : c["received"]) {
                if (m.get<std::string>().find(text) != std::string::npos) return true;
            }
        }
        return false;
    }
    ChildRun& child() { return child_; }

private:
    ChildRun child_;
    std::string host_;
    std::uint16_t port_ = 0;
    LineClient control_;
};

// The test phone, paired from a state file and one device id, or from a pairing link.
class FakePhone {
public:
    FakePhone(const std::filesystem::path& scratch, std::vector<std::string> pairing, const std::string& tag = "phone")
        : child_("/usr/bin/python3", with_script(std::move(pairing)), fake_env(), scratch, tag) {
        const nlohmann::json ports = fake_ports(child_);
        pair_ = ports.value("pair", "");
        control_ = LineClient(static_cast<std::uint16_t>(ports.value("control", 0)));
    }
    static std::vector<std::string> from_state(const std::filesystem::path& state, const std::string& device,
                                               const std::string& relay_url = "") {
        std::vector<std::string> args{"--state", state.string(), "--device", device};
        if (!relay_url.empty()) args.insert(args.end(), {"--relay-url", relay_url});
        return args;
    }

    const std::string& pair() const { return pair_; }
    nlohmann::json call(const nlohmann::json& command) { return control_.call(command); }
    bool ok(const nlohmann::json& command) {
        const auto answer = call(command);
        EXPECT_TRUE(answer.value("ok", false)) << command.dump() << " -> " << answer.dump();
        return answer.value("ok", false);
    }

private:
    static std::vector<std::string> with_script(std::vector<std::string> args) {
        args.insert(args.begin(), (fakes_dir() / "fake_phone.py").string());
        return args;
    }
    ChildRun child_;
    std::string pair_;
    LineClient control_;
};

}  // namespace vesk::support
