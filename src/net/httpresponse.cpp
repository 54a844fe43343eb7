#include "net/httpresponse.h"

#include <array>
#include <charconv>
#include <chrono>

#include <nlohmann/json.hpp>

#include "async/clock.h"
#include "base/text.h"

namespace vesk {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

constexpr std::array<std::string_view, 7> kWeekdays = {"Thu", "Fri", "Sat", "Sun",
                                                       "Mon", "Tue", "Wed"};  // from 1970-01-01
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The security headers of the web client, in the order they are sent.
constexpr std::string_view kSecurityHeaders =
    "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self' "
    "'unsafe-inline'; img-src 'self' data:; connect-src 'self'; font-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer";
constexpr std::string_view kHstsHeader = "Strict-Transport-Security: max-age=31536000";

// Head bytes for a character outside Latin-1; no caller produces one.
constexpr char kUnencodableHeadChar = '?';

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        default: return "OK";
    }
}

template <class Int>
void append_decimal(std::string& out, Int value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;  // 24 digits hold any 64-bit value
    out.append(digits, end);
}

void append_two_digits(std::string& out, std::int64_t value) {
    out.push_back(static_cast<char>('0' + value / 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

// Proleptic Gregorian date of a day count from 1970-01-01 (H. Hinnant's civil_from_days).
CivilDate civil_from_days(std::int64_t days) {
    days += 719468;
    const std::int64_t era = floor_div(days, 146097);
    const auto doe = static_cast<std::uint64_t>(days - era * 146097);            // [0, 146096]
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);         // [0, 365]
    const std::uint64_t mp = (5 * doy + 2) / 153;                              // [0, 11]
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

std::int64_t unix_seconds_now() {
    const auto since = real_clock().system_now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : seconds;
}

}  // namespace

std::string http_date(std::int64_t unix_seconds) {
    const std::int64_t days = floor_div(unix_seconds, kSecondsPerDay);
    const std::int64_t in_day = unix_seconds - days * kSecondsPerDay;
    const std::int64_t weekday = ((days % 7) + 7) % 7;
    const CivilDate date = civil_from_days(days);

    std::string out;
    out.reserve(32);
    out.append(kWeekdays[static_cast<std::size_t>(weekday)]);
    out.append(", ");
    append_two_digits(out, date.day);
    out.push_back(' ');
    out.append(kMonths[date.month - 1]);
    out.push_back(' ');
    append_decimal(out, date.year);
    out.push_back(' ');
    append_two_digits(out, in_day / 3600);
    out.push_back(':');
    append_two_digits(out, in_day / 60 % 60);
    out.push_back(':');
    append_two_digits(out, in_day % 60);
    out.append(" GMT");
    return out;
}

std::string latin1_head_bytes(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
    if (pos == text.size()) return std::string(text);

    std::string out(text.substr(0, pos));
    out.reserve(text.size());
    while (pos < text.size()) {
        const char32_t cp = utf8_next(text, pos);
        out.push_back(cp <= 0xFF ? static_cast<char>(cp) : kUnencodableHeadChar);
    }
    return out;
}

std::string write_response_head(bool tls, std::uint16_t status,
                                std::uint64_t content_length, std::string_view content_type,
                                const HeaderList& extra, std::string_view cache_control) {
    std::string head;
    head.reserve(512 + content_type.size() + cache_control.size());
    head.append("HTTP/1.1 ");
    append_decimal(head, status);
    head.push_back(' ');
    head.append(reason_phrase(status));
    head.append("\r\nDate: ");
    head.append(http_date(unix_seconds_now()));
    head.append("\r\nContent-Type: ");
    head.append(content_type);
    head.append("\r\nContent-Length: ");
    append_decimal(head, content_length);
    head.append("\r\nCache-Control: ");
    head.append(cache_control);
    head.append("\r\nConnection: keep-alive\r\n");
    head.append(kSecurityHeaders);
    if (tls) {
        head.append("\r\n");
        head.append(kHstsHeader);
    }
    for (const auto& [name, value] : extra) {
        head.append("\r\n");
        head.append(name);
        head.append(": ");
        head.append(value);
    }
    head.append("\r\n\r\n");
    return latin1_head_bytes(head);
}

namespace {

// The writers below are plain functions that build the whole answer before they return the
// awaitable: every argument has been read by then, so a caller may pass temporaries and await
// later. Only the stream must outlive the wait.
awaitable<Sent> send_buffer(ByteStream& stream, std::string buffer) {
    auto op = stream.write_all(buffer);
    auto written = co_await std::move(op);
    co_return written ? Sent::answered : Sent::failed;
}

std::string response_bytes(bool tls, std::uint16_t status,
                           std::string_view content_type, std::string_view body,
                           std::string_view cache_control, const HeaderList& extra,
                           bool head_only) {
    std::string buffer =
        write_response_head(tls, status, body.size(), content_type, extra, cache_control);
    if (!head_only) buffer.append(body);
    return buffer;
}

}  // namespace

awaitable<Sent> write_response(bool tls, ByteStream& stream, std::uint16_t status,
                               std::string_view content_type, std::string_view body,
                               std::string_view cache_control, const HeaderList& extra,
                               bool head_only) {
    return send_buffer(stream, response_bytes(tls, status, content_type, body, cache_control,
                                              extra, head_only));
}

awaitable<Sent> write_text_response(bool tls, ByteStream& stream,
                                    std::string_view text, std::uint16_t status) {
    return send_buffer(stream, response_bytes(tls, status, kTextContentType, text,
                                              kCacheNoStore, {}, false));
}

awaitable<Sent> write_json_response(bool tls, ByteStream& stream,
                                    const Json& value, std::uint16_t status,
                                    const HeaderList& extra) {
    const std::string body = json_dumps(value, kJsonPythonDefault);
    return send_buffer(stream, response_bytes(tls, status, kJsonContentType, body,
                                              kCacheNoStore, extra, false));
}

}  // namespace vesk
