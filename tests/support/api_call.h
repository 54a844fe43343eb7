// One /api request to a running `vesk serve` on its own raw connection, with a bearer token,
// and its answer split into status, head and body.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "support/serve_process.h"

namespace vesk::support {

struct ApiAnswer {
    int status = 0;  // 0 when no whole answer came
    std::string head;
    std::string body;

    // `line` ("Name: value") stands whole among the head's lines.
    bool has_header(const std::string& line) const {
        return head.find("\r\n" + line + "\r\n") != std::string::npos || head.ends_with("\r\n" + line);
    }
};

// `request_line` is "GET /api/..." or "POST /api/..."; a POST always carries a Content-Length.
// `extra_headers` are whole lines, each ending in CRLF.
inline ApiAnswer api_call(std::uint16_t port, const std::string& token, const std::string& request_line,
                          const std::string& body = "",
                          std::chrono::milliseconds patience = std::chrono::seconds(30),
                          const std::string& extra_headers = "") {
    RawConnection conn(port);
    std::string bytes = request_line + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!token.empty()) bytes += "Authorization: Bearer " + token + "\r\n";
    bytes += extra_headers;
    if (!body.empty() || request_line.rfind("POST", 0) == 0)
        bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    bytes += "\r\n" + body;
    conn.send(bytes);
    conn.shutdown_send();  // the gateway answers, then sees the end and closes
    const auto got = conn.read_until_closed(patience);
    ApiAnswer answer;
    const auto end = got.bytes.find("\r\n\r\n");
    if (end == std::string::npos || got.bytes.rfind("HTTP/1.1 ", 0) != 0) return answer;
    answer.status = std::stoi(got.bytes.substr(9, 3));
    answer.head = got.bytes.substr(0, end);
    answer.body = got.bytes.substr(end + 4);
    return answer;
}

}  // namespace vesk::support
