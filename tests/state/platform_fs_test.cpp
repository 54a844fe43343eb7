// Private files and folders: the owner and access-list rules as tables, then the real
// operations on files in a temporary directory, as they go on every system. What is said in
// terms of POSIX modes, owners and inotify is in platform_fs_posix_test.cpp.
#include "state/platform_fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/sddl.h"
#include "state/tokens.h"
#include "support/portable_fs.h"
#include "support/private_files.h"
#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using platform::AccessEntry;
using platform::SecurityInfo;

// --- Owner and access-list rules -------------------------------------------------------------

const std::string kUser = "S-1-5-21-1111-2222-3333-1001";
const std::string kUsers = "S-1-5-32-545";
const std::string kOther = "S-1-5-21-1111-2222-3333-1002";
const std::string kTrusted(kSidTrustedInstaller);
const std::string kSystem(kSidLocalSystem);
const std::string kAdmins(kSidAdministrators);
const std::string kEveryone(kSidEveryone);

constexpr std::uint32_t kFullAccess = 0x1F01FF;
constexpr std::uint32_t kReadOnly = 0x120089;
constexpr std::uint8_t kInheritOnly = 0x08;
constexpr std::uint8_t kObjectContainerInherit = 0x03;

AccessEntry allow(const std::string& sid, std::uint32_t mask, std::uint8_t flags = 0) {
    return {AccessEntry::Type::Allowed, flags, mask, sid};
}
AccessEntry deny(const std::string& sid, std::uint32_t mask) {
    return {AccessEntry::Type::Denied, 0, mask, sid};
}

struct SecurityCase {
    const char* name;
    std::string owner;
    std::optional<std::vector<AccessEntry>> dacl;
    std::string strict;   // failure text, "" for success
    std::string lenient;  // failure text, "" for success
};

