// Private files and folders: the owner and access-list rules as tables, then the real
// operations on files in a temporary directory (modes checked with stat: CI runs as root).
#include "state/platform_fs.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
#include "support/strings.h"
#include "support/temp_dir.h"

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

class PrivateFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ::umask(022);
        ASSERT_TRUE(temp_.made());
        ::unsetenv("USERPROFILE");
        ::unsetenv("HOMEDRIVE");
        ::unsetenv("HOMEPATH");
        ::setenv("HOME", dir_.c_str(), 1);
    }
    void write(const fs::path& p, const std::string& text) { support::write_file(p, text); }
    std::string read(const fs::path& p) { return support::read_file(p); }
    static struct stat stat_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st;
    }
    static unsigned mode_of(const fs::path& p) { return stat_of(p).st_mode & 07777; }
    static bool is_root() { return ::geteuid() == 0; }
    std::vector<std::string> entries() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    static platform::File open(const fs::path& p, platform::OpenFor how = platform::OpenFor::Read) {
        auto f = platform::open_file(p, how);
        EXPECT_TRUE(f.ok()) << p << ": " << (f.ok() ? "" : f.error().text());
        return f.ok() ? f.release_value() : platform::File();
    }
    support::TempDir temp_{"vesk-private"};
    fs::path dir_ = temp_.path();
};

// --- check_plain_file ---

using CheckPlainFile = PrivateFiles;

TEST_F(CheckPlainFile, PrivateFilePasses) {
    write(dir_ / "f", "x");
    ::chmod((dir_ / "f").c_str(), 0600);
    auto r = check_plain_file(open(dir_ / "f"));
    EXPECT_TRUE(r.ok()) << r.error().text();
}

TEST_F(CheckPlainFile, RefusesWhatIsNotOnePlainFile) {
    write(dir_ / "f", "x");
    ::chmod((dir_ / "f").c_str(), 0600);
    fs::create_hard_link(dir_ / "f", dir_ / "second");
    fs::create_symlink(dir_ / "other", dir_ / "link");
    write(dir_ / "other", "y");
    fs::create_directory(dir_ / "d");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    const std::pair<const char*, const char*> cases[] = {
        {"f", "file has multiple hard links"},
        {"link", "path is not a plain file"},
        {"d", "path is not a plain file"},
        {"fifo", "path is not a plain file"},
    };
    for (const auto& [name, text] : cases) {
        auto r = check_plain_file(open(dir_ / name));
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().text(), text) << name;
        EXPECT_EQ(r.error().kind(), ErrorKind::PermissionDenied);
    }
}

TEST_F(CheckPlainFile, AFileReplacedAfterItWasOpenedHasNoLinkLeft) {
    write(dir_ / "f", "x");
    ::chmod((dir_ / "f").c_str(), 0600);
    auto f = open(dir_ / "f");
    fs::remove(dir_ / "f");
    auto r = check_plain_file(f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "file was replaced while it was opened");
}

// Another process saves the file again and again, each time by a rename over it, while this
// one opens it. A plain open and check then meets a file that lost its link between the two
// now and then; open_plain_file opens such a file again, and is never refused.
TEST_F(CheckPlainFile, OpenPlainFileRidesOutConcurrentReplacements) {
    const fs::path target = dir_ / "state.json";
    write(target, "0");
    ::chmod(target.c_str(), 0600);
    std::atomic<bool> stop{false};
    std::thread saver([&] {
        for (int i = 0; !stop.load(); ++i) {
            const fs::path temp = dir_ / (".state-" + std::to_string(i % 2) + ".tmp");
            write(temp, std::to_string(i));
            ::chmod(temp.c_str(), 0600);
            fs::rename(temp, target);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a save takes its time
        }
    });
    int raced = 0;
    int refused = 0;
    std::string last;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until && raced < 5) {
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
    EXPECT_GT(raced, 0) << "the race never came up";
    EXPECT_EQ(refused, 0) << last << " raced " << raced;
    // More than one link stays refused, with its own text.
    fs::create_hard_link(target, dir_ / "second");
    auto linked = open_plain_file(target);
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error().text(), "file has multiple hard links");
}

