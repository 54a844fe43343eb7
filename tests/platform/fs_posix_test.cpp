// The POSIX file services: opens that never follow links, the owner and access list read from
// the mode, flock locks seen by other processes, the rename into an open directory.
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/env.h"
#include "platform/random.h"
#include "state/platform_fs.h"
#include "support/strings.h"
#include "support/temp_dir.h"

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(temp_.made()); }
    void write(const fs::path& p, const std::string& text) { support::write_file(p, text); }
    std::string read(const fs::path& p) { return support::read_file(p); }
    static unsigned mode_of(const fs::path& p) {
        struct stat st;
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    support::TempDir temp_{"vesk-platform-fs"};
    fs::path dir_ = temp_.path();
};

// --- The access list that a mode stands for -------------------------------------------------

struct ModeCase {
    unsigned uid, gid, mode;
    bool directory;
    std::string owner;
    std::uint32_t owner_mask, group_mask, other_mask;
    std::string group_sid;
};

TEST(SecurityFromMode, MapsOwnerGroupAndOtherBits) {
    const std::uint32_t r = kFileGenericRead, w = kFileGenericWrite, x = kFileGenericExecute;
    const std::uint32_t add = kFileAddEntries, del = kFileDeleteChild;
    const ModeCase cases[] = {
        {0, 0, 040700, true, "S-1-5-18", r | x | add | del, 0, 0, "S-1-5-32-544"},
        {0, 0, 041777, true, "S-1-5-18", r | x | add, r | x | add, r | x | add, "S-1-5-32-544"},
        {1000, 50, 040770, true, "1000", r | x | add | del, r | x | add | del, 0, "S-1-22-2-50"},
        {1000, 1000, 0100644, false, "1000", r | w, r, r, "S-1-22-2-1000"},
        {1000, 1000, 0100600, false, "1000", r | w, 0, 0, "S-1-22-2-1000"},
        {0, 7, 0100111, false, "S-1-5-18", x, x, x, "S-1-22-2-7"},
        {1, 1, 0100000, false, "1", 0, 0, 0, "S-1-22-2-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode);
        auto info = security_from_mode(c.uid, c.gid, c.mode, c.directory);
        EXPECT_EQ(info.owner, c.owner);
        ASSERT_TRUE(info.dacl.has_value());
        ASSERT_EQ(info.dacl->size(), 3u);
        const auto& d = *info.dacl;
        EXPECT_EQ(d[0].sid, c.owner);
        EXPECT_EQ(d[0].mask, c.owner_mask);
        EXPECT_EQ(d[1].sid, c.group_sid);
        EXPECT_EQ(d[1].mask, c.group_mask);
        EXPECT_EQ(d[2].sid, "S-1-1-0");
        EXPECT_EQ(d[2].mask, c.other_mask);
        for (const auto& e : d) {
            EXPECT_EQ(e.type, AccessEntry::Type::Allowed);
            EXPECT_EQ(e.flags, 0);
        }
    }
}

// Parent directories as the lenient walk sees them: a sticky world-writable directory lets
// others add entries but not replace them; without the sticky bit the write bit is a takeover.
TEST(SecurityFromMode, LenientWalkVerdicts) {
    struct Case {
        unsigned uid, gid, mode;
        std::string failure;  // "" when the lenient test passes
    };
    const Case cases[] = {
        {0, 0, 041777, ""},
        {0, 0, 040755, ""},
        {0, 0, 040777, "mode 0777 grants access to other users"},
        {0, 0, 040775, ""},  // group root stands for Administrators
        {0, 50, 040775, "mode 0775 grants access to other users"},
        {0, 50, 041775, ""},
        {1000, 0, 040755, "owner 1000 is not the current user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode << " gid " << std::dec << c.gid);
        auto r = check_security(security_from_mode(c.uid, c.gid, c.mode, true), "S-1-5-18", false);
        if (c.failure.empty()) {
            EXPECT_TRUE(r.ok()) << r.error().text();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().text(), c.failure);
        }
    }
}

TEST(CurrentUser, EffectiveUidOrLocalSystem) {
    auto sid = current_user_sid();
    ASSERT_TRUE(sid.ok());
    EXPECT_EQ(*sid, ::geteuid() == 0 ? std::string("S-1-5-18") : std::to_string(::geteuid()));
    EXPECT_EQ(sid_of_uid(0), "S-1-5-18");
    EXPECT_EQ(sid_of_uid(1234), "1234");
    EXPECT_EQ(sid_of_gid(0), "S-1-5-32-544");
    EXPECT_EQ(sid_of_gid(1234), "S-1-22-2-1234");
}

// --- Opens -----------------------------------------------------------------------------------

using OpenTest = TempDir;

TEST_F(OpenTest, LinkWhereAFileIsExpectedOpensAsItself) {
    write(dir_ / "real", "secret");
    fs::create_symlink(dir_ / "real", dir_ / "link");
    for (OpenFor how : {OpenFor::Read, OpenFor::ReadWrite, OpenFor::LockFile,
                        OpenFor::WriteTruncate, OpenFor::Probe}) {
        auto f = open_file(dir_ / "link", how);
        ASSERT_TRUE(f.ok()) << f.error().text();
        auto a = file_attributes(*f);
        ASSERT_TRUE(a.ok());
        EXPECT_TRUE(a->reparse_point);
        EXPECT_FALSE(a->regular);
        EXPECT_FALSE(read_all(*f).ok());
        EXPECT_FALSE(write_all(*f, "x").ok());
    }
    EXPECT_EQ(read(dir_ / "real"), "secret");  // never truncated through the link
}

TEST_F(OpenTest, DanglingLinkIsNeverCreatedThrough) {
    fs::create_symlink(dir_ / "target", dir_ / "link");
    for (OpenFor how : {OpenFor::LockFile, OpenFor::WriteTruncate, OpenFor::CreateNew}) {
        (void)open_file(dir_ / "link", how);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "target")));
    }
    auto created = open_file(dir_ / "link", OpenFor::CreateNew);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(created.error().text(), "File exists (os error 17)");
}

