// The lines exchanged with the tavro core daemon (`tavro-core connect`): one JSON-RPC 2.0
// request per line from the gateway, one JSON value per line back. Pure functions, callable
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>  // a reply holds its value; few files include this header

#include "base/json.h"

namespace vesk {

// {"jsonrpc": "2.0", "id": <id>, "method": <method>, "params": <params>} and "\n", in Python's
// default form (", " and ": ", non-ASCII escaped).
std::string core_request_line(std::int64_t id, std::string_view method, const Json& params);

// The "id" of a reply: an integer as it is, a float with an integral value (7.0 is 7; values
// past the 64-bit range saturate). None for a fraction, an infinity, a NaN, and anything that
// is not a number (a text or a boolean, even one Python would equate with an integer).
std::optional<std::int64_t> core_reply_id(const Json& id);

// The message of a reply's "error" member E, taken as {} when it is not truthy: E's "message"
// when E is an object and that member is truthy (as it is when a text, else its repr()),
// otherwise E itself when a text, otherwise E's repr(). A null error gives "{}".
std::string core_error_message(const Json& error);

// One reply line, read: the call it answers and its outcome.
struct CoreReply {
    std::int64_t id = 0;
    bool failed = false;  // the reply carried "error", whatever else it held
    Json result;          // when not failed: "result", null when there is none
    std::string message;  // when failed: core_error_message of "error"
};

// None for a line that is not one JSON value (white space around it is allowed), not an
// object, or has no usable "id" (core_reply_id).
std::optional<CoreReply> parse_core_reply(std::string_view line);

}  // namespace vesk
