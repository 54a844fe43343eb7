// Files that must never be seen half-written, under a full disk, a file size limit and failing
// writes, flushes and renames: the real program fails with the system's text, every such file
// stays byte for byte what it was, no temporary file is left beside it, and the next run works.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_run.h"
#include "support/faults.h"
#include "support/silent_listener.h"
#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoSpace = "No space left on device (os error 28)";
constexpr std::string_view kTooLarge = "File too large (os error 27)";
constexpr std::string_view kIoError = "Input/output error (os error 5)";

// Where the faults are made and seen.
enum class Method { FullDisk, NoFileSize, FailingCall };

// A command of the program, the folder whose files it writes and what it finds there first.
struct Scenario {
    std::string name;
    std::vector<std::string> args;
    std::string folder;                         // relative to the home
    std::map<std::string, std::string> seed;    // files of the folder before the run
    std::string stdin_text;                     // "" for an empty standard input
    std::map<std::string, std::string> env;     // beside the private home's
    bool reports_failure = true;                // false: a hook, silent whatever happens
    std::vector<std::string> made_afresh = {};  // files each killed run starts without
};

std::string seeded_state() {
    return R"({"devices": [{"id": "d1", "name": "old phone", "kind": "direct", "token_hash": "00", "added": 1, "last_seen": 1}], "pairings": [], "settings": {"public_host": "host.example", "relay_url": "wss://relay.example/r", "relay_token": "token-1"}})";
}

// Whether a file of the folder is whole: JSON that parses, a PEM file through its END line, a
// text file through its line end; lock files are empty by nature.
bool whole(const std::string& name, const std::string& bytes) {
    if (name.ends_with(".lock")) return true;
    if (name.ends_with(".pem")) return bytes.find("-----END ") != std::string::npos && bytes.ends_with("\n");
    if (name.ends_with(".txt")) return bytes.ends_with("\n");
    return !nlohmann::json::parse(bytes, nullptr, false).is_discarded();
}

Scenario scenario(const std::string& name);

class FaultedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        home_ = temp_.path() / "home";
        fs::create_directories(home_ / "bin");
    }

    fs::path folder(const Scenario& s) const { return home_ / s.folder; }

    // The scenario `name`, its folder seeded.
    Scenario prepare(const std::string& name) {
        Scenario s = scenario(name);
        for (auto& arg : s.args) {
            if (arg == "{busy port}") arg = std::to_string(busy_.port());
        }
        if (s.folder == "snapshots") s.env["VESK_STOP_SNAPSHOT_DIR"] = folder(s).string();
        const fs::path dir = folder(s);
        fs::create_directories(dir);
        ::chmod(dir.c_str(), 0700);
        for (const auto& [file, bytes] : s.seed) {
            std::ofstream(dir / file, std::ios::binary) << bytes;
            ::chmod((dir / file).c_str(), 0600);
        }
        return s;
    }

    std::map<std::string, std::string> env(const Scenario& s) const {
        auto env = support::private_home_env(home_);
        for (const auto& [name, value] : s.env) env[name] = value;
        return env;
    }

    // The command line that feeds the scenario's input to the program.
    std::vector<std::string> command(const Scenario& s) const {
        const fs::path input = temp_.path() / "input";
        if (!fs::exists(input)) std::ofstream(input, std::ios::binary) << s.stdin_text;
        std::vector<std::string> line{"-c", "in=$1; shift; exec \"$@\" < \"$in\"", "sh",
                                      input.string(), VESK_BINARY};
        line.insert(line.end(), s.args.begin(), s.args.end());
        return line;
    }

    support::RunOutcome run_plain(const Scenario& s, const std::string& tag) {
        return support::run_to_end("/bin/sh", command(s), env(s), temp_.path(), tag);
    }

    // Runs the scenario under `method` and answers the outcome and the folder afterwards.
    std::pair<support::RunOutcome, std::map<std::string, std::string>> run_faulted(
        const Scenario& s, Method method, const support::ShimFault& fault, const std::string& tag) {
        if (method == Method::FullDisk) {
            const fs::path after = temp_.path() / ("after-" + tag);
            auto outcome = support::run_on_full_disk("/bin/sh", command(s), env(s), folder(s), after,
                                                     temp_.path(), tag);
            EXPECT_NE(outcome.status, 97) << "the full disk could not be made: " << outcome.err;
            return {outcome, support::folder_files(after)};
        }
        if (method == Method::NoFileSize) {
            auto outcome = support::run_with_no_file_size("/bin/sh", command(s), env(s),
                                                          temp_.path(), tag);
            return {outcome, support::folder_files(folder(s))};
        }
        const fs::path log = temp_.path() / ("faults-" + tag);
        auto outcome = support::run_to_end("/bin/sh", command(s),
                                           support::with_shim_fault(env(s), fault, log),
                                           temp_.path(), tag);
        fired_ = fs::exists(log) ? support::read_file(log) : "";
        return {outcome, support::folder_files(folder(s))};
    }

    // Checks one faulted run that must fail: a failure that names `os_text` (a hook stays
    // silent), the folder as it was before.
    static void expect_failed_cleanly(const Scenario& s, const support::RunOutcome& outcome,
                                      const std::map<std::string, std::string>& before,
                                      const std::map<std::string, std::string>& after,
                                      std::string_view os_text) {
        if (s.reports_failure) {
            EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
            EXPECT_NE(outcome.err.find(os_text), std::string::npos) << outcome.err;
            EXPECT_EQ(outcome.err.rfind("vesk: ", 0), 0u) << outcome.err;
        } else {
            EXPECT_EQ(outcome.status, 0) << outcome.err;
            EXPECT_EQ(outcome.out + outcome.err, "");
        }
        EXPECT_EQ(after, before) << "before: " << support::names_of(before)
                                 << "\nafter: " << support::names_of(after);
    }

    // Every file of the folder is whole; temporary files (names that start with a dot) only
    // where `temporaries_allowed` (a killed writer leaves them for the next clean-up).
    static void expect_whole(const std::map<std::string, std::string>& files, bool temporaries_allowed,
                             const std::string& when) {
        for (const auto& [name, bytes] : files) {
            if (name.starts_with(".")) {
                EXPECT_TRUE(temporaries_allowed) << when << ": " << name << " left";
                continue;
            }
            EXPECT_TRUE(whole(name, bytes)) << when << ": " << name << " is not whole: " << bytes;
        }
    }

    support::TempDir temp_{"vesk-faults"};
    fs::path home_;
    support::SilentListener busy_;  // a gateway on its port stops once its certificate is made
    std::string fired_;  // what the shim reported for the last run
};

// The scenarios: every writer of a file that must never be half-written that a short command
// reaches. Lock files are seeded so that a run which only locks leaves the folder as it was.
std::vector<Scenario> scenarios() {
    const std::string config = "cfg/tavro-mobile";
    return {
        // A relay pairing stores the device in state.json, then the pairing text beside it.
        {"relay_pair", {"pair"}, config,
         {{"state.json", seeded_state()}, {"state.json.lock", ""},
          {"pair-fallback.txt", "vesk://old pairing\n"}},
         "", {}, true},
        {"devices_rename", {"devices", "--rename", "d1", "--name", "new phone"}, config,
         {{"state.json", seeded_state()}, {"state.json.lock", ""}}, "", {}, true},
        // The gateway makes its own certificate pair, then fails to listen on the busy port.
        {"serve_certificate", {"serve", "--host", "127.0.0.1", "--bind", "127.0.0.1", "--port", "{busy port}"},
         config, {{"state.json", seeded_state()}, {"state.json.lock", ""}, {"key.pem.lock", ""}},
         "", {}, true, {"cert.pem", "key.pem"}},
        // The Stop hook records the session and the pane, each with older generations.
        {"stop_snapshot", {"stop-snapshot"}, "snapshots",
         {{"p-p1.json", R"({"old": 0})"},
          {"p-p1.json.prev", R"({"old": 1})"},
          {"p-p1.json.prev2", R"({"old": 2})"},
          {"p-p1.json.prev3", R"({"old": 3})"}},
         R"({"session_id": "s1"})", {{"TAVRO_PANE_ID", "p1"}}, false},
    };
}

Scenario scenario(const std::string& name) {
    for (auto& s : scenarios()) {
        if (s.name == name) return s;
    }
    ADD_FAILURE() << "no scenario " << name;
    return {};
}

const std::vector<std::string> kScenarioNames{"relay_pair", "devices_rename", "serve_certificate",
                                               "stop_snapshot"};

class FileFaults : public FaultedFiles, public ::testing::WithParamInterface<std::string> {};

