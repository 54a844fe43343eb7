// Whole-process cost of short commands, as a user starts them: `vesk --version` (answered
// before the runtime is built) and `vesk status` (state file, preset pairing host, one run of
// the stand-in tavro). Targets: under 20 ms and under 100 ms of wall time per process.
//
// The built program is found beside the bench folder (build/<dir>/vesk), or at $VESK_BINARY;
// the tavro it runs is tests/fakes/tavro, or $VESK_BENCH_TAVRO. BM_StatusWithoutTavro shows
// vesk's own share (tavro not found, no child). The counters give the children's CPU time
// (user + system) per run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string vesk_binary() {
    if (const char* given = std::getenv("VESK_BINARY")) return given;
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "vesk").string();
}

double children_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A home and configuration folder of its own, with the pairing host preset so that `status`
// never looks for one on the network.
class Sandbox {
public:
    Sandbox() {
        std::string pattern = (fs::temp_directory_path() / "vesk-startup-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        root_ = pattern;
        const fs::path dir = root_ / "cfg" / "tavro-mobile";
        fs::create_directories(dir);
        fs::permissions(root_ / "cfg", fs::perms::owner_all, fs::perm_options::replace);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
        const fs::path state = dir / "state.json";
        std::ofstream(state) << R"({"version": 1, "devices": [], "pairings": [],)"
                                R"( "settings": {"public_host": "host.example"}})";
        fs::permissions(state, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        const char* tavro = std::getenv("VESK_BENCH_TAVRO");
        env_ = {"HOME=" + root_.string(), "XDG_CONFIG_HOME=" + (root_ / "cfg").string(),
                "PATH=/usr/bin:/bin",
                "VESK_TAVRO_PATH=" + (tavro != nullptr ? std::string(tavro)
                                                       : std::string(VESK_SOURCE_DIR) + "/tests/fakes/tavro")};
    }
    // Leaves tavro out: not named, not on PATH, not installed.
    void without_tavro() {
        env_.pop_back();
    }
    ~Sandbox() {
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }
    bool ready() const { return !root_.empty(); }

    // Runs the program to its end, output discarded; its exit status, or -1.
    int run(const std::vector<std::string>& args) {
        std::vector<std::string> argv_text{vesk_binary()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env_) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return -1;
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

private:
    fs::path root_;
    std::vector<std::string> env_;
};

void run_process(benchmark::State& state, const std::vector<std::string>& args,
                 bool with_tavro = true) {
    Sandbox sandbox;
    if (!with_tavro) sandbox.without_tavro();
    if (!sandbox.ready()) {
        state.SkipWithError("cannot make the sandbox");
        return;
    }
    const double cpu_before = children_cpu_seconds();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int status = sandbox.run(args);
        const auto end = std::chrono::steady_clock::now();
        if (status != 0) {
            state.SkipWithError("the command failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["child_cpu_ms"] = benchmark::Counter(
        (children_cpu_seconds() - cpu_before) * 1e3 / static_cast<double>(state.iterations()));
}

void BM_VersionProcess(benchmark::State& state) { run_process(state, {"--version"}); }
BENCHMARK(BM_VersionProcess)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StatusProcess(benchmark::State& state) { run_process(state, {"status"}); }
BENCHMARK(BM_StatusProcess)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StatusWithoutTavro(benchmark::State& state) { run_process(state, {"status"}, false); }
BENCHMARK(BM_StatusWithoutTavro)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
