// The upload folder on the disk: where it is, its modes, links and a replaced folder refused,
// the finishing step's answer, and the clean-up with file times set in the past.
#include "files/uploaddir.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files/filetype.h"
#include "platform/fs.h"
#include "support/strings.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool is_hex(std::string_view text) {
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Sets the last-write time of `path` to `seconds_ago` before now.
void age(const std::string& path, long seconds_ago) {
    const struct timeval when = {std::time(nullptr) - seconds_ago, 0};
    const struct timeval times[2] = {when, when};
    ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

class UploadDir : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        root_ = fs::canonical(temp_.path()).string();
        cache_ = root_ + "/cache";
    }
    std::string uploads() const { return cache_ + "/tavro-mobile/uploads"; }
    std::set<std::string> listing() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(uploads())) names.insert(entry.path().filename().string());
        return names;
    }
    UploadTarget target() {
        auto made = open_upload_target(cache_);
        EXPECT_TRUE(made) << (made ? "" : made.error().text());
        return made.release_value();
    }
    UploadAnswer finish(UploadTarget target, const std::string& bytes, std::optional<std::string> name = {}) {
        EXPECT_TRUE(platform::write_all(target.file(), bytes));
        return finish_upload_task(FinishJob{std::move(target), std::move(name), bytes.size(), kMinUploadQuota});
    }

    support::TempDir temp_{"vesk-uploaddir"};
    std::string root_, cache_;
};

TEST_F(UploadDir, TheCacheRoot) {
    support::ScopedEnv home("HOME", root_ + "/home");
    {
        support::ScopedEnv relative("XDG_CACHE_HOME", "cache");
        EXPECT_EQ(upload_cache_dir(), root_ + "/home/.cache");
    }
    {
        support::ScopedEnv absolute("XDG_CACHE_HOME", "/var/cache/x");
        EXPECT_EQ(upload_cache_dir(), "/var/cache/x");
    }
    support::ScopedEnv unset("XDG_CACHE_HOME", std::nullopt);
    EXPECT_EQ(upload_cache_dir(), root_ + "/home/.cache");
}

TEST_F(UploadDir, TemporaryFilesAreExclusiveAndPrivate) {
    UploadTarget made = target();
    EXPECT_EQ(mode_of(cache_ + "/tavro-mobile"), 0700u);
    EXPECT_EQ(mode_of(uploads()), 0700u);
    EXPECT_EQ(made.dir_final_path(), uploads());
    ASSERT_EQ(made.temp_name().size(), 6u + 32u);
    EXPECT_TRUE(made.temp_name().starts_with(".part-"));
    EXPECT_TRUE(is_hex(made.temp_name().substr(6)));
    EXPECT_EQ(made.temp_path(), uploads() + "/" + made.temp_name());
    EXPECT_EQ(mode_of(made.temp_path()), 0600u);
    const std::string path = made.temp_path();
    {
        UploadTarget moved(std::move(made));
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(path)) << "dropping the target deletes its file, once";
}

TEST_F(UploadDir, LinksOnTheWayAreRefused) {
    const std::string elsewhere = root_ + "/elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(cache_);
    fs::create_directory_symlink(elsewhere, cache_ + "/tavro-mobile");
    const auto linked_middle = open_upload_target(cache_);
    ASSERT_FALSE(linked_middle);
    EXPECT_EQ(linked_middle.error().text(), cache_ + "/tavro-mobile is a reparse point");
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing is written through the link";

    fs::remove(cache_ + "/tavro-mobile");
    fs::create_directories(cache_ + "/tavro-mobile");
    fs::create_directory_symlink(elsewhere, cache_ + "/tavro-mobile/uploads");
    const auto linked_uploads = open_upload_target(cache_);
    ASSERT_FALSE(linked_uploads);
    EXPECT_EQ(linked_uploads.error().text(), cache_ + "/tavro-mobile/uploads is a reparse point");
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(UploadDir, AReplacedFolderIsNeverWrittenTo) {
    UploadTarget made = target();
    ASSERT_TRUE(platform::write_all(made.file(), "hello"));
    fs::rename(uploads(), cache_ + "/tavro-mobile/old");
    fs::create_directory(uploads(), cache_ + "/tavro-mobile");
    const auto refused = upload_dir_unchanged(made);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "上传目录已被替换，拒绝写入");
    const UploadAnswer answer = finish_upload_task(FinishJob{std::move(made), std::nullopt, 5, kMinUploadQuota});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().status, 500);
    EXPECT_EQ(answer.error().message, "无法保存文件：上传目录已被替换，拒绝写入");
    EXPECT_TRUE(fs::is_empty(uploads()));
}

TEST_F(UploadDir, FinishingStoresUnderRandomNames) {
    const std::string png = "\x89PNG\r\n\x1A\n" + std::string(100, '\x07');
    const UploadAnswer first = finish(target(), png, "holiday photo.png");
    ASSERT_TRUE(first) << first.error().message;
    const std::string path = (*first)["path"];
    EXPECT_EQ((*first)["bytes"], png.size());
    EXPECT_EQ(first->size(), 3u);
    ASSERT_TRUE(path.starts_with(uploads() + "/"));
    const std::string name = path.substr(uploads().size() + 1);
    ASSERT_EQ(name.size(), 32u + 4u);
    EXPECT_TRUE(is_hex(name.substr(0, 32)));
    EXPECT_TRUE(name.ends_with(".png"));
    EXPECT_EQ(support::read_file(path), png);
    EXPECT_EQ(mode_of(path), 0600u);

    const UploadAnswer second = finish(target(), png, "holiday photo.png");
    ASSERT_TRUE(second);
    EXPECT_NE((*second)["path"], path);
    EXPECT_EQ(listing().size(), 2u) << "no temporary file is left";

    const UploadAnswer text = finish(target(), "# notes", "Notes.MD");
    ASSERT_TRUE(text);
    EXPECT_TRUE((*text)["path"].get<std::string>().ends_with(".md"));

    const UploadAnswer zip = finish(target(), std::string("PK\x03\x04", 4) + std::string(40, 'z'), "a.zip");
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip.error().status, 415);
    EXPECT_EQ(zip.error().message, kUnsupportedFileTypeText);
    EXPECT_EQ(listing().size(), 3u);
}

TEST_F(UploadDir, CleanUp) {
    fs::create_directories(uploads());
    const std::string dir = uploads();
    const auto file = [&](const std::string& name, std::size_t size, long seconds_ago) {
        support::write_file(dir + "/" + name, std::string(size, 'x'));
        age(dir + "/" + name, seconds_ago);
    };
    file(".part-old", 10, 601);
    file(".part-young", 10, 590);
    file("day-old.png", 10, 86'401);
    file("a.png", 40, 500);
    file("b.png", 40, 400);
    file("c.png", 40, 300);
    file("future.png", 40, -1000);
    fs::create_directory(dir + "/folder");
    age(dir + "/folder", 90'000);
    fs::create_symlink("/nonexistent", dir + "/link.png");
    // 160 bytes of stored files against a quota of 100: the oldest go until the rest fit.
    prune_upload_dir(dir, dir + "/c.png", 100);
    EXPECT_EQ(listing(), (std::set<std::string>{".part-young", "c.png", "folder", "future.png", "link.png"}));

    // The file just stored stays even when it alone is over the quota, and even when old.
    file("huge.png", 500, 90'000);
    prune_upload_dir(dir, dir + "/huge.png", 100);
    EXPECT_EQ(listing(), (std::set<std::string>{".part-young", "folder", "huge.png", "link.png"}));
}

}  // namespace
}  // namespace vesk
