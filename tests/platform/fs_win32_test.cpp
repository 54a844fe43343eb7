// The Windows file services: the access list written for each mode and the checks of given
// descriptors through the system's own structures, reparse points refused, file identity and
// link counts, the rename by handle, final paths, and the lock seen by a second process.
#include "platform/fs.h"

#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/sddl.h"
#include "platform/security_win32.h"
#include "platform/tasksys.h"
#include "state/platform_fs.h"
#include "support/win32_tests.h"

namespace vesk::platform {
namespace {

using support::random_suffix;
using support::read_until_word;
using support::under_wine;

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vesk-fs-win32-" + random_suffix());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    void write(const std::string& name, const std::string& bytes) {
        auto file = open_file(path(name), OpenFor::WriteTruncate);
        ASSERT_TRUE(file.ok()) << file.error().text();
        ASSERT_TRUE(write_all(*file, bytes).ok());
    }
    fs::path dir_;
};

// A descriptor made by the system from SDDL text, read back through the same code that reads
// a file's descriptor.
Result<SecurityInfo> through_system(const std::string& sddl) {
    const std::wstring wide(sddl.begin(), sddl.end());
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1, &sd, nullptr))
        return Error::from_windows_error(::GetLastError());
    auto info = security_of_descriptor(sd);
    ::LocalFree(sd);
    return info;
}

