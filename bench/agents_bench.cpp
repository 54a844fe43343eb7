// Cost of the agent-status work the gateway does in-process, against a plain loop over the
// same inputs measured in the same run:
//  - annotate: annotate_panes_agent_status on 50 agent records (20 of them Claude panes with
//    stop snapshots) in a snapshot folder of 4,096 files; the plain loop parses the same
//    50-record reply and opens, reads and parses the 20 panes' s- and p- files. p50 and p99 of
//    10,000 calls, and the ratio of the medians; the medians of the first and the last 1,000
//    calls show any growth. Goal: p50 under 10 ms and at most 3x the loop, p99 under 30 ms,
//    no growth.
//  - round: the comparison of one status round over 500 records (100 of them gated Claude
//    panes), the tavro call excluded (the source hands back a parsed list); the plain loop
//    parses the 500-record reply and reads the 100 panes' files. Both in CPU time of the
//    process. Goal: under 10 ms and at most 3x the loop.
// A plain main: `build/bench/agents_bench`.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/panestatus.h"
#include "agents/snapshotstore.h"
#include "agents/statusround.h"
#include "agents/stoplookup.h"
#include "runtime/runtime.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string record(const std::string& pane, int seq) {
    return R"({"agent":"claude","pane_id":")" + pane + R"(","terminal_id":"","state_change_seq":)" +
           std::to_string(seq) + R"(,"revision":null,"received_at":1,"stop_id":"x-)" + pane +
           R"(-0","hook":{"session_id":"s-)" + pane + R"(","background_tasks":[{"type":"teammate"}]},"teammates_working":1})";
}

// The folder: `claude` panes with s- and p- files, filled up to 4,096 files.
fs::path make_folder(const fs::path& root, int claude) {
    const fs::path dir = root / "snapshots";
    fs::create_directories(dir);
    int files = 0;
    for (int i = 0; i < claude; ++i) {
        const std::string pane = "c" + std::to_string(i);
        write(dir / pane_snapshot_name(pane), record(pane, 5));
        write(dir / session_snapshot_name("s-" + pane), record(pane, 5));
        files += 2;
    }
    for (; files < 4'096; ++files) write(dir / ("p-filler" + std::to_string(files) + ".json"), record("f", 1));
    return dir;
}

std::string agent_list(int total, int claude) {
    Json list = Json::array();
    for (int i = 0; i < total; ++i) {
        const bool is_claude = i < claude;
        const std::string pane = is_claude ? "c" + std::to_string(i) : "o" + std::to_string(i);
        list.push_back({{"pane_id", pane},
                        {"agent", is_claude ? "claude" : "codex"},
                        {"agent_status", "idle"},
                        {"agent_session", {{"value", "s-" + pane}}},
                        {"state_change_seq", 5},
                        {"cwd", "/home/u/proj"},
                        {"terminal_title", "title"}});
    }
    return list.dump();
}

// The plain loop: parse the reply, read and parse each Claude pane's two files.
void plain_loop(const std::string& reply, const fs::path& dir, int claude) {
    Json list = Json::parse(reply);
    std::size_t seen = list.size();
    for (int i = 0; i < claude; ++i) {
        const std::string pane = "c" + std::to_string(i);
        for (const std::string& name : {session_snapshot_name("s-" + pane), pane_snapshot_name(pane)}) {
            seen += Json::parse(read(dir / name)).size();
        }
    }
    if (seen == 0) std::puts("");
}

double wall_us() {
    return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}
// CPU time of the whole process (every thread: the workers and the blocking pool too).
double cpu_us() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Each call's cost by `now`, in call order.
template <class F>
std::vector<double> timings_us(int calls, double (*now)(), F f) {
    std::vector<double> out;
    out.reserve(calls);
    for (int i = 0; i < calls; ++i) {
        const double start = now();
        f();
        out.push_back(now() - start);
    }
    return out;
}
std::vector<double> sorted(std::vector<double> v, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    v = std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(from),
                            v.begin() + static_cast<std::ptrdiff_t>(std::min(to, v.size())));
    std::sort(v.begin(), v.end());
    return v;
}
double at(const std::vector<double>& sorted, double q) { return sorted[static_cast<std::size_t>(q * (sorted.size() - 1))]; }

class ListSource final : public AgentWatcherSource {
public:
    explicit ListSource(std::string reply) : reply_(std::move(reply)) {}
    bool available() const override { return true; }
    awaitable<Result<Json>> agent_list() override { co_return Json::parse(reply_); }
    awaitable<WorkspaceLabels> workspace_labels() override { co_return WorkspaceLabels{}; }

private:
    std::string reply_;
};

int run() {
    char pattern[] = "/tmp/vesk-agents-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path root = pattern;
    ::setenv("HOME", root.c_str(), 1);
    ::setenv(kClaudeHookInstalledEnv, "1", 1);

    {
        const fs::path dir = make_folder(root / "annotate", 20);
        const std::string reply = agent_list(50, 20);
        constexpr int kCalls = 10'000;
        constexpr std::size_t kSlice = 1'000;  // the first and the last calls, for growth
        const auto annotate = timings_us(kCalls, wall_us, [&] {
            Json agents = Json::parse(reply);
            annotate_panes_agent_status(dir, agents, 7, unix_micros_now(), 1'860'000'000);
        });
        const auto plain = sorted(timings_us(kCalls, wall_us, [&] { plain_loop(reply, dir, 20); }));
        const auto all = sorted(annotate);
        std::printf("annotate 50 agents (20 Claude), 4096 files, %d calls: p50 %.0f us, p99 %.0f us; "
                    "plain loop p50 %.0f us; ratio %.2f; p50 of the first %zu %.0f us, of the last %zu %.0f us\n",
                    kCalls, at(all, 0.5), at(all, 0.99), at(plain, 0.5), at(all, 0.5) / at(plain, 0.5), kSlice,
                    at(sorted(annotate, 0, kSlice), 0.5), kSlice, at(sorted(annotate, kCalls - kSlice), 0.5));
    }
    {
        const fs::path dir = make_folder(root / "round", 100);
        ::setenv(kStopSnapshotDirEnv, dir.c_str(), 1);
        const std::string reply = agent_list(500, 100);
        auto runtime = Runtime::build(RuntimeOptions{2});
        if (!runtime) return 1;
        auto watcher = new_agent_watcher(std::make_shared<ListSource>(reply), [](std::string_view) {});
        constexpr int kRounds = 300;
        const auto round = sorted(
            timings_us(kRounds, cpu_us, [&] { (void)(*runtime)->block_on(agent_status_round(watcher)); }));
        const auto plain = sorted(timings_us(kRounds, cpu_us, [&] { plain_loop(reply, dir, 100); }));
        std::printf("status round 500 records (100 gated), 4096 files, %d rounds: p50 %.0f us CPU (tavro excluded); "
                    "plain loop p50 %.0f us CPU; ratio %.2f\n",
                    kRounds, at(round, 0.5), at(plain, 0.5), at(round, 0.5) / at(plain, 0.5));
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}

}  // namespace
}  // namespace vesk

int main() { return vesk::run(); }
