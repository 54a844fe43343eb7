// How the relay road reads the one JSON arguments value of a relayed API request, the way the
// Python expressions they stand for read it (args.get(key, default), args.get(key) or {},
// list(value or []), a truth test), with Python's error texts naming the value's Python type.
// And the cleaning of the phone's tavro ids. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace vesk {

// sanitise_session_name keeps at most this many characters.
inline constexpr std::size_t kSanitisedNameMaxChars = 64;

// args.get(key, fallback): a copy of the member (a null member stays null), else `fallback`.
// Fails with "'<type>' object has no attribute 'get'" when `args` is not an object.
Result<Json> json_arg(const Json& args, std::string_view key, Json fallback);

// args.get("tab"): the member itself (not copied) or null when there is none; the same failure
// as json_arg.
Result<const Json*> read_tab_arg(const Json& args);

// args.get("args") or {}: a copy of the member when it is truthy (whatever its type), else a
// new empty object; the same failure as json_arg.
Result<Json> read_action_args(const Json& args);

// The value when it is there and truthy; null otherwise.
const Json* json_truthy(const Json* value);

// A tavro id from the phone: sanitise_session_name of Python's str() of the value (null gives
// "None", 12 gives "12").
std::string tavro_id_arg(const Json& value);

// list(value or []): [] for a falsy value; one text per character of a string; Python's str()
// of each element of a list; the keys of an object in their order. Fails with "'<type>' object
// is not iterable" for true and non-zero numbers.
Result<std::vector<std::string>> text_list_arg(const Json& value);

// The ASCII letters, digits, "-", "_", "." and ":" of the text, in order, at most
// kSanitisedNameMaxChars of them; "" when the result would begin with "-".
std::string sanitise_session_name(std::string_view text);

}  // namespace vesk
