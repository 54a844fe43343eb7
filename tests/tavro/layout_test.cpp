#include "tavro/layout.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/process.h"
#include "support/python_oracle.h"
#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using support::read_file;
using support::ScopedEnv;
using support::TempDir;
using support::run_python_args;
using support::write_file;

// The gateway's state folder and a source configuration named by TAVRO_CONFIG_PATH.
class LayoutFile : public ::testing::Test {
protected:
    LayoutFile() : env_("TAVRO_CONFIG_PATH", (dir_.path() / "config.toml").string()) {}
    void SetUp() override { ASSERT_TRUE(dir_.made()); }

    fs::path source() const { return dir_.path() / "config.toml"; }
    fs::path state_dir() const { return dir_.path() / "state" / "tavro-mobile"; }
    fs::path target() const { return state_dir() / "tavro-single-column.toml"; }

    // The call's answer: the target's text when it answered the pair, none when it answered
    // nothing. An error fails the test.
    std::optional<std::string> call() {
        auto r = tavro_phone_layout_env(true, state_dir());
        EXPECT_TRUE(r.ok()) << r.error().text();
        if (!r || !r->has_value()) return std::nullopt;
        EXPECT_EQ((*r)->first, "TAVRO_CONFIG_PATH");
        EXPECT_EQ((*r)->second, target().string());
        return read_file(target());
    }

    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        if (!fs::exists(state_dir())) return names;
        for (const auto& e : fs::directory_iterator(state_dir())) {
            std::string name = e.path().filename().string();
            if (name.rfind(".tavro-layout.", 0) == 0) names.push_back(name);
        }
        return names;
    }

    TempDir dir_{"vesk-layout"};
    ScopedEnv env_;
};

