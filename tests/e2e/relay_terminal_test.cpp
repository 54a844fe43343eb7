// `vesk relay run` serving a phone's terminal, as a user meets it: no tavro, so "open" gives
// the shell; and a shell that prints without end to a phone whose relay reads slowly, which
// holds the shell back instead of filling the gateway's memory, every byte arriving in order.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_run.h"
#include "support/proc.h"
#include "support/relay_fakes.h"
#include "support/relay_run_fixture.h"
#include "support/strings.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using support::ChildRun;
using support::FakePhone;
using support::FakeRelay;

constexpr const char* kToken = "e2e-terminal-token";
constexpr std::size_t kResidentMargin = 24 * 1024 * 1024;  // bytes, 16 MiB and the sanitizer's caches

class RelayTerminal : public support::RelayRunFixture {
protected:
    RelayTerminal() : RelayRunFixture("vesk-relay-term", kToken) {}
    void SetUp() override {
        RelayRunFixture::SetUp();
        if (HasFatalFailure()) return;
        env_["SHELL"] = "/bin/sh";
    }
    // The relay configured, a phone paired, `relay run` started, and the phone's channel
    // confirmed; frames are opened by the phone from then on.
    void serve() {
        ASSERT_NO_FATAL_FAILURE(configure_relay(relay_->url()));
        const std::string device = pair_phone("phone");
        bridge_ = std::make_unique<ChildRun>(vesk_, std::vector<std::string>{"relay", "run"}, env_, root_ / "scratch", "run");
        phone_ = std::make_unique<FakePhone>(root_ / "scratch", FakePhone::from_state(state_path(), device));
        ASSERT_NO_FATAL_FAILURE(confirm_channel(*phone_));
    }
    void control(const json& message) { ASSERT_TRUE(phone_->ok({{"do", "control"}, {"msg", message}})); }
    void type(const std::string& text) { ASSERT_TRUE(phone_->ok({{"do", "send"}, {"kind", 2}, {"hex", support::hex(text)}})); }
    json until(const std::string& t, std::size_t from, double timeout = 20) {
        return phone_->call({{"do", "plains"}, {"from", from}, {"until_t", t}, {"timeout", timeout}});
    }
    std::string data() {
        const std::string digits = phone_->call({{"do", "data"}, {"sid", 0}}).value("hex", "");
        std::string out;
        for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
        return out;
    }
    bool out_has(const std::string& text) {
        return support::eventually([&] { return bridge_->out().find(text) != std::string::npos; }, 20s);
    }
    void stop() {
        bridge_->signal(SIGINT);
        EXPECT_EQ(bridge_->wait_exit(20s), std::optional<int>(0)) << bridge_->err();
    }

    std::unique_ptr<ChildRun> bridge_;
    std::unique_ptr<FakePhone> phone_;
};

TEST_F(RelayTerminal, WithoutTavroTheShellOpens) {
    serve();
    control({{"t", "open"}});
    const json opened = until("opened", 0);
    ASSERT_TRUE(opened.value("reached", false)) << opened.dump();
    EXPECT_EQ(opened["items"].at(0).value("raw", ""), R"({"t":"opened"})");
    EXPECT_TRUE(out_has("relay: opened /bin/sh\n"));
    type("echo h''i\r");
    EXPECT_TRUE(support::eventually([&] { return data().find("\nhi\r\n") != std::string::npos; }, 20s));
    type("exit\r");
    const json ended = until("exit", 0);
    ASSERT_TRUE(ended.value("reached", false));
    const std::size_t after_exit = ended["next"];

    // Closed by the phone: nothing follows.
    control({{"t", "open"}});
    ASSERT_TRUE(until("opened", after_exit).value("reached", false));
    control({{"t", "close"}});
    std::this_thread::sleep_for(1s);
    const json later = until("exit", after_exit, 0.5);
    EXPECT_FALSE(later.value("reached", true)) << later.dump();
    stop();
}

TEST_F(RelayTerminal, AShellPrintingWithoutEndIsHeldBack) {
    // The "shell" counts lines for ever, as fast as it may write.
    const fs::path counter = root_ / "counter";
    support::write_file(counter,
                        "#!/usr/bin/python3\nimport sys\ni = 0\nout = sys.stdout\nwhile True:\n"
                        "    out.write(''.join('%d\\n' % n for n in range(i, i + 1000)))\n    i += 1000\n");
    ::chmod(counter.c_str(), 0755);
    env_["SHELL"] = counter.string();
    // The sanitizer's quarantine would keep every freed buffer for a while: memory that the
    // gateway does not hold.
    env_["ASAN_OPTIONS"] = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=0";
    serve();
    relay_->call({{"cmd", "record"}, {"on", false}});
    relay_->call({{"cmd", "throttle"}, {"pair", phone_->pair()}, {"role", "host"}, {"rate", 1'000'000}});
    std::this_thread::sleep_for(1s);
    const std::size_t start = support::resident_bytes(bridge_->pid());
    control({{"t", "open"}});
    std::size_t highest = start;
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(500ms);
        highest = std::max(highest, support::resident_bytes(bridge_->pid()));
    }
    std::printf("a shell printing to a phone read at 1 MB/s: resident memory %zu KiB before, at most %zu KiB\n",
                start / 1024, highest / 1024);
    // 8 MiB may wait in the main output; the rest is the program's own working memory. The
    // sanitizer build adds its share: its allocator keeps freed buffers in caches per thread.
    EXPECT_LT(highest, start + kResidentMargin) << "from " << start << " to " << highest;
    const json check = phone_->call({{"do", "counter_check"}, {"sid", 0}});
    EXPECT_TRUE(check.value("consecutive", false)) << check.dump();
    EXPECT_GT(check.value("bytes", 0), 4'000'000) << check.dump();  // it did flow meanwhile
    EXPECT_TRUE(phone_->call({{"do", "plains"}, {"from", 0}, {"timeout", 0}}).value("seqs_ok", false));
    relay_->call({{"cmd", "throttle"}, {"pair", phone_->pair()}, {"role", "host"}, {"rate", 0}});
    control({{"t", "close"}});
    stop();
}

}  // namespace
}  // namespace vesk
