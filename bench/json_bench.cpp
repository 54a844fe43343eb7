// Speed of the JSON writer and reader.
//
// Before the Google Benchmark cases run, the writer with the Python default set is timed on a
// 1 MB mixed document (non-ASCII texts, floats, nesting) and compared with python3's json.dumps
// on the same document. Targets: at least 150 MB/s and at least 3 times python3; reading a
// state.json with 50 devices under 200 µs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/pytext.h"
#include "base/text.h"

namespace {

using vesk::Json;

constexpr std::size_t kMixedDocumentBytes = 1 << 20;  // size of the mixed document's text
constexpr double kWriterTargetMBps = 150.0;
constexpr double kWriterTargetRatio = 3.0;            // times python3's json.dumps
constexpr double kStateParseTargetUs = 200.0;
constexpr int kStateDevices = 50;
constexpr int kTimingRuns = 15;                       // best of, for the comparison with python

std::string utf8(char32_t cp) {
    std::string s;
    vesk::append_utf8(cp, s);
    return s;
}

// Records like the API's answers: names in several scripts, floats, small nested objects,
// texts with quotes, backslashes and line breaks.
Json mixed_document() {
    std::mt19937_64 rng(7);
    const std::string words[] = {"terminal", "会话", "pane", "ветка", "café", "naïve", "日本語のテキスト",
                                 "agent " + utf8(0x1F916), "tab \"main\"", "C:\\Users\\dev", "line\nbreak",
                                 "plain ascii text that is a little longer than the others"};
    Json doc = Json::array();
    std::size_t size = 0;
    for (int i = 0; size < kMixedDocumentBytes; ++i) {
        Json rec = Json::object();
        rec["id"] = i;
        rec["name"] = words[rng() % 12] + " " + words[rng() % 12];
        rec["score"] = static_cast<double>(rng() % 1000000) / 1000.0;
        rec["ratio"] = std::ldexp(static_cast<double>(rng() >> 11), -53);
        rec["big"] = static_cast<std::uint64_t>(rng());
        rec["flag"] = (rng() & 1) != 0;
        rec["none"] = nullptr;
        Json tags = Json::array();
        for (int k = static_cast<int>(rng() % 4); k > 0; --k) tags.push_back(words[rng() % 12]);
        rec["tags"] = std::move(tags);
        Json nested = Json::object();
        nested["cols"] = 80 + static_cast<int>(rng() % 100);
        nested["point"] = Json::array({static_cast<double>(rng() % 1000) / 7.0, -1.5e-7, 1e16});
        nested["cwd"] = "/home/dev/" + words[rng() % 12];
        rec["nested"] = std::move(nested);
        size += vesk::json_dumps(rec, vesk::kJsonPythonDefault).size() + 2;
        doc.push_back(std::move(rec));
    }
    return doc;
}

std::string state_document_text() {
    Json state = Json::object();
    state["version"] = 1;
    Json devices = Json::array();
    for (int i = 0; i < kStateDevices; ++i) {
        Json d = Json::object();
        d["id"] = "dev" + std::to_string(10000 + i).substr(0, 5);
        d["hash"] = std::string(64, "0123456789abcdef"[i % 16]);
        d["name"] = "iPhone de " + std::string("José") + " " + std::to_string(i);
        d["created"] = 1700000000 + i;
        d["expires"] = 1731536000 + i;
        d["last_seen"] = 1700005000 + i;
        if (i % 3 == 0) {
            d["kind"] = "relay";
            d["root_secret"] = std::string(43, 'A') + "=";
        }
        d["push"] = Json::object({{"id", "reg-" + std::to_string(i)},
                                  {"url", "https://push.vesk.example/v1"},
                                  {"key", std::string(44, 'k')}});
        d["notify"] = Json::object({{"claude", true}, {"codex", false}, {"gemini", true}});
        devices.push_back(std::move(d));
    }
    state["devices"] = std::move(devices);
    state["pairings"] = Json::array({Json::object({{"hash", std::string(64, 'a')},
                                                   {"short_hash", std::string(64, 'b')},
                                                   {"expires", 1700000600},
                                                   {"label", ""}})});
    state["settings"] = Json::object({{"public_url", "https://host.example:8443"},
                                      {"port", "8443"},
                                      {"cert_file", "/home/dev/.config/tavro-mobile/cert.pem"},
                                      {"upload_max_mb", "50"}});
    std::string text;
    vesk::json_dumps_indent(state, 0, text);
    return text;
}

const Json& mixed() {
    static const Json doc = mixed_document();
    return doc;
}

// Best time of several runs of our writer, in MB/s of output.
double our_writer_mbps(const Json& doc, std::size_t& out_bytes) {
    double best = 1e9;
    for (int r = 0; r < kTimingRuns; ++r) {
        std::string out;
        const auto t0 = std::chrono::steady_clock::now();
        vesk::json_dumps(doc, vesk::kJsonPythonDefault, out);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(out.data());
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
        out_bytes = out.size();
    }
    return static_cast<double>(out_bytes) / best / 1e6;
}

// python3's json.dumps on the same document, best of several runs, in MB/s; 0 when python3
// cannot be run.
double python_writer_mbps(const Json& doc) {
    namespace fs = std::filesystem;
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("vesk-json-bench-" + std::to_string(rd()));
    fs::create_directories(dir);
    std::ofstream(dir / "doc.json", std::ios::binary) << vesk::json_dumps(doc, vesk::kJsonCompact);
    std::ofstream(dir / "time.py") << R"PY(
import json, sys, time
v = json.load(open(sys.argv[1], encoding='utf-8'))
best = 1e9
for _ in range()PY" << kTimingRuns << R"PY():
    t0 = time.perf_counter()
    s = json.dumps(v)
    best = min(best, time.perf_counter() - t0)
print(len(s) / best / 1e6)
)PY";
    const std::string cmd = "python3 '" + (dir / "time.py").string() + "' '" + (dir / "doc.json").string() +
                            "' > '" + (dir / "out").string() + "'";
    double mbps = 0;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream in(dir / "out");
        in >> mbps;
    }
    fs::remove_all(dir);
    return mbps;
}

