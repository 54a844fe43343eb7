// The response head, the date text and the three writers, read back from a real loopback
// connection.
#include "net/httpresponse.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "state/state.h"
#include "support/loopback_stream.h"
#include "support/python_oracle.h"
#include "support/runtime.h"
#include "support/server_state.h"
#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

constexpr std::string_view kCsp =
    "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self' "
    "'unsafe-inline'; img-src 'self' data:; connect-src 'self'; font-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

TEST(HttpDate, KnownDates) {
    const struct {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {86399, "Thu, 01 Jan 1970 23:59:59 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {-86400, "Wed, 31 Dec 1969 00:00:00 GMT"},
        {-86401, "Tue, 30 Dec 1969 23:59:59 GMT"},
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},  // 2100 is no leap year
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT"},
    };
    for (const auto& c : cases) EXPECT_EQ(http_date(c.seconds), c.text) << c.seconds;
}

// Python's email.utils.formatdate(usegmt=True) over a spread of times from year 1000 to 9999
// (it pads years below 1000 to four digits, which the gateway does not).
TEST(HttpDate, MatchesPython) {
    if (!support::have_python()) GTEST_SKIP() << "python3 is not available";
    std::vector<std::int64_t> times;
    const std::int64_t first = -30610224000;  // 1000-01-01
    const std::int64_t last = 253402300799;   // 9999-12-31 23:59:59
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < 3000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        times.push_back(first + static_cast<std::int64_t>(x % static_cast<std::uint64_t>(last - first)));
    }
    // Around leap days and year ends.
    for (std::int64_t day : {11016, 11017, 11018, 11322, 47540, 47541, -25509, -25508}) {
        for (std::int64_t offset : {-1, 0, 1, 86399}) times.push_back(day * 86400 + offset);
    }
    std::string input;
    for (std::int64_t t : times) input += std::to_string(t) + "\n";
    const std::string expected = support::run_python(
        "import sys, email.utils\n"
        "for line in sys.stdin:\n"
        "    print(email.utils.formatdate(int(line), usegmt=True))\n",
        input);
    const auto lines = support::split_lines(expected);
    ASSERT_GE(lines.size(), times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        ASSERT_EQ(http_date(times[i]), lines[i]) << times[i];
    }
}

TEST(Latin1HeadBytes, OneBytePerCharacter) {
    EXPECT_EQ(latin1_head_bytes("plain ascii"), "plain ascii");
    EXPECT_EQ(latin1_head_bytes("caf\xC3\xA9"), "caf\xE9");
    EXPECT_EQ(latin1_head_bytes("\xC3\xBF\xC2\x80"), "\xFF\x80");
    EXPECT_EQ(latin1_head_bytes(std::string_view("a\0b", 3)), std::string("a\0b", 3));
    // Beyond Latin-1 (no caller sends one): one replacement byte per character.
    EXPECT_EQ(latin1_head_bytes("x\xC4\x80y\xE2\x82\xACz"), "x?y?z");
}

class ResponseHead : public support::ServerStateTest {
protected:
    ResponseHead() : ServerStateTest("vesk-httpresponse") {}

    // The head with its Date value replaced by "<date>", after checking that it is the
    // date of a moment during the call.
    static std::string without_date(const std::string& head, std::int64_t before,
                                    std::int64_t after) {
        const std::size_t at = head.find("\r\nDate: ");
        EXPECT_NE(at, std::string::npos);
        if (at == std::string::npos) return head;
        const std::size_t start = at + 8;
        const std::size_t end = head.find("\r\n", start);
        const std::string date = head.substr(start, end - start);
        bool matched = false;
        for (std::int64_t t = before; t <= after; ++t) matched = matched || date == http_date(t);
        EXPECT_TRUE(matched) << date;
        return head.substr(0, start) + "<date>" + head.substr(end);
    }
};

