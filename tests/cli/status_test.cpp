// The status report: a fresh host, a configured one (certificate, hosted relay, devices and
// pairings, some of them expired), tavro's session answers through the stand-in tavro, and a
// state file that cannot be read. The pairing host is always preset, so nothing leaves the
// machine.
#include "cli/status.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pairing/pairutil.h"
#include "runtime/runtime.h"
#include "state/state.h"
#include "support/certs.h"
#include "support/runtime.h"
#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

using support::read_file;

class StatusCommand : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        support::use_private_home(root_);
        ::unsetenv("LOCALAPPDATA");
        ::unsetenv("VESK_HOSTED_RELAY_URL");
        support::put_bin_first_on_path(root_);
        tavro_ = fs::path(VESK_FAKES_DIR) / "tavro";
        ::setenv("VESK_TAVRO_PATH", tavro_.c_str(), 1);
        for (const char* name : {"VESK_FAKE_TAVRO_SESSIONS", "VESK_FAKE_TAVRO_EXIT",
                                 "VESK_FAKE_TAVRO_SLEEP", "VESK_FAKE_TAVRO_LOG"}) {
            ::unsetenv(name);
        }
        write_state(R"({"version": 1, "devices": [], "pairings": [],
                        "settings": {"public_host": "host.example"}})");
        rt_ = support::make_runtime(2);
        ASSERT_TRUE(rt_);
    }
    void TearDown() override { rt_.reset(); }

    fs::path config() const { return support::config_dir(root_); }

    void write_state(const std::string& json) {
        auto store = open_state();
        ASSERT_TRUE(store.ok()) << store.error().text();
        store->data() = Json::parse(json);
        ASSERT_TRUE(save_state(*store).ok());
    }

    struct Run {
        Result<int> status = 0;
        std::string out;
        std::string err;
    };
    Run run() {
        BufferConsole console;
        Run r;
        r.status = rt_->block_on(status_command(console));
        r.out = console.out_text;
        r.err = console.err_text;
        return r;
    }
    // The report's last line, with the given answer of `tavro session list --json`.
    std::string sessions_line_for(const std::string& answer) {
        ::setenv("VESK_FAKE_TAVRO_SESSIONS", answer.c_str(), 1);
        Run r = run();
        EXPECT_TRUE(r.status.ok());
        const std::string out = r.out;
        const auto start = out.rfind("  tavro sessions running: ");
        return start == std::string::npos ? "(no line)" : out.substr(start);
    }

    support::TempDir temp_{"vesk-status"};
    fs::path root_ = temp_.path();
    fs::path tavro_;
    std::unique_ptr<Runtime> rt_;
};

TEST_F(StatusCommand, FreshHost) {
    Run r = run();
    ASSERT_TRUE(r.status.ok()) << r.status.error().text();
    EXPECT_EQ(*r.status, 0);
    EXPECT_EQ(r.out, "vesk 1.9.0\n"
                     "  config:        " + config().string() + "\n"
                     "  public url:    (not served yet)\n"
                     "  detected host: host.example (config)\n"
                     "  tavro:         " + tavro_.string() + "\n"
                     "  relay:         (not configured)\n"
                     "  crypto:        cryptography backend\n"
                     "  devices:       0 paired, 0 pairing codes pending\n"
                     "  tavro sessions running: none\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(StatusCommand, ConfiguredHostCountsOnlyWhatHasNotExpired) {
    ASSERT_TRUE(support::make_self_signed_cert(config() / "cert.pem", config() / "key.pem", "vesk-test"));
    const std::string later = std::to_string(unix_now() + 3600);
    const std::string earlier = std::to_string(unix_now() - 10);
    write_state(R"({"version": 1,
        "devices": [
          {"id": "dev1", "name": "Pixel\u001b[31m", "hash": "h", "expires": )" + later + R"(},
          {"id": "old", "name": "gone", "hash": "h2", "expires": )" + earlier + R"(},
          {"id": "relay1", "root_secret": "c2VjcmV0", "kind": "relay", "expires": )" + later + R"(},
          {"id": 7, "name": 12.5, "expires": )" + later + R"(}],
        "pairings": [
          {"hash": "a", "short_hash": "b", "expires": )" + later + R"(, "label": ""},
          {"hash": "c", "short_hash": "d", "expires": )" + earlier + R"(, "label": ""}],
        "settings": {"public_host": "host.example", "public_url": "https://host.example:8443",
                     "relay_url": "wss://relay.vesk.example", "relay_token": "rc.h.t",
                     "cert_file": "/elsewhere/not-consulted.pem"}})");
    const std::string before = read_file(config() / "state.json");
    ::setenv("VESK_FAKE_TAVRO_SESSIONS",
             R"({"sessions": [{"name": "a", "running": true}, {"name": "b", "running": false}]})", 1);

    Run r = run();
    ASSERT_TRUE(r.status.ok()) << r.status.error().text();
    const fs::path cert = config() / "cert.pem";
    EXPECT_EQ(r.out, "vesk 1.9.0\n"
                     "  config:        " + config().string() + "\n"
                     "  public url:    https://host.example:8443\n"
                     "  detected host: host.example (config)\n"
                     "  tavro:         " + tavro_.string() + "\n"
                     "  certificate:   " + cert.string() + "\n"
                     "  fingerprint:   " + certificate_fingerprint(cert) + "\n"
                     "  relay:         wss://relay.vesk.example\n"
                     "                 the hosted relay; plan and usage: vesk relay status\n"
                     "  crypto:        cryptography backend\n"
                     "  devices:       3 paired, 1 pairing codes pending\n"
                     "    - dev1  Pixel\xef\xbf\xbd[31m\n"
                     "    - relay1  None\n"
                     "    - 7  12.5\n"
                     "  tavro sessions running: a\n");
    // Nothing was written: the expired records stay in the file.
    EXPECT_EQ(read_file(config() / "state.json"), before);
}

