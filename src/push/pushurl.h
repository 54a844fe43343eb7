// The plain http(s) addresses of the push service and of the hosted relay: the one check both
// run on a URL before anything is sent to it. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vesk {

inline constexpr std::string_view kHttpsPrefix = "https://";
inline constexpr std::string_view kHttpPrefix = "http://";

// A URL that passed validate_push_url.
struct ParsedUrl {
    std::string host;  // ASCII letters lower-cased
    std::uint16_t port = 0;
    bool https = false;
    std::string path;  // "" or starting with "/", no trailing "/"
};
// A plain http(s) address: ASCII letters, digits and "-./:_~" only, an optional port of 1 to
// 65535, a host name of letters, digits and "-". Errors: "url must be https", "url must be a
// plain https address", "bad port in url", "url needs a host name".
Result<ParsedUrl> validate_push_url(std::string_view url);
// validate_push_url, then "url must be https" for a plain http URL.
Result<void> require_https_url(std::string_view url);

// The text without the "/" characters at its end.
std::string_view without_trailing_slashes(std::string_view text);

}  // namespace vesk
