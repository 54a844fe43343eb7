// libFuzzer target for the base64 codecs: the strict standard and URL-safe decoders, and the
// lenient decoder of the relay's "d" payloads, on any text.
//
// Checks, beyond "no crash": every byte string encodes to a text each decoder reads back to
// it; a text the strict decoders accept is the one canonical encoding of what they give; the
// lenient decoder agrees with the strict one wherever that one accepts; every failure text is
// one of the decoders' own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "relay/relaymsg.h"

#include "check.h"

namespace {

using namespace vesk;
using fuzzing::check;

bool is_number(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// "<head><number>" or "<head><number> at offset <number>".
bool numbered(std::string_view text, std::string_view head, bool with_offset) {
    if (!text.starts_with(head)) return false;
    text.remove_prefix(head.size());
    if (!with_offset) return is_number(text);
    const std::size_t at = text.find(" at offset ");
    return at != std::string_view::npos && is_number(text.substr(0, at)) &&
           is_number(text.substr(at + std::string_view(" at offset ").size()));
}

bool strict_text(std::string_view text) {
    return text == "invalid padding" || text == "invalid padding: none is allowed" ||
           numbered(text, "invalid input length ", false) || numbered(text, "invalid symbol ", true) ||
           numbered(text, "invalid last symbol ", true);
}

bool lenient_text(std::string_view text) {
    constexpr std::string_view kHead = "Incorrect padding or bad base64: ";
    if (!text.starts_with(kHead)) return false;
    text.remove_prefix(kHead.size());
    return text == "Incorrect padding" ||
           text.starts_with("Invalid base64-encoded string: number of data characters (");
}

void check_decoded(std::string_view text, const Result<std::string>& decoded, bool url) {
    if (!decoded) {
        check(strict_text(decoded.error().text()));
        return;
    }
    check(decoded->size() <= text.size());
    check((url ? base64url_encode(*decoded) : base64_encode(*decoded)) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // The input as bytes to encode.
    const std::string standard = base64_encode(bytes);
    const std::string url = base64url_encode(bytes);
    check(standard.size() % 4 == 0 && url.find('=') == std::string::npos);
    std::string appended = "x";
    base64_encode_append(appended, bytes);
    check(appended == "x" + standard);
    check(*base64_decode(standard) == bytes);
    check(*base64url_decode(url) == bytes);
    check(*py_b64decode(standard) == bytes);

    // The input as text to decode.
    const auto strict = base64_decode(bytes);
    check_decoded(bytes, strict, false);
    check_decoded(bytes, base64url_decode(bytes), true);
    const auto lenient = py_b64decode(bytes);
    if (!lenient) check(lenient_text(lenient.error().text()));
    if (strict) check(lenient && *lenient == *strict);
    return 0;
}
