// Cost of the transcript reads and the codex log searches, each set against its peer measured
// side by side in this run (best of several runs each, the files in the page cache):
//   * a 64 MiB window of a claude log (read_transcript_task with a cursor that matches nothing)
//     against python3 reading the same bytes, decoding them, splitting them into lines and
//     json.loads of each line (the goal: at least as fast);
//   * the first page (offset 0) of a 1 GiB log against the same on a 4 MiB log (the goal:
//     within 1.5x; only the tail is read);
//   * a codex_session_file miss over 5,000 rollout logs in 365 day folders against
//     `find <root> -mindepth 4 -maxdepth 4 -name 'rollout-*-<id>.jsonl'` (the goal: at most 2x);
//   * codex_log_heads over those logs, whose first lines are 20 KiB, against a python3 loop that
//     opens each log, reads its first line and json.loads it (the goal: at most 1x).
// A plain main: `transcripts_bench [runs]`. The files go to a temporary folder removed at exit.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/clock.h"
#include "transcripts/claudelog.h"
#include "transcripts/sessionfile.h"
#include "transcripts/starttime.h"
#include "transcripts/transcript.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kClaudeLogBytes = 64u << 20;
constexpr std::size_t kSmallLogBytes = 4u << 20;
constexpr std::size_t kHugeLogBytes = 1u << 30;
constexpr int kRolloutLogs = 5000;
constexpr int kDayFolders = 365;
constexpr std::size_t kFirstLineBytes = 20 * 1024;
constexpr const char* kMissingId = "0190a1b2-c3d4-7e5f-8a9b-ffffffffffff";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double best_of(int runs, const std::function<void()>& run) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        run();
        best = std::min(best, seconds_since(t0));
    }
    return best;
}

