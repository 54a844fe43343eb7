// POSIX shell command lines: which words stay plain, the quoting of the others, and lines that
// dash and bash read back as the words they were made from.
#include "service/shellline.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/child_run.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using Words = std::vector<std::string>;

TEST(QuoteShellWord, PlainWordsStayAndTheOthersAreSingleQuoted) {
    struct Case {
        std::string word;
        std::string quoted;
    };
    const Case cases[] = {
        {"serve", "serve"},
        {"--bind", "--bind"},
        {"0.0.0.0", "0.0.0.0"},
        {"::1", "::1"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"a,b+c@d_e=f/g", "a,b+c@d_e=f/g"},
        {"", "''"},
        {"a b", "'a b'"},
        {"it's", "'it'\\''s'"},
        {"'", "''\\'''"},
        {"=vesk", "'=vesk'"},
        {"~", "'~'"},
        {"$HOME", "'$HOME'"},
        {"a*", "'a*'"},
        {"#x", "'#x'"},
        {"a\\b", "'a\\b'"},
        {"a;b|c&d", "'a;b|c&d'"},
        {"\"x\"", "'\"x\"'"},
        {"`id`", "'`id`'"},
        {"a\nb", "'a\nb'"},
        {"caf\xC3\xA9", "'caf\xC3\xA9'"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_shell_word(c.word), c.quoted) << c.word;
    EXPECT_EQ(join_shell_line({"vesk", "serve", "--bind", "a b", "--port", "9000"}),
              "vesk serve --bind 'a b' --port 9000");
    EXPECT_EQ(join_shell_line({}), "");
}

// Each word back from the shell, one per NUL-terminated record.
Words words_read_by(const std::string& shell, const std::string& line, const std::filesystem::path& scratch) {
    const auto run = support::run_to_end(shell, {"-c", "printf '%s\\0' " + line}, {{"PATH", "/usr/bin:/bin"}},
                                         scratch, "shell");
    EXPECT_EQ(run.status, 0) << line << ": " << run.err;
    Words words;
    std::string current;
    for (const char c : run.out) {
        if (c == '\0') {
            words.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return words;
}

TEST(JoinShellLine, ShellsReadTheLineBackAsItsWords) {
    support::TempDir scratch("vesk-shellline");
    ASSERT_FALSE(scratch.path().empty());
    std::mt19937 random(33);
    const std::string alphabet = "ab '\"\\$`*?~#;&|<>(){}[]=!%\t\n-.";
    for (int round = 0; round < 40; ++round) {
        Words words(random() % 4 + 1);
        for (auto& word : words) {
            const std::size_t length = random() % 6;
            for (std::size_t i = 0; i < length; ++i) word.push_back(alphabet[random() % alphabet.size()]);
        }
        const std::string line = join_shell_line(words);
        for (const std::string shell : {"/bin/sh", "/bin/bash"}) {
            EXPECT_EQ(words_read_by(shell, line, scratch.path()), words) << shell << ": " << line;
        }
    }
}

}  // namespace
}  // namespace vesk