TEST(CheckSecurity, Table) {
    const std::string grants_users = "DACL grants access to " + kUsers;
    const std::string grants_everyone = "DACL grants access to " + kEveryone;
    const std::string no_grant = "DACL does not grant the current user access";
    const std::string null_dacl = "a null DACL grants everyone access";
    using V = std::vector<AccessEntry>;
    const SecurityCase cases[] = {
        {"user owns, user entry", kUser, V{allow(kUser, kFullAccess)}, "", ""},
        {"any non-zero user mask grants", kUser, V{allow(kUser, 0x1)}, "", ""},
        {"Administrators own", kAdmins, V{allow(kUser, kFullAccess)}, "", ""},
        {"LocalSystem owns", kSystem, V{allow(kUser, kFullAccess)}, "", ""},
        {"TrustedInstaller owns", kTrusted, V{allow(kUser, kFullAccess)},
         "owner " + kTrusted + " is not the current user", ""},
        {"another user owns", kOther, V{allow(kUser, kFullAccess)},
         "owner " + kOther + " is not the current user",
         "owner " + kOther + " is not the current user"},
        {"owner checked before a null DACL", kOther, std::nullopt,
         "owner " + kOther + " is not the current user",
         "owner " + kOther + " is not the current user"},
        {"null DACL", kUser, std::nullopt, null_dacl, null_dacl},
        {"empty DACL", kUser, V{}, no_grant, ""},
        {"system accounts, deny and inherit-only entries", kUser,
         V{allow(kUser, kFullAccess, kObjectContainerInherit), allow(kSystem, kFullAccess),
           allow(kAdmins, kFullAccess), deny(kEveryone, kFullAccess), deny(kOther, kFullAccess),
           allow(kEveryone, kFullAccess, kInheritOnly), allow(kOther, kFullAccess, 0x0B)},
         "", ""},
        {"Users may read", kUser, V{allow(kUser, kFullAccess), allow(kUsers, kReadOnly)},
         grants_users, ""},
        {"Everyone may add entries", kUser, V{allow(kUser, kFullAccess), allow(kEveryone, 0x6)},
         grants_everyone, ""},
        {"Everyone may delete", kUser, V{allow(kUser, kFullAccess), allow(kEveryone, 0x10000)},
         grants_everyone, grants_everyone},
        {"Everyone may change the DACL", kUser,
         V{allow(kUser, kFullAccess), allow(kEveryone, 0x40000)}, grants_everyone,
         grants_everyone},
        {"Everyone may delete children", kUser,
         V{allow(kUser, kFullAccess), allow(kEveryone, 0x46)}, grants_everyone, grants_everyone},
        {"Everyone holds GENERIC_ALL", kUser,
         V{allow(kUser, kFullAccess), allow(kEveryone, 0x10000000)}, grants_everyone,
         grants_everyone},
        {"TrustedInstaller entry", kUser,
         V{allow(kUser, kFullAccess), allow(kTrusted, 0x10000000)},
         "DACL grants access to " + kTrusted, ""},
        {"mask 0 is ignored", kUser, V{allow(kUser, kFullAccess), allow(kEveryone, 0)}, "", ""},
        {"a user entry with mask 0 does not grant", kUser, V{allow(kUser, 0)}, no_grant, ""},
        {"an inherit-only user entry does not grant", kUser,
         V{allow(kUser, kFullAccess, kInheritOnly)}, no_grant, ""},
        {"mandatory label skipped", kUser,
         V{allow(kUser, kFullAccess),
           AccessEntry{AccessEntry::Type::MandatoryLabel, 0, 0x1, "S-1-16-12288"}},
         "", ""},
        {"unsupported entry type", kUser,
         V{allow(kUser, kFullAccess), AccessEntry{AccessEntry::Type::Other, 0, 0x1, kUser}},
         "unsupported ACE in DACL", "unsupported ACE in DACL"},
        {"unsupported but inherit-only", kUser,
         V{allow(kUser, kFullAccess),
           AccessEntry{AccessEntry::Type::Other, kInheritOnly, 0x1, kUser}},
         "", ""},
        {"the first failing entry decides", kUser,
         V{allow(kUsers, kReadOnly), AccessEntry{AccessEntry::Type::Other, 0, 1, kUser}},
         grants_users, "unsupported ACE in DACL"},
        {"the grant may come after other entries", kUser,
         V{allow(kSystem, kFullAccess), allow(kUser, kReadOnly)}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SecurityInfo info{c.owner, c.dacl, std::nullopt};  // the Windows form
        for (bool strict : {true, false}) {
            const std::string& expected = strict ? c.strict : c.lenient;
            auto r = check_security(info, kUser, strict);
            if (expected.empty()) {
                EXPECT_TRUE(r.ok()) << (strict ? "strict: " : "lenient: ") << r.error().text();
            } else {
                ASSERT_FALSE(r.ok()) << (strict ? "strict" : "lenient");
                EXPECT_EQ(r.error().text(), expected);
                EXPECT_EQ(r.error().kind(), ErrorKind::PermissionDenied);
            }
        }
    }
}

const std::string kSddlUser = "S-1-5-21-0-0-0-1000";

// The private-file checks on descriptors as the system would report them.
TEST(CheckSecurityFromSddl, Table) {
    struct Case {
        const char* name;
        std::string sddl;
        std::string strict;   // failure text, "" for success
        std::string lenient;  // failure text, "" for success
    };
    const std::string own = "O:" + kSddlUser;
    const std::string mine = "(A;OICI;FA;;;" + kSddlUser + ")";
    const Case cases[] = {
        {"the private list of 0600", own + platform::private_dacl_text(kSddlUser, 0600), "", ""},
        {"the private list of 0644", own + platform::private_dacl_text(kSddlUser, 0644),
         "DACL grants access to S-1-1-0", ""},
        {"SYSTEM and Administrators beside the user", own + "D:P" + mine + "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
         "", ""},
        {"owned by Administrators", "O:BAD:P" + mine, "", ""},
        {"owned by another user", "O:S-1-5-21-0-0-0-1001D:P" + mine,
         "owner S-1-5-21-0-0-0-1001 is not the current user",
         "owner S-1-5-21-0-0-0-1001 is not the current user"},
        {"a foreign allow entry", own + "D:P" + mine + "(A;;FR;;;BU)",
         "DACL grants access to S-1-5-32-545", ""},
        {"an object entry", own + "D:P" + mine + "(OA;;CC;bf967aba-0de6-11d0-a285-00aa003049e2;;SY)",
         "unsupported ACE in DACL", "unsupported ACE in DACL"},
        {"a callback entry", own + "D:P" + mine + "(XA;;FA;;;WD;(WIN://x))",
         "unsupported ACE in DACL", "unsupported ACE in DACL"},
        {"an inherited takeover right", own + "D:AI" + mine + "(A;ID;SDWD;;;AU)",
         "DACL grants access to S-1-5-11", "DACL grants access to S-1-5-11"},
        {"deny entries and an inherit-only foreign entry", own + "D:P" + mine + "(D;;FA;;;WD)(A;OICIIO;FA;;;WD)",
         "", ""},
        {"null DACL", own + "D:NO_ACCESS_CONTROL", "a null DACL grants everyone access",
         "a null DACL grants everyone access"},
        {"empty DACL", own + "D:P", "DACL does not grant the current user access", ""},
        // What Wine reports for a file of mode 0644, whatever list was applied to it.
        {"Wine's list from the Unix mode", own + "D:(A;;FA;;;SY)(A;;0x1f019f;;;" + kSddlUser + ")(A;;FR;;;WD)",
         "DACL grants access to S-1-1-0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = platform::parse_sddl(c.sddl);
        ASSERT_TRUE(info.ok()) << info.error().text();
        for (bool strict : {true, false}) {
            const std::string& expected = strict ? c.strict : c.lenient;
            auto r = check_security(*info, kSddlUser, strict);
            if (expected.empty()) {
                EXPECT_TRUE(r.ok()) << (strict ? "strict: " : "lenient: ") << r.error().text();
            } else {
                ASSERT_FALSE(r.ok()) << (strict ? "strict" : "lenient");
                EXPECT_EQ(r.error().text(), expected);
                EXPECT_EQ(r.error().kind(), ErrorKind::PermissionDenied);
            }
        }
    }
}

TEST(PrivateAclText, EveryoneReadsOnlyWhenTheModeAsks) {
    const std::string base = "D:P(A;OICI;FA;;;" + kUser + ")";
    const std::string with_read = base + "(A;OICI;FR;;;WD)";
    const std::pair<unsigned, std::string> cases[] = {
        {0600, base}, {0700, base}, {0622, base}, {0711, base},
        {0644, with_read}, {0640, with_read}, {0604, with_read}, {0777, with_read},
    };
    for (const auto& [mode, text] : cases) EXPECT_EQ(private_acl_text(kUser, mode), text) << mode;
}

TEST(FinalPathText, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {R"(\\?\C:\Users\me\.config\app)", "C:/Users/me/.config/app"},
        {R"(\\?\UNC\server\share\folder)", "//server/share/folder"},
        {R"(\\?\Volume{0b1f6d2c-1234}\folder)", "//?/Volume{0b1f6d2c-1234}/folder"},
        {R"(\\?\)", ""},
        {R"(\\?\UNCx\y)", "UNCx/y"},
        {R"(C:\plain\path)", "C:/plain/path"},
        {"/already/posix", "/already/posix"},
        {"", ""},
    };
    for (const auto& [reported, text] : cases) EXPECT_EQ(final_path_text(reported), text) << reported;
}


// --- Real files ------------------------------------------------------------------------------

using support::PrivateFiles;

// --- check_plain_file ---

using CheckPlainFile = PrivateFiles;

TEST_F(CheckPlainFile, PrivateFilePasses) {
    write(dir_ / "f", "x");
    support::make_private(dir_ / "f", 0600);
    auto r = check_plain_file(open(dir_ / "f"));
    EXPECT_TRUE(r.ok()) << r.error().text();
}

TEST_F(CheckPlainFile, RefusesWhatIsNotOnePlainFile) {
    write(dir_ / "f", "x");
    support::make_private(dir_ / "f", 0600);
    fs::create_hard_link(dir_ / "f", dir_ / "second");
    fs::create_directory(dir_ / "d");
    const std::pair<const char*, const char*> cases[] = {
        {"f", "file has multiple hard links"},
        {"d", "path is not a plain file"},
    };
    for (const auto& [name, text] : cases) {
        auto r = check_plain_file(open(dir_ / name));
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().text(), text) << name;
        EXPECT_EQ(r.error().kind(), ErrorKind::PermissionDenied);
    }
}

