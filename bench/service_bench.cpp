// `vesk install-service` against the fake Task Scheduler (tests/fakes/schtasks and
// powershell), the new instance visible at the first poll, set against the same fake runs
// made alone, one after the other, in the same run: the query, /Create, the query, /Run, the
// first poll and the left-over query. Target: the command's wall time at most the fakes'
// alone plus 300 ms.
//
// A plain main: `service_bench [rounds]` (default 15), medians of alternating rounds. The
// built program is found beside the bench folder (build/<dir>/vesk), or at $VESK_BINARY.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "service/powershell.h"
#include "service/taskxml.h"
#include "support/spawn_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kAllowanceMs = 300;
constexpr int kDefaultRounds = 15;
constexpr const char* kPort = "18443";

std::string vesk_binary() {
    if (const char* given = std::getenv("VESK_BINARY")) return given;
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "vesk").string();
}

// Runs a program to its end; its exit status, -1 when it did not exit normally.
int run(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env, const fs::path& scratch) {
    const int pid = vesk::support::spawn_with_output_files(program, args, env, scratch / "out", scratch / "err");
    if (pid < 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Sandbox {
public:
    Sandbox() {
        std::string pattern = (fs::temp_directory_path() / "vesk-service-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        root_ = pattern;
        fs::create_directories(root_ / "bin");
        const fs::path fakes = fs::path(VESK_SOURCE_DIR) / "tests" / "fakes";
        for (const char* name : {"schtasks", "powershell"}) fs::create_symlink(fakes / name, root_ / "bin" / name);
    }
    ~Sandbox() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    const fs::path& root() const { return root_; }

    // A fresh, empty task store; the environment of a child that uses it.
    std::map<std::string, std::string> fresh_store() {
        kill_instances();
        std::error_code ignored;
        fs::remove_all(store(), ignored);
        fs::create_directories(store() / "tasks");
        return {{"HOME", root_.string()},
                {"XDG_CONFIG_HOME", (root_ / "cfg").string()},
                {"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"},
                {"LANG", "C.UTF-8"},
                {"VESK_FAKE_TASK_STORE", store().string()}};
    }
    // Ends every program the fake started.
    void kill_instances() const {
        std::ifstream in(store() / "program.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            const auto at = line.find("\"pid\": ");
            if (at != std::string::npos) ::kill(std::stoi(line.substr(at + 7)), SIGKILL);
        }
    }
    fs::path store() const { return root_ / "store"; }

private:
    fs::path root_;
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRounds;
    const std::string vesk = vesk_binary();
    Sandbox sandbox;
    if (sandbox.root().empty()) return 2;
    const fs::path scratch = sandbox.root();
    const fs::path bin = sandbox.root() / "bin";
    const std::string log = (sandbox.root() / "cfg" / "tavro-mobile" / "vesk.log").string();

    // What the fakes get when they run alone: the same scripts, XML and arguments.
    vesk::TaskDefinition definition;
    definition.user = "HOST\\bench";
    definition.command = fs::canonical(vesk).string();
    definition.arguments = std::string("serve --bind 127.0.0.1 --port ") + kPort + " --log-file " + log;
    const fs::path xml = sandbox.root() / "task-bench.xml";
    std::ofstream(xml, std::ios::binary) << vesk::task_xml_file_bytes(definition);
    const std::vector<std::string> task_query = {"-NoProfile", "-NonInteractive", "-EncodedCommand",
                                                 vesk::encode_powershell_command(vesk::kTaskScript)};
    const std::vector<std::string> process_query = {"-NoProfile", "-NonInteractive", "-EncodedCommand",
                                                    vesk::encode_powershell_command(vesk::kProcessScript)};

    std::vector<double> command_ms, alone_ms;
    for (int round = 0; round < rounds; ++round) {
        auto env = sandbox.fresh_store();
        auto start = Clock::now();
        const int status = run(vesk, {"install-service", "--port", kPort}, env, scratch);
        command_ms.push_back(ms_since(start));
        if (status != 0) {
            std::fprintf(stderr, "install-service failed with %d\n", status);
            return 1;
        }

        env = sandbox.fresh_store();
        auto task_env = env;
        task_env["VESK_TASK_NAME"] = "VeskGateway";
        auto process_env = env;
        process_env["VESK_EXE_PATHS"] = definition.command;
        const std::string schtasks = (bin / "schtasks").string();
        const std::string powershell = (bin / "powershell").string();
        start = Clock::now();
        int failed = 0;
        failed |= run(powershell, task_query, task_env, scratch);
        failed |= run(schtasks, {"/Create", "/F", "/TN", "VeskGateway", "/XML", xml.string()}, env, scratch);
        failed |= run(powershell, task_query, task_env, scratch);
        failed |= run(schtasks, {"/Run", "/TN", "VeskGateway"}, env, scratch);
        failed |= run(powershell, task_query, task_env, scratch);
        failed |= run(powershell, process_query, process_env, scratch);
        alone_ms.push_back(ms_since(start));
        if (failed != 0) {
            std::fprintf(stderr, "a fake run failed\n");
            return 1;
        }
    }
    sandbox.kill_instances();
    const double command = median(command_ms);
    const double alone = median(alone_ms);
    std::printf("install-service (new instance at the first poll): median %.1f ms over %d rounds\n", command, rounds);
    std::printf("the same six fake runs alone:                      median %.1f ms\n", alone);
    std::printf("difference: %.1f ms (target: at most %.0f ms) -> %s\n", command - alone, kAllowanceMs,
                command - alone <= kAllowanceMs ? "met" : "NOT met");
    return command - alone <= kAllowanceMs ? 0 : 1;
}
