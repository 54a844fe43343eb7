#include "tavro/layouttext.h"

#include <stdexcept>

// toml++ 3.3's parser states its assumptions about the text as assertions, which a build with
// NDEBUG turns into promises to the optimiser (undefined behaviour once a malformed text breaks
// one). Here each is checked in every build and a broken one throws, so the text is refused.
// Some of those checks stand in toml++'s noexcept functions, where the throw ends the process
// (std::terminate) instead: no fuzzed text has reached one, and an end is still better than
// undefined behaviour. The compiler says so at each of them; it is said here once.
struct TomlAssumptionBroken : std::runtime_error {
    TomlAssumptionBroken() : std::runtime_error("toml++ assumption broken") {}
};
#ifdef NDEBUG
#define VESK_TOML_NDEBUG
#undef NDEBUG
#endif
#define TOML_ASSERT(expr) ((expr) ? static_cast<void>(0) : throw TomlAssumptionBroken())
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wterminate"
#endif
#include <toml++/toml.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#ifdef VESK_TOML_NDEBUG
#define NDEBUG
#undef VESK_TOML_NDEBUG
#endif

#include <cstdint>
#include <string>
#include <vector>

#include "base/pytext.h"
#include "base/text.h"

namespace vesk {

namespace {

constexpr std::string_view kThresholdKey = "mobile_width_threshold";
constexpr std::string_view kReplacementLine = "mobile_width_threshold = 500";

// A cursor over one line, with the white space of the line patterns: the Unicode White_Space
// property, one code point at a time.
struct Cursor {
    std::string_view text;
    std::size_t pos = 0;

    bool at_end() const { return pos >= text.size(); }
    void skip_space() {
        while (!at_end()) {
            std::size_t next = pos;
            if (!is_unicode_white_space(utf8_next(text, next))) return;
            pos = next;
        }
    }
    bool take(char c) {
        if (at_end() || text[pos] != c) return false;
        ++pos;
        return true;
    }
    bool take(std::string_view word) {
        if (text.substr(pos, word.size()) != word) return false;
        pos += word.size();
        return true;
    }
    // One of: the word bare, in double quotes, in single quotes.
    bool take_key(std::string_view word) {
        std::size_t start = pos;
        for (char quote : {'"', '\''}) {
            pos = start;
            if (take(quote) && take(word) && take(quote)) return true;
        }
        pos = start;
        return take(word);
    }
};

std::string_view strip_quotes(std::string_view piece) {
    auto quote = [](char c) { return c == '"' || c == '\''; };
    while (!piece.empty() && quote(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && quote(piece.back())) piece.remove_suffix(1);
    return piece;
}

// "ui", " 'ui' " and "\"ui\"" all name the table ui; so do the pieces of a dotted name.
std::string table_name(std::string_view raw) {
    std::string name;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = raw.find('.', start);
        std::string_view piece = raw.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (start > 0) name.push_back('.');
        name += strip_quotes(py_strip(piece));
        if (dot == std::string_view::npos) return name;
        start = dot + 1;
    }
}

// toml++ 3.3 reaches an unreachable branch (undefined behaviour) when it asks whether certain
// characters from U+00A1 to U+FEFF are white space: those whose block of 0x3FA code points
// from U+00A0 is the 0th, 5th, 7th, 11th or 63rd, other than the ones it knows as white space
// or line ends. It asks that wherever white space may stand, inside strings too (after a
// line-ending backslash). The text it checks has each such character replaced by a letter of
// the same UTF-8 length from a block it answers safely (U+0500, U+0900): TOML gives every
// character beyond ASCII that is neither white space nor a line end the same meaning, so the
// answer is the same.
constexpr char32_t kTomlSafeTwoByte = 0x0500;
constexpr char32_t kTomlSafeThreeByte = 0x0900;

bool toml_hazard(char32_t c) {
    if (c <= 0xA0 || c > 0xFEFF) return false;
    const std::uint32_t block = (static_cast<std::uint32_t>(c) - 0xA0) / 0x3FA;
    if (block != 0 && block != 5 && block != 7 && block != 11 && block != 63) return false;
    switch (c) {
        case 0x1680: case 0x180E: case 0x202F: case 0x205F: case 0x2060:
        case 0x2028: case 0x2029: case 0x3000: case 0xFEFF: return false;
        default: return !(c >= 0x2000 && c <= 0x200B);
    }
}

std::string toml_safe_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        const char32_t c = utf8_next(text, pos);
        const std::string_view bytes = text.substr(at, pos - at);
        if (toml_hazard(c)) {
            append_utf8(bytes.size() == 2 ? kTomlSafeTwoByte : kTomlSafeThreeByte, out);
        } else {
            out.append(bytes);
        }
    }
    return out;
}

}  // namespace

