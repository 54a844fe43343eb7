// Cost of one tavro call. A tiny compiled stand-in for tavro (built with the system's C
// compiler when the benchmark starts) prints one JSON reply and exits; the runner's calls per
// second are set against a bare posix_spawn + read + waitpid loop over the same program in the
// same run, which is the floor any runner can reach. Run pinned to one core for the one-core
// figure: `taskset -c 2 ./tavro_bench`.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "runtime/childcmd.h"
#include "runtime/runtime.h"
#include "tavro/run.h"

extern char** environ;

namespace vesk {

const std::string& stub_path();

namespace {

constexpr const char* kStubSource = R"(#include <unistd.h>
static const char reply[] = "{\"result\": {\"agents\": [{\"pane_id\": \"p1\", \"agent\": \"claude\"}]}}\n";
int main(void) {
    (void)!write(1, reply, sizeof reply - 1);
    return 0;
}
)";

}  // namespace

// Builds the stand-in once; static when the C library allows it (no loader work per start).
const std::string& stub_path() {
    static const std::string path = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "vesk-tavro-bench-XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr) std::abort();
        const std::string source = dir + "/tavro.c";
        const std::string binary = dir + "/tavro";
        std::ofstream(source) << kStubSource;
        for (std::vector<std::string> flags : {std::vector<std::string>{"-O2", "-static"}, {"-O2"}}) {
            flags.insert(flags.end(), {"-o", binary, source});
            auto built = run_command_output("cc", flags, std::chrono::seconds(60));
            if (built && built->status.success()) return binary;
        }
        std::fprintf(stderr, "cannot build the tavro stand-in with cc\n");
        std::abort();
    }();
    return path;
}

namespace {

// The floor: posix_spawn with both outputs piped, read to their end, waitpid.
std::string bare_call(const std::string& program) {
    static char agent[] = "agent", list[] = "list";
    char buffer[4096];
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    char* argv[] = {const_cast<char*>(program.c_str()), agent, list, nullptr};
    pid_t pid;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    std::string reply;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        ::poll(fds, 2, -1);
        for (auto& fd : fds) {
            if (fd.fd < 0 || fd.revents == 0) continue;
            ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
            if (n > 0) {
                if (fd.fd == out[0]) reply.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            ::close(fd.fd);
            fd.fd = -1;
            --open;
        }
    }
    int status;
    ::waitpid(pid, &status, 0);
    return reply;
}

void BM_BarePosixSpawn(benchmark::State& state) {
    const std::string& program = stub_path();
    for (auto _ : state) benchmark::DoNotOptimize(bare_call(program));
    state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BarePosixSpawn)->UseRealTime()->MinTime(2.0);

// The gateway's road: run_tavro on a one-worker runtime, one call after another, each reply
// parsed as JSON.
void BM_RunTavro(benchmark::State& state) {
    auto runtime = Runtime::build(RuntimeOptions{1}).release_value();
    const TavroLocator locator = TavroLocator::with_path(stub_path());
    const bool ok = runtime->block_on([](benchmark::State& state, TavroLocator locator) -> awaitable<bool> {
        for (auto _ : state) {
            auto call = run_tavro(kTavroCallTimeout, locator, {"agent", "list"});
            auto reply = co_await std::move(call);
            if (!reply.ok()) co_return false;
            benchmark::DoNotOptimize(reply.value());
        }
        co_return true;
    }(state, locator));
    if (!ok) state.SkipWithError("a tavro call failed");
    state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RunTavro)->UseRealTime()->MinTime(2.0);

// CPU time used so far by this process and by its reaped children, in microseconds.
double cpu_us(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

// Both roads in turns, one call each per iteration, so that a busy machine slows both alike.
// The overhead is the runner's median wall time per call over the bare one's, in percent;
// the CPU figures (this process plus its children, averaged per call) are steadier on a
// loaded machine.
void BM_RunnerOverBare(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    auto runtime = Runtime::build(RuntimeOptions{1}).release_value();
    const TavroLocator locator = TavroLocator::with_path(stub_path());
    struct Samples {
        std::vector<double> bare, runner;
        double bare_cpu = 0, runner_cpu = 0;
    } samples;
    const bool ok = runtime->block_on([](benchmark::State& state, TavroLocator locator,
                                         Samples& samples) -> awaitable<bool> {
        const std::string program = stub_path();
        for (auto _ : state) {
            const double c0 = cpu_us(RUSAGE_SELF) + cpu_us(RUSAGE_CHILDREN);
            auto t0 = Clock::now();
            benchmark::DoNotOptimize(bare_call(program));
            auto t1 = Clock::now();
            const double c1 = cpu_us(RUSAGE_SELF) + cpu_us(RUSAGE_CHILDREN);
            auto call = run_tavro(kTavroCallTimeout, locator, {"agent", "list"});
            auto reply = co_await std::move(call);
            auto t2 = Clock::now();
            const double c2 = cpu_us(RUSAGE_SELF) + cpu_us(RUSAGE_CHILDREN);
            if (!reply.ok()) co_return false;
            samples.bare.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            samples.runner.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
            samples.bare_cpu += c1 - c0;
            samples.runner_cpu += c2 - c1;
        }
        co_return true;
    }(state, locator, samples));
    if (!ok) state.SkipWithError("a tavro call failed");
    auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    const double bare_us = median(samples.bare), runner_us = median(samples.runner);
    const double n = static_cast<double>(samples.bare.size());
    state.counters["bare_us"] = bare_us;
    state.counters["runner_us"] = runner_us;
    state.counters["overhead_%"] = 100.0 * (runner_us - bare_us) / bare_us;
    state.counters["runner_calls/s"] = 1e6 / runner_us;
    state.counters["bare_cpu_us"] = samples.bare_cpu / n;
    state.counters["runner_cpu_us"] = samples.runner_cpu / n;
    state.counters["cpu_overhead_%"] = 100.0 * (samples.runner_cpu - samples.bare_cpu) / samples.bare_cpu;
}
BENCHMARK(BM_RunnerOverBare)->UseRealTime()->MinTime(4.0);

}  // namespace
}  // namespace vesk

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The stand-in's folder.
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(vesk::stub_path()).parent_path(), ignored);
    return 0;
}
