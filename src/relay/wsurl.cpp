#include "relay/wsurl.h"

#include <array>
#include <cstdio>

#include "base/text.h"

namespace vesk {

namespace {

constexpr std::string_view kSchemeError = "expected a ws:// or wss:// url";
constexpr std::string_view kRequestCharError = "the relay url holds a character that cannot go into a request";
constexpr std::string_view kHeaderCharError = "the relay credential holds a character that cannot go into a header";
constexpr std::string_view kPlainRemoteError = "ws:// is only allowed to a relay on this computer; use wss://";
constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kHttpsPort = 443;
constexpr std::uint32_t kPortMax = 65535;

// Characters that the error texts write as \u{...}: controls, and the invisible format and
// separator characters that would hide in a message.
bool needs_unicode_escape(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0xad || (cp >= 0x200b && cp <= 0x200f) ||
           (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xfeff ||
           (cp >= 0xfff9 && cp <= 0xfffb);
}

// A dotted-quad IPv4 literal: four decimal parts of 0..255 without leading zeros.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    std::size_t part = 0;
    std::size_t pos = 0;
    while (part < 4) {
        std::size_t end = pos;
        while (end < text.size() && is_ascii_digit(text[end])) ++end;
        const std::size_t digits = end - pos;
        if (digits == 0 || digits > 3 || (digits > 1 && text[pos] == '0')) return std::nullopt;
        unsigned value = 0;
        for (std::size_t i = pos; i < end; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
        if (value > 255) return std::nullopt;
        out[part++] = static_cast<std::uint8_t>(value);
        if (part == 4) {
            if (end != text.size()) return std::nullopt;
            break;
        }
        if (end >= text.size() || text[end] != '.') return std::nullopt;
        pos = end + 1;
    }
    return out;
}

// A code point of ISO-8859-1 text as UTF-8.
void append_latin1(std::string_view bytes, std::string& out) {
    for (char c : bytes) append_utf8(static_cast<unsigned char>(c), out);
}

// Unicode white space at both ends of ISO-8859-1 text (U+0085 and U+00A0 count).
std::string_view latin1_trim(std::string_view text) {
    auto space = [](char c) { return is_unicode_white_space(static_cast<unsigned char>(c)); };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// The words of a line split at Unicode white space.
std::vector<std::string_view> latin1_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_unicode_white_space(static_cast<unsigned char>(line[i]))) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_unicode_white_space(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// An unsigned 16-bit decimal with one optional "+"; 0 for anything else.
std::uint16_t status_of(std::string_view word) {
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    if (word.empty()) return 0;
    std::uint32_t value = 0;
    for (char c : word) {
        if (!is_ascii_digit(c)) return 0;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > kPortMax) return 0;
    }
    return static_cast<std::uint16_t>(value);
}

bool holds_request_breaker(std::string_view text) {
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7f) return true;
    }
    return false;
}

}  // namespace

std::string quoted_for_error(std::string_view text, char quote) {
    std::string out(1, quote);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = utf8_next(text, pos);
        switch (cp) {
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\0': out += "\\0"; continue;
            case U'\\': out += "\\\\"; continue;
            default: break;
        }
        if (cp == static_cast<char32_t>(quote)) {
            out += '\\';
            out += quote;
        } else if (needs_unicode_escape(cp)) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
            out += hex;
        } else {
            append_utf8(cp, out);
        }
    }
    out += quote;
    return out;
}

std::string fmt_connect_error(const ConnectError& error) {
    switch (error.kind) {
        case ConnectError::Kind::Refused: return "relay refused the upgrade: " + error.message;
        case ConnectError::Kind::TimedOut: return "timed out connecting";
        default: return error.message;
    }
}

ConnectError port_range_error() { return ConnectError::invalid("Port out of range 0-65535"); }

bool is_local_relay_host(std::string_view host) {
    if (host == "localhost" || host == "::1") return true;
    auto v4 = parse_ipv4(host);
    return v4 && (*v4)[0] == 127;
}

