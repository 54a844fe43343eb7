// Every HTTP answer of the gateway except the WebSocket switching answer: the response head
// with its fixed headers (the web client's security headers among them) and the writers that
// put a whole answer on a connection. The writers never close the connection; they say
// whether the answer went out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/async.h"
#include "base/json.h"
#include "net/bytestream.h"
#include "net/httpparse.h"

namespace vesk {

inline constexpr std::string_view kCacheNoStore = "no-store";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// The status line, Date, Content-Type, Content-Length, Cache-Control, keep-alive, the
// security headers (Strict-Transport-Security only when `tls`: the gateway speaks TLS), then
// `extra` in order.
std::string write_response_head(bool tls, std::uint16_t status,
                                std::uint64_t content_length, std::string_view content_type,
                                const HeaderList& extra, std::string_view cache_control);

// "Thu, 01 Jan 1970 00:00:00 GMT" for 0.
std::string http_date(std::int64_t unix_seconds);

// Each character (U+0000..U+00FF, given as UTF-8) as the one byte of its value.
std::string latin1_head_bytes(std::string_view text);

enum class Sent { answered, failed };

// Head and body in one write. `head_only` (an answer to HEAD) sends the head a GET would get,
// its Content-Length included, and no body. Each writer reads all its arguments before it
// returns, so they may be temporaries; only the stream must live until the wait ends.
awaitable<Sent> write_response(bool tls, ByteStream& stream,
                               std::uint16_t status, std::string_view content_type,
                               std::string_view body, std::string_view cache_control,
                               const HeaderList& extra = {}, bool head_only = false);
awaitable<Sent> write_text_response(bool tls, ByteStream& stream,
                                    std::string_view text, std::uint16_t status);
awaitable<Sent> write_json_response(bool tls, ByteStream& stream,
                                    const Json& value, std::uint16_t status,
                                    const HeaderList& extra = {});

}  // namespace vesk
