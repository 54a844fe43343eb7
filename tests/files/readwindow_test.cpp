// Reads for the phone on real files: text windows and raw chunks, their "next", the limits,
// the image types, and a file that shrinks under the read.
#include "files/readwindow.h"

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "support/strings.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

class ReadWindow : public ::testing::Test {
protected:
    ReadWindow() : temp_("vesk-readwindow") {}
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        root_ = fs::canonical(temp_.path()).string();
    }
    void put(const std::string& name, std::string_view bytes) { support::write_file(root_ + "/" + name, bytes); }
    FileResult<Json> read(const Json& path, std::uint64_t offset = 0, bool raw = false,
                          std::optional<std::uint64_t> limit = std::nullopt) {
        return read_file_window("p1", root_, path, offset, raw, limit);
    }
    std::string refusal(const Json& path, std::uint64_t offset = 0, bool raw = false,
                        std::optional<std::uint64_t> limit = std::nullopt) {
        auto got = read(path, offset, raw, limit);
        return got ? "answered" : got.error().message;
    }
    support::TempDir temp_;
    std::string root_;
};

TEST_F(ReadWindow, TextWindowsOfAnAsciiFile) {
    put("a.txt", std::string(100000, 'x'));
    ::utimbuf times{0, 1700000000};
    ASSERT_EQ(::utime((root_ + "/a.txt").c_str(), &times), 0);
    auto first = read("a.txt");
    ASSERT_TRUE(first) << first.error().message;
    const Json& answer = *first;
    std::vector<std::string> keys;
    for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"pane", "path", "size", "mtime", "offset", "text", "next"}));
    EXPECT_EQ(answer["pane"], "p1");
    EXPECT_EQ(answer["path"], "a.txt");
    EXPECT_EQ(answer["size"], 100000);
    EXPECT_EQ(answer["mtime"], 1700000000ull * 1000000000ull);
    EXPECT_EQ(answer["text"].get<std::string>().size(), 32768u);
    EXPECT_EQ(answer["next"], 32768);
    auto last = read("a.txt", 98304);
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["text"].get<std::string>().size(), 1696u);
    EXPECT_TRUE((*last)["next"].is_null());
    auto at_end = read("a.txt", 100000);
    ASSERT_TRUE(at_end);
    EXPECT_EQ((*at_end)["text"], "");
    EXPECT_TRUE((*at_end)["next"].is_null());
    EXPECT_EQ(refusal("a.txt", 100001), "读取位置超出文件末尾");
}

TEST_F(ReadWindow, CharactersCutOffAndNotUtf8) {
    std::string cjk;
    for (int i = 0; i < 12000; ++i) cjk += "\u4e2d";
    put("cjk.txt", cjk);
    auto first = read("cjk.txt");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["next"], 32766);
    auto second = read("cjk.txt", 32766);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["text"].get<std::string>().substr(0, 3), "\u4e2d");
    put("latin1.txt", std::string(100, 'a') + "caf\xE9");
    EXPECT_EQ(refusal("latin1.txt", 100), "文件在第 100 字节处不是 UTF-8 文本");
    auto binary = read("latin1.txt");
    ASSERT_TRUE(binary);
    EXPECT_EQ((*binary)["binary"], true);
    EXPECT_TRUE((*binary)["next"].is_null());
    put("empty.txt", "");
    auto empty = read("empty.txt");
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)["text"], "");
    EXPECT_TRUE((*empty)["next"].is_null());
}

TEST_F(ReadWindow, RawChunksAndTheirLimits) {
    std::string bytes(50000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    put("photo.JPG", bytes);
    auto chunk = read("photo.JPG", 0, true);
    ASSERT_TRUE(chunk);
    EXPECT_EQ((*chunk)["mime"], "image/jpeg");
    EXPECT_EQ((*chunk)["data"], base64_encode(bytes.substr(0, 40960)));
    EXPECT_EQ((*chunk)["next"], 40960);
    auto rest = read("photo.JPG", 40960, true);
    ASSERT_TRUE(rest);
    EXPECT_EQ((*rest)["data"], base64_encode(bytes.substr(40960)));
    EXPECT_TRUE((*rest)["next"].is_null());

    fs::resize_file(root_ + "/photo.JPG", 8388608);
    EXPECT_EQ(refusal("photo.JPG", 0, true), "answered");
    fs::resize_file(root_ + "/photo.JPG", 8388609);
    EXPECT_EQ(refusal("photo.JPG", 0, true), "文件太大（8192 KB），不在手机上显示");
    EXPECT_EQ(refusal("photo.JPG", 0, true, 9000000), "answered");
    put("small.bin", std::string(1001, 'b'));
    auto limited = read("small.bin", 0, true, 1000);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().message, "文件太大（1001 字节），超过下载上限 1000 字节");
    EXPECT_EQ(limited.error().detail_value().dump(), R"({"size":1001,"limit":1000})");

    put(".png", "x");
    put("a.tar.gz", "x");
    auto dot = read(".png");
    ASSERT_TRUE(dot);
    EXPECT_FALSE(dot->contains("mime"));
    EXPECT_FALSE(read("a.tar.gz")->contains("mime"));
}

TEST_F(ReadWindow, RefusalsOfPathsAndFiles) {
    fs::create_directory(root_ + "/dir");
    EXPECT_EQ(refusal("dir"), "不是文件：dir");
    EXPECT_EQ(refusal(""), "不是文件：.");
    EXPECT_EQ(refusal("missing.txt"), "不是文件：missing.txt");
    EXPECT_EQ(refusal("../x"), "路径超出了这个窗格的工作目录");
    EXPECT_EQ(refusal("a\\..\\..\\x"), "路径超出了这个窗格的工作目录");
    EXPECT_EQ(refusal(".env"), ".env 可能包含密钥或凭证，不允许查看");
    ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);
    EXPECT_EQ(refusal("pipe"), "不是文件：pipe");
}

TEST_F(ReadWindow, AFileThatShrankUnderTheReadIsPastItsEnd) {
    put("shrinks.txt", std::string(5000, 's'));
    const std::string path = root_ + "/shrinks.txt";
    set_confined_open_hook([&](const std::string& opened) {
        if (opened == path) fs::resize_file(path, 10);
    });
    const std::string text = refusal("shrinks.txt", 100);
    const std::string raw = refusal("shrinks.txt", 100, true);
    set_confined_open_hook(nullptr);
    EXPECT_EQ(text, "读取位置超出文件末尾");
    EXPECT_EQ(raw, "读取位置超出文件末尾");
}

TEST(FileTimes, HundredNanosecondStepsAndNothingBefore1970) {
    platform::FileAttributes a;
    a.modified_seconds = 1700000000;
    a.modified_nanoseconds = 123456789;
    EXPECT_EQ(decimal_text(modified_ns(a)), "1700000000123456700");
    EXPECT_EQ(modified_whole_seconds(a), 1700000000u);
    a.modified_seconds = -1;
    EXPECT_EQ(decimal_text(modified_ns(a)), "0");
    EXPECT_EQ(modified_whole_seconds(a), 0u);
    a.modified_seconds = 40000000000;  // the year 3237: past 64 bits of nanoseconds
    EXPECT_EQ(decimal_text(modified_ns(a)), "40000000000123456700");
}

}  // namespace
}  // namespace vesk
