#include "base/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace vesk {

namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kNotInAlphabet = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_decode_table(std::string_view alphabet) {
    DecodeTable table{};
    for (auto& v : table) v = kNotInAlphabet;
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr DecodeTable kStandardTable = make_decode_table(kStandardAlphabet);
constexpr DecodeTable kUrlTable = make_decode_table(kUrlAlphabet);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 0x3F]);
        out.push_back(alphabet[(v >> 6) & 0x3F]);
        out.push_back(alphabet[v & 0x3F]);
    }
    const std::size_t rest = n - i;
    if (rest == 1) {
        const std::uint32_t v = in[i] << 16;
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 0x3F]);
        if (pad) out.append("==");
    } else if (rest == 2) {
        const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 0x3F]);
        out.push_back(alphabet[(v >> 6) & 0x3F]);
        if (pad) out.push_back('=');
    }
    return out;
}

Error invalid_symbol(std::string_view text, std::size_t offset) {
    return fail("invalid symbol " + std::to_string(static_cast<unsigned char>(text[offset])) +
                    " at offset " + std::to_string(offset),
                ErrorKind::InvalidData);
}

// Decodes `data` (symbols of `table` only, no padding). A final group of 2 or 3 symbols carries
// 1 or 2 bytes; the bits of its last symbol past those bytes must be zero, so every byte string
// has exactly one accepted encoding.
Result<std::string> decode_symbols(std::string_view data, const DecodeTable& table) {
    if (data.size() % 4 == 1)
        return fail("invalid input length " + std::to_string(data.size()), ErrorKind::InvalidData);
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    // Sized once and written through a pointer: the whole groups fill it exactly.
    std::string out(n / 4 * 3, '\0');
    auto* to = reinterpret_cast<unsigned char*>(out.data());
    std::size_t i = 0;
    auto symbol = [&](std::size_t at) { return static_cast<std::uint32_t>(table[in[at]]); };
    for (; i + 4 <= n; i += 4) {
        const std::uint32_t a = symbol(i), b = symbol(i + 1), c = symbol(i + 2), d = symbol(i + 3);
        if ((a | b | c | d) & 0xC0) {  // a symbol outside the alphabet
            for (std::size_t k = i; k < i + 4; ++k)
                if (table[in[k]] == kNotInAlphabet) return invalid_symbol(data, k);
        }
        const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        *to++ = static_cast<unsigned char>(v >> 16);
        *to++ = static_cast<unsigned char>((v >> 8) & 0xFF);
        *to++ = static_cast<unsigned char>(v & 0xFF);
    }
    const std::size_t rest = n - i;
    if (rest == 0) return out;
    for (std::size_t k = i; k < n; ++k)
        if (table[in[k]] == kNotInAlphabet) return invalid_symbol(data, k);
    std::uint32_t v = (symbol(i) << 18) | (symbol(i + 1) << 12);
    if (rest == 3) v |= symbol(i + 2) << 6;
    const std::uint32_t stray = rest == 2 ? v & 0xFFFF : v & 0xFF;
    if (stray != 0) {
        const std::size_t last = n - 1;
        return fail("invalid last symbol " + std::to_string(in[last]) + " at offset " +
                        std::to_string(last),
                    ErrorKind::InvalidData);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (rest == 3) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandardAlphabet, true); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlAlphabet, false); }

Result<std::string> base64_decode(std::string_view text) {
    for (std::size_t k = 0; k < text.size(); ++k)
        if (text[k] != '=' && kStandardTable[static_cast<unsigned char>(text[k])] == kNotInAlphabet)
            return invalid_symbol(text, k);
    // "=" may only close the text, once or twice, and must fill the last group of four.
    const std::size_t data_end = std::min(text.find('='), text.size());
    if (text.find_first_not_of('=', data_end) != std::string_view::npos)
        return fail("invalid padding", ErrorKind::InvalidData);
    const std::size_t pads = text.size() - data_end;
    if (pads > 2) return fail("invalid padding", ErrorKind::InvalidData);
    if (data_end % 4 == 1)  // no padding can complete such a text
        return fail("invalid input length " + std::to_string(text.size()), ErrorKind::InvalidData);
    if (text.size() % 4 != 0) return fail("invalid padding", ErrorKind::InvalidData);
    return decode_symbols(text.substr(0, data_end), kStandardTable);
}

Result<std::string> base64url_decode(std::string_view text) {
    if (const std::size_t at = text.find('='); at != std::string_view::npos) {
        for (std::size_t k = 0; k < at; ++k)
            if (kUrlTable[static_cast<unsigned char>(text[k])] == kNotInAlphabet)
                return invalid_symbol(text, k);
        return fail("invalid padding: none is allowed", ErrorKind::InvalidData);
    }
    return decode_symbols(text, kUrlTable);
}

}  // namespace vesk