TEST_F(OpenTest, DirectoryWhereAFileIsExpectedOpensAsItself) {
    fs::create_directory(dir_ / "d");
    for (OpenFor how : {OpenFor::Read, OpenFor::ReadWrite}) {
        auto f = open_file(dir_ / "d", how);
        ASSERT_TRUE(f.ok()) << f.error().text();
        auto a = file_attributes(*f);
        ASSERT_TRUE(a.ok());
        EXPECT_TRUE(a->directory);
        EXPECT_FALSE(a->regular);
    }
    // A lock file is only written to: a directory there is no lock file, and says so.
    auto lock = open_file(dir_ / "d", OpenFor::LockFile);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().kind(), ErrorKind::IsADirectory);
    EXPECT_EQ(lock.error().text(), "Is a directory (os error 21)");
}

TEST_F(OpenTest, DirectoryOpens) {
    fs::create_directory(dir_ / "d");
    fs::create_directory_symlink(dir_ / "d", dir_ / "dl");
    write(dir_ / "f", "");
    auto d = open_file(dir_ / "d", OpenFor::Directory);
    ASSERT_TRUE(d.ok());
    EXPECT_TRUE(file_attributes(*d)->directory);
    ::chmod((dir_ / "d").c_str(), 0755);
    ASSERT_TRUE(apply_private_access(*d, 0700).ok());
    EXPECT_EQ(mode_of(dir_ / "d"), 0700u);

    auto dl = open_file(dir_ / "dl", OpenFor::Directory);
    ASSERT_TRUE(dl.ok());
    EXPECT_TRUE(file_attributes(*dl)->reparse_point);
    auto f = open_file(dir_ / "f", OpenFor::Directory);
    ASSERT_TRUE(f.ok());
    EXPECT_FALSE(file_attributes(*f)->directory);
    auto missing = open_file(dir_ / "none", OpenFor::Directory);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

TEST_F(OpenTest, CreateLockAndTruncate) {
    ::umask(0);
    auto lock = open_file(dir_ / "lock", OpenFor::LockFile, 0600);
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(mode_of(dir_ / "lock"), 0600u);
    ASSERT_TRUE(write_all(*lock, "held").ok());
    lock->close();
    auto again = open_file(dir_ / "lock", OpenFor::LockFile);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(read(dir_ / "lock"), "held");  // never truncated

    auto fresh = open_file(dir_ / "new", OpenFor::CreateNew);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(mode_of(dir_ / "new"), 0600u);
    auto clash = open_file(dir_ / "new", OpenFor::CreateNew);
    ASSERT_FALSE(clash.ok());
    EXPECT_EQ(clash.error().kind(), ErrorKind::AlreadyExists);

    write(dir_ / "t", "old contents");
    auto t = open_file(dir_ / "t", OpenFor::WriteTruncate);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(read(dir_ / "t"), "");
}

TEST_F(OpenTest, ReadAllAndWriteAllRoundTrip) {
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    {
        auto f = open_file(dir_ / "big", OpenFor::CreateNew);
        ASSERT_TRUE(f.ok());
        ASSERT_TRUE(write_all(*f, big).ok());
        ASSERT_TRUE(flush_to_disk(*f).ok());
    }
    auto f = open_file(dir_ / "big", OpenFor::Read);
    ASSERT_TRUE(f.ok());
    auto text = read_all(*f);
    ASSERT_TRUE(text.ok());
    EXPECT_TRUE(*text == big);
}

TEST_F(OpenTest, AttributesGiveIdentityAndLinks) {
    write(dir_ / "a", "x");
    fs::create_hard_link(dir_ / "a", dir_ / "b");
    auto fa = open_file(dir_ / "a", OpenFor::Read);
    auto pb = probe_path(dir_ / "b");
    ASSERT_TRUE(fa.ok() && pb.ok());
    auto a = file_attributes(*fa);
    EXPECT_EQ(a->links, 2u);
    EXPECT_TRUE(a->regular);
    EXPECT_EQ(a->volume, pb->volume);
    EXPECT_EQ(a->index, pb->index);

    fs::create_symlink(dir_ / "a", dir_ / "l");
    EXPECT_TRUE(probe_path(dir_ / "l")->reparse_point);
    EXPECT_TRUE(stat_path(dir_ / "l")->regular);
    EXPECT_EQ(probe_path(dir_ / "none").error().kind(), ErrorKind::NotFound);
}

TEST_F(OpenTest, FileSecurityFollowsTheMode) {
    write(dir_ / "f", "x");
    ::chmod((dir_ / "f").c_str(), 0640);
    auto f = open_file(dir_ / "f", OpenFor::Read);
    ASSERT_TRUE(f.ok());
    struct stat st;
    ASSERT_EQ(::stat((dir_ / "f").c_str(), &st), 0);
    auto info = file_security(*f);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->owner, sid_of_uid(st.st_uid));
    ASSERT_TRUE(info->dacl.has_value());
    EXPECT_EQ((*info->dacl)[0].mask, kFileGenericRead | kFileGenericWrite);
    EXPECT_EQ((*info->dacl)[1].sid, sid_of_gid(st.st_gid));
    EXPECT_EQ((*info->dacl)[1].mask, kFileGenericRead);
    EXPECT_EQ((*info->dacl)[2].mask, 0u);
}

