// Base64 (RFC 4648): standard with "=" padding, and the URL-safe alphabet without padding.
// The decoders are strict: canonical padding, no stray trailing bits, no characters outside
// the alphabet.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vesk {

std::string base64_encode(std::string_view bytes);      // standard, padded
void base64_encode_append(std::string& out, std::string_view bytes);  // the same, appended
std::string base64url_encode(std::string_view bytes);   // "-" "_", no padding
Result<std::string> base64_decode(std::string_view text);     // standard, padding required
Result<std::string> base64url_decode(std::string_view text);  // URL-safe, no padding allowed

}  // namespace vesk