TEST_F(CheckPlainFile, RefusesALink) {
    write(dir_ / "other", "y");
    support::make_private(dir_ / "other", 0600);
    if (auto why = support::make_symlink(dir_ / "other", dir_ / "link")) GTEST_SKIP() << *why;
    auto r = check_plain_file(open(dir_ / "link"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "path is not a plain file");
    EXPECT_EQ(r.error().kind(), ErrorKind::PermissionDenied);
}

TEST_F(CheckPlainFile, AFileReplacedAfterItWasOpenedHasNoLinkLeft) {
    write(dir_ / "f", "x");
    support::make_private(dir_ / "f", 0600);
    auto f = open(dir_ / "f");
    fs::remove(dir_ / "f");
    auto r = check_plain_file(f);
    if (r.ok() && support::under_wine())
        GTEST_SKIP() << "measured under Wine 8: a file deleted while a handle on it is open keeps "
                        "one link and no pending delete for that handle until it closes (the name "
                     << (fs::exists(dir_ / "f") ? "still" : "no longer") << " exists)";
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "file was replaced while it was opened");
}

// Another process saves the file again and again, each time by a rename over it, while this
// one opens it. A plain open and check then meets a file that lost its link between the two
// now and then; open_plain_file opens such a file again, and is never refused.
TEST_F(CheckPlainFile, OpenPlainFileRidesOutConcurrentReplacements) {
    const fs::path target = dir_ / "state.json";
    write(target, "0");
    support::make_private(target, 0600);
    std::atomic<bool> stop{false};
    std::string save_failure;  // the saver's first failure; it stops there
    std::atomic<bool> saver_stopped{false};
    std::thread saver([&] {
        for (int i = 0; !stop.load(); ++i) {
            const fs::path temp = dir_ / (".state-" + std::to_string(i % 2) + ".tmp");
            write(temp, std::to_string(i));
            support::make_private(temp, 0600);
            // A save as the state store makes it: the atomic replace.
            auto saved = replace_file(temp, target);
            if (!saved.ok()) {
                save_failure = saved.error().text();
                saver_stopped = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a save takes its time
        }
    });
    int raced = 0;
    int refused = 0;
    std::string last;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until && raced < 5 && !saver_stopped) {
        if (auto plain = platform::open_file(target, platform::OpenFor::Read)) {
            if (!check_plain_file(*plain).ok()) ++raced;
        }
        auto f = open_plain_file(target);
        if (!f.ok()) {
            ++refused;
            last = f.error().text();
        }
    }
    stop = true;
    saver.join();
    if (!save_failure.empty() && support::under_wine())
        GTEST_SKIP() << "measured under Wine 8: the replace over a file that another handle holds "
                        "open fails: " << save_failure;
    ASSERT_EQ(save_failure, "");
    EXPECT_GT(raced, 0) << "the race never came up";
    EXPECT_EQ(refused, 0) << last << " raced " << raced;
    // More than one link stays refused, with its own text.
    fs::create_hard_link(target, dir_ / "second");
    auto linked = open_plain_file(target);
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error().text(), "file has multiple hard links");
}