std::optional<std::string_view> match_table_header(std::string_view line) {
    Cursor c{line};
    c.skip_space();
    if (!c.take('[')) return std::nullopt;
    std::size_t start = c.pos;
    while (!c.at_end() && line[c.pos] != ']' && line[c.pos] != '[') ++c.pos;
    if (c.at_end() || line[c.pos] == '[' || c.pos == start) return std::nullopt;
    std::string_view name = line.substr(start, c.pos - start);
    ++c.pos;
    c.skip_space();
    if (c.at_end() || line[c.pos] == '#') return name;
    return std::nullopt;
}

bool match_threshold_key(std::string_view line) {
    Cursor c{line};
    c.skip_space();
    if (!c.take_key(kThresholdKey)) return false;
    c.skip_space();
    return c.take('=');
}

bool match_dotted_threshold_key(std::string_view line) {
    Cursor c{line};
    c.skip_space();
    if (!c.take_key("ui")) return false;
    c.skip_space();
    if (!c.take('.')) return false;
    c.skip_space();
    if (!c.take_key(kThresholdKey)) return false;
    c.skip_space();
    return c.take('=');
}

std::string single_column_config_text(std::string_view source) {
    std::vector<std::string> lines;
    for (std::string_view line : py_splitlines(source)) lines.emplace_back(line);

    std::string table;  // the current table; empty at top level
    std::optional<std::size_t> ui_header;
    bool replaced = false;
    for (std::size_t i = 0; i < lines.size() && !replaced; ++i) {
        if (auto raw = match_table_header(lines[i])) {
            table = table_name(*raw);
            if (table == "ui" && !ui_header) ui_header = i;
            continue;
        }
        if (table == "ui" && match_threshold_key(lines[i])) {
            lines[i] = std::string(kReplacementLine);
            replaced = true;
        } else if (table.empty() && match_dotted_threshold_key(lines[i])) {
            lines[i] = "ui." + std::string(kReplacementLine);
            replaced = true;
        }
    }

    if (!replaced && ui_header) {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*ui_header + 1),
                     std::string(kReplacementLine));
        replaced = true;
    }
    if (replaced) return py_join("\n", lines) + "\n";
    std::string body = py_join("\n", lines);
    std::string tail = "[ui]\n" + std::string(kReplacementLine) + "\n";
    if (py_strip(body).empty()) return tail;
    return body + "\n\n" + tail;
}

bool single_column_config_valid(std::string_view toml_text) {
    try {
        toml::table document = toml::parse(toml_safe_text(toml_text));
        const toml::table* ui = document["ui"].as_table();
        if (!ui) return false;
        const toml::node* value = ui->get(kThresholdKey);
        if (!value) return false;
        if (const auto* integer = value->as_integer()) return integer->get() == kPhoneWidthThreshold;
        if (const auto* number = value->as_floating_point())
            return number->get() == static_cast<double>(kPhoneWidthThreshold);
        return false;
    } catch (const toml::parse_error&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace vesk
