// File-type detection over fixtures made here: image and ISO-brand heads written out, Office
// packages written by python3's zipfile, compound files and Matroska headers from small
// builders of their own.
#include "files/filetype.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/python_oracle.h"
#include "support/strings.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using Verdict = std::optional<std::string_view>;

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

void put_u16(std::string& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
}
void put_u32(std::string& b, std::size_t at, std::uint32_t v) {
    put_u16(b, at, static_cast<std::uint16_t>(v & 0xFFFF));
    put_u16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFatSector = 0xFFFFFFFD;
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;

// A compound file with 512-byte sectors: the header, sector 0 the FAT, sector 1 the directory
// (the root, then one stream entry per name, chained through their right siblings).
struct CompoundFile {
    std::vector<std::string> streams;
    bool directory_loops = false;  // the FAT links the directory sector to itself
    bool tree_loops = false;       // the last stream's right sibling is the first stream

    std::string build() const {
        std::string b(512 * 3, '\0');
        b.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
        put_u16(b, 26, 3);
        put_u16(b, 28, 0xFFFE);
        put_u16(b, 30, 9);
        put_u16(b, 32, 6);
        put_u32(b, 44, 1);           // FAT sectors
        put_u32(b, 48, 1);           // first directory sector
        put_u32(b, 60, kEndOfChain);  // no mini FAT
        put_u32(b, 68, kEndOfChain);  // no DIFAT sectors
        put_u32(b, 72, 0);
        for (std::size_t i = 0; i < 109; ++i) put_u32(b, 76 + 4 * i, i == 0 ? 0 : kNoStream);
        const std::size_t fat = 512;
        for (std::size_t i = 0; i < 128; ++i) put_u32(b, fat + 4 * i, kNoStream);
        put_u32(b, fat, kFatSector);
        put_u32(b, fat + 4, directory_loops ? 1 : kEndOfChain);
        entry(b, 0, "Root Entry", 5, kNoStream, streams.empty() ? kNoStream : 1);
        for (std::size_t i = 0; i < streams.size(); ++i) {
            std::uint32_t right = i + 1 < streams.size() ? static_cast<std::uint32_t>(i + 2) : kNoStream;
            if (tree_loops && i + 1 == streams.size()) right = 1;
            entry(b, i + 1, streams[i], 2, right, kNoStream);
        }
        return b;
    }

    static void entry(std::string& b, std::size_t index, const std::string& name, int type, std::uint32_t right,
                      std::uint32_t child) {
        const std::size_t at = 1024 + 128 * index;
        for (std::size_t i = 0; i < name.size(); ++i) put_u16(b, at + 2 * i, static_cast<unsigned char>(name[i]));
        put_u16(b, at + 64, static_cast<std::uint16_t>(2 * name.size() + 2));
        b[at + 66] = static_cast<char>(type);
        put_u32(b, at + 68, kNoStream);
        put_u32(b, at + 72, right);
        put_u32(b, at + 76, child);
    }
};

// An EBML header holding EBMLVersion and the given DocType, then some cluster bytes.
std::string ebml(const std::string& doc_type) {
    std::string body = bytes({0x42, 0x86, 0x81, 0x01});
    body += bytes({0x42, 0x82, 0x80 | static_cast<int>(doc_type.size())}) + doc_type;
    return bytes({0x1A, 0x45, 0xDF, 0xA3, 0x80 | static_cast<int>(body.size())}) + body +
           bytes({0x18, 0x53, 0x80, 0x67, 0x01, 0x00});
}

std::string iso(const std::string& brand) { return bytes({0, 0, 0, 0x18}) + "ftyp" + brand + std::string(12, '\0'); }

// Office packages and plain archives, written by python3's zipfile.
std::map<std::string, std::string> zip_fixtures() {
    support::TempDir dir("vesk-filetype");
    EXPECT_TRUE(dir.made());
    support::run_python_args(
        "import sys, zipfile\n"
        "packages = {\n"
        "  'docx': ['[Content_Types].xml', 'word/document.xml', '_rels/.rels'],\n"
        "  'docx_with_ppt': ['[Content_Types].xml', 'word/document.xml', 'ppt/slides/s1.xml'],\n"
        "  'xlsx_upper': ['[content_types].XML', 'XL/workbook.xml'],\n"
        "  'pptx': ['[Content_Types].xml', 'ppt/presentation.xml'],\n"
        "  'no_types': ['word/document.xml'],\n"
        "  'types_only': ['[Content_Types].xml', 'docProps/app.xml'],\n"
        "  'odt': ['mimetype', 'content.xml', 'META-INF/manifest.xml'],\n"
        "  'empty': [],\n"
        "}\n"
        "for name, entries in packages.items():\n"
        "  with zipfile.ZipFile(sys.argv[1] + '/' + name, 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    for e in entries: z.writestr(e, 'x' * 100)\n",
        {dir.path().string()});
    std::map<std::string, std::string> out;
    for (const char* name : {"docx", "docx_with_ppt", "xlsx_upper", "pptx", "no_types", "types_only", "odt", "empty"})
        out[name] = support::read_file(dir.path() / name);
    return out;
}

struct Case {
    const char* what;
    std::string content;
    std::optional<std::string_view> name;
    Verdict expected;
};

TEST(FileType, SignaturesContainersAndText) {
    VESK_SKIP_WITHOUT_PYTHON();
    const std::string png = "\x89PNG\r\n\x1A\n" + std::string(20, '\x01');
    const std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(16, '\0');
    const std::string wav = "RIFF" + bytes({0x24, 0, 0, 0}) + "WAVEfmt " + std::string(8, '\0');
    std::string sparse = "hello";
    sparse += '\0';
    const std::vector<Case> cases = {
        {"png", png, std::nullopt, "png"},
        {"3-byte jpeg", "\xFF\xD8\xFF", std::nullopt, "jpg"},
        {"jpeg named .txt", jpeg, "photo.txt", "jpg"},
        {"gif87a", "GIF87a" + std::string(10, '\0'), std::nullopt, "gif"},
        {"gif89a", "GIF89a", std::nullopt, "gif"},
        {"webp", "RIFF" + bytes({0x10, 0, 0, 0}) + "WEBPVP8 ", std::nullopt, "webp"},
        {"avi", "RIFF" + bytes({0x10, 0, 0, 0}) + "AVI LIST", std::nullopt, "avi"},
        {"wav is no video", wav, std::nullopt, std::nullopt},
        {"mp4 isom", iso("isom"), std::nullopt, "mp4"},
        {"mp4 mp42", iso("mp42"), std::nullopt, "mp4"},
        {"mov", iso("qt  "), std::nullopt, "mov"},
        {"m4v", iso("M4VH"), std::nullopt, "m4v"},
        {"3gp", iso("3gp5"), std::nullopt, "3gp"},
        {"3g2", iso("3g2a"), std::nullopt, "3g2"},
        {"m4a audio falls to the text rule", iso("M4A "), std::nullopt, std::nullopt},
        {"webm", ebml("webm"), std::nullopt, "webm"},
        {"mkv", ebml("matroska"), std::nullopt, "mkv"},
        {"other doc type", ebml("mka"), std::nullopt, std::nullopt},
        {"EBML magic alone is text", "\x1A\x45\xDF\xA3", std::nullopt, "txt"},
        {"pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n", std::nullopt, "pdf"},
        {"4-byte zip head", "PK\x03\x04", std::nullopt, std::nullopt},
        {"short zip", "PK\x03\x04" + std::string(10, 'a'), std::nullopt, std::nullopt},
        {"two-byte text", "ok", std::nullopt, "txt"},
        {"text named .MD", "# notes\n", "notes.MD", "md"},
        {"text named .pdf", "plain words", "report.pdf", "txt"},
        {"text named readme.PDF", "plain words", "readme.PDF", "txt"},
        {"dot file", "export A=1\n", ".bashrc", "txt"},
        {"no dot", "x", "Makefile", "txt"},
        {"cjk text as .tsx", "中文 テキスト 한국어", "a.b.TSX", "tsx"},
        {"byte-order mark", "\xEF\xBB\xBFhello", "x.csv", "csv"},
        {"a zero byte", sparse, "x.txt", std::nullopt},
        {"invalid utf-8", "abc\xC3(", std::nullopt, std::nullopt},
        {"cut utf-8", "abc\xE4\xB8", std::nullopt, std::nullopt},
        {"doc", CompoundFile{{"\x01" "CompObj", "WordDocument"}}.build(), std::nullopt, "doc"},
        {"xls workbook", CompoundFile{{"Workbook"}}.build(), std::nullopt, "xls"},
        {"xls book", CompoundFile{{"Book", "WordDocument"}}.build(), std::nullopt, "xls"},
        {"ppt wins", CompoundFile{{"WordDocument", "PowerPoint Document"}}.build(), std::nullopt, "ppt"},
        {"msg", CompoundFile{{"__substg1.0_0037001F", "__properties_version1.0"}}.build(), std::nullopt, std::nullopt},
        {"looping directory chain", CompoundFile{{"WordDocument"}, true}.build(), std::nullopt, std::nullopt},
        {"looping tree", CompoundFile{{"x", "WordDocument"}, false, true}.build(), std::nullopt, std::nullopt},
        {"truncated compound file", CompoundFile{{"WordDocument"}}.build().substr(0, 1100), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(detect_file_type(c.content, c.name), c.expected) << c.what;

    const auto zips = zip_fixtures();
    const std::vector<std::pair<std::string, Verdict>> packages = {
        {"docx", "docx"},           {"docx_with_ppt", std::nullopt}, {"xlsx_upper", "xlsx"},
        {"pptx", "pptx"},           {"no_types", std::nullopt},      {"types_only", std::nullopt},
        {"odt", std::nullopt},      {"empty", std::nullopt},
    };
    for (const auto& [name, expected] : packages) EXPECT_EQ(detect_file_type(zips.at(name), "x.txt"), expected) << name;
    // The end record is searched only in the last 65,557 bytes: trailing bytes may push it to
    // the very edge of that window, not beyond.
    EXPECT_EQ(detect_file_type(zips.at("docx") + std::string(kZipEndSearchBytes - 22, 'c'), std::nullopt), "docx");
    EXPECT_EQ(detect_file_type(zips.at("docx") + std::string(kZipEndSearchBytes - 21, 'c'), std::nullopt),
              std::nullopt);
}

TEST(FileType, MalformedStructuresNeverReadPastTheEnd) {
    VESK_SKIP_WITHOUT_PYTHON();
    // Every prefix of each container: rules end in their own outcome, never outside the bytes
    // (the sanitizers watch the reads).
    const std::vector<std::string> containers = {
        CompoundFile{{"Workbook"}}.build(), ebml("webm"), iso("isom"), zip_fixtures().at("pptx"),
    };
    for (const std::string& full : containers) {
        for (std::size_t n = 1; n < full.size(); ++n) {
            const std::string prefix = full.substr(0, n);
            (void)detect_file_type(prefix, std::nullopt);
        }
    }
    // A compound file whose FAT count claims more sectors than the file holds.
    std::string lying = CompoundFile{{"Workbook"}}.build();
    put_u32(lying, 44, 0xFFFFFFFF);
    EXPECT_EQ(ole2_office_kind(lying), std::nullopt);
    // An EBML element size that would overflow.
    std::string huge = bytes({0x1A, 0x45, 0xDF, 0xA3, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x42, 0x82,
                              0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(detect_file_type(huge, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace vesk
