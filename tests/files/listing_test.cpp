// Directory listings on real folders and repositories: the order, the cut, the skipped and
// refused entries, links, git status, and a pipe named like a Keynote file.
#include "files/listing.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/git_repo.h"
#include "support/runtime.h"
#include "support/strings.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Listing : public support::TempDirRuntimeTest {
protected:
    Listing() : TempDirRuntimeTest("vesk-listing") {}
    void SetUp() override {
        TempDirRuntimeTest::SetUp();
        if (HasFatalFailure()) return;
        real_ = fs::canonical(dir_).string();
        root_ = real_ + "/root";
        fs::create_directories(root_);
    }
    FileResult<Json> list(const Json& path, const std::string& root = "") {
        return rt_->block_on(list_dir_with_git("p1", root.empty() ? root_ : root, path));
    }
    Json listed(const Json& path, const std::string& root = "") {
        auto got = list(path, root);
        EXPECT_TRUE(got) << (got ? "" : got.error().message);
        return got ? got.release_value() : Json::object();
    }
    static std::vector<std::string> names(const Json& answer) {
        std::vector<std::string> out;
        for (const Json& entry : answer["entries"]) out.push_back(entry["name"]);
        return out;
    }
    static Json entry(const Json& answer, const std::string& name) {
        for (const Json& e : answer["entries"]) {
            if (e["name"] == name) return e;
        }
        return Json(nullptr);
    }
    std::string real_, root_;
};

TEST_F(Listing, OrderKindsAndTheAnswer) {
    support::write_file(root_ + "/b", "bb");
    support::write_file(root_ + "/A", "a");
    support::write_file(root_ + "/.hidden", "");
    fs::create_directories(root_ + "/Zeta");
    fs::create_directories(root_ + "/.GIT");
    fs::create_directories(root_ + "/.git. ");
    support::write_file(root_ + "/.gitignore", "x");
    const Json answer = listed(nullptr);
    EXPECT_EQ(names(answer), (std::vector<std::string>{"Zeta", ".gitignore", ".hidden", "A", "b"}));
    EXPECT_EQ(answer.dump(), nlohmann::ordered_json::parse(answer.dump()).dump());
    std::vector<std::string> keys;
    for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"pane", "root", "path", "entries", "total", "truncated", "git"}));
    EXPECT_EQ(answer["root"], root_);
    EXPECT_EQ(answer["path"], "");
    EXPECT_EQ(answer["total"], 5);
    EXPECT_EQ(answer["truncated"], false);
    EXPECT_EQ(answer["git"], false);
    const Json b = entry(answer, "b");
    EXPECT_EQ(b["kind"], "file");
    EXPECT_EQ(b["size"], 2);
    EXPECT_GT(b["mtime"].get<std::uint64_t>(), 1600000000u);
    EXPECT_FALSE(b.contains("link"));
    EXPECT_FALSE(b.contains("git"));
    EXPECT_EQ(entry(answer, "Zeta")["kind"], "dir");
    EXPECT_EQ(entry(answer, "Zeta")["size"], 0);

    EXPECT_EQ(listed(Json::array())["total"], 5);  // a falsy path is the root
    fs::create_directories(root_ + "/empty");
    const Json empty = listed("empty");
    EXPECT_EQ(empty["entries"], Json::array());
    EXPECT_EQ(empty["total"], 0);
    EXPECT_EQ(empty["path"], "empty");
}

TEST_F(Listing, CutToFourHundredAfterSorting) {
    fs::create_directories(root_ + "/many");
    for (int i = 0; i < 401; ++i) support::write_file(root_ + "/many/f" + std::to_string(1000 + i), "");
    fs::create_directories(root_ + "/many/zz-folder");
    Json answer = listed("many");
    EXPECT_EQ(answer["entries"].size(), 400u);
    EXPECT_EQ(answer["total"], 402);
    EXPECT_EQ(answer["truncated"], true);
    EXPECT_EQ(answer["entries"][0]["name"], "zz-folder");
    EXPECT_EQ(answer["entries"][399]["name"], "f1398");
    fs::remove(root_ + "/many/f1000");
    fs::remove(root_ + "/many/f1001");
    answer = listed("many");
    EXPECT_EQ(answer["entries"].size(), 400u);
    EXPECT_EQ(answer["truncated"], false);
}