TEST(PrivateDacl, TheSystemReadsTheListOfEachModeAsWritten) {
    auto user = current_user_sid();
    ASSERT_TRUE(user.ok()) << user.error().text();
    for (unsigned mode : {0600u, 0700u, 0644u, 0640u, 0604u}) {
        SCOPED_TRACE(mode);
        const std::string text = "O:" + *user + private_dacl_text(*user, mode);
        auto info = through_system(text);
        ASSERT_TRUE(info.ok()) << info.error().text();
        EXPECT_EQ(info->owner, *user);
        ASSERT_TRUE(info->dacl.has_value());
        const bool everyone_reads = (mode & 0044) != 0;
        ASSERT_EQ(info->dacl->size(), everyone_reads ? 2u : 1u);
        const auto& mine = (*info->dacl)[0];
        EXPECT_EQ(mine.type, AccessEntry::Type::Allowed);
        EXPECT_EQ(mine.flags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        EXPECT_EQ(mine.mask, static_cast<std::uint32_t>(FILE_ALL_ACCESS));
        EXPECT_EQ(mine.sid, *user);
        if (everyone_reads) {
            const auto& everyone = (*info->dacl)[1];
            EXPECT_EQ(everyone.mask, static_cast<std::uint32_t>(FILE_GENERIC_READ));
            EXPECT_EQ(everyone.sid, "S-1-1-0");
        }
        // The system's reading and the program's own reading of the text agree.
        auto parsed = parse_sddl(text);
        ASSERT_TRUE(parsed.ok()) << parsed.error().text();
        ASSERT_EQ(parsed->dacl->size(), info->dacl->size());
        for (std::size_t i = 0; i < info->dacl->size(); ++i) {
            EXPECT_EQ((*parsed->dacl)[i].mask, (*info->dacl)[i].mask);
            EXPECT_EQ((*parsed->dacl)[i].flags, (*info->dacl)[i].flags);
            EXPECT_EQ((*parsed->dacl)[i].sid, (*info->dacl)[i].sid);
        }
    }
}

TEST(PrivateDacl, ChecksOfGivenDescriptors) {
    auto user = current_user_sid();
    ASSERT_TRUE(user.ok());
    const std::string own = "O:" + *user;
    const std::string mine = "(A;OICI;FA;;;" + *user + ")";
    struct Case {
        const char* name;
        std::string sddl;
        std::string strict;  // failure text, "" for success
    };
    const Case cases[] = {
        {"the private list", own + "D:P" + mine, ""},
        {"SYSTEM and Administrators accepted", own + "D:P" + mine + "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", ""},
        {"owned by Administrators", "O:BAD:P" + mine, ""},
        {"a foreign allow entry", own + "D:P" + mine + "(A;;FR;;;BU)", "DACL grants access to S-1-5-32-545"},
        // An audit entry where an access entry belongs (the object and callback entries are
        // texts Wine 8's parser refuses).
        {"an entry of another type", own + "D:P" + mine + "(AU;;FA;;;WD)", "unsupported ACE in DACL"},
        {"a mandatory label passes", own + "D:P" + mine + "(ML;;NW;;;HI)", ""},
        {"deny entries pass", own + "D:P" + mine + "(D;;FA;;;WD)", ""},
        {"inherit-only foreign entry passes", own + "D:P" + mine + "(A;OICIIO;FA;;;WD)", ""},
        {"empty DACL", own + "D:P", "DACL does not grant the current user access"},
        {"another owner", "O:S-1-5-21-1-2-3-4444D:P" + mine, "owner S-1-5-21-1-2-3-4444 is not the current user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = through_system(c.sddl);
        ASSERT_TRUE(info.ok()) << info.error().text();
        auto checked = check_security(*info, *user, true);
        if (c.strict.empty()) {
            EXPECT_TRUE(checked.ok()) << checked.error().text();
        } else {
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error().text(), c.strict);
        }
    }
}

// A null DACL made directly (Wine 8 reads "D:NO_ACCESS_CONTROL" as an empty list).
TEST(PrivateDacl, ANullDaclIsRefused) {
    auto user = current_user_sid();
    ASSERT_TRUE(user.ok());
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    PSID owner = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(std::wstring(user->begin(), user->end()).c_str(), &owner));
    ASSERT_TRUE(::SetSecurityDescriptorOwner(&sd, owner, FALSE));
    ASSERT_TRUE(::SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
    auto info = security_of_descriptor(&sd);
    ::LocalFree(owner);
    ASSERT_TRUE(info.ok()) << info.error().text();
    EXPECT_FALSE(info->dacl.has_value());
    for (bool strict : {true, false})
        EXPECT_EQ(check_security(*info, *user, strict).error().text(), "a null DACL grants everyone access");
}

TEST_F(TempDir, PrivateAccessReadsBackAsWrittenWhereTheSystemKeepsIt) {
    write("secret", "x");
    auto file = open_file(path("secret"), OpenFor::ReadWrite);
    ASSERT_TRUE(file.ok());
    auto handle = ::ReOpenFile(file->native(), READ_CONTROL | WRITE_DAC, 7, 0);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    File writable(handle);
    ASSERT_TRUE(apply_private_access(writable, 0600).ok());
    auto info = file_security(writable);
    ASSERT_TRUE(info.ok()) << info.error().text();
    auto user = current_user_sid();
    ASSERT_TRUE(user.ok());
    const bool exact = info->dacl && info->dacl->size() == 1 && (*info->dacl)[0].sid == *user;
    if (!exact && under_wine())
        GTEST_SKIP() << "Wine 8 accepts the protected DACL but reads back one made from the Unix mode "
                        "(SYSTEM and the user, and Everyone for the mode's \"other\" bits) and enforces "
                        "none; measured: "
                     << (info->dacl ? info->dacl->size() : 0) << " entries";
    ASSERT_TRUE(exact);
    EXPECT_TRUE(check_owner_and_dacl(writable, true).ok());
}

TEST_F(TempDir, IdentityAndLinkCountsAcrossARename) {
    write("a.tmp", "one");
    auto source = open_file(path("a.tmp"), OpenFor::ReadWrite);
    ASSERT_TRUE(source.ok());
    auto before = file_attributes(*source);
    ASSERT_TRUE(before.ok());
    EXPECT_TRUE(before->regular);
    EXPECT_EQ(before->links, 1u);
    EXPECT_NE(before->index, 0u);
    write("b.txt", "old");
    auto dir = open_file(dir_.string(), OpenFor::Directory);
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    ASSERT_TRUE(file_attributes(*dir)->directory);
    auto renamed = rename_into(*source, path("a.tmp"), *dir, "b.txt");
    ASSERT_TRUE(renamed.ok()) << renamed.error().text();
    auto after = probe_path(path("b.txt"));
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->volume, before->volume);
    EXPECT_EQ(after->index, before->index);
    EXPECT_EQ(probe_path(path("a.tmp")).error().kind(), ErrorKind::NotFound);

    ASSERT_TRUE(::CreateHardLinkW((dir_ / "c.txt").wstring().c_str(), (dir_ / "b.txt").wstring().c_str(), nullptr));
    auto linked = open_file(path("b.txt"), OpenFor::Read);
    ASSERT_TRUE(linked.ok());
    EXPECT_EQ(file_attributes(*linked)->links, 2u);
    auto refused = check_plain_file(*linked);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "file has multiple hard links");
}

