// Calls through one CoreClient against a compiled stand-in for `tavro-core connect` (built
// with the system's C compiler when the benchmark starts) that answers every request line at
// once: 32 callers on one client, each calling again as soon as its reply is in. Its calls per
// second and latencies are set against a bare peer in the same run: one thread that writes the
// same request lines over the same kind of pipes to the same stand-in, 32 in flight, and reads
// the replies, which is the most that the pipes and the stand-in allow. The two are measured in
// turns, `rounds` times each, so a busy machine slows both alike.
//
//   core_bench [seconds per run, default 2] [rounds, default 3]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/use_future.hpp>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/coreclient.h"
#include "desktop/corewire.h"
#include "runtime/childcmd.h"
#include "runtime/runtime.h"

extern char** environ;

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCallers = 32;

// Reads request lines through a 64 KiB buffer and answers each with its own id; the replies
// of everything read in one go leave in one write.
constexpr const char* kStandInSource = R"(#include <string.h>
#include <unistd.h>
static char in[65536], out[1 << 20];
int main(int argc, char** argv) {
    size_t have = 0;
    for (;;) {
        ssize_t n = read(0, in + have, sizeof in - have);
        if (n <= 0) return 0;
        have += (size_t)n;
        size_t used = 0, len = 0;
        for (;;) {
            char* nl = memchr(in + used, '\n', have - used);
            if (!nl) break;
            char* id = strstr(in + used, "\"id\": ");
            if (!id || id > nl) { used = (size_t)(nl - in) + 1; continue; }
            id += 6;
            size_t digits = strspn(id, "0123456789");
            static const char head[] = "{\"jsonrpc\": \"2.0\", \"id\": ";
            static const char tail[] = ", \"result\": {\"terminals\": []}}\n";
            memcpy(out + len, head, sizeof head - 1); len += sizeof head - 1;
            memcpy(out + len, id, digits); len += digits;
            memcpy(out + len, tail, sizeof tail - 1); len += sizeof tail - 1;
            used = (size_t)(nl - in) + 1;
            if (len > sizeof out - 256) { if (write(1, out, len) < 0) return 1; len = 0; }
        }
        if (len && write(1, out, len) < 0) return 1;
        memmove(in, in + used, have - used);
        have -= used;
    }
}
)";

const std::string& stand_in_path() {
    static const std::string path = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "vesk-core-bench-XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr) std::abort();
        const std::string source = dir + "/core.c";
        const std::string binary = dir + "/tavro-core";
        std::ofstream(source) << kStandInSource;
        auto built = run_command_output("cc", {"-O2", "-o", binary, source}, std::chrono::seconds(60));
        if (!built || !built->status.success()) {
            std::fprintf(stderr, "cannot build the core stand-in with cc\n");
            std::abort();
        }
        return binary;
    }();
    return path;
}

struct Figures {
    double calls_per_second = 0;
    double p50_us = 0;
    double p99_us = 0;
    std::size_t failures = 0;
};

double percentile(std::vector<double>& samples, double p) {
    if (samples.empty()) return 0;
    const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
    std::nth_element(samples.begin(), samples.begin() + static_cast<long>(at), samples.end());
    return samples[at];
}

// ---- The client ----

awaitable<void> caller(CoreClient& client, Clock::time_point until, std::vector<double>& latencies,
                       std::size_t& failures) {
    while (Clock::now() < until) {
        const auto start = Clock::now();
        auto calling = core_call(client, "terminal.list", Json::object());
        auto result = co_await std::move(calling);
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!result) ++failures;
    }
}

Figures client_run(Runtime& runtime, CoreClient& client, double seconds) {
    std::vector<std::vector<double>> latencies(kCallers);
    std::vector<std::size_t> failures(kCallers, 0);
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::future<void>> done;
    for (int i = 0; i < kCallers; ++i) {
        done.push_back(asio::co_spawn(runtime.executor(), caller(client, until, latencies[i], failures[i]),
                                      asio::use_future));
    }
    for (auto& f : done) f.get();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    Figures figures;
    for (int i = 0; i < kCallers; ++i) {
        all.insert(all.end(), latencies[i].begin(), latencies[i].end());
        figures.failures += failures[i];
    }
    figures.calls_per_second = static_cast<double>(all.size()) / elapsed;
    figures.p50_us = percentile(all, 0.50);
    figures.p99_us = percentile(all, 0.99);
    return figures;
}

// ---- The bare peers ----

struct StandIn {
    pid_t pid = -1;
    int in = -1;   // its standard input, our end
    int out = -1;  // its standard output, our end
};

StandIn start_stand_in() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string& program = stand_in_path();
    static char connect[] = "connect";
    char* argv[] = {const_cast<char*>(program.c_str()), connect, nullptr};
    pid_t pid;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    return StandIn{pid, in[1], out[0]};
}

void stop_stand_in(StandIn& stand_in) {
    ::close(stand_in.in);
    ::close(stand_in.out);
    int status;
    ::waitpid(stand_in.pid, &status, 0);
}

