// The agent-program scan's warm-up, watched from outside with strace: `vesk serve` and each
// bridge of `vesk relay run` look for every agent program in a folder on PATH as they start,
// before any phone asks; and a later /api/agent/kinds still searches afresh (a program put
// there after the warm-up is found).
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/api_call.h"
#include "support/child_run.h"
#include "support/pairing.h"
#include "support/proc.h"
#include "support/relay_run_fixture.h"
#include "support/serve_process.h"
#include "support/strings.h"
#include "workspace/agentkinds.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRelayToken = "e2e-warmup-token";
constexpr const char* kStrace = "/usr/bin/strace";
// Whether strace runs and may trace its child here (it needs ptrace).
bool strace_works() {
    static const bool works = [] {
        if (!fs::exists(kStrace)) return false;
        const auto scratch = fs::temp_directory_path();
        const auto probe = support::run_to_end(kStrace, {"-f", "-qq", "-o", "/dev/null", "/bin/true"},
                                               {{"PATH", "/usr/bin:/bin"}}, scratch, "strace-probe-" + std::to_string(::getpid()));
        return probe.status == 0;
    }();
    return works;
}

class AgentWarmup : public support::RelayRunFixture {
protected:
    AgentWarmup() : RelayRunFixture("vesk-e2e-warmup", kRelayToken) {}
    void SetUp() override {
        RelayRunFixture::SetUp();
        if (HasFatalFailure()) return;
        if (!strace_works()) GTEST_SKIP() << "strace cannot trace here";
        agents_ = root_ / "agents-bin";
        fs::create_directories(agents_);
        env_["PATH"] = agents_.string() + ":" + env_["PATH"];
        trace_ = root_ / "scratch" / "trace.log";
    }

    // `vesk args...` under strace, its file calls (every thread's) in trace_.
    std::vector<std::string> traced(const std::vector<std::string>& args) {
        std::vector<std::string> all{"-f", "-qq", "-e", "trace=%file", "-o", trace_.string(), vesk_};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    // How many times the trace shows a lookup of that program in the folder on PATH.
    std::size_t lookups(const std::string& kind) const {
        const std::string text = support::read_file(trace_);
        const std::string quoted = "\"" + (agents_ / kind).string() + "\"";
        std::size_t n = 0;
        for (auto at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 1)) ++n;
        return n;
    }
    // Whether every kind was looked up at least `times` times.
    bool every_kind_looked_up(std::size_t times) const {
        for (std::string_view kind : kAgentKinds) {
            if (lookups(std::string(kind)) < times) return false;
        }
        return true;
    }

    fs::path agents_;
    fs::path trace_;
};

// A killed strace lets its tracee run on: at the end of a test the traced program goes first,
// then the run ends strace itself.
struct EndTracee {
    const support::ChildRun& strace;
    ~EndTracee() {
        for (int pid : support::child_pids(strace.pid())) ::kill(pid, SIGKILL);
    }
};

TEST_F(AgentWarmup, ServeLooksForTheAgentsAsItStartsAndAgainOnEveryRequest) {
    const std::uint16_t port = support::free_loopback_port();
    support::ChildRun serve(kStrace, traced({"serve", "--host", "127.0.0.1", "--port", std::to_string(port), "--insecure"}),
                            env_, root_ / "scratch", "serve");
    const EndTracee end_serve{serve};
    ASSERT_TRUE(serve.wait_for_output("vesk listening on ")) << serve.out() << serve.err();
    // No request yet: the scan ran on its own.
    EXPECT_TRUE(support::eventually([&] { return every_kind_looked_up(1); }, 30s)) << support::read_file(trace_).size();
    EXPECT_EQ(lookups("pi"), 1u) << "one scan at the start";

    // Nothing of the warm-up is kept: a program that appears later is found.
    const fs::path codex = agents_ / "codex";
    support::write_file(codex, "#!/bin/sh\n");
    ::chmod(codex.c_str(), 0755);
    const auto paired = support::pair_device(vesk_, root_, port, "warmup phone");
    ASSERT_FALSE(paired.token.empty());
    const auto answer = support::api_call(port, paired.token, "GET /api/agent/kinds");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(nlohmann::json::parse(answer.body)["result"]["kinds"], nlohmann::json::array({"codex"})) << answer.body;
    EXPECT_EQ(lookups("pi"), 2u) << "the request searched again";
}

TEST_F(AgentWarmup, EachRelayBridgeLooksForTheAgentsAsItStarts) {
    ASSERT_NO_FATAL_FAILURE(configure_relay(relay_->url()));
    pair_phone("phone one");
    pair_phone("phone two");
    support::ChildRun bridge(kStrace, traced({"relay", "run"}), env_, root_ / "scratch", "relay");
    const EndTracee end_bridge{bridge};
    ASSERT_TRUE(support::eventually([&] { return relay_->conns("host").size() >= 2; }, 60s)) << bridge.out() << bridge.err();
    // No phone has connected: one scan for each of the two bridges.
    EXPECT_TRUE(support::eventually([&] { return every_kind_looked_up(2); }, 30s))
        << lookups("pi") << " lookups of pi\n" << bridge.out();
}

}  // namespace
}  // namespace vesk
