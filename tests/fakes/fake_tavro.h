// Test-side handle on the fake tavro (tests/fakes/tavro): a private folder with its scenario
// file and call log, the environment variables that point the fake at them, and readers of
// the log. See fake_tavro.md for the scenario format.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::testing {

class FakeTavro {
public:
    // Makes the folder and points FAKE_TAVRO_SCENARIO and FAKE_TAVRO_LOG (in this process's
    // environment, so children inherit them) at files in it. The scenario starts empty: every
    // command gets the fake's built-in answer.
    FakeTavro() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vesk-fake-tavro-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        script(nlohmann::ordered_json::object());
        ::setenv("FAKE_TAVRO_SCENARIO", scenario_path().c_str(), 1);
        ::setenv("FAKE_TAVRO_LOG", log_path().c_str(), 1);
    }
    ~FakeTavro() {
        ::unsetenv("FAKE_TAVRO_SCENARIO");
        ::unsetenv("FAKE_TAVRO_LOG");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    FakeTavro(const FakeTavro&) = delete;
    FakeTavro& operator=(const FakeTavro&) = delete;

    // The fake's executable.
    static std::string program() { return std::string(VESK_FAKES_DIR) + "/tavro"; }
    const std::filesystem::path& dir() const { return dir_; }
    std::string scenario_path() const { return (dir_ / "scenario.json").string(); }
    std::string log_path() const { return (dir_ / "calls.jsonl").string(); }

    // Replaces the scripted commands ({"<leading words>": answer or [answers...]}), and resets
    // the counters of answer sequences.
    void script(const nlohmann::ordered_json& commands, nlohmann::ordered_json extra = {}) {
        nlohmann::ordered_json scenario = extra.is_object() ? extra : nlohmann::ordered_json::object();
        scenario["commands"] = commands;
        const std::string tmp = scenario_path() + ".tmp";
        std::ofstream(tmp) << scenario.dump();
        std::filesystem::rename(tmp, scenario_path());
        std::error_code ignored;
        std::filesystem::remove(scenario_path() + ".calls", ignored);
    }

    // Every call so far, as its argument list, in call order.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(log_path());
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
        }
        return out;
    }
    void clear_calls() const {
        std::error_code ignored;
        std::filesystem::remove(log_path(), ignored);
    }

private:
    std::filesystem::path dir_;
};

}  // namespace vesk::testing
