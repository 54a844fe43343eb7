// Python's repr(), str(), int() and bool() of JSON values, byte for byte, and the small text
// helpers built on them. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace vesk {

// repr() of a value; nan, inf and -inf for the non-finite floats. Written without recursion.
std::string py_repr(const Json& value);
// repr() of a text, with one difference: only U+0000..U+001F and U+007F..U+00A0 are escaped
// (as \t, \n, \r or \xNN), every other character is written as it is (Python escapes more
// of the characters it deems unprintable, such as U+00AD and U+2028). Invalid UTF-8 reads as
// U+FFFD.
std::string py_repr_str(std::string_view text);
std::string py_str(const Json& value);
// Python's type name of a JSON value: NoneType, bool, int, float, str, list, dict.
std::string_view py_type_name(const Json& value);
// Python's words about a value of the wrong type: "'<type name>' object <rest>", as in
// "'int' object has no attribute 'get'".
std::string py_object_message(const Json& value, std::string_view rest);
// "" when py_bool(value) is false, else py_str(value).
std::string py_str_or_empty(const Json& value);
// py_str of each element of an array; empty for anything else.
std::vector<std::string> py_str_list(const Json& sequence);
bool py_bool(const Json& value);
// Python's dict.get(key) on a JSON value: the member `key` of an object, null when the key is
// missing or the value is no object.
const Json& py_get(const Json& object, std::string_view key);
// none when the value cannot be read as an integer the way Python's int() reads it, or does
// not fit in 64 signed bits. Floats are truncated below a magnitude of 9.2e18; texts are
// stripped (py_strip), take one sign, ASCII digits only, and "_" only between two digits.
std::optional<std::int64_t> py_int(const Json& value);
// Python's separator.join(items).
std::string py_join(std::string_view separator, const std::vector<std::string>& items);
// Python's str.strip() with no argument (its set includes U+001C..U+001F).
std::string_view py_strip(std::string_view text);
// Python's float repr with JSON's names for non-finite values: "NaN", "Infinity", "-Infinity".
std::string json_float_repr(double x);
// The same text, appended to `out`.
void append_json_float_repr(double x, std::string& out);
// The longest json_float_repr text: "-2.2250738585072014e-308" is 24 bytes.
inline constexpr std::size_t kJsonFloatReprMaxBytes = 32;
// Writes the same text at `out`, which has room for kJsonFloatReprMaxBytes; returns its end.
char* write_json_float_repr(double x, char* out);

struct Truncated {
    std::string text;
    bool cut = false;
};
// The first n characters (code points), and whether anything was cut. n is at least 1.
Truncated truncate_chars(std::string_view text, std::size_t n);
// At most n characters, controls blanked, trimmed.
std::string clean_text(std::string_view text, std::size_t n);

bool less_by_name(const Json& a, const Json& b);
std::int64_t number_sort_key(const Json& value);

// {"ok": false, "error": message}, plus "code": "cwd_missing" for the missing-folder text.
Json api_error(std::string_view message);

// An answer of an outside HTTPS service.
struct HttpAnswer {
    std::uint16_t status = 0;
    std::string body;
};
std::string http_error_detail(const HttpAnswer& answer);
std::string http_error_message(const HttpAnswer& answer);

}  // namespace vesk