TEST_F(TempDir, AReparsePointOpensAsItselfAndIsRefused) {
    write("target", "x");
    const std::wstring link = (dir_ / "link").wstring();
    if (!::CreateSymbolicLinkW(link.c_str(), (dir_ / "target").wstring().c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        GTEST_SKIP() << "no symbolic link may be made here (error " << ::GetLastError() << ")";
    if (::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES && under_wine())
        GTEST_SKIP() << "Wine 8's CreateSymbolicLinkW answers success but makes nothing: the name does not exist";
    auto probed = probe_path(path("link"));
    ASSERT_TRUE(probed.ok()) << probed.error().text();
    EXPECT_TRUE(probed->reparse_point);
    auto followed = stat_path(path("link"));
    ASSERT_TRUE(followed.ok());
    EXPECT_FALSE(followed->reparse_point);
    EXPECT_TRUE(followed->regular);
    auto opened = open_file(path("link"), OpenFor::Read);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    auto refused = check_plain_file(*opened);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "path is not a plain file");
}

TEST_F(TempDir, ADirectoryWhereAFileIsExpectedOpensAsItself) {
    fs::create_directory(dir_ / "folder");
    auto opened = open_file(path("folder"), OpenFor::Read);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_TRUE(file_attributes(*opened)->directory);
    EXPECT_EQ(check_plain_file(*opened).error().text(), "path is not a plain file");
}

TEST_F(TempDir, CreateNewRefusesAnExistingName) {
    write("taken", "x");
    auto again = open_file(path("taken"), OpenFor::CreateNew);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_NE(again.error().text().find("(os error 80)"), std::string::npos) << again.error().text();
}

TEST_F(TempDir, WriteTruncateCutsAnExistingFile) {
    write("f", "a longer text");
    write("f", "short");
    auto file = open_file(path("f"), OpenFor::Read);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(*read_all(*file), "short");
}

TEST_F(TempDir, FinalPathsInTheVerbatimForm) {
    auto dir = open_file(dir_.string(), OpenFor::Directory);
    ASSERT_TRUE(dir.ok());
    auto final = reported_final_path(*dir);
    ASSERT_TRUE(final.has_value());
    EXPECT_EQ(final->substr(0, 4), "\\\\?\\") << *final;
    EXPECT_EQ(final_path_text(*final).find('\\'), std::string::npos);

    // A path past the classic limit of 260 units: made and named through the "\\?\" form.
    std::string deep = dir_.string();
    for (int i = 0; i < 3; ++i) {
        deep += "\\" + std::string(100, static_cast<char>('a' + i));
        ASSERT_TRUE(create_directory(deep).ok()) << deep.size();
    }
    auto file = open_file(deep + "\\f.txt", OpenFor::CreateNew);
    ASSERT_TRUE(file.ok()) << file.error().text();
    auto long_final = reported_final_path(*file);
    if (!long_final && under_wine())
        GTEST_SKIP() << "Wine 8's GetFinalPathNameByHandleW answers 0 with ERROR_MORE_DATA (234) for a "
                        "path of 260 units or more, whatever the buffer";
    ASSERT_TRUE(long_final.has_value());
    EXPECT_GT(long_final->size(), 300u);
}

// The lock of a second process: the test program itself, started with the lock file's path.
TEST_F(TempDir, LockHeldByAnotherProcessKeepsThisOneWaiting) {
    const std::string lock = path("state.json.lock");
    auto self = current_exe_path();
    ASSERT_TRUE(self.ok());
    ChildOptions options;
    options.program = *self;
    options.args = {"--gtest_filter=LockChild.HoldsTheLockUntilItsInputEnds"};
    options.env = environment_snapshot();
    set_environment_entry(*options.env, "VESK_LOCK_CHILD", lock);
    options.stdin_mode = Stdio::Pipe;
    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Null;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error().text();
    Fd input = child->take_stdin();
    Fd output = child->take_stdout();
    // The child writes "locked" once it holds the lock.
    const std::string seen = read_until_word(output, "locked");
    ASSERT_NE(seen.find("locked"), std::string::npos) << seen;
    auto mine = open_file(lock, OpenFor::LockFile);
    ASSERT_TRUE(mine.ok());
    OVERLAPPED at{};
    EXPECT_FALSE(::LockFileEx(mine->native(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFF,
                              0xFFFFFFFF, &at));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    input.reset();  // the child lets go and ends
    EXPECT_TRUE(lock_exclusive(*mine).ok());
    auto status = child->wait_blocking();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, 0);
}

TEST(LockChild, HoldsTheLockUntilItsInputEnds) {
    const char* path = std::getenv("VESK_LOCK_CHILD");
    if (path == nullptr) GTEST_SKIP() << "run by LockHeldByAnotherProcessKeepsThisOneWaiting";
    auto file = open_file(path, OpenFor::LockFile);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(lock_exclusive(*file).ok());
    DWORD n = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "locked\n", 7, &n, nullptr);
    char buf[16];
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
    }
}

}  // namespace
}  // namespace vesk::platform
