// The download's request arguments and head values; see downloadhead.h.
#include "files/downloadhead.h"

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace vesk {

namespace {

constexpr std::string_view kBytesUnit = "bytes=";
constexpr std::string_view kDispositionPunctuation = "!#$&+-.^_|~`";

// ASCII digits only, within 64 bits; none otherwise (also for "").
std::optional<std::uint64_t> decimal_u64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::uint64_t download_limit(std::string_view argument) {
    std::string_view text = unicode_trim(argument);
    if (text.starts_with("+")) text.remove_prefix(1);
    const auto value = decimal_u64(text);
    if (!value || *value == 0) return kDownloadDefaultLimit;
    return std::min(*value, kDownloadLargestLimit);
}

RangeChoice choose_range(std::string_view if_range, std::string_view range, std::string_view etag,
                         std::uint64_t size) {
    const RangeChoice whole;
    if (!if_range.empty() && if_range != etag) return whole;
    const std::string_view value = unicode_trim(range);
    if (value.size() < kBytesUnit.size() || !ascii_iequal(value.substr(0, kBytesUnit.size()), kBytesUnit))
        return whole;
    const std::string_view spec = value.substr(kBytesUnit.size());
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return whole;
    const std::string_view first = unicode_trim(spec.substr(0, dash));
    const std::string_view last = unicode_trim(spec.substr(dash + 1));
    const auto start = decimal_u64(first);
    if (!start) return whole;  // also the suffix form "-N"
    std::optional<std::uint64_t> end;
    if (!last.empty()) {
        end = decimal_u64(last);
        if (!end || *end < *start) return whole;
    }
    if (*start >= size) return {RangeChoice::Kind::Unsatisfiable, 0, 0};
    return {RangeChoice::Kind::ByteRange, *start, end ? std::min(*end, size - 1) : size - 1};
}

std::string download_etag(std::uint64_t size, std::string_view mtime_ns_digits) {
    std::string etag = "\"";
    etag += std::to_string(size);
    etag += '-';
    etag += mtime_ns_digits;
    etag += '"';
    return etag;
}

std::string content_disposition_char(unsigned char byte) {
    if (is_ascii_alnum(byte) || kDispositionPunctuation.find(static_cast<char>(byte)) != std::string_view::npos)
        return std::string(1, static_cast<char>(byte));
    static constexpr char kHex[] = "0123456789ABCDEF";
    return {'%', kHex[byte >> 4], kHex[byte & 0xF]};
}

std::string content_disposition(std::string_view name) {
    std::string ascii;
    for (std::size_t pos = 0; pos < name.size();) {
        const char32_t cp = utf8_next(name, pos);
        const bool kept = cp >= 0x20 && cp <= 0x7E && cp != U'"' && cp != U'%' && cp != U'\\';
        ascii.push_back(kept ? static_cast<char>(cp) : '_');
    }
    std::string encoded;
    for (char c : name) encoded += content_disposition_char(static_cast<unsigned char>(c));
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace vesk
