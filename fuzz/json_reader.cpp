// libFuzzer target: the JSON reader on any bytes, and the writers on whatever it reads.
//
// Checks, beyond "no crash": an error's position lies within the text; every value read is
// written back by each writer as text that reads as the same value (number kinds, NaN, -0.0 and
// object order included); the ASCII writers write ASCII only.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/pytext.h"
#include "base/text.h"

#include "../tests/support/json_same.h"  // the same strict equality as the JSON tests

namespace {

using vesk::Json;

using vesk::support::same_value;

void check_round_trip(const Json& v, const std::string& text, bool ascii_only) {
    if (ascii_only) {
        for (unsigned char c : text)
            if (c >= 0x80) __builtin_trap();
    }
    auto back = vesk::parse_json_document(text);
    const Json* read = std::get_if<Json>(&back);
    if (read == nullptr || !same_value(*read, v)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = vesk::parse_json_document(text);
    if (const auto* e = std::get_if<vesk::JsonSyntaxError>(&parsed)) {
        if (e->char_index > vesk::utf8_length(text) || e->line < 1 || e->column < 1) __builtin_trap();
        (void)e->python_text();
        return 0;
    }
    const Json& v = std::get<Json>(parsed);
    check_round_trip(v, vesk::json_dumps(v, vesk::kJsonPythonDefault), true);
    check_round_trip(v, vesk::json_dumps(v, vesk::kJsonCompact), true);
    check_round_trip(v, vesk::json_dumps(v, vesk::kJsonPythonDefaultUnicode), false);
    std::string indented;
    vesk::json_dumps_indent(v, 0, indented);
    check_round_trip(v, indented, true);
    (void)vesk::py_repr(v);
    (void)vesk::py_int(v);
    return 0;
}