ConnectResult<WsUrl> parse_ws_url(std::string_view url) {
    // 1-2: the scheme.
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return ConnectError::invalid(std::string(kSchemeError));
    for (char c : url.substr(0, colon)) {
        if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') {
            return ConnectError::invalid(std::string(kSchemeError));
        }
    }
    const std::string scheme = ascii_lower(url.substr(0, colon));
    if (scheme != "ws" && scheme != "wss") return ConnectError::invalid(std::string(kSchemeError));
    WsUrl out;
    out.secure = scheme == "wss";

    // 3-4: authority, path, query; the fragment goes.
    std::string_view rest = url.substr(colon + 1);
    std::string_view authority;
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
        authority = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
    const std::size_t question = rest.find('?');
    const std::string_view path = rest.substr(0, std::min(question, rest.size()));
    const std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);

    // 5-7: user information goes; host and port.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
    std::optional<std::string_view> port_text;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']', 1);
        if (close == std::string_view::npos) return ConnectError::invalid("Invalid IPv6 URL");
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
    } else if (const std::size_t last = authority.rfind(':'); last != std::string_view::npos) {
        host = authority.substr(0, last);
        port_text = authority.substr(last + 1);
    } else {
        host = authority;
    }

    // 8-10: host, port.
    out.host = unicode_lower(host);
    if (out.host.empty()) return ConnectError::invalid("url has no host");
    std::uint32_t port = 0;
    if (port_text && !port_text->empty()) {
        for (char c : *port_text) {
            if (!is_ascii_digit(c)) {
                return ConnectError::invalid("Port could not be cast to integer value as " +
                                             quoted_for_error(*port_text, '"'));
            }
        }
        for (char c : *port_text) {
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            if (port > kPortMax) return port_range_error();
        }
    }
    out.port = port != 0 ? static_cast<std::uint16_t>(port) : out.secure ? kHttpsPort : kHttpPort;
    if (!out.secure && !is_local_relay_host(out.host)) return ConnectError::invalid(std::string(kPlainRemoteError));

    // 11: the request target.
    out.target = path.empty() ? "/" : std::string(path);
    if (!query.empty()) {
        out.target += '?';
        out.target += query;
    }
    if (holds_request_breaker(out.host) || holds_request_breaker(out.target)) {
        return ConnectError::invalid(std::string(kRequestCharError));
    }
    return out;
}

ConnectResult<std::string> build_upgrade_request(const WsUrl& url, std::string_view key,
                                                 const HeaderList& extra_headers) {
    for (const auto& [name, value] : extra_headers) {
        for (char c : value) {
            const auto b = static_cast<unsigned char>(c);
            if (b < 0x20 || b == 0x7f) return ConnectError::invalid(std::string(kHeaderCharError));
        }
    }
    std::string text = "GET " + url.target + " HTTP/1.1\r\nHost: ";
    if (url.host.find(':') != std::string::npos) {
        text += '[' + url.host + ']';
    } else {
        text += url.host;
    }
    if (url.port != kHttpPort && url.port != kHttpsPort) text += ':' + std::to_string(url.port);
    text += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
    text += key;
    text += "\r\nSec-WebSocket-Version: 13";
    for (const auto& [name, value] : extra_headers) {
        text += "\r\n";
        text += name;
        text += ": ";
        text += value;
    }
    text += "\r\n\r\n";

    // ISO-8859-1: every character must fit one byte.
    std::string bytes;
    bytes.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t cp = utf8_next(text, pos);
        if (cp > 0xff) {
            return ConnectError::invalid("'latin-1' codec can't encode " +
                                         quoted_for_error(std::string_view(text).substr(start, pos - start), '\''));
        }
        bytes.push_back(static_cast<char>(cp));
    }
    return bytes;
}

std::optional<std::size_t> find_answer_head_end(std::string_view gathered, std::size_t new_from) {
    const std::size_t from = new_from >= 3 ? new_from - 3 : 0;
    const std::size_t at = gathered.find("\r\n\r\n", from);
    if (at == std::string_view::npos) return std::nullopt;
    return at + 4;
}

std::optional<ConnectError> check_upgrade_answer(std::string_view head, std::string_view expected_accept) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t end = head.find("\r\n", pos);
        if (end == std::string_view::npos) {
            lines.push_back(head.substr(pos));
            break;
        }
        lines.push_back(head.substr(pos, end - pos));
        pos = end + 2;
    }
    const std::string_view first = lines.front();
    if (first.find("101") == std::string_view::npos) {
        ConnectError refused;
        refused.kind = ConnectError::Kind::Refused;
        append_latin1(latin1_trim(first), refused.message);
        const auto words = latin1_words(first);
        refused.status = words.size() >= 2 ? status_of(words[1]) : 0;
        return refused;
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t colon = line.find(':');
        const std::string name = ascii_lower(latin1_trim(line.substr(0, std::min(colon, line.size()))));
        if (name != "sec-websocket-accept") continue;
        const std::string_view value =
            colon == std::string_view::npos ? std::string_view() : latin1_trim(line.substr(colon + 1));
        if (value == expected_accept) return std::nullopt;
        return ConnectError::handshake("bad Sec-WebSocket-Accept");
    }
    return ConnectError::handshake("handshake response had no Sec-WebSocket-Accept");
}

std::string relay_url_for_log(std::string_view url) {
    std::string out;
    std::size_t authority = 0;
    if (const std::size_t slashes = url.find("//"); slashes != std::string_view::npos) {
        authority = slashes + 2;
        const std::size_t end = std::min(url.find_first_of("/?#", authority), url.size());
        const std::size_t at = url.substr(authority, end - authority).rfind('@');
        out.append(url.substr(0, authority));
        url.remove_prefix(at == std::string_view::npos ? authority : authority + at + 1);
    }
    const std::size_t fragment = std::min(url.find('#'), url.size());
    const std::size_t question = url.substr(0, fragment).find('?');
    if (question == std::string_view::npos || question + 1 == fragment) {
        out.append(url);
        return out;
    }
    out.append(url.substr(0, question));
    out.append("?\u2026");
    out.append(url.substr(fragment));
    return out;
}

bool relay_url_hides_parts(std::string_view url) { return relay_url_for_log(url) != url; }

}  // namespace vesk