TEST_F(CheckPlainFile, RefusesAFileOthersMayRead) {
    write(dir_ / "f", "x");
    ::chmod((dir_ / "f").c_str(), 0644);
    // One handle throughout: the checks read the mode from it each time.
    auto f = open(dir_ / "f");
    // Said in the terms of the mode, as a Linux user reads it.
    auto r = check_plain_file(f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "mode 0644 grants access to other users");

    ::chmod((dir_ / "f").c_str(), 0604);
    r = check_plain_file(f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "mode 0604 grants access to other users");

    ::chmod((dir_ / "f").c_str(), 0000);
    r = check_plain_file(f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "mode 0000 does not grant the current user access");
}

TEST_F(CheckPlainFile, RefusesAFileOfAnotherOwner) {
    if (!is_root()) GTEST_SKIP() << "needs root to give a file away";
    write(dir_ / "f", "x");
    ::chmod((dir_ / "f").c_str(), 0600);
    ASSERT_EQ(::chown((dir_ / "f").c_str(), 4242, 0), 0);
    auto r = check_plain_file(open(dir_ / "f"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "owner 4242 is not the current user");
}

// --- set_private_acl ---

TEST_F(PrivateFiles, SetPrivateAclGivesExactModes) {
    write(dir_ / "f", "x");
    auto f = open(dir_ / "f");
    for (auto [mode, expected] : {std::pair{0600u, 0600u}, {0644u, 0644u}, {0640u, 0644u}}) {
        ::chmod((dir_ / "f").c_str(), 0666);
        ASSERT_TRUE(set_private_acl(f, mode).ok());
        EXPECT_EQ(mode_of(dir_ / "f"), expected);
    }
}

// --- ensure_private_dir ---

using EnsurePrivateDir = PrivateFiles;

TEST_F(EnsurePrivateDir, CreatesMissingComponentsAndMakesOnlyTheLastPrivate) {
    const fs::path target = dir_ / "a" / "b" / "c";
    auto r = ensure_private_dir(target);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(mode_of(dir_ / "a"), 0755u);
    EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0755u);
    EXPECT_EQ(mode_of(target), 0700u);
    // Again on an existing folder whose mode was opened up: made private again.
    ::chmod(target.c_str(), 0755);
    ASSERT_TRUE(ensure_private_dir(target).ok());
    EXPECT_EQ(mode_of(target), 0700u);
    // "." is skipped and a trailing "/" changes nothing.
    ASSERT_TRUE(ensure_private_dir(dir_.string() + "/./a/b/c/").ok());
}

TEST_F(EnsurePrivateDir, PlainFileInTheMiddle) {
    write(dir_ / "f", "x");
    auto r = ensure_private_dir(dir_ / "f" / "x" / "y");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), (dir_ / "f").string() + " is not a directory");
    EXPECT_EQ(r.error().kind(), ErrorKind::NotADirectory);
}

TEST_F(EnsurePrivateDir, LinkInTheMiddleOrAtTheEnd) {
    fs::create_directory(dir_ / "real");
    fs::create_directory_symlink(dir_ / "real", dir_ / "link");
    for (const fs::path& target : {dir_ / "link" / "x", dir_ / "link"}) {
        auto r = ensure_private_dir(target);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), (dir_ / "link").string() + " is a reparse point");
        EXPECT_EQ(r.error().kind(), ErrorKind::PermissionDenied);
    }
    EXPECT_FALSE(fs::exists(dir_ / "real" / "x"));
    EXPECT_EQ(mode_of(dir_ / "real"), 0755u);
}

