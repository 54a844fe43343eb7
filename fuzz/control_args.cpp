// libFuzzer target for the fields of the phone's control messages through the relay: the
// integer fields of "open", "resize" and "scroll", the sid and sizes of the attached streams,
// and the request classes of "api".
//
// The input is JSON: an object is the message itself; any other value is put in every field.
// Checks, beyond "no crash": an absent field gives its default; an integer reads as itself,
// a text as the integer it spells (written back, it reads the same), and every refusal is one
// of Python's texts; a sid or a size is the integer in range or the default; an agent start is
// never a long poll and each has its own paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/pyint.h"
#include "base/text.h"
#include "relay/controlargs.h"

#include "check.h"

namespace {

using namespace vesk;
using fuzzing::check;

bool refusal_text(std::string_view text) {
    constexpr std::string_view kTypeError = "int() argument must be a string, a bytes-like object or a real number, not ";
    return text == "cannot convert float to integer" || text == std::string(kTypeError) + "'list'" ||
           text == std::string(kTypeError) + "'dict'" || text == std::string(kTypeError) + "'NoneType'" ||
           text.starts_with("invalid literal for int() with base 10: '") ||
           text.starts_with("invalid literal for int() with base 10: \"");
}

std::optional<std::int64_t> small_integer(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= INT64_MAX)
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    return std::nullopt;
}

void check_int_field(const Json& message, const char* key) {
    const auto read = control_int_arg(message, key, 42);
    const auto it = message.find(key);
    if (it == message.end()) {
        check(read && *read == 42);
        return;
    }
    if (!read) {
        check(refusal_text(read.error().text()));
        check(!it->is_boolean() && !it->is_number_integer());
        return;
    }
    if (it->is_boolean()) check(*read == (it->get<bool>() ? 1 : 0));
    if (const auto n = small_integer(*it)) check(*read == *n);
    if (it->is_string()) {
        const auto again = py_int_from_str(std::to_string(*read));
        check(again && *again == *read);
        const std::string& text = it->get_ref<const std::string&>();
        if (!text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos)
            check(*read == std::stoll(text));
    }
}

void check_stream_fields(const Json& message) {
    const Json* sid = message.contains("sid") ? &message["sid"] : nullptr;
    const std::uint16_t got = sid_arg(sid);
    const auto n = sid ? small_integer(*sid) : std::nullopt;
    check(n && *n >= 1 && *n <= 65535 ? got == *n : got == 0);
    for (const char* key : {"cols", "rows"}) {
        const Json* value = message.contains(key) ? &message[key] : nullptr;
        const std::int64_t dim = stream_dim_arg(value, 80);
        const auto m = value ? small_integer(*value) : std::nullopt;
        check(m && *m >= kStreamDimMin && *m <= kStreamDimMax ? dim == *m : dim == 80);
    }
}

void check_classes(const Json& message) {
    const bool start = is_agent_start_request(message);
    const bool poll = is_longpoll_request(message);
    check(!(start && poll));
    if (start) check(message["path"] == "/api/tui/do" && message["body"]["command"] == "agent.new");
    if (poll) {
        const Json& path = message["path"];
        check(path == "/api/tui/state" || path == "/api/tui/transcript" || path == "/api/core/state");
        check(message["body"].contains("wait"));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_json_document(bytes);
    Json value = std::holds_alternative<Json>(parsed) ? std::get<Json>(parsed) : Json(utf8_lossy(bytes));
    Json message = Json::object();
    if (value.is_object()) {
        message = std::move(value);
    } else {
        for (const char* key : {"cols", "rows", "lines", "repeat", "sid"}) message[key] = value;
        message["path"] = "/api/tui/state";
        message["body"] = {{"wait", value}};
    }
    for (const char* key : {"cols", "rows", "lines", "repeat", "absent"}) check_int_field(message, key);
    check_stream_fields(message);
    check_classes(message);
    return 0;
}