TEST_F(OpenTest, PrivateAccessAppliesTheModeBits) {
    const std::pair<unsigned, unsigned> cases[] = {
        {0600, 0600}, {0644, 0644}, {0700, 0700}, {0640, 0644}, {0604, 0644},
        {0622, 0600}, {04755, 0744}, {0, 0},
    };
    write(dir_ / "f", "x");
    auto f = open_file(dir_ / "f", OpenFor::Read);
    ASSERT_TRUE(f.ok());
    for (auto [mode, expected] : cases) {
        ::chmod((dir_ / "f").c_str(), 0777);
        ASSERT_TRUE(apply_private_access(*f, mode).ok());
        EXPECT_EQ(mode_of(dir_ / "f"), expected) << std::oct << mode;
    }
}

// --- Locks -----------------------------------------------------------------------------------

// Whether another process could take the lock on `path` at once.
bool other_process_can_lock(const fs::path& path) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        _exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

using LockTest = TempDir;

TEST_F(LockTest, ExclusiveLockIsSeenByOtherProcessesUntilClosed) {
    auto f = open_file(dir_ / "state.json.lock", OpenFor::LockFile);
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(other_process_can_lock(dir_ / "state.json.lock"));
    ASSERT_TRUE(lock_exclusive(*f).ok());
    EXPECT_FALSE(other_process_can_lock(dir_ / "state.json.lock"));
    f->close();
    EXPECT_TRUE(other_process_can_lock(dir_ / "state.json.lock"));
}

TEST_F(LockTest, ExclusiveLockWaitsForTheHolder) {
    const fs::path path = dir_ / "lock";
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        ::flock(fd, LOCK_EX);
        char c = 'r';
        (void)::write(ready[1], &c, 1);
        (void)::read(release[0], &c, 1);
        write(path, "child was here");
        _exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto f = open_file(path, OpenFor::LockFile);
    ASSERT_TRUE(f.ok());
    (void)::write(release[1], &c, 1);
    ASSERT_TRUE(lock_exclusive(*f).ok());  // returns only after the child has let go
    EXPECT_EQ(read(path), "child was here");
    int status;
    ::waitpid(pid, &status, 0);
}

// --- Rename into an open directory -----------------------------------------------------------

using RenameTest = TempDir;