TEST_F(ResponseHead, LinesInOrder) {
    const HeaderList extra = {{"Set-Cookie", "a=b"}, {"X-Second", "two words"}};
    const std::int64_t before = unix_now();
    const std::string plain = write_response_head(plain_->tls, 200, 17, "text/css", extra, "no-store");
    const std::string tls = write_response_head(tls_->tls, 404, 0, "x/y", {}, "public, max-age=3600");
    const std::int64_t after = unix_now();

    EXPECT_EQ(without_date(plain, before, after),
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/css\r\n"
              "Content-Length: 17\r\nCache-Control: no-store\r\nConnection: keep-alive\r\n" +
                  std::string(kCsp) +
                  "\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
                  "Set-Cookie: a=b\r\nX-Second: two words\r\n\r\n");
    EXPECT_EQ(without_date(tls, before, after),
              "HTTP/1.1 404 Not Found\r\nDate: <date>\r\nContent-Type: x/y\r\n"
              "Content-Length: 0\r\nCache-Control: public, max-age=3600\r\n"
              "Connection: keep-alive\r\n" +
                  std::string(kCsp) +
                  "\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
                  "Strict-Transport-Security: max-age=31536000\r\n\r\n");
}

TEST_F(ResponseHead, StatusLines) {
    const struct {
        std::uint16_t status;
        const char* line;
    } cases[] = {
        {200, "HTTP/1.1 200 OK"},
        {204, "HTTP/1.1 204 No Content"},
        {206, "HTTP/1.1 206 Partial Content"},
        {301, "HTTP/1.1 301 Moved Permanently"},
        {400, "HTTP/1.1 400 Bad Request"},
        {401, "HTTP/1.1 401 Unauthorized"},
        {403, "HTTP/1.1 403 Forbidden"},
        {404, "HTTP/1.1 404 Not Found"},
        {405, "HTTP/1.1 405 Method Not Allowed"},
        {409, "HTTP/1.1 409 OK"},
        {413, "HTTP/1.1 413 Payload Too Large"},
        {415, "HTTP/1.1 415 Unsupported Media Type"},
        {416, "HTTP/1.1 416 Range Not Satisfiable"},
        {429, "HTTP/1.1 429 Too Many Requests"},
        {500, "HTTP/1.1 500 Internal Server Error"},
        {502, "HTTP/1.1 502 Bad Gateway"},
        {503, "HTTP/1.1 503 OK"},
        {0, "HTTP/1.1 0 OK"},
        {65535, "HTTP/1.1 65535 OK"},
    };
    for (const auto& c : cases) {
        const std::string head = write_response_head(plain_->tls, c.status, 0, "t", {}, "c");
        EXPECT_EQ(head.substr(0, head.find("\r\n")), c.line);
    }
}

TEST_F(ResponseHead, LargeLengthAndLatin1Values) {
    const std::string head = write_response_head(plain_->tls, 206, 18446744073709551615u, "t",
                                                 {{"Content-Disposition", "caf\xC3\xA9"}}, "c");
    EXPECT_NE(head.find("\r\nContent-Length: 18446744073709551615\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nContent-Disposition: caf\xE9\r\n\r\n"), std::string::npos);
}

class Writers : public support::ServerStateTest {
protected:
    Writers() : ServerStateTest("vesk-writers") {}
};

