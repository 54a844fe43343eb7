#include "server/termmessage.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/pyint.h"
#include "base/pytext.h"
#include "base/text.h"

namespace vesk {

namespace {

TerminalMessage fatal(std::string text) {
    TerminalMessage message;
    message.kind = TerminalMessage::Kind::Fatal;
    message.text = std::move(text);
    return message;
}

}  // namespace

TerminalMessage read_terminal_message(std::string_view text) {
    TerminalMessage out;
    if (utf8_validate(text)) return out;
    auto parsed = parse_json(text);
    if (!parsed) return out;
    const Json& message = *parsed;
    if (!message.is_object()) {
        const std::string inner = py_object_message(message, "has no attribute 'get'");
        return fatal("AttributeError(" + py_repr_str(inner) + ")");
    }
    const Json t = json_get_or(message, "t", Json());
    if (!t.is_string()) return out;
    const std::string& kind = t.get_ref<const std::string&>();
    if (kind.empty() || utf8_length(kind) != 1) return out;

    if (kind == "i") {
        const Json d = json_get_or(message, "d", json_string(""));
        out.kind = TerminalMessage::Kind::Input;
        out.text = d.is_string() ? d.get_ref<const std::string&>() : py_repr(d);
        return out;
    }
    if (kind == "r") {
        auto cols = py_int_from_value(json_get_or(message, "c", Json(kDefaultTerminalCols)));
        if (!cols) return fatal(cols.error().text());
        auto rows = py_int_from_value(json_get_or(message, "r", Json(kDefaultTerminalRows)));
        if (!rows) return fatal(rows.error().text());
        out.kind = TerminalMessage::Kind::Resize;
        out.cols = *cols;
        out.rows = *rows;
        return out;
    }
    if (kind == "s") {
        out.kind = TerminalMessage::Kind::Scroll;
        out.up = py_bool(json_get_or(message, "u", Json()));
        auto lines = py_int_from_value(json_get_or(message, "n", Json(kDefaultScrollLines)));
        if (!lines) {
            out.scroll_error = lines.error().text();
            return out;
        }
        auto repeat = py_int_from_value(json_get_or(message, "r", Json(kDefaultScrollRepeat)));
        if (!repeat) {
            out.scroll_error = repeat.error().text();
            return out;
        }
        out.lines = *lines;
        out.repeat = *repeat;
        return out;
    }
    return out;
}

}  // namespace vesk
