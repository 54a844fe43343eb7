// The hosted relay client's answer reader on whole and partial answers.
#include "push/httpreply.h"

#include <string>

#include <gtest/gtest.h>

namespace vesk {
namespace {

// "complete <status> [<retry>] <body>", "more" or "broken: <text>".
std::string outcome(std::string_view bytes, bool closed) {
    ReplyProgress p = parse_http_reply(bytes, closed);
    if (p.state == ReplyState::NeedMore) return "more";
    if (p.state == ReplyState::Broken) return "broken: " + p.broken;
    std::string retry = p.reply.retry_after ? std::to_string(*p.reply.retry_after) : "-";
    return "complete " + std::to_string(p.reply.status) + " " + retry + " " + p.reply.body;
}

TEST(ParseHttpReply, Table) {
    struct Case {
        std::string bytes;
        bool closed;
        std::string want;
    };
    const Case cases[] = {
        {"", false, "more"},
        {"", true, "broken: its answer ended before its headers did"},
        {"HTTP/1.1 200 OK\r\n", true, "broken: its answer ended before its headers did"},
        {"HTTP/1.0 200 OK\r\n\r\nhello", true, "complete 200 - hello"},
        {"HTTP/1.0 200 OK\r\n\r\nhello", false, "more"},
        {"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", false, "complete 200 - ok"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello world", false, "complete 200 - hello"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", false, "more"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", true, "broken: its answer ended in the middle of its body"},
        {"HTTP/2 200\r\n\r\n", true, "broken: it did not answer in HTTP"},
        {"HTTP/1.1\r\n\r\n", true, "broken: it did not answer in HTTP"},
        {"HTTP/1.1 OK\r\n\r\n", true, "broken: it did not answer in HTTP"},
        {"HTTP/1.1 65536\r\n\r\n", true, "broken: it did not answer in HTTP"},
        {"HTTP/1.1 +201\r\n\r\n", true, "complete 201 - "},
        {"HTTP/1.1\xe2\x80\x83" "201 Created\r\n\r\nx", true, "complete 201 - x"},  // EM SPACE splits
        {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", false, "complete 204 - "},
        {"HTTP/1.1 304\r\n\r\n", false, "complete 304 - "},
        {"HTTP/1.1 429\r\nRetry-After: 30\r\nContent-Length: 0\r\n\r\n", false, "complete 429 30 "},
        {"HTTP/1.1 429\r\nretry-after : +7 \r\nContent-Length: 0\r\n\r\n", false, "complete 429 7 "},
        {"HTTP/1.1 503\r\nRetry-After: Wed, 21 Oct 2015 07:28:00 GMT\r\nContent-Length: 0\r\n\r\n", false,
         "complete 503 - "},
        // The last occurrence of a header decides, a bad value clears.
        {"HTTP/1.1 429\r\nRetry-After: 5\r\nRetry-After: 9\r\nContent-Length: 0\r\n\r\n", false, "complete 429 9 "},
        {"HTTP/1.1 429\r\nRetry-After: 5\r\nRetry-After: x\r\nContent-Length: 0\r\n\r\n", false, "complete 429 - "},
        {"HTTP/1.1 200\r\nContent-Length: 9\r\nContent-Length: 2\r\n\r\nokrest", false, "complete 200 - ok"},
        {"HTTP/1.1 200\r\nno colon here\r\nContent-Length: 1\r\n\r\nz", false, "complete 200 - z"},
        // Chunked, whatever else the header names, in any letter case; it wins over a length.
        {"HTTP/1.1 200\r\nTransfer-Encoding: GZIP, CHUNKED\r\nContent-Length: 1\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false,
         "complete 200 - abc"},
        {"HTTP/1.1 200\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", true,
         "broken: its answer ended in the middle of its body"},
        {"HTTP/1.1 200\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, "broken: its answer has a malformed chunk"},
        // Interim answers are skipped, up to their blank line.
        {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}", false,
         "complete 201 - {}"},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200\r\n\r\nend", true,
         "complete 200 - end"},
        {"HTTP/1.1 100 Continue\r\n\r\n", false, "more"},
        {"HTTP/1.1 100 Continue\r\n\r\n", true, "broken: its answer ended before its headers did"},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/2 200\r\n\r\n", true, "broken: it did not answer in HTTP"},
        {"HTTP/1.1 101 Switching Protocols\r\n\r\nrest", false, "complete 101 - "},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.bytes, c.closed), c.want) << c.bytes;
}

std::string dechunked(std::string_view body) {
    BodyProgress p = dechunk_body(body);
    if (p.state == ReplyState::NeedMore) return "more";
    if (p.state == ReplyState::Broken) return "broken: " + p.broken;
    return "complete " + p.body;
}

TEST(DechunkBody, Table) {
    const std::string chunk26(26, 'q');
    const std::string chunk_max(65'536, 'm');
    struct Case {
        std::string body;
        std::string want;
    };
    const Case cases[] = {
        {"", "more"},
        {"5\r\nhel", "more"},
        {"5\r\nhello", "more"},  // the two bytes after the data are not there yet
        {"5\r\nhello\r\n", "more"},
        {"5\r\nhello\r\n0\r\n", "complete hello"},
        {"5\r\nhelloXY0\r\n", "complete hello"},  // the two bytes after the data are not looked at
        {"1a;name=value\r\n" + chunk26 + "\r\n0\r\n\r\n", "complete " + chunk26},
        {"+1A\r\n" + chunk26 + "\r\n0\r\ntrailer: x\r\n", "complete " + chunk26},
        {" 3 \r\nabc\r\n0\r\n", "complete abc"},
        {"10000\r\n" + chunk_max + "\r\n0\r\n", "complete " + chunk_max},
        {"10001\r\n", "broken: its answer has a malformed chunk"},
        {"\r\n", "broken: its answer has a malformed chunk"},
        {";ext\r\n", "broken: its answer has a malformed chunk"},
        {"++1\r\n", "broken: its answer has a malformed chunk"},
        {"-1\r\n", "broken: its answer has a malformed chunk"},
        {"0x5\r\n", "broken: its answer has a malformed chunk"},
        {"ffffffffffffffffffff\r\n", "broken: its answer has a malformed chunk"},
    };
    for (const Case& c : cases) EXPECT_EQ(dechunked(c.body), c.want) << c.body.substr(0, 40);
}

}  // namespace
}  // namespace vesk
