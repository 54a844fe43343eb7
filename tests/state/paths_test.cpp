// Home directory, configuration root, Python-style joins and program lookup. Each test sets
// the variables it needs in its own process.
#include "state/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

const char* const kHomeVars[] = {"USERPROFILE", "HOMEDRIVE", "HOMEPATH", "HOME",
                                 "XDG_CONFIG_HOME", "APPDATA"};

// Unsets every variable the lookups read, then sets the given ones.
void set_env(const std::map<std::string, std::string>& vars) {
    for (const char* name : kHomeVars) support::unset_env_var(name);
    for (const auto& [name, value] : vars) support::set_env_var(name.c_str(), value.c_str());
}

struct HomeCase {
    std::map<std::string, std::string> env;
    std::string home_dir, home_dir_text, expand_home, config_dir;
};

TEST(Home, Table) {
    const HomeCase cases[] = {
        {{{"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\Users\\user"}},
         "C:\\Users\\user", "C:\\Users\\user", "C:\\Users\\user", "C:\\Users\\user/.config"},
        {{{"HOMEDRIVE", "C:"}, {"HOME", "D:\\home"}}, "D:\\home", "D:\\home", "D:\\home",
         "D:\\home/.config"},
        {{}, "~", "~", "~", "~/.config"},
        {{{"HOME", "/home/u"}}, "/home/u", "/home/u", "/home/u", "/home/u/.config"},
        {{{"HOME", "/home/u//"}}, "/home/u//", "/home/u", "/home/u", "/home/u/.config"},
        {{{"HOME", "/"}}, "/", "/", "/", "/.config"},
        {{{"HOME", "C:\\"}}, "C:\\", "C:", "C:\\", "C:/.config"},
        {{{"HOME", "C:/Users/user/"}}, "C:/Users/user/", "C:/Users/user", "C:/Users/user",
         "C:/Users/user/.config"},
        {{{"HOME", "C:\\Users\\user\\"}}, "C:\\Users\\user\\", "C:\\Users\\user",
         "C:\\Users\\user\\", "C:\\Users\\user/.config"},
        {{{"USERPROFILE", "/profile"}, {"HOME", "/home/u"}}, "/profile", "/profile", "/profile",
         "/profile/.config"},
        {{{"USERPROFILE", ""}, {"HOME", "/home/u"}}, "", "/", "/", "/.config"},
        {{{"HOMEPATH", "\\x"}, {"HOME", "/home/u"}}, "/home/u", "/home/u", "/home/u",
         "/home/u/.config"},
        {{{"HOME", ""}}, "", "/", "/", "/.config"},
        {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/xdg"}, {"APPDATA", "/appdata"}}, "/h", "/h", "/h",
         "/xdg"},
        {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}, {"APPDATA", "/appdata"}}, "/h", "/h", "/h",
         "/appdata"},
        {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}, {"APPDATA", ""}}, "/h", "/h", "/h", ""},
        {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}}, "/h", "/h", "/h", "/h/.config"},
    };
    for (const auto& c : cases) {
        set_env(c.env);
        SCOPED_TRACE(testing::Message() << "home " << c.home_dir);
        EXPECT_EQ(home_dir().string(), c.home_dir);
        EXPECT_EQ(home_dir_string(), c.home_dir);
        EXPECT_EQ(home_dir_text(), c.home_dir_text);
        EXPECT_EQ(expand_home(), c.expand_home);
        EXPECT_EQ(config_dir().string(), c.config_dir);
    }
}

TEST(Home, NothingIsCached) {
    set_env({{"HOME", "/first"}});
    EXPECT_EQ(config_dir().string(), "/first/.config");
    set_env({{"HOME", "/second"}});
    EXPECT_EQ(config_dir().string(), "/second/.config");
}

TEST(HomePath, JoinsPiecesWithSlash) {
    set_env({{"HOME", "/home/u/"}});
    EXPECT_EQ(home_path(".config").string(), "/home/u/.config");
    EXPECT_EQ(home_path(".cache").string(), "/home/u/.cache");
    EXPECT_EQ(home_path("a/b/c").string(), "/home/u/a/b/c");
    EXPECT_EQ(home_path("").string(), "/home/u");
    set_env({});
    EXPECT_EQ(home_path(".cache").string(), "~/.cache");
}

TEST(PosixJoin, Table) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"a", "b", "a/b"},   {"a/", "b", "a/b"}, {"a", "/b", "/b"}, {"", "b", "b"},
        {"a", "", "a/"},     {"", "", ""},       {"a/", "", "a/"},  {"/", "b", "/b"},
        {"a//", "b", "a//b"}, {"", "/b", "/b"},  {"/a", "b/c", "/a/b/c"},
    };
    for (const auto& [a, b, joined] : cases)
        EXPECT_EQ(posix_join(a, b), joined) << "'" << a << "' + '" << b << "'";
}

// --- Program lookup --------------------------------------------------------------------------

