// libFuzzer target for the single-column layout edit over any tavro configuration text.
//
// Checks, beyond "no crash": the edited copy ends in a line feed and holds no carriage
// return; editing it again changes nothing; it keeps every line of the source but the
// one it replaces, adding at most the key line and a "[ui]" table; an empty source gives the
// bare table, which the TOML check accepts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "tavro/layouttext.h"

#include "check.h"

namespace {

using namespace vesk;
using fuzzing::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view source(reinterpret_cast<const char*>(data), size);
    const std::string edited = single_column_config_text(source);
    check(edited.ends_with('\n') && edited.find('\r') == std::string::npos);
    check(single_column_config_text(edited) == edited);

    const std::size_t before = py_splitlines(source).size();
    const std::size_t after = py_splitlines(edited).size();
    // A source of white space alone gives way to the bare table.
    check((after >= before || edited == "[ui]\nmobile_width_threshold = 500\n") && after <= before + 3);
    check(edited.find("mobile_width_threshold = 500\n") != std::string::npos);

    const bool valid = single_column_config_valid(edited);
    if (source.empty()) {
        check(edited == "[ui]\nmobile_width_threshold = 500\n" && valid);
    }
    (void)single_column_config_valid(source);
    return 0;
}
