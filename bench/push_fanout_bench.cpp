// 50 devices x 4 events, one TLS connection per event (200 requests), each device its own
// send task, all at once, to the test push service on 127.0.0.1; beside curl sending the same
// 200 requests 50 at a time, each on its own connection, to the same service. Targets: at
// most 1.25 x curl's wall time, and under 0.5 s.
//
// A plain main: `push_fanout_bench [rounds]` (default 5); prints the best and the median wall
// time of each side. Loopback only; the service is tests/fakes/fake_push.py.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/clock.h"
#include "base/base64.h"
#include "push/pushsend.h"
#include "runtime/runtime.h"
#include "support/spawn_files.h"

namespace {

namespace fs = std::filesystem;
using namespace vesk;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 50;
constexpr int kEventsPerDevice = 4;
const std::string kRegistration = "reg_0123456789abcdef";
const std::string kSecret(40, 's');
const std::string kKey(32, 'k');

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double ours(Runtime& rt, const std::string& url) {
    std::vector<PushEvent> events;
    for (int i = 0; i < kEventsPerDevice; ++i) {
        events.push_back(PushEvent{"desk", "proj", "claude", "done", "Finished the task", "%" + std::to_string(i), 1700000000});
    }
    std::atomic<int> finished{0};
    const auto start = Clock::now();
    rt.block_on([&]() -> awaitable<void> {
        std::vector<TaskGuard> tasks;
        for (int d = 0; d < kDevices; ++d) {
            PushDevice device;
            device.device_id = "dev" + std::to_string(d);
            device.url = url;
            device.registration_id = kRegistration;
            device.secret = kSecret;
            device.key = kKey;
            device.notify = std::make_shared<const Json>();
            PushSendSink sink{nullptr, [](std::string_view) {}};
            tasks.push_back(spawn([](PushDevice device, std::vector<PushEvent> events, PushSendSink sink,
                                     std::atomic<int>* finished) -> awaitable<void> {
                auto sending = send_push_task(std::move(device), std::move(events), std::move(sink));
                co_await std::move(sending);
                finished->fetch_add(1);
            }(std::move(device), events, std::move(sink), &finished)));
        }
        while (finished.load() < kDevices) {
            auto pause = sleep_for(real_clock(), std::chrono::microseconds(200));
            co_await std::move(pause);
        }
    }());
    return seconds_since(start);
}

double curl_peer(const fs::path& root, const std::string& url) {
    const std::string body = R"({"kind":"done","ct":")" + std::string(180, 'A') + R"(","collapse":"pane-1"})";
    std::ofstream config(root / "curl.conf");
    for (int i = 0; i < kDevices * kEventsPerDevice; ++i) {
        config << "url = \"" << url << "/v1/registrations/" << kRegistration << "/notifications\"\noutput = \"/dev/null\"\n";
    }
    config.close();
    const std::string command = "curl -s --no-progress-meter --parallel --parallel-max 50 --cacert " + std::string(VESK_SOURCE_DIR) +
                                "/tests/fixtures/test-ca.pem -H 'Authorization: Bearer " + kSecret +
                                "' -H 'Content-Type: application/json' -H 'Connection: close' --data-binary '" + body +
                                "' --config " + (root / "curl.conf").string();
    const auto start = Clock::now();
    const int rc = std::system(command.c_str());
    const double took = seconds_since(start);
    if (rc != 0) std::fprintf(stderr, "curl ended with %d\n", rc);
    return took;
}

int requests_seen(int control_port) {
    const std::string command = "python3 -c \"import socket,json;s=socket.create_connection(('127.0.0.1'," +
                                std::to_string(control_port) +
                                "));s.sendall(b'{\\\"cmd\\\":\\\"state\\\"}\\n');f=s.makefile();"
                                "print(len(json.loads(f.readline())['requests']))\"";
    FILE* out = ::popen(command.c_str(), "r");
    int n = -1;
    if (out != nullptr) {
        if (std::fscanf(out, "%d", &n) != 1) n = -1;
        ::pclose(out);
    }
    return n;
}

void clear(int control_port) {
    const std::string command = "python3 -c \"import socket;s=socket.create_connection(('127.0.0.1'," +
                                std::to_string(control_port) +
                                "));s.sendall(b'{\\\"cmd\\\":\\\"clear\\\"}\\n');s.makefile().readline()\"";
    (void)std::system(command.c_str());
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const fs::path root = fs::temp_directory_path() / ("vesk-push-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    const std::string fixtures = std::string(VESK_SOURCE_DIR) + "/tests/fixtures/";
    const int service = support::spawn_with_output_files(
        "/usr/bin/python3",
        {std::string(VESK_SOURCE_DIR) + "/tests/fakes/fake_push.py", "--cert", fixtures + "relay.pem", "--key",
         fixtures + "relay-key.pem"},
        {{"PATH", "/usr/bin:/bin"}, {"PYTHONDONTWRITEBYTECODE", "1"}}, root / "push.out", root / "push.err");
    nlohmann::json ports;
    for (int i = 0; i < 400 && !ports.is_object(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ports = nlohmann::json::parse(read_file(root / "push.out"), nullptr, false);
    }
    if (!ports.is_object()) {
        std::fprintf(stderr, "the push service did not start: %s\n", read_file(root / "push.err").c_str());
        return 1;
    }
    const std::string url = "https://127.0.0.1:" + std::to_string(ports["port"].get<int>());
    const int control = ports["control"];
    auto rt = Runtime::build();
    if (!rt) return 1;

    std::vector<double> vesk_times, curl_times;
    for (int r = 0; r < rounds; ++r) {
        clear(control);
        vesk_times.push_back(ours(**rt, url));
        const int ours_seen = requests_seen(control);
        clear(control);
        curl_times.push_back(curl_peer(root, url));
        const int curl_seen = requests_seen(control);
        if (ours_seen != kDevices * kEventsPerDevice || curl_seen != kDevices * kEventsPerDevice) {
            std::fprintf(stderr, "round %d: the service saw %d and %d requests\n", r, ours_seen, curl_seen);
        }
    }
    (*rt)->shutdown();
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
    fs::remove_all(root);
    const double ours_best = *std::min_element(vesk_times.begin(), vesk_times.end());
    const double curl_best = *std::min_element(curl_times.begin(), curl_times.end());
    std::printf("200 push requests (50 devices x 4 events), %d rounds\n", rounds);
    std::printf("  vesk send tasks: best %.3f s, median %.3f s\n", ours_best, median(vesk_times));
    std::printf("  curl, 50 at once: best %.3f s, median %.3f s\n", curl_best, median(curl_times));
    std::printf("  ratio (median): %.2f (target at most 1.25; vesk under 0.5 s)\n",
                median(vesk_times) / median(curl_times));
    return 0;
}
