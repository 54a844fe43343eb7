// The sensitive-path rules with their Keynote test on the disk; see sensitive.h.
#include "files/sensitive.h"

#include <string>

#include "files/keynotezip.h"
#include "platform/browse.h"

namespace vesk {

namespace {

// Up to `limit` bytes from `offset` to the end of the file; none on a read error.
std::optional<std::string> read_span(const platform::File& file, std::uint64_t offset,
                                     std::size_t limit) {
    std::string bytes(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        auto n = platform::read_at(file, offset + got, bytes.data() + got, limit - got);
        if (!n) return std::nullopt;
        if (*n == 0) break;
        got += *n;
    }
    bytes.resize(got);
    return bytes;
}

}  // namespace

Refusal reject_sensitive_path(std::string_view path) {
    return sensitive_path_refusal(path, [path] { return is_keynote_file(path); });
}

Refusal reject_sensitive_opened_path(std::string_view path, const platform::File& file,
                                     KeynoteAnswer& cache) {
    return sensitive_path_refusal(path, [&] {
        if (!cache) cache = is_keynote_zip(file);
        return *cache;
    });
}

bool is_keynote_zip(const platform::File& file) {
    auto attributes = platform::file_attributes(file);
    if (!attributes || !attributes->regular) return false;
    auto head = read_span(file, 0, kZipSignatureBytes);
    if (!head || head->size() != kZipSignatureBytes) return false;
    const std::uint64_t size = attributes->size;
    const std::uint64_t start = size > kKeynoteTailBytes ? size - kKeynoteTailBytes : 0;
    auto tail = read_span(file, start, kKeynoteTailBytes);
    if (!tail) return false;
    return keynote_zip_lists_document(*head, *tail, start);
}

bool is_keynote_file(std::string_view path) {
    auto opened = platform::open_regular_file(path);
    if (!opened || !*opened) return false;
    return is_keynote_zip(**opened);
}

}  // namespace vesk
