// libFuzzer target for the request-head parser, URL splitting, percent decoding and query
// parsing. The input is a request head as raw bytes; the target text of an accepted head, and
// the whole input made valid UTF-8, go through split_url, percent_decode and parse_query.
//
// Checks, beyond "no crash": an accepted head keeps every invariant of the request model
// (lower-case names, each once, no transfer-encoding, stripped values, valid UTF-8, a body
// length within the limit); split_url's parts hold no fragment, no removed control characters
// and the error is one of its three texts; the decoded texts are valid UTF-8 and every query
// entry holds at least one value, none empty, no key twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "base/pytext.h"
#include "base/text.h"
#include "net/httpparse.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool valid_utf8(std::string_view text) { return !vesk::utf8_validate(text); }

void check_query(std::string_view text) {
    const auto query = vesk::parse_query(text);
    std::set<std::string> keys;
    for (const auto& [key, values] : query) {
        check(valid_utf8(key));
        check(keys.insert(key).second);
        check(!values.empty());
        for (const auto& value : values) check(!value.empty() && valid_utf8(value));
        check(vesk::query_param_or(query, key, "\xff") == values.front());
    }
}

void check_split(std::string_view text) {
    const auto split = vesk::split_url(text);
    if (const auto* error = std::get_if<std::string>(&split)) {
        constexpr std::string_view kNotAddress = " does not appear to be an IPv4 or IPv6 address";
        check(*error == "Invalid IPv6 URL" || *error == "IPvFuture address is invalid" ||
              (error->size() > kNotAddress.size() &&
               std::string_view(*error).substr(error->size() - kNotAddress.size()) == kNotAddress));
        return;
    }
    const auto& url = std::get<vesk::SplitUrl>(split);
    for (const std::string* part : {&url.netloc, &url.path, &url.query}) {
        check(part->find_first_of("\t\n\r#") == std::string::npos);
    }
    check(url.path.find('?') == std::string::npos);
    check(url.netloc.find_first_of("/?") == std::string::npos);
    check_query(url.query);
    const std::string path = vesk::percent_decode(url.path);
    check(valid_utf8(path));
    if (url.path.find('%') == std::string::npos) check(path == url.path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (const auto head = vesk::parse_request_head(bytes)) {
        check(head->body_length <= vesk::kMaxBodyBytes);
        check(valid_utf8(head->method) && valid_utf8(head->target));
        std::set<std::string> names;
        for (const auto& [name, value] : head->headers) {
            check(!name.empty() && valid_utf8(name) && valid_utf8(value));
            check(names.insert(name).second);
            check(name != "transfer-encoding");
            check(name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ:") == std::string::npos);
            check(vesk::py_strip(name) == name && vesk::py_strip(value) == value);
            check(vesk::get_header(head->headers, name) == value);
        }
        check_split(head->target);
    }

    // Any text; the decoder also on bytes that are no UTF-8 at all (no crash, nothing more).
    const std::string text = vesk::utf8_lossy(bytes);
    check_split(text);
    check_query(text);
    const std::string decoded = vesk::percent_decode(text);
    check(valid_utf8(decoded) && decoded.size() <= text.size() + 2 * (text.size() / 3 + 1));
    static_cast<void>(vesk::percent_decode(bytes));
    return 0;
}
