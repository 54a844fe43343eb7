// The Keynote test on the disk, with archives made by python3's zipfile: a "*.key" file is
// accepted only as a ZIP whose central directory lists a Keynote entry, and nothing but a
// regular file is ever opened for it.
#include "files/sensitive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "files/keynotezip.h"
#include "support/python_oracle.h"
#include "support/strings.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

class Keynote : public ::testing::Test {
protected:
    Keynote() : temp_("vesk-keynote") {}
    void SetUp() override { ASSERT_TRUE(temp_.made()); }

    // A ZIP at `name` with the given entries (each holding a few bytes) and `padding` bytes
    // of a stored entry written first, so the directory can lie far from the start.
    std::string zip(const std::string& name, const std::vector<std::string>& entries,
                    std::size_t padding = 0) {
        const std::string path = (temp_.path() / name).string();
        std::string list;
        for (const auto& e : entries) list += "'" + e + "',";
        support::run_python_args(
            "import sys, zipfile\n"
            "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
            "    if int(sys.argv[2]): z.writestr('pad.bin', b'p' * int(sys.argv[2]))\n"
            "    for e in [" + list + "]: z.writestr(e, b'data')\n",
            {path, std::to_string(padding)});
        return path;
    }
    support::TempDir temp_;
};

TEST_F(Keynote, AcceptedOnlyWithAKeynoteEntry) {
    EXPECT_FALSE(reject_sensitive_path(zip("talk.key", {"Index/Document.iwa"})));
    EXPECT_FALSE(reject_sensitive_path(zip("old.key", {"a.txt", "index.apxl"})));
    EXPECT_FALSE(reject_sensitive_path(zip("far.key", {"Index/Document.iwa"}, 3 << 20)));
    const std::string other = zip("other.key", {"Index/document.iwa", "index.apxl.bak"});
    EXPECT_EQ(reject_sensitive_path(other), Refusal("other.key 可能包含密钥或凭证，不允许查看"));
    EXPECT_TRUE(reject_sensitive_path(zip("id_rsa.key", {"Index/Document.iwa"})));

    support::write_file(temp_.path() / "empty.key", "");
    EXPECT_TRUE(reject_sensitive_path((temp_.path() / "empty.key").string()));
    support::write_file(temp_.path() / "pem.key", "-----BEGIN PRIVATE KEY-----\n");
    EXPECT_TRUE(reject_sensitive_path((temp_.path() / "pem.key").string()));
    EXPECT_TRUE(reject_sensitive_path((temp_.path() / "missing.key").string()));
    fs::create_directory(temp_.path() / "folder.key");
    EXPECT_TRUE(reject_sensitive_path((temp_.path() / "folder.key").string()));
    // A link to a Keynote document is not followed.
    fs::create_symlink(temp_.path() / "talk.key", temp_.path() / "link.key");
    EXPECT_FALSE(is_keynote_file((temp_.path() / "link.key").string()));
}

TEST_F(Keynote, APipeIsNeverOpened) {
    const std::string fifo = (temp_.path() / "x.key").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(reject_sensitive_path(fifo));  // an open without a writer would block here
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

TEST(KeynoteZip, DirectoryBoundsAndSignatures) {
    // One central-directory entry named `name`, then the end record pointing at it.
    auto archive = [](const std::string& name, std::uint32_t offset_shift, std::uint32_t size_shift) {
        std::string dir = "PK\x01\x02" + std::string(24, '\0');
        dir += static_cast<char>(name.size());
        dir += std::string(1, '\0') + std::string(16, '\0');
        dir += name;
        std::string end = "PK\x05\x06" + std::string(8, '\0');
        const std::uint32_t size = static_cast<std::uint32_t>(dir.size()) + size_shift;
        const std::uint32_t offset = 4 + offset_shift;
        for (int i = 0; i < 4; ++i) end += static_cast<char>((size >> (8 * i)) & 0xFF);
        for (int i = 0; i < 4; ++i) end += static_cast<char>((offset >> (8 * i)) & 0xFF);
        end += std::string(2, '\0');
        return "PK\x03\x04" + dir + end;
    };
    const std::string good = archive("index.apxl", 0, 0);
    EXPECT_TRUE(keynote_zip_lists_document("PK\x03\x04", good, 0));
    EXPECT_FALSE(keynote_zip_lists_document("PK\x03\x05", good, 0));
    EXPECT_FALSE(keynote_zip_lists_document("PK\x03\x04", archive("index.apxl", 0, 1), 0));  // runs into the record
    EXPECT_FALSE(keynote_zip_lists_document("PK\x03\x04", archive("index.apxl", 1, 0), 0));  // bad signature
    EXPECT_FALSE(keynote_zip_lists_document("PK\x03\x04", good, 5));  // directory before the tail
    EXPECT_FALSE(keynote_zip_lists_document("PK\x03\x04", archive("Index.apxl", 0, 0), 0));
    EXPECT_FALSE(keynote_zip_lists_document("PK\x03\x04", good.substr(0, 21), 0));
}

}  // namespace
}  // namespace vesk
