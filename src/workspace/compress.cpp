#include "workspace/compress.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <zlib.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace vesk {

namespace {

inline constexpr int kRawDeflateWindowBits = -15;  // negative: no zlib header or trailer
inline constexpr int kDeflateMemLevel = 8;          // zlib's default
inline constexpr std::size_t kMaxUtf8ContinuationBytes = 3;

// How many of `len` bytes a cut keeps: the proportional estimate, truncated, never negative.
std::size_t keep_estimate(std::size_t len, std::size_t budget, std::size_t zlen) {
    const double keep = static_cast<double>(len) * static_cast<double>(budget) / static_cast<double>(zlen) *
                        kCompressKeepFactor;
    if (!(keep > 0)) return 0;
    if (keep >= static_cast<double>(len)) return len;
    return static_cast<std::size_t>(keep);
}

// The last `keep` bytes, from just after their first line feed; without one, from the first
// byte that does not continue a UTF-8 character (at most three are dropped).
std::string_view cut_front(std::string_view text, std::size_t keep) {
    std::string_view tail = text.substr(text.size() - keep);
    const auto line_feed = tail.find('\n');
    if (line_feed != std::string_view::npos) return tail.substr(line_feed + 1);
    std::size_t skip = 0;
    while (skip < kMaxUtf8ContinuationBytes && skip < tail.size() &&
           (static_cast<unsigned char>(tail[skip]) & 0xC0) == 0x80)
        ++skip;
    return tail.substr(skip);
}

}  // namespace

std::string deflate_raw(std::string_view bytes) {
    z_stream stream{};
    if (deflateInit2(&stream, kCompressLevel, Z_DEFLATED, kRawDeflateWindowBits, kDeflateMemLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // The bound holds the whole stream, so one call finishes it.
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

CompressedText compress_pane_text(std::string_view text, std::size_t budget) {
    std::string_view current = text;
    std::string z;
    for (int pass = 1; pass <= kCompressMaxPasses; ++pass) {
        z = base64_encode(deflate_raw(current));
        if (z.size() <= budget || current.size() < kCompressMinCutBytes || pass == kCompressMaxPasses) break;
        const std::size_t keep = keep_estimate(current.size(), budget, z.size());
        current = keep == 0 ? std::string_view() : cut_front(current, keep);
    }
    return CompressedText{std::move(z), current.size()};
}

Json compressed_text_json(const CompressedText& packed) {
    Json answer = Json::object();
    answer["z"] = packed.z;
    answer["size"] = packed.size;
    return answer;
}

}  // namespace vesk