// A home reached through a link (the home directory itself, or a folder above it, such as
// /home on another disk) is followed when only the user or root can have put the link there;
// below the home directory every link is still refused.
TEST_F(EnsurePrivateDir, AHomeReachedThroughATrustedLink) {
    fs::create_directories(dir_ / "disk" / "me");
    ::chmod((dir_ / "disk").c_str(), 0755);
    ::chmod((dir_ / "disk" / "me").c_str(), 0700);
    fs::create_directory_symlink(dir_ / "disk" / "me", dir_ / "homelink");
    fs::create_directory_symlink(dir_ / "disk", dir_ / "homes");
    const fs::path config = fs::path(".config") / "tavro-mobile";
    for (const fs::path& home : {dir_ / "homelink", dir_ / "homes" / "me"}) {
        ::setenv("HOME", home.c_str(), 1);
        auto r = ensure_private_dir(home / config);
        EXPECT_TRUE(r.ok()) << home << ": " << r.error().text();
        EXPECT_EQ(mode_of(dir_ / "disk" / "me" / config), 0700u);
    }

    // The folder itself a link, below the home directory: refused as ever.
    ::setenv("HOME", (dir_ / "disk" / "me").c_str(), 1);
    fs::create_directories(dir_ / "elsewhere");
    fs::remove_all(dir_ / "disk" / "me" / config);
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "disk" / "me" / config);
    auto below = ensure_private_dir(dir_ / "disk" / "me" / config);
    ASSERT_FALSE(below.ok());
    EXPECT_EQ(below.error().text(), (dir_ / "disk" / "me" / config).string() + " is a reparse point");

    // A link in a folder others may write to could be anyone's: refused, sticky bit or not.
    const fs::path shared = dir_ / "shared";
    fs::create_directory(shared);
    fs::create_directory_symlink(dir_ / "disk" / "me", shared / "home");
    for (unsigned mode : {0777u, 01777u, 0775u}) {
        ::chmod(shared.c_str(), mode);
        ::setenv("HOME", (shared / "home").c_str(), 1);
        auto r = ensure_private_dir(shared / "home" / ".cache");
        ASSERT_FALSE(r.ok()) << std::oct << mode;
        EXPECT_EQ(r.error().text(), (shared / "home").string() + " is a reparse point");
    }
    EXPECT_FALSE(fs::exists(dir_ / "disk" / "me" / ".cache"));
}

TEST_F(EnsurePrivateDir, GroupWritableParentInsideHomeFails) {
    const fs::path g = dir_ / "g";
    fs::create_directory(g);
    if (is_root()) {
        ASSERT_EQ(::chown(g.c_str(), 0, 4343), 0);
    }
    ::chmod(g.c_str(), 0775);
    const std::string sid = platform::sid_of_gid(stat_of(g).st_gid);
    if (sid == kSidAdministrators) GTEST_SKIP() << "the test user's group is the root group";
    auto r = ensure_private_dir(g / "t");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), g.string() + ": mode 0775 grants access to other users");
    EXPECT_EQ(r.error().kind(), ErrorKind::PermissionDenied);
    // With the sticky bit others may add entries but not replace them: that passes.
    ::chmod(g.c_str(), 01775);
    EXPECT_TRUE(ensure_private_dir(g / "t").ok());
}

TEST_F(EnsurePrivateDir, OtherWritableParentFails) {
    const fs::path w = dir_ / "w";
    fs::create_directory(w);
    ::chmod(w.c_str(), 0757);
    auto r = ensure_private_dir(w / "t");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), w.string() + ": mode 0757 grants access to other users");
    ::chmod(w.c_str(), 01757);
    EXPECT_TRUE(ensure_private_dir(w / "t").ok());
}

TEST_F(EnsurePrivateDir, ParentThatMayOnlyBeSearchedPasses) {
    const fs::path p = dir_ / "p";
    fs::create_directory(p);
    fs::create_directory(p / "t");
    ::chmod(p.c_str(), 0311);
    auto r = ensure_private_dir(p / "t");
    ::chmod(p.c_str(), 0755);
    EXPECT_TRUE(r.ok()) << r.error().text();
}