// Best time of one read, over several batches, in microseconds.
double state_parse_us(const std::string& text) {
    constexpr int kBatches = 20;
    constexpr int kRunsPerBatch = 100;
    double best = 1e9;
    for (int b = 0; b < kBatches; ++b) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < kRunsPerBatch; ++r) {
            auto v = vesk::parse_json_document(text);
            benchmark::DoNotOptimize(&v);
        }
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::micro>(t1 - t0).count() / kRunsPerBatch);
    }
    return best;
}

void report_targets() {
    std::size_t bytes = 0;
    const double ours = our_writer_mbps(mixed(), bytes);
    const double python = python_writer_mbps(mixed());
    std::printf("mixed document: %zu bytes of Python-default text\n", bytes);
    std::printf("writer (Python default): ours %.1f MB/s, python3 json.dumps %.1f MB/s", ours, python);
    if (python > 0) std::printf(", ratio %.2fx", ours / python);
    std::printf("\n  target >= %.0f MB/s and >= %.0fx python3: %s\n", kWriterTargetMBps, kWriterTargetRatio,
                (ours >= kWriterTargetMBps && (python <= 0 || ours / python >= kWriterTargetRatio)) ? "met"
                                                                                                  : "NOT MET");
    const std::string state = state_document_text();
    const double us = state_parse_us(state);
    std::printf("state.json with %d devices (%zu bytes): parse %.1f us, target < %.0f us: %s\n\n",
                kStateDevices, state.size(), us, kStateParseTargetUs, us < kStateParseTargetUs ? "met" : "NOT MET");
}

void run_writer(benchmark::State& st, const vesk::JsonDumpOptions& options) {
    std::size_t bytes = 0;
    for (auto _ : st) {
        std::string out;
        vesk::json_dumps(mixed(), options, out);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(bytes) * st.iterations());
}

void BM_DumpsPythonDefault(benchmark::State& st) { run_writer(st, vesk::kJsonPythonDefault); }
void BM_DumpsCompact(benchmark::State& st) { run_writer(st, vesk::kJsonCompact); }
void BM_DumpsUnicode(benchmark::State& st) { run_writer(st, vesk::kJsonPythonDefaultUnicode); }

void BM_DumpsIndent(benchmark::State& st) {
    std::size_t bytes = 0;
    for (auto _ : st) {
        std::string out;
        vesk::json_dumps_indent(mixed(), 0, out);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(bytes) * st.iterations());
}

void BM_PyRepr(benchmark::State& st) {
    std::size_t bytes = 0;
    for (auto _ : st) {
        const std::string out = vesk::py_repr(mixed());
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(bytes) * st.iterations());
}

void BM_ParseMixed(benchmark::State& st) {
    const std::string text = vesk::json_dumps(mixed(), vesk::kJsonPythonDefaultUnicode);
    for (auto _ : st) {
        auto v = vesk::parse_json_document(text);
        benchmark::DoNotOptimize(&v);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * st.iterations());
}

void BM_ParseStateFile(benchmark::State& st) {
    const std::string text = state_document_text();
    for (auto _ : st) {
        auto v = vesk::parse_json_document(text);
        benchmark::DoNotOptimize(&v);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * st.iterations());
}

BENCHMARK(BM_DumpsPythonDefault)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpsCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpsUnicode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpsIndent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PyRepr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseMixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseStateFile)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    report_targets();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
