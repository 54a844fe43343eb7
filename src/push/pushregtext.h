// A push registration as the phone hands it over: the checks of its url, id, secret and key,
// and the host label it names, cut to its length. Pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace vesk {

inline constexpr std::size_t kPushRegistrationIdMinChars = 16;
inline constexpr std::size_t kPushRegistrationIdMaxChars = 64;
inline constexpr std::size_t kPushSecretMinChars = 32;
inline constexpr std::size_t kPushSecretMaxChars = 128;
inline constexpr std::size_t kPushKeyBytes = 32;
inline constexpr std::size_t kPushHostLabelChars = 64;

// At most n characters (code points), with "…" after a cut text.
std::string cut_text(std::string_view text, std::size_t n);

// {"url", "id", "secret", "key", "host"} from the request's arguments, or the text of the
// first failing check: validate_push_url's texts or "url must be https", "id is not a push
// registration id", "secret is not a push registration secret", "key must be 32 bytes,
// base64url without padding".
Result<Json> parse_push_registration(const Json& args);

// The 32 bytes of a registration's key (base64url without padding); none for any other text.
std::optional<std::string> push_key_bytes(std::string_view text);

}  // namespace vesk