TEST_F(Listing, RefusedSkippedAndLinkedEntries) {
    support::write_file(root_ + "/.env", "SECRET=1");
    fs::create_directories(root_ + "/.ssh");
    fs::create_directories(root_ + "/sub");
    fs::create_directories(real_ + "/outside");
    fs::create_directory_symlink(real_ + "/outside", root_ + "/out");
    fs::create_directory_symlink(root_ + "/sub", root_ + "/inlink");
    fs::create_symlink(root_ + "/gone", root_ + "/broken");
    support::write_file(root_ + "/con.txt", "");
    ASSERT_EQ(::mkfifo((root_ + "/x.key").c_str(), 0600), 0);
    const auto began = std::chrono::steady_clock::now();
    const Json answer = listed("");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_EQ(entry(answer, ".env")["denied"], ".env 可能包含密钥或凭证，不允许查看");
    EXPECT_EQ(entry(answer, ".ssh")["denied"], ".ssh 可能包含凭证，不允许查看");
    EXPECT_EQ(entry(answer, "out")["denied"], "链接指向工作目录之外");
    EXPECT_EQ(entry(answer, "out")["link"], true);
    EXPECT_EQ(entry(answer, "out")["kind"], "dir");
    EXPECT_EQ(entry(answer, "inlink")["kind"], "dir");
    EXPECT_FALSE(entry(answer, "inlink").contains("denied"));
    EXPECT_TRUE(entry(answer, "broken").is_null());
    EXPECT_EQ(entry(answer, "con.txt")["denied"], "con.txt 是 Windows 设备名，不允许查看");
    EXPECT_EQ(entry(answer, "x.key")["denied"], "x.key 可能包含密钥或凭证，不允许查看");

    auto refused = list("..");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "路径超出了这个窗格的工作目录");
    EXPECT_TRUE(refused.error().not_found);
    support::write_file(root_ + "/sub/file.txt", "x");
    EXPECT_EQ(list("sub/file.txt").error().message, "不是目录：sub/file.txt");
    EXPECT_EQ(list("nothing").error().message, "不是目录：nothing");
    EXPECT_EQ(list(".ssh").error().message, ".ssh 可能包含凭证，不允许查看");
}

TEST_F(Listing, DevicesAreExaminedWithoutBeingOpened) {
    // A pane working in "/": the devices are listed from their metadata alone.
    const auto began = std::chrono::steady_clock::now();
    const Json answer = listed("dev", "/");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_EQ(answer["path"], "dev");
    EXPECT_EQ(entry(answer, "null")["kind"], "file");
    EXPECT_EQ(entry(answer, "null")["size"], 0);
}

TEST_F(Listing, GitStatusOfARepository) {
    const std::string repo = root_;
    support::git_init(repo);
    fs::create_directories(repo + "/src");
    support::write_file(repo + "/a.txt", "1");
    support::write_file(repo + "/clean.txt", "1");
    support::write_file(repo + "/src/x.c", "1");
    support::git_commit_all(repo);
    support::write_file(repo + "/a.txt", "2");
    support::write_file(repo + "/src/x.c", "2");
    fs::create_directories(repo + "/new");
    support::write_file(repo + "/new/n", "n");
    const Json answer = listed("");
    EXPECT_EQ(answer["git"], true);
    EXPECT_EQ(entry(answer, "a.txt")["git"], "M");
    EXPECT_EQ(entry(answer, "new")["git"], "?");
    EXPECT_EQ(entry(answer, "src")["git"], "\u2022");
    EXPECT_FALSE(entry(answer, "clean.txt").contains("git"));
    EXPECT_EQ(names(answer), (std::vector<std::string>{"new", "src", "a.txt", "clean.txt"}));
    EXPECT_EQ(entry(listed("src"), "x.c")["git"], "M");

    support::git_in(repo, "checkout -q -- .");
    fs::remove_all(repo + "/new");
    const Json clean = listed("");
    EXPECT_EQ(clean["git"], true);
    EXPECT_FALSE(entry(clean, "a.txt").contains("git"));
}

}  // namespace
}  // namespace vesk
