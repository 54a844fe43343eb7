// One text window of a file, from the bytes read at its offset: sniffed for a zero byte at
// the start of the file, cut before a character that the window cuts off, and halved while
// its JSON form (ASCII escapes, as the answer is written) is too large. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

inline constexpr std::size_t kTextWindowBytes = 32'768;      // read for one text window
inline constexpr std::size_t kSniffBytes = 8'192;            // searched for a zero byte
inline constexpr std::size_t kTextJsonBound = 73'728;        // bytes of the text's JSON form
inline constexpr std::size_t kSmallestHalvedWindow = 1'024;  // not halved again

// Whether the first `count` bytes hold a zero byte.
bool has_nul_byte(std::string_view bytes, std::size_t count);

struct TextWindow {
    enum class Kind { Text, Binary, NotUtf8 };
    Kind kind = Kind::Text;
    std::string text;  // Text only
};

// `bytes` were read at `offset` of a file of `size` bytes. Binary: a zero byte among the
// first kSniffBytes at offset 0, or no UTF-8 text at offset 0. NotUtf8: no UTF-8 text after
// the start. The text ends at a whole character; "next" is offset plus its byte length.
TextWindow text_window(std::string_view bytes, std::uint64_t offset, std::uint64_t size);

}  // namespace vesk
