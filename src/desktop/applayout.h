// The layout commands of the tavro desktop app that the phone may run: a whitelist of nine
// methods, each with its parameters and the kind of each, and the reading of the app's answer.
// Pure functions, callable from any thread; running the app is appcommand.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace vesk {

inline constexpr std::size_t kAppTextMaxChars = 60;      // of a "text" parameter, code points
inline constexpr std::size_t kAppErrorMaxChars = 300;    // of a failure text taken from the app
// The failure of an answer that is not JSON when the app wrote nothing to show.
inline constexpr std::string_view kAppOutputNoAnswer = "no answer";

// The method and its options for `tavro-app do`: [method, "--<param>", <text>, ...], the
// options in the order of `args`' members (anything but an object counts as no members).
// Failures, the first failing member ending the check:
//   "command not allowed: {repr(command)}" for a command that is not one of the nine texts;
//   "{method} does not take {repr(name)}" for a member the method does not take;
//   the kind's text for a value it refuses:
//     id         a scoped name (tavro/phoneid.h)                 "bad id for {param}"
//     text       at most 60 characters, no line feed, not
//                beginning with "-" (it would read as an option)  "bad {param}"
//     bool       true or false                                    "{param} must be true or false"
//     direction  "right" or "down"                                "direction must be right or down"
//     direction4 "up", "down", "left" or "right"                  "bad direction"
//     weight     a number w, 0 < w <= 1, passed with four decimals
//                (printf "%.4f"), never as "0.0000"               "weight must be in (0, 1]"
Result<std::vector<std::string>> app_layout_arguments(const Json& command, const Json& args);

// The answer the app gave on its standard output, or the failure it reports. The output is
// read as UTF-8 (invalid bytes replaced), "{}" when empty. Not JSON (or nested deeper than the
// reader allows): a failure with the standard error (the output when that is empty), trimmed,
// at most kAppErrorMaxChars, or kAppOutputNoAnswer when nothing is left. A value that is not an
// object is answered as {"result": value}. An object whose "error" is truthy fails with that
// error (its repr() when not a text), at most kAppErrorMaxChars; any other object is the answer.
Result<Json> app_answer_from_output(std::string_view out, std::string_view err);

}  // namespace vesk
