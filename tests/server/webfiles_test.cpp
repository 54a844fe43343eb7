// The embedded web client: the build's table against the files of web/, the lookup by
// relative path, and tools/embed_web.py run on a folder of awkward files whose generated
// source is compiled and dumped.
#include "server/webfiles.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/strings.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = VESK_SOURCE_DIR;

struct Seen {
    bool is_folder = false;
    std::string bytes;
    bool operator==(const Seen&) const = default;
};

// Everything below `root` by relative path with "/" separators, as the table should hold it.
std::map<std::string, Seen> folder_contents(const fs::path& root) {
    std::map<std::string, Seen> out;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(item.path(), root).generic_string();
        if (item.is_directory()) {
            out[rel] = {true, ""};
        } else {
            out[rel] = {false, support::read_file(item.path())};
        }
    }
    return out;
}

TEST(WebTable, HoldsEveryFileOfTheWebFolder) {
    const auto expected = folder_contents(kSourceDir / "web");
    std::map<std::string, Seen> table;
    std::string previous;
    for (const WebTableEntry& entry : web_table()) {
        EXPECT_LT(previous, std::string(entry.path)) << "the table is sorted by path";
        previous = std::string(entry.path);
        table[std::string(entry.path)] = {entry.is_folder, std::string(entry.bytes)};
    }
    EXPECT_EQ(table.size(), expected.size());
    for (const auto& [path, seen] : expected) {
        auto it = table.find(path);
        ASSERT_NE(it, table.end()) << path << " is missing from the table";
        EXPECT_EQ(it->second.is_folder, seen.is_folder) << path;
        EXPECT_TRUE(it->second.bytes == seen.bytes) << path << " differs";
    }
    // The client the router serves by name.
    for (const char* name : {"index.html", "vendor/xterm.js", "vendor"}) {
        EXPECT_TRUE(find_web_file(name).has_value()) << name;
    }
}

TEST(WebLookup, ComponentByComponent) {
    static const WebTableEntry kTable[] = {
        {"a.js", false, "A"},
        {"sub", true, {}},
        {"sub/b.css", false, "B"},
        {"sub/deep", true, {}},
        {"sub/deep/c", false, ""},
    };
    const struct {
        const char* asked;
        const char* bytes;  // nullptr: none; "<dir>": a folder
    } cases[] = {
        {"a.js", "A"},
        {"sub/b.css", "B"},
        {"sub\\b.css", "B"},
        {"sub//b.css", "B"},
        {"sub/./b.css", "B"},
        {"./a.js", "A"},
        {"sub/", "<dir>"},
        {"sub", "<dir>"},
        {"sub\\deep\\c", ""},
        {"/a.js", "A"},  // the router strips leading slashes first; a root is no component
        {"", nullptr},
        {".", nullptr},
        {"/", nullptr},
        {"A.JS", nullptr},
        {"a.js/x", nullptr},
        {"sub/../a.js", nullptr},  // ".." is an ordinary name here
        {"b.css", nullptr},
        {"sub/b.cs", nullptr},
        {"su", nullptr},
    };
    for (const auto& c : cases) {
        auto found = find_web_entry(kTable, c.asked);
        if (c.bytes == nullptr) {
            EXPECT_FALSE(found.has_value()) << c.asked;
        } else if (std::string_view(c.bytes) == "<dir>") {
            ASSERT_TRUE(found.has_value()) << c.asked;
            EXPECT_TRUE(found->is_folder) << c.asked;
        } else {
            ASSERT_TRUE(found.has_value()) << c.asked;
            EXPECT_FALSE(found->is_folder) << c.asked;
            EXPECT_EQ(found->bytes, c.bytes) << c.asked;
        }
    }
}

