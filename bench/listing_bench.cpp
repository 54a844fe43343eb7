// Cost of the phone's directory listing of a 10,000-file folder, set against the system calls
// it cannot avoid, measured side by side in one run:
//   * BM_BareLoop (and BM_BareLoopInRepository on the repository's folder): readdir, then
//     stat, lstat and realpath per entry (the floor);
//   * BM_ListOutsideRepository: list_dir_with_git on that folder outside any repository (the
//     goal: at most 2x the floor);
//   * BM_GitCommands: `git status` and `git rev-parse --show-toplevel` on a repository holding
//     the same 10,000 files, started together and awaited (their own time);
//   * BM_ListInsideRepository: list_dir_with_git on that repository (the goal: at most 2x its
//     floor plus the git commands' time).
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "files/listing.h"
#include "runtime/runtime.h"

extern char** environ;

namespace vesk {
namespace {

constexpr int kFiles = 10'000;

// Two folders of kFiles small files, one of them a repository with its files committed;
// removed at exit.
struct Folders {
    Folders() {
        base = (std::filesystem::temp_directory_path() / "vesk-listing-bench-XXXXXX").string();
        if (::mkdtemp(base.data()) == nullptr) std::abort();
        plain = base + "/plain";
        repo = base + "/repo";
        for (const std::string& dir : {plain, repo}) {
            std::filesystem::create_directories(dir);
            for (int i = 0; i < kFiles; ++i) std::ofstream(dir + "/file-" + std::to_string(i) + ".txt") << i;
        }
        const std::string git = "git -C '" + repo + "'";
        const std::string setup = git + " init -q && " + git + " add . && " + git +
                                  " -c user.name=b -c user.email=b@e commit -q -m files";
        if (std::system(setup.c_str()) != 0) std::abort();
    }
    ~Folders() {
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }
    std::string base, plain, repo;
};

const Folders& folders() {
    static const Folders made;
    return made;
}

void bare_loop(benchmark::State& state, const std::string& dir) {
    for (auto _ : state) {
        std::vector<std::string> names;
        DIR* d = ::opendir(dir.c_str());
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0'))) continue;
            names.emplace_back(e->d_name);
        }
        ::closedir(d);
        for (const std::string& name : names) {
            const std::string full = dir + "/" + name;
            struct stat st;
            ::stat(full.c_str(), &st);
            ::lstat(full.c_str(), &st);
            char* real = ::realpath(full.c_str(), nullptr);
            benchmark::DoNotOptimize(real);
            std::free(real);
        }
    }
}
void BM_BareLoop(benchmark::State& state) { bare_loop(state, folders().plain); }
BENCHMARK(BM_BareLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void list_on_runtime(benchmark::State& state, const std::string& dir) {
    auto runtime = Runtime::build(RuntimeOptions{1}).release_value();
    const bool ok = runtime->block_on([](benchmark::State& state, std::string dir) -> awaitable<bool> {
        for (auto _ : state) {
            auto listing = list_dir_with_git("p1", dir, Json(nullptr));
            auto answer = co_await std::move(listing);
            if (!answer || (*answer)["total"] != kFiles) co_return false;
            benchmark::DoNotOptimize(answer.value());
        }
        co_return true;
    }(state, dir));
    if (!ok) state.SkipWithError("the listing failed");
}

void BM_ListOutsideRepository(benchmark::State& state) { list_on_runtime(state, folders().plain); }
BENCHMARK(BM_ListOutsideRepository)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The two git commands as the listing runs them: started together, then awaited.
void BM_GitCommands(benchmark::State& state) {
    const std::string& dir = folders().repo;
    const std::vector<std::vector<std::string>> commands = {
        {"git", "-c", "core.fsmonitor=false", "-C", dir, "status", "--porcelain=v1", "-z",
         "--untracked-files=normal", "--no-renames"},
        {"git", "-c", "core.fsmonitor=false", "-C", dir, "rev-parse", "--show-toplevel"},
    };
    for (auto _ : state) {
        std::vector<pid_t> pids;
        for (const auto& command : commands) {
            std::vector<char*> argv;
            for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            pid_t pid;
            if (::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ) != 0) std::abort();
            posix_spawn_file_actions_destroy(&actions);
            pids.push_back(pid);
        }
        for (pid_t pid : pids) {
            int status;
            ::waitpid(pid, &status, 0);
        }
    }
}
BENCHMARK(BM_GitCommands)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_BareLoopInRepository(benchmark::State& state) { bare_loop(state, folders().repo); }
BENCHMARK(BM_BareLoopInRepository)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_ListInsideRepository(benchmark::State& state) { list_on_runtime(state, folders().repo); }
BENCHMARK(BM_ListInsideRepository)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