// --- ensure_private_dir ---

using EnsurePrivateDir = PrivateFiles;

TEST_F(EnsurePrivateDir, PlainFileInTheMiddle) {
    write(dir_ / "f", "x");
    auto r = ensure_private_dir(dir_ / "f" / "x" / "y");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), (dir_ / "f").string() + " is not a directory");
    EXPECT_EQ(r.error().kind(), ErrorKind::NotADirectory);
}

// --- mkstemp ---

using Mkstemp = PrivateFiles;

TEST_F(Mkstemp, NameFormAndPrivateEmptyFile) {
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        auto t = mkstemp(dir_, ".state-", ".tmp");
        ASSERT_TRUE(t.ok()) << t.error().text();
        const std::string name = t->path.filename().string();
        EXPECT_EQ(t->path.parent_path(), dir_);
        ASSERT_EQ(name.size(), 7u + 8u + 4u) << name;
        EXPECT_EQ(name.substr(0, 7), ".state-");
        EXPECT_EQ(name.substr(15), ".tmp");
        for (char c : name.substr(7, 8)) EXPECT_NE(kTempNameAlphabet.find(c), std::string::npos) << name;
        // Private from its creation, by the same checks a private file passes when read back.
        auto private_file = check_owner_and_dacl(t->file, true);
        EXPECT_TRUE(private_file.ok()) << private_file.error().text();
        EXPECT_EQ(fs::file_size(t->path), 0u);
        ASSERT_TRUE(platform::write_all(t->file, "abc").ok());
        EXPECT_EQ(read(t->path), "abc");
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 20u);
    // A directory text that already ends with "/" gets no second one.
    auto t = mkstemp(dir_.string() + "/", "p", "s");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->path.string().find("//"), std::string::npos);
}

