// The sensitive-path rules as pure text tests: the first offending segment from the left
// decides, device names and colons before folders, the file-name patterns last, the Keynote
// exception only when "*.key" is the one match.
#include "files/sensitiverules.h"

#include <string>

#include <gtest/gtest.h>

namespace vesk {
namespace {

struct Case {
    const char* path;
    const char* refusal;  // null: accepted
};

void expect_rule(const Case& c, bool keynote) {
    bool asked = false;
    const Refusal got = sensitive_path_refusal(c.path, [&] {
        asked = true;
        return keynote;
    });
    if (c.refusal == nullptr) {
        EXPECT_FALSE(got) << c.path << " refused: " << *got;
    } else {
        ASSERT_TRUE(got) << c.path;
        EXPECT_EQ(*got, c.refusal) << c.path;
    }
}

TEST(SensitivePath, Examples) {
    const Case cases[] = {
        {"C:/Users/me/.ssh/id_rsa", ".ssh 可能包含凭证，不允许查看"},
        {"C:/repo/.GIT./config", ".GIT. 内部文件不显示"},
        {"/repo/.git /x", ".git  内部文件不显示"},
        {"C:/home/.config/gcloud/x.json", ".config/gcloud 可能包含凭证，不允许查看"},
        {"C:/home/.Config./GH", ".Config./GH 可能包含凭证，不允许查看"},
        {"C:/home/config/gcloud", nullptr},
        {"C:/home/.config/other/gh", nullptr},
        {"C:/proj/.env", ".env 可能包含密钥或凭证，不允许查看"},
        {"C:/proj/.env.local", ".env.local 可能包含密钥或凭证，不允许查看"},
        {"C:/proj/.env.example", nullptr},
        {"C:/proj/.ENV.Sample.", nullptr},
        {"C:/proj/.env.sample.bak", ".env.sample.bak 可能包含密钥或凭证，不允许查看"},
        {"C:/x/ID_RSA.pub", "ID_RSA.pub 可能包含密钥或凭证，不允许查看"},
        {"C:/x/server.PEM", "server.PEM 可能包含密钥或凭证，不允许查看"},
        {"C:/x/credentials", "credentials 可能包含密钥或凭证，不允许查看"},
        {"C:/x/credentials.txt", nullptr},
        {"C:/x/nul.txt", "nul.txt 是 Windows 设备名，不允许查看"},
        {"C:/x/COM3", "COM3 是 Windows 设备名，不允许查看"},
        {"C:/x/a:b", "路径无效"},
        {"C:x/y", "路径无效"},
        {"1:/y", "路径无效"},
        {"", nullptr},
        {"///", nullptr},
        {"\\\\srv\\.aws\\x", ".aws 可能包含凭证，不允许查看"},
        // The first offending segment decides: a device name before a credential folder,
        // a folder before the file name.
        {"/a/aux/.ssh/x", "aux 是 Windows 设备名，不允许查看"},
        {"/a/.kube/con", ".kube 可能包含凭证，不允许查看"},
        {"/a/.docker:x/y", "路径无效"},
        {"/p/.password-store/k", ".password-store 可能包含凭证，不允许查看"},
        {"/p/.gnupg", ".gnupg 可能包含凭证，不允许查看"},
        {"/p/.midway/x", ".midway 可能包含凭证，不允许查看"},
        {"/p/vault.kdbx", "vault.kdbx 可能包含密钥或凭证，不允许查看"},
        {"/p/.gitignore", nullptr},
    };
    for (const Case& c : cases) expect_rule(c, false);
}

TEST(SensitivePath, KeynoteExceptionOnlyForTheOneMatch) {
    expect_rule({"/x/talk.key", nullptr}, true);
    expect_rule({"/x/talk.key", "talk.key 可能包含密钥或凭证，不允许查看"}, false);
    expect_rule({"/x/id_rsa.key", "id_rsa.key 可能包含密钥或凭证，不允许查看"}, true);
    bool asked = false;
    (void)sensitive_path_refusal("/.ssh/talk.key", [&] { return asked = true; });
    EXPECT_FALSE(asked) << "a refused segment decides before the file-name test";
    (void)sensitive_path_refusal("/x/notes.txt", [&] { return asked = true; });
    EXPECT_FALSE(asked);
}

TEST(WindowsComponent, DeviceNamesAndColons) {
    struct Row {
        const char* segment;
        bool first;
        bool refused;
    };
    const Row rows[] = {
        {"con", false, true},      {"Con.txt", false, true}, {"nul.tar.gz", false, true},
        {"COM1 .", false, true},   {"aux.", false, true},    {"CONIN$", false, true},
        {"conout$.x", false, true}, {"lpt9", false, true},   {"CON1", false, false},
        {"COM0", false, false},    {"con_x", false, false},  {"my.con", false, false},
        {"C:", true, false},       {"C:", false, true},      {"CC:", true, true},
        {"C:x", true, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(check_windows_component(row.segment, row.first).has_value(), row.refused)
            << row.segment << (row.first ? " (first)" : "");
    }
    EXPECT_EQ(*check_windows_component("Con.txt", false), "Con.txt 是 Windows 设备名，不允许查看");
}

TEST(SecretFileName, PatternsInTableOrder) {
    EXPECT_EQ(is_secret_file_name("id_rsa.key"), (std::vector<std::string_view>{"*.key", "id_rsa*"}));
    EXPECT_EQ(is_secret_file_name(".env"), (std::vector<std::string_view>{".env"}));
    EXPECT_EQ(is_secret_file_name(".env.prod"), (std::vector<std::string_view>{".env.*"}));
    EXPECT_EQ(is_secret_file_name("CREDENTIALS.JSON. "), (std::vector<std::string_view>{"credentials.json"}));
    EXPECT_TRUE(is_secret_file_name(".env.template").empty());
    EXPECT_TRUE(is_secret_file_name("main.c").empty());
}

TEST(GlobMatch, Table) {
    struct Row {
        const char32_t* name;
        const char32_t* pattern;
        bool match;
    };
    const Row rows[] = {
        {U"", U"", true},           {U"a", U"", false},          {U"", U"*", true},
        {U"abc", U"a*c", true},     {U"ac", U"a*c", true},       {U"abcb", U"a*b", true},
        {U"abcd", U"a*b", false},   {U"a.key", U"*.key", true},  {U".key", U"*.key", true},
        {U"x", U"?", true},         {U"", U"?", false},          {U"\u00e9", U"?", true},
        {U"aXbXc", U"a*b*c", true}, {U"aXbX", U"a*b*c", false},  {U"id_rsa", U"id_rsa*", true},
    };
    for (const Row& row : rows) EXPECT_EQ(glob_match(row.name, row.pattern), row.match);
}

}  // namespace
}  // namespace vesk