TEST_P(FileFaults, FullDiskFailsWithTheSystemTextAndLeavesEveryFileAsItWas) {
    if (!support::full_disk_available()) GTEST_SKIP() << "no private mount namespace (needs root)";
    const Scenario s = prepare(GetParam());
    const auto before = support::folder_files(folder(s));
    auto [outcome, after] = run_faulted(s, Method::FullDisk, {}, "full");
    expect_failed_cleanly(s, outcome, before, after, kNoSpace);

    // The next run, with room again, works.
    const auto next = run_plain(s, "next");
    expect_whole(support::folder_files(folder(s)), false, "after the next run");
    if (s.name != "serve_certificate") {
        EXPECT_EQ(next.status, 0) << next.err;
    }
}

TEST_P(FileFaults, FileSizeLimitFailsTheSameWay) {
    const Scenario s = prepare(GetParam());
    const auto before = support::folder_files(folder(s));
    auto [outcome, after] = run_faulted(s, Method::NoFileSize, {}, "fsize");
    expect_failed_cleanly(s, outcome, before, after, kTooLarge);
}

// Each write, flush and rename in the folder fails in turn, one per run, until the runs need no
// more of that call: a run that fails names the system's text and leaves the folder as it was;
// one that goes on past the fault (a step the command can do without) leaves every file whole.
TEST_P(FileFaults, EachFailingCallInTurn) {
    constexpr int kMostCalls = 24;
    const Scenario first = prepare(GetParam());
    const auto before = support::folder_files(folder(first));
    for (const std::string call : {"write", "fsync", "rename"}) {
        for (int nth = 1; nth <= kMostCalls; ++nth) {
            const std::string when = call + " #" + std::to_string(nth);
            const Scenario s = prepare(GetParam());  // the folder as it was before
            for (const auto& file : support::folder_files(folder(s))) {
                if (!before.count(file.first)) fs::remove(folder(s) / file.first);
            }
            const support::ShimFault fault{call, folder(s).string() + "/", nth, 5};
            auto [outcome, after] = run_faulted(s, Method::FailingCall, fault, call + std::to_string(nth));
            if (fired_.empty()) break;  // no such call: the run went through untouched
            SCOPED_TRACE(when + ": " + fired_);
            if (s.reports_failure && outcome.err.find(kIoError) != std::string::npos) {
                expect_failed_cleanly(s, outcome, before, after, kIoError);
                continue;
            }
            // Past the fault: a hook stays silent, a command ends as it would without it (the
            // gateway on the busy port).
            expect_whole(after, false, when);
            if (s.name == "serve_certificate") {
                EXPECT_NE(outcome.err.find("(os error 98)"), std::string::npos) << outcome.err;
            } else {
                EXPECT_EQ(outcome.status, 0) << outcome.err;
            }
            if (!s.reports_failure) {
                EXPECT_EQ(outcome.out + outcome.err, "");
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, FileFaults, ::testing::ValuesIn(kScenarioNames));

// The program killed at a random moment of the command, again and again: each file is the old
// or the new one, whole, and the next run works.
TEST_P(FileFaults, KilledAtRandomMoments) {
    constexpr int kKills = 50;
    const Scenario s = prepare(GetParam());
    // One whole run shows how long the command takes here; the kills fall within that time.
    const auto started = std::chrono::steady_clock::now();
    (void)run_plain(s, "timing");
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<std::int64_t> moment(0, std::max<std::int64_t>(took.count(), 1000));
    for (int kill = 0; kill < kKills; ++kill) {
        for (const auto& name : s.made_afresh) fs::remove(folder(s) / name);
        support::ChildRun child("/bin/sh", command(s), env(s), temp_.path(), "kill");
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        child.signal(SIGKILL);
        (void)child.wait_exit();
        expect_whole(support::folder_files(folder(s)), true, "kill " + std::to_string(kill));
    }
    const auto next = run_plain(s, "next");
    if (s.name == "serve_certificate") {
        EXPECT_NE(next.out.find("using self-signed certificate for 127.0.0.1\n"), std::string::npos)
            << next.out << next.err;
    } else {
        EXPECT_EQ(next.status, 0) << next.err;
    }
    expect_whole(support::folder_files(folder(s)), true, "after the next run");
}

}  // namespace
}  // namespace vesk
