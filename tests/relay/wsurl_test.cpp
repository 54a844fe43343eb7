// The relay URL, the upgrade request and the answer head, with the values written out: no
// URL parser of another language splits these the same way.
#include "relay/wsurl.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk {
namespace {

struct UrlCase {
    std::string url;
    // Either the parts, or the error text.
    bool secure;
    std::string host;
    std::uint16_t port;
    std::string target;
    std::string error;
};

UrlCase good(std::string url, bool secure, std::string host, std::uint16_t port, std::string target) {
    return {std::move(url), secure, std::move(host), port, std::move(target), ""};
}
UrlCase bad(std::string url, std::string error) { return {std::move(url), false, "", 0, "", std::move(error)}; }

TEST(ParseWsUrl, Table) {
    const std::string plain = "ws:// is only allowed to a relay on this computer; use wss://";
    const std::string scheme = "expected a ws:// or wss:// url";
    const std::string breaker = "the relay url holds a character that cannot go into a request";
    const std::vector<UrlCase> cases = {
        good("WSS://Relay/x", true, "relay", 443, "/x"),
        good("wss://host", true, "host", 443, "/"),
        good("ws://127.0.0.1:8080", false, "127.0.0.1", 8080, "/"),
        good("ws://localhost:443", false, "localhost", 443, "/"),
        good("wss://host:80", true, "host", 80, "/"),
        good("wss://host:0", true, "host", 443, "/"),
        good("ws://127.0.0.1:", false, "127.0.0.1", 80, "/"),
        good("wss://host:", true, "host", 443, "/"),
        good("wss://host:65535", true, "host", 65535, "/"),
        bad("wss://host:65536", "Port out of range 0-65535"),
        bad("wss://host:00000000000065536", "Port out of range 0-65535"),
        bad("wss://host:8o", "Port could not be cast to integer value as \"8o\""),
        bad("wss://host:8\"\\\t\n\r", "Port could not be cast to integer value as \"8\\\"\\\\\\t\\n\\r\""),
        bad("wss://host:\x01" "x", "Port could not be cast to integer value as \"\\u{1}x\""),
        good("wss://user:pass@host/p?q=1#frag", true, "host", 443, "/p?q=1"),
        good("wss://a@b@host/p", true, "host", 443, "/p"),
        good("wss://host/p?", true, "host", 443, "/p"),
        good("wss://host?x=1", true, "host", 443, "/?x=1"),
        good("wss://host#x?y", true, "host", 443, "/"),
        good("wss://a:b:81", true, "a:b", 81, "/"),
        good("wss://[::1]:8443", true, "::1", 8443, "/"),
        good("ws://[::1]:8443/r", false, "::1", 8443, "/r"),
        good("wss://[::1]x:8443", true, "::1", 443, "/"),
        bad("wss://[::1", "Invalid IPv6 URL"),
        bad("wss://[]", "url has no host"),
        bad("wss://", "url has no host"),
        bad("wss:host", "url has no host"),
        bad("wss://:443", "url has no host"),
        bad(" wss://host", scheme),
        bad("http://host", scheme),
        bad("host", scheme),
        bad(":x", scheme),
        bad("w_s://host", scheme),
        good("wss://HÖST/", true, "höst", 443, "/"),
        // ws:// only to this computer.
        bad("ws://host:8080", plain),
        bad("ws://relay.example/x", plain),
        bad("ws://127.0.0.01/", plain),
        bad("ws://128.0.0.1/", plain),
        bad("ws://[::2]/", plain),
        good("ws://127.255.0.9/", false, "127.255.0.9", 80, "/"),
        good("ws://LOCALHOST/", false, "localhost", 80, "/"),
        // Nothing that would break the request line.
        bad("wss://ho st/", breaker),
        bad("wss://host/a b", breaker),
        bad("wss://host/a\r\nX: y", breaker),
        bad("wss://host/?a=\x7f", breaker),
        good("wss://host/\xc3\xa9", true, "host", 443, "/\xc3\xa9"),
    };
    for (const auto& c : cases) {
        auto parsed = parse_ws_url(c.url);
        if (!c.error.empty()) {
            ASSERT_TRUE(std::holds_alternative<ConnectError>(parsed)) << c.url;
            const auto& e = std::get<ConnectError>(parsed);
            EXPECT_EQ(e.kind, ConnectError::Kind::Invalid) << c.url;
            EXPECT_EQ(fmt_connect_error(e), c.error) << c.url;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<WsUrl>(parsed)) << c.url << ": " << fmt_connect_error(std::get<ConnectError>(parsed));
        const auto& u = std::get<WsUrl>(parsed);
        EXPECT_EQ(u.secure, c.secure) << c.url;
        EXPECT_EQ(u.host, c.host) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
        EXPECT_EQ(u.target, c.target) << c.url;
    }
}

std::string request_of(const WsUrl& url, const HeaderList& headers = {{"Authorization", "Bearer tok"}}) {
    auto built = build_upgrade_request(url, "a2V5a2V5a2V5a2V5a2V5aw==", headers);
    if (auto* e = std::get_if<ConnectError>(&built)) return "error: " + fmt_connect_error(*e);
    return std::get<std::string>(built);
}

std::string host_line(const WsUrl& url) {
    const std::string request = request_of(url);
    const auto at = request.find("\r\nHost: ");
    return request.substr(at + 2, request.find("\r\n", at + 2) - at - 2);
}

TEST(BuildUpgradeRequest, ExactLines) {
    EXPECT_EQ(request_of(WsUrl{true, "relay", 443, "/x?y=1"}),
              "GET /x?y=1 HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5aw==\r\nSec-WebSocket-Version: 13\r\n"
              "Authorization: Bearer tok\r\n\r\n");
    // Host drops 80 and 443 whatever the scheme; the ws:// cases of other hosts are made
    // directly, since the parser refuses them.
    EXPECT_EQ(host_line(WsUrl{false, "host", 8080, "/"}), "Host: host:8080");
    EXPECT_EQ(host_line(WsUrl{false, "host", 443, "/"}), "Host: host");
    EXPECT_EQ(host_line(WsUrl{true, "host", 80, "/"}), "Host: host");
    EXPECT_EQ(host_line(WsUrl{true, "::1", 8443, "/"}), "Host: [::1]:8443");
    EXPECT_EQ(host_line(WsUrl{true, "::1", 443, "/"}), "Host: [::1]");
    // No header at all besides the fixed ones without extra headers.
    EXPECT_EQ(request_of(WsUrl{false, "127.0.0.1", 9, "/"}, {}).find("Authorization"), std::string::npos);
    EXPECT_NE(request_of(WsUrl{false, "127.0.0.1", 9, "/"}, {{"Authorization", "Bearer "}}).find("\r\nAuthorization: Bearer \r\n\r\n"),
              std::string::npos);
}

TEST(BuildUpgradeRequest, RefusesWhatCannotGoOut) {
    const WsUrl url{true, "host", 443, "/"};
    const std::string header_error = "error: the relay credential holds a character that cannot go into a header";
    for (const std::string& value : std::vector<std::string>{"Bearer a\r\nX: y", std::string("Bearer a\0b", 10), "Bearer \t", "Bearer \x7f"}) {
        EXPECT_EQ(request_of(url, {{"Authorization", value}}), header_error) << value;
    }
    EXPECT_EQ(request_of(url, {{"Authorization", "Bearer a b"}}).find("error"), std::string::npos);
    // ISO-8859-1: é goes out as one byte, Ā cannot.
    const std::string latin = request_of(url, {{"Authorization", "Bearer caf\xc3\xa9"}});
    EXPECT_NE(latin.find("Bearer caf\xe9\r\n"), std::string::npos);
    EXPECT_EQ(request_of(url, {{"Authorization", "Bearer x\xc4\x80y\xe2\x82\xac"}}), "error: 'latin-1' codec can't encode '\xc4\x80'");
    EXPECT_EQ(request_of(url, {{"Authorization", "Bearer \xe2\x80\x8b"}}), "error: 'latin-1' codec can't encode '\\u{200b}'");
    EXPECT_EQ(request_of(WsUrl{true, "host", 443, "/\xe2\x82\xac"}), "error: 'latin-1' codec can't encode '\xe2\x82\xac'");
}

TEST(AnswerHead, FindsTheBlankLineAcrossReads) {
    const std::string head = "HTTP/1.1 101 OK\r\nA: b\r\n\r\nframe";
    EXPECT_EQ(find_answer_head_end(head, 0), std::optional<std::size_t>(head.size() - 5));
    // The new bytes began right after "\r\n\r" of the terminator.
    EXPECT_EQ(find_answer_head_end(head, head.size() - 6), std::optional<std::size_t>(head.size() - 5));
    EXPECT_EQ(find_answer_head_end("HTTP/1.1 101\r\n", 0), std::nullopt);
}

TEST(AnswerHead, Checks) {
    const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
    struct Case {
        std::string head;
        std::string expect;  // "" for a valid upgrade
        std::uint16_t status;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n", "", 0},
        {"HTTP/1.1 101 Switching Protocols\r\nSEC-WEBSOCKET-ACCEPT :  " + accept + "  \r\n\r\n", "", 0},
        {"XX 1010\r\nsec-websocket-accept:" + accept + "\r\n\r\n", "", 0},
        {"HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: x\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n",
         "bad Sec-WebSocket-Accept", 0},
        {"HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: " + accept + "x\r\n\r\n", "bad Sec-WebSocket-Accept", 0},
        {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n\r\n", "handshake response had no Sec-WebSocket-Accept", 0},
        {"HTTP/1.1 101 OK\r\nSec-WebSocket-Accept\r\n\r\n", "bad Sec-WebSocket-Accept", 0},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", "relay refused the upgrade: HTTP/1.1 403 Forbidden", 403},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n", "relay refused the upgrade: HTTP/1.1 401 Unauthorized", 401},
        {"HTTP/1.1 404 Not Found\r\n\r\n", "relay refused the upgrade: HTTP/1.1 404 Not Found", 404},
        {"  HTTP/1.1  +403  x  \r\n\r\n", "relay refused the upgrade: HTTP/1.1  +403  x", 403},
        {"\r\nX: y\r\n\r\n", "relay refused the upgrade: ", 0},
        {"HTTP/1.1\r\n\r\n", "relay refused the upgrade: HTTP/1.1", 0},
        {"HTTP/1.1 + x\r\n\r\n", "relay refused the upgrade: HTTP/1.1 + x", 0},
        {"HTTP/1.1 -4 x\r\n\r\n", "relay refused the upgrade: HTTP/1.1 -4 x", 0},
        {"HTTP/1.1 65536 x\r\n\r\n", "relay refused the upgrade: HTTP/1.1 65536 x", 0},
        {"HTTP/1.1\xa0" "500\xa0x\r\n\r\n", "relay refused the upgrade: HTTP/1.1\xc2\xa0" "500\xc2\xa0x", 500},
    };
    for (const auto& c : cases) {
        auto checked = check_upgrade_answer(c.head, accept);
        if (c.expect.empty()) {
            EXPECT_FALSE(checked) << c.head << ": " << fmt_connect_error(*checked);
            continue;
        }
        ASSERT_TRUE(checked) << c.head;
        EXPECT_EQ(fmt_connect_error(*checked), c.expect) << c.head;
        EXPECT_EQ(checked->status, c.status) << c.head;
    }
}

TEST(RelayUrlForLog, HidesUserInformationAndQuery) {
    EXPECT_EQ(relay_url_for_log("wss://relay.example/r"), "wss://relay.example/r");
    EXPECT_EQ(relay_url_for_log("wss://user:secret@relay.example/r?token=t#f"), "wss://relay.example/r?\xe2\x80\xa6#f");
    EXPECT_EQ(relay_url_for_log("wss://a@b@relay.example:9/r?"), "wss://relay.example:9/r?");
    EXPECT_EQ(relay_url_for_log("wss://relay.example/a@b"), "wss://relay.example/a@b");
    EXPECT_EQ(relay_url_for_log("wss://relay.example?k=v"), "wss://relay.example?\xe2\x80\xa6");
    EXPECT_TRUE(relay_url_hides_parts("wss://u@relay.example"));
    EXPECT_FALSE(relay_url_hides_parts("wss://relay.example/?"));
}

}  // namespace
}  // namespace vesk
