// Key schedule of the sealed relay channel: a relay device's root key and the pair id that
// names its meeting point at the relay. Both must give the same bytes as the phone app, so the
// labels below are fixed for good: changing one changes the pair id of every stored device.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vesk {

inline constexpr std::size_t kMinPairingSecretBytes = 16;  // the state store keeps 32
inline constexpr std::size_t kRootKeyBytes = 32;
inline constexpr std::size_t kPairIdHexDigits = 16;  // the first 8 digest bytes
// HKDF info of the root key (ASCII, no terminator).
inline constexpr std::string_view kChannelRootLabel = "vesk relay root v1";
// Appended to the root key before hashing in pair_id.
inline constexpr std::string_view kPairIdLabel = "vesk pair id";

// HKDF-SHA256 (RFC 5869) of the secret with an empty salt and kChannelRootLabel as info:
// 32 bytes. A secret under kMinPairingSecretBytes fails with "pairing secret too short".
Result<std::string> channel_root_key(std::string_view secret);

// SHA-256 of `root_key` followed by kPairIdLabel; its first 8 bytes as 16 lower-case
// hexadecimal digits. Always computed from the root key, never from the secret itself.
std::string pair_id(std::string_view root_key);

}  // namespace vesk
