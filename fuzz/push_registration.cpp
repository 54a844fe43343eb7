// libFuzzer target for a phone's push registration: the URL check and the registration's
// fields.
//
// The input is five texts separated by NUL bytes (url, id, secret, key, host), or, when it is
// a JSON object, the request's arguments themselves. Checks, beyond "no crash": every refusal
// is one of the listed texts; a URL that passes is written back from its parts and reads the
// same; a registration has its five keys in order, an https url, a key of 32 bytes and a host
// label without control characters and within its length; reading a registration again gives
// it unchanged; cutting a cut text changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "push/pushregtext.h"
#include "push/pushurl.h"

#include "../tests/support/json_same.h"

#include "check.h"

namespace {

using namespace vesk;
using support::same_value;
using fuzzing::check;

bool url_refusal(std::string_view text) {
    return text == "url must be https" || text == "url must be a plain https address" || text == "bad port in url" ||
           text == "url needs a host name";
}

bool registration_refusal(std::string_view text) {
    return url_refusal(text) || text == "id is not a push registration id" ||
           text == "secret is not a push registration secret" ||
           text == "key must be 32 bytes, base64url without padding";
}

void check_url(std::string_view url) {
    const auto parsed = validate_push_url(url);
    const auto https = require_https_url(url);
    if (!parsed) {
        check(url_refusal(parsed.error().text()));
        check(!https && https.error().text() == parsed.error().text());
        return;
    }
    check(https.ok() == parsed->https);
    if (!https) check(https.error().text() == "url must be https");
    check(!parsed->host.empty() && parsed->host.size() <= 253 && parsed->port != 0);
    check(ascii_lower(parsed->host) == parsed->host);
    check(parsed->path.empty() || (parsed->path.front() == '/' && parsed->path.back() != '/'));
    const std::string again_text = std::string(parsed->https ? kHttpsPrefix : kHttpPrefix) + parsed->host + ":" +
                                   std::to_string(parsed->port) + parsed->path + "/";
    const auto again = validate_push_url(again_text);
    check(again && again->host == parsed->host && again->port == parsed->port && again->https == parsed->https &&
          again->path == parsed->path);
}

void check_registration(const Json& args) {
    const auto registration = parse_push_registration(args);
    if (!registration) {
        check(registration_refusal(registration.error().text()));
        return;
    }
    const Json& r = *registration;
    check(r.is_object() && r.size() == 5);
    std::vector<std::string> keys;
    for (const auto& [key, value] : r.items()) {
        keys.push_back(key);
        check(value.is_string());
    }
    check(keys == std::vector<std::string>{"url", "id", "secret", "key", "host"});
    check(require_https_url(r["url"].get<std::string>()).ok());
    check(push_key_bytes(r["key"].get<std::string>()).has_value());
    const std::string& host = r["host"].get_ref<const std::string&>();
    check(utf8_length(host) <= kPushHostLabelChars + 1);
    for (std::size_t pos = 0; pos < host.size();) {
        const char32_t c = utf8_next(host, pos);
        check(c >= 0x20 && !(c >= 0x7F && c <= 0x9F));
    }
    const auto again = parse_push_registration(r);
    check(again && same_value(*again, r));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_json_document(bytes);
    if (const Json* value = std::get_if<Json>(&parsed); value && value->is_object()) {
        check_registration(*value);
        return 0;
    }
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (fields.size() < 5) {
        const std::size_t end = std::min(bytes.find('\0', start), bytes.size());
        fields.emplace_back(bytes.substr(std::min(start, bytes.size()), end - std::min(start, bytes.size())));
        start = end + 1;
    }
    check_url(fields[0]);
    Json args = Json::object();
    const char* names[] = {"url", "id", "secret", "key", "host"};
    for (std::size_t i = 0; i < 5; ++i) args[names[i]] = utf8_lossy(fields[i]);
    check_registration(args);
    const std::string cut = cut_text(fields[4], 7);
    check(cut_text(cut, 7) == cut);
    return 0;
}
