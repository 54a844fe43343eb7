// SipHash-1-3 and the version tags built on it: 16 lower-case hexadecimal digits that name a
// text or a JSON state. The keys are fixed at zero, so a tag is the same on every road and
// across restarts. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vesk {

// SipHash with one compression round per 8-byte block and three finalisation rounds, fed in
// pieces; the result is the same however the bytes are split.
class SipHasher13 {
public:
    SipHasher13(std::uint64_t k0, std::uint64_t k1);
    void update(std::string_view bytes);
    std::uint64_t finish() const;

private:
    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;        // the pending bytes of an unfinished block, little-endian
    std::size_t tail_len_ = 0;      // 0..7
    std::uint64_t total_len_ = 0;   // bytes fed so far
};

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

// The tag of a text: SipHash-1-3 with both keys 0 over its bytes followed by one byte 0xFF,
// as 16 lower-case hexadecimal digits, zero-padded.
std::string text_hash_hex(std::string_view text);

// The text a state's tag is taken over: compact JSON ("," and ":", no white space), object
// members in their order, characters other than the quotation mark, the backslash and the
// controls below U+0020 written as UTF-8, non-finite floats as null. (Not json_dumps with
// kJsonCompact, which escapes non-ASCII text and writes NaN.)
std::string version_tag_text(const Json& value);

// text_hash_hex(version_tag_text(value)).
std::string json_version_tag(const Json& value);

}  // namespace vesk
