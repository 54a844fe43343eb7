// Random codes, bearer tokens, hashes and the constant-time comparison of stored secrets.
// All randomness comes from the operating system's random source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

inline constexpr std::string_view kDeviceIdAlphabet =
    "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // 57 characters
inline constexpr std::string_view kDigitAlphabet = "0123456789";
inline constexpr std::string_view kTempNameAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";

// `n` bytes from the system random source. A failure of the source is fatal: the process
// aborts with a message, since nothing that was being built may be saved.
std::string random_bytes(std::size_t n);
// 8 characters drawn uniformly from `alphabet` (ASCII).
std::string random_code(std::string_view alphabet);
// One draw of random_code: the index into an alphabet of `n` characters that the 64-bit random
// value `v` gives, or none when `v` falls in the rejected zone and a new value must be drawn.
std::optional<std::uint64_t> code_index(std::uint64_t v, std::uint64_t n);
// base64url of `n` random bytes without padding: ceil(4n/3) characters.
std::string token_urlsafe(std::size_t n);
// `n` random bytes as 2n lower-case hexadecimal digits.
std::string random_hex(std::size_t n);
// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// Equal lengths and equal bytes, in a time that depends only on the length.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace vesk
