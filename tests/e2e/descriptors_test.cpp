// What the programs a phone starts inherit from a real `vesk serve` and `vesk relay run`: a
// shell of each road (the direct /ws, the relay's "open", a relay stream) while the process
// also holds other devices' relay links, a push in flight, keep-alive API connections and a
// core daemon lists only its terminal; every descriptor above standard error of the running
// gateway and bridge is close-on-exec; a tavro child and a git child hold only their pipes;
// and a revoked device's relay connection ends at the relay at once, without a Close frame,
// while another device's shell is open.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_core.h"
#include "fakes/fake_tavro.h"
#include "support/child_run.h"
#include "support/fd_listing.h"
#include "support/git_repo.h"
#include "support/proc.h"
#include "support/push_gateway.h"
#include "support/relay_fakes.h"
#include "support/relay_run_fixture.h"
#include "support/serve_process.h"
#include "support/strings.h"
#include "support/ws_peer.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using support::eventually;

constexpr const char* kToken = "e2e-descriptors-token";
constexpr int kRelayDevices = 4;  // one phone's shell, the others' links open beside it

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += "\n  " + item;
    return out;
}

void write_program(const fs::path& path, const std::string& text) {
    support::write_file(path, text);
    ::chmod(path.c_str(), 0755);
}

// A stand-in for `real` that records the descriptors it was started with ({"program": real,
// "fds": {descriptor: target}} in `records`/<pid>.json), then becomes `real` with the same
// arguments.
void write_recording_program(const fs::path& path, const fs::path& records, const std::string& real) {
    write_program(path, "#!/usr/bin/python3 -S\n"
                        "import json, os, sys\n"
                        "held = {}\n"
                        "for name in os.listdir('/proc/self/fd'):\n"
                        "    try:\n"
                        "        held[name] = os.readlink('/proc/self/fd/' + name)\n"
                        "    except OSError:\n"
                        "        pass  # the listing's own descriptor, closed by now\n"
                        "path = '" + records.string() + "/%d.json' % os.getpid()\n"
                        "with open(path + '.tmp', 'w') as f:\n"
                        "    json.dump({'program': '" + real + "', 'fds': held}, f)\n"
                        "os.replace(path + '.tmp', path)\n"
                        "os.execv('" + real + "', ['" + real + "'] + sys.argv[1:])\n");
}

