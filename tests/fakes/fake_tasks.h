// Test-side handle on the fake Task Scheduler (tests/fakes/schtasks and tests/fakes/powershell,
// see fake_tasks.md): a private store folder, the environment that points both fakes at it,
// the scripted answers, and readers of the tasks and the call log. Every instance the fake
// started is killed, by its pid, when the handle goes.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::testing {

class FakeTaskScheduler {
public:
    // Makes the store and sets VESK_FAKE_TASK_STORE in this process's environment, so the
    // fakes that this process or its children start use it.
    FakeTaskScheduler() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vesk-fake-tasks-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        std::filesystem::create_directories(dir_ / "tasks");
        ::setenv("VESK_FAKE_TASK_STORE", dir_.c_str(), 1);
    }
    ~FakeTaskScheduler() {
        kill_instances();
        ::unsetenv("VESK_FAKE_TASK_STORE");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    FakeTaskScheduler(const FakeTaskScheduler&) = delete;
    FakeTaskScheduler& operator=(const FakeTaskScheduler&) = delete;

    static std::filesystem::path fakes_dir() { return VESK_FAKES_DIR; }
    const std::filesystem::path& dir() const { return dir_; }

    // Copies both fakes into `bin` (a folder that comes first on PATH).
    static void install(const std::filesystem::path& bin) {
        std::filesystem::create_directories(bin);
        for (const char* name : {"schtasks", "powershell"}) {
            std::filesystem::create_symlink(fakes_dir() / name, bin / name);
        }
    }

    // The control file: {"answers": {"schtasks /Run": {"code": 1, "stderr": "…"}, "powershell
    // process": {"skip": 1, "code": 1}, "schtasks /End": {"hang": true}}, "owner": "O:BA",
    // "elevated": false, "bom": true}. Resets the answer counters.
    void control(std::string_view json_text) const {
        write(dir_ / "control.json", nlohmann::json::parse(json_text).dump());
        std::error_code ignored;
        std::filesystem::remove(dir_ / "counts.json", ignored);
    }

    // The stored state of a task (see fake_tasks.md), or none.
    std::optional<nlohmann::json> task(const std::string& name) const {
        const auto path = dir_ / "tasks" / (name + ".json");
        if (!std::filesystem::exists(path)) return std::nullopt;
        return nlohmann::json::parse(read(path));
    }
    // The bytes /Create was given for a task.
    std::string task_xml(const std::string& name) const { return read(dir_ / "tasks" / (name + ".xml")); }

    // Every call so far: {"tool": "schtasks"|"powershell", "args": [...], "pid": n}.
    std::vector<nlohmann::json> calls() const { return json_lines(dir_ / "calls.jsonl"); }
    // The schtasks verbs of the calls, in order ("/Create", "/Run", ...).
    std::vector<std::string> schtasks_verbs() const {
        std::vector<std::string> verbs;
        for (const auto& call : calls()) {
            if (call["tool"] == "schtasks") verbs.push_back(call["args"][0].get<std::string>());
        }
        return verbs;
    }
    // Every start of the task program: {"pid": n, "args": [...]}.
    std::vector<nlohmann::json> program_runs() const { return json_lines(dir_ / "program.jsonl"); }

    // Kills every program the fake started.
    void kill_instances() const {
        for (const auto& run : program_runs()) ::kill(run["pid"].get<int>(), SIGKILL);
    }

private:
    static void write(const std::filesystem::path& path, const std::string& text) {
        const auto tmp = path.string() + ".tmp";
        std::ofstream(tmp, std::ios::binary) << text;
        std::filesystem::rename(tmp, path);
    }
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::vector<nlohmann::json> json_lines(const std::filesystem::path& path) {
        std::vector<nlohmann::json> out;
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        }
        return out;
    }

    std::filesystem::path dir_;
};

}  // namespace vesk::testing
