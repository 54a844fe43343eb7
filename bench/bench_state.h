// What the state benchmarks share: a private home in a fresh temporary folder, the paired
// device a busy host keeps, and a state file filled with many of them.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "state/devices.h"
#include "state/state.h"
#include "state/tokens.h"

namespace vesk::bench {

// HOME and XDG_CONFIG_HOME in a fresh folder "<prefix>-<random>" under the temporary
// directory; the folder goes when this does.
class BenchHome {
public:
    explicit BenchHome(std::string_view prefix)
        : root_(std::filesystem::temp_directory_path() /
                (std::string(prefix) + "-" + std::to_string(std::random_device{}()))) {
        std::filesystem::create_directories(root_);
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        ::setenv("HOME", root_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "cfg").c_str(), 1);
    }
    ~BenchHome() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    BenchHome(const BenchHome&) = delete;
    BenchHome& operator=(const BenchHome&) = delete;

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

// Device `i`, paired at `now` with `token`; every third has a push registration and
// notification preferences.
inline Json sample_device(int i, std::int64_t now, std::string_view token) {
    Json device = Json::object();
    device["id"] = random_code(kDeviceIdAlphabet);
    device["hash"] = sha256_hex(token);
    device["name"] = "Phone \u00e9 " + std::to_string(i);
    device["created"] = now;
    device["expires"] = now + kDeviceLifetime;
    device["last_seen"] = now;
    if (i % 3 == 0) {
        device["push"] = {{"id", token_urlsafe(16)},
                          {"url", "https://push.vesk.example/v1"},
                          {"key", token_urlsafe(32)},
                          {"secret", token_urlsafe(16)}};
        device["notify"] = {{"blocked", Json::object()}, {"done", {{"claude", false}}}};
    }
    return device;
}

// Devices 0 .. count-1 from `make(i)` appended, the public URL and port set, and the file
// saved; false when it cannot be.
template <class Make>
bool fill_state(StateStore& store, int count, Make make) {
    for (int i = 0; i < count; ++i) state_list_mut(store, "devices").push_back(make(i));
    state_set_setting(store, "public_url", "https://192.0.2.10:8443");
    state_set_setting(store, "port", 8443);
    return save_state(store).ok();
}

}  // namespace vesk::bench
