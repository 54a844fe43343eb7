// Test-side handles on the fake core daemon (tests/fakes/tavro-core) and the fake desktop app
// (tests/fakes/tavro-app): a private folder with the scenario and the log of each, the
// environment variables that point the fakes (and the gateway's program lookups) at them, and
// readers of the logs. See fake_core.md for the scenario formats.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::testing {

// A private folder that sets `scenario_env` and `log_env` to files in it while it lives.
class FakeProgramFolder {
public:
    FakeProgramFolder(const char* prefix, const char* scenario_env, const char* log_env)
        : scenario_env_(scenario_env), log_env_(log_env) {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        ::setenv(scenario_env_, scenario_path().c_str(), 1);
        ::setenv(log_env_, log_path().c_str(), 1);
    }
    ~FakeProgramFolder() {
        ::unsetenv(scenario_env_);
        ::unsetenv(log_env_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    FakeProgramFolder(const FakeProgramFolder&) = delete;
    FakeProgramFolder& operator=(const FakeProgramFolder&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::string scenario_path() const { return (dir_ / "scenario.json").string(); }
    std::string log_path() const { return (dir_ / "log.jsonl").string(); }

    // Replaces the scenario and forgets how many daemons it has started.
    void script(const nlohmann::ordered_json& scenario) const {
        const std::string tmp = scenario_path() + ".tmp";
        std::ofstream(tmp) << scenario.dump();
        std::filesystem::rename(tmp, scenario_path());
        std::error_code ignored;
        std::filesystem::remove(scenario_path() + ".starts", ignored);
    }
    // Every log line so far, parsed.
    std::vector<nlohmann::ordered_json> entries() const {
        std::vector<nlohmann::ordered_json> out;
        std::ifstream in(log_path());
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line));
        }
        return out;
    }
    void clear_log() const {
        std::error_code ignored;
        std::filesystem::remove(log_path(), ignored);
    }

private:
    const char* scenario_env_;
    const char* log_env_;
    std::filesystem::path dir_;
};

// The fake core daemon. Scenario: {"daemons": [{"methods": {...}, "hold_output": s}, ...]}
// (or one daemon object); log entries {"pid", "argv", "env"} and {"pid", "line"}.
class FakeCore : public FakeProgramFolder {
public:
    FakeCore() : FakeProgramFolder("vesk-fake-core", "FAKE_CORE_SCENARIO", "FAKE_CORE_LOG") {}
    static std::string program() { return std::string(VESK_FAKES_DIR) + "/tavro-core"; }

    // The request lines read, in order, each as the daemon read it (with its line feed).
    std::vector<std::string> request_lines() const {
        std::vector<std::string> lines;
        for (const auto& entry : entries()) {
            if (entry.contains("line")) lines.push_back(entry["line"].get<std::string>());
        }
        return lines;
    }
    // The methods of the requests read, in order.
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const std::string& line : request_lines()) {
            out.push_back(nlohmann::json::parse(line)["method"].get<std::string>());
        }
        return out;
    }
    // The pids of the daemons started, in order.
    std::vector<int> daemon_pids() const {
        std::vector<int> pids;
        for (const auto& entry : entries()) {
            if (entry.contains("argv")) pids.push_back(entry["pid"].get<int>());
        }
        return pids;
    }
};

// The fake desktop app, found through VESK_TAVRO_APP_PATH while this lives. Scenario:
// {"<leading words>": {"json", "stdout", "stdout_hex", "stderr", "exit", "delay", "pid_file"}};
// the log holds each call's argument list.
class FakeApp : public FakeProgramFolder {
public:
    FakeApp() : FakeProgramFolder("vesk-fake-app", "FAKE_APP_SCENARIO", "FAKE_APP_LOG") {
        ::setenv("VESK_TAVRO_APP_PATH", program().c_str(), 1);
    }
    ~FakeApp() { ::unsetenv("VESK_TAVRO_APP_PATH"); }
    static std::string program() { return std::string(VESK_FAKES_DIR) + "/tavro-app"; }

    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& entry : entries()) out.push_back(entry.get<std::vector<std::string>>());
        return out;
    }
};

}  // namespace vesk::testing
