// A running `vesk serve` over TLS, seen by real clients: openssl s_client for the protocol
// versions and ALPN, openssl x509 for the certificate's names, curl for the web client's
// files, headers and refusals, python3's ssl for pipelined requests on one connection, and
// the pairing road with `vesk pair`, the rate limit and the bearer token.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/pairing.h"
#include "support/serve_process.h"
#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::ServeProcess;
using support::read_file;
using support::split_lines;

constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; connect-src 'self'; font-src 'self' data:; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'none'";

struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;
};

// Parses what `curl -i` printed for one answer.
Reply parse_reply(const std::string& text) {
    Reply reply;
    const auto end = text.find("\r\n\r\n");
    if (end == std::string::npos) return reply;
    const auto lines = split_lines(text.substr(0, end));
    if (lines.empty() || lines[0].size() < 12) return reply;
    reply.status = std::stoi(lines[0].substr(9, 3));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string line = lines[i];
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(": ");
        if (colon != std::string::npos) {
            reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
    }
    reply.body = text.substr(end + 4);
    return reply;
}

std::string header(const Reply& reply, std::string_view name) {
    for (const auto& [k, v] : reply.headers) {
        if (k == name) return v;
    }
    return "";
}

class ServeHttps : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        fs::create_directories(home() / "bin");
        serve_ = std::make_unique<ServeProcess>(VESK_BINARY, home());
        ASSERT_TRUE(serve_->wait_listening()) << serve_->child().err();
    }
    void TearDown() override {
        if (!serve_) return;
        serve_->child().signal(SIGINT);
        EXPECT_EQ(serve_->child().wait_exit(), 0);
    }
    const fs::path& home() const { return temp_.path(); }
    fs::path cert() const { return support::config_dir(home()) / "cert.pem"; }
    std::string url(std::string_view path) const {
        return serve_->base_url() + std::string(path);
    }
    support::RunOutcome tool(const std::string& program, const std::vector<std::string>& args) {
        return support::run_to_end(program, args, support::private_home_env(home()), home(),
                                   "tool");
    }
    // One request with curl (certificate checked against the gateway's own), the answer parsed.
    Reply curl(const std::vector<std::string>& extra) {
        std::vector<std::string> args{"-sS", "-i", "--cacert", cert().string(), "--resolve",
                                      "localhost:" + std::to_string(serve_->port()) +
                                          ":127.0.0.1"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = tool("/usr/bin/curl", args);
        EXPECT_EQ(r.status, 0) << r.err;
        return parse_reply(r.out);
    }
    std::string local_url(std::string_view path) const {
        return "https://localhost:" + std::to_string(serve_->port()) + std::string(path);
    }
    // `openssl s_client` with `flags`; its output and status.
    support::RunOutcome s_client(const std::vector<std::string>& flags) {
        std::vector<std::string> args{"s_client", "-connect",
                                      "127.0.0.1:" + std::to_string(serve_->port())};
        args.insert(args.end(), flags.begin(), flags.end());
        return tool("/usr/bin/openssl", args);
    }
    // python3 with the gateway's certificate trusted for the name localhost: sends `bytes` on
    // one TLS connection and prints everything received until the gateway goes quiet.
    std::string python_raw_tls(const std::string& bytes) {
        support::write_file(home() / "request.bin", bytes);
        support::write_file(home() / "raw.py", R"(
import socket, ssl, sys
port, cafile, request = int(sys.argv[1]), sys.argv[2], open(sys.argv[3], 'rb').read()
ctx = ssl.create_default_context(cafile=cafile)
with socket.create_connection(('127.0.0.1', port)) as raw:
    with ctx.wrap_socket(raw, server_hostname='localhost') as tls:
        tls.sendall(request)
        tls.settimeout(3)
        got = b''
        try:
            while True:
                chunk = tls.recv(65536)
                if not chunk:
                    break
                got += chunk
        except (socket.timeout, TimeoutError):
            pass
        sys.stdout.buffer.write(got)
)");
        const auto r = tool("/usr/bin/python3", {(home() / "raw.py").string(),
                                                 std::to_string(serve_->port()), cert().string(),
                                                 (home() / "request.bin").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    support::TempDir temp_{"vesk-https"};
    std::unique_ptr<ServeProcess> serve_;
};

TEST_F(ServeHttps, Tls12And13CompleteOlderVersionsFailAndNoAlpnIsChosen) {
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        const auto r = s_client({version, "-alpn", "h2,http/1.1", "-servername", "localhost"});
        EXPECT_EQ(r.status, 0) << version << r.err;
        EXPECT_NE(r.out.find("No ALPN negotiated"), std::string::npos) << version << r.out;
        const std::string negotiated = version[6] == '2' ? "New, TLSv1.2, " : "New, TLSv1.3, ";
        EXPECT_NE(r.out.find(negotiated), std::string::npos) << r.out;
    }
    const auto old = s_client({"-tls1_1"});
    EXPECT_NE(old.status, 0);
    EXPECT_EQ(old.out.find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST_F(ServeHttps, TheCertificateNamesTheHostLocalhostAndLoopback) {
    const auto r = tool("/usr/bin/openssl",
                        {"x509", "-in", cert().string(), "-noout", "-subject", "-ext",
                         "subjectAltName"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("subject=CN = 127.0.0.1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("IP Address:127.0.0.1, DNS:localhost, IP Address:127.0.0.1"),
              std::string::npos)
        << r.out;
    // The pairing pin (the fingerprint) is what the gateway presents.
    const auto served = s_client({"-servername", "localhost"});
    EXPECT_NE(served.out.find("subject=CN = 127.0.0.1"), std::string::npos) << served.out;
}

TEST_F(ServeHttps, StaticFilesCarryTheirTypesCacheRulesAndSecurityHeadersInOrder) {
    const Reply index = curl({local_url("/")});
    ASSERT_EQ(index.status, 200);
    std::vector<std::string> names;
    for (const auto& [k, v] : index.headers) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "Date", "Content-Type", "Content-Length", "Cache-Control", "Connection",
                         "Content-Security-Policy", "X-Content-Type-Options", "Referrer-Policy",
                         "Strict-Transport-Security"}));
    EXPECT_EQ(header(index, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(index, "Cache-Control"), "no-store");
    EXPECT_EQ(header(index, "Connection"), "keep-alive");
    EXPECT_EQ(header(index, "Content-Security-Policy"), kCsp);
    EXPECT_EQ(header(index, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(index, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(header(index, "Strict-Transport-Security"), "max-age=31536000");
    EXPECT_EQ(header(index, "Content-Length"), std::to_string(index.body.size()));
    const auto index_file = read_file(fs::path(VESK_SOURCE_DIR) / "web" / "index.html");
    EXPECT_EQ(index.body, index_file);

    struct Case {
        std::string path;
        std::string type;
        std::string cache;
    };
    const std::vector<Case> files = {
        {"/p", "text/html; charset=utf-8", "no-store"},
        {"/pair", "text/html; charset=utf-8", "no-store"},
        {"/index.html", "text/html; charset=utf-8", "no-store"},
        {"/sw.js", "text/javascript; charset=utf-8", "no-store"},
        {"/app.js", "text/javascript; charset=utf-8", "public, max-age=3600"},
        {"/icon-180.png", "image/png", "public, max-age=3600"},
        {"/manifest.webmanifest", "application/manifest+json; charset=utf-8",
         "public, max-age=3600"},
        {"/vendor/xterm.js", "text/javascript; charset=utf-8", "public, max-age=3600"},
    };
    for (const auto& c : files) {
        const Reply reply = curl({local_url(c.path)});
        EXPECT_EQ(reply.status, 200) << c.path;
        EXPECT_EQ(header(reply, "Content-Type"), c.type) << c.path;
        EXPECT_EQ(header(reply, "Cache-Control"), c.cache) << c.path;
    }

    // HEAD: the head a GET gets, its length included, and no body.
    const Reply get = curl({local_url("/app.js")});
    const Reply head = curl({"-I", local_url("/app.js")});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(header(head, "Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.body, "");
}

TEST_F(ServeHttps, RefusedStaticRequestsGetTheirStatusAndText) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {{"-X", "POST", local_url("/")}, 405, "method not allowed"},
        {{"-X", "PUT", local_url("/app.js")}, 405, "method not allowed"},
        {{"--path-as-is", local_url("/../etc/passwd")}, 403, "forbidden"},
        {{"--path-as-is", local_url("/vendor/../../x")}, 403, "forbidden"},
        {{local_url("/nope.js")}, 404, "not found"},
        {{local_url("/vendor")}, 404, "not found"},
        {{"--path-as-is", local_url("/vendor/..")}, 404, "not found"},
        {{local_url("/ws")}, 404, "not found"},
    };
    for (const auto& c : cases) {
        const Reply reply = curl(c.args);
        EXPECT_EQ(reply.status, c.status) << c.args.back();
        EXPECT_EQ(reply.body, c.body) << c.args.back();
        EXPECT_EQ(header(reply, "Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(header(reply, "Cache-Control"), "no-store");
    }
}

TEST_F(ServeHttps, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
    const std::string got = python_raw_tls(
        "GET /nope HTTP/1.1\r\nHost: localhost\r\n\r\n"
        "GET /app.js HTTP/1.1\r\nHost: localhost\r\n\r\n"
        "HEAD /sw.js HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const auto first = got.find("HTTP/1.1 404 Not Found\r\n");
    const auto second = got.find("HTTP/1.1 200 OK\r\n");
    const auto third = got.find("HTTP/1.1 200 OK\r\n", second + 1);
    ASSERT_NE(first, std::string::npos) << got;
    ASSERT_NE(second, std::string::npos) << got;
    ASSERT_NE(third, std::string::npos) << got;
    EXPECT_LT(first, second);
    EXPECT_NE(got.find("text/javascript", second), std::string::npos);
}

TEST_F(ServeHttps, KeepAliveCarriesSeveralRequestsOnOneConnection) {
    support::write_file(home() / "two.py", R"(
import http.client, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[2])
conn = http.client.HTTPSConnection('localhost', int(sys.argv[1]), context=ctx)
ports = []
for path in ['/', '/app.js', '/missing', '/style.css']:
    conn.request('GET', path)
    r = conn.getresponse()
    r.read()
    ports.append(conn.sock.getsockname()[1])
    print(r.status)
print(len(set(ports)))
)");
    const auto r = tool("/usr/bin/python3", {(home() / "two.py").string(),
                                             std::to_string(serve_->port()), cert().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "200\n200\n404\n200\n1\n");
}

TEST_F(ServeHttps, PairingThroughVeskPairThenTheBearerToken) {
    // `vesk pair` reads what the gateway recorded.
    const std::string code = support::new_pairing_code(VESK_BINARY, home(), {"--label", "phone one"});
    ASSERT_EQ(code.size(), 8u);

    const Reply paired = curl({"-X", "POST", "--data-binary",
                               R"({"code": ")" + code + R"(", "name": "my phone"})",
                               local_url("/api/pair")});
    ASSERT_EQ(paired.status, 200) << paired.body;
    EXPECT_EQ(header(paired, "Content-Type"), "application/json; charset=utf-8");
    const auto answer = nlohmann::ordered_json::parse(paired.body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : answer.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "token", "device"}));
    const std::string token = answer["token"];
    EXPECT_EQ(header(paired, "Set-Cookie"),
              "vesk_token=" + token +
                  "; Path=/; HttpOnly; SameSite=Strict; Max-Age=31536000; Secure");
    EXPECT_TRUE(serve_->child().wait_for_output(
        "paired device " + answer["device"].get<std::string>() + " (my phone)\n", 5000ms))
        << serve_->child().out();

    // The same code again, then wrong ones: 401 each, until ten attempts are used up.
    for (int attempt = 2; attempt <= 10; ++attempt) {
        const Reply again = curl({"-X", "POST", "--data-binary", R"({"code": ")" + code + R"("})",
                                  local_url("/api/pair")});
        EXPECT_EQ(again.status, 401) << attempt;
        EXPECT_EQ(again.body, R"({"error": "invalid or expired code"})");
    }
    const Reply limited = curl({"-X", "POST", "--data-binary", R"({"code": "x"})",
                                local_url("/api/pair")});
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body, R"({"error": "too many attempts"})");

    // The API: no token 401; the token passes; the token with a foreign origin 403.
    const Reply anonymous = curl({local_url("/api/state")});
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.body, R"({"error": "unauthorized"})");
    const Reply bearer = curl({"-H", "Authorization: Bearer " + token, local_url("/api/state")});
    EXPECT_NE(bearer.status, 401) << bearer.body;
    EXPECT_NE(bearer.status, 403) << bearer.body;
    const Reply cookie = curl({"-H", "Cookie: vesk_token=" + token, local_url("/api/state")});
    EXPECT_EQ(cookie.status, bearer.status);
    const Reply foreign = curl({"-H", "Authorization: Bearer " + token, "-H",
                                "Origin: https://evil.example", local_url("/api/state")});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.body, R"({"error": "bad origin"})");
    const Reply same = curl({"-H", "Authorization: Bearer " + token, "-H",
                             "Origin: https://localhost:" + std::to_string(serve_->port()),
                             local_url("/api/state")});
    EXPECT_EQ(same.status, bearer.status);
}

}  // namespace
}  // namespace vesk
