// Windows command lines: the C runtime's splitting, the quoting of task arguments read back by
// it, and what a task action or a process command line starts.
#include "service/cmdline.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vesk {
namespace {

using Args = std::vector<std::string>;

TEST(SplitCommandLine, TheCRuntimesDocumentedExamples) {
    struct Case {
        std::string text;
        Args args;
    };
    const Case cases[] = {
        // The table of "Parsing C command-line arguments".
        {R"("abc" d e)", {"abc", "d", "e"}},
        {R"(a\\b d"e f"g h)", {R"(a\\b)", "de fg", "h"}},
        {R"(a\\\"b c d)", {R"(a\"b)", "c", "d"}},
        {R"(a\\\\"b c" d e)", {R"(a\\b c)", "d", "e"}},
        {R"(a"b"" c d)", {R"(ab" c d)"}},
        // Separators, empty arguments and the end of the text.
        {"", {}},
        {" \t ", {}},
        {R"("")", {""}},
        {R"(a "" b)", {"a", "", "b"}},
        {"  lead\ttab  trail  ", {"lead", "tab", "trail"}},
        {R"("unterminated quote)", {"unterminated quote"}},
        {R"(C:\Program Files\x)", {R"(C:\Program)", R"(Files\x)"}},
        {R"("C:\Program Files\x\\" next)", {R"(C:\Program Files\x\)", "next"}},
        {R"(tail\\)", {R"(tail\\)"}},
        {R"(x"" y)", {"x", "y"}},
        {"a\nb", {"a\nb"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_command_line(c.text), c.args) << c.text;
}

TEST(QuoteCommandLine, WritesEachArgumentAsThePartSays) {
    struct Case {
        std::string arg;
        std::string quoted;
    };
    const Case cases[] = {
        {"serve", "serve"},
        {R"(C:\dir\vesk.log)", R"(C:\dir\vesk.log)"},
        {"", R"("")"},
        {"a b", R"("a b")"},
        {"a\tb", "\"a\tb\""},
        {"a\vb", "\"a\vb\""},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\Users\Ann Lee\)", R"("C:\Users\Ann Lee\\")"},
        {R"(a\"b)", R"("a\\\"b")"},
        {R"(no\quote\needed)", R"(no\quote\needed)"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_command_line_argument(c.arg), c.quoted) << c.arg;
    EXPECT_EQ(join_command_line({"serve", "--bind", "a b", "--port", "8443"}), R"(serve --bind "a b" --port 8443)");
}

TEST(QuoteCommandLine, RandomArgumentListsReadBackUnchanged) {
    std::mt19937 random(22);
    const std::string alphabet = "ab \t\"\\\\\\\v\nx";
    for (int round = 0; round < 5000; ++round) {
        Args args(random() % 5 + 1);
        for (auto& arg : args) {
            const std::size_t length = random() % 7;
            for (std::size_t i = 0; i < length; ++i) arg.push_back(alphabet[random() % alphabet.size()]);
        }
        ASSERT_EQ(split_command_line(join_command_line(args)), args) << join_command_line(args);
    }
}

TEST(InvocationFromArgs, WordsAndTheServePort) {
    struct Case {
        Args args;
        Args words;
        bool has_port;
        std::uint16_t port;
    };
    const Case cases[] = {
        {{"serve"}, {"serve"}, true, 8443},
        {{"serve", "--port", "9000"}, {"serve"}, true, 9000},
        {{"serve", "--port=9000"}, {"serve"}, true, 9000},
        {{"serve", "--port", " +77 "}, {"serve"}, true, 77},
        {{"serve", "--port", "0"}, {"serve"}, true, 0},
        {{"serve", "--port", "65535"}, {"serve"}, true, 65535},
        {{"serve", "--port", "65536"}, {"serve"}, false, 8443},
        {{"serve", "--port", "-1"}, {"serve"}, false, 8443},
        {{"serve", "--port", "x"}, {"serve"}, false, 8443},
        {{"serve", "--port="}, {"serve"}, false, 8443},
        {{"serve", "--port"}, {"serve"}, false, 8443},
        // The last occurrence decides; a final bare --port means none.
        {{"serve", "--port", "1", "--port=2"}, {"serve"}, true, 2},
        {{"serve", "--port", "x", "--port", "3"}, {"serve"}, true, 3},
        {{"serve", "--port", "3", "--port"}, {"serve"}, false, 3},
        // The value of --port is skipped, not read as an option.
        {{"serve", "--port", "--port=5"}, {"serve"}, false, 8443},
        {{"serve", "--bind", "a b", "--port", "9", "--log-file", "x"}, {"serve"}, true, 9},
        {{"relay", "run", "--log-file", "x"}, {"relay", "run"}, false, 8443},
        {{"", "serve"}, {"", "serve"}, false, 8443},
        {{"serve", "extra"}, {"serve", "extra"}, false, 8443},
        {{"-h"}, {}, false, 8443},
        {{}, {}, false, 8443},
    };
    for (const auto& c : cases) {
        const TaskInvocation inv = invocation_from_args("C:\\vesk.exe", c.args);
        EXPECT_EQ(inv.program, "C:\\vesk.exe");
        EXPECT_EQ(inv.words, c.words) << join_command_line(c.args);
        EXPECT_EQ(inv.has_port, c.has_port) << join_command_line(c.args);
        if (c.has_port) {
            EXPECT_EQ(inv.port, c.port) << join_command_line(c.args);
        }
    }
}

TEST(TaskInvocation, PlainAndCommandInterpreterActions) {
    struct Case {
        std::string command;
        std::string arguments;
        std::optional<std::string> program;
        Args words;
        std::uint16_t port = 8443;
    };
    const Case cases[] = {
        {R"( "C:\Tools\vesk.exe" )", "serve --port 9000", R"(C:\Tools\vesk.exe)", {"serve"}, 9000},
        {R"(""C:\vesk.exe"")", "relay run --log-file x", R"(C:\vesk.exe)", {"relay", "run"}},
        {"  \"\"  ", "serve", std::nullopt, {}},
        {"", "serve", std::nullopt, {}},
        {R"(C:\Windows\System32\cmd.exe)", R"( /c "C:\vesk.exe serve --port 7 > C:\log.txt 2>&1")",
         R"(C:\vesk.exe)", {"serve"}, 7},
        {"CMD", R"(/C "C:\vesk.exe serve & echo done")", R"(C:\vesk.exe)", {"serve"}},
        {"cmd.EXE", R"(/c ""C:\Program Files\vesk.exe" serve --port "1|2"")", R"(C:\Program Files\vesk.exe)",
         {"serve"}},
        {"/usr/bin/cmd", R"(/c "vesk | more")", "vesk", {}},
        // Interpreter actions of other shapes give no candidate.
        {"cmd.exe", R"(/c C:\vesk.exe serve)", std::nullopt, {}},
        {"cmd.exe", R"(/k "C:\vesk.exe serve")", std::nullopt, {}},
        {"cmd.exe", R"(/c ")", std::nullopt, {}},
        {"cmd.exe", R"(/c "  ")", std::nullopt, {}},
        {"cmd.exe", R"(/c """)", std::nullopt, {}},
        {"cmd.exe", R"(/c "& vesk")", std::nullopt, {}},
        // Only "cmd" and "cmd.exe" are the interpreter.
        {R"(C:\cmdtools\cmd2.exe)", "/c x", R"(C:\cmdtools\cmd2.exe)", {"/c", "x"}},
    };
    for (const auto& c : cases) {
        const auto inv = task_invocation(c.command, c.arguments);
        ASSERT_EQ(inv.has_value(), c.program.has_value()) << c.command << " " << c.arguments;
        if (!inv) continue;
        EXPECT_EQ(inv->program, *c.program) << c.arguments;
        EXPECT_EQ(inv->words, c.words) << c.arguments;
        if (c.words == Args{"serve"}) {
            EXPECT_EQ(inv->port, c.port) << c.arguments;
        }
    }
    const auto invocations = action_invocations(
        {{"", "serve"}, {"C:\\a.exe", "serve"}, {"cmd", "/c x"}, {"C:\\b.exe", "relay run"}});
    ASSERT_EQ(invocations.size(), 2u);
    EXPECT_EQ(invocations[0].program, "C:\\a.exe");
    EXPECT_EQ(invocations[1].program, "C:\\b.exe");
}

TEST(InvocationsMatch, ProgramsIgnoreCaseWordsAndPortsMustAgree) {
    const auto inv = [](std::string program, Args args) { return invocation_from_args(std::move(program), args); };
    const auto candidate = inv(R"(C:\Users\Иван\VESK.EXE)", {"serve"});
    EXPECT_TRUE(invocations_match(inv(R"(c:\users\иван\vesk.exe)", {"serve", "--bind", "x"}), candidate));
    EXPECT_FALSE(invocations_match(inv(R"(c:\users\иван\vesk.exe)", {"serve", "--port", "9000"}), candidate));
    EXPECT_FALSE(invocations_match(inv(R"(c:\users\иван\vesk.exe)", {"serve", "--port"}), candidate));
    EXPECT_FALSE(invocations_match(inv(R"(c:\users\иван\vesk.exe)", {"relay", "run"}), candidate));
    EXPECT_FALSE(invocations_match(inv(R"(c:\other\vesk.exe)", {"serve"}), candidate));
    const auto no_port = inv("v", {"serve", "--port"});
    EXPECT_FALSE(invocations_match(no_port, no_port));
    EXPECT_TRUE(invocations_match(inv("v", {"relay", "run", "--log-file", "a"}), inv("V", {"relay", "run"})));
}

}  // namespace
}  // namespace vesk
