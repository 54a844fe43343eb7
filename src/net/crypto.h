// Key schedule and seal of the sealed relay channel: a relay device's root key, the pair id that
// names its meeting point at the relay, HKDF, and ChaCha20-Poly1305 (RFC 8439), which the push
// notifications seal their payloads with too. The six protocol constants must give the same
// bytes as the phone app (the test phone reads them out of this header), so they are fixed for
// good: changing the root or pair-id label changes the pair id of every stored device.
#pragma once

#include <cstddef>
#include <optional>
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
// First part of the associated data of every sealed frame, in both directions.
inline constexpr std::string_view kFrameAdPrefix = "vesk1";
// HKDF info of the key of the frames the phone seals, and of those the host seals.
inline constexpr std::string_view kPhoneToHostLabel = "vesk p->h";
inline constexpr std::string_view kHostToPhoneLabel = "vesk h->p";
// First part of every confirmation plaintext.
inline constexpr std::string_view kConfirmationLabel = "vesk confirm";

inline constexpr std::size_t kAeadKeyBytes = 32;
inline constexpr std::size_t kAeadNonceBytes = 12;
inline constexpr std::size_t kAeadTagBytes = 16;

// HKDF-SHA256 (RFC 5869): extract with `salt` (empty: HashLen zero bytes), expand with `info`
// to `length` bytes. Fails only when the crypto library does.
Result<std::string> hkdf_sha256(std::string_view salt, std::string_view ikm, std::string_view info,
                                std::size_t length);

// HKDF-SHA256 (RFC 5869) of the secret with an empty salt and kChannelRootLabel as info:
// 32 bytes. A secret under kMinPairingSecretBytes fails with "pairing secret too short".
Result<std::string> channel_root_key(std::string_view secret);

// SHA-256 of `root_key` followed by kPairIdLabel; its first 8 bytes as 16 lower-case
// hexadecimal digits. Always computed from the root key, never from the secret itself.
std::string pair_id(std::string_view root_key);

// ChaCha20-Poly1305 as RFC 8439 defines it, with a kAeadKeyBytes key and a kAeadNonceBytes
// nonce: the ciphertext followed by the kAeadTagBytes tag, appended to `out`. The working copy
// of the key and the cipher state are wiped before it returns. Fails only when the crypto
// library does (or the key or nonce has the wrong size).
Result<void> aead_encrypt_into(std::string& out, std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view associated_data);
Result<std::string> aead_encrypt(std::string_view key, std::string_view nonce,
                                 std::string_view plaintext, std::string_view associated_data);

// The reverse: `sealed` is ciphertext followed by the tag, compared in constant time. None when
// the tag does not match, `sealed` is shorter than a tag, or the crypto library fails.
std::optional<std::string> aead_decrypt(std::string_view key, std::string_view nonce,
                                        std::string_view sealed, std::string_view associated_data);

}  // namespace vesk
