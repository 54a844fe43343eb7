// The relay road's /api dispatcher beside the direct road's, in one process, in one run:
//
// 1. /api/pane/read against a compiled stand-in for tavro (one small reply, built with the
//    system's C compiler when the benchmark starts): the direct dispatcher over a loopback TCP
//    connection (its request head parsed, its answer written and read back) against the relay
//    dispatcher with its step-0 look at state.json and the "api_res" plaintext of its answer.
//    Interleaved, the median and p99 of each and of their difference. Target: the relay road
//    at most 1 ms more at the median, 3 ms more at p99.
// 2. 8 relay devices with 8 parked /api/core/state long-polls each (the fake core daemon and
//    desktop app of tests/fakes), then one /api/core/do whose app call changes the state: the
//    time from the end of that action to each of the 64 answers, one computation of the core
//    state for comparison, and the computations the change cost (the app's `ls` runs). Target:
//    all within 150 ms plus one computation, at most 2 computations per change.
//
// A plain main: `relay_api_bench [rounds]` (default 400 requests per road).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/taskguard.h"
#include "base/controlmessage.h"
#include "files/upload.h"
#include "gateway/longpoll.h"
#include "gateway/serverstate.h"
#include "relay/apidispatch.h"
#include "relay/state.h"
#include "runtime/childcmd.h"
#include "runtime/runtime.h"
#include "state/devices.h"
#include "state/hostcontext.h"
#include "state/state.h"
#include "support/api_exchange.h"
#include "tavro/locator.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesk::Json;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 8;
constexpr int kPollsPerDevice = 8;

constexpr const char* kStandInSource = R"(#include <unistd.h>
static const char reply[] = "{\"result\": {\"text\": \"$ make\\nok\\n\"}}\n";
int main(void) {
    (void)!write(1, reply, sizeof reply - 1);
    return 0;
}
)";

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "relay_api_bench: %s\n", why.c_str());
    std::exit(1);
}