// The records of write_recording_program, one per start.
std::vector<json> recorded_starts(const fs::path& records) {
    std::vector<json> out;
    for (const auto& entry : fs::directory_iterator(records)) {
        if (entry.path().extension() == ".json") out.push_back(json::parse(support::read_file(entry.path())));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// relay run

class RelayDescriptors : public support::RelayRunFixture {
protected:
    RelayDescriptors() : RelayRunFixture("vesk-relay-fds", kToken) {}
    void SetUp() override {
        RelayRunFixture::SetUp();
        if (HasFatalFailure()) return;
        env_["SHELL"] = "/bin/sh";
        // The core daemon's terminal road runs this in a pseudo terminal: it lists what it got.
        core_ = (root_ / "tavro-core").string();
        write_program(core_, "#!/bin/sh\n" + support::fd_listing_commands() + "\nexec cat\n");
        env_["VESK_CORE_PATH"] = core_;
    }

    // The relay configured, kRelayDevices phones paired, `relay run` started and every phone's
    // channel confirmed.
    void serve() {
        ASSERT_NO_FATAL_FAILURE(configure_relay(relay_->url()));
        for (int i = 0; i < kRelayDevices; ++i) devices_.push_back(pair_phone("phone" + std::to_string(i)));
        bridge_ = std::make_unique<support::ChildRun>(vesk_, std::vector<std::string>{"relay", "run"}, env_,
                                                      root_ / "scratch", "run");
        for (int i = 0; i < kRelayDevices; ++i) {
            phones_.push_back(std::make_unique<support::FakePhone>(
                root_ / "scratch", support::FakePhone::from_state(state_path(), devices_[i]),
                "phone" + std::to_string(i)));
            ASSERT_NO_FATAL_FAILURE(confirm_channel(*phones_.back()));
        }
    }
    support::FakePhone& phone() { return *phones_.front(); }
    void control(const json& message) { ASSERT_TRUE(phone().ok({{"do", "control"}, {"msg", message}})); }
    void type(const std::string& text) {
        ASSERT_TRUE(phone().ok({{"do", "send"}, {"kind", 2}, {"hex", support::hex(text)}}));
    }
    std::string output(int sid) {
        const std::string digits = phone().call({{"do", "data"}, {"sid", sid}}).value("hex", "");
        std::string out;
        for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
            out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
        }
        return out;
    }
    // The main terminal's shell, open and answering.
    void open_shell() {
        control({{"t", "open"}, {"cols", 200}, {"rows", 50}});
        const json opened = phone().call({{"do", "plains"}, {"from", 0}, {"until_t", "opened"}, {"timeout", 20}});
        ASSERT_TRUE(opened.value("reached", false)) << opened.dump();
        type("echo sh''ell-up\r");
        ASSERT_TRUE(eventually([&] { return output(0).find("shell-up\r\n") != std::string::npos; }, 20s))
            << output(0);
    }
    // What the terminal of stream `sid` listed, once the listing has come.
    std::map<int, std::string> listing(int sid) {
        std::optional<std::map<int, std::string>> listed;
        EXPECT_TRUE(eventually([&] { return (listed = support::listed_descriptors(output(sid))).has_value(); }, 20s))
            << output(sid);
        return listed.value_or(std::map<int, std::string>{});
    }
    void stop() {
        bridge_->signal(SIGINT);
        EXPECT_EQ(bridge_->wait_exit(20s), std::optional<int>(0)) << bridge_->err();
    }

    std::string core_;
    std::vector<std::string> devices_;
    std::unique_ptr<support::ChildRun> bridge_;
    std::vector<std::unique_ptr<support::FakePhone>> phones_;
};

TEST_F(RelayDescriptors, ShellsOfTheOpenAndOfAStreamHoldOnlyTheirTerminal) {
    serve();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(open_shell());
    type(support::fd_listing_commands() + "\r");
    const auto shell = support::foreign_descriptors(listing(0), "");
    std::printf("the relay shell holds %zu descriptors besides its terminal, %zu of them sockets\n", shell.size(),
                support::socket_count(shell));
    EXPECT_TRUE(shell.empty()) << "the shell of the relay's open holds" << joined(shell);

    control({{"t", "sattach"}, {"sid", 1}, {"terminal", "host/t1"}, {"kind", "core"}, {"cols", 200}, {"rows", 50}});
    const auto stream = support::foreign_descriptors(listing(1), core_);
    EXPECT_TRUE(stream.empty()) << "the terminal of a relay stream holds" << joined(stream);

    std::map<int, std::string> inheritable = support::inheritable_descriptors(bridge_->pid());
    std::vector<std::string> named;
    for (const auto& [fd, target] : inheritable) named.push_back(std::to_string(fd) + " -> " + target);
    EXPECT_TRUE(inheritable.empty()) << "relay run holds without close-on-exec" << joined(named);
    stop();
}

// The revoked device's bridge ends while the shell of another device runs: the relay sees that
// device's connection end at once, and no Close frame came before the end.
TEST_F(RelayDescriptors, ARevokedDevicesConnectionEndsAtTheRelayWithoutAClose) {
    serve();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(open_shell());
    const std::string revoked_device = devices_[1];
    const std::string pair = phones_[1]->pair();
    ASSERT_EQ(relay_->conns("host", pair).size(), 1u);

    const support::RunOutcome revoked = vesk({"devices", "--revoke", revoked_device});
    ASSERT_EQ(revoked.status, 0) << revoked.err;
    ASSERT_TRUE(eventually(
        [&] {
            return bridge_->out().find("relay: device " + revoked_device + " was revoked; stopped serving it\n") !=
                   std::string::npos;
        },
        20s))
        << bridge_->out();
    EXPECT_TRUE(eventually([&] { return relay_->conns("host", pair).at(0)["ended"].get<bool>(); }, 5s))
        << "the relay still sees the revoked device's connection open";
    EXPECT_EQ(relay_->conns("host", pair).at(0)["close_code"], "none");

    // The other devices are still served, the open shell among them.
    type("echo st''ill-here\r");
    EXPECT_TRUE(eventually([&] { return output(0).find("still-here\r\n") != std::string::npos; }, 20s));
    EXPECT_FALSE(relay_->conns("host", phones_[2]->pair()).back()["ended"].get<bool>());
    stop();
}

// ---------------------------------------------------------------------------------------------
// serve

class ServeDescriptors : public support::PushGatewayTest {
protected:
    ServeDescriptors() : PushGatewayTest("vesk-e2e-fds") {}
};

TEST_F(ServeDescriptors, AShellAndTheChildrenOfTheGatewayHoldOnlyTheirOwn) {
    const fs::path dir = temp_.path();
    // tavro and git record what they were started with, then run as they would.
    testing::FakeTavro tavro;
    const fs::path records = dir / "records";
    fs::create_directories(records);
    fs::create_directories(dir / "wrapped");
    write_recording_program(dir / "wrapped" / "tavro", records, testing::FakeTavro::program());
    write_recording_program(home() / "bin" / "git", records, "/usr/bin/git");
    const std::string work = fs::canonical(dir).string() + "/work";
    fs::create_directories(work + "/proj");
    support::git_init(work + "/proj");
    support::write_file(work + "/proj/a.txt", "1");
    support::git_commit_all(work + "/proj");
    const nlohmann::ordered_json panes = {{{"pane_id", "p1"}, {"cwd", work + "/proj"}}};
    tavro.script({{"api snapshot", {{"json", {{"result", {{"snapshot", {{"panes", panes}, {"focused_pane_id", "p1"}}}}}}}}}});
    testing::FakeCore core;

    ASSERT_NO_FATAL_FAILURE(start(VESK_TESTCA_BINARY, {{"SHELL", "/bin/sh"},
                                                       {"VESK_TAVRO_PATH", (dir / "wrapped" / "tavro").string()},
                                                       {"FAKE_TAVRO_SCENARIO", tavro.scenario_path()},
                                                       {"FAKE_TAVRO_LOG", tavro.log_path()},
                                                       {"VESK_CORE_PATH", testing::FakeCore::program()},
                                                       {"FAKE_CORE_SCENARIO", core.scenario_path()},
                                                       {"FAKE_CORE_LOG", core.log_path()}}));

    // A push the service holds unanswered: its outbound connection stays open meanwhile.
    ASSERT_NO_FATAL_FAILURE(register_push());
    push_->answer_silence();
    auto in_flight = std::async(std::launch::async, [this] { return send("POST /api/push/test"); });
    ASSERT_TRUE(eventually([&] { return push_->requests().size() == 1; }, 20s));
    // The core daemon, started by the core state and left running.
    EXPECT_EQ(send("GET /api/core/state").status, 200);
    // A keep-alive API connection, answered and left open.
    support::RawConnection kept(serve_->port());
    ASSERT_TRUE(kept.send("GET /api/core/state HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
                          "\r\n\r\n"));
    ASSERT_FALSE(kept.read_until_count("\r\n\r\n", 1, 20s).bytes.empty());
    // Files of a pane in a git work tree: a tavro child and a git child.
    const auto listed = send("POST /api/fs/list", {{"pane", "p1"}, {"path", ""}});
    EXPECT_EQ(listed.status, 200) << listed.body;

    support::WsPeer shell = support::WsPeer::connect(serve_->port());
    ASSERT_TRUE(shell.handshake("/ws?session=shell&cols=200&rows=50&token=" + token_).starts_with("HTTP/1.1 101 "));
    ASSERT_TRUE(shell.send_text(json{{"t", "i"}, {"d", support::fd_listing_commands() + "\r"}}.dump()));
    std::string output;
    std::optional<std::map<int, std::string>> fds;
    while (!fds) {
        auto message = shell.read_message();
        ASSERT_TRUE(message) << output;
        output += message->payload;
        fds = support::listed_descriptors(output);
    }
    const auto foreign = support::foreign_descriptors(*fds, "");
    std::printf("the /ws shell holds %zu descriptors besides its terminal, %zu of them sockets\n", foreign.size(),
                support::socket_count(foreign));
    EXPECT_TRUE(foreign.empty()) << "the shell of /ws holds" << joined(foreign);

    const auto inheritable = support::inheritable_descriptors(serve_->child().pid());
    std::vector<std::string> named;
    for (const auto& [fd, target] : inheritable) named.push_back(std::to_string(fd) + " -> " + target);
    EXPECT_TRUE(inheritable.empty()) << "serve holds without close-on-exec" << joined(named);

    std::set<std::string> started;
    for (const json& start : recorded_starts(records)) {
        const std::string program = start["program"];
        started.insert(program);
        for (const auto& [fd, target] : start["fds"].items()) {
            EXPECT_LE(std::stoi(fd), 2) << program << " holds " << fd << " -> " << target.get<std::string>();
        }
    }
    EXPECT_EQ(started, (std::set<std::string>{testing::FakeTavro::program(), "/usr/bin/git"}));
    EXPECT_EQ(in_flight.get().status, 200);
}

}  // namespace
}  // namespace vesk
