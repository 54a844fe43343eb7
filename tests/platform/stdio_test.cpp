#include "platform/stdio.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Keeps the test's own standard output and error and puts them back afterwards.
class SavedStdio {
public:
    SavedStdio() : out_(::dup(STDOUT_FILENO)), err_(::dup(STDERR_FILENO)) {}
    ~SavedStdio() {
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(out_, STDOUT_FILENO);
        ::dup2(err_, STDERR_FILENO);
        ::close(out_);
        ::close(err_);
    }

private:
    int out_;
    int err_;
};

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vesk-stdio-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(LogFileTest, BothStreamsAppendToTheFileFromEveryThread) {
    auto log = dir_ / "vesk.log";
    std::ofstream(log) << "earlier line\n";
    {
        SavedStdio saved;
        ASSERT_TRUE(redirect_output_to_file(log.string()).ok());
        std::fputs("out line\n", stdout);
        // Line-buffered: the line is in the file before any flush.
        EXPECT_EQ(read_text(log), "earlier line\nout line\n");
        std::thread([] { std::fputs("err line\n", stderr); }).join();
        std::fflush(stdout);
    }
    EXPECT_EQ(read_text(log), "earlier line\nout line\nerr line\n");
}

TEST_F(LogFileTest, MissingFolderIsTheOsError) {
    auto result = redirect_output_to_file((dir_ / "no" / "vesk.log").string());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir_ / "no"));
}

}  // namespace
}  // namespace vesk::platform
