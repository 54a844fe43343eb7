// Capped reads: a file the user names (links followed) and an open file read to its end.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/browse.h"
#include "platform/fs.h"

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;

class CappedRead : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("vesk-read-" + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path write(const std::string& name, const std::string& bytes) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    fs::path dir_;
};

TEST_F(CappedRead, UserFileFollowsLinksAndKeepsToItsLimit) {
    const std::string bytes(100, 'x');
    fs::path target = write("cert.pem", bytes);
    fs::create_symlink(target, dir_ / "link.pem");

    struct Case {
        fs::path path;
        std::size_t limit;
        bool ok;
        std::string error;
    };
    const Case cases[] = {
        {target, 100, true, ""},
        {dir_ / "link.pem", 100, true, ""},  // user files are often links
        {target, 99, false, "file is larger than 99 bytes"},
        {dir_, 100, false, "not a regular file"},
        {dir_ / "missing.pem", 100, false, "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        auto read = read_user_file(c.path, c.limit);
        ASSERT_EQ(read.ok(), c.ok) << c.path;
        if (c.ok) {
            EXPECT_EQ(*read, bytes);
        } else {
            EXPECT_EQ(read.error().text(), c.error) << c.path;
        }
    }
}

TEST_F(CappedRead, OpenFileLargerThanTheLimitFailsAcrossReadChunks) {
    // Larger than one read(2) chunk, so the cap is checked as the bytes arrive.
    const std::string bytes(300 * 1024, 'y');
    fs::path p = write("big", bytes);
    for (std::size_t limit : {bytes.size(), bytes.size() - 1, std::size_t{0}}) {
        auto file = open_file(p, OpenFor::Read);
        ASSERT_TRUE(file.ok());
        auto read = read_at_most(*file, limit);
        EXPECT_EQ(read.ok(), limit == bytes.size()) << limit;
        if (read) {
            EXPECT_EQ(read->size(), bytes.size());
        } else {
            EXPECT_EQ(read.error().kind(), ErrorKind::InvalidData);
        }
    }
    auto empty = write("empty", "");
    auto file = open_file(empty, OpenFor::Read);
    ASSERT_TRUE(file.ok());
    auto read = read_at_most(*file, 0);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, "");
}

// read_up_to with a cap far above the file, at it and below it, from the start and from an
// offset, on files around the size of the first buffer and well past it: every byte in place.
TEST_F(CappedRead, ReadUpToTakesTheFileUpToTheCap) {
    struct Case {
        std::size_t size;
        std::uint64_t offset;
        std::size_t cap;
    };
    const Case cases[] = {
        {0, 0, 1'048'577},       {100, 0, 1'048'577},     {16'384, 0, 16'384},  {16'385, 0, 1'048'577},
        {16'385, 0, 16'384},     {300'000, 0, 1'048'577}, {300'000, 7, 200'001}, {300'000, 299'990, 50},
        {300'000, 300'000, 10},  {100, 0, 0},
    };
    for (const Case& c : cases) {
        std::string bytes(c.size, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
        const fs::path p = write("f" + std::to_string(c.size), bytes);
        auto file = open_regular_file(p.string());
        ASSERT_TRUE(file.ok() && file->has_value()) << p;
        auto read = read_up_to(**file, c.offset, c.cap);
        ASSERT_TRUE(read.ok()) << c.size << " " << c.offset << " " << c.cap;
        const std::size_t from = std::min<std::size_t>(c.offset, bytes.size());
        EXPECT_EQ(*read, bytes.substr(from, c.cap)) << c.size << " " << c.offset << " " << c.cap;
    }
}

}  // namespace
}  // namespace vesk::platform
