// What the download reads from its request and writes into its answer's head: the size limit,
// the byte range (with If-Range), the validator and the two forms of the file name. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

inline constexpr std::uint64_t kDownloadDefaultLimit = 8'388'608;  // bytes, without a limit
inline constexpr std::uint64_t kDownloadLargestLimit = 2'147'483'648;

// The `limit` argument (trimmed; an optional "+" and ASCII digits, 64 bits): a value other
// than 0, at most kDownloadLargestLimit; anything else gives kDownloadDefaultLimit.
std::uint64_t download_limit(std::string_view argument);

struct RangeChoice {
    enum class Kind { WholeFile, ByteRange, Unsatisfiable };
    Kind kind = Kind::WholeFile;
    std::uint64_t start = 0;  // ByteRange: both ends inclusive, end < size
    std::uint64_t end = 0;
};
// One "bytes=first-[last]" range, applied only when If-Range is absent or equals `etag` byte
// for byte; suffix ranges, lists and anything malformed give the whole file.
RangeChoice choose_range(std::string_view if_range, std::string_view range, std::string_view etag,
                         std::uint64_t size);

// A double quote, the size, "-", the modification time in nanoseconds, a double quote.
std::string download_etag(std::uint64_t size, std::string_view mtime_ns_digits);

// The filename* form of one byte of the name: letters, digits and !#$&+-.^_|~` as they are,
// every other byte as %XX.
std::string content_disposition_char(unsigned char byte);
// "attachment; filename=\"<ASCII name>\"; filename*=UTF-8''<encoded name>": in the ASCII
// name every character outside U+0020..U+007E, and the double quote, "%" and "\", is "_".
std::string content_disposition(std::string_view name);

}  // namespace vesk
