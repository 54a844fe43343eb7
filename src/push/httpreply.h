// The answer reader of the hosted relay client: one HTTP/1.1 answer, read whole into memory,
// judged again over the whole buffer after every read. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

inline constexpr std::size_t kHostedReplyMaxBytes = 65'536;  // the whole answer, interim heads too
inline constexpr std::size_t kChunkMaxBytes = 65'536;        // one chunk of a chunked body

// One complete answer of the hosted relay.
struct HostedRelayReply {
    std::uint16_t status = 0;
    std::optional<std::uint64_t> retry_after;  // seconds, from `retry-after`
    std::string body;                          // de-chunked when the answer was chunked
};

enum class ReplyState { Complete, NeedMore, Broken };

// Complete: `reply` holds the answer. Broken: `broken` says why.
struct ReplyProgress {
    ReplyState state = ReplyState::NeedMore;
    HostedRelayReply reply;
    std::string broken;
};
// Complete: `body` holds the decoded body. Broken: `broken` says why.
struct BodyProgress {
    ReplyState state = ReplyState::NeedMore;
    std::string body;
    std::string broken;
};

// The answer in `bytes` (everything received so far); `closed` once the peer ended the
// stream. Interim heads (1xx other than 101) are skipped up to their blank line. Broken texts:
// "its answer ended before its headers did", "it did not answer in HTTP", "its answer ended in
// the middle of its body", "its answer has a malformed chunk".
ReplyProgress parse_http_reply(std::string_view bytes, bool closed);

// A chunked body received so far: sizes in hexadecimal (one "+" allowed, extensions after ";"
// ignored, at most kChunkMaxBytes), the two bytes after each chunk's data skipped unchecked,
// trailers after the last chunk not read.
BodyProgress dechunk_body(std::string_view body);

// The pieces of a text between runs of Unicode white space (Rust's split_whitespace).
std::vector<std::string_view> white_space_pieces(std::string_view text);

// An unsigned decimal with one optional leading "+", ASCII digits only; none on overflow.
std::optional<std::uint64_t> parse_plus_decimal(std::string_view text, std::uint64_t max);

}  // namespace vesk
