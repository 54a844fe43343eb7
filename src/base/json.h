// The JSON document model, its reader, and the writer that gives Python's json.dumps text.
//
// The model is nlohmann's insertion-ordered `ordered_json` (integers from 0 up are unsigned,
// negative ones signed, floats apart). Only its forward declaration is included here; code
// that touches values includes <nlohmann/json.hpp> in its .cpp file. Finding a key in an
// ordered object is a linear search: fine for the small objects of this program.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace vesk {

using Json = nlohmann::ordered_json;

// Documents nested deeper than this are refused by the reader, so every recursive walk over a
// document (writers, Python text forms) is bounded.
inline constexpr std::size_t kJsonMaxDepth = 512;  // levels of arrays and objects

struct JsonDumpOptions {
    std::string_view item_separator;
    std::string_view key_separator;
    bool ensure_ascii;
};

inline constexpr JsonDumpOptions kJsonPythonDefault{", ", ": ", true};
inline constexpr JsonDumpOptions kJsonCompact{",", ":", true};
inline constexpr JsonDumpOptions kJsonPythonDefaultUnicode{", ", ": ", false};

// The writers never fail and never recurse: a value of any depth built in code is written in
// full. A text holding invalid UTF-8 (only a value built in code can) is written with U+FFFD
// for each invalid sequence, so the output is always well-formed.

// Appends the one-line text of `value`; no newline.
void json_dumps(const Json& value, const JsonDumpOptions& options, std::string& buffer);
std::string json_dumps(const Json& value, const JsonDumpOptions& options);
// The same output as json_dumps of an object value; relay code calls it on objects directly.
void json_dumps_object(const Json& object, const JsonDumpOptions& options, std::string& buffer);
// Python's json.dumps(value, indent=2) printed at nesting level `depth`; ASCII escapes.
void json_dumps_indent(const Json& value, std::size_t depth, std::string& buffer);
// The text of a number value: integers in decimal, floats as json_float_repr.
std::string json_number_text(const Json& number);
// Appends the quoted, escaped JSON string of `text` (UTF-8).
void json_escape_text(std::string_view text, bool ensure_ascii, std::string& buffer);

// A JSON string value holding a copy of `text`.
Json json_string(std::string_view text);

// Where and why a text is not JSON. Positions count characters (code points), from 1 for
// line and column and from 0 for the character index, as Python's json module does.
struct JsonSyntaxError {
    std::string description;  // Python's wording: "Expecting value", "Extra data", ...
    std::size_t line = 1;
    std::size_t column = 1;
    std::size_t char_index = 0;

    // "Expecting value: line 1 column 1 (char 0)", as Python's JSONDecodeError prints.
    std::string python_text() const;
    // "Expecting value at line 1 column 1", the form the state file's errors use.
    std::string located_text() const;
};

// Reads one JSON value surrounded only by white space (" \t\n\r"). Accepts what Python's
// json.loads accepts for a str, and fails where it fails with its description and position:
// NaN, Infinity and -Infinity are numbers; a key given twice keeps the later value in the place
// of the first; a leading byte-order mark is refused. Where the model is narrower than Python's:
// an integer beyond 64 bits reads as the nearest float (infinity past the float range), a lone
// surrogate escape and each invalid UTF-8 sequence read as U+FFFD, and nesting deeper than
// kJsonMaxDepth is an error ("Nesting deeper than 512 levels"). Never recurses.
std::variant<Json, JsonSyntaxError> parse_json_document(std::string_view text);
// The same, with the error as an Error whose text is JsonSyntaxError::python_text().
Result<Json> parse_json(std::string_view text);

}  // namespace vesk