// A predicate over a fixed set of files that records every path it was asked about.
struct FakeFiles {
    std::set<std::string> files;
    std::vector<std::string> asked;
    IsRegularFile predicate() {
        return [this](const std::string& p) {
            asked.push_back(p);
            return files.count(p) > 0;
        };
    }
};

struct WhichCase {
    const char* name;
    std::string program;
    std::optional<std::string> path, pathext;
    std::set<std::string> files;
    std::optional<std::string> found;
    std::vector<std::string> asked;
};

TEST(WhichWindows, Table) {
    const WhichCase cases[] = {
        {"default extensions per entry, in order", "tavro", R"(C:\a;C:\b)", std::nullopt,
         {R"(C:\b\tavro.CMD)", R"(C:\b\tavro.COM)"}, R"(C:\b\tavro.CMD)",
         {R"(C:\a\tavro)", R"(C:\a\tavro.EXE)", R"(C:\a\tavro.CMD)", R"(C:\a\tavro.BAT)",
          R"(C:\a\tavro.COM)", R"(C:\b\tavro)", R"(C:\b\tavro.EXE)", R"(C:\b\tavro.CMD)"}},
        {"a name with a dot is tried alone", "tool.exe", R"(C:\a;C:\b)", std::nullopt, {},
         std::nullopt, {R"(C:\a\tool.exe)", R"(C:\b\tool.exe)"}},
        {"quoted entry keeps its semicolon", "tavro", R"("C:\x;y";C:\z)", std::string(""),
         {R"(C:\x;y\tavro)"}, R"(C:\x;y\tavro)", {R"(C:\x;y\tavro)"}},
        {"quotes anywhere are dropped", "t", R"(C:\p"ro"g)", std::string(""), {R"(C:\prog\t)"},
         R"(C:\prog\t)", {R"(C:\prog\t)"}},
        {"empty entry is the working directory", "t.exe", R"(;C:\a)", std::nullopt, {"t.exe"},
         "t.exe", {"t.exe"}},
        {"entry ending in a separator", "t.exe", R"(C:\a\;C:/b/)", std::nullopt, {}, std::nullopt,
         {R"(C:\a\t.exe)", R"(C:/b/t.exe)"}},
        {"extensions exactly as written, empty piece is the name", "t", R"(C:\a)",
         std::string(".ps1;;.Exe"), {}, std::nullopt,
         {R"(C:\a\t)", R"(C:\a\t.ps1)", R"(C:\a\t)", R"(C:\a\t.Exe)"}},
        {"absolute candidate replaces the entry", R"(D:\tools\t.exe)", R"(C:\a)", std::nullopt,
         {R"(D:\tools\t.exe)"}, R"(D:\tools\t.exe)", {R"(D:\tools\t.exe)"}},
        {"rooted candidate keeps the drive", R"(\tools\t.exe)", R"(C:\a)", std::nullopt, {},
         std::nullopt, {R"(C:\tools\t.exe)"}},
        {"no PATH", "tavro", std::nullopt, std::nullopt, {R"(C:\a\tavro)"}, std::nullopt, {}},
        {"empty PATH is one empty entry", "t.exe", std::string(""), std::nullopt, {}, std::nullopt,
         {"t.exe"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFiles fake{c.files, {}};
        std::optional<std::string_view> path, pathext;
        if (c.path) path = *c.path;
        if (c.pathext) pathext = *c.pathext;
        EXPECT_EQ(which_windows(c.program, path, pathext, fake.predicate()), c.found);
        EXPECT_EQ(fake.asked, c.asked);
    }
}

TEST(WhichIn, Table) {
    const WhichCase cases[] = {
        {"bare name in each absolute entry", "tavro", "/a::rel:./x:/b/", std::nullopt,
         {"/b/tavro"}, "/b/tavro", {"/a/tavro", "/b/tavro"}},
        {"empty and relative entries never searched", "tavro", ":.:bin", std::nullopt, {"tavro"},
         std::nullopt, {}},
        {"PATHEXT extensions only when set", "tavro", "/a", std::string(".sh;;.py"), {"/a/tavro.py"},
         "/a/tavro.py", {"/a/tavro", "/a/tavro.sh", "/a/tavro", "/a/tavro.py"}},
        {"a name with a dot takes no extensions", "tool.sh", "/a", std::string(".x"), {}, std::nullopt,
         {"/a/tool.sh"}},
        {"absolute name", "/opt/t", "/a:/b", std::nullopt, {"/opt/t"}, "/opt/t", {"/opt/t"}},
        {"no PATH", "tavro", std::nullopt, std::nullopt, {"/a/tavro"}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFiles fake{c.files, {}};
        std::optional<std::string_view> path, pathext;
        if (c.path) path = *c.path;
        if (c.pathext) pathext = *c.pathext;
        EXPECT_EQ(which_in(c.program, path, pathext, fake.predicate()), c.found);
        EXPECT_EQ(fake.asked, c.asked);
    }
}

}  // namespace
}  // namespace vesk
