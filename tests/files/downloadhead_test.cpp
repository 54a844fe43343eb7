// The download's limit argument, its range choice and the two forms of the file name (the
// encoded one against python3's urllib.parse.quote).
#include "files/downloadhead.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/python_oracle.h"

namespace vesk {
namespace {

TEST(DownloadLimit, Table) {
    struct Row {
        const char* text;
        std::uint64_t limit;
    };
    const Row rows[] = {
        {"1024", 1024},       {" 1024\u3000", 1024},  {"+1024", 1024},     {"0", 8388608},
        {"-5", 8388608},      {"abc", 8388608},       {"", 8388608},       {"+", 8388608},
        {"18446744073709551616", 8388608},            {"18446744073709551615", 2147483648},
        {"4294967296", 2147483648},                   {"1 024", 8388608},  {"0x10", 8388608},
    };
    for (const Row& row : rows) EXPECT_EQ(download_limit(row.text), row.limit) << row.text;
}

TEST(ChooseRange, Table) {
    using Kind = RangeChoice::Kind;
    struct Row {
        const char* if_range;
        const char* range;
        std::uint64_t size;
        Kind kind;
        std::uint64_t start, end;
    };
    const char* etag = "\"10-5\"";
    const Row rows[] = {
        {"", "bytes=0-0", 10, Kind::ByteRange, 0, 0},
        {"", "bytes=0-999999", 10, Kind::ByteRange, 0, 9},
        {"", "bytes=4-", 10, Kind::ByteRange, 4, 9},
        {"", "bytes=10-", 10, Kind::Unsatisfiable, 0, 0},
        {"", "bytes=0-", 0, Kind::Unsatisfiable, 0, 0},
        {"", "bytes=-5", 10, Kind::WholeFile, 0, 0},
        {"", "bytes=0-1,4-5", 10, Kind::WholeFile, 0, 0},
        {"", "bytes=5-3", 10, Kind::WholeFile, 0, 0},
        {"", "bytes=9-3", 5, Kind::WholeFile, 0, 0},
        {"", "items=0-5", 10, Kind::WholeFile, 0, 0},
        {"", "bytes=x-5", 10, Kind::WholeFile, 0, 0},
        {"", "bytes=3-y", 10, Kind::WholeFile, 0, 0},
        {"", "bytes=3", 10, Kind::WholeFile, 0, 0},
        {"", " BYTES= 3 - 7 ", 10, Kind::ByteRange, 3, 7},
        {"", "Bytes=2-", 10, Kind::ByteRange, 2, 9},
        {"", "bytes=18446744073709551616-", 10, Kind::WholeFile, 0, 0},
        {"", "", 10, Kind::WholeFile, 0, 0},
        {"\"10-5\"", "bytes=2-3", 10, Kind::ByteRange, 2, 3},
        {"W/\"10-5\"", "bytes=2-3", 10, Kind::WholeFile, 0, 0},
        {"Thu, 01 Jan 1970 00:00:00 GMT", "bytes=2-3", 10, Kind::WholeFile, 0, 0},
    };
    for (const Row& row : rows) {
        const RangeChoice got = choose_range(row.if_range, row.range, etag, row.size);
        EXPECT_EQ(got.kind, row.kind) << row.range << " / " << row.if_range;
        if (row.kind == Kind::ByteRange) {
            EXPECT_EQ(got.start, row.start) << row.range;
            EXPECT_EQ(got.end, row.end) << row.range;
        }
    }
}

TEST(ContentDisposition, BothNameForms) {
    EXPECT_EQ(content_disposition("a\"b.txt"), "attachment; filename=\"a_b.txt\"; filename*=UTF-8''a%22b.txt");
    EXPECT_EQ(content_disposition("\u62a5\u544a 1.pdf"),
              "attachment; filename=\"__ 1.pdf\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.pdf");
    EXPECT_EQ(content_disposition("50%\\x\t.txt"), "attachment; filename=\"50__x_.txt\"; filename*=UTF-8''50%25%5Cx%09.txt");
    EXPECT_EQ(content_disposition(""), "attachment; filename=\"\"; filename*=UTF-8''");
    EXPECT_EQ(download_etag(1234, "1700000000123456700"), "\"1234-1700000000123456700\"");
}

TEST(ContentDisposition, EncodedNameIsPythonQuote) {
    VESK_SKIP_WITHOUT_PYTHON();
    std::mt19937 rng(106);
    std::string names;
    std::vector<std::string> list;
    for (int i = 0; i < 500; ++i) {
        std::string name;
        const int n = 1 + static_cast<int>(rng() % 12);
        for (int k = 0; k < n; ++k) {
            const unsigned pick = rng() % 4;
            if (pick == 0) name += "\u00e9\u4e2d"[rng() % 2 ? 0 : 2];
            else name += static_cast<char>(0x20 + rng() % 0x5F);
        }
        if (name.find('\n') != std::string::npos) continue;
        list.push_back(name);
        names += name + "\n";
    }
    const std::string want = support::run_python(
        "import sys, urllib.parse\n"
        "for line in sys.stdin.buffer.read().split(b'\\n')[:-1]:\n"
        "    print(urllib.parse.quote(line, safe='!#$&+^|`'))\n",
        names);
    std::string got;
    for (const auto& name : list) {
        const std::string header = content_disposition(name);
        got += header.substr(header.find("UTF-8''") + 7) + "\n";
    }
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vesk
