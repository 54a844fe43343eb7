// The JSON writer: Python's json.dumps text, byte for byte.
//
// Both writers walk the document with their own stack rather than by recursion, so a value of
// any depth built in code is written in full; documents from the reader are at most
// kJsonMaxDepth levels deep anyway. Binary and discarded values, which no part of the program
// builds, are written as null.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/pytext.h"
#include "base/text.h"

namespace vesk {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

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

// Any byte of a text becomes at most 6 bytes of output: a control as \u00XX; a 2-byte character
// as one \uXXXX, a 3-byte one the same, a 4-byte one as two; an invalid byte as U+FFFD.
constexpr std::size_t kEscapedBytesPerByte = 6;
constexpr std::size_t kEscapePieceBytes = 2048;  // of a text, escaped at a time
constexpr std::size_t kSinkMinGrowth = 256;      // bytes
constexpr std::size_t kNumberMaxBytes = 32;   // integers (20 digits and a sign) and floats

// The output text, written through a raw pointer. The string is grown ahead of the writing (the
// new room is filled with zeros, which costs far less than a checked append per piece) and cut
// back to what was written when the sink goes away.
class Sink {
public:
    explicit Sink(std::string& out) : out_(out), used_(out.size()) {}
    ~Sink() { out_.resize(used_); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Room for n more bytes at `cursor()`.
    char* reserve(std::size_t n) {
        if (out_.size() - used_ < n) out_.resize(std::max(2 * out_.size(), used_ + n + kSinkMinGrowth));
        return out_.data() + used_;
    }
    void commit(char* end) { used_ = static_cast<std::size_t>(end - out_.data()); }

    void put(char c) {
        char* w = reserve(1);
        *w = c;
        ++used_;
    }
    void put(std::string_view s) {
        char* w = reserve(s.size());
        std::memcpy(w, s.data(), s.size());
        used_ += s.size();
    }
    void put_spaces(std::size_t n) {
        char* w = reserve(n);
        std::memset(w, ' ', n);
        used_ += n;
    }

private:
    std::string& out_;
    std::size_t used_;  // bytes of out_ that hold text; the rest is room
};

inline char* put_u_escape(char* w, unsigned unit) {
    w[0] = '\\';
    w[1] = 'u';
    w[2] = kHexDigits[(unit >> 12) & 0xF];
    w[3] = kHexDigits[(unit >> 8) & 0xF];
    w[4] = kHexDigits[(unit >> 4) & 0xF];
    w[5] = kHexDigits[unit & 0xF];
    return w + 6;
}

bool is_valid_sequence(const unsigned char* p, std::size_t from, std::size_t to, char32_t cp) {
    // utf8_next gives U+FFFD for an invalid sequence; only its own three bytes are the real one.
    return cp != kReplacementChar ||
           (to - from == 3 && std::memcmp(p + from, kReplacementUtf8.data(), 3) == 0);
}

void escape_text(std::string_view text, bool ensure_ascii, Sink& sink) {
    const auto& classes = ensure_ascii ? kClassesAscii : kClassesUnicode;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    sink.put('"');
    std::size_t pos = 0;
    // Piece by piece, so that the room asked for stays small for a long text. A character
    // that starts in a piece may end up to 3 bytes after it.
    while (pos < n) {
        const std::size_t limit = std::min(n, pos + kEscapePieceBytes);
        char* w = sink.reserve(kEscapedBytesPerByte * (limit - pos + 3));
        while (pos < limit) {
            const std::uint8_t cls = classes[p[pos]];
            if (cls == kPlain) {
                const std::size_t run = pos;
                while (++pos < limit && classes[p[pos]] == kPlain) {
                }
                std::memcpy(w, p + run, pos - run);
                w += pos - run;
                continue;
            }
            if (cls == kEscapeAscii) {
                const unsigned char b = p[pos++];
                char second = 0;
                switch (b) {
                    case '"': second = '"'; break;
                    case '\\': second = '\\'; break;
                    case '\b': second = 'b'; break;
                    case '\t': second = 't'; break;
                    case '\n': second = 'n'; break;
                    case '\f': second = 'f'; break;
                    case '\r': second = 'r'; break;
                    default: break;  // other controls, and U+007F with ensure_ascii
                }
                if (second != 0) {
                    w[0] = '\\';
                    w[1] = second;
                    w += 2;
                } else {
                    w = put_u_escape(w, b);
                }
                continue;
            }
            const std::size_t from = pos;
            const char32_t cp = utf8_next(text, pos);
            if (ensure_ascii) {
                // An invalid sequence reads as U+FFFD, which is what is written for it.
                if (cp >= 0x10000) {
                    const char32_t v = cp - 0x10000;
                    w = put_u_escape(w, 0xD800 + (v >> 10));
                    w = put_u_escape(w, 0xDC00 + (v & 0x3FF));
                } else {
                    w = put_u_escape(w, cp);
                }
            } else if (is_valid_sequence(p, from, pos, cp)) {
                std::memcpy(w, p + from, pos - from);
                w += pos - from;
            } else {
                // Without ASCII escapes an invalid sequence is still written as U+FFFD, so the
                // output is always well-formed UTF-8.
                std::memcpy(w, kReplacementUtf8.data(), kReplacementUtf8.size());
                w += kReplacementUtf8.size();
            }
        }
        sink.commit(w);
    }
    sink.put('"');
}

void put_number(const Json& v, Sink& sink) {
    char* w = sink.reserve(kNumberMaxBytes);
    switch (v.type()) {
        case Json::value_t::number_unsigned:
            w = std::to_chars(w, w + kNumberMaxBytes, *v.get_ptr<const Json::number_unsigned_t*>()).ptr;
            break;
        case Json::value_t::number_integer:
            w = std::to_chars(w, w + kNumberMaxBytes, *v.get_ptr<const Json::number_integer_t*>()).ptr;
            break;
        default: w = write_json_float_repr(*v.get_ptr<const Json::number_float_t*>(), w); break;
    }
    sink.commit(w);
}

// The layout of one writer: what goes between elements and around a container's contents.
// `depth` is the nesting level of the container being opened or closed.
struct OneLineLayout {
    const JsonDumpOptions& options;
    void open(Sink& sink, char bracket, std::size_t) const { sink.put(bracket); }
    void between(Sink& sink, std::size_t) const { sink.put(options.item_separator); }
    void close(Sink& sink, char bracket, std::size_t) const { sink.put(bracket); }
    std::string_view key_separator() const { return options.key_separator; }
    bool ensure_ascii() const { return options.ensure_ascii; }
};

struct IndentLayout {
    static constexpr std::size_t kIndentWidth = 2;  // spaces per level
    std::size_t base;
    void open(Sink& sink, char bracket, std::size_t depth) const {
        sink.put(bracket);
        sink.put('\n');
        sink.put_spaces((base + depth + 1) * kIndentWidth);
    }
    void between(Sink& sink, std::size_t depth) const {
        sink.put(",\n");
        sink.put_spaces((base + depth + 1) * kIndentWidth);
    }
    void close(Sink& sink, char bracket, std::size_t depth) const {
        sink.put('\n');
        sink.put_spaces((base + depth) * kIndentWidth);
        sink.put(bracket);
    }
    std::string_view key_separator() const { return ": "; }
    bool ensure_ascii() const { return true; }
};

using ObjectEntry = Json::object_t::value_type;

// An open container of the walk: the elements (or entries) not yet written. Arrays and ordered
// objects both keep their elements in one contiguous vector.
struct WalkFrame {
    bool is_object;
    const Json* next_element;
    const Json* end_element;
    const ObjectEntry* next_entry;
    const ObjectEntry* end_entry;
};

template <typename Layout>
void write_document(const Json& root, const Layout& layout, std::string& out) {
    Sink sink(out);
    std::vector<WalkFrame> stack;
    const bool ascii = layout.ensure_ascii();
    const Json* v = &root;
    while (true) {
        // Write *v; a non-empty container opens a frame and goes on with its first element.
        switch (v->type()) {
            case Json::value_t::array: {
                const auto& arr = *v->get_ptr<const Json::array_t*>();
                if (arr.empty()) {
                    sink.put("[]");
                    break;
                }
                layout.open(sink, '[', stack.size());
                stack.push_back({false, arr.data() + 1, arr.data() + arr.size(), nullptr, nullptr});
                v = arr.data();
                continue;
            }
            case Json::value_t::object: {
                const auto& obj = *v->get_ptr<const Json::object_t*>();
                if (obj.empty()) {
                    sink.put("{}");
                    break;
                }
                layout.open(sink, '{', stack.size());
                const ObjectEntry* first = &*obj.begin();
                stack.push_back({true, nullptr, nullptr, first + 1, first + obj.size()});
                escape_text(first->first, ascii, sink);
                sink.put(layout.key_separator());
                v = &first->second;
                continue;
            }
            case Json::value_t::string:
                escape_text(*v->get_ptr<const Json::string_t*>(), ascii, sink);
                break;
            case Json::value_t::boolean:
                sink.put(*v->get_ptr<const Json::boolean_t*>() ? std::string_view("true") : "false");
                break;
            case Json::value_t::number_unsigned:
            case Json::value_t::number_integer:
            case Json::value_t::number_float: put_number(*v, sink); break;
            default: sink.put("null"); break;
        }
        // Climb to the next element not yet written.
        v = nullptr;
        while (!stack.empty()) {
            WalkFrame& f = stack.back();
            const std::size_t depth = stack.size() - 1;
            if (!f.is_object) {
                if (f.next_element != f.end_element) {
                    layout.between(sink, depth);
                    v = f.next_element++;
                    break;
                }
                layout.close(sink, ']', depth);
            } else {
                if (f.next_entry != f.end_entry) {
                    const ObjectEntry* entry = f.next_entry++;
                    layout.between(sink, depth);
                    escape_text(entry->first, ascii, sink);
                    sink.put(layout.key_separator());
                    v = &entry->second;
                    break;
                }
                layout.close(sink, '}', depth);
            }
            stack.pop_back();
        }
        if (v == nullptr) return;
    }
}

}  // namespace

void json_escape_text(std::string_view text, bool ensure_ascii, std::string& out) {
    Sink sink(out);
    escape_text(text, ensure_ascii, sink);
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
    if (number.is_number()) {
        Sink sink(out);
        put_number(number, sink);
    } else {
        json_dumps(number, kJsonPythonDefault, out);  // not a number: its one-line text
    }
    return out;
}

Json json_string(std::string_view text) { return Json(std::string(text)); }

}  // namespace vesk