TEST_F(LayoutFile, TextsOfTheEditedCopy) {
    struct Case {
        const char* name;
        std::optional<std::string> source;  // none: no source file
        std::optional<std::string> expected;  // none: nothing is written
    };
    const std::vector<Case> cases = {
        {"no source", std::nullopt, "[ui]\nmobile_width_threshold = 500\n"},
        {"an empty source", "", "[ui]\nmobile_width_threshold = 500\n"},
        {"white space only", " \n\t\n", "[ui]\nmobile_width_threshold = 500\n"},
        {"no [ui], CR LF", "theme = 1\r\n", "theme = 1\n\n[ui]\nmobile_width_threshold = 500\n"},
        {"the key in [ui], indented with a comment",
         "a = 1\n[ui]\nx = 2\n   mobile_width_threshold = 900  # wide\ny = 3\n",
         "a = 1\n[ui]\nx = 2\nmobile_width_threshold = 500\ny = 3\n"},
        {"[ui] without the key", "[ui]\nx = 2\n[other]\nz = 1\n",
         "[ui]\nmobile_width_threshold = 500\nx = 2\n[other]\nz = 1\n"},
        {"top-level dotted key", "ui.mobile_width_threshold = 700\nb = 2\n",
         "ui.mobile_width_threshold = 500\nb = 2\n"},
        {"quoted dotted key with spaces", "\"ui\" . 'mobile_width_threshold'=1\n",
         "ui.mobile_width_threshold = 500\n"},
        {"[ui.colors] is another table", "[ui.colors]\nmobile_width_threshold = 1\n",
         "[ui.colors]\nmobile_width_threshold = 1\n\n[ui]\nmobile_width_threshold = 500\n"},
        {"the key at top level is left alone", "mobile_width_threshold = 1\n",
         "mobile_width_threshold = 1\n\n[ui]\nmobile_width_threshold = 500\n"},
        {"a quoted header with spaces and a comment", "[ 'ui' ]  # phone\nx = 1\n",
         "[ 'ui' ]  # phone\nmobile_width_threshold = 500\nx = 1\n"},
        {"a quoted key in [ui]", "[\"ui\"]\n\"mobile_width_threshold\" = 3\n",
         "[\"ui\"]\nmobile_width_threshold = 500\n"},
        {"array-of-tables headers keep the table", "[ui]\n[[ui.rows]]\nmobile_width_threshold = 2\n",
         std::nullopt},  // the key set is the one of [[ui.rows]], so [ui] still lacks it
        {"not TOML", "this is = = not toml\n", std::nullopt},
        {"the key twice in [ui]", "[ui]\nmobile_width_threshold = 1\nmobile_width_threshold = 2\n", std::nullopt},
        {"a string value is no number", "[ui]\nmobile_width_threshold = \"500\"\n", "[ui]\nmobile_width_threshold = 500\n"},
        {"old Mac line ends", "a = 1\rb = 2\r", "a = 1\nb = 2\n\n[ui]\nmobile_width_threshold = 500\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(source(), ignored);
        fs::remove_all(state_dir(), ignored);
        if (c.source) write_file(source(), *c.source);
        EXPECT_EQ(call(), c.expected);
        if (!c.expected) {
            EXPECT_FALSE(fs::exists(target()));
        }
        EXPECT_TRUE(leftovers().empty());
    }
}

// The scanner against Python's re and str methods with the same three patterns: Python's \s
// differs from the Unicode White_Space set only on U+001C..U+001F, which split lines anyway.
constexpr const char* kScanOracle = R"(
import json, random, re, sys
H = re.compile(r'^\s*\[([^\[\]]+)\]\s*(#.*)?$')
K = re.compile(r'''^\s*(mobile_width_threshold|"mobile_width_threshold"|'mobile_width_threshold')\s*=''')
D = re.compile(r'''^\s*(ui|"ui"|'ui')\s*\.\s*(mobile_width_threshold|"mobile_width_threshold"|'mobile_width_threshold')\s*=''')
L = "mobile_width_threshold = 500"

def edit(text):
    lines = text.replace("\r\n", "\n").replace("\r", "\n").splitlines()
    table, ui = "", None
    for i, line in enumerate(lines):
        m = H.match(line)
        if m:
            table = ".".join(p.strip().strip("'\"") for p in m.group(1).split("."))
            if table == "ui" and ui is None:
                ui = i
            continue
        if table == "ui" and K.match(line):
            lines[i] = L
            return "\n".join(lines) + "\n"
        if table == "" and D.match(line):
            lines[i] = "ui." + L
            return "\n".join(lines) + "\n"
    if ui is not None:
        lines.insert(ui + 1, L)
        return "\n".join(lines) + "\n"
    body = "\n".join(lines)
    return "[ui]\n" + L + "\n" if not body.strip() else body + "\n\n[ui]\n" + L + "\n"

spaces = [" ", "\t", "\u00a0", "\u3000", "\u2003", "\u202f", "\u1680", ""]
breaks = ["\n", "\r\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]
names = ["ui", "'ui'", '"ui"', "ui.colors", " ui ", "u i", "'ui", "ui'", "x", "", "ui.", ".ui", "[ui"]
keys = ["mobile_width_threshold", "'mobile_width_threshold'", '"mobile_width_threshold"',
        "mobile_width_thresholds", "ui.mobile_width_threshold", "ui . 'mobile_width_threshold'",
        '"ui".mobile_width_threshold', "ui.x", "'mobile_width_threshold\"", "ui.\"mobile_width_threshold'"]
def sp():
    return random.choice(spaces) * random.randint(0, 2)
def line():
    r = random.random()
    if r < 0.35:
        tail = random.choice(["", "#c", "# [x]", "x", "]", "[", sp() + "#" + sp()])
        return sp() + "[" + random.choice(names) + "]" + sp() + tail
    if r < 0.8:
        return sp() + random.choice(keys) + sp() + random.choice(["=", "", ":", "=="]) + sp() + random.choice(["1", "900", "'x'", ""])
    return random.choice(["", "a = 1", "# [ui]", "[[ui]]", "[[ui.rows]]", "x = [1,", sp()])
random.seed(int(sys.argv[1]))
cases = []
for _ in range(int(sys.argv[2])):
    text = "".join(line() + random.choice(breaks) for _ in range(random.randint(0, 7)))
    if random.random() < 0.3:
        text = text.rstrip("\n")
    cases.append([text, edit(text)])
print(json.dumps(cases))
)";

TEST(SingleColumnText, MatchesPythonsScanOnGeneratedSources) {
    auto cases = Json::parse(run_python_args(kScanOracle, {"4", "3000"}));
    ASSERT_EQ(cases.size(), 3000u);
    int mismatches = 0;
    for (const auto& c : cases) {
        const auto& source = c[0].get_ref<const std::string&>();
        const auto& expected = c[1].get_ref<const std::string&>();
        std::string got = single_column_config_text(source);
        if (got != expected && ++mismatches <= 5) {
            ADD_FAILURE() << "source " << json_dumps(c[0], kJsonPythonDefault) << "\n got "
                          << json_dumps(json_string(got), kJsonPythonDefault) << "\n want "
                          << json_dumps(c[1], kJsonPythonDefault);
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(SingleColumnText, LineMatchers) {
    EXPECT_EQ(match_table_header("  [ ui ]  # c"), std::optional<std::string_view>(" ui "));
    EXPECT_EQ(match_table_header("\u3000[ui]\u00a0"), std::optional<std::string_view>("ui"));
    EXPECT_FALSE(match_table_header("[[ui]]"));
    EXPECT_FALSE(match_table_header("[]"));
    EXPECT_FALSE(match_table_header("[ui] x"));
    EXPECT_FALSE(match_table_header("x [ui]"));
    EXPECT_TRUE(match_threshold_key("\t'mobile_width_threshold' =1"));
    EXPECT_FALSE(match_threshold_key("mobile_width_thresholds = 1"));
    EXPECT_FALSE(match_threshold_key("'mobile_width_threshold\" = 1"));
    EXPECT_TRUE(match_dotted_threshold_key("'ui'\u2003.\"mobile_width_threshold\"="));
    EXPECT_FALSE(match_dotted_threshold_key("ui.mobile_width_threshold"));
}

// Characters on which the TOML library's white-space test reached an unreachable branch
// (U+0150, U+1500, U+1D00, U+2F00, U+3041, U+FE50) where white space may stand: the check
// still judges the text, inside a string after a line-ending backslash and outside any string.
TEST(SingleColumnText, CheckOfCharactersBeyondAscii) {
    const std::string threshold = "[ui]\nmobile_width_threshold = 500\n";
    for (const char* c : {"\u0150", "\u1500", "\u1d00", "\u2f00", "\u3041", "\ufe50"}) {
        const std::string in_string = "text = \"\"\"a\\\n  " + std::string(c) + "\"\"\"\n" + threshold;
        EXPECT_TRUE(single_column_config_valid(in_string)) << in_string;
        EXPECT_TRUE(single_column_config_valid("# " + std::string(c) + "\n" + threshold));
        EXPECT_FALSE(single_column_config_valid("a = 1 " + std::string(c) + "\n" + threshold));
    }
    EXPECT_FALSE(single_column_config_valid("\u0150mm_threshold = 50\n" + threshold));
    // A header without a key, which the library assumed never to meet.
    for (const char* header : {"[>", "[[ >]]", "[", " [ \t"}) {
        EXPECT_FALSE(single_column_config_valid(std::string(header) + "\n" + threshold)) << header;
    }
}

TEST_F(LayoutFile, PythonsTomllibReadsTheFile) {
    write_file(source(), "title = \"é\"\n[ui]\ntheme = \"dark\"\n[keys]\nq = 1\n");
    ASSERT_TRUE(call().has_value());
    const std::string check = R"(
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    d = tomllib.load(f)
assert d["ui"]["mobile_width_threshold"] == 500, d
assert d["ui"]["theme"] == "dark" and d["title"] == "\u00e9" and d["keys"]["q"] == 1, d
print("ok")
)";
    EXPECT_EQ(run_python_args(check, {target().string()}), "ok\n");
}

TEST_F(LayoutFile, PrivateAndReplacedInOneStep) {
    write_file(source(), "a = 1\n");
    ASSERT_TRUE(call().has_value());
    struct stat first {};
    ASSERT_EQ(::stat(target().c_str(), &first), 0);
    EXPECT_EQ(first.st_mode & 07777, 0600u);
    struct stat folder {};
    ASSERT_EQ(::stat(state_dir().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);

    // A new copy is a new file renamed over the old one, never the old one rewritten.
    write_file(source(), "a = 2\n");
    EXPECT_EQ(call(), "a = 2\n\n[ui]\nmobile_width_threshold = 500\n");
    struct stat second {};
    ASSERT_EQ(::stat(target().c_str(), &second), 0);
    EXPECT_NE(first.st_ino, second.st_ino);
    EXPECT_EQ(second.st_mode & 07777, 0600u);

    // An answer of nothing leaves the last copy as it was.
    write_file(source(), "[ui\n");
    EXPECT_EQ(call(), std::nullopt);
    EXPECT_EQ(read_file(target()), "a = 2\n\n[ui]\nmobile_width_threshold = 500\n");
    struct stat third {};
    ASSERT_EQ(::stat(target().c_str(), &third), 0);
    EXPECT_EQ(second.st_ino, third.st_ino);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(LayoutFile, SourcesAndFailures) {
    // A linked source is followed.
    write_file(dir_.path() / "real.toml", "[ui]\nx = 1\n");
    fs::create_symlink(dir_.path() / "real.toml", source());
    EXPECT_EQ(call(), "[ui]\nmobile_width_threshold = 500\nx = 1\n");
    fs::remove(source());

    // A folder where the source should be reads as an empty source.
    fs::create_directory(source());
    EXPECT_EQ(call(), "[ui]\nmobile_width_threshold = 500\n");
    fs::remove(source());

    // Not UTF-8: an error, and nothing is written.
    fs::remove_all(state_dir());
    write_file(source(), "a = \"\xff\"\n");
    auto bad = tavro_phone_layout_env(true, state_dir());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(bad.error().text(), "invalid utf-8 sequence of 1 bytes from index 5");
    EXPECT_FALSE(fs::exists(state_dir()));

    // Not enabled: nothing, and neither the source nor the folder is looked at.
    auto off = tavro_phone_layout_env(false, state_dir());
    ASSERT_TRUE(off.ok());
    EXPECT_FALSE(off->has_value());
    EXPECT_FALSE(fs::exists(state_dir()));

    // A target that cannot be replaced: nothing, and the temporary file is gone.
    write_file(source(), "a = 1\n");
    fs::create_directories(target());
    EXPECT_EQ(call(), std::nullopt);
    EXPECT_TRUE(leftovers().empty());
    fs::remove_all(target());

    // A state folder that cannot be made: an error.
    write_file(dir_.path() / "blocker", "");
    auto blocked = tavro_phone_layout_env(true, dir_.path() / "blocker" / "tavro-mobile");
    EXPECT_FALSE(blocked.ok());
}

TEST(LayoutSource, TheUsersConfiguration) {
    {
        ScopedEnv set("TAVRO_CONFIG_PATH", "/etc/custom.toml");
        EXPECT_EQ(tavro_config_source_path(), fs::path("/etc/custom.toml"));
    }
    ScopedEnv empty("TAVRO_CONFIG_PATH", "");
    ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(tavro_config_source_path(), fs::path("/cfg/tavro/config.toml"));
}

}  // namespace
}  // namespace vesk
