// The front-matter reader: blocks found and not found, each value form, and the keys.
#include "files/frontmatter.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk {
namespace {

using Opt = std::optional<std::string>;

struct Case {
    const char* what;
    std::string text;
    FrontMatter expected;
};

FrontMatter named(Opt name, Opt description = std::nullopt, Opt hint = std::nullopt, bool invocable = true) {
    return FrontMatter{std::move(name), std::move(description), std::move(hint), invocable};
}

const FrontMatter kDefaults{};

TEST(FrontMatter, BlocksAndValues) {
    const std::vector<Case> cases = {
        {"no block", "# Title\nname: x\n", kDefaults},
        {"no closing line", "---\nname: x\ndescription: y\n", kDefaults},
        {"blank before the hyphens", " ---\nname: x\n---\n", kDefaults},
        {"four hyphens", "----\nname: x\n---\n", kDefaults},
        {"blanks after the hyphens", "---  \t\nname: x\n--- \n", named("x")},
        {"one line only", "---\n", kDefaults},
        {"empty block", "---\n---\nname: x\n", kDefaults},
        {"closing dots", "---\nname: x\n...\nname: y\n", named("x")},
        {"byte-order mark", "\xEF\xBB\xBF---\nname: x\n---\n", named("x")},
        {"crlf lines", "---\r\nname: x\r\ndescription: a b\r\n---\r\n", named("x", "a b")},
        {"plain with comment", "---\nname: review # the reviewer\n---\n", named("review")},
        {"hash without blank", "---\nname: a#b\n---\n", named("a#b")},
        {"leading hash", "---\nname: #tag\n---\n", named("#tag")},
        {"double quoted", "---\ndescription: \"say \\\"hi\\\"\\nnow\" trailing\n---\n", named(std::nullopt, "say \"hi\" now")},
        {"double quoted tab and other", "---\ndescription: \"a\\tb\\\\c\\q\"\n---\n", named(std::nullopt, "a b\\cq")},
        {"single quoted", "---\ndescription: 'it''s fine' rest\n---\n", named(std::nullopt, "it's fine")},
        {"unclosed double quote", "---\ndescription: \"never closed\n---\n", kDefaults},
        {"unclosed keeps the earlier", "---\ndescription: first\ndescription: \"open\n---\n", named(std::nullopt, "first")},
        {"lone backslash at the end", "---\ndescription: \"abc\\\n---\n", kDefaults},
        {"quote over continuation lines", "---\ndescription: \"one\n  two\"\n---\n", named(std::nullopt, "one two")},
        {"blank continuation in quotes", "---\ndescription: 'one\n\n  two'\n---\n", named(std::nullopt, "one  two")},
        {"folded", "---\ndescription: >\n  first\n  second\n\n  third\n---\n", named(std::nullopt, "first second third")},
        {"literal folded too", "---\ndescription: |- kept out\n  a\n  b\n---\n", named(std::nullopt, "a b")},
        {"empty value with continuations", "---\ndescription:\n  line one\n  line two\n---\n",
         named(std::nullopt, "line one line two")},
        {"later key wins", "---\nname: a\nname: b\n---\n", named("b")},
        {"argument hint", "---\nargument-hint: [file] [mode]\n---\n", named(std::nullopt, std::nullopt, "[file] [mode]")},
        {"key trimmed", "---\nname : x\n---\n", named("x")},
        {"key case-sensitive", "---\nName: x\n---\n", kDefaults},
        {"indented line first", "---\n  name: x\nname: y\n---\n", named("y")},
        {"comment line", "---\n# name: x\nname: y\n---\n", named("y")},
        {"line without colon", "---\njust words\nname: y\n---\n", named("y")},
        {"unknown key eats its continuations", "---\nother: 1\n  name: x\nname: y\n---\n", named("y")},
        {"continuation stops at the closing line", "---\nname: a\n---\n  b\n", named("a")},
        {"cr inside a line", "---\nname: a\rb\n---\n", named("a\rb")},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_front_matter(c.text), c.expected) << c.what;
}

TEST(FrontMatter, UserInvocable) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"False", false}, {"OFF", false}, {"\"no\"", false}, {"0", false}, {"false # off", false},
        {"nope", true},   {"true", true}, {"", true},        {"'yes'", true},
    };
    for (const auto& [value, expected] : cases) {
        const std::string text = std::string("---\nuser-invocable: ") + value + "\n---\n";
        EXPECT_EQ(parse_front_matter(text).user_invocable, expected) << value;
    }
    // An unreadable value leaves the flag as it was.
    EXPECT_FALSE(parse_front_matter("---\nuser-invocable: no\nuser-invocable: \"x\n---\n").user_invocable);
}

TEST(FrontMatter, FoldLines) {
    EXPECT_EQ(fold_lines({"a", "", "b", "c"}), "a b c");
    EXPECT_EQ(fold_lines({"", ""}), "");
    EXPECT_EQ(fold_lines({}), "");
}

}  // namespace
}  // namespace vesk
