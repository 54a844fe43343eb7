// A gateway's shared record over a real state file in a private home, for tests of the
// router, the writers and authentication; and a fixture that holds a plain and a TLS one.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "gateway/serverstate.h"
#include "state/hostcontext.h"
#include "state/state.h"
#include "support/runtime.h"
#include "support/temp_home.h"
#include "tavro/locator.h"

namespace vesk::support {

// The store is the default state file of the current HOME (use_private_home first). With
// `tls` the options name a certificate and a key, which is all the record looks at; the files
// need not exist. Null, and a test failure, when the store cannot be opened.
inline ServerStatePtr make_server_state(bool tls) {
    auto opened = open_state();
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().text());
    if (!opened.ok()) return nullptr;
    ServerOptions options;
    options.bind = "127.0.0.1";
    options.port = 8443;
    options.public_url = std::string(tls ? "https" : "http") + "://127.0.0.1:8443";
    options.insecure = !tls;
    if (tls) {
        options.cert = Path("cert.pem");
        options.key = Path("key.pem");
    }
    auto store = std::make_shared<SharedStateStore>(opened.release_value());
    return std::make_shared<ServerState>(options, std::move(store), TavroLocator());
}

// Fixture: a private home in dir_, a runtime rt_, and two records over the home's one state
// file: plain_ (a plain HTTP gateway) and tls_ (a TLS one).
class ServerStateTest : public PrivateHomeRuntimeTest {
protected:
    explicit ServerStateTest(std::string_view prefix) : PrivateHomeRuntimeTest(prefix) {}
    void SetUp() override {
        PrivateHomeRuntimeTest::SetUp();
        if (HasFatalFailure()) return;
        plain_ = make_server_state(false);
        tls_ = make_server_state(true);
        ASSERT_TRUE(plain_ && tls_);
    }

    std::filesystem::path state_path() const { return config_dir(dir_) / "state.json"; }

    ServerStatePtr plain_;
    ServerStatePtr tls_;
};

}  // namespace vesk::support
