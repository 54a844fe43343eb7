// Terminal targets: pane targets, core terminal ids and the core daemon's lookup (with real
// files on a private PATH and home), session names and the program a target runs.
#include "terminal/target.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "tavro/progfind.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

TEST(ParsePaneTarget, KeepsTheAllowedCharactersOfTheId) {
    struct Case {
        std::string target;
        std::optional<std::string> id;
    };
    const std::string seventy(70, 'a');
    const Case cases[] = {
        {"pane:p1", "p1"},
        {"pane:w1:t2.p_3-x", "w1:t2.p_3-x"},
        {"pane:", std::nullopt},
        {"pane", std::nullopt},
        {"Pane:p1", std::nullopt},      // the prefix is case-sensitive
        {"PANE:p1", std::nullopt},
        {" pane:p1", std::nullopt},
        {"pane:-x", std::nullopt},      // would read as an option
        {"pane:/-x", std::nullopt},     // the first kept character decides
        {"pane:a/b c", "abc"},          // skipped, not refused
        {"pane:\xcf\x80" "1", "1"},      // a non-ASCII letter is skipped whole
        {"pane:;$(rm)", "rm"},
        {"pane:" + seventy, std::string(64, 'a')},
        {"pane:" + std::string(63, 'a') + "/" + "bc", std::string(63, 'a') + "b"},
        {"pane:///", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_pane_target(c.target), c.id) << c.target;
    }
}

