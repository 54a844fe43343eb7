// Text for the phone packed as {"z": <base64 of raw DEFLATE>, "size": <bytes of text>}: when
// "z" is longer than a budget, the text is cut from its front (at a line start where the kept
// tail has one) and compressed again, at most kCompressMaxPasses times; the end of the text
// survives. "size" is always the byte length of the text that "z" holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vesk {

inline constexpr int kCompressMaxPasses = 8;
inline constexpr int kCompressLevel = 6;
// A text shorter than this is never cut, even when its answer is over the budget.
inline constexpr std::size_t kCompressMinCutBytes = 1024;
// The share of the proportional estimate that a cut keeps.
inline constexpr double kCompressKeepFactor = 0.9;

// Raw DEFLATE (no header, no checksum) of `bytes` at kCompressLevel, in one finished stream.
std::string deflate_raw(std::string_view bytes);

struct CompressedText {
    std::string z;
    std::size_t size = 0;
};
// `budget` counts characters of "z". Never fails.
CompressedText compress_pane_text(std::string_view text, std::size_t budget);
// {"z", "size"} in this order.
Json compressed_text_json(const CompressedText& packed);

}  // namespace vesk
