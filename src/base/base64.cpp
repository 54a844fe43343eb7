#include "base/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Two output characters for each 12-bit group of input, so three input bytes take two table
// lookups: terminal output crosses the relay base64-encoded, 30 KB a frame.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable make_pair_table(std::string_view alphabet) {
    PairTable table{};
    for (std::size_t v = 0; v < table.size(); ++v) table[v] = {alphabet[v >> 6], alphabet[v & 0x3F]};
    return table;
}

constexpr PairTable kStandardPairs = make_pair_table(kStandardAlphabet);
constexpr PairTable kUrlPairs = make_pair_table(kUrlAlphabet);

#if defined(__x86_64__)
// 24 input bytes to 32 characters per step with AVX2 (W. Muła and D. Lemire, "Faster Base64
// Encoding and Decoding Using AVX2 Instructions", 2018): the bytes are spread into 32-bit
// lanes, cut into 6-bit fields, and each field is moved to its character by adding an offset
// chosen per range. Reads stay within the input: the first load leaves out the 4 bytes
// before it, the others start 4 bytes back. Answers how many input bytes it took.
__attribute__((target("avx2"))) std::size_t encode_avx2(const unsigned char* in, std::size_t n, char* out,
                                                         bool url) {
    if (n < 28) return 0;
    const __m256i spread = _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                                           14, 15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5);
    const signed char plus = url ? -17 : -19;   // 62: "-" or "+"
    const signed char slash = url ? 32 : -16;   // 63: "_" or "/"
    const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, plus, slash, 0, 0,  //
                                             65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, plus, slash, 0, 0);
    const __m256i first_mask = _mm256_set_epi32(INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN,
                                                INT32_MIN, 0);
    __m256i v = _mm256_maskload_epi32(reinterpret_cast<const int*>(in - 4), first_mask);
    std::size_t done = 0;
    for (;;) {
        const __m256i lanes = _mm256_shuffle_epi8(v, spread);
        const __m256i hi = _mm256_mulhi_epu16(_mm256_and_si256(lanes, _mm256_set1_epi32(0x0fc0fc00)),
                                              _mm256_set1_epi32(0x04000040));
        const __m256i lo = _mm256_mullo_epi16(_mm256_and_si256(lanes, _mm256_set1_epi32(0x003f03f0)),
                                              _mm256_set1_epi32(0x01000010));
        const __m256i fields = _mm256_or_si256(hi, lo);
        __m256i index = _mm256_subs_epu8(fields, _mm256_set1_epi8(51));
        index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(fields, _mm256_set1_epi8(25)));
        const __m256i chars = _mm256_add_epi8(fields, _mm256_shuffle_epi8(offsets, index));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
        out += 32;
        done += 24;
        if (n - done < 28) return done;
        v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done - 4));
    }
}

bool have_avx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

// Appends the encoding to `out`, written in place (no per-character growth checks).
void encode_into(std::string& out, std::string_view bytes, std::string_view alphabet, bool pad) {
    const bool url = alphabet != kStandardAlphabet;
    const PairTable& pairs = url ? kUrlPairs : kStandardPairs;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    const std::size_t rest = n % 3;
    const std::size_t length = n / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
    const std::size_t start = out.size();
    out.resize(start + length);
    char* o = out.data() + start;
    const char* a = alphabet.data();
    std::size_t i = 0;
#if defined(__x86_64__)
    if (have_avx2()) {
        i = encode_avx2(in, n, o, url);
        o += i / 3 * 4;
    }
#endif
    // Six bytes at a time from one 8-byte load (the two spare bytes are not used).
    for (; i + 8 <= n; i += 6) {
        std::uint64_t word;
        std::memcpy(&word, in + i, 8);
        word = __builtin_bswap64(word);
        std::memcpy(o, pairs[(word >> 52) & 0xFFF].data(), 2);
        std::memcpy(o + 2, pairs[(word >> 40) & 0xFFF].data(), 2);
        std::memcpy(o + 4, pairs[(word >> 28) & 0xFFF].data(), 2);
        std::memcpy(o + 6, pairs[(word >> 16) & 0xFFF].data(), 2);
        o += 8;
    }
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        std::memcpy(o, pairs[v >> 12].data(), 2);
        std::memcpy(o + 2, pairs[v & 0xFFF].data(), 2);
        o += 4;
    }
    if (rest == 1) {
        const std::uint32_t v = in[i] << 16;
        *o++ = a[v >> 18];
        *o++ = a[(v >> 12) & 0x3F];
        if (pad) {
            *o++ = '=';
            *o++ = '=';
        }
    } else if (rest == 2) {
        const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
        *o++ = a[v >> 18];
        *o++ = a[(v >> 12) & 0x3F];
        *o++ = a[(v >> 6) & 0x3F];
        if (pad) *o++ = '=';
    }
}

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    encode_into(out, bytes, alphabet, pad);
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

void base64_encode_append(std::string& out, std::string_view bytes) { encode_into(out, bytes, kStandardAlphabet, true); }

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
