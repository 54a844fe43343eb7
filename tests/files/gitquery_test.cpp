// The git children with real git on repositories made for the test, and with a fake git
// first on PATH that hangs, prints too much or records what it was given.
#include "files/gitquery.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/runtime.h"
#include "support/strings.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A repository with one (empty) commit.
void make_repository(const std::string& dir) {
    support::git_init(dir);
    support::git_commit_all(dir);
}

// Whether a process of that id is still running (a zombie counts as gone).
bool running(int pid) {
    const std::string stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

class GitQuery : public support::TempDirRuntimeTest {
protected:
    GitQuery() : TempDirRuntimeTest("vesk-gitquery") {}
    void SetUp() override {
        TempDirRuntimeTest::SetUp();
        if (HasFatalFailure()) return;
        real_ = fs::canonical(dir_).string();
        const char* path = ::getenv("PATH");
        saved_path_ = path ? path : "";
        const char* home = ::getenv("HOME");
        saved_home_ = home ? home : "";
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        ::setenv("HOME", saved_home_.c_str(), 1);
        ::unsetenv("GIT_DIR");
        TempDirRuntimeTest::TearDown();
    }
    // A fake `git` first on PATH running `body` (sh).
    void fake_git(const std::string& body) {
        fs::create_directories(real_ + "/bin");
        support::write_file(real_ + "/bin/git", "#!/bin/sh\n" + body + "\n");
        fs::permissions(real_ + "/bin/git", fs::perms::owner_all);
        ::setenv("PATH", (real_ + "/bin:" + saved_path_).c_str(), 1);
    }
    std::string toplevel(const std::string& dir) {
        return rt_->block_on(git_toplevel(dir));
    }
    std::optional<GitStatusMap> listing_status(const std::string& dir) {
        return rt_->block_on([](std::string d) -> awaitable<std::optional<GitStatusMap>> {
            GitListingQuery query(d);
            auto answer = query.answer();
            co_return co_await std::move(answer);
        }(dir));
    }
    std::string real_, saved_path_, saved_home_;
};

TEST_F(GitQuery, TopLevelOfARepositoryAndItsRefusals) {
    make_repository(real_ + "/repo");
    fs::create_directories(real_ + "/repo/src/app");
    fs::create_directories(real_ + "/plain");
    EXPECT_EQ(toplevel(real_ + "/repo/src/app"), real_ + "/repo");
    EXPECT_EQ(toplevel(real_ + "/repo/src/../src/app/"), real_ + "/repo");
    EXPECT_EQ(toplevel(real_ + "/plain"), real_ + "/plain");
    EXPECT_EQ(toplevel(real_ + "/missing/x"), real_ + "/missing/x");

    // A dot-files repository in the home folder never bounds a pane.
    make_repository(real_ + "/home");
    fs::create_directories(real_ + "/home/work");
    ::setenv("HOME", (real_ + "/home").c_str(), 1);
    EXPECT_EQ(toplevel(real_ + "/home/work"), real_ + "/home/work");

    // A repository whose top-level is a refused folder.
    make_repository(real_ + "/.aws");
    fs::create_directories(real_ + "/.aws/sub");
    EXPECT_EQ(toplevel(real_ + "/.aws/sub"), real_ + "/.aws/sub");

    // GIT_DIR in the gateway's environment does not point git elsewhere.
    ::setenv("GIT_DIR", (real_ + "/repo/.git").c_str(), 1);
    EXPECT_EQ(toplevel(real_ + "/plain"), real_ + "/plain");
}

TEST_F(GitQuery, StatusMapOfARepository) {
    const std::string repo = real_ + "/r";
    make_repository(repo);
    fs::create_directories(repo + "/src");
    support::write_file(repo + "/a.txt", "1");
    support::write_file(repo + "/src/x.c", "1");
    support::git_commit_all(repo);
    support::write_file(repo + "/a.txt", "2");
    support::write_file(repo + "/src/x.c", "2");
    fs::create_directories(repo + "/new");
    support::write_file(repo + "/new/n.txt", "n");
    // An fsmonitor hook that must never run.
    support::write_file(real_ + "/monitor.sh", "#!/bin/sh\ntouch '" + real_ + "/monitor-ran'\n");
    fs::permissions(real_ + "/monitor.sh", fs::perms::owner_all);
    support::git_in(repo, "config core.fsmonitor '" + real_ + "/monitor.sh'");

    ::setenv("GIT_DIR", (real_ + "/nowhere/.git").c_str(), 1);
    const auto status = listing_status(repo + "/src");
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (GitStatusMap{{repo + "/a.txt", "M"}, {repo + "/new", "?"}, {repo + "/src/x.c", "M"}}));
    EXPECT_FALSE(fs::exists(real_ + "/monitor-ran"));
    EXPECT_FALSE(listing_status(real_));  // not a repository
}

TEST_F(GitQuery, AHangingGitIsKilledWithItsChildren) {
    fake_git("sleep 30 & echo $$ $! >> '" + real_ + "/pids'; wait");
    fs::create_directories(real_ + "/d");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(toplevel(real_ + "/d"), real_ + "/d");
    EXPECT_FALSE(listing_status(real_ + "/d"));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GT(took, 5s);   // 3 s for the top-level, 3 s for the status wait
    EXPECT_LT(took, 15s);
    std::this_thread::sleep_for(500ms);
    for (const std::string& line : support::split_lines(support::read_file(real_ + "/pids"))) {
        for (const std::string& pid : support::split(line, ' ')) {
            if (!pid.empty()) {
                EXPECT_FALSE(running(std::stoi(pid))) << "pid " << pid;
            }
        }
    }
}

TEST_F(GitQuery, OutputBeyondItsCapGivesNoAnswer) {
    fake_git("case \"$*\" in *rev-parse*) head -c 70000 /dev/zero | tr '\\0' a; echo;; *) printf '?? x\\0';; esac");
    fs::create_directories(real_ + "/d");
    EXPECT_EQ(toplevel(real_ + "/d"), real_ + "/d");
    EXPECT_FALSE(listing_status(real_ + "/d"));
    fake_git("case \"$*\" in *rev-parse*) echo '" + real_ + "';; *) printf '?? x\\0';; esac");
    const auto status = listing_status(real_ + "/d");
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (GitStatusMap{{real_ + "/x", "?"}}));
    // The arguments git is given, environment included.
    fake_git("printf '%s\\n' \"$@\" > '" + real_ + "/args'; env | grep -E '^GIT_(DIR|OPTIONAL_LOCKS)=' >> '" + real_ + "/args'");
    ::setenv("GIT_DIR", "/elsewhere", 1);
    (void)toplevel(real_ + "/d");
    EXPECT_EQ(support::read_file(real_ + "/args"),
              "-c\ncore.fsmonitor=false\n-C\n" + real_ + "/d\nrev-parse\n--show-toplevel\n");
}

}  // namespace
}  // namespace vesk
