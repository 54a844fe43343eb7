// `vesk relay run` with 50 relay-paired devices joined to the test relay
// (tests/fakes/fake_relay.py), idle: its CPU time and resident memory over a quiet minute,
// beside the same command with no device (the peer: what the process costs without bridges).
// Targets: under 1 % of one core, and under 1 MiB resident per bridge.
//
// A plain main: `relay_idle_bench [devices] [seconds]` (default 50 and 60). The built program
// is found beside the bench folder (build/<dir>/vesk), or at $VESK_BINARY; loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "state/tokens.h"
#include "support/spawn_files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kToken = "bench-relay-token";

std::string vesk_binary() {
    if (const char* given = std::getenv("VESK_BINARY")) return given;
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "vesk").string();
}

std::string read_file(const fs::path& p) {
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return "";
    std::string out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// CPU seconds (user and system) of a process, from /proc/<pid>/stat.
double cpu_seconds(int pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t i = close + 2; i < stat.size(); ++i) {
        if (stat[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += stat[i];
        }
    }
    // Fields 14 and 15 of the file (utime, stime) are 11 and 12 after the state.
    return (std::stod(fields.at(11)) + std::stod(fields.at(12))) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// VmRSS in KiB.
long resident_kib(int pid) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

struct Child {
    int pid = -1;
    fs::path out;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int ignored = 0;
            ::waitpid(pid, &ignored, 0);
        }
    }
};

// The relay's "state" answer from its control port.
nlohmann::json relay_state(int control) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(control));
    std::string text;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string ask = "{\"cmd\":\"state\"}\n";
        (void)::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
        char buf[65536];
        while (text.find('\n') == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return nlohmann::json::parse(text.substr(0, text.find('\n')), nullptr, false);
}

struct Sample {
    double cpu_share = 0;  // of one core
    long rss_kib = 0;
    std::size_t joined = 0;
};

Sample measure(const fs::path& root, int devices, int seconds, int relay_port, int control) {
    const fs::path home = root / ("home" + std::to_string(devices));
    fs::create_directories(home / "cfg" / "tavro-mobile");
    nlohmann::json state = {{"version", 1}, {"devices", nlohmann::json::array()}, {"pairings", nlohmann::json::array()},
                            {"settings", {{"relay_url", "ws://127.0.0.1:" + std::to_string(relay_port)}, {"relay_token", kToken}}}};
    for (int i = 0; i < devices; ++i) {
        state["devices"].push_back({{"id", "bench" + std::to_string(devices) + "x" + std::to_string(i)},
                                    {"name", "phone"},
                                    {"root_secret", vesk::base64_encode(vesk::random_bytes(32))},
                                    {"created", 1},
                                    {"expires", 4102444800},
                                    {"last_seen", 0},
                                    {"kind", "relay"}});
    }
    const fs::path state_path = home / "cfg" / "tavro-mobile" / "state.json";
    std::FILE* f = std::fopen(state_path.c_str(), "wb");
    const std::string text = state.dump(2);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    fs::permissions(state_path, fs::perms::owner_read | fs::perms::owner_write);

    const std::map<std::string, std::string> env{{"HOME", home.string()},
                                                 {"XDG_CONFIG_HOME", (home / "cfg").string()},
                                                 {"PATH", "/usr/bin:/bin"},
                                                 {"LANG", "C.UTF-8"}};
    Child vesk;
    vesk.out = home / "relay.out";
    vesk.pid = vesk::support::spawn_with_output_files(vesk_binary(), {"relay", "run"}, env, vesk.out, home / "relay.err");
    auto joined = [&] {
        std::size_t n = 0;
        const nlohmann::json state = relay_state(control);
        if (!state.is_object()) return n;
        for (const auto& c : state["conns"]) {
            const bool mine = c["pair"].is_string() && c["role"] == "host" && !c["ended"].get<bool>();
            if (mine) ++n;
        }
        return n;
    };
    const std::size_t before = 0;
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::size_t n = 0;
    while (std::chrono::steady_clock::now() < until) {
        n = joined() - before;
        if (static_cast<int>(n) >= devices && std::chrono::steady_clock::now() > until - 55s) break;
        std::this_thread::sleep_for(500ms);
    }
    std::this_thread::sleep_for(2s);  // start-up work done
    const double cpu0 = cpu_seconds(vesk.pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu1 = cpu_seconds(vesk.pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Sample s;
    s.cpu_share = (cpu1 - cpu0) / wall;
    s.rss_kib = resident_kib(vesk.pid);
    s.joined = n;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const int devices = argc > 1 ? std::atoi(argv[1]) : 50;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    char pattern[] = "/tmp/vesk-relay-idle-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path root = pattern;

    Child relay;
    relay.out = root / "fake_relay.out";
    relay.pid = vesk::support::spawn_with_output_files(
        "/usr/bin/python3", {std::string(VESK_SOURCE_DIR) + "/tests/fakes/fake_relay.py", "--token", kToken},
        {{"PATH", "/usr/bin:/bin"}}, relay.out, root / "fake_relay.err");
    nlohmann::json ports;
    for (int i = 0; i < 200 && !ports.is_object(); ++i) {
        std::this_thread::sleep_for(50ms);
        ports = nlohmann::json::parse(read_file(relay.out), nullptr, false);
    }
    if (!ports.is_object()) {
        std::fprintf(stderr, "the test relay did not start\n");
        return 1;
    }
    const int port = ports["port"], control = ports["control"];

    const Sample peer = measure(root, 0, seconds, port, control);
    const Sample bridges = measure(root, devices, seconds, port, control);
    const double per_bridge_kib = static_cast<double>(bridges.rss_kib - peer.rss_kib) / devices;
    std::printf("relay run, no device:     %.3f %% of one core, %ld KiB resident\n", 100 * peer.cpu_share, peer.rss_kib);
    std::printf("relay run, %d devices:    %.3f %% of one core, %ld KiB resident (%zu joined)\n", devices,
                100 * bridges.cpu_share, bridges.rss_kib, bridges.joined);
    std::printf("per bridge: %.1f KiB resident (target under 1024); CPU target under 1 %%: %s, %s\n", per_bridge_kib,
                bridges.cpu_share < 0.01 ? "met" : "NOT met", per_bridge_kib < 1024 ? "met" : "NOT met");
    fs::remove_all(root);
    return bridges.cpu_share < 0.01 && per_bridge_kib < 1024 ? 0 : 2;
}
