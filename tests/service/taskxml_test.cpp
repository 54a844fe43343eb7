// The task XML: its text against a fixture (through iconv, as the Task Scheduler reads the
// file), its well-formedness for xmllint, and the escaping.
#include "service/taskxml.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/python_oracle.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using support::read_file;
using support::write_file;

TaskDefinition fixture_definition() {
    TaskDefinition definition;
    definition.user = "DESK\\o'brien";
    definition.command = "C:\\R&D\\<vesk>.exe";
    definition.arguments = "serve --bind \"a b\" --port 8443 --log-file C:\\Users\\o'brien\\vesk.log";
    return definition;
}

TEST(TaskXml, FileIsUtf16WithItsByteOrderMarkAndMatchesTheFixture) {
    VESK_SKIP_WITHOUT_PYTHON();
    const support::TempDir dir("vesk-taskxml");
    ASSERT_TRUE(dir.made());
    const std::string bytes = task_xml_file_bytes(fixture_definition());
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(support::hex(bytes.substr(0, 2)), "fffe");
    write_file(dir.path() / "task.xml", bytes);
    write_file(dir.path() / "body", bytes.substr(2));
    const std::string iconv = "iconv -f UTF-16LE -t UTF-8 '" + (dir.path() / "body").string() + "' > '" +
                              (dir.path() / "body.txt").string() + "'";
    ASSERT_EQ(std::system(iconv.c_str()), 0);
    const std::string fixture = read_file(fs::path(VESK_SOURCE_DIR) / "tests/service/data/task.xml");
    EXPECT_EQ(read_file(dir.path() / "body.txt"), fixture);
    EXPECT_EQ(task_xml_text(fixture_definition()), fixture);
    const std::string lint = "xmllint --noout '" + (dir.path() / "task.xml").string() + "'";
    EXPECT_EQ(std::system(lint.c_str()), 0);
}

TEST(TaskXml, OnlyUserCommandAndArgumentsAreEscaped) {
    EXPECT_EQ(xml_escape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
    EXPECT_EQ(xml_escape("plain \u00E9 \\ ; ="), "plain \u00E9 \\ ; =");
    EXPECT_EQ(xml_escape(""), "");
    TaskDefinition definition = fixture_definition();
    definition.logon_type = "<raw>";
    const std::string text = task_xml_text(definition);
    EXPECT_NE(text.find("<LogonType><raw></LogonType>"), std::string::npos);
    EXPECT_TRUE(text.ends_with("</Task>\n"));
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace vesk
