// The front-matter reader; see frontmatter.h. White space is the Unicode White_Space set.
#include "files/frontmatter.h"

#include "base/text.h"

namespace vesk {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The text up to the end of its last character that is not white space.
std::string_view trim_end(std::string_view text) {
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        if (!is_unicode_white_space(utf8_next(text, pos))) end = pos;
    }
    return text.substr(0, end);
}

// The text from its first character that is not white space.
std::string_view trim_start(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        if (!is_unicode_white_space(utf8_next(text, pos))) return text.substr(at);
    }
    return text.substr(text.size());
}

bool is_blank(std::string_view line) { return trim_start(line).empty(); }

bool starts_indented(std::string_view line) {
    return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

// Lines at each line feed, a carriage return just before it dropped; a final line feed opens
// no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    if (text.empty()) lines.emplace_back();
    return lines;
}

// The opening text and the continuation lines of a quoted value, joined with single spaces.
std::string joined_with_spaces(std::string_view first, const std::vector<std::string_view>& more) {
    std::string text(first);
    for (std::string_view line : more) {
        text += ' ';
        text += line;
    }
    return text;
}

std::optional<std::string> double_quoted(std::string_view text) {
    std::string value;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') return value;
        if (c != '\\') {
            value += c;
            continue;
        }
        if (++i == text.size()) return std::nullopt;  // a lone backslash at the end
        const char escaped = text[i];
        value += escaped == 'n' || escaped == 't' ? ' ' : escaped;
    }
    return std::nullopt;
}

std::optional<std::string> single_quoted(std::string_view text) {
    std::string value;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\'') {
            value += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\'') {
            value += '\'';
            ++i;
            continue;
        }
        return value;
    }
    return std::nullopt;
}

std::optional<std::string> read_value(std::string_view raw, const std::vector<std::string_view>& more) {
    const std::string_view v = unicode_trim(raw);
    if (!v.empty() && v.front() == '"') return double_quoted(joined_with_spaces(v.substr(1), more));
    if (!v.empty() && v.front() == '\'') return single_quoted(joined_with_spaces(v.substr(1), more));
    if (!v.empty() && (v.front() == '>' || v.front() == '|')) return fold_lines(more);
    std::string_view plain = v.substr(0, v.find(" #"));
    std::vector<std::string_view> pieces{unicode_trim(plain)};
    pieces.insert(pieces.end(), more.begin(), more.end());
    return fold_lines(pieces);
}

bool is_false_word(std::string_view value) {
    const std::string lower = ascii_lower(value);
    return lower == "0" || lower == "no" || lower == "off" || lower == "false";
}

}  // namespace

std::string fold_lines(const std::vector<std::string_view>& lines) {
    std::string out;
    for (std::string_view line : lines) {
        if (line.empty()) continue;
        if (!out.empty()) out += ' ';
        out += line;
    }
    return out;
}

FrontMatter parse_front_matter(std::string_view text) {
    FrontMatter result;
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
    const std::vector<std::string_view> lines = split_lines(text);
    if (lines.size() < 2 || trim_end(lines[0]) != "---") return result;
    std::size_t closing = 1;
    while (closing < lines.size() && trim_end(lines[closing]) != "---" && trim_end(lines[closing]) != "...")
        ++closing;
    if (closing == lines.size()) return result;

    for (std::size_t i = 1; i < closing;) {
        const std::string_view line = lines[i++];
        if (starts_indented(line)) continue;
        const std::string_view lead = trim_start(line);
        if (!lead.empty() && lead.front() == '#') continue;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = unicode_trim(line.substr(0, colon));
        std::vector<std::string_view> more;
        while (i < closing && (is_blank(lines[i]) || starts_indented(lines[i]))) more.push_back(unicode_trim(lines[i++]));

        std::optional<std::string>* slot = nullptr;
        if (key == "name") slot = &result.name;
        else if (key == "description") slot = &result.description;
        else if (key == "argument-hint") slot = &result.argument_hint;
        else if (key != "user-invocable") continue;
        auto value = read_value(line.substr(colon + 1), more);
        if (!value) continue;
        if (slot) *slot = std::move(value);
        else result.user_invocable = !is_false_word(*value);
    }
    return result;
}

}  // namespace vesk