int run_program(const std::vector<std::string>& argv_text, const std::string& out_path = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The number python3 prints for `script` run with `args`; -1 when it fails.
double python_number(const fs::path& dir, const std::string& script, std::vector<std::string> args) {
    const fs::path script_path = dir / "peer.py";
    std::ofstream(script_path) << script;
    std::vector<std::string> argv = {"python3", script_path.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path out = dir / "peer.out";
    if (run_program(argv, out.string()) != 0) return -1;
    double value = -1;
    std::ifstream(out) >> value;
    return value;
}

struct Fixture {
    Fixture() {
        base = (fs::temp_directory_path() / "vesk-transcripts-bench-XXXXXX").string();
        if (::mkdtemp(base.data()) == nullptr) std::abort();
        claude_log = base + "/claude.jsonl";
        small_log = base + "/small.jsonl";
        huge_log = base + "/huge.jsonl";
        codex_root = base + "/codex";
        ::setenv("VESK_CODEX_SESSIONS", codex_root.c_str(), 1);
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
    std::string base, claude_log, small_log, huge_log, codex_root;
};

// Claude records as the client writes them: user prompts, assistant texts and tool calls,
// tool results, with the metadata every record carries.
void write_claude_logs(const Fixture& f) {
    const std::string script = R"PY(
import json, sys, random
random.seed(5)
out = open(sys.argv[1], 'w', encoding='utf-8')
limit = int(sys.argv[2])
size = 0
i = 0
words = ['the', 'build', 'fails', 'in', 'src/files/listing.cpp', 'because', 'ключ', '文件', 'naïve', 'ok']
def text(n):
    return ' '.join(random.choice(words) for _ in range(n))
while size < limit:
    meta = {'parentUuid': 'p%08d' % (i - 1), 'isSidechain': False, 'userType': 'external',
            'cwd': '/home/dev/project', 'sessionId': '0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b',
            'version': '2.0.14', 'gitBranch': 'main', 'uuid': 'u%08d' % i,
            'timestamp': '2025-01-01T10:%02d:%02d.%03dZ' % (i // 60 % 60, i % 60, i % 1000)}
    kind = i % 4
    if kind == 0:
        rec = dict(meta, type='user', message={'role': 'user', 'content': text(random.randint(5, 80))})
    elif kind == 1:
        rec = dict(meta, type='assistant', message={'id': 'msg_%d' % i, 'type': 'message', 'role': 'assistant',
                   'model': 'claude-sonnet', 'content': [
                       {'type': 'thinking', 'thinking': text(40), 'signature': 'x' * 200},
                       {'type': 'text', 'text': text(random.randint(10, 200))},
                       {'type': 'tool_use', 'id': 'toolu_%d' % i, 'name': 'Bash',
                        'input': {'command': 'make -j4 && ctest -R %d' % i, 'description': text(6)}}],
                   'usage': {'input_tokens': 1200, 'output_tokens': 300, 'cache_read_input_tokens': 50000}})
    elif kind == 2:
        rec = dict(meta, type='user', message={'role': 'user', 'content': [
                   {'type': 'tool_result', 'tool_use_id': 'toolu_%d' % (i - 1), 'is_error': i % 7 == 0,
                    'content': [{'type': 'text', 'text': text(random.randint(20, 600))}]}]},
                   toolUseResult={'stdout': text(50), 'stderr': '', 'interrupted': False})
    else:
        rec = dict(meta, type='assistant', message={'role': 'assistant', 'content': [
                   {'type': 'text', 'text': text(random.randint(5, 60))}]})
    line = json.dumps(rec, ensure_ascii=False) + '\n'
    out.write(line)
    size += len(line.encode('utf-8'))
    i += 1
)PY";
    const fs::path dir = f.base;
    std::ofstream(dir / "gen.py") << script;
    if (run_program({"python3", (dir / "gen.py").string(), f.claude_log, std::to_string(kClaudeLogBytes)}) != 0) {
        std::fprintf(stderr, "python3 could not write the claude log\n");
        std::exit(1);
    }
    // Trim to whole lines of exactly the window's size or less, then the 4 MiB and 1 GiB logs
    // of the same records.
    std::ifstream in(f.claude_log, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.resize(bytes.rfind('\n', kClaudeLogBytes - 1) + 1);
    std::ofstream(f.claude_log, std::ios::binary | std::ios::trunc) << bytes;
    std::ofstream(f.small_log, std::ios::binary) << bytes.substr(0, bytes.rfind('\n', kSmallLogBytes - 1) + 1);
    std::ofstream huge(f.huge_log, std::ios::binary);
    for (std::size_t written = 0; written < kHugeLogBytes; written += bytes.size()) huge << bytes;
}

// 5,000 rollout logs in 365 day folders of one year, each a 20 KiB first record and a few more.
std::vector<std::string> write_codex_tree(const Fixture& f) {
    std::vector<std::string> paths;
    const std::string instructions(kFirstLineBytes - 300, 'i');
    // The days of 2023, a year of 365.
    constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    std::vector<std::pair<int, int>> days;
    for (int m = 0; m < 12; ++m) {
        for (int d = 1; d <= kMonthDays[m]; ++d) days.emplace_back(m + 1, d);
    }
    for (int n = 0; n < kRolloutLogs; ++n) {
        const auto [month, dom] = days[static_cast<std::size_t>(n % kDayFolders)];
        char day_dir[64], name[160], stamp[32];
        std::snprintf(day_dir, sizeof day_dir, "%s/2023/%02d/%02d", f.codex_root.c_str(), month, dom);
        std::snprintf(stamp, sizeof stamp, "2023-%02d-%02dT%02d:%02d:%02d", month, dom, n % 24, n % 60, n % 60);
        std::snprintf(name, sizeof name, "rollout-2023-%02d-%02dT%02d-%02d-%02d-0190a1b2-c3d4-7e5f-8a9b-%012d.jsonl",
                      month, dom, n % 24, n % 60, n % 60, n);
        fs::create_directories(day_dir);
        nlohmann::ordered_json meta = {
            {"timestamp", std::string(stamp) + ".000Z"},
            {"type", "session_meta"},
            {"payload", {{"id", std::string(name).substr(28, 36)}, {"timestamp", std::string(stamp) + ".000Z"},
                         {"cwd", "/home/dev/project-" + std::to_string(n % 40)}, {"originator", "codex_cli_rs"},
                         {"cli_version", "0.46.0"}, {"instructions", instructions}}}};
        const std::string path = std::string(day_dir) + "/" + name;
        std::ofstream(path, std::ios::binary) << meta.dump() << "\n"
                                              << R"({"type":"response_item","payload":{"type":"message"}})" << "\n";
        paths.push_back(path);
    }
    return paths;
}

void report(const char* what, double ours, double peer, double goal_ratio, const char* peer_name) {
    const double ratio = ours / peer;
    std::printf("%s\n  ours %.2f ms, %s %.2f ms: %.2fx (goal at most %.2fx): %s\n", what, ours * 1e3, peer_name,
                peer * 1e3, ratio, goal_ratio, ratio <= goal_ratio ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    Fixture f;
    std::printf("writing the logs...\n");
    std::fflush(stdout);
    write_claude_logs(f);
    const std::vector<std::string> rollouts = write_codex_tree(f);
    // Everything read once, so every measurement reads from the page cache.
    for (const std::string& path : {f.claude_log, f.small_log, f.huge_log}) {
        auto page = vesk::read_transcript_task(path, 0, "warm", vesk::parse_claude_transcript);
        if (!page) {
            std::fprintf(stderr, "%s\n", page.error().c_str());
            return 1;
        }
    }

    // A 64 MiB window against python3.
    std::size_t entries = 0;
    const double window = best_of(runs, [&] {
        auto page = vesk::read_transcript_task(f.claude_log, 0, std::string("no such entry"),
                                               vesk::parse_claude_transcript);
        entries = (*page)["entries"].size();
    });
    const double python_window = python_number(fs::path(f.base), R"PY(
import json, sys, time
best = 1e9
for _ in range(int(sys.argv[2])):
    t0 = time.perf_counter()
    with open(sys.argv[1], 'rb') as f:
        data = f.read()
    records = []
    for line in data.decode('utf-8', 'replace').splitlines():
        try:
            records.append(json.loads(line))
        except ValueError:
            pass
    best = min(best, time.perf_counter() - t0)
print(best)
)PY", {f.claude_log, std::to_string(runs)});
    report("64 MiB claude window (read_transcript_task, cursor; page of 300)", window, python_window, 1.0,
           "python3 read+decode+splitlines+json.loads");
    (void)entries;

    // The first page of a 1 GiB log against a 4 MiB one.
    const int page_runs = runs * 10;
    const double small = best_of(page_runs, [&] {
        auto page = vesk::read_transcript_task(f.small_log, 0, std::nullopt, vesk::parse_claude_transcript);
    });
    const double huge = best_of(page_runs, [&] {
        auto page = vesk::read_transcript_task(f.huge_log, 0, std::nullopt, vesk::parse_claude_transcript);
    });
    report("first page of a 1 GiB log against a 4 MiB log", huge, small, 1.5, "4 MiB log");

    // A codex session-file miss against find.
    const double miss = best_of(runs * 4, [&] {
        if (vesk::codex_session_file(kMissingId)) std::abort();
    });
    const std::string pattern = std::string("rollout-*-") + kMissingId + ".jsonl";
    const double find = best_of(runs * 4, [&] {
        run_program({"find", f.codex_root, "-mindepth", "4", "-maxdepth", "4", "-name", pattern});
    });
    report("codex_session_file miss over 5,000 logs in 365 day folders", miss, find, 2.0, "find");

    // The heads of all logs against python3's loop over their first lines; the virtual clock
    // moves past the cache's life before every run, so each run walks.
    vesk::VirtualClock clock;
    std::size_t heads = 0;
    const double walk = best_of(runs, [&] {
        clock.advance(vesk::kCodexHeadsFresh);
        heads = vesk::codex_log_heads(clock).size();
    });
    {
        std::ofstream list(f.base + "/rollouts.txt");
        for (const std::string& path : rollouts) list << path << "\n";
    }
    const double python_heads = python_number(fs::path(f.base), R"PY(
import json, sys, time
paths = open(sys.argv[1]).read().split('\n')[:-1]
best = 1e9
for _ in range(int(sys.argv[2])):
    t0 = time.perf_counter()
    heads = []
    for p in paths:
        with open(p, 'rb') as f:
            heads.append(json.loads(f.readline()))
    best = min(best, time.perf_counter() - t0)
print(best)
)PY", {f.base + "/rollouts.txt", std::to_string(runs)});
    report("codex_log_heads over 5,000 logs with 20 KiB first lines", walk, python_heads, 1.0,
           "python3 open+readline+json.loads loop");
    if (heads != rollouts.size()) std::printf("  (read %zu heads of %zu logs)\n", heads, rollouts.size());
    return 0;
}
