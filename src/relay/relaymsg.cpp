#include "relay/relaymsg.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/pytext.h"

namespace vesk {

namespace {

// Python's AttributeError for a truthy "t" that is no text.
std::string type_error_text(std::string_view type_name) {
    constexpr std::string_view kTail = "' object has no attribute 'startswith'";
    std::string text;
    text.reserve(1 + type_name.size() + kTail.size());
    text.push_back('\'');
    text.append(type_name);
    text.append(kTail);
    return text;
}

constexpr signed char kNotBase64 = -1;

constexpr signed char base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<signed char>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<signed char>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<signed char>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return kNotBase64;
}

Error bad_base64(std::string_view why) {
    return fail("Incorrect padding or bad base64: " + std::string(why));
}

}  // namespace

RelayMessage read_relay_message(std::string_view payload) {
    RelayMessage message;
    auto parsed = parse_json_document(payload);
    const Json* object = std::get_if<Json>(&parsed);
    if (object == nullptr || !object->is_object()) return message;
    auto t = object->find("t");
    if (t == object->end() || !py_bool(*t)) return message;
    if (!t->is_string()) {
        message.kind = RelayMessage::Kind::type_error;
        message.text = type_error_text(py_type_name(*t));
        return message;
    }
    const std::string& type = t->get_ref<const std::string&>();
    if (type.starts_with('$')) {
        if (type == "$peer") {
            auto online = object->find("online");
            message.kind = RelayMessage::Kind::peer;
            message.online = online != object->end() && py_bool(*online);
        } else if (type == "$error") {
            auto m = object->find("m");
            message.kind = RelayMessage::Kind::error;
            message.text = m == object->end() ? "None" : py_str(*m);
        }
        return message;
    }
    if (type == "hello") {
        message.kind = RelayMessage::Kind::hello;
    } else if (type == "confirm") {
        message.kind = RelayMessage::Kind::confirm;
    } else if (type == "f") {
        message.kind = RelayMessage::Kind::frame;
    } else {
        return message;
    }
    if (auto d = object->find("d"); d != object->end() && d->is_string()) {
        message.d = d->get<std::string>();
    }
    return message;
}

Result<std::string> py_b64decode(std::string_view text) {
    // CPython's binascii.a2b_base64 without strict mode: characters outside the alphabet are
    // skipped, a pad sequence that completes a quad ends the input, spare bits are dropped.
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    int quad_pos = 0;
    int pads = 0;
    std::uint32_t leftchar = 0;
    for (char c : text) {
        if (c == '=') {
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
            continue;
        }
        const signed char value = base64_value(c);
        if (value == kNotBase64) continue;
        const auto v = static_cast<std::uint32_t>(value);
        pads = 0;
        switch (quad_pos) {
            case 0:
                quad_pos = 1;
                leftchar = v;
                break;
            case 1:
                quad_pos = 2;
                out.push_back(static_cast<char>((leftchar << 2) | (v >> 4)));
                leftchar = v & 0x0f;
                break;
            case 2:
                quad_pos = 3;
                out.push_back(static_cast<char>((leftchar << 4) | (v >> 2)));
                leftchar = v & 0x03;
                break;
            default:
                quad_pos = 0;
                out.push_back(static_cast<char>((leftchar << 6) | v));
                leftchar = 0;
                break;
        }
    }
    if (quad_pos == 1) {
        return bad_base64("Invalid base64-encoded string: number of data characters (" +
                          std::to_string(out.size() / 3 * 4 + 1) + ") cannot be 1 more than a multiple of 4");
    }
    if (quad_pos != 0) return bad_base64("Incorrect padding");
    return out;
}

std::string relay_message_json(std::string_view t, std::string_view bytes) {
    std::string text;
    text.reserve(16 + t.size() + (bytes.size() + 2) / 3 * 4);
    text += R"({"t":)";
    json_escape_text(t, true, text);
    text += R"(,"d":")";
    base64_encode_append(text, bytes);
    text += "\"}";
    return text;
}

std::string_view relay_close_description(std::uint16_t code) {
    switch (code) {
        case 1000: return "normal closure";
        case 1001: return "going away: idle timeout, the two-hour limit, or this connection being displaced";
        case 1009: return "a message exceeded API Gateway's 32 KB frame or 128 KB message limit";
        case 1011: return "the relay hit an internal error";
        default: return "";
    }
}

}  // namespace vesk