TEST_F(Writers, JsonAnswer) {
    support::LoopbackStream link(rt_->executor());
    Json value = Json::object();
    value["error"] = "caf\xC3\xA9";
    value["list"] = Json::array({1, "two", nullptr});
    value["a"] = true;
    const Sent sent = link.run(write_json_response(tls_->tls, link.server(), value, 400,
                                                   {{"Set-Cookie", "vesk_token=t"}}));
    EXPECT_EQ(sent, Sent::answered);
    auto answer = support::read_http_answer(link);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(answer->header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(answer->header("Cache-Control"), "no-store");
    EXPECT_EQ(answer->body, "{\"error\": \"caf\\u00e9\", \"list\": [1, \"two\", null], \"a\": true}");
    EXPECT_EQ(answer->headers.back(), (std::pair<std::string, std::string>("Set-Cookie", "vesk_token=t")));
    link.close_server();
    EXPECT_EQ(link.client_read_to_end(), "");
}

TEST_F(Writers, TextAnswersBackToBack) {
    support::LoopbackStream link(rt_->executor());
    EXPECT_EQ(link.run(write_text_response(tls_->tls, link.server(), "not found", 404)), Sent::answered);
    EXPECT_EQ(link.run(write_text_response(tls_->tls, link.server(), "", 405)), Sent::answered);
    link.close_server();
    auto first = support::read_http_answer(link);
    auto second = support::read_http_answer(link);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status_line, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(first->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(first->header("Content-Length"), "9");
    EXPECT_EQ(first->body, "not found");
    // An empty body: the answer ends right after the empty line.
    EXPECT_EQ(second->header("Content-Length"), "0");
    EXPECT_EQ(second->body, "");
    EXPECT_EQ(link.client_read_to_end(), "");
}

TEST_F(Writers, HeadOnlyKeepsTheLengthAndSendsNoBody) {
    support::LoopbackStream link(rt_->executor());
    const std::string body(100000, 'x');
    EXPECT_EQ(link.run(write_response(tls_->tls, link.server(), 200, "text/javascript", body,
                                      "public, max-age=3600", {}, true)),
              Sent::answered);
    link.close_server();
    auto answer = support::read_http_answer(link, true);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header("Content-Length"), "100000");
    EXPECT_EQ(link.client_read_to_end(), "");
}

// A body larger than the socket buffers goes out whole while the client reads.
TEST_F(Writers, LargeBodyWhole) {
    support::LoopbackStream link(rt_->executor());
    std::string body;
    for (int i = 0; i < 3 * 1024 * 1024; ++i) body.push_back(static_cast<char>(i * 7));
    auto sending = link.start(write_response(tls_->tls, link.server(), 200, "application/octet-stream",
                                             body, "no-store"));
    auto answer = support::read_http_answer(link);
    EXPECT_EQ(sending.get(), Sent::answered);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->body == body);
}

// Arguments given as temporaries are read before the writer returns: awaiting it later
// still sends them.
TEST_F(Writers, TemporariesOutliveTheCall) {
    support::LoopbackStream link(rt_->executor());
    auto task = [](ServerStatePtr state, ByteStream& stream) -> awaitable<Sent> {
        auto op = write_response(state->tls, stream, 200, std::string("text/css; charset=") + "utf-8",
                                 std::string(40, 'b'), std::string("no-store, ") + "no-transform",
                                 HeaderList{{"X-One", std::string(30, '1')}});
        auto json = write_json_response(state->tls, stream, Json::array({std::string(30, 't')}), 200,
                                        HeaderList{{"X-Two", "2"}});
        Sent first = co_await std::move(op);
        Sent second = co_await std::move(json);
        co_return first == Sent::answered && second == Sent::answered ? Sent::answered
                                                                      : Sent::failed;
    };
    EXPECT_EQ(link.run(task(tls_, link.server())), Sent::answered);
    link.close_server();
    auto first = support::read_http_answer(link);
    auto second = support::read_http_answer(link);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->header("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(first->header("Cache-Control"), "no-store, no-transform");
    EXPECT_EQ(first->header("X-One"), std::string(30, '1'));
    EXPECT_EQ(first->body, std::string(40, 'b'));
    EXPECT_EQ(second->header("X-Two"), "2");
    EXPECT_EQ(second->body, "[\"" + std::string(30, 't') + "\"]");
}

TEST_F(Writers, ClosedStreamFails) {
    support::LoopbackStream link(rt_->executor());
    auto task = [](ServerStatePtr state, ByteStream& stream) -> awaitable<Sent> {
        stream.close();
        auto op = write_text_response(state->tls, stream, "late", 200);
        Sent sent = co_await std::move(op);
        co_return sent;
    };
    EXPECT_EQ(link.run(task(tls_, link.server())), Sent::failed);
}

}  // namespace
}  // namespace vesk
