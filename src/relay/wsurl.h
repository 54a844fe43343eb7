// The text side of the relay dial's WebSocket client: the relay URL, the upgrade request and
// the relay's answer head, and the failure type of the whole handshake. Pure: no I/O (the
// accept key and the random request key come from the caller).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace vesk {

// The answer head is read through this buffer, which the frame reader then keeps.
inline constexpr std::size_t kWsClientReadBufferBytes = 8192;
// An answer head longer than this without its blank line is no answer.
inline constexpr std::size_t kWsAnswerHeadMaxBytes = 65536;

// A parsed relay URL.
struct WsUrl {
    bool secure = false;  // wss
    std::string host;     // lower-cased; an IPv6 literal without its brackets
    std::uint16_t port = 0;
    std::string target;   // path ("/" when empty), then "?" and the query when it has one
};

// Why a WebSocket client connection failed.
struct ConnectError {
    enum class Kind : std::uint8_t { Invalid, Handshake, Refused, TimedOut, Io };
    Kind kind = Kind::Invalid;
    std::string message;      // Invalid, Handshake: the message; Refused: the status line;
                              // Io: the I/O error's text
    std::uint16_t status = 0;  // Refused: the answer's status (0 when it has none)

    static ConnectError invalid(std::string m) { return {Kind::Invalid, std::move(m), 0}; }
    static ConnectError handshake(std::string m) { return {Kind::Handshake, std::move(m), 0}; }
    static ConnectError io(std::string m) { return {Kind::Io, std::move(m), 0}; }
};

// The message, "relay refused the upgrade: <status line>", or "timed out connecting".
std::string fmt_connect_error(const ConnectError& error);

template <class T>
using ConnectResult = std::variant<T, ConnectError>;

// Splits the URL as it is typed (no trimming). Errors (Invalid): "expected a ws:// or wss://
// url", "Invalid IPv6 URL", "url has no host", "Port could not be cast to integer value as
// \"...\"", "Port out of range 0-65535"; and, so that the relay credential never crosses a
// network in the clear, "ws:// is only allowed to a relay on this computer; use wss://" for a
// ws:// host other than 127.0.0.0/8, "::1" and "localhost"; "the relay url holds a character
// that cannot go into a request" for a control character or blank in host or target.
ConnectResult<WsUrl> parse_ws_url(std::string_view url);
ConnectError port_range_error();

// Whether a ws:// relay may be dialled at this host: an IPv4 literal in 127.0.0.0/8, "::1" or
// "localhost" (which then connects to loopback addresses only).
bool is_local_relay_host(std::string_view host);

// The upgrade request: the request line, Host (":port" unless 80 or 443; an IPv6 literal in
// brackets), Upgrade, Connection, Sec-WebSocket-Key, Sec-WebSocket-Version, then the extra
// headers in order, as ISO-8859-1 bytes. Errors (Invalid): "the relay credential holds a
// character that cannot go into a header" for a control character in a header value;
// "'latin-1' codec can't encode '<c>'" for the first character above U+00FF.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
ConnectResult<std::string> build_upgrade_request(const WsUrl& url, std::string_view key,
                                                 const HeaderList& extra_headers);

// Where the answer head ends (just past its CR LF CR LF), searching `gathered` from three bytes
// before `new_from`, so a terminator split across reads is found; none when it is not there.
std::optional<std::size_t> find_answer_head_end(std::string_view gathered, std::size_t new_from);

// Checks a whole answer head (ISO-8859-1 bytes, through its blank line) against the accept
// value the request's key calls for: Refused when the first line holds no "101" (its status
// the second word, 0 when that is no number), Handshake "handshake response had no
// Sec-WebSocket-Accept" or "bad Sec-WebSocket-Accept"; none when it is a valid upgrade.
std::optional<ConnectError> check_upgrade_answer(std::string_view head,
                                                 std::string_view expected_accept);

// The relay URL as the lines of `relay run` show it: no user information (from "//" up to
// the last "@" of the authority), and a non-empty query as "?…". The settings keep the URL as
// typed; only what is written to a log or console line is shortened.
std::string relay_url_for_log(std::string_view url);
// Whether relay_url_for_log changes the URL.
bool relay_url_hides_parts(std::string_view url);

// The quoted form of the error texts: double quotes (single for the latin-1 character), a
// backslash before the quote and before a backslash, \t \r \n \0, and \u{hex} for other
// control or invisible characters.
std::string quoted_for_error(std::string_view text, char quote);

}  // namespace vesk