TEST_F(EnsurePrivateDir, TargetItselfIsTestedStrictly) {
    if (!is_root()) GTEST_SKIP() << "needs root to give a folder away";
    const fs::path t = dir_ / "t";
    fs::create_directory(t);
    ASSERT_EQ(::chown(t.c_str(), 4242, 0), 0);
    auto r = ensure_private_dir(t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), t.string() + ": owner 4242 is not the current user");
}

TEST_F(EnsurePrivateDir, WalkStopsAtHome) {
    // A world-writable folder above the home directory does not matter...
    const fs::path ww = dir_ / "ww";
    const fs::path home = ww / "home";
    fs::create_directories(home);
    ::chmod(ww.c_str(), 0757);
    for (const std::string& h : {home.string(), home.string() + "/", home.string() + "//."}) {
        ::setenv("HOME", h.c_str(), 1);
        auto r = ensure_private_dir(home / ".config" / "tavro-mobile");
        EXPECT_TRUE(r.ok()) << h << ": " << r.error().text();
    }
    // ...but without a home above the target the walk goes on to the root and finds it.
    const std::string other_homes[] = {"/nonexistent-home", (dir_ / "elsewhere").string()};
    for (const std::string& h : other_homes) {
        ::setenv("HOME", h.c_str(), 1);
        auto r = ensure_private_dir(home / ".config" / "tavro-mobile");
        ASSERT_FALSE(r.ok()) << h;
        EXPECT_EQ(r.error().text(), ww.string() + ": mode 0757 grants access to other users");
    }
    ::unsetenv("HOME");  // home "~": no absolute path lies inside it
    EXPECT_FALSE(ensure_private_dir(home / "x").ok());
}

TEST_F(EnsurePrivateDir, StickyTmpPassesOnTheWayToTheRoot) {
    struct stat tmp = stat_of("/tmp");
    if ((tmp.st_mode & 07777) != 01777 || tmp.st_uid != 0)
        GTEST_SKIP() << "/tmp is not the usual sticky folder";
    ::setenv("HOME", "/nonexistent-home", 1);
    auto r = ensure_private_dir(dir_ / "state");
    EXPECT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(mode_of(dir_ / "state"), 0700u);
}

// --- mkstemp ---

