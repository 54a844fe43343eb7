// Private files and folders on POSIX: the checks spoken in terms of the mode, owners given
// away, folder modes on the walk to the home directory, a fifo, and what inotify sees of a
// write (modes checked with stat: CI runs as root). The cases that mean the same on every
// system are in platform_fs_test.cpp.
#include "state/platform_fs.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/private_files.h"
#include "support/strings.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// The shared fixture, with the umask of a usual login and the modes read with lstat.
class PosixPrivateFiles : public support::PrivateFiles {
protected:
    void SetUp() override {
        ::umask(022);
        support::PrivateFiles::SetUp();
    }
    static struct stat stat_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st;
    }
    static unsigned mode_of(const fs::path& p) { return stat_of(p).st_mode & 07777; }
    static bool is_root() { return ::geteuid() == 0; }
};

using PrivateFiles = PosixPrivateFiles;
using CheckPlainFile = PosixPrivateFiles;
using EnsurePrivateDir = PosixPrivateFiles;
using Mkstemp = PosixPrivateFiles;
using ReplaceFile = PosixPrivateFiles;
using WriteFileWithMode = PosixPrivateFiles;

TEST_F(CheckPlainFile, RefusesAFifo) {
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    auto r = check_plain_file(open(dir_ / "fifo"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "path is not a plain file");
    EXPECT_EQ(r.error().kind(), ErrorKind::PermissionDenied);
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

TEST_F(PrivateFiles, SetPrivateAclGivesExactModes) {
    write(dir_ / "f", "x");
    auto f = open(dir_ / "f");
    for (auto [mode, expected] : {std::pair{0600u, 0600u}, {0644u, 0644u}, {0640u, 0644u}}) {
        ::chmod((dir_ / "f").c_str(), 0666);
        ASSERT_TRUE(set_private_acl(f, mode).ok());
        EXPECT_EQ(mode_of(dir_ / "f"), expected);
    }
}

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

TEST_F(Mkstemp, PrivateWhateverTheUmask) {
    ::umask(0);
    for (int i = 0; i < 20; ++i) {
        auto t = mkstemp(dir_, ".state-", ".tmp");
        ASSERT_TRUE(t.ok()) << t.error().text();
        EXPECT_EQ(mode_of(t->path), 0600u);
    }
}

TEST_F(ReplaceFile, FinalPathOfHandleWithABackslashInAName) {
    // On POSIX "\" is a name character, not a separator.
    fs::create_directory(dir_ / "back\\slash");
    auto b = open(dir_ / "back\\slash", platform::OpenFor::Directory);
    EXPECT_EQ(final_path_of_handle(b), fs::canonical(dir_ / "back\\slash").string());
}

TEST_F(WriteFileWithMode, ExactModesWhateverTheUmask) {
    ::umask(0);
    ASSERT_TRUE(write_file_with_mode(dir_ / "key.pem", "KEY", 0600).ok());
    ASSERT_TRUE(write_file_with_mode(dir_ / "cert.pem", "CERT", 0644).ok());
    EXPECT_EQ(mode_of(dir_ / "key.pem"), 0600u);
    EXPECT_EQ(mode_of(dir_ / "cert.pem"), 0644u);
    // Over an existing world-readable file, the new file has the mode asked for.
    write(dir_ / "old", "OLD");
    ::chmod((dir_ / "old").c_str(), 0666);
    ASSERT_TRUE(write_file_with_mode(dir_ / "old", "NEW", 0600).ok());
    EXPECT_EQ(mode_of(dir_ / "old"), 0600u);
}

}  // namespace
}  // namespace vesk
