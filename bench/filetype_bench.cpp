// File-type detection of a text upload, set against python3 doing the same checks, measured
// side by side in one run on the same 128 MiB:
//   * BM_DetectText/ascii, BM_DetectText/cjk: detect_file_type (the zero-byte scan, then the
//     UTF-8 check) on ASCII prose and on CJK text with ASCII punctuation;
//   * BM_PythonText/ascii, BM_PythonText/cjk: python3's `b"\0" in data` and
//     `data.decode("utf-8")` on the same bytes (its own best of five, timed inside python).
// The goal: detect_file_type at least half python's rate on each.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "files/filetype.h"

namespace vesk {
namespace {

constexpr std::size_t kBytes = std::size_t{128} << 20;

// A text unit repeated to as many whole units as fit in kBytes; python builds the same.
const char* const kUnits[] = {
    "The quick brown fox jumps over the lazy dog, and the gateway keeps its uploads private. ",
    "汉字与假名混排，漢字とかなカナ、한글 문장도 섞어서 검사한다。",
};
const char* const kKinds[] = {"ascii", "cjk"};

std::string text_of(int kind) {
    const std::string unit = kUnits[kind];
    std::string out;
    out.reserve(kBytes);
    for (std::size_t n = kBytes / unit.size(); n > 0; --n) out += unit;
    return out;
}

void BM_DetectText(benchmark::State& state) {
    const std::string text = text_of(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto kind = detect_file_type(text, std::string_view("notes.md"));
        benchmark::DoNotOptimize(kind);
        if (kind != "md") state.SkipWithError("not detected as text");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetLabel(kKinds[state.range(0)]);
}

void BM_PythonText(benchmark::State& state) {
    const std::string unit = kUnits[state.range(0)];
    const std::string script =
        "import sys, time\n"
        "unit = sys.argv[1].encode()\n"
        "data = unit * (" + std::to_string(kBytes) + " // len(unit))\n"
        "best = 1e9\n"
        "for _ in range(5):\n"
        "    t = time.perf_counter()\n"
        "    assert b'\\0' not in data\n"
        "    data.decode('utf-8')\n"
        "    best = min(best, time.perf_counter() - t)\n"
        "print(best, len(data))\n";
    const std::string path = "/tmp/vesk-filetype-bench.py";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    for (auto _ : state) {
        const std::string command = "python3 " + path + " '" + unit + "'";
        FILE* pipe = ::popen(command.c_str(), "r");
        double seconds = 0;
        unsigned long long bytes = 0;
        if (pipe == nullptr || std::fscanf(pipe, "%lf %llu", &seconds, &bytes) != 2) {
            state.SkipWithError("python3 failed");
            if (pipe) ::pclose(pipe);
            break;
        }
        ::pclose(pipe);
        state.SetIterationTime(seconds);
        state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    }
    state.SetLabel(kKinds[state.range(0)]);
    std::remove(path.c_str());
}

BENCHMARK(BM_DetectText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonText)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