void write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) std::abort();
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The client's work without its machinery: 32 threads, each writing its request line (one
// write each, under a mutex) and sleeping until one reader thread has parsed its reply.
Figures bare_threads_run(double seconds) {
    StandIn stand_in = start_stand_in();
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cv;
        bool answered = false;
        std::vector<double> latencies;
    };
    std::vector<Waiter> waiters(kCallers);
    std::mutex pending_mutex;
    std::unordered_map<std::int64_t, Waiter*> pending;
    std::mutex write_mutex;
    std::atomic<std::int64_t> last_id{0};
    std::atomic<int> running{kCallers};
    const Json params = Json::object();
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

    std::thread reader([&] {
        std::string line_buffer;
        char buffer[kCoreReadBufferBytes];
        for (;;) {
            const ssize_t n = ::read(stand_in.out, buffer, sizeof buffer);
            if (n <= 0) return;
            line_buffer.append(buffer, static_cast<std::size_t>(n));
            std::size_t used = 0;
            for (std::size_t nl; (nl = line_buffer.find('\n', used)) != std::string::npos; used = nl + 1) {
                auto reply = parse_core_reply(std::string_view(line_buffer).substr(used, nl + 1 - used));
                if (!reply) continue;
                Waiter* waiter = nullptr;
                {
                    std::lock_guard<std::mutex> hold(pending_mutex);
                    auto found = pending.find(reply->id);
                    if (found == pending.end()) continue;
                    waiter = found->second;
                    pending.erase(found);
                }
                {
                    std::lock_guard<std::mutex> hold(waiter->mutex);
                    waiter->answered = true;
                }
                waiter->cv.notify_one();
            }
            line_buffer.erase(0, used);
        }
    });
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            Waiter& me = waiters[i];
            while (Clock::now() < until) {
                const auto sent = Clock::now();
                const std::int64_t id = ++last_id;
                const std::string line = core_request_line(id, "terminal.list", params);
                {
                    std::lock_guard<std::mutex> hold(pending_mutex);
                    pending[id] = &me;
                }
                {
                    std::lock_guard<std::mutex> hold(write_mutex);
                    write_whole(stand_in.in, line);
                }
                std::unique_lock<std::mutex> hold(me.mutex);
                me.cv.wait(hold, [&] { return me.answered; });
                me.answered = false;
                me.latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            }
            --running;
        });
    }
    for (auto& caller : callers) caller.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(stand_in.in);  // the stand-in ends, and so does the reader
    reader.join();
    ::close(stand_in.out);
    int status;
    ::waitpid(stand_in.pid, &status, 0);
    std::vector<double> all;
    for (auto& waiter : waiters) all.insert(all.end(), waiter.latencies.begin(), waiter.latencies.end());
    Figures figures;
    figures.calls_per_second = static_cast<double>(all.size()) / elapsed;
    figures.p50_us = percentile(all, 0.50);
    figures.p99_us = percentile(all, 0.99);
    return figures;
}

// The ceiling of the pipes and the stand-in: one thread keeps 32 requests in flight, writing
// the lines due after each read in one go.
Figures bare_batch_run(double seconds) {
    StandIn stand_in = start_stand_in();
    const Json params = Json::object();
    std::int64_t next_id = 0;
    std::vector<Clock::time_point> sent_at;  // by id
    std::vector<double> latencies;
    std::string batch;
    auto queue = [&] {
        ++next_id;
        sent_at.push_back(Clock::now());
        batch += core_request_line(next_id, "terminal.list", params);
    };
    auto flush = [&] {
        write_whole(stand_in.in, batch);
        batch.clear();
    };
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < kCallers; ++i) queue();
    flush();
    std::string pending;
    char buffer[65536];
    std::size_t answered = 0, in_flight = kCallers;
    while (in_flight > 0) {
        const ssize_t n = ::read(stand_in.out, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t used = 0;
        for (;;) {
            const std::size_t nl = pending.find('\n', used);
            if (nl == std::string::npos) break;
            auto reply = parse_core_reply(std::string_view(pending).substr(used, nl + 1 - used));
            used = nl + 1;
            if (!reply) continue;
            latencies.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - sent_at[reply->id - 1]).count());
            ++answered;
            --in_flight;
            if (Clock::now() < until) {
                queue();
                ++in_flight;
            }
        }
        pending.erase(0, used);
        if (!batch.empty()) flush();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    stop_stand_in(stand_in);
    Figures figures;
    figures.calls_per_second = static_cast<double>(answered) / elapsed;
    figures.p50_us = percentile(latencies, 0.50);
    figures.p99_us = percentile(latencies, 0.99);
    return figures;
}

void print(const char* name, const Figures& f) {
    std::printf("%-13s %10.0f calls/s   p50 %7.1f us   p99 %7.1f us   failures %zu\n", name, f.calls_per_second,
                f.p50_us, f.p99_us, f.failures);
}

}  // namespace
}  // namespace vesk

int main(int argc, char** argv) {
    using namespace vesk;
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    auto runtime = Runtime::build().release_value();
    CoreClient client(stand_in_path());
    // The first call starts and greets the daemon; the runs measure calls on a running one.
    (void)client_run(*runtime, client, 0.2);
    std::vector<double> ratios, batch_ratios;
    for (int round = 0; round < rounds; ++round) {
        const Figures ours = client_run(*runtime, client, seconds);
        const Figures threads = bare_threads_run(seconds);
        const Figures batch = bare_batch_run(seconds);
        print("core_call", ours);
        print("bare threads", threads);
        print("bare batch", batch);
        ratios.push_back(ours.calls_per_second / threads.calls_per_second);
        batch_ratios.push_back(ours.calls_per_second / batch.calls_per_second);
        std::printf("ratio to bare threads %.3f, to bare batch %.3f\n", ratios.back(), batch_ratios.back());
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(batch_ratios.begin(), batch_ratios.end());
    std::printf("median ratio over %d rounds: %.3f to bare threads, %.3f to bare batch (%u workers, %d callers)\n",
                rounds, ratios[ratios.size() / 2], batch_ratios[batch_ratios.size() / 2], runtime->worker_count(),
                kCallers);
    runtime->shutdown();
    return 0;
}
