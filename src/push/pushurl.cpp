#include "push/pushurl.h"

#include "base/text.h"

namespace vesk {

namespace {

constexpr std::uint16_t kHttpsDefaultPort = 443;
constexpr std::uint16_t kHttpDefaultPort = 80;
constexpr std::size_t kHostNameMaxBytes = 253;
constexpr std::size_t kHostLabelMaxBytes = 63;

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (!is_ascii_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

bool is_host_name(std::string_view host) {
    if (host.empty() || host.size() > kHostNameMaxBytes) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = host.find('.', start);
        std::string_view label =
            host.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (label.size() > kHostLabelMaxBytes) return false;
        if (!label.empty() && (label.front() == '-' || label.back() == '-')) return false;
        for (char c : label)
            if (!is_ascii_alnum(c) && c != '-') return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

}  // namespace

std::string_view without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

Result<ParsedUrl> validate_push_url(std::string_view url) {
    ParsedUrl parsed;
    std::string_view rest;
    if (url.starts_with(kHttpsPrefix)) {
        parsed.https = true;
        parsed.port = kHttpsDefaultPort;
        rest = url.substr(kHttpsPrefix.size());
    } else if (url.starts_with(kHttpPrefix)) {
        parsed.port = kHttpDefaultPort;
        rest = url.substr(kHttpPrefix.size());
    } else {
        return fail("url must be https");
    }
    const std::size_t slash = rest.find('/');
    const std::size_t colon = rest.substr(0, slash).rfind(':');
    // One "+" may open the port; every other character is from the plain set.
    const std::size_t port_sign = colon == std::string_view::npos ? colon : colon + 1;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_' ||
            c == '~' || (c == '+' && i == port_sign))
            continue;
        return fail("url must be a plain https address");
    }
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos)
        parsed.path = std::string(without_trailing_slashes(rest.substr(slash)));
    std::string_view host = authority;
    if (colon != std::string_view::npos) {
        auto port = parse_port(authority.substr(colon + 1));
        if (!port) return fail("bad port in url");
        parsed.port = *port;
        host = authority.substr(0, colon);
    }
    if (!is_host_name(host)) return fail("url needs a host name");
    parsed.host = lower_for_ascii_key(host);
    return parsed;
}

Result<void> require_https_url(std::string_view url) {
    auto parsed = TRY(validate_push_url(url));
    if (!parsed.https) return fail("url must be https");
    return ok();
}

}  // namespace vesk
