// The JSON writer: Python's json.dumps text, byte for byte.
//
// Both writers walk the document with their own stack rather than by recursion, so a value of
// any depth built in code is written in full; documents from the reader are at most
// kJsonMaxDepth levels deep anyway. Binary and discarded values, which no part of the program
// builds, are written as null.
#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "json.h"
#include "pytext.h"
#include "text.h"

namespace vesk {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// What a byte of a text asks of the escaper: copied as it is, an ASCII byte that gets an escape,
// or the lead (or a stray) byte of a non-ASCII character.
enum ByteClass : std::uint8_t { kPlain = 0, kEscapeAscii = 1, kNonAscii = 2 };

constexpr std::array<std::uint8_t, 256> make_byte_classes(bool ensure_ascii) {
    std::array<std::uint8_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        if (b < 0x20 || b == '"' || b == '\\') t[b] = kEscapeAscii;
        else if (b == 0x7F) t[b] = ensure_ascii ? kEscapeAscii : kPlain;
        else if (b >= 0x80) t[b] = kNonAscii;
        else t[b] = kPlain;
    }
    return t;
}

constexpr auto kClassesAscii = make_byte_classes(true);
constexpr auto kClassesUnicode = make_byte_classes(false);

void append_u_escape(unsigned unit, std::string& out) {
    const char esc[6] = {'\\', 'u', kHexDigits[(unit >> 12) & 0xF], kHexDigits[(unit >> 8) & 0xF],
                         kHexDigits[(unit >> 4) & 0xF], kHexDigits[unit & 0xF]};
    out.append(esc, 6);
}

void append_ascii_escape(unsigned char b, std::string& out) {
    switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\t': out.append("\\t"); break;
        case '\n': out.append("\\n"); break;
        case '\f': out.append("\\f"); break;
        case '\r': out.append("\\r"); break;
        default: append_u_escape(b, out); break;
    }
}

void append_number(const Json& v, std::string& out) {
    char buf[24];
    switch (v.type()) {
        case Json::value_t::number_unsigned: {
            auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
            out.append(buf, r.ptr);
            break;
        }
        case Json::value_t::number_integer: {
            auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
            out.append(buf, r.ptr);
            break;
        }
        default: append_json_float_repr(v.get<double>(), out); break;
    }
}

// A value that is not a non-empty array or object.
void append_leaf(const Json& v, bool ensure_ascii, std::string& out) {
    switch (v.type()) {
        case Json::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); break;
        case Json::value_t::number_unsigned:
        case Json::value_t::number_integer:
        case Json::value_t::number_float: append_number(v, out); break;
        case Json::value_t::string:
            json_escape_text(v.get_ref<const Json::string_t&>(), ensure_ascii, out);
            break;
        case Json::value_t::array: out.append("[]"); break;
        case Json::value_t::object: out.append("{}"); break;
        default: out.append("null"); break;
    }
}

bool is_nonempty_container(const Json& v) {
    return (v.is_array() || v.is_object()) && !v.empty();
}

// The layout of one writer: what goes between elements and around a container's contents.
// `depth` is the nesting level of the container being opened or closed.
struct OneLineLayout {
    const JsonDumpOptions& options;
    void open(std::string& out, char bracket, std::size_t) const { out.push_back(bracket); }
    void between(std::string& out, std::size_t) const { out.append(options.item_separator); }
    void close(std::string& out, char bracket, std::size_t) const { out.push_back(bracket); }
    std::string_view key_separator() const { return options.key_separator; }
    bool ensure_ascii() const { return options.ensure_ascii; }
};

struct IndentLayout {
    static constexpr std::size_t kIndentWidth = 2;  // spaces per level
    std::size_t base;
    void open(std::string& out, char bracket, std::size_t depth) const {
        out.push_back(bracket);
        out.push_back('\n');
        out.append((base + depth + 1) * kIndentWidth, ' ');
    }
    void between(std::string& out, std::size_t depth) const {
        out.append(",\n");
        out.append((base + depth + 1) * kIndentWidth, ' ');
    }
    void close(std::string& out, char bracket, std::size_t depth) const {
        out.push_back('\n');
        out.append((base + depth) * kIndentWidth, ' ');
        out.push_back(bracket);
    }
    std::string_view key_separator() const { return ": "; }
    bool ensure_ascii() const { return true; }
};

