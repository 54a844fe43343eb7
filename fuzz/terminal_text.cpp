// libFuzzer target for the text messages of the terminal socket: input, resize and scroll.
//
// Checks, beyond "no crash": a message that ends the socket says why in Python's words
// (AttributeError, ValueError or TypeError); bytes that are not UTF-8 are ignored; any text
// sent as input, and any sizes and counts sent as integers or decimal texts, arrive as sent;
// the kind is the one-character "t" and nothing else.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "server/termmessage.h"

#include "check.h"

namespace {

using namespace vesk;
using Kind = TerminalMessage::Kind;
using fuzzing::check;

bool python_error(std::string_view text) {
    return text.starts_with("AttributeError(") || text.starts_with("ValueError(") || text.starts_with("TypeError(");
}

std::int64_t number_at(const std::uint8_t* data, std::size_t size, std::size_t at) {
    std::int64_t n = 0;
    if (size >= at + 8) std::memcpy(&n, data + at, 8);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const TerminalMessage read = read_terminal_message(bytes);
    if (utf8_validate(bytes)) check(read.kind == Kind::Ignored);
    if (read.kind == Kind::Fatal) check(python_error(read.text));
    if (read.kind == Kind::Scroll && read.scroll_error) check(python_error(*read.scroll_error));
    if (read.kind != Kind::Ignored && read.kind != Kind::Fatal) {
        const auto parsed = parse_json(bytes);
        check(parsed && parsed->is_object());
        const std::string& t = (*parsed)["t"].get_ref<const std::string&>();
        check(t == (read.kind == Kind::Input ? "i" : read.kind == Kind::Resize ? "r" : "s"));
    }

    // The input's text as terminal input, and its first bytes as sizes and counts.
    const std::string text = utf8_lossy(bytes);
    Json input = Json::object();
    input["t"] = "i";
    input["d"] = text;
    const TerminalMessage typed = read_terminal_message(json_dumps(input, kJsonPythonDefault));
    check(typed.kind == Kind::Input && typed.text == text);

    const std::int64_t a = number_at(data, size, 0), b = number_at(data, size, 8);
    Json resize = Json::object();
    resize["t"] = "r";
    resize["c"] = a;
    resize["r"] = std::to_string(b);
    const TerminalMessage sized = read_terminal_message(json_dumps(resize, kJsonCompact));
    check(sized.kind == Kind::Resize && sized.cols == a && sized.rows == b);

    Json scroll = Json::object();
    scroll["t"] = "s";
    scroll["u"] = size % 2 == 1;
    scroll["n"] = b;
    const TerminalMessage scrolled = read_terminal_message(json_dumps(scroll, kJsonCompact));
    check(scrolled.kind == Kind::Scroll && !scrolled.scroll_error && scrolled.up == (size % 2 == 1) &&
          scrolled.lines == b && scrolled.repeat == kDefaultScrollRepeat);
    return 0;
}