class EmbedScript : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(temp_.made()); }

    int run(const std::string& command) {
        const int status = std::system((command + " > '" + (dir() / "log").string() + "' 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int embed(const fs::path& input, const fs::path& output) {
        return run("python3 '" + (kSourceDir / "tools" / "embed_web.py").string() + "' '" +
                   input.string() + "' '" + output.string() + "'");
    }
    const fs::path& dir() const { return temp_.path(); }

    support::TempDir temp_{"vesk-embed-web"};
};

// Bytes that a careless literal writer mangles: every byte value, quotes, backslashes before a
// newline, trigraph-like "??=", NUL, octal-looking digits after an escape; names with blanks,
// quotes and non-ASCII; empty files and folders; three levels.
TEST_F(EmbedScript, GeneratedTableCompilesToTheSameBytes) {
    const fs::path web = dir() / "web";
    fs::create_directories(web / "vendor" / "deeper");
    fs::create_directories(web / "empty folder");
    std::string every;
    for (int i = 0; i < 256; ++i) every.push_back(static_cast<char>(i));
    support::write_file(web / "every.bin", every + every);
    support::write_file(web / "tricky.js", std::string("a\"b\\\nc?" "?=d\0" "123\x7f\x80\\", 17));
    support::write_file(web / "empty.txt", "");
    support::write_file(web / "na me \"q\" \xC3\xA9.css", "x");
    support::write_file(web / "vendor" / "xterm.js", std::string(70000, 'j'));
    support::write_file(web / "vendor" / "deeper" / "z", "zz");
    const fs::path generated = dir() / "table.cpp";
    ASSERT_EQ(embed(web, generated), 0) << support::read_file(dir() / "log");

    support::write_file(dir() / "dump.cpp",
                        "#include <cstdio>\n#include \"server/webfiles.h\"\n"
                        "static void hex(std::string_view s) {\n"
                        "  for (unsigned char c : s) std::printf(\"%02x\", c);\n}\n"
                        "int main() {\n"
                        "  for (const auto& e : vesk::web_table()) {\n"
                        "    hex(e.path); std::printf(\" %c \", e.is_folder ? 'D' : 'F');\n"
                        "    hex(e.bytes); std::printf(\"\\n\");\n  }\n}\n");
    const fs::path program = dir() / "dump";
    ASSERT_EQ(run("c++ -std=c++20 -Wall -Werror -I '" + (kSourceDir / "src").string() + "' '" +
                  generated.string() + "' '" + (dir() / "dump.cpp").string() + "' -o '" +
                  program.string() + "'"),
              0)
        << support::read_file(dir() / "log");
    ASSERT_EQ(run("'" + program.string() + "'"), 0);
    const std::string dumped = support::read_file(dir() / "log");

    std::string expected;
    for (const auto& [path, seen] : folder_contents(web)) {
        expected += support::hex(path) + (seen.is_folder ? " D " : " F ") + support::hex(seen.bytes) + "\n";
    }
    EXPECT_EQ(dumped, expected);
}

TEST_F(EmbedScript, UnchangedOutputIsNotRewritten) {
    const fs::path web = dir() / "web";
    fs::create_directories(web);
    support::write_file(web / "index.html", "<p>");
    const fs::path generated = dir() / "table.cpp";
    ASSERT_EQ(embed(web, generated), 0);
    const auto written = fs::last_write_time(generated);
    fs::last_write_time(generated, written - std::chrono::hours(1));
    ASSERT_EQ(embed(web, generated), 0);
    EXPECT_EQ(fs::last_write_time(generated), written - std::chrono::hours(1));

    support::write_file(web / "index.html", "<p>changed");
    ASSERT_EQ(embed(web, generated), 0);
    EXPECT_NE(support::read_file(generated).find("<p>changed"), std::string::npos);
}

TEST_F(EmbedScript, MissingFolderFails) {
    EXPECT_EQ(embed(dir() / "nothing-here", dir() / "table.cpp"), 1);
    EXPECT_FALSE(fs::exists(dir() / "table.cpp"));
}

TEST_F(EmbedScript, EmptyFolderGivesAnEmptyTable) {
    fs::create_directories(dir() / "web");
    ASSERT_EQ(embed(dir() / "web", dir() / "table.cpp"), 0);
    support::write_file(dir() / "count.cpp",
                        "#include \"server/webfiles.h\"\nint main() { return (int)vesk::web_table().size(); }\n");
    ASSERT_EQ(run("c++ -std=c++20 -Wall -Werror -I '" + (kSourceDir / "src").string() + "' '" +
                  (dir() / "table.cpp").string() + "' '" + (dir() / "count.cpp").string() +
                  "' -o '" + (dir() / "count").string() + "'"),
              0)
        << support::read_file(dir() / "log");
    EXPECT_EQ(run("'" + (dir() / "count").string() + "'"), 0);
}

}  // namespace
}  // namespace vesk
