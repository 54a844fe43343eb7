// How the /api routes read their arguments, in Python's terms: the body object of a POST, its
// members, optional pane ids, lists of key texts, the calling device's id, and the agent-kind
// keys of an agent list. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vesk {

// The JSON object a POST body holds; {} when the body is empty, not UTF-8, not one JSON
// document (only " \t\r\n" may surround it) or not an object. A bad body is never an error of
// its own: the route then sees missing arguments.
Json api_body_object(std::string_view body);

// A copy of body[key]; null when the key is missing (or `body` is not an object).
Json json_body_get(const Json& body, std::string_view key);
// The text of body[key] as Python's str() gives it, or `fallback` when the key is missing (a
// null value is present: it gives "None").
std::string json_body_text(const Json& body, std::string_view key, std::string_view fallback);

// None for a falsy value (null, false, 0, "", [], {}); else Python's str() of it.
std::optional<std::string> json_to_pane_id(const Json& value);

// Python's str() of each of the first `limit` items of a list, in order; later items are
// dropped. Anything but a list gives none.
std::vector<std::string> json_list_to_strings(const Json& list, std::size_t limit);

// Python's str() of the device record's "id"; "None" when the record has none.
std::string api_device_id(const Json& device);

// The agent-kind key of an "agent" value: Python's str(value or ""), trimmed of white space
// and lower-cased, when that is 1 to 32 of [a-z0-9_.-] starting with a letter or digit;
// "shell" otherwise.
std::string agent_kind_key(const Json& value);
// The agent-kind keys of the "agent" members of a list of agent objects (null when missing),
// sorted by their bytes, without repeats. Anything but a list gives [].
Json pane_agent_names(const Json& agents);

}  // namespace vesk
