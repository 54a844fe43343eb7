#include "relay/controlargs.h"

#include <climits>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/pyint.h"
#include "base/pytext.h"
#include "gateway/waitarg.h"

namespace vesk {

namespace {

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool is_text(const Json* value, std::string_view text) {
    return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The integer value of a JSON integer, none for anything else (floats included).
std::optional<std::int64_t> json_integer(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

}  // namespace

Result<std::int64_t> control_int_arg(const Json& message, std::string_view key, std::int64_t fallback) {
    auto it = message.find(key);
    if (it == message.end()) return fallback;
    const Json& value = *it;
    switch (value.type()) {
        case Json::value_t::boolean:
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return py_int_from_value(value);
        case Json::value_t::number_float:
            if (auto n = py_int(value)) return *n;
            return fail("cannot convert float to integer");
        case Json::value_t::string: {
            auto n = py_int_from_str(value.get_ref<const std::string&>());
            if (n) return *n;
            return fail(n.error().text());
        }
        case Json::value_t::array:
            return fail("int() argument must be a string, a bytes-like object or a real number, not 'list'");
        case Json::value_t::object:
            return fail("int() argument must be a string, a bytes-like object or a real number, not 'dict'");
        default:
            return fail("int() argument must be a string, a bytes-like object or a real number, not 'NoneType'");
    }
}

std::uint16_t sid_arg(const Json* value) {
    const auto n = json_integer(value);
    if (!n || *n < 1 || *n > 65535) return 0;
    return static_cast<std::uint16_t>(*n);
}

std::int64_t stream_dim_arg(const Json* value, std::int64_t fallback) {
    const auto n = json_integer(value);
    if (!n || *n < kStreamDimMin || *n > kStreamDimMax) return fallback;
    return *n;
}

bool is_agent_start_request(const Json& message) {
    if (!is_text(member(message, "path"), "/api/tui/do")) return false;
    const Json* body = member(message, "body");
    return body && body->is_object() && is_text(member(*body, "command"), "agent.new");
}

bool is_longpoll_request(const Json& message) {
    const Json* path = member(message, "path");
    if (!is_text(path, "/api/tui/state") && !is_text(path, "/api/tui/transcript") && !is_text(path, "/api/core/state"))
        return false;
    const Json* body = member(message, "body");
    if (!body || !body->is_object()) return false;
    const Json* wait = member(*body, "wait");
    return wait && wait_duration(*wait).has_value();
}

}  // namespace vesk
