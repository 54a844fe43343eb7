#include "push/pushregtext.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/pytext.h"
#include "base/termtext.h"
#include "base/text.h"
#include "push/pushurl.h"

namespace vesk {

namespace {

constexpr std::string_view kEllipsis = "\xe2\x80\xa6";  // U+2026

std::string text_member(const Json& object, const char* key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// [A-Za-z0-9_-]{min,max} over the whole text.
bool is_token_text(std::string_view text, std::size_t min, std::size_t max) {
    if (text.size() < min || text.size() > max) return false;
    for (char c : text) {
        if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> push_key_bytes(std::string_view text) {
    auto decoded = base64url_decode(text);
    if (!decoded || decoded->size() != kPushKeyBytes) return std::nullopt;
    return decoded.release_value();
}

std::string cut_text(std::string_view text, std::size_t n) {
    const std::size_t bytes = utf8_prefix_bytes(text, n);
    if (bytes >= text.size()) return std::string(text);
    return std::string(text.substr(0, bytes)) + std::string(kEllipsis);
}

Result<Json> parse_push_registration(const Json& args) {
    const std::string url_text(py_strip(text_member(args, "url")));
    auto url = validate_push_url(url_text);
    if (!url) return url.release_error();
    if (!url->https) return fail("url must be https");
    const std::string id = text_member(args, "id");
    if (!is_token_text(id, kPushRegistrationIdMinChars, kPushRegistrationIdMaxChars)) {
        return fail("id is not a push registration id");
    }
    const std::string secret = text_member(args, "secret");
    if (!is_token_text(secret, kPushSecretMinChars, kPushSecretMaxChars)) {
        return fail("secret is not a push registration secret");
    }
    const std::string key = text_member(args, "key");
    if (!push_key_bytes(key)) return fail("key must be 32 bytes, base64url without padding");
    const std::string without_controls = replace_controls(text_member(args, "host"), "");
    const std::string host = cut_text(unicode_trim(without_controls), kPushHostLabelChars);

    std::string_view stored_url = url_text;
    while (!stored_url.empty() && stored_url.back() == '/') stored_url.remove_suffix(1);
    Json registration = Json::object();
    registration["url"] = std::string(stored_url);
    registration["id"] = id;
    registration["secret"] = secret;
    registration["key"] = key;
    registration["host"] = host;
    return registration;
}

}  // namespace vesk
