// libFuzzer target for the settings block at the head of agent command and skill files.
//
// The input is a file text, then (after its first NUL) a value. Checks, beyond "no crash": what
// follows a block that was read changes nothing; a byte-order mark changes nothing; a value
// written double-quoted or single-quoted with its escapes reads back as itself; only the words
// 0, no, off and false turn `user-invocable` off.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "files/frontmatter.h"

#include "check.h"

namespace {

using namespace vesk;
using fuzzing::check;

std::string double_quoted(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string single_quoted(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = std::min(input.find('\0'), input.size());
    const std::string_view text = input.substr(0, cut);
    const std::string_view rest = cut < input.size() ? input.substr(cut + 1) : std::string_view();

    const FrontMatter read = parse_front_matter(text);
    if (!(read == FrontMatter{})) {
        std::string longer(text);
        longer += "\n";
        longer += rest;
        check(parse_front_matter(longer) == read);
    }
    if (!text.starts_with("\xEF\xBB\xBF")) check(parse_front_matter("\xEF\xBB\xBF" + std::string(text)) == read);

    // The value, on one line, written in both quoted forms.
    std::string value;
    for (char c : rest)
        if (c != '\n') value += c;
    const std::string block = "---\nname: " + double_quoted(value) + "\ndescription: " + single_quoted(value) +
                              "\nuser-invocable: " + double_quoted(value) + "\n---\n" + std::string(text);
    const FrontMatter written = parse_front_matter(block);
    check(written.name == value && written.description == value && !written.argument_hint);
    const std::string lower = ascii_lower(value);
    check(written.user_invocable == !(lower == "0" || lower == "no" || lower == "off" || lower == "false"));
    return 0;
}
