// HTTP/1.1 request heads as the gateway reads them: the parsed request, and the pure text
// operations that build and read it (head parsing with every refusal, URL splitting, percent
// decoding, query parsing, header lookups). No I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vesk {

inline constexpr std::size_t kMaxBodyBytes = 1048576;  // Content-Length limit, inclusive

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using QueryMap = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Header names, values, method and target hold Latin-1 text as UTF-8 (each head byte is one
// character U+0000..U+00FF). `path` and the query texts are UTF-8 after percent-decoding.
struct HttpRequest {
    std::string method;
    std::string target;
    HeaderList headers;  // lower-cased names, each once, in order of first appearance
    std::string body;    // bytes
    std::string path;
    QueryMap query;
};

struct RequestHead {
    std::string method;
    std::string target;
    HeaderList headers;
    std::uint64_t body_length = 0;
};

// `head` is the raw head bytes, the terminating empty line included. None: refused (the
// connection is closed without an answer); a head with a CR not followed by LF, an LF not
// after a CR, or a NUL anywhere is refused like any other malformed head.
std::optional<RequestHead> parse_request_head(std::string_view head);

struct SplitUrl {
    std::string netloc;
    std::string path;
    std::string query;
};
// Error text: "Invalid IPv6 URL", "IPvFuture address is invalid", or
// "'<host>' does not appear to be an IPv4 or IPv6 address".
std::variant<SplitUrl, std::string> split_url(std::string_view url);

std::string percent_decode(std::string_view text);
QueryMap parse_query(std::string_view query);

// The value of the header named `name` (lower-cased before the lookup); "" when absent.
std::string get_header(const HeaderList& headers, std::string_view name);
// The first value of `key`, or `fallback`.
std::string query_param_or(const QueryMap& query, std::string_view key, std::string_view fallback);

}  // namespace vesk
