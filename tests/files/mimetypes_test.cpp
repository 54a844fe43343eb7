// Extensions and the types files go out with.
#include "files/mimetypes.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace vesk {
namespace {

TEST(FileSuffix, PythonSplitext) {
    struct Row {
        const char* path;
        const char* suffix;
    };
    const Row rows[] = {
        {"a/b.txt", ".txt"}, {"a.tar.gz", ".gz"}, {".bashrc", ""}, {"..x", ""}, {"a/.png", ""},
        {"README", ""},      {"a.b/c", ""},       {"x.", "."},     {"/p/..a.b", ".b"}, {"", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(file_suffix(row.path), row.suffix) << row.path;
}

TEST(MimeTypes, ImagesAndDownloads) {
    auto type_of = [](const char* name) { return download_mime_type(unicode_lower(file_suffix(name))); };
    EXPECT_EQ(type_of("REPORT.PDF"), "application/pdf");
    EXPECT_EQ(type_of("notes.txt"), "text/plain; charset=utf-8");
    EXPECT_EQ(type_of("photo.JPEG"), "image/jpeg");
    EXPECT_EQ(type_of("archive.tar.gz"), "application/octet-stream");
    EXPECT_EQ(type_of("README"), "application/octet-stream");
    EXPECT_EQ(type_of(".pdf"), "application/octet-stream");
    EXPECT_EQ(type_of("notes.md"), "application/octet-stream");
    EXPECT_EQ(type_of("talk.key"), "application/vnd.apple.keynote");
    EXPECT_EQ(type_of("a.AIFF"), "audio/aiff");
    EXPECT_EQ(type_of("i.ico"), "image/x-icon");
    EXPECT_EQ(image_mime_type(".svg"), "image/svg+xml");
    EXPECT_EQ(image_mime_type(".pdf"), std::nullopt);
    EXPECT_EQ(image_mime_type(".PNG"), std::nullopt);  // callers lower-case first
}

}  // namespace
}  // namespace vesk
