#include "pairing/hostdiscovery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/json.h"
#include "platform/process.h"
#include "runtime/childcmd.h"
#include "runtime/runtime.h"
#include "state/paths.h"
#include "support/proc.h"
#include "support/runtime.h"
#include "support/strings.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Interpreter of the fakes; also named in their first lines.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kProbeVariable = "VESK_DISCOVERY_PROBE";
const std::string kFakes = VESK_FAKES_DIR;

using support::eventually;
using support::read_file;
using support::write_file;

bool process_alive(int pid) {
    // A zombie still has its /proc entry; look at its state letter.
    const auto state = support::process_state(pid);
    return state && *state != 'Z';
}

// The request heads a fake metadata service logged, in arrival order.
std::vector<std::string> logged_heads(const fs::path& log) {
    std::vector<std::string> heads;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        auto doc = parse_json(line);
        if (doc) heads.push_back((*doc)["head"].get<std::string>());
    }
    return heads;
}
std::vector<std::string> logged_paths(const fs::path& log) {
    std::vector<std::string> paths;
    for (const auto& head : logged_heads(log)) {
        auto first = head.find(' ');
        paths.push_back(head.substr(first + 1, head.find(' ', first + 1) - first - 1));
    }
    return paths;
}

class TempDirTest : public support::TempDirRuntimeTest {
protected:
    TempDirTest() : TempDirRuntimeTest("vesk-hostdiscovery") {}
};

// ---------------------------------------------------------------------------------------------
// Reply parsing

struct ReplyCase {
    const char* name;
    std::string reply;
    std::optional<std::uint16_t> status;  // none: the parse fails
    std::string body_or_error;             // the body, or the root message of the failure
};