// An open container of the walk and the index of the element being written.
struct WalkFrame {
    const Json* node;
    std::size_t index;
};

template <typename Layout>
void write_document(const Json& root, const Layout& layout, std::string& out) {
    std::vector<WalkFrame> stack;
    const Json* v = &root;
    while (true) {
        while (is_nonempty_container(*v)) {
            const std::size_t depth = stack.size();
            stack.push_back({v, 0});
            if (v->is_array()) {
                layout.open(out, '[', depth);
                v = &v->get_ref<const Json::array_t&>().front();
            } else {
                layout.open(out, '{', depth);
                const auto& entry = *v->get_ref<const Json::object_t&>().begin();
                json_escape_text(entry.first, layout.ensure_ascii(), out);
                out.append(layout.key_separator());
                v = &entry.second;
            }
        }
        append_leaf(*v, layout.ensure_ascii(), out);
        v = nullptr;
        while (!stack.empty()) {
            WalkFrame& f = stack.back();
            const std::size_t depth = stack.size() - 1;
            ++f.index;
            if (f.node->is_array()) {
                const auto& arr = f.node->get_ref<const Json::array_t&>();
                if (f.index < arr.size()) {
                    layout.between(out, depth);
                    v = &arr[f.index];
                    break;
                }
                layout.close(out, ']', depth);
            } else {
                const auto& obj = f.node->get_ref<const Json::object_t&>();
                if (f.index < obj.size()) {
                    const auto& entry = *(obj.begin() + static_cast<std::ptrdiff_t>(f.index));
                    layout.between(out, depth);
                    json_escape_text(entry.first, layout.ensure_ascii(), out);
                    out.append(layout.key_separator());
                    v = &entry.second;
                    break;
                }
                layout.close(out, '}', depth);
            }
            stack.pop_back();
        }
        if (v == nullptr) return;
    }
}

}  // namespace

void json_escape_text(std::string_view text, bool ensure_ascii, std::string& out) {
    const auto& classes = ensure_ascii ? kClassesAscii : kClassesUnicode;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    out.push_back('"');
    std::size_t pos = 0;
    std::size_t run = 0;  // start of the bytes not yet copied
    while (pos < n) {
        const std::uint8_t cls = classes[p[pos]];
        if (cls == kPlain) {
            ++pos;
            continue;
        }
        if (cls == kEscapeAscii) {
            out.append(text.data() + run, pos - run);
            append_ascii_escape(p[pos], out);
            run = ++pos;
            continue;
        }
        const std::size_t start = pos;
        const char32_t cp = utf8_next(text, pos);
        // An invalid sequence (not the three bytes of U+FFFD itself) is written as U+FFFD, so the
        // output is always well-formed.
        const bool invalid = cp == kReplacementChar &&
                             !(pos - start == 3 && std::memcmp(p + start, kReplacementUtf8.data(), 3) == 0);
        if (!ensure_ascii) {
            if (!invalid) continue;  // valid UTF-8 stays in the run
            out.append(text.data() + run, start - run);
            out.append(kReplacementUtf8);
        } else {
            out.append(text.data() + run, start - run);
            if (cp >= 0x10000) {
                const char32_t v = cp - 0x10000;
                append_u_escape(0xD800 + (v >> 10), out);
                append_u_escape(0xDC00 + (v & 0x3FF), out);
            } else {
                append_u_escape(cp, out);
            }
        }
        run = pos;
    }
    out.append(text.data() + run, n - run);
    out.push_back('"');
}

void json_dumps(const Json& value, const JsonDumpOptions& options, std::string& buffer) {
    write_document(value, OneLineLayout{options}, buffer);
}

std::string json_dumps(const Json& value, const JsonDumpOptions& options) {
    std::string out;
    json_dumps(value, options, out);
    return out;
}

void json_dumps_object(const Json& object, const JsonDumpOptions& options, std::string& buffer) {
    write_document(object, OneLineLayout{options}, buffer);
}

void json_dumps_indent(const Json& value, std::size_t depth, std::string& buffer) {
    write_document(value, IndentLayout{depth}, buffer);
}

std::string json_number_text(const Json& number) {
    std::string out;
    if (number.is_number()) append_number(number, out);
    else json_dumps(number, kJsonPythonDefault, out);  // not a number: its one-line text
    return out;
}

Json json_string(std::string_view text) { return Json(std::string(text)); }

}  // namespace vesk