TEST_F(RenameTest, ReplacesInOneStep) {
    write(dir_ / "src", "new");
    write(dir_ / "dst", "old");
    auto before = probe_path(dir_ / "src");
    auto src = open_file(dir_ / "src", OpenFor::ReadWrite);
    auto d = open_file(dir_, OpenFor::Directory);
    ASSERT_TRUE(src.ok() && d.ok());
    ASSERT_TRUE(rename_into(*src, dir_ / "src", *d, "dst").ok());
    EXPECT_EQ(read(dir_ / "dst"), "new");
    EXPECT_FALSE(fs::exists(dir_ / "src"));
    EXPECT_EQ(probe_path(dir_ / "dst")->index, before->index);
}

TEST_F(RenameTest, RefusesASourceSwappedAfterItWasOpened) {
    write(dir_ / "src", "checked");
    write(dir_ / "other", "planted");
    write(dir_ / "dst", "old");
    auto src = open_file(dir_ / "src", OpenFor::ReadWrite);
    auto d = open_file(dir_, OpenFor::Directory);
    ASSERT_TRUE(src.ok() && d.ok());
    fs::rename(dir_ / "other", dir_ / "src");
    auto r = rename_into(*src, dir_ / "src", *d, "dst");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "rename source changed while it was renamed");
    EXPECT_EQ(read(dir_ / "dst"), "old");
}

TEST_F(RenameTest, ReportedFinalPath) {
    fs::create_directory(dir_ / "sub");
    auto d = open_file(dir_ / "sub", OpenFor::Directory);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(reported_final_path(*d), fs::canonical(dir_ / "sub").string());
    // Long paths come back whole or not at all (the kernel gives none past one page).
    const std::string name(200, 'n');
    constexpr int kLevels = 25;
    const fs::path start = fs::current_path();
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    std::string expected = fs::canonical(dir_).string();
    for (int i = 0; i < kLevels; ++i) {
        ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
        ASSERT_EQ(::chdir(name.c_str()), 0);
        expected += "/" + name;
        auto deep = open_file(".", OpenFor::Directory);
        ASSERT_TRUE(deep.ok());
        auto reported = reported_final_path(*deep);
        if (expected.size() < 4000) {
            EXPECT_TRUE(reported == expected) << expected.size();
        } else {
            EXPECT_TRUE(!reported || *reported == expected) << expected.size();
        }
    }
    for (int i = 0; i < kLevels; ++i) {
        ASSERT_EQ(::chdir(".."), 0);
        ASSERT_EQ(::rmdir(name.c_str()), 0);
    }
    fs::current_path(start);
    write(dir_ / "gone", "x");
    auto f = open_file(dir_ / "gone", OpenFor::Read);
    ASSERT_TRUE(f.ok());
    fs::remove(dir_ / "gone");
    EXPECT_EQ(reported_final_path(*f), std::nullopt);
}

TEST_F(RenameTest, CreateAndRemove) {
    ::umask(0);
    ASSERT_TRUE(platform::create_directory(dir_ / "d", 0700).ok());
    EXPECT_EQ(mode_of(dir_ / "d"), 0700u);
    auto again = platform::create_directory(dir_ / "d");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists);
    write(dir_ / "f", "");
    EXPECT_TRUE(remove_file(dir_ / "f").ok());
    auto missing = remove_file(dir_ / "f");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

// --- Environment and randomness --------------------------------------------------------------

TEST(Env, SetEmptyAndUnset) {
    ::setenv("VESK_FS_TEST_VAR", "value", 1);
    EXPECT_EQ(get_env("VESK_FS_TEST_VAR"), "value");
    ::setenv("VESK_FS_TEST_VAR", "", 1);
    EXPECT_EQ(get_env("VESK_FS_TEST_VAR"), "");
    ::unsetenv("VESK_FS_TEST_VAR");
    EXPECT_EQ(get_env("VESK_FS_TEST_VAR"), std::nullopt);
}

TEST(SystemRandom, FillsLargeBuffersWithFreshBytes) {
    std::string a(1 << 20, '\0'), b(1 << 20, '\0');
    ASSERT_TRUE(system_random(reinterpret_cast<unsigned char*>(a.data()), a.size()).ok());
    ASSERT_TRUE(system_random(reinterpret_cast<unsigned char*>(b.data()), b.size()).ok());
    EXPECT_NE(a, b);
    std::set<char> seen(a.begin(), a.end());
    EXPECT_EQ(seen.size(), 256u);
    EXPECT_TRUE(system_random(nullptr, 0).ok());
}

}  // namespace
}  // namespace vesk::platform
