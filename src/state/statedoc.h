// The state document as bytes and text: the initial document, how the bytes of `state.json`
// are read into the one in memory, and the text a save writes. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace vesk {

inline constexpr std::int64_t kStateFormatVersion = 1;

// {"version": 1, "devices": [], "pairings": [], "settings": {}}
Json initial_state();

// The serialised form of a document: Python's json.dumps(indent=2), ASCII escapes, no final
// newline.
std::string state_text(const Json& document);

// Reads the bytes of state.json into `data` (made the initial document first when it is not an
// object): each top-level key of the file replaces the one in `data` in place or is appended.
// Bytes that are not an object change nothing. The error, which also changes nothing, is the
// UTF-8 fault or the JSON syntax error with its place.
Result<void> merge_state_bytes(Json& data, std::string_view bytes);

// The member `key` of an object, or nullptr. ordered_json looks keys up by a linear search.
Json* state_member(Json& object, std::string_view key);
// Sets object[key], keeping an existing key in its place and appending a new one.
void state_set_member(Json& object, std::string_view key, Json value);

}  // namespace vesk
