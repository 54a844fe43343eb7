// The sensitive-path rules with their Keynote test on the disk; see sensitive.h.
#include "files/sensitive.h"

#include <algorithm>
#include <string>

#include "files/keynotezip.h"
#include "platform/browse.h"

namespace vesk {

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
    auto head = platform::read_up_to(file, 0, kZipSignatureBytes);
    if (!head || head->size() != kZipSignatureBytes) return false;
    const std::uint64_t size = attributes->size;
    const std::uint64_t start = size > kKeynoteTailBytes ? size - kKeynoteTailBytes : 0;
    auto tail = platform::read_up_to(file, start, std::min(kKeynoteTailBytes, size - start));
    if (!tail) return false;
    return keynote_zip_lists_document(*head, *tail, start);
}

bool is_keynote_file(std::string_view path) {
    auto opened = platform::open_regular_file(path);
    if (!opened || !*opened) return false;
    return is_keynote_zip(**opened);
}

}  // namespace vesk
