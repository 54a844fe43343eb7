// The core daemon's request and reply lines.
#include "desktop/corewire.h"

#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/pytext.h"

namespace vesk {

std::string core_request_line(std::int64_t id, std::string_view method, const Json& params) {
    // Written member by member: the same text json_dumps gives of the whole object, without
    // building one per call.
    std::string line = R"({"jsonrpc": "2.0", "id": )";
    line += std::to_string(id);
    line += R"(, "method": )";
    json_escape_text(method, true, line);
    line += R"(, "params": )";
    json_dumps(params, kJsonPythonDefault, line);
    line += "}\n";
    return line;
}

std::optional<std::int64_t> core_reply_id(const Json& id) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    if (id.is_number_unsigned()) {
        const auto value = id.get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(value);
    }
    if (id.is_number_integer()) return id.get<std::int64_t>();
    if (!id.is_number_float()) return std::nullopt;
    const double value = id.get<double>();
    if (!std::isfinite(value) || std::trunc(value) != value) return std::nullopt;
    // 2^63 is the first double past the range; every double below it converts exactly.
    if (value >= 9223372036854775808.0) return kMax;
    if (value < -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(value);
}

std::string core_error_message(const Json& error) {
    const Json empty = Json::object();
    const Json& e = py_bool(error) ? error : empty;
    if (e.is_object()) {
        auto message = e.find("message");
        if (message != e.end() && py_bool(*message)) {
            return message->is_string() ? message->get<std::string>() : py_repr(*message);
        }
    }
    if (e.is_string()) return e.get<std::string>();
    return py_repr(e);
}

std::optional<CoreReply> parse_core_reply(std::string_view line) {
    auto parsed = parse_json_document(line);
    auto* value = std::get_if<Json>(&parsed);
    if (value == nullptr || !value->is_object()) return std::nullopt;
    auto id_member = value->find("id");
    if (id_member == value->end()) return std::nullopt;
    auto id = core_reply_id(*id_member);
    if (!id) return std::nullopt;
    CoreReply reply;
    reply.id = *id;
    if (auto error = value->find("error"); error != value->end()) {
        reply.failed = true;
        reply.message = core_error_message(*error);
    } else if (auto result = value->find("result"); result != value->end()) {
        reply.result = std::move(*result);
    }
    return reply;
}

}  // namespace vesk