TEST_F(Mkstemp, DrawsAgainWhenTheNameExists) {
    write(dir_ / ".state-aaaaaaaa.tmp", "keep");
    if (auto why = support::make_symlink(dir_ / "planted", dir_ / ".state-bbbbbbbb.tmp"))
        GTEST_SKIP() << *why;
    std::vector<std::string> draws = {"aaaaaaaa", "bbbbbbbb", "cccccccc"};
    std::size_t next = 0;
    auto t = mkstemp_with(dir_, ".state-", ".tmp", [&] { return draws.at(next++); });
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ(next, 3u);
    EXPECT_EQ(t->path, dir_ / ".state-cccccccc.tmp");
    EXPECT_EQ(read(dir_ / ".state-aaaaaaaa.tmp"), "keep");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "planted")));  // the link was not followed
}

TEST_F(Mkstemp, GivesUpAfterTenThousandClashes) {
    write(dir_ / "tmp-aaaaaaaa", "");
    int draws = 0;
    auto t = mkstemp_with(dir_, "tmp-", "", [&] { ++draws; return std::string("aaaaaaaa"); });
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(draws, 10000);
    EXPECT_EQ(t.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(t.error().text(), support::os_text("File exists (os error 17)", 80));
}

TEST_F(Mkstemp, OtherFailuresEndAtOnce) {
    int draws = 0;
    auto t = mkstemp_with(dir_ / "missing", "tmp-", "", [&] { ++draws; return std::string("aaaaaaaa"); });
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(draws, 1);
    EXPECT_EQ(t.error().kind(), ErrorKind::NotFound);
}

// --- replace_file ---

using ReplaceFile = PrivateFiles;

TEST_F(ReplaceFile, OntoAnExistingFileAndOntoAMissingName) {
    write(dir_ / "src", "new");
    write(dir_ / "dst", "old");
    fs::create_hard_link(dir_ / "dst", dir_ / "old-link");  // links of the target do not matter
    const auto identity = support::file_identity(dir_ / "src");
    auto r = replace_file(dir_ / "src", dir_ / "dst");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(read(dir_ / "dst"), "new");
    EXPECT_EQ(support::file_identity(dir_ / "dst"), identity);
    EXPECT_EQ(read(dir_ / "old-link"), "old");
    EXPECT_FALSE(fs::exists(dir_ / "src"));

    write(dir_ / "src2", "fresh");
    ASSERT_TRUE(replace_file(dir_ / "src2", dir_ / "created").ok());
    EXPECT_EQ(read(dir_ / "created"), "fresh");
    EXPECT_FALSE(fs::exists(dir_ / "src2"));
}

TEST_F(ReplaceFile, Refusals) {
    write(dir_ / "src", "new");
    fs::create_directory(dir_ / "d");
    write(dir_ / "plain", "");
    const std::string not_found = support::os_text("No such file or directory (os error 2)", 2);
    struct Case {
        fs::path source, destination;
        std::string text;
        ErrorKind kind;
    };
    const Case cases[] = {
        {dir_ / "src", dir_ / "d", "refusing to replace " + (dir_ / "d").string(),
         ErrorKind::PermissionDenied},
        {dir_ / "d", dir_ / "x", "rename source is not a plain file", ErrorKind::PermissionDenied},
        {dir_ / "src", dir_ / "plain" / "x", "rename destination is not a plain directory",
         ErrorKind::PermissionDenied},
        {dir_ / "src", dir_ / "d" / "..", "destination has no file name", ErrorKind::InvalidInput},
        {dir_ / "missing", dir_ / "x", not_found, ErrorKind::NotFound},
        {dir_ / "src", dir_ / "nodir" / "x", not_found, ErrorKind::NotFound},
    };
    for (const auto& c : cases) {
        auto r = replace_file(c.source, c.destination);
        ASSERT_FALSE(r.ok()) << c.destination;
        EXPECT_EQ(r.error().text(), c.text);
        EXPECT_EQ(r.error().kind(), c.kind);
    }
    EXPECT_EQ(read(dir_ / "src"), "new");
    EXPECT_TRUE(fs::is_empty(dir_ / "d"));
}

TEST_F(ReplaceFile, RefusesLinks) {
    write(dir_ / "src", "new");
    write(dir_ / "target", "kept");
    if (auto why = support::make_symlink(dir_ / "target", dir_ / "link")) GTEST_SKIP() << *why;
    fs::create_directory(dir_ / "realdir");
    if (auto why = support::make_symlink(dir_ / "realdir", dir_ / "dirlink", true))
        GTEST_SKIP() << *why;
    struct Case {
        fs::path source, destination;
        std::string text;
    };
    const Case cases[] = {
        {dir_ / "src", dir_ / "link", "refusing to replace " + (dir_ / "link").string()},
        {dir_ / "link", dir_ / "x", "rename source is not a plain file"},
        {dir_ / "src", dir_ / "dirlink" / "x", "rename destination is not a plain directory"},
    };
    for (const auto& c : cases) {
        auto r = replace_file(c.source, c.destination);
        ASSERT_FALSE(r.ok()) << c.destination;
        EXPECT_EQ(r.error().text(), c.text);
        EXPECT_EQ(r.error().kind(), ErrorKind::PermissionDenied);
    }
    EXPECT_EQ(read(dir_ / "src"), "new");
    EXPECT_EQ(read(dir_ / "target"), "kept");
    EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
    EXPECT_TRUE(fs::is_empty(dir_ / "realdir"));
}

TEST_F(ReplaceFile, WithoutADirectoryPartRenamesInTheWorkingDirectory) {
    const fs::path start = fs::current_path();
    fs::current_path(dir_);
    write("src", "here");
    auto r = replace_file("src", "dst");
    fs::current_path(start);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(read(dir_ / "dst"), "here");
}

TEST_F(ReplaceFile, FinalPathOfHandle) {
    fs::create_directory(dir_ / "sub");
    auto d = open(dir_ / "sub", platform::OpenFor::Directory);
    // With "/" between the names, on every system.
    EXPECT_EQ(final_path_of_handle(d), fs::canonical(dir_ / "sub").generic_string());
    fs::remove(dir_ / "sub");
    if (support::under_wine() && final_path_of_handle(d))
        GTEST_SKIP() << "measured under Wine 8: a folder removed while a handle on it is open "
                        "keeps its name for that handle (GetFinalPathNameByHandleW still gives it)";
    EXPECT_EQ(final_path_of_handle(d), std::nullopt);
}

// --- write_file_with_mode ---

using WriteFileWithMode = PrivateFiles;

TEST_F(WriteFileWithMode, PrivateContentsInANewFile) {
    ASSERT_TRUE(write_file_with_mode(dir_ / "key.pem", "KEY", 0600).ok());
    ASSERT_TRUE(write_file_with_mode(dir_ / "cert.pem", "CERT", 0644).ok());
    EXPECT_EQ(read(dir_ / "key.pem"), "KEY");
    EXPECT_EQ(read(dir_ / "cert.pem"), "CERT");
    auto key = open(dir_ / "key.pem");
    auto private_key = check_owner_and_dacl(key, true);
    EXPECT_TRUE(private_key.ok()) << private_key.error().text();
    // Over an existing file: a new file takes its place, the old one is not rewritten in place
    // (a second link to it still shows the old bytes).
    write(dir_ / "old", "OLD");
    fs::create_hard_link(dir_ / "old", dir_ / "old-link");
    ASSERT_TRUE(write_file_with_mode(dir_ / "old", "NEW", 0600).ok());
    EXPECT_EQ(read(dir_ / "old"), "NEW");
    EXPECT_EQ(read(dir_ / "old-link"), "OLD");
    EXPECT_EQ(entries(), (std::vector<std::string>{"cert.pem", "key.pem", "old", "old-link"}));
}

TEST_F(WriteFileWithMode, NeverReplacesAFolder) {
    fs::create_directory(dir_ / "cert.pem");
    auto r = write_file_with_mode(dir_ / "cert.pem", "CERT", 0644);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "refusing to replace " + (dir_ / "cert.pem").string());
    // No temporary file is left behind.
    EXPECT_EQ(entries(), (std::vector<std::string>{"cert.pem"}));
}

TEST_F(WriteFileWithMode, NeverFollowsOrReplacesALink) {
    write(dir_ / "elsewhere", "victim");
    if (auto why = support::make_symlink(dir_ / "elsewhere", dir_ / "key.pem"))
        GTEST_SKIP() << *why;
    auto r = write_file_with_mode(dir_ / "key.pem", "KEY", 0600);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "refusing to replace " + (dir_ / "key.pem").string());
    EXPECT_EQ(read(dir_ / "elsewhere"), "victim");
    EXPECT_TRUE(fs::is_symlink(dir_ / "key.pem"));
    // No temporary file is left behind.
    EXPECT_EQ(entries(), (std::vector<std::string>{"elsewhere", "key.pem"}));
}

TEST_F(WriteFileWithMode, MissingFolder) {
    auto r = write_file_with_mode(dir_ / "nodir" / "key.pem", "KEY", 0600);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace vesk