// What writers killed before their rename left: only files of the temporary name form that
// are at least the given age go.
TEST_F(PrivateFiles, StaleTemporaryFilesAreSweptAway) {
    const auto old_enough = [](const fs::path& p) {
        const timespec times[2] = {{::time(nullptr) - 11 * 60, 0}, {::time(nullptr) - 11 * 60, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
    };
    for (const char* name : {".state-abcd_123.tmp", ".state-zzzzzzzz.tmp", ".state-ABCDEFGH.tmp",
                             ".state-abc.tmp", ".state-abcdefghi.tmp", "state-abcdefgh.tmp",
                             ".state-abcdefgh.tmpx", "keep.json"}) {
        write(dir_ / name, "x");
        old_enough(dir_ / name);
    }
    write(dir_ / ".state-fresh123.tmp", "x");
    fs::create_directory(dir_ / ".state-folder00.tmp");
    old_enough(dir_ / ".state-folder00.tmp");
    fs::create_symlink(dir_ / "keep.json", dir_ / ".state-link0000.tmp");
    old_enough(dir_ / ".state-link0000.tmp");

    remove_stale_temp_files(dir_, ".state-", ".tmp", std::chrono::minutes(10));
    EXPECT_EQ(entries(), (std::vector<std::string>{
                             ".state-ABCDEFGH.tmp", ".state-abc.tmp", ".state-abcdefgh.tmpx",
                             ".state-abcdefghi.tmp", ".state-folder00.tmp", ".state-fresh123.tmp",
                             ".state-link0000.tmp", "keep.json", "state-abcdefgh.tmp"}));
}

using Mkstemp = PrivateFiles;

TEST_F(Mkstemp, NameFormAndPrivateEmptyFile) {
    ::umask(0);
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        auto t = mkstemp(dir_, ".state-", ".tmp");
        ASSERT_TRUE(t.ok()) << t.error().text();
        const std::string name = t->path.filename();
        EXPECT_EQ(t->path.parent_path(), dir_);
        ASSERT_EQ(name.size(), 7u + 8u + 4u) << name;
        EXPECT_EQ(name.substr(0, 7), ".state-");
        EXPECT_EQ(name.substr(15), ".tmp");
        for (char c : name.substr(7, 8)) EXPECT_NE(kTempNameAlphabet.find(c), std::string::npos) << name;
        EXPECT_EQ(mode_of(t->path), 0600u);
        EXPECT_EQ(stat_of(t->path).st_size, 0);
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
    fs::create_symlink(dir_ / "planted", dir_ / ".state-bbbbbbbb.tmp");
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
    EXPECT_EQ(t.error().text(), "File exists (os error 17)");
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
    const auto ino = stat_of(dir_ / "src").st_ino;
    auto r = replace_file(dir_ / "src", dir_ / "dst");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(read(dir_ / "dst"), "new");
    EXPECT_EQ(stat_of(dir_ / "dst").st_ino, ino);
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
    write(dir_ / "target", "kept");
    fs::create_symlink(dir_ / "target", dir_ / "link");
    fs::create_directory(dir_ / "realdir");
    fs::create_directory_symlink(dir_ / "realdir", dir_ / "dirlink");
    write(dir_ / "plain", "");
    struct Case {
        fs::path source, destination;
        std::string text;
        ErrorKind kind;
    };
    const Case cases[] = {
        {dir_ / "src", dir_ / "d", "refusing to replace " + (dir_ / "d").string(),
         ErrorKind::PermissionDenied},
        {dir_ / "src", dir_ / "link", "refusing to replace " + (dir_ / "link").string(),
         ErrorKind::PermissionDenied},
        {dir_ / "d", dir_ / "x", "rename source is not a plain file", ErrorKind::PermissionDenied},
        {dir_ / "link", dir_ / "x", "rename source is not a plain file", ErrorKind::PermissionDenied},
        {dir_ / "src", dir_ / "dirlink" / "x", "rename destination is not a plain directory",
         ErrorKind::PermissionDenied},
        {dir_ / "src", dir_ / "plain" / "x", "rename destination is not a plain directory",
         ErrorKind::PermissionDenied},
        {dir_ / "src", dir_ / "d" / "..", "destination has no file name", ErrorKind::InvalidInput},
        {dir_ / "missing", dir_ / "x", "No such file or directory (os error 2)", ErrorKind::NotFound},
        {dir_ / "src", dir_ / "nodir" / "x", "No such file or directory (os error 2)",
         ErrorKind::NotFound},
    };
    for (const auto& c : cases) {
        auto r = replace_file(c.source, c.destination);
        ASSERT_FALSE(r.ok()) << c.destination;
        EXPECT_EQ(r.error().text(), c.text);
        EXPECT_EQ(r.error().kind(), c.kind);
    }
    EXPECT_EQ(read(dir_ / "src"), "new");
    EXPECT_EQ(read(dir_ / "target"), "kept");
    EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
    EXPECT_TRUE(fs::is_empty(dir_ / "realdir"));
    EXPECT_TRUE(fs::is_empty(dir_ / "d"));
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
    fs::create_directory(dir_ / "back\\slash");
    auto d = open(dir_ / "sub", platform::OpenFor::Directory);
    EXPECT_EQ(final_path_of_handle(d), fs::canonical(dir_ / "sub").string());
    // On POSIX "\" is a name character, not a separator.
    auto b = open(dir_ / "back\\slash", platform::OpenFor::Directory);
    EXPECT_EQ(final_path_of_handle(b), fs::canonical(dir_ / "back\\slash").string());
    fs::remove(dir_ / "sub");
    EXPECT_EQ(final_path_of_handle(d), std::nullopt);
}

// --- write_file_with_mode ---

using WriteFileWithMode = PrivateFiles;

TEST_F(WriteFileWithMode, ExactModesAndContents) {
    ::umask(0);
    ASSERT_TRUE(write_file_with_mode(dir_ / "key.pem", "KEY", 0600).ok());
    ASSERT_TRUE(write_file_with_mode(dir_ / "cert.pem", "CERT", 0644).ok());
    EXPECT_EQ(mode_of(dir_ / "key.pem"), 0600u);
    EXPECT_EQ(mode_of(dir_ / "cert.pem"), 0644u);
    EXPECT_EQ(read(dir_ / "key.pem"), "KEY");
    EXPECT_EQ(read(dir_ / "cert.pem"), "CERT");
    // Over an existing world-readable file: a new file takes its place, the old one is not
    // rewritten in place (a second link to it still shows the old bytes).
    write(dir_ / "old", "OLD");
    ::chmod((dir_ / "old").c_str(), 0666);
    fs::create_hard_link(dir_ / "old", dir_ / "old-link");
    ASSERT_TRUE(write_file_with_mode(dir_ / "old", "NEW", 0600).ok());
    EXPECT_EQ(read(dir_ / "old"), "NEW");
    EXPECT_EQ(mode_of(dir_ / "old"), 0600u);
    EXPECT_EQ(read(dir_ / "old-link"), "OLD");
    EXPECT_EQ(entries(), (std::vector<std::string>{"cert.pem", "key.pem", "old", "old-link"}));
}

// The target's name appears only by the final rename: nothing ever creates, opens or writes a
// file under it, so no reader can catch it half-written or with a wider mode.
TEST_F(WriteFileWithMode, TargetAppearsOnlyByRename) {
    write(dir_ / "key.pem", "previous");
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(::inotify_add_watch(fd, dir_.c_str(), IN_ALL_EVENTS), 0);
    ASSERT_TRUE(write_file_with_mode(dir_ / "key.pem", std::string(1 << 20, 'k'), 0600).ok());
    std::vector<std::pair<std::uint32_t, std::string>> events;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            events.emplace_back(ev->mask, ev->len ? std::string(ev->name) : std::string());
            p += sizeof(inotify_event) + ev->len;
        }
    }
    ::close(fd);
    std::string temp;
    bool moved_to = false;
    for (const auto& [mask, name] : events) {
        if (name == "key.pem") {
            // The first event under the name is the rename; the renamer may close its handle
            // on the file afterwards.
            const std::uint32_t allowed = moved_to ? (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) : IN_MOVED_TO;
            EXPECT_NE(mask & allowed, 0u) << std::hex << mask;
            EXPECT_EQ(mask & ~allowed, 0u) << std::hex << mask;
            moved_to = true;
        } else if (temp.empty() && (mask & IN_CREATE)) {
            temp = name;
        }
    }
    EXPECT_TRUE(moved_to);
    ASSERT_FALSE(temp.empty());
    EXPECT_EQ(temp.rfind(".key.pem-", 0), 0u) << temp;
    EXPECT_EQ(entries(), std::vector<std::string>{"key.pem"});
    EXPECT_EQ(mode_of(dir_ / "key.pem"), 0600u);
}

TEST_F(WriteFileWithMode, NeverFollowsOrReplacesALinkOrAFolder) {
    write(dir_ / "elsewhere", "victim");
    fs::create_symlink(dir_ / "elsewhere", dir_ / "key.pem");
    auto r = write_file_with_mode(dir_ / "key.pem", "KEY", 0600);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "refusing to replace " + (dir_ / "key.pem").string());
    EXPECT_EQ(read(dir_ / "elsewhere"), "victim");
    EXPECT_TRUE(fs::is_symlink(dir_ / "key.pem"));

    fs::create_directory(dir_ / "cert.pem");
    r = write_file_with_mode(dir_ / "cert.pem", "CERT", 0644);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "refusing to replace " + (dir_ / "cert.pem").string());
    // No temporary file is left behind.
    EXPECT_EQ(entries(), (std::vector<std::string>{"cert.pem", "elsewhere", "key.pem"}));
}

TEST_F(WriteFileWithMode, MissingFolder) {
    auto r = write_file_with_mode(dir_ / "nodir" / "key.pem", "KEY", 0600);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace vesk