TEST_F(StatusCommand, RelayLinesNeedBothSettingsAndTheHostedRelay) {
    write_state(R"({"settings": {"public_host": "h.example", "relay_url": "wss://own-relay.example",
                                 "relay_token": "t"}})");
    std::string out = run().out;
    EXPECT_NE(out.find("  relay:         wss://own-relay.example\n"), std::string::npos);
    EXPECT_EQ(out.find("the hosted relay"), std::string::npos);

    write_state(R"({"settings": {"public_host": "h.example", "relay_url": "wss://relay.vesk.example",
                                 "relay_token": ""}})");
    out = run().out;
    EXPECT_NE(out.find("  relay:         (not configured)\n"), std::string::npos);
    EXPECT_EQ(out.find("the hosted relay"), std::string::npos);

    // A certificate file that holds no certificate: an empty fingerprint line.
    std::ofstream(config() / "cert.pem") << "no certificate here\n";
    out = run().out;
    EXPECT_NE(out.find("  certificate:   " + (config() / "cert.pem").string() + "\n  fingerprint:   \n"),
              std::string::npos);
}

TEST_F(StatusCommand, TavroSessionAnswers) {
    struct Case {
        const char* answer;
        const char* line;
    };
    const Case cases[] = {
        {R"({"sessions": [{"name": "a", "running": true}, {"name": "b", "running": true}]})", "a, b"},
        {R"({"sessions": [{"name": "a", "running": true}, {"name": "b", "running": false}]})", "a"},
        {R"({"sessions": [{"name": "n", "running": NaN}, {"name": "z", "running": 0}]})", "n"},
        {R"({"sessions": [{"name": "x", "running": "yes"}, {"running": ""}, {"name": 3}]})", "x"},
        {R"({"sessions": []})", "none"},
        {R"({})", "none"},
        {R"({"sessions": ""})", "none"},
        {R"({"sessions": {}})", "none"},
        {"not json", "unknown"},
        {R"({"sessions": null})", "unknown"},
        {R"({"sessions": {"a": 1}})", "unknown"},
        {R"({"sessions": "a"})", "unknown"},
        {R"({"sessions": [1]})", "unknown"},
        {R"([])", "unknown"},
        {R"({"sessions": [{"running": true}]})", "unknown"},
        {R"({"sessions": [{"name": 5, "running": true}]})", "unknown"},
        {"{\"sessions\": [{\"name\": \"\xff\", \"running\": true}]}", "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(sessions_line_for(c.answer), "  tavro sessions running: " + std::string(c.line) + "\n");
        const auto direct = running_sessions_text(c.answer);
        EXPECT_EQ(direct.value_or("unknown"), c.line);
    }
}

TEST_F(StatusCommand, TavroIsAskedOnceAndItsExitStatusIsNotJudged) {
    const fs::path log = root_ / "tavro.log";
    ::setenv("VESK_FAKE_TAVRO_LOG", log.c_str(), 1);
    ::setenv("VESK_FAKE_TAVRO_EXIT", "3", 1);
    EXPECT_EQ(sessions_line_for(R"({"sessions": [{"name": "main", "running": true}]})"),
              "  tavro sessions running: main\n");
    EXPECT_EQ(read_file(log), "session list --json\n");
}

TEST_F(StatusCommand, TavroThatHangsReadsUnknown) {
    ::setenv("VESK_FAKE_TAVRO_SLEEP", "30", 1);
    EXPECT_EQ(sessions_line_for("{}"), "  tavro sessions running: unknown\n");
}

TEST_F(StatusCommand, WithoutTavroTheSessionsLineIsLeftOut) {
    ::unsetenv("VESK_TAVRO_PATH");
    Run r = run();
    ASSERT_TRUE(r.status.ok());
    EXPECT_NE(r.out.find("  tavro:         NOT FOUND\n"), std::string::npos);
    EXPECT_EQ(r.out.find("tavro sessions"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("pairing codes pending\n"));
}

TEST_F(StatusCommand, UnreadableStateFileEndsBeforeAnythingIsPrinted) {
    const fs::path state = config() / "state.json";
    std::ofstream(state, std::ios::trunc) << "{broken";
    Run r = run();
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.error().type(), "StateError");
    EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace vesk
