// The Windows program's early answers: its version, every help text and the parser's errors
// reach its standard streams byte for byte as the command tree gives them (line feeds stay line
// feeds: the streams are binary), with the parser's exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "cli/front.h"
#include "platform/process.h"

namespace vesk {
namespace {

// Argument lists, each answered by the parser alone.
const std::vector<std::vector<std::string>> kCases = {
    {},
    {"--version"},
    {"--help"},
    {"serve", "--help"},
    {"pair", "--help"},
    {"add", "--help"},
    {"relay", "--help"},
    {"relay", "configure", "--help"},
    {"relay", "run", "--help"},
    {"relay", "status", "--help"},
    {"relay", "unregister", "--help"},
    {"status", "--help"},
    {"devices", "--help"},
    {"install-service", "--help"},
    {"uninstall-service", "--help"},
    {"bogus"},
    {"--bogus"},
    {"serve", "--port"},
    {"serve", "--port", "x"},
    {"serve", "--bind"},
    {"pair", "--ttl", "0"},
    {"devices", "--revoke"},
    {"relay", "bogus"},
    {"relay", "configure"},
    {"status", "extra"},
    {"-h=1"},
};

TEST(WindowsCliTexts, EveryEarlyAnswerIsTheCommandTreesOwnBytes) {
    for (const auto& args : kCases) {
        std::string line;
        for (const auto& a : args) line += " " + a;
        SCOPED_TRACE("vesk" + line);
        auto expected = read_command_line(args);
        ASSERT_TRUE(std::holds_alternative<CliOutput>(expected));
        const CliOutput& answer = std::get<CliOutput>(expected);

        platform::ChildOptions o;
        o.program = VESK_BINARY;
        o.args = args;
        auto child = platform::ChildProcess::spawn(o);
        ASSERT_TRUE(child.ok()) << child.error().text();
        auto out = child->wait_with_output_blocking(std::chrono::seconds(60), 1 << 20);
        ASSERT_TRUE(out.ok()) << out.error().text();
        EXPECT_EQ(out->status.code, answer.exit_code);
        EXPECT_EQ(out->out, answer.stdout_text);
        EXPECT_EQ(out->err, answer.stderr_text);
    }
}

}  // namespace
}  // namespace vesk
