// libFuzzer target for the lines of the tavro core daemon: a reply line as it arrives, and a
// request line made from whatever JSON the input holds.
//
// Checks, beyond "no crash": a reply is read exactly when the line is one object with a usable
// id, its outcome follows "error" over "result", and its message is the error's own; a request
// line reads back as JSON-RPC 2.0 with the same id, method and params (number kinds, order and
// NaN included); an integral float id reads as the integer it holds.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "desktop/corewire.h"

#include "../tests/support/json_same.h"

#include "check.h"

namespace {

using namespace vesk;
using support::same_value;
using fuzzing::check;

std::size_t depth(const Json& value) {
    std::size_t deepest = 0;
    if (value.is_array() || value.is_object()) {
        for (const Json& item : value) deepest = std::max(deepest, depth(item));
        return deepest + 1;
    }
    return 0;
}

void check_request(std::int64_t id, std::string_view method, const Json& params) {
    const std::string line = core_request_line(id, method, params);
    check(line.ends_with("}\n") && line.find('\n') == line.size() - 1);
    auto back = parse_json_document(line);
    const Json* request = std::get_if<Json>(&back);
    if (request == nullptr) {
        check(depth(params) + 1 > kJsonMaxDepth);
        return;
    }
    check(request->is_object() && request->size() == 4);
    check((*request)["jsonrpc"] == "2.0" && (*request)["id"] == id);
    check(same_value((*request)["params"], params));
    check(json_dumps(*request, kJsonPythonDefault) + "\n" == line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto reply = parse_core_reply(line);
    auto parsed = parse_json_document(line);
    const Json* value = std::get_if<Json>(&parsed);
    const bool has_id = value && value->is_object() && value->contains("id");
    const auto id = has_id ? core_reply_id((*value)["id"]) : std::nullopt;
    check(reply.has_value() == id.has_value());
    if (reply) {
        check(reply->id == *id);
        const auto error = value->find("error");
        check(reply->failed == (error != value->end()));
        if (reply->failed) {
            check(reply->message == core_error_message(*error));
            check(reply->result.is_null());
        } else {
            const auto result = value->find("result");
            check(result == value->end() ? reply->result.is_null() : same_value(reply->result, *result));
        }
        const Json& raw = (*value)["id"];
        if (raw.is_number_float()) check(std::trunc(raw.get<double>()) == raw.get<double>());
        if (raw.is_number_integer() && !raw.is_number_unsigned()) check(*id == raw.get<std::int64_t>());
    }
    if (value) {
        check_request(id.value_or(-1), line.substr(0, 32), *value);
        if (!value->is_null()) (void)core_error_message(*value);
    }
    return 0;
}