std::string build_stand_in(const fs::path& dir) {
    const std::string source = (dir / "tavro.c").string();
    const std::string binary = (dir / "tavro").string();
    std::ofstream(source) << kStandInSource;
    for (std::vector<std::string> flags : {std::vector<std::string>{"-O2", "-static"}, {"-O2"}}) {
        flags.insert(flags.end(), {"-o", binary, source});
        auto built = vesk::run_command_output("cc", flags, std::chrono::seconds(60));
        if (built && built->status.success()) return binary;
    }
    die("cannot build the tavro stand-in with cc");
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::shared_ptr<vesk::RelayBridgeContext> relay_bridge(std::shared_ptr<vesk::SharedStateStore> store,
                                                       const std::string& id, vesk::TavroLocator tavro) {
    auto ctx = std::make_shared<vesk::RelayBridgeContext>();
    ctx->state_store = std::move(store);
    ctx->device_id = id;
    ctx->tavro = std::move(tavro);
    ctx->state.notify_prefs = std::make_shared<Json>(Json::object());
    vesk::set_shared_text(*ctx->state.uploads, ctx->state_store->store.path());
    return ctx;
}

void pane_read(vesk::Runtime& rt, const std::shared_ptr<vesk::SharedStateStore>& store, const std::string& tavro,
               const std::string& device_id, int rounds) {
    vesk::ServerOptions options;
    options.bind = "127.0.0.1";
    options.public_url = "http://127.0.0.1:1/";
    auto server = std::make_shared<vesk::ServerState>(options, store, vesk::TavroLocator::with_path(tavro));
    const Json device = Json::object({{"id", device_id}, {"name", "phone"}});
    auto bridge = relay_bridge(store, device_id, vesk::TavroLocator::with_path(tavro));
    const Json body = Json::parse(R"({"pane": "p1", "source": "recent", "lines": 40})");
    const vesk::HttpRequest request = vesk::support::api_request("GET", "/api/pane/read?pane=p1&source=recent&lines=40");

    std::vector<double> direct, relayed, added;
    for (int i = 0; i < rounds + 20; ++i) {
        const auto t0 = Clock::now();
        const auto exchanged = vesk::support::exchange_api(rt.executor(), server, request, device);
        const auto t1 = Clock::now();
        vesk::RelayApiAnswer answer = rt.block_on(vesk::dispatch_relay_api_request(*bridge, "/api/pane/read", body));
        if (!answer) die("relay road: " + answer.error().text());
        Json res = Json::object({{"t", "api_res"}, {"id", i}, {"status", 200}, {"body", **answer}});
        const std::string plaintext = vesk::control_message_bytes(res);
        const auto t2 = Clock::now();
        if (exchanged.status != 200) die("direct road: status " + std::to_string(exchanged.status));
        if (i < 20) continue;  // warm-up
        direct.push_back(ms(t1 - t0));
        relayed.push_back(ms(t2 - t1));
        added.push_back(ms(t2 - t1) - ms(t1 - t0));
    }
    std::printf("/api/pane/read, %d requests per road, interleaved\n", rounds);
    std::printf("  direct road: median %.3f ms, p99 %.3f ms\n", percentile(direct, 0.5), percentile(direct, 0.99));
    std::printf("  relay road:  median %.3f ms, p99 %.3f ms\n", percentile(relayed, 0.5), percentile(relayed, 0.99));
    std::printf("  relay minus direct: median %+.3f ms, p99 %+.3f ms (targets: +1 ms, +3 ms)\n",
                percentile(relayed, 0.5) - percentile(direct, 0.5), percentile(relayed, 0.99) - percentile(direct, 0.99));
}

std::size_t app_lists(const fs::path& log) {
    std::ifstream in(log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line == R"(["ls"])" ? 1 : 0;
    return n;
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

void parked_polls(vesk::Runtime& rt, const std::shared_ptr<vesk::SharedStateStore>& store,
                  const std::vector<std::string>& ids, const fs::path& dir) {
    const fs::path fakes = fs::path(VESK_SOURCE_DIR) / "tests" / "fakes";
    write(dir / "core.json", R"({"methods": {"doc.get": {"result": {"value": {"spaces": [{"id": "s1"}]}}}}})");
    write(dir / "app.json", R"({"ls": {"json": {"spaces": [{"id": "s1", "name": "Before"}]}},
        "do": {"json": {"ok": true}, "update": {"ls": {"json": {"spaces": [{"id": "s1", "name": "After"}]}}}}})");
    ::setenv("VESK_CORE_PATH", (fakes / "tavro-core").c_str(), 1);
    ::setenv("FAKE_CORE_SCENARIO", (dir / "core.json").c_str(), 1);
    ::setenv("VESK_TAVRO_APP_PATH", (fakes / "tavro-app").c_str(), 1);
    ::setenv("FAKE_APP_SCENARIO", (dir / "app.json").c_str(), 1);
    ::setenv("FAKE_APP_LOG", (dir / "app.log").c_str(), 1);

    std::vector<std::shared_ptr<vesk::RelayBridgeContext>> bridges;
    for (const auto& id : ids) bridges.push_back(relay_bridge(store, id, vesk::TavroLocator()));
    const auto c0 = Clock::now();
    vesk::RelayApiAnswer first = rt.block_on(vesk::dispatch_relay_api_request(*bridges[0], "/api/core/state", Json::object()));
    const double computation = ms(Clock::now() - c0);
    if (!first) die("core state: " + first.error().text());
    const std::string v = (**first)["version"];
    const Json wait = Json::object({{"wait", 20}, {"v", v}});

    std::mutex mutex;
    std::vector<Clock::time_point> answered;
    std::atomic<int> changed{0};
    std::vector<vesk::TaskGuard> polls;
    for (auto& bridge : bridges) {
        for (int i = 0; i < kPollsPerDevice; ++i) {
            polls.push_back(vesk::spawn_on(rt.executor(), [](std::shared_ptr<vesk::RelayBridgeContext> b, const Json* w,
                                                              std::string old, std::mutex* m,
                                                              std::vector<Clock::time_point>* at,
                                                              std::atomic<int>* changed_count) -> vesk::awaitable<void> {
                auto op = vesk::dispatch_relay_api_request(*b, "/api/core/state", *w);
                vesk::RelayApiAnswer answer = co_await std::move(op);
                const auto now = Clock::now();
                if (answer && (**answer)["version"] != old) ++*changed_count;
                if (!answer) std::fprintf(stderr, "a long-poll failed: %s\n", answer.error().text().c_str());
                std::lock_guard<std::mutex> lock(*m);
                at->push_back(now);
            }(bridge, &wait, v, &mutex, &answered, &changed)));
        }
    }
    for (int i = 0; i < 100 && vesk::state_change_waiters() < static_cast<std::size_t>(kDevices * kPollsPerDevice); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(500ms);
    const std::size_t lists_before = app_lists(dir / "app.log");
    const Json action = Json::parse(R"({"command": "space.select", "args": {"id": "s1"}})");
    vesk::RelayApiAnswer done = rt.block_on(vesk::dispatch_relay_api_request(*bridges[1], "/api/core/do", action));
    const auto acted = Clock::now();
    if (!done) die("core do: " + done.error().text());
    for (int i = 0; i < 600; ++i) {  // up to 30 s
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (answered.size() == static_cast<std::size_t>(kDevices * kPollsPerDevice)) break;
        }
        std::this_thread::sleep_for(50ms);
    }
    std::vector<double> after;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto t : answered) after.push_back(ms(t - acted));
    }
    const std::size_t computations = app_lists(dir / "app.log") - lists_before;
    std::printf("%d parked /api/core/state long-polls (%d devices x %d), one /api/core/do changing the state\n",
                kDevices * kPollsPerDevice, kDevices, kPollsPerDevice);
    std::printf("  answered %zu, with the new state %d\n", after.size(), changed.load());
    if (!after.empty()) {
        std::printf("  after the action: median %.1f ms, max %.1f ms; one computation %.1f ms (target: max < 150 ms + "
                    "one computation)\n",
                    percentile(after, 0.5), *std::max_element(after.begin(), after.end()), computation);
    }
    std::printf("  computations for the change: %zu (target: at most 2)\n", computations);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 400;
    std::string pattern = (fs::temp_directory_path() / "vesk-relay-api-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
    const fs::path dir = pattern;
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
    ::unsetenv("VESK_UPLOAD_MAX_MB");
    auto runtime = vesk::Runtime::build(vesk::RuntimeOptions{0});
    if (!runtime) die(runtime.error().text());
    auto& rt = **runtime;
    auto opened = vesk::open_state();
    if (!opened) die(opened.error().text());
    auto store = std::make_shared<vesk::SharedStateStore>(opened.release_value());
    std::vector<std::string> ids;
    for (int i = 0; i < kDevices; ++i) {
        auto added = vesk::add_relay_device(store->store, "phone" + std::to_string(i));
        if (!added) die(added.error().text());
        ids.push_back(added->device["id"].get<std::string>());
    }
    pane_read(rt, store, build_stand_in(dir), ids[0], rounds);
    parked_polls(rt, store, ids, dir);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    std::fflush(stdout);
    std::_Exit(0);  // the parked tasks' runtime goes with the process
}
