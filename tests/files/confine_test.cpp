// Confinement to a pane's folder and the checked open: request texts, links out, missing
// names, secret names; a link, a pipe, a second hard link, a folder or a device is not a
// file, at once; a file swapped between the two opens is refused.
#include "files/confine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/strings.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

TEST(RequestPathText, Table) {
    struct Row {
        Json value;
        const char* text;  // null: "路径无效"
    };
    const Row rows[] = {
        {Json(nullptr), ""},          {Json(false), ""},           {Json(0), ""},
        {Json(""), ""},               {Json::array(), ""},         {Json("  \\sub\\file.txt "), "sub/file.txt"},
        {Json("/etc"), "etc"},        {Json("//x/y"), "x/y"},      {Json(5), "5"},
        {Json("\u3000a\u001c"), "a"}, {Json("C:/x"), nullptr},     {Json("a:b"), nullptr},
        {Json(std::string("a\0b", 3)), nullptr}, {Json::array({1}), "[1]"},
    };
    for (const Row& row : rows) {
        auto got = request_path_text(row.value);
        if (row.text == nullptr) {
            ASSERT_FALSE(got) << row.value.dump();
            EXPECT_EQ(got.error().message, "路径无效");
            EXPECT_TRUE(got.error().not_found);
        } else {
            ASSERT_TRUE(got) << row.value.dump();
            EXPECT_EQ(*got, row.text) << row.value.dump();
        }
    }
}

class Confine : public ::testing::Test {
protected:
    Confine() : temp_("vesk-confine") {}
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        real_ = fs::canonical(temp_.path()).string();
        root_ = real_ + "/pane";
        fs::create_directories(root_ + "/sub/.git");
        fs::create_directories(real_ + "/outside");
        support::write_file(root_ + "/sub/file.txt", "hello");
        support::write_file(real_ + "/outside/secret.txt", "no");
    }
    std::string refusal(const Json& value) {
        auto got = confine_to_pane_dir(root_, value);
        return got ? "accepted " + got->rel : got.error().message;
    }
    support::TempDir temp_;
    std::string real_, root_;
};

TEST_F(Confine, ConfinesToTheFolder) {
    fs::create_symlink(real_ + "/outside", root_ + "/out");
    fs::create_symlink(root_ + "/sub", root_ + "/in");
    EXPECT_EQ(refusal("../outside/secret.txt"), "路径超出了这个窗格的工作目录");
    EXPECT_EQ(refusal(".."), "路径超出了这个窗格的工作目录");
    EXPECT_EQ(refusal("out/secret.txt"), "路径超出了这个窗格的工作目录");
    EXPECT_EQ(refusal("sub/.git/config"), ".git 内部文件不显示");
    EXPECT_EQ(refusal("sub/.env"), ".env 可能包含密钥或凭证，不允许查看");
    EXPECT_EQ(refusal("sub/aux.c"), "aux.c 是 Windows 设备名，不允许查看");
    EXPECT_EQ(refusal("sub:x"), "路径无效");
    EXPECT_EQ(refusal(nullptr), "accepted ");
    EXPECT_EQ(refusal("in/file.txt"), "accepted sub/file.txt");
    EXPECT_EQ(refusal("sub/new/Deeper.txt"), "accepted sub/new/Deeper.txt");

    auto missing = confine_to_pane_dir(temp_.path().string() + "/pane/./sub/../", "sub/new");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->path, root_ + "/sub/new");
}

TEST_F(Confine, CheckedOpen) {
    const std::string file = root_ + "/sub/file.txt";
    auto opened = open_confined_file(root_, file);
    ASSERT_TRUE(opened) << opened.error().refusal << opened.error().io.text();
    EXPECT_EQ(opened->attributes.size, 5u);
    EXPECT_EQ(opened->attributes.links, 1u);

    auto kind_of = [&](const std::string& path) {
        auto got = open_confined_file(root_, path);
        if (got) return std::string("opened");
        switch (got.error().kind) {
            case OpenError::Kind::Io: return "io: " + got.error().io.text();
            case OpenError::Kind::NotAFile: return std::string("not a file");
            case OpenError::Kind::Refused: return got.error().refusal;
        }
        return std::string();
    };
    fs::create_symlink(file, root_ + "/link.txt");
    EXPECT_EQ(kind_of(root_ + "/link.txt"), "not a file");
    EXPECT_EQ(kind_of(root_ + "/sub"), "not a file");
    EXPECT_EQ(kind_of("/dev/null"), "not a file");
    ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(kind_of(root_ + "/pipe"), "not a file");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    fs::create_hard_link(file, real_ + "/outside/second-name");
    EXPECT_EQ(kind_of(file), "not a file");
    fs::remove(real_ + "/outside/second-name");
    EXPECT_EQ(kind_of(root_ + "/missing"), "io: No such file or directory (os error 2)");
    // The folder's final path bounds the handle's: a file outside it is refused.
    EXPECT_EQ(kind_of(real_ + "/outside/secret.txt"), "路径超出了这个窗格的工作目录");
    // The final path passes the rules too.
    support::write_file(root_ + "/sub/.git/HEAD", "x");
    EXPECT_EQ(kind_of(root_ + "/sub/.git/HEAD"), ".git 内部文件不显示");
}

TEST_F(Confine, AFileSwappedBetweenTheOpensIsRefused) {
    const std::string file = root_ + "/sub/file.txt";
    support::write_file(root_ + "/sub/other.txt", "other");
    set_confined_open_hook([&](const std::string& path) {
        if (path == file) fs::rename(root_ + "/sub/other.txt", file);
    });
    auto swapped = open_confined_file(root_, file);
    set_confined_open_hook(nullptr);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().kind, OpenError::Kind::Refused);
    EXPECT_EQ(swapped.error().refusal, "文件在检查之后被换掉了，不允许读取");

    // Replaced by a link to itself's old target: the path is a link at the second look.
    support::write_file(root_ + "/sub/b.txt", "b");
    set_confined_open_hook([&](const std::string& path) {
        fs::remove(path);
        fs::create_symlink(root_ + "/sub/b.txt", path);
    });
    auto linked = open_confined_file(root_, file);
    set_confined_open_hook(nullptr);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().refusal, "文件在检查之后被换掉了，不允许读取");
}

TEST_F(Confine, FileIdentityAndFolderFinalPath) {
    auto a = file_identity(root_ + "/sub/file.txt");
    auto b = file_identity(root_ + "/in-dir/../sub/file.txt");
    ASSERT_TRUE(a);
    EXPECT_FALSE(b);  // "in-dir" does not exist
    struct stat st;
    ASSERT_EQ(::stat((root_ + "/sub/file.txt").c_str(), &st), 0);
    EXPECT_EQ(a->volume_serial_number, st.st_dev);
    EXPECT_EQ(a->file_index, st.st_ino);
    EXPECT_FALSE(file_identity(root_ + "/sub"));  // a folder has no file identity here
    EXPECT_EQ(pane_dir_final_path(temp_.path().string() + "/pane/sub/.."), root_);
    EXPECT_EQ(pane_dir_final_path(root_ + "/sub/file.txt"), std::nullopt);
    EXPECT_EQ(pane_dir_final_path(real_ + "/nothing"), std::nullopt);
}

}  // namespace
}  // namespace vesk