TEST(HttpReplyParse, Table) {
    const std::string h200 = "HTTP/1.1 200 OK\r\n";
    const std::vector<ReplyCase> cases = {
        {"length cuts a longer body", h200 + "Content-Length: 3\r\n\r\nabcdef", 200, "abc"},
        {"length past the body keeps it", h200 + "Content-Length: 10\r\n\r\nabcdef", 200, "abcdef"},
        {"no length: whole body", h200 + "Server: x\r\n\r\nabcdef", 200, "abcdef"},
        {"last length wins", h200 + "Content-Length: 2\r\nContent-Length: 4\r\n\r\nabcdef", 200, "abcd"},
        {"unreadable length clears it", h200 + "Content-Length: 2\r\nContent-Length: x\r\n\r\nabcdef", 200, "abcdef"},
        {"negative length clears it", h200 + "Content-Length: -2\r\n\r\nabcdef", 200, "abcdef"},
        {"plus-signed length", h200 + "Content-Length: +3\r\n\r\nabcdef", 200, "abc"},
        {"header name trimmed, any case", h200 + " Content-LENGTH :  3 \r\n\r\nabcdef", 200, "abc"},
        {"piece without colon ignored", h200 + "garbage\r\nContent-Length: 1\r\n\r\nabcdef", 200, "a"},
        {"chunks with extension", h200 + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", 200, "hello world"},
        {"chunked in upper case", h200 + "Transfer-Encoding: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "abc"},
        {"a list of encodings is not chunked", h200 + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "3\r\nabc\r\n0\r\n\r\n"},
        {"chunked wins over length", h200 + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "abc"},
        {"chunk larger than the rest", h200 + "Transfer-Encoding: chunked\r\n\r\n10\r\nabc", 200, "abc"},
        {"chunk without its line end", h200 + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc", 200, "abc"},
        {"hex chunk size, either case", h200 + "Transfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n", 200, "0123456789abcdefghijk"},
        {"trailers ignored", h200 + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: 1\r\n\r\n", 200, "ok"},
        {"no size line end stops", h200 + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n5", 200, "ok"},
        {"chunk size not hex", h200 + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", std::nullopt, "bad chunk size"},
        {"chunk size line not UTF-8", h200 + "Transfer-Encoding: chunked\r\n\r\n3;\xff\r\nabc\r\n", std::nullopt, "invalid UTF-8 in a chunk-size line"},
        {"status with white space runs", "HTTP/1.1 \t 404   Not Found\r\n\r\n", 404, ""},
        {"plus-signed status", "HTTP/1.1 +201 Created\r\n\r\n", 201, ""},
        {"status line of one field", "HTTP/1.1\r\n\r\n", std::nullopt, "bad HTTP status line"},
        {"status not a number", "HTTP/1.1 OK\r\n\r\n", std::nullopt, "bad HTTP status line"},
        {"status past 16 bits", "HTTP/1.1 65536 X\r\n\r\n", std::nullopt, "bad HTTP status line"},
        {"negative status", "HTTP/1.1 -200 X\r\n\r\n", std::nullopt, "bad HTTP status line"},
        {"empty head", "\r\n\r\nbody", std::nullopt, "bad HTTP status line"},
        {"no blank line", h200 + "Content-Length: 0\r\n", std::nullopt, "incomplete HTTP response"},
        {"nothing at all", "", std::nullopt, "incomplete HTTP response"},
        {"head not UTF-8", "HTTP/1.1 200 \xff\r\n\r\n", std::nullopt, "invalid UTF-8 in the HTTP response head"},
        {"body bytes kept as they are", h200 + "\r\n" + std::string("\xff\x00\x01\x00", 4), 200, std::string("\xff\x00\x01\x00", 4)},
    };
    for (const auto& c : cases) {
        auto reply = parse_http_reply(c.reply);
        if (c.status) {
            ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error().text();
            EXPECT_EQ(reply->status, *c.status) << c.name;
            EXPECT_EQ(reply->body, c.body_or_error) << c.name;
        } else {
            ASSERT_FALSE(reply.ok()) << c.name;
            EXPECT_EQ(reply.error().root_message(), c.body_or_error) << c.name;
        }
    }
}

TEST(HttpReplyParse, RequestText) {
    EXPECT_EQ(metadata_request_text("169.254.169.254", "PUT", "/latest/api/token",
                                    {{"X-aws-ec2-metadata-token-ttl-seconds", "60"}}),
              "PUT /latest/api/token HTTP/1.1\r\nHost: 169.254.169.254\r\nConnection: close\r\n"
              "Content-Length: 0\r\nX-aws-ec2-metadata-token-ttl-seconds: 60\r\n\r\n");
    EXPECT_EQ(metadata_request_text("h", "GET", "/p", {{"A", "1"}, {"B", "2"}}),
              "GET /p HTTP/1.1\r\nHost: h\r\nConnection: close\r\nA: 1\r\nB: 2\r\n\r\n");
    // Only exactly "GET" goes without a length.
    EXPECT_NE(metadata_request_text("h", "get", "/p", {}).find("Content-Length: 0\r\n"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The metadata client against the fake service on loopback

// The fake metadata service, listening on 127.0.0.1 at a port of its choice; killed when
// dropped.
class FakeMetadata {
public:
    static std::unique_ptr<FakeMetadata> start(const std::string& mode, const fs::path& log) {
        platform::ChildOptions o;
        o.program = kPython;
        o.args = {kFakes + "/fake_metadata.py", "--listen", "127.0.0.1:0", "--mode", mode,
                  "--log", log.string()};
        o.stderr_mode = platform::Stdio::Inherit;
        auto child = platform::ChildProcess::spawn(o);
        if (!child) return nullptr;
        auto fake = std::unique_ptr<FakeMetadata>(new FakeMetadata(child.release_value()));
        platform::Fd out = fake->child_.take_stdout();
        std::string line;
        char c;
        while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
        if (line.empty()) return nullptr;
        fake->port_ = std::stoi(line);
        return fake;
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    explicit FakeMetadata(platform::ChildProcess child) : child_(std::move(child)) {}
    platform::ChildProcess child_;
    int port_ = 0;
};

class MetadataTest : public TempDirTest {
protected:
    std::unique_ptr<FakeMetadata> serve(const std::string& mode) {
        auto fake = FakeMetadata::start(mode, log());
        EXPECT_NE(fake, nullptr);
        return fake;
    }
    fs::path log() const { return dir_ / "requests.log"; }
};

struct MetadataCase {
    const char* mode;
    std::optional<std::string> host;
    std::vector<std::string> paths;  // the requests the service saw
};

TEST_F(MetadataTest, SourceAnswersAndFailures) {
    const std::string token = "/latest/api/token";
    const std::string hostname = "/latest/meta-data/public-hostname";
    const std::string ipv4 = "/latest/meta-data/public-ipv4";
    const std::vector<MetadataCase> cases = {
        {"hostname", "ip-10-0-0-5.ec2.example", {token, hostname}},
        {"ipv4", "203.0.113.7", {token, hostname, ipv4}},
        {"blank-hostname", "203.0.113.7", {token, hostname, ipv4}},
        {"chunked", "ip-10-0-0-5.ec2.example", {token, hostname}},
        {"token-401", std::nullopt, {token}},
        {"token-bad-utf8", std::nullopt, {token}},
        // An error ends the source at once: public-ipv4 is not asked.
        {"hostname-slow", std::nullopt, {token, hostname}},
        {"oversized", std::nullopt, {token, hostname}},
        {"bad-host", std::nullopt, {token, hostname}},
    };
    for (const auto& c : cases) {
        fs::remove(log());
        auto fake = serve(c.mode);
        ASSERT_NE(fake, nullptr);
        auto host = rt_->block_on(metadata_host(fake->addr()));
        EXPECT_EQ(host, c.host) << c.mode;
        EXPECT_EQ(logged_paths(log()), c.paths) << c.mode;
    }
}

TEST_F(MetadataTest, RequestsCarryTheTokenProtocol) {
    auto fake = serve("hostname");
    ASSERT_NE(fake, nullptr);
    ASSERT_TRUE(rt_->block_on(metadata_host(fake->addr())).has_value());
    auto heads = logged_heads(log());
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0],
              "PUT /latest/api/token HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
              "Content-Length: 0\r\nX-aws-ec2-metadata-token-ttl-seconds: 60");
    EXPECT_EQ(heads[1],
              "GET /latest/meta-data/public-hostname HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              "Connection: close\r\nX-aws-ec2-metadata-token: tok-AQAEA_123==");
}

TEST_F(MetadataTest, ReplySizeLimit) {
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    struct SizeCase {
        std::size_t total;
        bool ok;
    };
    for (auto c : {SizeCase{kMetadataReplyLimit, true}, SizeCase{kMetadataReplyLimit + 1, false},
                   SizeCase{4 * kMetadataReplyLimit, false}}) {
        write_file(dir_ / "reply", head + std::string(c.total - head.size(), 'x'));
        auto fake = serve("raw:" + (dir_ / "reply").string());
        ASSERT_NE(fake, nullptr);
        auto reply = rt_->block_on(metadata_http_request(fake->addr(), "GET", "/", {}));
        EXPECT_EQ(reply.ok(), c.ok) << c.total;
        if (reply) {
            EXPECT_EQ(reply->body.size(), c.total - head.size());
        }
    }
}

TEST_F(MetadataTest, TransportFailures) {
    // A reply that never ends runs into the read limit.
    auto hanging = serve("hang");
    ASSERT_NE(hanging, nullptr);
    auto reply = rt_->block_on(metadata_http_request(hanging->addr(), "GET", "/", {}));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().kind(), ErrorKind::TimedOut);

    // A server that closes without a word.
    write_file(dir_ / "empty", "");
    auto mute = serve("raw:" + (dir_ / "empty").string());
    ASSERT_NE(mute, nullptr);
    reply = rt_->block_on(metadata_http_request(mute->addr(), "GET", "/", {}));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().root_message(), "incomplete HTTP response");

    // Nobody listening: the port of a fake that has gone.
    std::string gone_addr = mute->addr();
    mute.reset();
    reply = rt_->block_on(metadata_http_request(gone_addr, "GET", "/", {}));
    EXPECT_FALSE(reply.ok());
    reply = rt_->block_on(metadata_http_request("127.0.0.1", "GET", "/", {}));  // no port
    EXPECT_FALSE(reply.ok());
}

// ---------------------------------------------------------------------------------------------
// The tailscale source with the fake client first on PATH

class TailscaleTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        if (const char* path = std::getenv("PATH")) saved_path_ = path;
        bin_ = dir_ / "bin";
        fs::create_directory(bin_);
        fs::create_symlink(kFakes + "/tailscale", bin_ / "tailscale");
        ::setenv("PATH", bin_.c_str(), 1);
        ::setenv("FAKE_TAILSCALE_LOG", (dir_ / "calls.log").c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        for (const char* name : {"FAKE_TAILSCALE_STATUS", "FAKE_TAILSCALE_EXIT", "FAKE_TAILSCALE_SLEEP",
                                 "FAKE_TAILSCALE_PIDFILE", "FAKE_TAILSCALE_LOG"}) {
            ::unsetenv(name);
        }
        TempDirTest::TearDown();
    }
    std::optional<std::string> ask(const std::string& status_json, int exit_status = 0) {
        ::setenv("FAKE_TAILSCALE_STATUS", status_json.c_str(), 1);
        ::setenv("FAKE_TAILSCALE_EXIT", std::to_string(exit_status).c_str(), 1);
        return rt_->block_on(tailscale_host());
    }
    std::string saved_path_;
    fs::path bin_;
};

struct TailscaleCase {
    const char* name;
    std::string status_json;
    int exit_status;
    std::optional<std::string> host;
};

TEST_F(TailscaleTest, SelfDnsName) {
    const std::vector<TailscaleCase> cases = {
        {"one trailing dot", R"({"Self": {"DNSName": "node.tail1234.ts.net."}})", 0, "node.tail1234.ts.net"},
        {"several trailing dots", R"({"Self": {"DNSName": "node.ts.net..."}})", 0, "node.ts.net"},
        {"no trailing dot", R"({"Version": "1", "Self": {"HostName": "n", "DNSName": "node.ts.net"}})", 0, "node.ts.net"},
        {"other fields not UTF-8", "{\"Self\": {\"HostName\": \"\xff\", \"DNSName\": \"node.ts.net.\"}}", 0, "node.ts.net"},
        {"exit status 1 with a name", R"({"Self": {"DNSName": "node.ts.net."}})", 1, std::nullopt},
        {"dots only", R"({"Self": {"DNSName": "..."}})", 0, std::nullopt},
        {"empty name", R"({"Self": {"DNSName": ""}})", 0, std::nullopt},
        {"empty Self", R"({"Self": {}})", 0, std::nullopt},
        {"null Self", R"({"Self": null})", 0, std::nullopt},
        {"Self not an object", R"({"Self": ["node.ts.net"]})", 0, std::nullopt},
        {"no Self", R"({"Peer": {"x": {"DNSName": "peer.ts.net."}}})", 0, std::nullopt},
        {"name not a string", R"({"Self": {"DNSName": 7}})", 0, std::nullopt},
        {"top level not an object", R"(["node.ts.net"])", 0, std::nullopt},
        {"not JSON", "tailscale is stopped", 0, std::nullopt},
        {"no output", "", 0, std::nullopt},
        {"name that would change the link", R"({"Self": {"DNSName": "evil.example/#x."}})", 0, std::nullopt},
        {"name with a port", R"({"Self": {"DNSName": "node.ts.net:1."}})", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask(c.status_json, c.exit_status), c.host) << c.name;
    }
    // Every call was `status --json`.
    std::ifstream in(dir_ / "calls.log");
    int calls = 0;
    for (std::string line; std::getline(in, line); ++calls) EXPECT_EQ(line, R"(["status", "--json"])");
    EXPECT_EQ(calls, static_cast<int>(cases.size()));
}

TEST_F(TailscaleTest, MissingProgram) {
    fs::remove(bin_ / "tailscale");
    EXPECT_EQ(ask(R"({"Self": {"DNSName": "node.ts.net."}})"), std::nullopt);
    // A directory of that name is not a program.
    fs::create_directory(bin_ / "tailscale");
    EXPECT_EQ(ask(R"({"Self": {"DNSName": "node.ts.net."}})"), std::nullopt);
    EXPECT_FALSE(fs::exists(dir_ / "calls.log"));
}

TEST_F(TailscaleTest, SlowClientIsKilledAtTheLimit) {
    ::setenv("FAKE_TAILSCALE_SLEEP", "60", 1);
    ::setenv("FAKE_TAILSCALE_PIDFILE", (dir_ / "pid").c_str(), 1);
    EXPECT_EQ(ask(R"({"Self": {"DNSName": "node.ts.net."}})"), std::nullopt);
    // On a loaded machine the client may be killed before it could write its id.
    if (!fs::exists(dir_ / "pid")) GTEST_SKIP() << "the client was killed before it started";
    int pid = std::stoi(read_file(dir_ / "pid"));
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
}

// ---------------------------------------------------------------------------------------------
// Whole discovery inside a private network namespace. The test binary runs itself there as
// the probe (see main below); the namespace driver refuses to start it unless the namespace
// is new and holds only lo, so no request can reach a real 169.254.169.254 or 198.51.100.1.

struct NamespaceCase {
    const char* name;
    std::optional<std::string> tailscale_status;  // none: no tailscale on PATH
    int tailscale_exit;
    bool tailscale_slow;
    const char* metadata;  // mode of the fake service, or "none"
    bool lan_route;
    std::string host;
    std::string source;
    bool metadata_asked;
};

// Short names in test listings instead of the bytes of the case.
void PrintTo(const NamespaceCase& c, std::ostream* os) { *os << c.name; }

const char* const kNode = R"({"Self": {"DNSName": "node.tail1234.ts.net."}})";

const NamespaceCase kNamespaceCases[] = {
    {"TailscaleFirst", kNode, 0, false, "hostname", true, "node.tail1234.ts.net", "tailscale", false},
    {"TailscaleMissing", std::nullopt, 0, false, "hostname", true, "ip-10-0-0-5.ec2.example", "ec2-metadata", true},
    {"TailscaleSlow", kNode, 0, true, "ipv4", true, "203.0.113.7", "ec2-metadata", true},
    {"TailscaleFails", kNode, 1, false, "hostname", true, "ip-10-0-0-5.ec2.example", "ec2-metadata", true},
    {"TailscaleInvalid", R"({"Self": {}})", 0, false, "ipv4", true, "203.0.113.7", "ec2-metadata", true},
    {"TailscaleBadHost", R"({"Self": {"DNSName": "a b.ts.net"}})", 0, false, "hostname", true, "ip-10-0-0-5.ec2.example", "ec2-metadata", true},
    {"MetadataAbsent", std::nullopt, 0, false, "none", true, "10.77.0.2", "lan", false},
    {"MetadataConnectHangs", std::nullopt, 0, false, "silent", true, "10.77.0.2", "lan", false},
    {"MetadataSlow", std::nullopt, 0, false, "token-slow", true, "10.77.0.2", "lan", true},
    {"MetadataOversized", std::nullopt, 0, false, "oversized", true, "10.77.0.2", "lan", true},
    {"MetadataBadHost", std::nullopt, 0, false, "bad-host", true, "10.77.0.2", "lan", true},
    {"MetadataRefusesToken", std::nullopt, 0, false, "token-401", true, "10.77.0.2", "lan", true},
    {"NothingAnswers", std::nullopt, 0, false, "none", false, "127.0.0.1", "lan", false},
};

class NamespaceTest : public TempDirTest, public ::testing::WithParamInterface<NamespaceCase> {};

// Arguments of unshare for a new network namespace (inside a new user namespace when not
// root), or none when this machine does not allow one.
std::optional<std::vector<std::string>> unshare_args() {
    std::vector<std::string> args;
    if (::geteuid() != 0) args = {"-U", "-r"};
    args.push_back("-n");
    auto unshare = which("unshare");
    if (!unshare || !fs::exists(kPython)) return std::nullopt;
    auto trial = args;
    trial.push_back("/bin/true");
    auto run = run_command_output(*unshare, trial);
    if (!run || !run->status.success()) return std::nullopt;
    args.insert(args.begin(), *unshare);
    return args;
}

TEST_P(NamespaceTest, DiscoveryOrder) {
    const auto& c = GetParam();
    auto unshare = unshare_args();
    if (!unshare) GTEST_SKIP() << "no private network namespace can be made here";

    struct stat outer {};
    ASSERT_EQ(::stat("/proc/self/ns/net", &outer), 0);
    fs::path bin = dir_ / "bin";
    fs::create_directory(bin);
    if (c.tailscale_status) fs::create_symlink(kFakes + "/tailscale", bin / "tailscale");
    fs::path log = dir_ / "requests.log";
    fs::path out = dir_ / "probe.out";

    std::vector<std::string> args(unshare->begin() + 1, unshare->end());
    args.insert(args.end(), {kPython, kFakes + "/netns_discovery.py", "--outer-netns",
                             std::to_string(outer.st_ino), "--metadata", c.metadata, "--log",
                             log.string()});
    if (c.lan_route) args.push_back("--lan");
    args.insert(args.end(), {"--", fs::read_symlink("/proc/self/exe").string()});

    std::vector<std::pair<std::string, std::string>> env = {
        {"PATH", bin.string()},
        {kProbeVariable, out.string()},
        {"FAKE_TAILSCALE_STATUS", c.tailscale_status.value_or("")},
        {"FAKE_TAILSCALE_EXIT", std::to_string(c.tailscale_exit)},
        {"FAKE_TAILSCALE_SLEEP", c.tailscale_slow ? "60" : "0"},
    };
    auto run = run_command_output(unshare->front(), args, 60s, env);
    ASSERT_TRUE(run.ok()) << run.error().text();
    ASSERT_TRUE(run->status.success()) << run->out << run->err;

    EXPECT_EQ(read_file(out), c.host + "\n" + c.source + "\n");
    EXPECT_EQ(!logged_heads(log).empty(), c.metadata_asked);
}

INSTANTIATE_TEST_SUITE_P(Sources, NamespaceTest, ::testing::ValuesIn(kNamespaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Inside the namespace: one discovery, its answer written to the file the variable names.
int run_probe(const char* out_path) {
    auto built = Runtime::build(RuntimeOptions{2});
    if (!built) return 3;
    auto runtime = built.release_value();
    DetectedHost found = runtime->block_on(detect_host_address());
    runtime.reset();
    std::ofstream out(out_path, std::ios::binary);
    out << found.host << "\n" << found.source << "\n";
    return out ? 0 : 4;
}

}  // namespace
}  // namespace vesk

int main(int argc, char** argv) {
    if (const char* out = std::getenv(vesk::kProbeVariable)) return vesk::run_probe(out);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