TEST(CoreTerminalId, OneOrTwoPartsOfNameCharacters) {
    const std::string p80 = "a" + std::string(79, 'b');
    const std::string p81 = p80 + "c";
    struct Case {
        std::string id;
        bool valid;
    };
    const Case cases[] = {
        {"t1", true},        {"host/t1", true},     {"a-b_c.d", true},   {"9/Z", true},
        {p80, true},         {p80 + "/" + p80, true}, {"", false},       {p81, false},
        {"a/" + p81, false}, {"a/b/c", false},      {"a//b", false},     {"/a", false},
        {"a/", false},       {"-a", false},         {"a/-b", false},     {"_a", false},
        {"a b", false},      {"a\n", false},        {"a:b", false},      {"\xcf\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(core_terminal_id_valid(c.id), c.valid) << c.id;
}

// A private home and PATH, and VESK_CORE_PATH unset, for the lookups of the core daemon.
class CoreLookup : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        saved_path_ = getenv_or_none("PATH");
        saved_home_ = getenv_or_none("HOME");
        saved_core_ = getenv_or_none(kCorePathEnv);
        support::put_bin_first_on_path(temp_.path());
        fs::create_directories(home());
        ::setenv("HOME", home().c_str(), 1);
        ::unsetenv(kCorePathEnv);
    }
    void TearDown() override {
        restore("PATH", saved_path_);
        restore("HOME", saved_home_);
        restore(kCorePathEnv, saved_core_);
    }
    static std::optional<std::string> getenv_or_none(const char* name) {
        const char* v = ::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    fs::path bin() const { return temp_.path() / "bin"; }
    fs::path home() const { return temp_.path() / "home"; }
    static std::string make_program(const fs::path& path) {
        fs::create_directories(path.parent_path());
        support::write_file(path, "#!/bin/sh\n");
        ::chmod(path.c_str(), 0755);
        return path.string();
    }

    support::TempDir temp_{"vesk-termtarget"};
    std::optional<std::string> saved_path_, saved_home_, saved_core_;
};

TEST_F(CoreLookup, NothingInstalled) {
    auto argv = require_tavro_core("t1");
    ASSERT_FALSE(argv);
    EXPECT_EQ(argv.error().text(), "tavro-core is not installed on this host");
    // The missing program is named before the id is looked at.
    EXPECT_EQ(require_tavro_core("a b").error().text(), "tavro-core is not installed on this host");
}

TEST_F(CoreLookup, SearchPathThenLocalBinAndTheSecondName) {
    const std::string local_tvc = make_program(home() / ".local/bin/tvc");
    EXPECT_EQ(find_program(kCorePathEnv, kCoreProgramNames), local_tvc);
    const std::string path_tvc = make_program(bin() / "tvc");
    EXPECT_EQ(find_program(kCorePathEnv, kCoreProgramNames), path_tvc);
    const std::string local_core = make_program(home() / ".local/bin/tavro-core");
    // The first name wins wherever it is found.
    EXPECT_EQ(find_program(kCorePathEnv, kCoreProgramNames), local_core);
    const std::string path_core = make_program(bin() / "tavro-core");
    EXPECT_EQ(require_tavro_core("host/t1").value(),
              (Argv{path_core, "attach", "host/t1", "--history", "500"}));
    auto bad = require_tavro_core("host/t1/x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "bad terminal");
}

TEST_F(CoreLookup, TheOverrideDecidesAlone) {
    make_program(bin() / "tavro-core");
    const std::string chosen = make_program(temp_.path() / "elsewhere" / "core");
    ::setenv(kCorePathEnv, chosen.c_str(), 1);
    EXPECT_EQ(find_program(kCorePathEnv, kCoreProgramNames), chosen);
    // A folder or a missing file is no answer, and the names are not searched then.
    ::setenv(kCorePathEnv, (temp_.path() / "elsewhere").c_str(), 1);
    EXPECT_EQ(find_program(kCorePathEnv, kCoreProgramNames), std::nullopt);
    ::setenv(kCorePathEnv, (temp_.path() / "missing").c_str(), 1);
    EXPECT_EQ(require_tavro_core("t1").error().text(), "tavro-core is not installed on this host");
    // Empty or not UTF-8: as if unset.
    ::setenv(kCorePathEnv, "", 1);
    EXPECT_EQ(find_program(kCorePathEnv, kCoreProgramNames), (bin() / "tavro-core").string());
    ::setenv(kCorePathEnv, (chosen + "\xff").c_str(), 1);
    EXPECT_EQ(find_program(kCorePathEnv, kCoreProgramNames), (bin() / "tavro-core").string());
}

TEST(SessionName, UnicodeLettersAndNumbersDashUnderscoreDot) {
    struct Case {
        std::string session;
        std::string name;
    };
    const Case cases[] = {
        {"work", "work"},
        {"my work/\xcf\x80", "mywork\xcf\x80"},                // blank and slash go, pi stays
        {"pane:-x", "pane-x"},
        {"a.b_c-d", "a.b_c-d"},
        {"\xe2\x85\xab\xc2\xb2\xd9\xa3", "\xe2\x85\xab\xc2\xb2\xd9\xa3"},  // Roman twelve, superscript two, Arabic-Indic three
        {"\xe0\xa4\x95\xe0\xa4\xbf", "\xe0\xa4\x95\xe0\xa4\xbf"},  // Devanagari KA with the vowel sign I (a mark that counts as a letter)
        {"\xe0\xa4\x95\xe0\xa5\x8d", "\xe0\xa4\x95"},              // the virama is no letter
        {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
        {"a\xf0\x9f\x98\x80" "b", "ab"},                           // an emoji goes
        {"a\x1b[31mb\x7f", "a31mb"},
        {"a\xff\xfe" "b", "ab"},                                   // invalid bytes go
        {"$(reboot);`x`", "rebootx"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_session_name(c.session), c.name) << support::hex(c.session);
    // 48 characters are kept, not 48 bytes.
    std::string greek;
    for (int i = 0; i < 60; ++i) greek += "\xce\xb1";
    std::string kept;
    for (int i = 0; i < 48; ++i) kept += "\xce\xb1";
    EXPECT_EQ(clean_session_name(greek), kept);
    EXPECT_EQ(clean_session_name(std::string(60, 'x')), std::string(48, 'x'));
}

TEST(ResolveTerminalTarget, WithAndWithoutTavro) {
    const std::optional<std::string> tavro = "/opt/tavro";
    const std::string shell = "/bin/test-shell";
    struct Case {
        std::string session;
        Argv argv;
    };
    const Case with_tavro[] = {
        {"", {"/opt/tavro"}},
        {"default", {"/opt/tavro"}},
        {"Default", {"/opt/tavro", "session", "attach", "Default"}},
        {"shell", {shell}},
        {"Shell", {"/opt/tavro", "session", "attach", "Shell"}},
        {" shell", {"/opt/tavro", "session", "attach", "shell"}},   // exact comparison only
        {"default ", {"/opt/tavro", "session", "attach", "default"}},
        {"--help", {"/opt/tavro"}},
        {"x--help", {"/opt/tavro", "session", "attach", "x--help"}},
        {"/-/", {"/opt/tavro"}},
        {"!!!", {"/opt/tavro"}},
        {std::string(60, 'q'), {"/opt/tavro", "session", "attach", std::string(48, 'q')}},
    };
    for (const auto& c : with_tavro) {
        EXPECT_EQ(resolve_terminal_target_with(tavro, c.session, shell), c.argv) << c.session;
    }
    for (const char* session : {"", "default", "shell", "work", "pane:p1", "--help"}) {
        EXPECT_EQ(resolve_terminal_target_with(std::nullopt, session, shell), Argv{shell}) << session;
    }
}

TEST(ResolveTerminalTarget, TheShellComesFromTheEnvironment) {
    const char* saved_comspec = ::getenv("COMSPEC");
    const char* saved_shell = ::getenv("SHELL");
    const std::string comspec = saved_comspec ? saved_comspec : "";
    const std::string shell = saved_shell ? saved_shell : "";
    ::setenv("COMSPEC", "", 1);
    ::setenv("SHELL", "/bin/from-shell", 1);
    EXPECT_EQ(resolve_terminal_target(TavroLocator(), "default"), Argv{"/bin/from-shell"});
    ::setenv("COMSPEC", "/bin/from-comspec", 1);
    EXPECT_EQ(resolve_terminal_target(TavroLocator::with_path("/x/tavro"), "shell"), Argv{"/bin/from-comspec"});
    EXPECT_EQ(resolve_terminal_target(TavroLocator::with_path("/x/tavro"), "w"),
              (Argv{"/x/tavro", "session", "attach", "w"}));
    saved_comspec ? (void)::setenv("COMSPEC", comspec.c_str(), 1) : (void)::unsetenv("COMSPEC");
    saved_shell ? (void)::setenv("SHELL", shell.c_str(), 1) : (void)::unsetenv("SHELL");
}

TEST(OsStringArgs, OneStringPerTextInOrder) {
    const Argv args{"/bin/sh", "-c", "", "\xcf\x80"};
    EXPECT_EQ(os_string_args(args), args);
}

}  // namespace
}  // namespace vesk
