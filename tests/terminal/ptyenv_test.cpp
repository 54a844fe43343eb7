// The session environment and the four-layer child environment.
#include "terminal/ptyenv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "base/text.h"
#include "support/python_oracle.h"

namespace vesk {
namespace {

std::optional<std::string> lookup(const EnvList& env, const std::string& name) {
    for (const auto& [n, v] : env) {
        if (n == name) return v;
    }
    return std::nullopt;
}

TEST(PtyEnv, EnvPairsSplitAtTheFirstEqualsAfterTheName) {
    EnvList want = {{"A", "1"}, {"B", "x=y"}, {"=C", "z"}, {"D", ""}};
    EXPECT_EQ(env_pairs({"A=1", "B=x=y", "=C=z", "D=", "nothing", ""}), want);
    EXPECT_EQ(env_entries(want), (std::vector<std::string>{"A=1", "B=x=y", "=C=z", "D="}));
}

TEST(PtyEnv, SetEnvEntryIsCaseSensitiveAndKeepsPlace) {
    EnvList env = {{"Path", "a"}, {"X", "1"}, {"X", "2"}};
    set_env_entry(env, "X", "3");
    set_env_entry(env, "PATH", "b");
    EnvList want = {{"Path", "a"}, {"X", "3"}, {"X", "2"}, {"PATH", "b"}};
    EXPECT_EQ(env, want);
}

TEST(PtyEnv, SessionEnvironment) {
    struct Case {
        const char* what;
        EnvList gateway;
        EnvList extra;
        EnvList want;
    };
    const Case cases[] = {
        {"nothing set",
         {},
         {},
         {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"LANG", "en_US.UTF-8"},
          {"HOME", "/h"}, {"VESK", "1"}}},
        {"values replaced in place, LANG kept, empty HOME kept",
         {{"VESK", "0"}, {"HOME", ""}, {"TERM", "dumb"}, {"LANG", "de_DE.UTF-8"}},
         {},
         {{"VESK", "1"}, {"HOME", ""}, {"TERM", "xterm-256color"}, {"LANG", "de_DE.UTF-8"},
          {"COLORTERM", "truecolor"}}},
        {"empty LANG replaced; only the exact name counts",
         {{"LANG", ""}, {"home", "/x"}, {"lang", "C"}},
         {},
         {{"LANG", "en_US.UTF-8"}, {"home", "/x"}, {"lang", "C"}, {"TERM", "xterm-256color"},
          {"COLORTERM", "truecolor"}, {"HOME", "/h"}, {"VESK", "1"}}},
        {"extra pairs last, in order",
         {},
         {{"TERM", "vt100"}, {"TAVRO_CONFIG_PATH", "/c.toml"}, {"TERM", "vt220"}},
         {{"TERM", "vt220"}, {"COLORTERM", "truecolor"}, {"LANG", "en_US.UTF-8"},
          {"HOME", "/h"}, {"VESK", "1"}, {"TAVRO_CONFIG_PATH", "/c.toml"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(session_environment(c.gateway, "/h", c.extra), c.want) << c.what;
    }
}

TEST(PtyEnv, NameKeysFollowPythonLower) {
    VESK_SKIP_WITHOUT_PYTHON();
    // Every code point against python3's str.lower(), in one run; the final-sigma rule of
    // Python depends on the neighbours and is left out (a lone capital sigma has none).
    std::string all;
    for (char32_t cp = 1; cp < 0x110000; ++cp) {
        if (cp >= 0xD800 && cp < 0xE000) continue;
        append_utf8(cp, all);
        all += '\n';
    }
    char path[] = "/tmp/ptyenv_lower_XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* f = ::fdopen(fd, "wb");
    std::fwrite(all.data(), 1, all.size(), f);
    std::fclose(f);
    std::string cmd = std::string("python3 -c \"import sys; d=open('") + path +
                      "','rb').read().decode(); sys.stdout.buffer.write('\\n'.join(l.lower() for l in "
                      "d.split('\\n')).encode())\"";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
    ASSERT_TRUE(pipe);
    std::string want;
    char buf[65536];
    while (auto n = std::fread(buf, 1, sizeof buf, pipe.get())) want.append(buf, n);
    std::remove(path);

    std::string got;
    std::size_t pos = 0;
    while (pos < all.size()) {
        auto end = all.find('\n', pos);
        got += env_name_key(std::string_view(all).substr(pos, end - pos));
        got += '\n';
        pos = end + 1;
    }
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(env_name_key("PATH"), "path");
    EXPECT_EQ(env_name_key("\xC4\xB0X"), "i\xCC\x87x");       // U+0130
    EXPECT_EQ(env_name_key("A\xFF" "B"), "A\xFF" "B");        // not UTF-8: bytes as they are
}

TEST(PtyEnv, ExpandEnvironmentStrings) {
    EnvList env = {{"SystemRoot", "C:\\Windows"}, {"EMPTY", ""}, {"B", "bee"}};
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"%SYSTEMROOT%\\system32", "C:\\Windows\\system32"},
        {"%systemroot%%B%", "C:\\Windows" "bee"},
        {"a%EMPTY%b", "ab"},
        {"%UNSET%x", "%UNSET%x"},
        {"%UNSET%B%", "%UNSET%B%"},
        {"%UNSET%%B%", "%UNSET%bee"},
        {"100% sure", "100% sure"},
        {"%%", "%%"},
        {"%B", "%B"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_environment_strings(c.in, env), c.want) << c.in;
}

TEST(PtyEnv, MergeOfTheFourLayers) {
    EnvList gateway = {{"Path", "/gw"}, {"SystemRoot", "C:\\W"}, {"KEEP", "gateway"}};
    RegistryEnvironment registry;
    registry.machine = std::vector<RegistryValue>{
        {"keep", RegistryValueType::String, "machine"},
        {"UserName", RegistryValueType::String, "machine-user"},
        {"MACHINE_ONLY", RegistryValueType::ExpandString, std::string("%SystemRoot%\\x\0", 15)},
        {"BINARY", RegistryValueType::Other, "\x01\x02"},
        {"MULTI", RegistryValueType::MultiString, std::string("a\0b\0\0", 5)},
    };
    registry.user = std::vector<RegistryValue>{
        {"PATH", RegistryValueType::String, "/user"},
        {"User_Only", RegistryValueType::String, "u"},
        {"username", RegistryValueType::String, "me"},
    };
    EnvList session = {{"Path", "/session"}, {"Term", "xterm"}};
    auto block = merge_child_environment(gateway, registry, session);

    EnvList want = {
        {"BINARY", ""}, {"keep", "machine"}, {"MACHINE_ONLY", "C:\\W\\x"}, {"MULTI", std::string("a\0b", 3)},
        {"Path", "/session"}, {"SystemRoot", "C:\\W"}, {"Term", "xterm"}, {"User_Only", "u"},
        {"username", "me"},
    };
    want.erase(want.begin());  // values of other types are skipped
    EXPECT_EQ(block, want);

    // Without the session's layer: the user's Path is appended to the current one.
    auto no_session = merge_child_environment(gateway, registry, {});
    EXPECT_EQ(lookup(no_session, "PATH"), "/gw;/user");
    EXPECT_EQ(lookup(no_session, "keep"), "machine");
    // With no current Path the user's value stands alone; keys that cannot be opened count
    // as empty layers.
    RegistryEnvironment only_user;
    only_user.user = std::vector<RegistryValue>{{"Path", RegistryValueType::String, "/user"}};
    EXPECT_EQ(lookup(merge_child_environment({}, only_user, {}), "Path"), "/user");
    EXPECT_EQ(merge_child_environment(gateway, {}, {}).size(), 3u);
}

}  // namespace
}  // namespace vesk
