// A gtest fixture around one `vesk serve` child on 127.0.0.1: a temporary folder that holds its
// home (with the bin folder that heads its PATH, empty), the gateway started when the test asks, raw connections to it, and at the end a SIGINT that
// must end it with status 0. Only test targets include this: it starts their VESK_BINARY.
#pragma once

#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/serve_process.h"
#include "support/temp_dir.h"

namespace vesk::support {

template <class Base = ::testing::Test>
class ServeFixture : public Base {
protected:
    // The temporary folder is "<temp_prefix>-XXXXXX"; the home is `home_name` inside it, or the
    // folder itself when that is "".
    explicit ServeFixture(std::string_view temp_prefix, std::string home_name = "")
        : temp_(temp_prefix), home_name_(std::move(home_name)) {}

    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        std::filesystem::create_directories(home() / "bin");
    }
    void TearDown() override {
        if (!serve_) return;
        serve_->child().signal(SIGINT);
        EXPECT_EQ(serve_->child().wait_exit(), 0) << serve_->child().out() << serve_->child().err();
    }

    std::filesystem::path home() const {
        return home_name_.empty() ? temp_.path() : temp_.path() / home_name_;
    }

    // Starts `vesk serve --host 127.0.0.1 --port P <extra>` with `env` over the private home's
    // environment. A test failure unless it comes to listen.
    void start(std::vector<std::string> extra, std::map<std::string, std::string> env = {}) {
        serve_ = std::make_unique<ServeProcess>(VESK_BINARY, home(), std::move(extra), false, std::move(env));
        ASSERT_TRUE(serve_->wait_listening()) << serve_->child().out() << serve_->child().err();
    }

    // A new raw connection to the gateway; a test failure when it is refused.
    RawConnection connect() {
        RawConnection conn(serve_->port());
        EXPECT_TRUE(conn.connected());
        return conn;
    }

    TempDir temp_;
    std::unique_ptr<ServeProcess> serve_;

private:
    std::string home_name_;
};

}  // namespace vesk::support
